// libferrovan.so exports exactly the names in devsearch/exports.txt.

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <set>
#include <string>

namespace {

TEST(FerrovanExports, DefinedSymbolsMatchTheList)
{
    std::set<std::string> expected;
    std::ifstream in(FERROVAN_EXPORTS);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && line[0] != '#') expected.insert(line);
    }
    // The list must name exactly five symbols.
    ASSERT_EQ(expected.size(), 5u);

    // Symbols the linker defines are listed by nm but not in the export list, so they are ignored.
    static const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::string cmd = std::string("nm -D --defined-only ") + FERROVAN_LIB;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> actual;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(buf, "%63s %7s %399s", addr, type, name) != 3) continue;
        if (!linker.count(name)) actual.insert(name);
    }
    // A nonzero status means nm failed.
    ASSERT_EQ(pclose(p), 0) << cmd;
    // Checked in both directions: a missing export and an extra one each fail.
    for (const auto &n : expected) EXPECT_TRUE(actual.count(n)) << "missing export " << n;
    for (const auto &n : actual) EXPECT_TRUE(expected.count(n)) << "unexpected export " << n;
}

}  // namespace
