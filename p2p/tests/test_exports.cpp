// The shared library exports exactly the names listed in p2p/exports/*.txt.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <set>
#include <string>

namespace {

// Reads every .txt file in the exports directory, one name per line, with trailing spaces and
// carriage returns trimmed and blank or '#' lines skipped; names repeated across files collapse
// into one entry, and a directory that cannot be opened gives an empty set.
std::set<std::string> expectedNames()
{
    std::set<std::string> names;
    std::string dir = std::string(KX_SOURCE_DIR) + "/exports";
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string f = e->d_name;
        // Skips entries whose names do not end in ".txt", including "." and "..".
        if (f.size() < 4 || f.compare(f.size() - 4, 4, ".txt") != 0) continue;
        std::ifstream in(dir + "/" + f);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            if (!line.empty() && line[0] != '#') names.insert(line);
        }
    }
    closedir(d);
    return names;
}

bool linkerSymbol(const std::string &n)
{
    // Symbols that are not part of the library's own export lists, so they are left out of the
    // comparison.
    static const std::set<std::string> skip = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    return skip.count(n) > 0;
}

TEST(Exports, DefinedFunctionsMatchTheLists)
{
    std::string lib = std::string(KX_BINARY_DIR) + "/p2p/libkestrix.so";
    std::string cmd = "nm -D --defined-only " + lib;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> actual;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // Output lines that do not split into three fields are ignored.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        if (type[0] != 'T' && type[0] != 'W' && type[0] != 'i') continue;  // functions only
        if (!linkerSymbol(name)) actual.insert(name);
    }
    ASSERT_EQ(0, pclose(p)) << cmd;
    std::set<std::string> expected = expectedNames();
    // An empty set means no list was found, so the comparison below would prove nothing.
    ASSERT_FALSE(expected.empty());
    // The two loops check both directions, so each missing and each extra name is reported
    // separately.
    for (const auto &n : expected) EXPECT_TRUE(actual.count(n)) << "missing export " << n;
    for (const auto &n : actual) EXPECT_TRUE(expected.count(n)) << "unexpected export " << n;
}

}  // namespace
