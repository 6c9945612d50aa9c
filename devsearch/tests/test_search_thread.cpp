// The search thread over the fake library's result list: batching, dropped
// records, pausing, failures inside a cycle and stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "fake_library.h"
#include "search_thread.h"
#include "thread_watch.h"

namespace {

using namespace fvtest;
using ferrovan::SearchThread;
using std::chrono::milliseconds;

class SearchThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFake = &fake_;
        gRec = &rec_;
        fake_.initialised = fake_.running = true;
    }
    void TearDown() override
    {
        SearchThread::StopAndRelease(thread_);
        gRec = nullptr;
        gFake = nullptr;
    }
    void StartThread(TSearchCallBack cb, milliseconds period = milliseconds(20))
    {
        thread_ = new SearchThread(cb, FakeCalls().search_result, period);
        thread_->Resume();
    }

    FakeLibrary fake_;
    Recorder rec_;
    SearchThread *thread_ = nullptr;
};

// 150 new records: the first 100 in one poll, the other 50 in the next; a
// record without a port is dropped for good; nothing comes twice.
TEST_F(SearchThreadTest, ReportsAHundredPerPollEachOnceWithoutPortZero)
{
    for (int i = 0; i < 150; ++i)
        fake_.Add(Uid(i), "10.1.0." + std::to_string(i % 250), i == 7 ? 0 : 20000 + i, "cam " + std::to_string(i));
    StartThread(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(149));
    int polls = fake_.ResultCalls();
    ASSERT_TRUE(WaitPolls(polls, 3));

    auto all = rec_.All();
    ASSERT_EQ(all.size(), 149u);
    std::map<int, int> per_poll;
    for (size_t k = 0; k < all.size(); ++k) {
        int i = static_cast<int>(k < 7 ? k : k + 1);  // record 7 is skipped
        const Report &r = all[k];
        EXPECT_EQ(r.uid, Uid(i));
        EXPECT_EQ(r.ip, "10.1.0." + std::to_string(i % 250));
        EXPECT_EQ(r.port, 20000 + i);
        EXPECT_EQ(r.name, "cam " + std::to_string(i));
        EXPECT_EQ(r.n_new, 1);
        ++per_poll[r.poll];
        EXPECT_EQ(per_poll.size(), i < 100 ? 1u : 2u) << "record " << i;
    }
    ASSERT_EQ(per_poll.size(), 2u);
    EXPECT_EQ(per_poll.begin()->second, 99);
    EXPECT_EQ(per_poll.rbegin()->second, 50);
    EXPECT_EQ(per_poll.rbegin()->first, per_poll.begin()->first + 1);
}

// Strings that fill their fields are cut at the field's end.
TEST_F(SearchThreadTest, StringsStayInsideTheirFields)
{
    ZoltSearchDeviceInfo r;
    memset(&r, 'x', sizeof r);
    r.port = 9;
    r.nNew = 1;
    {
        std::lock_guard<std::mutex> l(fake_.mu);
        fake_.list.push_back(r);
    }
    StartThread(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(1));
    auto all = rec_.All();
    EXPECT_EQ(all[0].uid, std::string(20, 'x'));
    EXPECT_EQ(all[0].ip, std::string(16, 'x'));
    EXPECT_EQ(all[0].name, std::string(131, 'x'));
}

// No search running: the first poll pauses the thread, which then stops
// polling until it is resumed.
TEST_F(SearchThreadTest, NegativeAnswerPausesUntilResumed)
{
    fake_.running = false;
    StartThread(CallbackA);
    ASSERT_TRUE(WaitPolls(0, 1));
    std::this_thread::sleep_for(milliseconds(200));  // ten periods
    EXPECT_EQ(fake_.ResultCalls(), 1);
    EXPECT_TRUE(thread_->Paused());

    fake_.Start(0, 0);  // running again; a fresh list
    fake_.Add(Uid(1), "10.1.0.1", 1000, "one");
    thread_->Resume();
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.All()[0].uid, Uid(1));
    EXPECT_EQ(rec_.Count(), 1u);
}

// A new search started and resumed while a poll that answers -56 runs: the
// resume is not lost to that poll's pause.
TEST_F(SearchThreadTest, ResumeDuringAFailingPollWins)
{
    fake_.running = false;
    fake_.after_result = [this](int answer) {
        if (answer >= 0 || fake_.NotRunningAnswers() != 1) return;
        fake_.Start(0, 0);
        fake_.Add(Uid(1), "10.1.0.1", 1001, "one");
        thread_->Resume();
    };
    StartThread(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.All()[0].uid, Uid(1));
}

// A callback that throws ends its cycle: the rest of that poll is lost (the
// library has cleared those flags), later polls are reported.
TEST_F(SearchThreadTest, ThrowingCallbackEndsOnlyItsCycle)
{
    rec_.hook = [](const Report &r) {
        if (r.uid == Uid(1)) throw std::runtime_error("host failure");
    };
    fake_.Add(Uid(1), "10.1.0.1", 1001, "one");
    fake_.Add(Uid(2), "10.1.0.2", 1002, "two");
    StartThread(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(1));
    int polls = fake_.ResultCalls();
    fake_.Add(Uid(3), "10.1.0.3", 1003, "three");
    ASSERT_TRUE(rec_.WaitCount(2));
    ASSERT_TRUE(WaitPolls(polls, 3));
    auto all = rec_.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].uid, Uid(1));
    EXPECT_EQ(all[1].uid, Uid(3));
}

// A stop cuts the one-period sleep short.
TEST_F(SearchThreadTest, StopWakesTheSleepingThread)
{
    StartThread(CallbackA, milliseconds(600000));
    auto t0 = std::chrono::steady_clock::now();
    SearchThread::StopAndRelease(thread_);
    thread_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(fake_.ResultCalls(), 0);
}

// A stop during the callbacks waits for the rest of the cycle; no callback
// comes after it returns.
TEST_F(SearchThreadTest, StopWaitsForTheCycleInProgress)
{
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    rec_.hook = [&](const Report &r) {
        if (r.uid != Uid(0)) return;
        std::unique_lock<std::mutex> l(gate_mu);
        gate_cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    };
    for (int i = 0; i < 3; ++i) fake_.Add(Uid(i), "10.1.0.9", 1000 + i, "n");
    StartThread(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(1));

    std::atomic<bool> stopped{false};
    std::atomic<pid_t> stopperTid{0};
    std::thread stopper([&] {
        stopperTid = gettid();
        SearchThread::StopAndRelease(thread_);
        stopped = true;
    });
    // The stop is under way (it waits) before the cycle may go on.
    for (int i = 0; i < 20000 && stopperTid == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(cms::test::WaitUntilBlocked(stopperTid));
    EXPECT_FALSE(stopped.load());  // still inside the first callback
    fake_.Add(Uid(5), "10.1.0.9", 1005, "late");
    {
        std::lock_guard<std::mutex> l(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    stopper.join();
    thread_ = nullptr;
    EXPECT_EQ(rec_.Count(), 3u);
    int polls = fake_.ResultCalls();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(rec_.Count(), 3u);
    EXPECT_EQ(fake_.ResultCalls(), polls);
}

}  // namespace
