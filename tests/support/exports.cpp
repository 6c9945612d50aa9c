/*
 * Collects two sets of export names to compare: the names listed in a directory's .txt files, and
 * the defined dynamic symbols that nm reports for a library. Both functions only add to the set
 * they fill.
 */
#include "exports.h"

#include <dirent.h>
#include <stdio.h>

#include <fstream>

namespace cms {
namespace test {

std::set<std::string> ListedExports(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        std::string f = e->d_name;
        // Only names ending in .txt are read. Shorter names, such as . and .., are skipped before
        // the suffix compare.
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

bool DefinedDynamicSymbols(const std::string &library, std::set<std::string> *names)
{
    static const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::string cmd = "nm -D --defined-only " + library;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        if (type[0] == 'A' || linker.count(name) != 0) continue;
        names->insert(name);
    }
    // Names already read stay in *names even when nm exits nonzero.
    return pclose(p) == 0;
}

}  // namespace test
}  // namespace cms
