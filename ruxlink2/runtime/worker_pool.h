#ifndef RUXLINK2_RUNTIME_WORKER_POOL_H
#define RUXLINK2_RUNTIME_WORKER_POOL_H

// The worker pool of an engine: a fixed set of job queues, each served by one
// worker thread. A job names a stream (which it holds a reference of), an
// optional packet (also referenced), a type and a code. Jobs of one stream go
// to the queue (stream id mod queue count), so one stream's work never runs on
// two threads at once; jobs without a stream go to the last queue. The first
// generation places jobs round-robin instead, and a worker whose last job
// came alone waits awake for the next wherever the rotation places it; a job
// that needs a wake-up wakes the idle worker that finished a job last.

#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "linux/rux_lock.h"
#include "linux/rux_thread.h"
#include "ref_pool.h"
#include "rux_buff.h"

namespace RUX2 {

// The queue whose worker runs on this thread; -1 on any other thread.
inline thread_local int t_workerQueue = -1;
// Received packets the job last run on this thread handled: a worker whose
// job ran more than kRoundTripPackets (a stream's burst) sleeps rather than
// wait awake.
inline thread_local int t_packetsRun = 0;

template <typename Stream>
class CRefJob : public CRef {
public:
    ~CRefJob() override { Reset(); }
    void Init(Stream *s, int type, CRuxBuff *b, int code)
    {
        if (s != nullptr) s->AddRef();
        if (b != nullptr) b->AddRef();
        stream_ = s;
        buff_ = b;
        type_ = type;
        code_ = code;
    }
    void Reset() override
    {
        CRuxBuff *b = buff_;
        Stream *s = stream_;
        buff_ = nullptr;
        stream_ = nullptr;
        type_ = 0;
        code_ = 0;
        if (b != nullptr) b->Release();
        if (s != nullptr) s->Release();
    }
    Stream *GetTcp() const { return stream_; }
    CRuxBuff *GetBuff() const { return buff_; }
    int GetType() const { return type_; }
    int GetCode() const { return code_; }

private:
    Stream *stream_ = nullptr;
    CRuxBuff *buff_ = nullptr;
    int type_ = 0;
    int code_ = 0;
};

// A locked job queue with the event its worker sleeps on.
template <typename Job>
class CTemplArray : public CLockBase {
public:
    CTemplArray() : CLockBase(1) {}
    ~CTemplArray() override { Clear(); }
    // Queues j and, unless told not to, wakes this queue's worker.
    void AddBuff(Job *j, bool wake = true)
    {
        j->AddRef();
        Lock();
        list_.push_back(j);
        count_.fetch_add(1);
        Unlock();
        if (wake) WakeWorker();
    }
    void WakeWorker()
    {
        wakes_.fetch_add(1, std::memory_order_relaxed);
        if (!CWakeBatch::Defer(&event_)) event_.SetEvent();
    }
    // Wakes this queue's worker to run a job queued elsewhere.
    void Nudge()
    {
        nudged_.store(true);
        WakeWorker();
    }
    // A job, taken under this queue's turn when its own worker does not
    // hold it; nullptr when none is queued or the turn is held.
    Job *TakeIfFree()
    {
        if (!TryTurn()) return nullptr;
        Job *j = GetBuff();
        EndTurn();
        return j;
    }
    Job *GetBuff()
    {
        if (count_.load() == 0) return nullptr;
        Job *j = nullptr;
        Lock();
        if (!list_.empty()) {
            j = list_.front();
            list_.pop_front();
            count_.fetch_sub(1, std::memory_order_relaxed);
        }
        Unlock();
        return j;
    }
    // Sleeps until a job is queued, ms pass or Wake() is called.
    int Wait(int ms)
    {
        int r = event_.WaitUnless([this] { return count_.load() > 0 || woken_.load() || nudged_.load(); },
                                  static_cast<unsigned long>(ms < 0 ? 0 : ms));
        nudged_.store(false);
        return r;
    }
    // The worker finished a job. Not when it goes to sleep: an idle worker
    // sleeps again at every time-out of its wait, and the one whose time-out
    // came last is not the one whose stack and caches are warm.
    void MarkIdle()
    {
        idleAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // When the worker last finished a job (steady clock ticks; 0: never).
    int64_t IdleAt() const { return idleAt_.load(std::memory_order_relaxed); }
    void Wake()
    {
        woken_.store(true);
        event_.SetEvent();
    }
    void Rearm() { woken_.store(false); }
    // The turn to run this queue's jobs: the worker holds it while it runs
    // one, and a caller may hold it to run one piece of work in place while
    // nothing is queued, so the queue's work stays one at a time and in order.
    bool TryTurn() { return !turn_.exchange(true, std::memory_order_acquire); }
    void EndTurn()
    {
        turn_.store(false);
        if (count_.load() > 0) event_.SetEvent();  // the worker may wait for the turn
    }
    // Sleeps until the turn is free or ms pass.
    void WaitTurn(int ms)
    {
        event_.WaitUnless([this] { return !turn_.load() || woken_.load(); }, static_cast<unsigned long>(ms));
    }
    void Clear()
    {
        std::deque<Job *> out;
        Lock();
        out.swap(list_);
        count_.store(0, std::memory_order_relaxed);
        Unlock();
        for (Job *j : out) j->Release();
    }
    int GetCount() const { return count_.load(); }
    bool Waiting() const { return event_.Waiters() > 0; }
    // Wake-ups sent to this queue's worker for the jobs placed in it.
    uint64_t Wakes() const { return wakes_.load(std::memory_order_relaxed); }
    uint64_t WaitsRanOut() const { return event_.RanOut(); }
    void TrigEvent(int on)
    {
        if (on != 0) event_.SetEvent();
    }

private:
    CRuxInterEvent event_;
    std::deque<Job *> list_;
    std::atomic<int> count_{0};
    std::atomic<bool> woken_{false};
    std::atomic<bool> turn_{false};
    std::atomic<uint64_t> wakes_{0};
    std::atomic<int64_t> idleAt_{0};
    std::atomic<bool> nudged_{false};
};

template <typename Stream>
class CMultThreadArray {
public:
    typedef CRefJob<Stream> Job;

    explicit CMultThreadArray(bool roundRobin = false) : roundRobin_(roundRobin) {}
    virtual ~CMultThreadArray() { Reset(); }
    CMultThreadArray(const CMultThreadArray &) = delete;
    CMultThreadArray &operator=(const CMultThreadArray &) = delete;

    int InitSize(int n)
    {
        Reset();
        if (n <= 0) n = 1;
        for (int i = 0; i < n; ++i) queues_.push_back(new CTemplArray<Job>());
        count_ = n;
        return n;
    }
    int Decidethreadindex() { return static_cast<int>(index_.Increase() - 1); }
    int Wait(int i, int ms) { return Valid(i) ? queues_[i]->Wait(ms) : 0; }
    Job *GetBuff(int i) { return Valid(i) ? queues_[i]->GetBuff() : nullptr; }
    int QueueOf(Stream *s)
    {
        if (count_ <= 0) return -1;
        if (roundRobin_) return static_cast<int>(rotate_.fetch_add(1, std::memory_order_relaxed) % count_);
        if (s == nullptr) return count_ - 1;
        return static_cast<int>(s->GetStreamID() % count_);
    }
    // Round-robin placement: a worker whose last job came alone waits awake
    // (up to limit, or until stop()) for the next, wherever the rotation
    // places it: a round trip's jobs come one at a time, each to the next
    // queue, whose worker would pay a wake-up on a halted CPU. Jobs placed
    // meanwhile wake nobody. Returns the queue to take a job from: its own,
    // or one whose worker sleeps; for any other queue holding jobs a worker
    // is woken as placing would. nullptr when none came.
    template <typename Stop>
    CTemplArray<Job> *WaitAwakeForAny(int idx, std::chrono::microseconds limit, Stop stop)
    {
        if (!roundRobin_ || !Valid(idx)) return nullptr;
        CTemplArray<Job> *own = queues_[idx];
        spinners_.fetch_add(1);
        CAwakeWait::Until(std::chrono::steady_clock::now() + limit,
                          [&] { return own->GetCount() != 0 || SleeperQueueWithJob(idx) != nullptr || stop(); });
        spinners_.fetch_sub(1);
        // From here on placing wakes again; what was placed before is seen below.
        CTemplArray<Job> *take = own->GetCount() != 0 ? own : nullptr;
        for (auto *o : queues_) {
            if (o == own || o->GetCount() == 0 || !o->Waiting()) continue;
            if (take == nullptr) {
                take = o;
            } else {
                Wake(o);
            }
        }
        return take;
    }
    // A queue other than idx holding a job while its worker sleeps (or was
    // woken and does not run yet), or nullptr: a worker with nothing of its
    // own to do runs that job rather than sleep beside it.
    CTemplArray<Job> *SleeperQueueWithJob(int idx) const
    {
        for (int i = 0; i < count_; ++i) {
            if (i != idx && queues_[i]->GetCount() != 0 && queues_[i]->Waiting()) return queues_[i];
        }
        return nullptr;
    }
    // Among the sleeping workers with nothing queued, the one that finished a
    // job last, when it did so after dest's sleeping worker; else nullptr.
    CTemplArray<Job> *LastSleeper(CTemplArray<Job> *dest) const
    {
        if (!dest->Waiting()) return nullptr;
        CTemplArray<Job> *last = nullptr;
        int64_t at = dest->IdleAt();
        for (auto *o : queues_) {
            if (o != dest && o->IdleAt() > at && o->GetCount() == 0 && o->Waiting()) {
                last = o;
                at = o->IdleAt();
            }
        }
        return last;
    }
    int Spinners() const { return spinners_.load(); }
    void AddBuff(Stream *s, int type, CRuxBuff *b, int code, int = 0) { AddBuffTo(-1, s, type, b, code); }
    // To queue q when it is one of ours, else where AddBuff places it.
    void AddBuffTo(int q, Stream *s, int type, CRuxBuff *b, int code)
    {
        if (!Valid(q)) q = QueueOf(s);
        if (q < 0) return;
        Job *j = pool_.GetNewRef();
        j->Init(s, type, b, code);
        CTemplArray<Job> *dest = queues_[q];
        dest->AddBuff(j, !roundRobin_);
        j->Release();
        if (!roundRobin_) return;
        // No wake-up while a worker waits awake: it takes the job, or wakes
        // one for it when it stops waiting.
        if (spinners_.load() > 0) return;
        Wake(dest);
    }
    // Wakes a worker for a job placed in dest: the sleeping worker that
    // finished a job last runs it when that is not dest's own. Its stack,
    // allocator arena and caches are warm; a worker the rotation reaches for
    // the first time meets fresh memory, and on a virtual machine each first
    // touch of a page costs 15-350 us.
    void Wake(CTemplArray<Job> *dest)
    {
        CTemplArray<Job> *warm = LastSleeper(dest);
        if (warm != nullptr) {
            warm->Nudge();
        } else {
            dest->WakeWorker();
        }
    }
    void AddBuff2(Stream *s, int type)
    {
        for (auto *q : queues_) {
            Job *j = pool_.GetNewRef();
            j->Init(s, type, nullptr, 0);
            q->AddBuff(j);
            j->Release();
        }
    }
    void Clear()
    {
        for (auto *q : queues_) q->Clear();
    }
    int GetCount()
    {
        int n = 0;
        for (auto *q : queues_) n += q->GetCount();
        return n;
    }
    void CheckPool() { pool_.CheckPool(); }
    // Runs fn in place of a job of s on the calling thread when s's queue is
    // idle (nothing queued, no job running); false, with nothing run, when not.
    template <typename F>
    bool RunInPlace(Stream *s, F fn)
    {
        if (roundRobin_) return false;
        int q = QueueOf(s);
        if (q < 0 || queues_[q]->GetCount() != 0 || !queues_[q]->TryTurn()) return false;
        bool idle = queues_[q]->GetCount() == 0;
        if (idle) fn();
        queues_[q]->EndTurn();
        return idle;
    }
    // Takes every queue's turn for good (until the next InitSize): nothing runs
    // in place any more, and whatever did has finished.
    void HoldAllTurns()
    {
        for (auto *q : queues_) {
            while (!q->TryTurn()) q->WaitTurn(1);
        }
    }
    void WakeAll()
    {
        for (auto *q : queues_) q->Wake();
    }
    void Reset()
    {
        for (auto *q : queues_) delete q;
        queues_.clear();
        count_ = 0;
        index_.Reset();
    }
    int QueueCount() const { return count_; }
    CTemplArray<Job> *Queue(int i) { return Valid(i) ? queues_[i] : nullptr; }

private:
    bool Valid(int i) const { return i >= 0 && i < count_; }

    CSafeLong index_;
    std::vector<CTemplArray<Job> *> queues_;
    CTemplRefPool<Job> pool_;
    int count_ = 0;
    bool roundRobin_;
    std::atomic<uint8_t> rotate_{0};
    std::atomic<int> spinners_{0};  // workers waiting awake for any queue's job
};

}  // namespace RUX2

#endif
