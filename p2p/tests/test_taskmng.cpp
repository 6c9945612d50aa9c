// Task manager: periods, lifetime expiry, deletion and creation from callbacks,
// the wait for the nearest run, and the tree underneath.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "pelk_taskmng.h"
#include "pelk_taskmng_internal.h"
#include "thread_watch.h"
#include "zolt_locks.h"
#include "zolt_session_tasks.h"
#include "zolt_state.h"

namespace {

uint32_t Ms() { return pelk_platform_NowMs(); }

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

template <class Pred>
bool WaitFor(Pred pred, int timeout_ms)
{
    uint32_t start = Ms();
    while (!pred()) {
        if (Ms() - start > static_cast<uint32_t>(timeout_ms)) return false;
        SleepMs(5);
    }
    return true;
}

// One manager walk as the thread does it, driven by the test.
int Walk()
{
    ZoltLockGuard lock(zolt_ClassicLib().gSessionLock);
    int n = Task_RunAction(2);
    pelk_TaskMng_Purge();
    return n;
}

struct Recorder {
    std::mutex m;
    std::vector<uint32_t> times;
    std::vector<int> expired;
    int answer = 0;
};

// Records each run at the time the manager took for it: the periods count
// from there, and the callback itself may start a few ms later on a busy host.
int Record(PelkTaskEntry *t, uint32_t, uint16_t, void *arg, int expired)
{
    Recorder *r = static_cast<Recorder *>(arg);
    std::lock_guard<std::mutex> lock(r->m);
    r->times.push_back(t->last_run);
    r->expired.push_back(expired);
    return r->answer;
}

size_t Count(Recorder &r)
{
    std::lock_guard<std::mutex> lock(r.m);
    return r.times.size();
}

TEST(TaskMng, GcdTable)
{
    struct {
        uint32_t a, b, g;
    } cases[] = {{12, 18, 6},     {18, 12, 6},        {7, 0, 7},           {0, 7, 7},  {0, 0, 0},
                 {500, 300, 100}, {1000, 5000, 1000}, {0xFFFFFFFFu, 3, 3}, {13, 17, 1}};
    for (const auto &c : cases) EXPECT_EQ(pelk_gcd(c.a, c.b), c.g) << c.a << "," << c.b;
}

// The manager waits for the nearest run and for nothing else: with tasks
// of 700 and 1100 ms it wakes about as often as they run (a beat of their
// common divisor, 100 ms, would wake it some 25 times), and with no task it
// does not wake at all.
TEST(TaskMng, TheManagerWakesOnlyForDueRuns)
{
    Recorder a, b;
    ASSERT_EQ(pelk_SockTaskMng_Init(), 0);
    EXPECT_EQ(pelk_TaskMng_NextWaitMs(), -1);
    const uint32_t before = pelk_TaskMng_Passes();
    ASSERT_NE(pelk_TaskMng_Create(700, 0, 0, Record, &a), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(1100, 0, 0, Record, &b), nullptr);
    ASSERT_TRUE(WaitFor([&] { return Count(b) >= 3; }, 20000));
    const uint32_t passes = pelk_TaskMng_Passes() - before;
    const size_t runs = Count(a) + Count(b);
    pelk_SockTaskMng_DeInit();
    // One pass per creation (the wake), one per due instant, and one for
    // the run that may come between two looks.
    EXPECT_LE(passes, runs + 4) << runs << " runs";
    EXPECT_EQ(pelk_TaskMng_NextWaitMs(), -1);
}

// A task given a run time waits for it, whatever its period, then goes
// back to its period.
TEST(TaskMng, RunAtMovesTheNextRun)
{
    Recorder r;
    ASSERT_EQ(pelk_SockTaskMng_Init(), 0);
    const uint32_t start = Ms();
    {
        // Made and given its time under the manager's lock, as the library
        // does: a walk between the two would run the new task at once.
        PelkLockGuard hold(*pelk_Mng().lock.load());
        PelkTaskEntry *t = pelk_TaskMng_Create(100000, 0, 0, Record, &r);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(pelk_TaskMng_RunAt(t, start + 300), 1);
    }
    ASSERT_TRUE(WaitFor([&] { return Count(r) >= 1; }, 20000));
    // Then back to its period: the next run is that far away.
    EXPECT_GT(pelk_TaskMng_NextWaitMs(), 50000);
    pelk_SockTaskMng_DeInit();
    std::lock_guard<std::mutex> lock(r.m);
    ASSERT_EQ(r.times.size(), 1u);
    EXPECT_GE(r.times[0] - start + 1, 300u);
}

TEST(TaskMng, PeriodicTasksRunAtTheirPeriods)
{
    Recorder fast, slow;
    ASSERT_EQ(pelk_SockTaskMng_Init(), 0);
    uint32_t start = Ms();
    ASSERT_NE(pelk_TaskMng_Create(100, 0, 7, Record, &fast), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(400, 0, 7, Record, &slow), nullptr);
    ASSERT_TRUE(WaitFor([&] { return Count(slow) >= 5; }, 20000));
    pelk_SockTaskMng_DeInit();
    uint32_t elapsed = Ms() - start;

    for (Recorder *r : {&fast, &slow}) {
        uint32_t period = r == &fast ? 100 : 400;
        std::lock_guard<std::mutex> lock(r->m);
        // Never earlier than the period...
        for (size_t i = 1; i < r->times.size(); ++i) EXPECT_GE(r->times[i] - r->times[i - 1], period) << "run " << i;
        // ...and neither more often nor grossly less often than it allows.
        EXPECT_LE(r->times.size(), elapsed / period + 1);
        EXPECT_GE(r->times.size(), elapsed / period / 4);
        for (int e : r->expired) EXPECT_EQ(e, 0);
    }
}

TEST(TaskMng, LifetimeExpiresOnceThenTaskIsGone)
{
    Recorder r;
    ASSERT_EQ(pelk_SockTaskMng_Init(), 0);
    ASSERT_NE(pelk_TaskMng_Create(50, 300, 0, Record, &r), nullptr);
    auto expired_seen = [&] {
        std::lock_guard<std::mutex> lock(r.m);
        return std::count(r.expired.begin(), r.expired.end(), 1) > 0;
    };
    ASSERT_TRUE(WaitFor(expired_seen, 20000));
    size_t calls = Count(r);
    SleepMs(300);  // six more periods: a live task would have run again
    pelk_SockTaskMng_DeInit();
    const int wait = pelk_TaskMng_NextWaitMs();

    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.times.size(), calls);
    ASSERT_GE(r.times.size(), 2u);
    EXPECT_EQ(r.expired.back(), 1);
    EXPECT_EQ(std::count(r.expired.begin(), r.expired.end(), 1), 1);
    // Expiry comes on the first due run at or after the lifetime, measured from the first run.
    EXPECT_GE(r.times.back() - r.times.front() + 1, 300u);
    EXPECT_EQ(wait, -1);  // no live task left
}

struct SelfDeleter {
    int runs = 0;
    int delete_answer = -99;
};

int DeleteSelfOnSecondRun(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int)
{
    SelfDeleter *s = static_cast<SelfDeleter *>(arg);
    if (++s->runs == 2) s->delete_answer = pelk_TaskMng_Delete(task);
    return 0;
}

TEST(TaskMng, TaskDeletingItselfDuringWalk)
{
    // Neighbours on both sides in the tree keep running in the same walks.
    Recorder before, after;
    SelfDeleter s;
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, Record, &before), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, DeleteSelfOnSecondRun, &s), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, Record, &after), nullptr);

    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(s.delete_answer, 1);
    EXPECT_EQ(Walk(), 2);
    EXPECT_EQ(Walk(), 2);
    EXPECT_EQ(s.runs, 2);
    EXPECT_EQ(Count(before), 4u);
    EXPECT_EQ(Count(after), 4u);
}

struct Spawner {
    Recorder child;
    PelkTaskEntry *made = nullptr;
};

int SpawnOnce(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int)
{
    Spawner *s = static_cast<Spawner *>(arg);
    if (!s->made) s->made = pelk_TaskMng_Create(0, 0, 5, Record, &s->child);
    return 0;
}

TEST(TaskMng, TaskCreatedFromCallbackFirstRunsOnNextWalk)
{
    Spawner s;
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, SpawnOnce, &s), nullptr);
    EXPECT_EQ(Walk(), 1);
    ASSERT_NE(s.made, nullptr);
    EXPECT_EQ(Count(s.child), 0u);
    EXPECT_EQ(Walk(), 2);
    EXPECT_EQ(Count(s.child), 1u);
}

TEST(TaskMng, NegativeAnswerSkipsSubtreesForOnePass)
{
    // Ids grow from 1, so the first task is the root and the others hang below it.
    Recorder root, below1, below2;
    root.answer = -1;
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, Record, &root), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, Record, &below1), nullptr);
    ASSERT_NE(pelk_TaskMng_Create(0, 0, 0, Record, &below2), nullptr);
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(Count(below1) + Count(below2), 0u);
    root.answer = 0;
    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(Count(below1), 1u);
    EXPECT_EQ(Count(below2), 1u);
}

TEST(TaskMng, DeletedIdsAreReusedAfterPurge)
{
    Recorder r;
    PelkTaskEntry *t[4];
    for (auto &x : t) ASSERT_NE(x = pelk_TaskMng_Create(1000, 0, 0, Record, &r), nullptr);
    std::set<int32_t> ids;
    for (auto *x : t) ids.insert(x->id);
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(pelk_TaskMng_Delete(t[1]), 1);
    EXPECT_EQ(pelk_TaskMng_Create(1000, 0, 0, Record, &r)->id, 2);
}

// A listed task that ends itself once it finds itself off its list (as the
// LAN re-answer task does) while another thread empties that list: the list
// is emptied between two walks, never during one, so exactly one side ends
// the task. The task is caught in its run until the emptying thread sleeps,
// which it does only on the manager's lock.
struct ListedTask {
    ZoltSessionTaskList list{};
    PelkTaskEntry *task = nullptr;
    std::atomic<bool> running{false};
    std::atomic<long> cleaner{0};
    bool listed_in_run = false;
    int runs = 0;
};

int EndWhenUnlisted(PelkTaskEntry *t, uint32_t, uint16_t, void *arg, int)
{
    ListedTask *l = static_cast<ListedTask *>(arg);
    ++l->runs;
    l->running = true;
    WaitFor([&] { return l->cleaner != 0; }, 30000);
    cms::test::WaitUntilBlocked(static_cast<pid_t>(l->cleaner.load()), 30000);
    l->listed_in_run = SessionTaskHasNode(&l->list, t);
    if (!l->listed_in_run) {
        SessionTaskDeleteNode(&l->list, t, 0);
        pelk_TaskMng_Delete(t);
    }
    return 0;
}

TEST(TaskMng, AListIsEmptiedBetweenWalks)
{
    ListedTask l;
    l.task = pelk_TaskMng_Create(1, 0, 0, EndWhenUnlisted, &l);
    ASSERT_NE(l.task, nullptr);
    ASSERT_EQ(SessionTaskAddNode(&l.list, 1, l.task), 0);
    std::thread walk([] { Walk(); });
    ASSERT_TRUE(WaitFor([&] { return l.running.load(); }, 30000));
    std::thread clean([&] {
        l.cleaner = syscall(SYS_gettid);
        SessionTaskCleanAllNodes(&l.list);
    });
    walk.join();
    clean.join();
    EXPECT_EQ(l.runs, 1);
    EXPECT_TRUE(l.listed_in_run);
    EXPECT_EQ(l.list.first, nullptr);
    EXPECT_EQ(Walk(), 0);  // ended, and by the list
}

int EchoFd(int fd, unsigned int, int, void *) { return fd; }

TEST(TaskMng, TreeDeleteKeepsEveryOtherKeyReachable)
{
    // Random keys make a bushy tree, so removals hit nodes with two children.
    std::mt19937 rng(12345);
    std::vector<int> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(5000 + i * 3);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int k : keys) pelk_SockMng_AddToCBFunc(k, 0, PELK_FD_READ, EchoFd, nullptr);
    std::set<int> removed;
    for (size_t i = 0; i < keys.size(); i += 2) {
        EXPECT_EQ(pelk_SockMng_Remove(keys[i], PELK_FD_REMOVE_ALL), 0);
        removed.insert(keys[i]);
    }
    for (int k : keys) EXPECT_EQ(pelk_SockMng_ActFdRecv(k), removed.count(k) ? 0 : k) << k;
    for (int k : keys) EXPECT_EQ(pelk_SockMng_Remove(k, PELK_FD_REMOVE_ALL), removed.count(k) ? -1 : 0);
    EXPECT_EQ(pelk_Mng().fd_root, nullptr);
}

}  // namespace
