// The shared library exports exactly the names listed in codec/exports/*.txt.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// Every name on a non-empty line of each .txt file in SONVIX_EXPORT_LISTS is collected. Lines are
// kept as read, so trailing spaces or carriage returns would become part of a name. A missing
// directory gives an empty set.
std::set<std::string> listed_exports()
{
    std::set<std::string> names;
    DIR *dir = opendir(SONVIX_EXPORT_LISTS);
    if (!dir) return names;
    while (dirent *e = readdir(dir)) {
        const std::string file = e->d_name;
        if (file.size() < 4 || file.compare(file.size() - 4, 4, ".txt") != 0) continue;
        std::ifstream in(std::string(SONVIX_EXPORT_LISTS) + "/" + file);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) names.insert(line);
    }
    closedir(dir);
    return names;
}

std::set<std::string> library_exports()
{
    std::set<std::string> names;
    // nm -D --defined-only prints an address, a type letter and a name on each line. Reading stops
    // at the first line that does not yield all three fields.
    FILE *p = popen("nm -D --defined-only '" SONVIX_LIBRARY "'", "r");
    if (!p) return names;
    char addr[64], type[8], name[512];
    while (std::fscanf(p, "%63s %7s %511s", addr, type, name) == 3) names.insert(name);
    pclose(p);
    return names;
}

}  // namespace

TEST(Exports, LibraryExportsExactlyTheListedNames)
{
    const auto listed = listed_exports();
    // This assertion keeps two empty sets, from a missing list directory and a failed nm, from
    // comparing equal.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(library_exports(), listed);
}
