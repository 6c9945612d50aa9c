#ifndef CMS_TEST_THREAD_WATCH_H
#define CMS_TEST_THREAD_WATCH_H

// Watches the threads of a process from a thread of its own and notes which
// of the named ones were seen asleep on a timer (nanosleep, clock_nanosleep).
// A thread that waits for its event sits in poll, a futex or a read; one that
// sleeps a fixed time (a pause in a stop, a loop that looks again every few
// milliseconds) is seen in the sleep. This decides on what the threads do,
// not on how long they take, so a loaded machine does not change the answer:
// it can only make the watch look less often.
//
// Reading another process's /proc/<pid>/task/<tid>/syscall needs the right to
// trace it (root, or the same user without Yama's restriction).

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cms {
namespace test {

class TimerSleepWatch {
public:
    TimerSleepWatch(pid_t pid, std::vector<std::string> names);
    ~TimerSleepWatch();
    TimerSleepWatch(const TimerSleepWatch &) = delete;
    TimerSleepWatch &operator=(const TimerSleepWatch &) = delete;

    // Ends the watch; answers the threads seen asleep on a timer, "name/tid"
    // each once.
    std::vector<std::string> Stop();
    // How many times the system call of a named thread was read: 0 means the
    // watch saw nothing (no such thread, or no right to look).
    size_t Looks() const { return looks_.load(); }

private:
    void run();

    const pid_t pid_;
    const std::vector<std::string> names_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> looks_{0};
    std::mutex lock_;
    std::set<std::string> asleep_;  // under lock_
    std::thread thread_;
};

// Waits until thread tid of this process is blocked in a system call (a
// wait, a sleep, a read) on two looks in a row, at most ms. A test thread that sets a flag right
// before a blocking call and is then seen blocked is inside that call, so a
// test can act on a waiter without guessing how long it takes to get there.
bool WaitUntilBlocked(pid_t tid, int ms = 20000);

// Every thread of process pid is in the stopped state (a SIGSTOP taken).
bool AllThreadsStopped(pid_t pid);

// Runs fn on a thread of its own (std::async) and returns once that thread
// is blocked inside fn, so that the caller acts on a waiter that waits. A
// thread that never blocks within 20 s is a test failure.
template <class Fn>
auto AsyncBlocked(Fn fn) -> std::future<decltype(fn())>
{
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto f = std::async(std::launch::async, [tid, fn]() mutable {
        *tid = gettid();
        return fn();
    });
    for (int i = 0; i < 20000 && *tid == 0; ++i) usleep(1000);
    if (*tid == 0 || !WaitUntilBlocked(*tid)) ADD_FAILURE() << "the thread never waited";
    return f;
}

}  // namespace test
}  // namespace cms

#endif
