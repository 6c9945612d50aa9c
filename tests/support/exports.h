#ifndef CMS_TEST_EXPORTS_H
#define CMS_TEST_EXPORTS_H

// What a shared library exports, next to the lists it should export.

#include <set>
#include <string>

namespace cms {
namespace test {

// The names in every *.txt file of dir: one per line, '#' starts a comment line.
std::set<std::string> ListedExports(const std::string &dir);
// Every defined dynamic symbol of the library (nm -D --defined-only), data
// included; version nodes and the linker's own markers left out. False when
// nm failed.
bool DefinedDynamicSymbols(const std::string &library, std::set<std::string> *names);

}  // namespace test
}  // namespace cms

#endif
