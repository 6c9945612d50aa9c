// The control server's worker pool against a scripted listener: threads are
// kept between connections, a connection never waits for another while the
// limit allows a new worker, the limit holds, extra idle workers end, and a
// stop ends them all.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "HttpWorkers.h"

namespace {

bool WaitFor(const std::function<bool()> &cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Stands for the listening socket: hands out "connections" (numbers) to
// waiting workers; a wait times out after timeoutMs, as the socket's does.
class Listener {
public:
    explicit Listener(int timeoutMs) : timeoutMs_(timeoutMs) {}
    int Wait()
    {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs_), [&] { return stopped_ || !q_.empty(); }))
            return HttpWorkers::kTimedOut;
        if (stopped_) return HttpWorkers::kStopped;
        int c = q_.front();
        q_.pop_front();
        return c;
    }
    void Connect(int c)
    {
        std::lock_guard<std::mutex> l(m_);
        q_.push_back(c);
        cv_.notify_one();
    }
    void Shutdown()
    {
        std::lock_guard<std::mutex> l(m_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<int> q_;
    bool stopped_ = false;
    const int timeoutMs_;
};

// Serves a connection by holding it until the gate opens.
class Gate {
public:
    void Serve(int c)
    {
        std::unique_lock<std::mutex> l(m_);
        ++running_;
        peak_ = std::max(peak_, running_);
        cv_.wait(l, [this] { return open_; });
        --running_;
        served_.insert(c);
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    int Running()
    {
        std::lock_guard<std::mutex> l(m_);
        return running_;
    }
    int Peak()
    {
        std::lock_guard<std::mutex> l(m_);
        return peak_;
    }
    size_t Served()
    {
        std::lock_guard<std::mutex> l(m_);
        return served_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int running_ = 0, peak_ = 0;
    std::set<int> served_;
};

struct Pool {
    Listener listener;
    Gate gate;
    HttpWorkers workers;
    Pool(int max, int keep, int waitMs)
        : listener(waitMs), workers(
                                max, keep, [this] { return listener.Wait(); }, [this](int c) { gate.Serve(c); })
    {
    }
    // Starts the pool and n connections at once; true once `running` of
    // them are being served.
    bool Burst(int n, int running)
    {
        if (!workers.Start()) return false;
        for (int i = 0; i < n; ++i) listener.Connect(i);
        return WaitFor([&] { return gate.Running() == running; });
    }
    ~Pool()
    {
        gate.Open();
        workers.Stop();
        listener.Shutdown();
        WaitFor([&] { return workers.Workers() == 0; });
    }
};

TEST(HttpWorkers, ConnectionsOneAfterAnotherKeepTheSameFewThreads)
{
    Pool p(16, 4, 60000);
    p.gate.Open();
    ASSERT_TRUE(p.workers.Start());
    for (int i = 0; i < 50; ++i) {
        p.listener.Connect(i);
        ASSERT_TRUE(WaitFor([&] { return p.gate.Served() == (size_t)i + 1; }));
    }
    // The one that served, and the one it started to wait meanwhile.
    EXPECT_LE(p.workers.Workers(), 2);
}

TEST(HttpWorkers, ABlockedConnectionNeverHoldsUpTheNextUpToTheLimit)
{
    Pool p(4, 1, 60000);
    ASSERT_TRUE(p.Burst(6, 4));
    EXPECT_EQ(p.workers.Workers(), 4);  // the other two wait for a worker
    p.gate.Open();
    ASSERT_TRUE(WaitFor([&] { return p.gate.Served() == 6; }));
    EXPECT_EQ(p.gate.Peak(), 4);
}

TEST(HttpWorkers, ExtraIdleWorkersEndAndAStopEndsThemAll)
{
    Pool p(16, 2, 30);
    ASSERT_TRUE(p.Burst(6, 6));
    p.gate.Open();
    // Back to the two it keeps once the others waited in vain.
    ASSERT_TRUE(WaitFor([&] { return p.gate.Served() == 6 && p.workers.Workers() == 2; }));

    p.workers.Stop();
    p.listener.Shutdown();
    ASSERT_TRUE(WaitFor([&] { return p.workers.Workers() == 0; }));
    EXPECT_FALSE(p.workers.Start());
}

}  // namespace
