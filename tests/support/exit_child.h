#ifndef CMS_TEST_EXIT_CHILD_H
#define CMS_TEST_EXIT_CHILD_H

// Death tests whose child exits without stopping the library under test:
// the library's threads run on through the process's exit, while its
// static objects are destroyed, and the sanitizer build sees any use of
// one. Include from one source file of a test program.
//
//   ExitChild child;                       // around EXPECT_EXIT
//   ... in the child: ExitChild::HoldUntil(cond); exit(0);
//
// The hold is the process's last exit handler (registered before any
// static object was made, so it runs after all their destructors): it
// lets the threads go on until `cond` answers true (bounded).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "wait.h"

namespace cms {
namespace test {

namespace exit_child {
inline std::atomic<bool (*)()> &until()
{
    static std::atomic<bool (*)()> cond{nullptr};
    return cond;
}
__attribute__((constructor(101))) static void registerHold()
{
    atexit([] {
        if (bool (*cond)() = until().load()) WaitFor(cond, 20000, 5);
    });
}
}  // namespace exit_child

class ExitChild {
public:
    // The child runs its own threads; its leak check at exit would deadlock
    // with a report from a library thread, and leaks are not what such a
    // test is about.
    ExitChild()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *had = getenv("ASAN_OPTIONS");
        had_ = had != nullptr;
        saved_ = had ? had : "";
        setenv("ASAN_OPTIONS", (saved_.empty() ? std::string() : saved_ + ":").append("detect_leaks=0").c_str(), 1);
    }
    ~ExitChild()
    {
        if (had_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    ExitChild(const ExitChild &) = delete;
    ExitChild &operator=(const ExitChild &) = delete;

    static void HoldUntil(bool (*cond)()) { exit_child::until() = cond; }

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace test
}  // namespace cms

#endif
