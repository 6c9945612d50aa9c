#ifndef CMS_TEST_NETNS_H
#define CMS_TEST_NETNS_H

// Throw-away network namespaces for tests. Names carry the pid and a counter,
// so tests that ctest runs in parallel never meet; addresses exist only inside
// the namespaces. The destructor kills what was spawned inside and deletes
// every namespace, also after a failed set-up.

#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "subprocess.h"

namespace cms {
namespace test {

// Root and a working `ip netns` (probed once per process).
bool NetnsAvailable(std::string *why);

// Moves the calling thread into the named namespace; the sockets it opens
// and the threads and programs it starts from then on live there.
bool EnterNetns(const std::string &name);

// Runs make on a thread inside the namespace; the sockets it opens and the
// threads it starts stay there.
template <class T, class Make>
std::unique_ptr<T> MakeInNetns(const std::string &name, Make make)
{
    std::unique_ptr<T> out;
    std::thread([&] {
        if (EnterNetns(name)) out.reset(make());
    }).join();
    return out;
}

// A namespace name no other test of any process uses: tag, pid, counter.
std::string UniqueNetnsName(const char *tag);

class NetnsGroup {
public:
    enum Options : unsigned {
        // Routes for the limited broadcast (255.255.255.255) and multicast
        // (224.0.0.0/4) through "eth0" in every member, for LAN searches.
        kLanBroadcastRoutes = 1,
    };

    // count 1: one namespace with loopback only. count 2: two joined by one veth
    // pair. count 3 or more: each joined to a bridge in a further namespace.
    // Every member has loopback up and, when count > 1, "eth0" at Addr(i) /24.
    explicit NetnsGroup(int count, unsigned options = 0);
    ~NetnsGroup();
    NetnsGroup(const NetnsGroup &) = delete;
    NetnsGroup &operator=(const NetnsGroup &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int count() const { return static_cast<int>(names_.size()); }
    const std::string &Name(int i) const { return names_[i]; }
    std::string Addr(int i) const;                         // "10.200.S.(i+1)"
    const std::string &Subnet() const { return subnet_; }  // "10.200.S.0/24"

    // Runs a command inside member i to its end; exit code or -1.
    int Run(int i, const std::vector<std::string> &argv, std::string *output = nullptr,
            int timeout_ms = kCommandLimitMs);
    // Starts a process inside member i; the group owns it and kills it at the end.
    // opts.argv is the program and its arguments as outside a namespace.
    Subprocess *Spawn(int i, const SpawnOptions &opts, std::string *error = nullptr);

private:
    bool Ip(const std::vector<std::string> &args);
    void Cleanup();

    std::vector<std::string> names_;
    std::string bridge_ns_;
    std::string subnet_;
    int subnet_octet_ = 0;
    std::vector<std::unique_ptr<Subprocess>> procs_;
    std::string error_;
};

}  // namespace test
}  // namespace cms

// In a test body: skips with the reason when namespaces are unavailable, but
// fails when the CI variable is set (CI must run them).
#define CMS_REQUIRE_NETNS()                                                                                            \
    do {                                                                                                               \
        std::string cms_netns_why_;                                                                                    \
        if (!::cms::test::NetnsAvailable(&cms_netns_why_)) {                                                           \
            if (getenv("CI") != nullptr) {                                                                             \
                FAIL() << "network namespaces are required in CI: " << cms_netns_why_;                                 \
            } else {                                                                                                   \
                GTEST_SKIP() << "network namespaces unavailable: " << cms_netns_why_;                                  \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

#endif
