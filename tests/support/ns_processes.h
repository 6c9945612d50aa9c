#ifndef CMS_TEST_NS_PROCESSES_H
#define CMS_TEST_NS_PROCESSES_H

// Named processes of a test in throw-away namespaces: each gets a working
// directory of its own (a library writes its log there) and one output file
// that the test reads and waits on.

#include <string>
#include <vector>

#include "netns.h"

namespace cms {
namespace test {

class NsProcesses {
public:
    explicit NsProcesses(int namespaces) : ns_(namespaces) {}
    NetnsGroup &ns() { return ns_; }

    // Starts argv in namespace member under a name; null (and a failed
    // expectation) when it cannot.
    Subprocess *Start(int member, const std::string &name, std::vector<std::string> argv);
    std::string Out(const std::string &name) { return tmp_.File(name) + ".out"; }
    std::string Read(const std::string &name) { return ReadFile(Out(name)); }
    // Waits (bounded) until the process's output holds `line` `count` times.
    bool WaitLine(const std::string &name, const std::string &line, int count = 1, int timeout_ms = 20000);

private:
    NetnsGroup ns_;
    TempDir tmp_;
};

}  // namespace test
}  // namespace cms

#endif
