// The plug-in's exports over the fake library: initialisation, the gate of
// the info call, one thread with its first callback, pausing and resuming,
// and an uninitialisation that leaves no poll and no callback behind.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_library.h"
#include "search_plugin.h"

namespace {

using namespace fvtest;
using ferrovan::SearchPlugin;
using std::chrono::milliseconds;

class SearchPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFake = &fake_;
        gRec = &rec_;
        plugin_ = std::make_unique<SearchPlugin>(FakeCalls(), milliseconds(20));
    }
    void TearDown() override
    {
        plugin_.reset();
        gRec = nullptr;
        gFake = nullptr;
    }
    // Waits until a poll after `from` answers -56, which pauses the thread.
    void WaitPaused(int from)
    {
        for (int waited = 0; waited < 20000; waited += 5) {
            if (fake_.NotRunningAnswers() > from) return;
            std::this_thread::sleep_for(milliseconds(5));
        }
        FAIL() << "no poll answered -56";
    }

    FakeLibrary fake_;
    Recorder rec_;
    std::unique_ptr<SearchPlugin> plugin_;
};

TEST_F(SearchPluginTest, InitOnceUninitOnceAndInitAgain)
{
    plugin_->Init();
    plugin_->Init();
    EXPECT_EQ(fake_.init_calls, 1);
    EXPECT_EQ(plugin_->SearchStart(0, 100), 0);
    plugin_->Uninit();
    plugin_->Uninit();
    EXPECT_EQ(fake_.deinit_calls, 1);
    EXPECT_EQ(plugin_->SearchStart(0, 100), -12);
    // An uninitialise followed by an initialise restores a working plug-in.
    plugin_->Init();
    EXPECT_EQ(fake_.init_calls, 2);
    EXPECT_EQ(plugin_->SearchStart(0, 100), 0);
}

// Start and stop hand the library's codes through unchanged.
TEST_F(SearchPluginTest, StartAndStopAnswerTheLibraryCodes)
{
    EXPECT_EQ(plugin_->SearchStop(), -56);
    EXPECT_EQ(plugin_->SearchStart(0, 100), -12);
    plugin_->Init();
    EXPECT_EQ(plugin_->SearchStart(-1, 100), -46);
    EXPECT_EQ(plugin_->SearchStart(0, 100), 0);
    EXPECT_EQ(plugin_->SearchStart(0, 100), -57);
    EXPECT_EQ(plugin_->SearchStop(), 0);
    EXPECT_EQ(plugin_->SearchStop(), -56);
}

// When the info call makes a thread: the search state must be 0 or more, or
// the plug-in initialised.
TEST_F(SearchPluginTest, InfoActsOnlyAfterInitOrASuccessfulStart)
{
    struct Case {
        const char *name;
        std::function<void(SearchPlugin &)> before;
        bool thread;
    };
    const Case cases[] = {
        {"fresh plug-in (state 0)", [](SearchPlugin &) {}, true},
        {"failed start, never initialised", [](SearchPlugin &p) { p.SearchStart(0, 100); }, false},
        {"initialised, failed start",
         [](SearchPlugin &p) {
             p.Init();
             p.SearchStart(-1, 0);
         },
         true},
        {"after uninit",
         [](SearchPlugin &p) {
             p.Init();
             p.Uninit();
         },
         false},
    };
    for (const Case &c : cases) {
        FakeLibrary fake;
        gFake = &fake;
        SearchPlugin p(FakeCalls(), milliseconds(20));
        c.before(p);
        p.SearchInfo(CallbackA);
        EXPECT_EQ(p.HasThread(), c.thread) << c.name;
    }
    gFake = &fake_;
}

// One thread for all info calls, and it keeps the first callback; a stop
// pauses it at its next poll, a new start and info call resume it.
TEST_F(SearchPluginTest, OneThreadKeepsTheFirstCallbackAcrossSearches)
{
    plugin_->Init();
    ASSERT_EQ(plugin_->SearchStart(0, 100), 0);
    fake_.Add(Uid(1), "10.1.0.1", 1001, "one");
    plugin_->SearchInfo(CallbackA);
    plugin_->SearchInfo(CallbackB);
    ASSERT_TRUE(rec_.WaitCount(1));

    int negative = fake_.NotRunningAnswers();
    EXPECT_EQ(plugin_->SearchStop(), 0);
    WaitPaused(negative);
    fake_.Start(0, 100);  // behind the plug-in's back: a paused thread does not poll
    fake_.Add(Uid(2), "10.1.0.2", 1002, "two");
    int polls = fake_.ResultCalls();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(fake_.ResultCalls(), polls);
    fake_.Stop();

    ASSERT_EQ(plugin_->SearchStart(0, 100), 0);
    fake_.Add(Uid(3), "10.1.0.3", 1003, "three");
    plugin_->SearchInfo(CallbackB);
    ASSERT_TRUE(rec_.WaitCount(2));
    EXPECT_TRUE(plugin_->HasThread());
    auto all = rec_.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].tag, 'A');
    EXPECT_EQ(all[0].uid, Uid(1));
    EXPECT_EQ(all[1].tag, 'A');
    EXPECT_EQ(all[1].uid, Uid(3));
}

// Info before start: the first poll pauses the thread; the host calls info
// again after the start. A search whose total time ends pauses it too.
TEST_F(SearchPluginTest, InfoBeforeStartAndSearchEndPause)
{
    plugin_->Init();
    plugin_->SearchInfo(CallbackA);
    WaitPaused(0);
    ASSERT_EQ(plugin_->SearchStart(5000, 100), 0);
    fake_.Add(Uid(1), "10.1.0.1", 1001, "one");
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec_.Count(), 0u);
    plugin_->SearchInfo(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(1));

    int negative = fake_.NotRunningAnswers();
    fake_.EndSearch();
    fake_.Add(Uid(2), "10.1.0.2", 1002, "two");
    WaitPaused(negative);
    int polls = fake_.ResultCalls();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(fake_.ResultCalls(), polls);
    EXPECT_EQ(rec_.Count(), 1u);
}

// Uninitialising while the thread polls: the thread is gone before the
// library's deinitialisation begins, and nothing is reported afterwards.
TEST_F(SearchPluginTest, UninitStopsTheThreadBeforeTheLibrary)
{
    for (int round = 0; round < 20; ++round) {
        plugin_->Init();
        ASSERT_EQ(plugin_->SearchStart(0, 10), 0);
        plugin_->SearchInfo(CallbackA);
        for (int i = 0; i < 5; ++i) fake_.Add(Uid(round * 10 + i), "10.1.0.1", 1000 + i, "n");
        std::this_thread::sleep_for(milliseconds(round % 4 * 7));
        plugin_->Uninit();
        EXPECT_FALSE(plugin_->HasThread());
        size_t seen = rec_.Count();
        int polls = fake_.ResultCalls();
        std::this_thread::sleep_for(milliseconds(60));
        EXPECT_EQ(rec_.Count(), seen) << "round " << round;
        EXPECT_EQ(fake_.ResultCalls(), polls) << "round " << round;
    }
    EXPECT_EQ(fake_.results_while_deinit, 0);
    EXPECT_EQ(fake_.deinit_calls, 20);
}

// The host may uninitialise from its own callback: the library is
// deinitialised, the thread ends after its cycle and frees itself.
TEST_F(SearchPluginTest, UninitFromTheCallback)
{
    SearchPlugin *p = plugin_.get();
    rec_.hook = [p](const Report &r) {
        if (r.uid == Uid(1)) p->Uninit();
    };
    plugin_->Init();
    ASSERT_EQ(plugin_->SearchStart(0, 100), 0);
    fake_.Add(Uid(1), "10.1.0.1", 1001, "one");
    fake_.Add(Uid(2), "10.1.0.2", 1002, "two");
    plugin_->SearchInfo(CallbackA);
    ASSERT_TRUE(rec_.WaitCount(2));  // the cycle in progress still ends
    EXPECT_FALSE(plugin_->HasThread());
    EXPECT_EQ(fake_.deinit_calls, 1);
    int polls = fake_.ResultCalls();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(fake_.ResultCalls(), polls);
    EXPECT_EQ(rec_.Count(), 2u);
}

}  // namespace
