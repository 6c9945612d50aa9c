// The first generation's work model: per-stream FIFOs that post one job for a
// burst, busy flags that send a second worker away, round-robin placement,
// the clean-up after a break on every queue, and the data byte counters that
// back-pressure reads, and replies that leave without waiting for a tick.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "linux/rux_clock.h"
#include "rux1_runtime.h"
#include "runtime/worker_pool.h"
#include "sim_link.h"
#include "stream/stream_work.h"

using namespace RUX2;

using namespace rux2test;
using RUX2::CRuxBuff;
using RUX2::CStreamWork;

// Allocations made on a thread while it counts them (this binary's new and
// delete, passed on to malloc and free).
static thread_local bool t_counting = false;
static thread_local int t_allocations = 0;

void *operator new(size_t n)
{
    if (t_counting) ++t_allocations;
    if (void *p = malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

IRuxlink *Gen1() { return RUX1::CreateEngine(); }

RUX2::CRuxTcp *Impl(IRuxTcp *t) { return static_cast<RUX2::CRuxTcp *>(t); }
RUX2::CRuxlinkImp *Impl(IRuxlink *e) { return static_cast<RUX2::CRuxlinkImp *>(e); }

TEST(Rux1Work, ABurstOfFiftyPacketsPostsOneJob)
{
    IRuxlink *keep = Gen1();  // the library's pools live while an engine does
    CStreamWork w;
    int posts = 0;
    for (int i = 0; i < 50; ++i) {
        CRuxBuff *b = RUX1::Rux1Library().GetEmptyRuxBuff(0);
        b->MakeEmpty(14);
        b->failures = static_cast<uint8_t>(i);  // its place in the burst
        if (w.Hand(RUX2::kWorkAck, b)) ++posts;
        b->Release();
    }
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(w.Count(RUX2::kWorkAck), 50);
    // Drained in batches, oldest first: the last item is taken alone, so an
    // arrival while the batches are handled posts no job.
    std::vector<int> batches;
    CRuxBuff *items[32];
    int n;
    bool arrived = false;
    int next = 0;
    while ((n = w.PopSome(RUX2::kWorkAck, items, 32)) > 0) {
        batches.push_back(n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(items[i]->failures, next++);
            items[i]->Release();
        }
        if (!arrived) {
            arrived = true;
            CRuxBuff *b = RUX1::Rux1Library().GetEmptyRuxBuff(0);
            b->failures = 50;
            EXPECT_FALSE(w.Hand(RUX2::kWorkAck, b));
            b->Release();
        }
    }
    EXPECT_EQ(batches, (std::vector<int>{32, 18, 1}));
    EXPECT_EQ(next, 51);
    // Drained, the next arrival posts again.
    CRuxBuff *b = RUX1::Rux1Library().GetEmptyRuxBuff(0);
    EXPECT_TRUE(w.Hand(RUX2::kWorkAck, b));
    b->Release();
    w.ClearAll();
    keep->Destroy();
}

// Retired packets reach the written FIFO in runs: a run posts as its packets
// would one by one, keeps its order, and the FIFO holds the references the
// window handed over, no more.
TEST(Rux1Work, ARunOfRetiredPacketsPostsAsItsPacketsWould)
{
    IRuxlink *keep = Gen1();
    CStreamWork w;
    auto run = [&](int first, int n, std::vector<CRuxBuff *> &made) {
        CRuxBuff *items[8];
        for (int i = 0; i < n; ++i) {
            items[i] = RUX1::Rux1Library().GetEmptyRuxBuff(0);
            items[i]->failures = static_cast<uint8_t>(first + i);
            made.push_back(items[i]);
        }
        return w.HandTaken(RUX2::kWorkWritten, items, n);
    };
    std::vector<CRuxBuff *> made;
    EXPECT_TRUE(run(0, 3, made)) << "an empty FIFO: post";
    EXPECT_FALSE(run(3, 5, made)) << "a job is due already";
    EXPECT_FALSE(w.HandTaken(RUX2::kWorkWritten, nullptr, 0));
    for (CRuxBuff *b : made) EXPECT_EQ(b->GetRef(), 1);
    CRuxBuff *items[32];
    int n = 0, got = 0;
    while ((n = w.PopSome(RUX2::kWorkWritten, items, 32)) > 0) {
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(items[i]->failures, got++);
            items[i]->Release();
        }
    }
    EXPECT_EQ(got, 8);
    made.clear();
    EXPECT_TRUE(run(8, 1, made)) << "drained: the next run posts again";
    w.ClearAll();
    keep->Destroy();
}

// A round trip hands each FIFO one item at a time, and the work takes it
// before the next comes: such hand-overs into an empty FIFO, single and in
// runs, allocate nothing but now and then a block of the queue.
TEST(Rux1Work, HandOversIntoAnEmptyFifoSeldomAllocate)
{
    IRuxlink *keep = Gen1();
    CStreamWork w;
    std::vector<CRuxBuff *> bufs;
    for (int i = 0; i < 3; ++i) bufs.push_back(RUX1::Rux1Library().GetEmptyRuxBuff(0));
    const int kRounds = 1000;
    CRuxBuff *items[32];
    t_allocations = 0;
    t_counting = true;
    for (int r = 0; r < kRounds; ++r) {
        const int n = r % 2 == 0 ? 1 : 3;
        for (int i = 0; i < n; ++i) bufs[i]->AddRef();
        EXPECT_TRUE(w.HandTaken(RUX2::kWorkIncoming, bufs.data(), n));
        int got = 0;
        for (int k; (k = w.PopSome(RUX2::kWorkIncoming, items, 32)) > 0; got += k) {
            for (int i = 0; i < k; ++i) items[i]->Release();
        }
        EXPECT_EQ(got, n);
    }
    t_counting = false;
    EXPECT_LT(t_allocations, kRounds / 16);
    for (CRuxBuff *b : bufs) b->Release();
    keep->Destroy();
}

struct FakeStream {
    void AddRef() {}
    void Release() {}
    uint16_t GetStreamID() { return 3; }
};

TEST(Rux1Work, JobsGoRoundRobinAndABreakReachesEveryQueue)
{
    RUX2::CMultThreadArray<FakeStream> rr(true);
    rr.InitSize(4);
    FakeStream s;
    rr.AddBuff(&s, 2, nullptr, 0);
    rr.AddBuff(&s, 2, nullptr, 0);
    EXPECT_EQ(rr.Queue(0)->GetCount(), 1);
    EXPECT_EQ(rr.Queue(1)->GetCount(), 1);
    rr.Clear();
    for (int type = 1; type <= 5; ++type) rr.AddBuff2(&s, type);
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(rr.Queue(q)->GetCount(), 5) << q;
        for (int type = 1; type <= 5; ++type) {
            auto *j = rr.GetBuff(q);
            ASSERT_NE(j, nullptr);
            EXPECT_EQ(j->GetType(), type);
            j->Release();
        }
    }
}

TEST(Rux1Work, ASecondWorkerPostsTheBusyWorkAgain)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    RUX2::CRuxTcp *t = Impl(p.tb);
    // A worker holds the incoming work; another one taking job 2 posts it again.
    ASSERT_TRUE(t->Work().TryBegin(RUX2::kWorkIncoming));
    std::atomic<int> before{Impl(p.b)->QueuedJobs()};
    std::thread other([&] { t->RunWork(2, RUX2::GetTimer()->GetTickCount()); });
    other.join();
    // The job is back in a queue (or already taken again by a worker, which
    // again found the flag held and posted it once more).
    EXPECT_TRUE(p.eb.WaitFor([&] { return Impl(p.b)->QueuedJobs() > 0; }, 1000)) << before.load();
    t->Work().End(RUX2::kWorkIncoming);
    // Work flows once the flag is free.
    ASSERT_EQ(Send(p.ta, "after"), 1);
    EXPECT_TRUE(p.eb.WaitFor([&] { return !p.eb.reads[p.tb].empty(); }, 5000));
}

// tb's event work held by a worker of b, inside the sink's read callback.
struct HeldEventWork {
    Pair p{Gen1, Gen1};
    ReadHold hold{p.eb};
    RUX2::CRuxTcp *t = nullptr;
    int holder = -1;

    bool Start()
    {
        if (!p.Connect()) return false;
        t = Impl(p.tb);
        if (Send(p.ta, "first") != 1 || !hold.WaitHeld(20000)) return false;
        holder = t->Work().Holder(RUX2::kWorkEvent);
        return holder >= 0;
    }
    // The event job taken n times by another thread, as by other workers.
    void RunEventJob(int n)
    {
        std::thread other([&] {
            for (int i = 0; i < n; ++i) t->RunWork(RUX2::kWorkEvent + 1, RUX2::GetTimer()->GetTickCount());
        });
        other.join();
    }
    // Lets the worker go on; true once a record sent after it is read.
    bool ReleaseAndFlow()
    {
        hold.Release();
        return Send(p.ta, "after") == 1 && p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() >= 2; }, 5000);
    }
};

// A job that finds its kind running on a worker waits in that worker's queue
// until the worker is done, instead of going round the other workers, each
// of which would find the kind still busy and post it on.
TEST(Rux1Work, BusyWorkWaitsForTheWorkerRunningIt)
{
    HeldEventWork h;
    ASSERT_TRUE(h.Start());
    const uint64_t finds = h.t->BusyFinds();
    h.RunEventJob(1);
    EXPECT_EQ(finds + 1, h.t->BusyFinds());
    // The stream's other work (the engine's passes) goes on meanwhile; the
    // event job found busy is not taken up again while the worker holds it.
    const uint64_t runs = h.t->WorkRuns();
    for (int i = 0; i < 4000 && h.t->WorkRuns() < runs + 20; ++i) usleep(5000);
    ASSERT_GE(h.t->WorkRuns(), runs + 20);
    EXPECT_EQ(finds + 1, h.t->BusyFinds());
    EXPECT_TRUE(h.ReleaseAndFlow());
}

// A job posted again waits in the queue of the worker that held the kind;
// finds while it waits there post nothing more, but a find at another
// holder posts there: the first may wait behind that worker's next jobs.
TEST(Rux1Work, OneRepostWaitsPerHolderQueue)
{
    CStreamWork w;
    const int k = RUX2::kWorkAck;
    EXPECT_TRUE(w.NeedsRepost(k, 3));
    EXPECT_FALSE(w.NeedsRepost(k, 3));
    EXPECT_TRUE(w.NeedsRepost(RUX2::kWorkIncoming, 3)) << "kinds are apart";
    EXPECT_TRUE(w.NeedsRepost(k, 5)) << "the kind moved on to another worker";
    w.RepostTaken(k, 3);  // the first one runs: the one at 5 still waits
    EXPECT_FALSE(w.NeedsRepost(k, 5));
    w.RepostTaken(k, 5);
    EXPECT_TRUE(w.NeedsRepost(k, 5)) << "taken: the next find posts again";
    w.ResetBusy();
    EXPECT_TRUE(w.NeedsRepost(k, 5)) << "a reset stream starts with none waiting";
}

// However many jobs find the kind busy meanwhile, one waits for it: a bulk
// sender posts the send work with every record, and each of those jobs
// would otherwise circle from one holder of the kind to the next.
TEST(Rux1Work, JobsThatFindTheKindBusyLeaveOneJobWaiting)
{
    HeldEventWork h;
    ASSERT_TRUE(h.Start());
    const int before = Impl(h.p.b)->QueuedJobs(h.holder);
    const uint64_t finds = h.t->BusyFinds();
    h.RunEventJob(50);
    EXPECT_EQ(finds + 50, h.t->BusyFinds());
    // 50 found it busy; the engine's passes may place a job or two there meanwhile.
    EXPECT_LE(Impl(h.p.b)->QueuedJobs(h.holder), before + 3);
    EXPECT_TRUE(h.ReleaseAndFlow());
}

TEST(Rux1Work, RemoteBreakEmptiesEveryFifo)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    p.tb->AddLife();  // keep the stream to look at
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(p.ta, MakeRecord(i, 3000, 1)), 1);
    p.ta->Close();
    ASSERT_TRUE(p.eb.WaitFor([&] { return !p.eb.brokens.empty(); }, 5000));
    RUX2::CRuxTcp *t = Impl(p.tb);
    auto allEmpty = [&] {
        for (int k = 0; k < RUX2::kWorkKinds; ++k)
            if (t->WorkCount(k) != 0) return false;
        return true;
    };
    EXPECT_TRUE(p.eb.WaitFor(allEmpty, 3000));
    EXPECT_EQ(p.eb.Locked([&] { return p.eb.brokens.size(); }), 1u);
    p.tb->ReleaseLife();
}

TEST(Rux1Work, QueuedAndAcknowledgedCountTheSameBytes)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    p.ta->SetFloatDataSize(0);
    EXPECT_EQ(p.ta->IsFullBuffs(1), 0);  // size 0: no back-pressure at all
    p.ta->SetFloatDataSize(64 * 1024);
    uint64_t want = 0;
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        std::string r = MakeRecord(i, 1 + (i * 331) % 4000, 2);
        want += r.size();
        ASSERT_TRUE(SendLikeTheSdk(p.ta, r, 10000)) << i;
    }
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.bytesRead.load() == want; }, 20000));
    RUX2::CRuxTcp *t = Impl(p.ta);
    // Once all is acknowledged both sides of the books agree: records plus
    // their 4-byte lengths on each.
    ASSERT_TRUE(p.ea.WaitFor([&] { return t->AckedDataBytes() == t->QueuedDataBytes(); }, 5000))
        << t->AckedDataBytes() << " vs " << t->QueuedDataBytes();
    EXPECT_EQ(t->QueuedDataBytes(), static_cast<int64_t>(want) + 4 * n);
    EXPECT_EQ(p.ta->IsFullBuffs(1), 0);
}

// One acknowledgement can retire a window's worth of records. The work that
// comes due while their re-splitting runs (here their own write reports)
// runs between its batches: after them all, a record that came meanwhile
// waited for every one of them.
TEST(Rux1Work, WorkDueDuringAWindowOfWrittenRecordsRunsBetweenItsBatches)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    RUX2::CTimerTick *timer = RUX1::Rux1Library().TimerTick();
    timer->Stop();  // no engine pass posts work for the stream meanwhile
    RUX2::CRuxTcp *t = Impl(p.ta);
    const std::thread::id self = std::this_thread::get_id();
    std::vector<int> queuedAtReport;  // written packets still queued at each report made here
    p.ea.onWrite = [&](IRuxTcp *) {
        if (std::this_thread::get_id() == self) queuedAtReport.push_back(t->WorkCount(RUX2::kWorkWritten));
    };
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        const std::string r = MakeRecord(static_cast<uint32_t>(i), 60, 4);
        CRuxBuff *b = RUX1::Rux1Library().GetEmptyRuxBuff(0);
        b->ChangeDataPoint(static_cast<int>(4 + r.size()));
        unsigned char *d = b->GetDataPoint();
        cms::store_be32(d, static_cast<uint32_t>(r.size()));
        memcpy(d + 4, r.data(), r.size());
        b->channelIndex = 1;  // the data channel
        t->Work().Hand(RUX2::kWorkWritten, b);
        b->Release();
    }
    t->RunWork(RUX2::kWorkWritten + 1, RUX2::GetTimer()->GetTickCount());
    timer->Start();
    EXPECT_EQ(p.ea.Locked([&] { return p.ea.writes[p.ta]; }), n);
    ASSERT_FALSE(queuedAtReport.empty());
    EXPECT_GT(queuedAtReport.front(), 0) << "the first report came once every written packet was handled";
    EXPECT_EQ(queuedAtReport.back(), 0);
    p.ea.onWrite = nullptr;
}

// A round trip's read hands a stream the answer and the acknowledgement it
// asked for: one job runs both kinds. As two jobs they went to two workers,
// and the one that took its job first woke the other, whose work then waited
// for that wake-up and for the core lock behind the first.
TEST(Rux1Work, AnAcknowledgementAndARecordReadTogetherTakeOneJob)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    RUX2::CRuxlinkImp *e = Impl(p.b);
    RUX2::CRuxTcp *t = Impl(p.tb);
    RUX2::CTimerTick *timer = RUX1::Rux1Library().TimerTick();
    timer->Stop();  // no engine pass posts work meanwhile
    // Engine state, not an event: looked at again until it holds.
    auto until = [](const std::function<bool()> &done) {
        for (int i = 0; i < 5000 && !done(); ++i) usleep(1000);
        return done();
    };
    ASSERT_TRUE(until([&] { return e->QueuedJobs() == 0; }));
    // The workers kept from their queues: what the hand-overs post stays there.
    std::vector<RUX2::CTemplArray<RUX2::CRefJob<RUX2::CRuxTcp>> *> held;
    for (int q = 0; q < e->QueueCount(); ++q) {
        auto *queue = e->JobQueue(q);
        bool got = false;
        for (int i = 0; i < 5000 && !(got = queue->TryTurn()); ++i) usleep(1000);
        if (got) held.push_back(queue);
    }
    if (static_cast<int>(held.size()) != e->QueueCount()) {
        for (auto *queue : held) queue->EndTurn();
        timer->Start();
        FAIL() << "a worker kept its turn";
    }
    const int before = e->QueuedJobs();
    // Neither comes from the stream's peer: the stream drops both once run.
    CRuxBuff *ack = RUX1::Rux1Library().GetEmptyRuxBuff(0);
    CRuxBuff *record = RUX1::Rux1Library().GetEmptyRuxBuff(0);
    ack->MakeEmpty(14);
    record->MakeEmpty(14);
    t->HandPacket(ack, true);
    t->HandPacket(record, false);
    ack->Release();
    record->Release();
    EXPECT_EQ(e->QueuedJobs(), before + 1);
    EXPECT_EQ(t->WorkCount(RUX2::kWorkAck), 1);
    EXPECT_EQ(t->WorkCount(RUX2::kWorkIncoming), 1);
    for (auto *queue : held) queue->EndTurn();
    EXPECT_TRUE(until([&] { return t->WorkCount(RUX2::kWorkAck) == 0 && t->WorkCount(RUX2::kWorkIncoming) == 0; }));
    timer->Start();
}

// A record that comes after the workers have slept for a while is read on
// the worker that read the one before: its stack, allocator arena and caches
// are warm, where another worker's first touches of fresh memory cost up to
// hundreds of microseconds each on a virtual machine. The idle workers'
// waits run out every 30 ms meanwhile; the warm one is the one that finished
// a job last, not the one whose wait ran out last.
TEST(Rux1Work, ARecordAfterAPauseIsReadOnTheWorkerThatReadTheOneBefore)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    RUX2::CTimerTick *timer = RUX1::Rux1Library().TimerTick();
    timer->Stop();             // no engine pass posts work meanwhile
    std::vector<int> readers;  // the reading worker's queue, per record
    p.eb.onRead = [&](IRuxTcp *, const unsigned char *, int) { readers.push_back(RUX2::t_workerQueue); };
    const int kRecords = 13;
    int sent = 0;
    for (; sent < kRecords; ++sent) {
        if (Send(p.ta, std::string(64, static_cast<char>('a' + sent))) != 1) break;
        if (!p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() > static_cast<size_t>(sent); }, 5000)) break;
        usleep(70 * 1000);  // past the awake wait and two of the idle workers' time-outs
    }
    timer->Start();
    ASSERT_EQ(sent, kRecords);
    ASSERT_EQ(readers.size(), static_cast<size_t>(kRecords));
    // A wait that runs out just as the record is placed in its own queue may
    // take it (about one record in a few hundred); any other worker is a fault.
    int same = 0;
    for (int i = 1; i < kRecords; ++i) same += readers[i] == readers[i - 1] ? 1 : 0;
    EXPECT_GE(same, kRecords - 3) << "records read on the worker of the one before";
}

// An echo goes out on the event that queued it: with the library's timer
// stopped, twenty round trips still finish.
TEST(Rux1Work, AnEchoLeavesWithoutATimerTick)
{
    Pair p(Gen1, Gen1);
    ASSERT_TRUE(p.Connect());
    RUX2::CTimerTick *timer = RUX1::Rux1Library().TimerTick();
    timer->Stop();  // returns once the timer thread has ended: no tick runs from here
    p.eb.onRead = [](IRuxTcp *t, const unsigned char *d, int n) { t->SendBuff(const_cast<unsigned char *>(d), n); };
    int trips = 0;
    for (; trips < 20; ++trips) {
        ASSERT_EQ(Send(p.ta, std::string(64, static_cast<char>('a' + trips))), 1);
        if (!p.ea.WaitFor([&] { return p.ea.reads[p.ta].size() > static_cast<size_t>(trips); }, 5000)) break;
    }
    EXPECT_EQ(trips, 20);
    timer->Start();
}

}  // namespace
