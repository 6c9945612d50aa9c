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

// The named processes of one test, whatever namespaces they run in.
class ProcessSet {
public:
    virtual ~ProcessSet() = default;

    // Starts argv in namespace member under a name, with extra environment
    // ("NAME=value"); null (and a failed expectation) when it cannot.
    Subprocess *Start(int member, const std::string &name, std::vector<std::string> argv,
                      std::vector<std::string> env = {});
    std::string Out(const std::string &name) { return tmp_.File(name) + ".out"; }
    std::string Read(const std::string &name) { return ReadFile(Out(name)); }
    // The process's working directory (its library logs land there).
    std::string Dir(const std::string &name) { return tmp_.File(name); }
    // Waits (bounded) until the process's output holds `line` `count` times.
    bool WaitLine(const std::string &name, const std::string &line, int count = 1, int timeout_ms = 20000);
    // Waits (bounded) until the output contains `text` anywhere.
    bool WaitText(const std::string &name, const std::string &text, int timeout_ms = 20000);

protected:
    virtual Subprocess *SpawnIn(int member, const SpawnOptions &opts, std::string *error) = 0;

private:
    TempDir tmp_;
};

class NsProcesses : public ProcessSet {
public:
    explicit NsProcesses(int namespaces, unsigned options = 0) : ns_(namespaces, options) {}
    NetnsGroup &ns() { return ns_; }

protected:
    Subprocess *SpawnIn(int member, const SpawnOptions &opts, std::string *error) override
    {
        return ns_.Spawn(member, opts, error);
    }

private:
    NetnsGroup ns_;
};

}  // namespace test
}  // namespace cms

#endif
