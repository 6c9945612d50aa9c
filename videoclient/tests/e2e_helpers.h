#ifndef ORVANE_TEST_E2E_HELPERS_H
#define ORVANE_TEST_E2E_HELPERS_H

// Helpers of the tests against the service in network namespaces.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "wait.h"

namespace orvane_test {

using cms::test::Contains;

inline bool WaitFor(const std::function<bool()> &cond, int ms) { return cms::test::WaitFor(cond, ms); }

// The calling thread in a network namespace while it lives; threads it
// starts are born there. Back in its own namespace at the end.
class InNamespace {
public:
    explicit InNamespace(const std::string &name)
    {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace()
    {
        if (entered_) setns(own_, CLONE_NEWNET);
        if (own_ >= 0) close(own_);
    }
    bool entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};

}  // namespace orvane_test

#endif
