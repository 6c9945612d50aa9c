// The runtime of the transport: waits, triggers, pools, buffers, queues, the
// worker pool's placement, statistics, tools and the library's life cycle.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ruxlink_imp.h"
#include "linux/rux_clock.h"
#include "linux/rux_lock.h"
#include "linux/rux_thread.h"
#include "packet/rux2_packet.h"
#include "runtime/dek_hash.h"
#include "runtime/fifo_array.h"
#include "runtime/md5.h"
#include "runtime/rux_info.h"
#include "runtime/rux_library.h"
#include "runtime/timer_trigger.h"
#include "runtime/worker_pool.h"
#include "rux2_runtime.h"

using namespace RUX2;

namespace {

RuxLibrary *FreshLibrary()
{
    // Tests that look at the single instances get a library of their own;
    // like the real one it lives to the end of the process.
    static std::vector<RuxLibrary *> *keep = new std::vector<RuxLibrary *>();
    keep->push_back(new RuxLibrary(RuxTraits{2, 1, "rux** ", true, &kRux2Layout, &kRux2Services}));
    return keep->back();
}

TEST(RuntimeWait, DeadlineKeepsTheSubSecondPartBelowOneSecond)
{
    struct Case {
        long sec, usec;
        unsigned long ms;
        long wantSec, wantNsec;
    } cases[] = {
        {10, 999000, 1500, 12, 499000000},  // 10.999 s + 1.5 s
        {10, 0, 0, 10, 0},
        {0, 999999, 1, 1, 999000},
        {5, 500000, 999, 6, 499000000},
    };
    for (const Case &c : cases) {
        struct timespec t = WaitDeadline(c.sec, c.usec, c.ms);
        EXPECT_EQ(t.tv_sec, c.wantSec) << c.sec << "." << c.usec << " + " << c.ms;
        EXPECT_EQ(t.tv_nsec, c.wantNsec) << c.sec << "." << c.usec << " + " << c.ms;
    }
}

TEST(RuntimeWait, EventKeepsNoStateButWaitUnlessSeesTheCondition)
{
    CRuxInterEvent ev;
    ev.SetEvent();  // nobody waits: lost
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ev.Wait(60UL), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
    EXPECT_EQ(ev.RanOut(), 1u);

    std::atomic<bool> ready{true};
    EXPECT_EQ(ev.WaitUnless([&] { return ready.load(); }, 5000), 1);  // at once

    ready = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready = true;
        ev.SetEvent();
    });
    EXPECT_EQ(ev.WaitUnless([&] { return ready.load(); }, 60000), 1);
    setter.join();
    EXPECT_EQ(ev.RanOut(), 1u) << "woken by the time-out, not the event";
    // A wait that finds its condition only at the time-out still counts.
    const auto t1 = std::chrono::steady_clock::now();
    auto late = [&] { return std::chrono::steady_clock::now() - t1 >= std::chrono::milliseconds(9); };
    EXPECT_EQ(ev.WaitUnless(late, 10), 1);
    EXPECT_EQ(ev.RanOut(), 2u);
}

// A thread waiting awake gives its CPU to a thread the kernel placed there
// (often the one it has just woken) instead of holding it to its limit: with
// both pinned to one CPU, the other thread's flag is seen within a few looks.
TEST(RuntimeWait, WaitingAwakeLetsAThreadOnTheSameCpuRun)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof before, &before));
    ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
    // The wait's limit is far above a scheduler slice: a waiter that kept the
    // CPU would look at the flag many thousand times before the other ran.
    CAwakeWait awake(std::chrono::seconds(30));
    // A new waiter sleeps; a short sleep makes its next wait an awake one.
    EXPECT_FALSE(awake.Wait([] { return true; }));
    awake.Woke();
    std::atomic<bool> flag{false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    pthread_t other;
    ASSERT_EQ(0, pthread_create(
                     &other, &attr,
                     [](void *f) -> void * {
                         static_cast<std::atomic<bool> *>(f)->store(true);
                         return nullptr;
                     },
                     &flag));
    pthread_attr_destroy(&attr);
    long looks = 0;
    EXPECT_TRUE(awake.Wait([&] {
        ++looks;
        return flag.load();
    }));
    pthread_join(other, nullptr);
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    EXPECT_LT(looks, 1000);
}

// A zero limit always sleeps, however close its gaps; any other limit waits
// awake after a close gap.
TEST(RuntimeWait, AZeroLimitAlwaysSleeps)
{
    CAwakeWait zero(std::chrono::microseconds(0)), some(std::chrono::seconds(30));
    for (CAwakeWait *w : {&zero, &some}) {
        EXPECT_FALSE(w->Wait([] { return true; }));  // a new waiter sleeps
        w->Woke();
    }
    EXPECT_FALSE(zero.Wait([] { return true; }));
    EXPECT_TRUE(some.Wait([] { return true; }));
}

TEST(RuntimeLock, RecursiveAndSwitchable)
{
    CLockBase l(1);
    l.Lock();
    l.Lock();  // same thread again: no deadlock
    l.Unlock();
    l.Unlock();
    std::atomic<int> inside{0};
    l.Lock();
    std::thread other([&] {
        l.Lock();
        inside = 1;
        l.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(inside.load(), 0);  // excluded while held
    l.Unlock();
    other.join();
    EXPECT_EQ(inside.load(), 1);

    CSafeLong n;
    EXPECT_EQ(n.Increase(), 1);
    EXPECT_EQ(n.Decrease(), 0);
}

TEST(RuntimeTrigger, TenSlotsPeriodsAndRemoval)
{
    CTimerTrigger t;
    const uint64_t now = 1000000;
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(t.AdviseTimerAt(k, 100.0f, now), 1) << k;
    EXPECT_EQ(t.AdviseTimerAt(11, 100.0f, now), 0);  // the eleventh is refused
    EXPECT_EQ(t.Count(), 10);
    t.RemoveTimerAt(3, now);
    EXPECT_EQ(t.Count(), 9);
    EXPECT_EQ(t.AdviseTimerAt(5, 200.0f, now), 1);  // re-advising keeps the count
    EXPECT_EQ(t.Count(), 9);

    EXPECT_EQ(t.TriggerAt(5, now + 199999), 0);
    EXPECT_EQ(t.TriggerAt(5, now + 200000), 1);
    EXPECT_EQ(t.TriggerAt(5, now + 300000), 0);  // restarted at the trigger
    EXPECT_EQ(t.TriggerAt(5, now + 400000), 1);
    EXPECT_EQ(t.TriggerAt(3, now + 900000), 0);  // removed: never again
    EXPECT_EQ(t.TriggerAt(0, now + 900000), 0);
}

TEST(RuntimeClock, SpanIsSymmetricAndSurvivesTheWrap)
{
    EXPECT_EQ(TickSpan(1030, 1000), 30u);
    EXPECT_EQ(TickSpan(1000, 1030), 30u);  // a time 30 ms ahead
    EXPECT_EQ(TickSpan(5, 0xFFFFFFF0u), 21u);
}

class Counted : public CRef {
public:
    Counted() { ++alive; }
    ~Counted() override { --alive; }
    static int alive;
};
int Counted::alive = 0;

TEST(RuntimePool, CountsRecyclesAndKeepsAtMostFortyIdle)
{
    {
        CTemplRefPool<Counted> pool;
        Counted *a = pool.GetNewRef();
        EXPECT_EQ(a->GetRef(), 1);
        EXPECT_EQ(a->AddRef(), 2);
        EXPECT_EQ(a->Release(), 1);
        EXPECT_EQ(a->Release(), 0);
        EXPECT_EQ(Counted::alive, 1);  // parked, not deleted
        EXPECT_EQ(pool.FreeCount(), 1);
        pool.Clear();
        EXPECT_EQ(Counted::alive, 0);

        CRefPool &sub = pool.SubPool(0);
        std::vector<Counted *> objs;
        for (int i = 0; i < 41; ++i) objs.push_back(new Counted());
        for (Counted *o : objs) sub.InternalReleaseRef(o);
        EXPECT_EQ(sub.FreeCount(), 40);  // the 41st was deleted
        EXPECT_EQ(Counted::alive, 40);
        sub.Clear();
        for (int i = 0; i < 25; ++i) sub.InternalReleaseRef(new Counted());
        sub.CheckPool();
        EXPECT_EQ(sub.FreeCount(), 25) << "none was idle since a trim before";
        sub.CheckPool();
        EXPECT_EQ(sub.FreeCount(), 15) << "ten a trim";
    }
    EXPECT_EQ(Counted::alive, 0);
}

// The pools' trim takes only objects that stayed idle since the trim before:
// a round trip's few objects, taken and given back between two trims, stay,
// and what a burst left behind drains. Trimmed, they were made again, and each
// new one touched fresh memory (15-350 us a page on a virtual machine).
TEST(RuntimePool, ATrimKeepsWhatWasTakenSinceTheTrimBefore)
{
    {
        CRefPool sub;
        for (int i = 0; i < 30; ++i) sub.InternalReleaseRef(new Counted());
        sub.CheckPool();
        for (int round = 0; round < 3; ++round) {
            CRef *used[5];
            ASSERT_EQ(sub.TakeIdle(used, 5), 5);
            sub.InternalReleaseRefs(used, 5);
            sub.CheckPool();
        }
        // Of those idle throughout (25, 15, 5) at most ten a trim went.
        EXPECT_EQ(sub.FreeCount(), 5);
        CRef *used[5];
        ASSERT_EQ(sub.TakeIdle(used, 5), 5);
        sub.InternalReleaseRefs(used, 5);
        sub.CheckPool();
        EXPECT_EQ(sub.FreeCount(), 5) << "all five taken since the trim before";
        sub.Clear();
    }
    EXPECT_EQ(Counted::alive, 0);
}

// A single get looks at every sub-pool before it makes an object: releases
// rotate over the eight, and one get after another took from the next in
// turn, mostly empty while a round trip's few objects circulate.
TEST(RuntimePool, ASingleGetTakesAnIdleObjectFromAnySubPool)
{
    {
        CTemplRefPool<Counted> pool;
        pool.GetNewRef()->Release();
        for (int i = 0; i < 16; ++i) {
            Counted *o = pool.GetNewRef();
            EXPECT_EQ(o->GetRef(), 1);
            o->Release();
        }
        EXPECT_EQ(Counted::alive, 1) << "one object served every get";
    }
    EXPECT_EQ(Counted::alive, 0);
}

// A read thread takes its buffers sixteen at a time, and releases spread
// over the eight sub-pools: a batch that looked in one sub-pool made new
// objects while the others held idle ones.
TEST(RuntimePool, ABatchTakesIdleObjectsFromEverySubPoolFirst)
{
    {
        CTemplRefPool<Counted> pool;
        Counted *first[16];
        pool.GetNewRefs(first, 16);
        std::set<Counted *> released(first, first + 16);
        for (Counted *o : first) o->Release();
        EXPECT_EQ(pool.FreeCount(), 16);
        EXPECT_EQ(pool.SubPool(0).FreeCount(), 2);  // the releases' rotation
        Counted *again[16];
        pool.GetNewRefs(again, 16);
        EXPECT_EQ(Counted::alive, 16);  // none made
        EXPECT_EQ(std::set<Counted *>(again, again + 16), released);
        for (Counted *o : again) EXPECT_EQ(o->GetRef(), 1);
        for (Counted *o : again) o->Release();
    }
    EXPECT_EQ(Counted::alive, 0);
}

// A read thread's stock takes what the pool holds idle, a batch at a time,
// but makes new objects one at a time: sixteen made at once cost one read all
// their first touches.
TEST(RuntimePool, AStockTakesIdleObjectsInBatchesAndNewOnesOneAtATime)
{
    {
        CTemplRefPool<Counted> pool;
        Counted *got[16];
        EXPECT_EQ(pool.GetRefs(got, 16, 1), 1) << "an empty pool: one new";
        EXPECT_EQ(Counted::alive, 1);
        got[0]->Release();
        Counted *idle[5];
        pool.GetNewRefs(idle, 5);
        for (Counted *o : idle) o->Release();
        EXPECT_EQ(pool.FreeCount(), 5);
        EXPECT_EQ(pool.GetRefs(got, 16, 1), 6) << "five idle and one new";
        EXPECT_EQ(Counted::alive, 6);
        EXPECT_EQ(pool.FreeCount(), 0);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(got[i]->GetRef(), 1);
            got[i]->Release();
        }
        EXPECT_EQ(pool.GetRefs(got, 4, 1), 4) << "enough idle: none new";
        EXPECT_EQ(Counted::alive, 6);
        for (int i = 0; i < 4; ++i) got[i]->Release();
    }
    EXPECT_EQ(Counted::alive, 0);
}

// Between a round trip's reads the read thread's stock takes only idle
// buffers while the pool holds any: one new buffer in every refill went on
// making buffers, and touching fresh memory, as long as the stream lived.
TEST(RuntimePool, ARoundTripStockMakesNoBufferWhileIdleOnesAreThere)
{
    RuxLibrary *lib = FreshLibrary();
    // Two idle buffers in each of the packet family's pools.
    for (int i = 0; i < 8; ++i) {
        CRuxBuff *b[2];
        lib->GetRuxPool(0)->GetNewRefs(b, 2);
        b[0]->Release();
        b[1]->Release();
    }
    auto idle = [lib] {
        int n = 0;
        for (int i = 0; i < 8; ++i) n += lib->GetRuxPool(0)->FreeCount();
        return n;
    };
    const int before = idle();
    ASSERT_EQ(before, 16);
    {
        CBuffStock stock(lib);
        stock.RoundTrips(true);
        CRuxBuff *taken[12];
        for (CRuxBuff *&b : taken) b = stock.Take();
        for (CRuxBuff *b : taken) b->Release();
    }
    EXPECT_EQ(idle(), before) << "every buffer taken was an idle one";
}

// An acknowledgement retires a window's packets at once: a batch parks them a
// few under one lock, each in its own pool, when it is full or ends.
TEST(RuntimePool, AReleaseBatchParksItsLastReleasesInTheirPools)
{
    {
        CTemplRefPool<Counted> a, b;
        Counted *objs[70];
        a.GetNewRefs(objs, 70);
        Counted *held = objs[3];
        held->AddRef();  // still queued elsewhere
        Counted *other = b.GetNewRef();
        Counted *loose = new Counted();  // no pool
        loose->AddRef();
        loose->AddRef();
        {
            CReleaseBatch batch;
            for (int i = 0; i < 65; ++i) CReleaseBatch::Release(objs[i]);
            EXPECT_EQ(a.FreeCount(), 0);  // 64 dropped: a full batch, still held
            CReleaseBatch::Release(other);
            EXPECT_EQ(a.FreeCount(), 64);  // the next (another pool's) sent them in
            EXPECT_EQ(b.FreeCount(), 0);
            for (int i = 65; i < 70; ++i) CReleaseBatch::Release(objs[i]);
            EXPECT_EQ(b.FreeCount(), 1);
            EXPECT_EQ(a.FreeCount(), 64);
            CReleaseBatch::Release(loose);
            CReleaseBatch::Release(loose);  // its last: deleted at once
            EXPECT_EQ(Counted::alive, 71);
        }
        EXPECT_EQ(a.FreeCount(), 69);
        EXPECT_EQ(held->GetRef(), 1);
        CReleaseBatch::Release(held);  // no batch: parked at once
        EXPECT_EQ(a.FreeCount(), 70);
        Counted *again[70];
        a.GetNewRefs(again, 70);
        EXPECT_EQ(std::set<Counted *>(again, again + 70), std::set<Counted *>(objs, objs + 70));
        for (Counted *o : again) EXPECT_EQ(o->GetRef(), 1);
        for (Counted *o : again) o->Release();
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(RuntimeBuffer, GrowsKeepsAndPops)
{
    RuxLibrary *lib = FreshLibrary();
    CRuxBuff *b = lib->GetEmptyRuxBuff(0);
    b->FreeMem();
    b->ChangePoint(100);
    EXPECT_EQ(b->GetMaxLen(), 109);
    unsigned char *before = b->GetBuff();
    b->ChangePoint(50);
    EXPECT_EQ(b->GetBuff(), before);
    EXPECT_EQ(b->GetLen(), 50);
    b->ChangePoint(100);
    for (int i = 0; i < 100; ++i) b->GetBuff()[i] = static_cast<unsigned char>(i);
    unsigned char five[5] = {1, 2, 3, 4, 5};
    b->AppendBuff(five, 5);
    ASSERT_EQ(b->GetLen(), 105);
    EXPECT_EQ(b->GetBuff()[99], 99);
    EXPECT_EQ(b->GetBuff()[104], 5);
    b->ChangePoint(6);
    unsigned char out[10];
    EXPECT_EQ(b->Pop(out, 10), 0);
    EXPECT_EQ(b->GetLen(), 6);
    EXPECT_EQ(b->Pop(out, 4), 1);
    EXPECT_EQ(b->GetLen(), 2);
    b->Release();

    // Nine pools of family 0 in a row wrap; family 1 is the upper eight.
    RuxLibrary *fresh = FreshLibrary();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(fresh->PoolIndex(fresh->GetRuxPool(0)), i % 8);
    EXPECT_GE(fresh->PoolIndex(fresh->GetRuxPool(5)), 8);
}

// A window's worth of packet buffers let go at once overflows the pools
// (8 x 8 x 40 idle buffers per family), which park what they cannot keep;
// the next buffers are those same buffers, storage and all, instead of new
// heap blocks, and an acknowledgement's buffer takes a data packet without
// regrowing. The window is a first-generation sender's (8192 in flight) with
// the records queued behind it. Emptying the pools frees it all.
TEST(RuntimeBuffer, PacketStorageOutlivesABurstOfReleases)
{
    RuxLibrary *lib = FreshLibrary();
    const int kWindow = 12000;
    std::vector<CRuxBuff *> window;
    std::vector<unsigned char *> storage;
    for (int i = 0; i < kWindow; ++i) {
        CRuxBuff *b = lib->GetEmptyRuxBuff(0);
        b->MakeEmpty(30);  // an acknowledgement
        storage.push_back(b->GetBuff());
        window.push_back(b);
    }
    std::vector<CRuxBuff *> objects = window;
    for (CRuxBuff *b : window) b->Release();
    window.clear();
    std::sort(storage.begin(), storage.end());
    std::sort(objects.begin(), objects.end());
    int reused = 0, sameObject = 0;
    for (int i = 0; i < kWindow; ++i) {
        CRuxBuff *b = lib->GetEmptyRuxBuff(0);
        unsigned char *p = b->ChangeDataPoint(1014);  // a full data packet
        EXPECT_EQ(b->GetLen(), 1024);
        reused += std::binary_search(storage.begin(), storage.end(), p) ? 1 : 0;
        sameObject += std::binary_search(objects.begin(), objects.end(), b) ? 1 : 0;
        window.push_back(b);
    }
    EXPECT_EQ(reused, kWindow);
    EXPECT_EQ(sameObject, kWindow);
    for (CRuxBuff *b : window) b->Release();
    lib->ClearPools();
    EXPECT_EQ(lib->TakeParkedBuff(), nullptr);
}

TEST(RuntimeFifo, CopyOutSplitsOrKeepsWholeBuffers)
{
    RuxLibrary *lib = FreshLibrary();
    std::vector<unsigned char> a(600, 'a'), b(600, 'b'), out(1000);
    {
        CFifoArray q(lib);
        q.AddBuff(a.data(), 600, 0);
        q.AddBuff(b.data(), 600, 0);
        EXPECT_EQ(q.GetBuff(out.data(), 1000, 0), 1000);
        EXPECT_EQ(out[599], 'a');
        EXPECT_EQ(out[600], 'b');
        EXPECT_EQ(out[999], 'b');
        EXPECT_EQ(q.GetTotalBuffLength(), 200u);
        EXPECT_EQ(q.GetCount(), 1);
        unsigned char rest[300];
        EXPECT_EQ(q.GetBuff(rest, 300, 0), 200);
    }
    {
        CFifoArray q(lib);
        q.AddBuff(a.data(), 600, 0);
        q.AddBuff(b.data(), 600, 0);
        EXPECT_EQ(q.GetBuff(out.data(), 1000, 1), 600);
        EXPECT_EQ(q.GetTotalBuffLength(), 600u);  // the second stays whole
    }
    {
        CFifoArray q(lib);
        std::vector<unsigned char> big(2500, 'x');
        EXPECT_EQ(q.AddBuff(big.data(), 2500, 1000), 2500);
        ASSERT_EQ(q.GetCount(), 3);
        int lens[3];
        for (int &l : lens) {
            CRuxBuff *p = q.GetBuff();
            l = p->GetLen();
            p->Release();
        }
        EXPECT_EQ(lens[0], 1000);
        EXPECT_EQ(lens[1], 1000);
        EXPECT_EQ(lens[2], 500);
    }
    {
        // What a partial copy left of the front buffer is what comes out next,
        // however it is taken, and a buffer put in front goes before it.
        CFifoArray q(lib);
        std::vector<unsigned char> seq(900);
        for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<unsigned char>(i);
        q.AddBuff(seq.data(), 900, 300);
        unsigned char got[250];
        EXPECT_EQ(q.GetBuff(got, 250, 0), 250);
        EXPECT_EQ(q.GetBuff(got, 100, 0), 100);  // 50 from the first piece, 50 of the second
        EXPECT_EQ(got[0], 250);
        EXPECT_EQ(got[99], static_cast<unsigned char>(349));
        EXPECT_EQ(q.GetTotalBuffLength(), 550u);
        CRuxBuff *front = lib->GetEmptyRuxBuff(0);
        front->Bind(seq.data(), 7);
        q.AddBuff2(front);
        front->Release();
        CRuxBuff *p = q.GetBuff();
        EXPECT_EQ(p->GetLen(), 7);
        p->Release();
        p = q.GetBuff();  // the rest of the second piece, whole
        ASSERT_EQ(p->GetLen(), 250);
        EXPECT_EQ(p->GetBuff()[0], static_cast<unsigned char>(350));
        p->Release();
        EXPECT_EQ(q.GetTotalBuffLength(), 300u);
        CRuxBuff *last[2];
        EXPECT_EQ(q.GetBuffs(last, 2), 1);
        EXPECT_EQ(last[0]->GetBuff()[0], static_cast<unsigned char>(600));
        last[0]->Release();
    }
}

// A sender's writes queued as the packets themselves: cut at the payload,
// the last one topped up by the next write while the sender has not taken
// it, handed out with their header room, and read byte for byte by the
// gathering copy too, after a piece queued otherwise.
TEST(RuntimeFifo, PackedWritesAreThePacketsTheSenderTakes)
{
    RuxLibrary *lib = FreshLibrary();
    std::string stream;
    auto write = [&](CFifoArray &q, const std::string &head, int n, bool share) {
        std::string data(static_cast<size_t>(n), '\0');
        for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<char>('a' + (stream.size() + i) % 26);
        stream += head + data;
        return q.AddPacked(reinterpret_cast<const unsigned char *>(head.data()), static_cast<int>(head.size()),
                           reinterpret_cast<const unsigned char *>(data.data()), n, 1000, share);
    };
    auto bytes = [](CRuxBuff *p) { return std::string(reinterpret_cast<char *>(p->GetDataPoint()), p->GetDataLen()); };
    {
        CFifoArray q(lib);
        EXPECT_EQ(write(q, "HEAD", 2500, true), 2504);
        EXPECT_EQ(write(q, "head", 600, true), 604);  // 496 into the third packet, 108 in a fourth
        EXPECT_EQ(q.GetCount(), 4);
        EXPECT_EQ(q.GetTotalBuffLength(), 3108u);
        CRuxBuff *got[4];
        ASSERT_EQ(q.TakePacked(got, 2), 2);
        std::string out;
        for (CRuxBuff *p : {got[0], got[1]}) {
            EXPECT_EQ(p->GetLen(), static_cast<int>(kHeadLen) + 1000);
            out += bytes(p);
            p->Release();
        }
        unsigned char part[300];
        ASSERT_EQ(q.GetBuff(part, 300, 0), 300);  // a copy from behind the header room
        out.append(reinterpret_cast<char *>(part), 300);
        ASSERT_EQ(q.TakePacked(got, 4), 2);
        EXPECT_EQ(got[0]->GetDataLen(), 700);  // what the copy left, behind its header room
        EXPECT_EQ(got[1]->GetDataLen(), 108);
        for (CRuxBuff *p : {got[0], got[1]}) {
            out += bytes(p);
            p->Release();
        }
        EXPECT_EQ(out, stream);
        EXPECT_EQ(q.GetTotalBuffLength(), 0u);
        EXPECT_EQ(q.GetCount(), 0);
        // Once taken, a packet is not topped up: the next write starts its own.
        EXPECT_EQ(write(q, "", 10, true), 10);
        ASSERT_EQ(q.TakePacked(got, 4), 1);
        EXPECT_EQ(got[0]->GetDataLen(), 10);
        got[0]->Release();
    }
    {
        // Writes that do not share packets; a piece queued otherwise stops
        // the taking, and the copy reads across both kinds.
        CFifoArray q(lib);
        stream.clear();
        write(q, "", 30, false);
        write(q, "", 30, false);
        EXPECT_EQ(q.GetCount(), 2);
        std::string plain(5, 'p');
        q.AddBuff(reinterpret_cast<const unsigned char *>(plain.data()), 5, 0);
        stream += plain;
        write(q, "", 20, false);
        CRuxBuff *got[4];
        ASSERT_EQ(q.TakePacked(got, 4), 2);
        std::string out = bytes(got[0]) + bytes(got[1]);
        got[0]->Release();
        got[1]->Release();
        EXPECT_EQ(q.TakePacked(got, 4), 0);
        unsigned char rest[100];
        ASSERT_EQ(q.GetBuff(rest, 100, 0), 25);
        out.append(reinterpret_cast<char *>(rest), 25);
        EXPECT_EQ(out, stream);
    }
}

class FakeStream : public CRef {
public:
    explicit FakeStream(uint16_t id) : id_(id) {}
    uint16_t GetStreamID() const { return id_; }

private:
    uint16_t id_;
};

// A thread asleep on queue q's event, returned once it sleeps; woken gets
// what its wait answered (1: woken, 0: its 10 s time-out).
static std::thread SleepOn(CTemplArray<CRefJob<FakeStream>> &q, std::atomic<int> &woken)
{
    std::thread t([&q, &woken] { woken = q.Wait(10000); });
    for (int i = 0; i < 500 && !q.Waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return t;
}

TEST(RuntimeWorkers, OneQueuePerStreamIdInPostingOrder)
{
    RuxLibrary *lib = FreshLibrary();
    (void)lib;
    CMultThreadArray<FakeStream> w;
    EXPECT_EQ(w.InitSize(0), 1);
    EXPECT_EQ(w.InitSize(10), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w.Decidethreadindex(), i);
    FakeStream *s3 = new FakeStream(3), *s13 = new FakeStream(13);
    s3->AddRef();
    s13->AddRef();
    w.AddBuff(s3, 5, nullptr, 1);
    w.AddBuff(s13, 5, nullptr, 2);
    w.AddBuff(nullptr, 4, nullptr, 3);
    EXPECT_EQ(w.Queue(3)->GetCount(), 2);
    EXPECT_EQ(w.Queue(9)->GetCount(), 1);  // no stream: the last queue
    auto *j1 = w.GetBuff(3);
    auto *j2 = w.GetBuff(3);
    EXPECT_EQ(j1->GetTcp(), s3);
    EXPECT_EQ(j2->GetTcp(), s13);
    EXPECT_EQ(s3->GetRef(), 2);  // the job holds the stream
    j1->Release();
    j2->Release();
    EXPECT_EQ(s3->GetRef(), 1);  // a finished job keeps no stream alive
    w.Clear();
    s3->Release();
    s13->Release();

    CMultThreadArray<FakeStream> rr(true);
    rr.InitSize(2);
    FakeStream *s = new FakeStream(4);
    s->AddRef();
    rr.AddBuff(s, 2, nullptr, 0);
    rr.AddBuff(s, 2, nullptr, 0);
    EXPECT_EQ(rr.Queue(0)->GetCount(), 1);  // round-robin placement spreads one stream
    EXPECT_EQ(rr.Queue(1)->GetCount(), 1);
    rr.Clear();
    s->Release();
}

// A job may run in place of its queue's worker only while that queue is idle:
// nothing queued and no job running; otherwise it must be posted, so one
// stream's work stays one at a time and in order.
TEST(RuntimeWorkers, RunsInPlaceOnlyWhileTheQueueIsIdle)
{
    CMultThreadArray<FakeStream> w;
    w.InitSize(4);
    FakeStream *s = new FakeStream(6);  // queue 2
    s->AddRef();
    int ran = 0;
    auto job = [&] { ++ran; };
    EXPECT_TRUE(w.RunInPlace(s, job));
    EXPECT_EQ(ran, 1);

    w.AddBuff(s, 5, nullptr, 0);  // a job waits: it must go first
    EXPECT_FALSE(w.RunInPlace(s, job));
    auto *j = w.GetBuff(2);
    ASSERT_NE(j, nullptr);
    j->Release();

    ASSERT_TRUE(w.Queue(2)->TryTurn());  // a job is running
    EXPECT_FALSE(w.RunInPlace(s, job));
    FakeStream *other = new FakeStream(7);  // another queue is not held up
    other->AddRef();
    EXPECT_TRUE(w.RunInPlace(other, job));
    w.Queue(2)->EndTurn();
    EXPECT_TRUE(w.RunInPlace(s, job));
    EXPECT_EQ(ran, 3);

    w.HoldAllTurns();  // a closing engine: nothing runs in place any more
    EXPECT_FALSE(w.RunInPlace(s, job));
    EXPECT_EQ(ran, 3);

    CMultThreadArray<FakeStream> rr(true);  // without a queue per stream, never
    rr.InitSize(2);
    EXPECT_FALSE(rr.RunInPlace(s, job));
    s->Release();
    other->Release();
}

// Wake-ups given inside a batch reach their sleepers once, when the batch ends.
TEST(RuntimeWorkers, WakeBatchGivesEachWakeOnceWhenItEnds)
{
    CRuxInterEvent events[20];
    {
        CWakeBatch outer;
        EXPECT_TRUE(CWakeBatch::Defer(&events[0]));
        EXPECT_TRUE(CWakeBatch::Defer(&events[0]));  // collapses
        {
            CWakeBatch inner;
            for (int i = 1; i <= 16; ++i) EXPECT_TRUE(CWakeBatch::Defer(&events[i]));
            EXPECT_FALSE(CWakeBatch::Defer(&events[17]));  // full: the caller wakes now
        }
        EXPECT_TRUE(CWakeBatch::Defer(&events[18]));
    }
    EXPECT_FALSE(CWakeBatch::Defer(&events[0]));  // no batch on this thread

    // A worker asleep on its queue gets the job queued inside a batch, and
    // not by its own 10 s time-out.
    CTemplArray<CRefJob<FakeStream>> q;
    std::atomic<int> woken{-1};
    std::thread worker = SleepOn(q, woken);
    {
        CWakeBatch batch;
        auto *j = new CRefJob<FakeStream>();
        q.AddBuff(j);
    }
    worker.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(q.WaitsRanOut(), 0u) << "woken by its time-out, not the batch";
    q.Clear();
}

// Round-robin placement: a worker waiting awake takes the job the rotation
// placed in a sleeping worker's queue (without its turn), and no wake-up goes
// to that worker; a second job placed meanwhile wakes its own sleeping
// worker, by its event and not by its 10 s time-out, whichever of the two saw
// it first.
TEST(RuntimeWorkers, AWorkerWaitingAwakeTakesJobsFromSleepingWorkersQueues)
{
    CMultThreadArray<FakeStream> rr(true);
    rr.InitSize(3);
    FakeStream *s = new FakeStream(4);
    s->AddRef();
    rr.AddBuff(s, 2, nullptr, 0);  // the rotation's next queue is now 1
    rr.Queue(0)->GetBuff()->Release();
    std::atomic<int> woken[3] = {{-1}, {-1}, {-1}};
    std::thread sleeper1 = SleepOn(*rr.Queue(1), woken[1]);
    std::thread sleeper2 = SleepOn(*rr.Queue(2), woken[2]);
    CTemplArray<CRefJob<FakeStream>> *taken = nullptr;
    std::atomic<bool> stop{false};
    std::thread awake([&] { taken = rr.WaitAwakeForAny(0, std::chrono::seconds(10), [&] { return stop.load(); }); });
    for (int i = 0; i < 500 && rr.Spinners() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(rr.Spinners(), 1);
    rr.AddBuff(s, 2, nullptr, 0);
    rr.AddBuff(s, 2, nullptr, 0);
    awake.join();
    EXPECT_EQ(taken, rr.Queue(1));
    EXPECT_EQ(rr.Queue(1)->Wakes(), 0u);
    // Taken from there, a job leaves that queue's turn to its own worker: the
    // taker may be held in a callback meanwhile. None is taken while the
    // worker holds the turn.
    ASSERT_TRUE(taken->TryTurn());
    EXPECT_EQ(taken->TakeIfFree(), nullptr);
    taken->EndTurn();
    CRefJob<FakeStream> *job = taken->TakeIfFree();
    ASSERT_NE(job, nullptr);
    job->Release();
    EXPECT_TRUE(taken->TryTurn()) << "the taker kept the turn";
    taken->EndTurn();
    sleeper2.join();
    EXPECT_EQ(woken[2].load(), 1);
    EXPECT_EQ(rr.Queue(2)->WaitsRanOut(), 0u) << "woken by its time-out";
    rr.Queue(1)->Wake();
    sleeper1.join();

    // Nothing placed: it returns when stop() comes true, with no queue.
    stop = true;
    EXPECT_EQ(rr.WaitAwakeForAny(0, std::chrono::seconds(10), [&] { return stop.load(); }), nullptr);
    CMultThreadArray<FakeStream> w;  // a queue per stream: no waiting for any queue's job
    w.InitSize(3);
    EXPECT_EQ(w.WaitAwakeForAny(0, std::chrono::seconds(10), [] { return false; }), nullptr);
    rr.Clear();
    s->Release();
}

// A worker with nothing of its own to do finds a job queued for a sleeping
// worker (one read often hands two jobs, and the second would wait for that
// worker's wake-up); not its own queue, and none once that worker is up.
TEST(RuntimeWorkers, AnIdleWorkerFindsJobsQueuedForSleepingWorkers)
{
    CMultThreadArray<FakeStream> rr(true);
    rr.InitSize(3);
    FakeStream *s = new FakeStream(4);
    s->AddRef();
    std::atomic<int> woken{-1};
    std::thread sleeper = SleepOn(*rr.Queue(1), woken);
    ASSERT_TRUE(rr.Queue(1)->Waiting());
    EXPECT_EQ(rr.SleeperQueueWithJob(0), nullptr) << "nothing queued";
    // Queued with no wake-up, as while a worker of the pool waits awake.
    auto *job = new CRefJob<FakeStream>();
    job->AddRef();
    job->Init(s, 2, nullptr, 0);
    rr.Queue(1)->AddBuff(job, false);
    job->Release();
    EXPECT_EQ(rr.Queue(1)->Wakes(), 0u);
    EXPECT_EQ(rr.SleeperQueueWithJob(0), rr.Queue(1));
    EXPECT_EQ(rr.SleeperQueueWithJob(2), rr.Queue(1));
    EXPECT_EQ(rr.SleeperQueueWithJob(1), nullptr) << "a worker's own queue";
    rr.Queue(1)->Wake();
    sleeper.join();
    EXPECT_EQ(rr.SleeperQueueWithJob(0), nullptr) << "its worker is up and runs it";
    rr.Clear();
    s->Release();
}

// With no worker waiting awake, a job placed for a sleeping worker wakes the
// worker that finished a job last (its stack, arena and caches are warm),
// which finds the job there; that queue's own worker sleeps on. When the
// queue's own worker finished last, it is the one woken. The order in which
// they went to sleep does not count: an idle worker sleeps again at every
// time-out of its wait.
TEST(RuntimeWorkers, AJobForASleepingWorkerWakesTheWorkerThatFinishedAJobLast)
{
    CMultThreadArray<FakeStream> rr(true);
    rr.InitSize(3);
    FakeStream *s = new FakeStream(4);
    s->AddRef();
    struct Case {
        int first, last;  // the queues whose workers finished a job, in that order
    } cases[] = {{1, 2}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        rr.Queue(c.first)->MarkIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rr.Queue(c.last)->MarkIdle();
        std::atomic<int> wokeFirst{-1}, wokeLast{-1};
        // The one that finished first goes to sleep last.
        std::thread b = SleepOn(*rr.Queue(c.last), wokeLast);
        std::thread a = SleepOn(*rr.Queue(c.first), wokeFirst);
        ASSERT_TRUE(rr.Queue(c.first)->Waiting() && rr.Queue(c.last)->Waiting());
        const uint64_t wakesFirst = rr.Queue(c.first)->Wakes();
        rr.AddBuffTo(1, s, 2, nullptr, 0);
        b.join();
        EXPECT_EQ(wokeLast.load(), 1);
        EXPECT_EQ(rr.Queue(c.last)->WaitsRanOut(), 0u) << "woken by its time-out";
        EXPECT_EQ(rr.Queue(c.first)->Wakes(), wakesFirst);
        EXPECT_TRUE(rr.Queue(c.first)->Waiting());
        if (c.last == 2) {
            EXPECT_EQ(rr.SleeperQueueWithJob(2), rr.Queue(1)) << "the job it is to take";
        }
        rr.Clear();
        rr.Queue(c.first)->Wake();
        a.join();
        rr.Queue(1)->Rearm();
        rr.Queue(2)->Rearm();
    }
    s->Release();
}

TEST(RuntimeTools, HashesTextsAndKeys)
{
    EXPECT_EQ(DEKHash(""), 0u);
    EXPECT_EQ(DEKHash("abc"), 0x823u);
    EXPECT_EQ(DEKHash("aaaaaaaa"), 2216756049u);  // the logical shift matters here
    // The digest itself is the shared MD5's (tested with it); this is the
    // wrapper's lower-case text.
    EXPECT_EQ(CMD5Checksum::GetMD5(reinterpret_cast<const unsigned char *>("abc"), 3),
              "900150983cd24fb0d6963f7d28e17f72");

    RuxLibrary *lib = FreshLibrary();
    CRuxTools *t = lib->Tools();
    char text[64];
    struct {
        long long n;
        const char *want;
    } speeds[] = {
        {1023, "1023B"}, {1024, "1.00KB"}, {1048576, "1.00MB"}, {1073741824LL, "1.00GB"}, {1610612736LL, "1.50GB"}};
    for (auto &c : speeds) {
        t->GetSpeedStr(text, c.n);
        EXPECT_STREQ(text, c.want);
    }
    char md5[40];
    EXPECT_EQ(t->GetMD5(reinterpret_cast<unsigned char *>(const_cast<char *>("abc")), 3, md5), 32);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");

    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0A000001);
    a.sin_port = htons(80);
    sockaddr_in b = a;
    b.sin_port = htons(81);
    EXPECT_NE(t->Addr2Int64(reinterpret_cast<sockaddr *>(&a), 0), t->Addr2Int64(reinterpret_cast<sockaddr *>(&b), 0));
}

TEST(RuntimeInfo, SpeedTextAndLossRate)
{
    CRuxInfo info;
    info.ResetAt(1000);
    info.transmissions = 7;
    info.resends = 3;
    EXPECT_NEAR(info.GetLostRate(), 0.4285f, 1e-6);
    info.transmissions = 0;
    EXPECT_EQ(info.GetLostRate(), 0.0f);
    info.currentSendSpeed = 1024;
    char text[32];
    info.GetSpeedStr(text, 1, 1);
    EXPECT_STREQ(text, "1024B");
    info.currentSendSpeed = 1025;
    info.GetSpeedStr(text, 1, 1);
    EXPECT_STREQ(text, "1.00KB");
    info.bytesSent = 5000;
    info.UpDateCurrentSpeedAt(1999);  // 999 ms: nothing
    EXPECT_EQ(info.GetCurrentSpeed(1), 1025);
    info.UpDateCurrentSpeedAt(2000);
    EXPECT_EQ(info.GetCurrentSpeed(1), 5000);
}

class CaptureSink : public IRuxLogSink {
public:
    void OnLog(const char *line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

TEST(RuntimeLibrary, StartsOnceStopsWithTheLastEngineAndRestoresDefaults)
{
    RuxLibrary *lib = FreshLibrary();
    IRuxlink *a = CreateRuxlinkIn(*lib);
    IRuxlink *b = CreateRuxlinkIn(*lib);
    EXPECT_TRUE(lib->BannerPrinted());
    EXPECT_TRUE(lib->TimerTick()->Running());
    EXPECT_EQ(lib->Cfg()->initialised, 1);
    EXPECT_EQ(lib->Cfg()->majorVersion, 2);
    EXPECT_EQ(lib->Cfg()->minorVersion, 1);
    EXPECT_EQ(lib->Cfg()->timerTick, 5);
    EXPECT_STREQ(lib->Cfg()->tempSuffix, ".TRUX");

    CaptureSink sink;
    lib->Cfg()->logSink = &sink;
    lib->Log("x=%d", 7);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "rux** x=7");
    lib->Cfg()->logOff = 1;
    lib->Log("hidden");
    EXPECT_EQ(sink.lines.size(), 1u);

    a->Destroy();
    EXPECT_TRUE(lib->TimerTick()->Running());
    b->Destroy();
    EXPECT_FALSE(lib->TimerTick()->Running());
    EXPECT_EQ(lib->Cfg()->initialised, 0);

    IRuxlink *c = CreateRuxlinkIn(*lib);
    EXPECT_TRUE(lib->TimerTick()->Running());
    EXPECT_EQ(lib->Cfg()->logSink, nullptr);  // defaults rewritten
    EXPECT_EQ(lib->Cfg()->logOff, 0);
    c->Destroy();
    EXPECT_FALSE(lib->TimerTick()->Running());
}

TEST(RuntimeLibrary, RebuildingEnginesOnManyThreadsNeverLeavesTheTimerWrong)
{
    // Start-up and teardown share one lock: engines created and destroyed on
    // several threads at once always end with the timer stopped and with it
    // running while any engine lives.
    RuxLibrary *lib = FreshLibrary();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([lib] {
            for (int i = 0; i < 25; ++i) {
                IRuxlink *e = CreateRuxlinkIn(*lib);
                if (!lib->TimerTick()->Running()) ADD_FAILURE() << "timer stopped under a live engine";
                e->Destroy();
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_FALSE(lib->TimerTick()->Running());
    EXPECT_EQ(lib->LibraryRef()->GetRef(), 1);
}

TEST(RuntimeFactories, HandOutWorkingObjects)
{
    IRuxLock *l = CreateRuxLock();
    l->Lock();
    l->Lock();
    l->Unlock();
    l->Unlock();
    l->Destroy();

    IRuxFifoList *f = CreateRuxList();
    f->EnableEvent(1);
    unsigned char d[3] = {1, 2, 3};
    f->AddBuff(d, 3);
    EXPECT_EQ(f->GetBuffCount(), 1);
    EXPECT_EQ(f->GetBuffSize(), 3);
    unsigned char *out = nullptr;
    int len = 0;
    EXPECT_EQ(f->GetBuff(&out, len), 3);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(out[2], 3);
    f->FreeBuff(out);
    f->Destroy();

    IRuxBuff *b = CreateRuxBuff(1);
    b->Bind(d, 3);
    EXPECT_EQ(b->GetLen(), 3);
    b->Destroy();

    // The same clock as the library's timer: its reading falls between two
    // of the timer's, however long the thread was away between them.
    IRuxTime *t = CreateRuxTime();
    const uint32_t before = GetTimer()->GetTickCount();
    const uint32_t tick = t->GetTickCount();
    const uint32_t after = GetTimer()->GetTickCount();
    EXPECT_GE(static_cast<int32_t>(tick - before), 0);
    EXPECT_GE(static_cast<int32_t>(after - tick), 0);
    t->Destroy();

    struct Body : IRuxThreadSink {
        std::atomic<int> ran{0};
        void OnThreadRun() override { ran = 1; }
    } body;
    IRuxThread *th = CreateRuxThread();
    th->SetCB(&body);
    th->Start();
    th->Stop();
    EXPECT_EQ(body.ran.load(), 1);
    th->Destroy();

    IRuxRef *r = CreateRuxRef();
    EXPECT_EQ(r->AddRef(), 2);
    EXPECT_EQ(r->Release(), 1);
    EXPECT_EQ(r->Release(), 0);
    EXPECT_EQ(Revision(), 5);
}

}  // namespace
