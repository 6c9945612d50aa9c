// The thread and wake-up layer the stream clients run on.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "auto_reset_event.h"
#include "worker_thread.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

TEST(AutoResetEvent, OneSetWakesOneWaitAndClears)
{
    AutoResetEvent ev;
    // A set before the wait is kept; two sets are still one wake-up.
    ev.Set();
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));

    const auto t0 = Clock::now();
    // Wait returns false on timeout, and the 90 ms bound allows 10 ms of slack below the 100 ms
    // limit.
    EXPECT_FALSE(ev.Wait(100));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));

    // Of two waiters without limit, one set lets exactly one through.
    std::atomic<int> woken{0};
    // Each thread adds its bool result, so a timed-out wait adds nothing.
    std::thread a([&] { woken += ev.Wait(10000); }), b([&] { woken += ev.Wait(10000); });
    // Gives both threads time to block in Wait before the set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.Set();
    for (int i = 0; i < 500 && woken.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The extra pause lets a wrongful second wake-up show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1);
    // Releases the remaining waiter so both joins return well before the 10 s limit.
    ev.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(WorkerThread, RunsWithItsStackAndSurvivesExceptions)
{
    AutoResetEvent done;
    std::atomic<size_t> stack{0};
    ASSERT_TRUE(StartDetachedThread([&] {
        pthread_attr_t attr;
        size_t size = 0;
        // If the attributes can't be read, size stays 0 and the stack check fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        stack = size;
        done.Set();
        // An exception escaping a thread would call std::terminate and end the test run.
        throw std::runtime_error("stays in the thread");
    }));
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_GE(stack.load(), kClientStackSize);

    pthread_t t;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(StartJoinableThread(
        &t, [&] { ran = true; }, 256 * 1024));
    // A joinable thread must be joined; 0 means success.
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(ran.load());
}

}  // namespace
