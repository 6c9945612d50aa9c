#ifndef RUXLINK2_TESTS_NETNS_TOPOLOGY_H
#define RUXLINK2_TESTS_NETNS_TOPOLOGY_H

// Namespaces joined the way a test draws them: veth pairs between chosen
// members, routes, NAT rules, and code run on a thread inside a member (so
// in-process engines bind there). Everything goes with the namespaces.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"

namespace rux2test {

class Topology {
public:
    explicit Topology(int count);
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &Name(int i) const { return groups_[static_cast<size_t>(i)]->Name(0); }
    cms::test::NetnsGroup &Group(int i) { return *groups_[static_cast<size_t>(i)]; }

    // A veth pair: ifa with addrA (CIDR) in member a, ifb with addrB in b.
    bool Link(int a, const std::string &ifa, const std::string &addrA, int b, const std::string &ifb,
              const std::string &addrB);
    // Runs a command inside member i; false (and error()) on a non-zero exit.
    bool Run(int i, const std::vector<std::string> &argv);

    // Runs fn on a thread inside member i and waits for it.
    template <typename Fn>
    bool RunIn(int i, Fn fn)
    {
        bool entered = false;
        std::string ns = Name(i);
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (entered) fn();
        });
        t.join();
        return entered;
    }

private:
    std::vector<std::unique_ptr<cms::test::NetnsGroup>> groups_;
    std::string error_;
};

}  // namespace rux2test

#endif
