#ifndef CMS_TEST_LOOPBACK_TAP_H
#define CMS_TEST_LOOPBACK_TAP_H

// Every UDP datagram that crosses the loopback interface of the calling
// thread's network namespace, seen through a packet socket (root; meant for
// a namespace of the test's own, where nothing else sends). A library under
// test can then be held to what it sends to any address and port at all.
//
// The tap keeps the calling thread on the CPU it runs on while it lives:
// loopback datagrams queue per CPU, so what the thread sends before Sync's
// marker is seen before the marker.

#include <netinet/in.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.h"

namespace cms {
namespace test {

class LoopbackTap {
public:
    struct Datagram {
        sockaddr_in from;
        sockaddr_in to;
        size_t payload;  // UDP payload bytes
    };

    LoopbackTap();
    ~LoopbackTap();
    LoopbackTap(const LoopbackTap &) = delete;
    LoopbackTap &operator=(const LoopbackTap &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends a marker datagram to 127.0.0.254 and reads until it is seen
    // (bounded by timeout_ms): false when it never came.
    bool Sync(int timeout_ms = 20000);
    // What was seen so far (the markers left out), and forgetting it.
    const std::vector<Datagram> &seen() const { return seen_; }
    void Clear() { seen_.clear(); }
    // Datagrams (and their payload bytes) seen to, or from, an IPv4 address.
    int CountTo(const std::string &ip, size_t *bytes = nullptr) const;
    int CountFrom(const std::string &ip, size_t *bytes = nullptr) const;

private:
    bool readOne(int timeout_ms, bool *marker);
    int fd_ = -1;
    int marker_fd_ = -1;
    uint32_t marker_seq_ = 0;
    std::vector<Datagram> seen_;
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// A network namespace of the test's own with loopback only. Enter moves the
// calling thread there (the sockets and threads it makes from then on live
// there); Watch then opens a tap on its loopback, best after the library
// under test started its threads (the tap keeps this thread on one CPU).
class OwnLoopbackNet {
public:
    bool Enter(std::string *error);
    bool Watch();
    void Unwatch() { tap_.reset(); }
    LoopbackTap &tap() { return *tap_; }
    // Runs a command inside (say, "ip addr add ... dev lo"): its exit code.
    int Run(const std::vector<std::string> &argv) { return group_ ? group_->Run(0, argv) : -1; }

private:
    std::unique_ptr<NetnsGroup> group_;
    std::unique_ptr<LoopbackTap> tap_;
};

}  // namespace test
}  // namespace cms

#endif
