#ifndef RUXLINK2_LINUX_RUX_THREAD_H
#define RUXLINK2_LINUX_RUX_THREAD_H

// Thread groups of the RUX runtime: a group of POSIX threads running one
// virtual body, and the adapter that binds a group to a numbered work routine
// of an object. Owners make their loop end first (a flag tested after every
// bounded wait), then join the group.

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <vector>

#include "rux_lock.h"

namespace RUX2 {

class CRuxInterThread {
public:
    CRuxInterThread() {}
    virtual ~CRuxInterThread() {}
    CRuxInterThread(const CRuxInterThread &) = delete;
    CRuxInterThread &operator=(const CRuxInterThread &) = delete;

    virtual void Run() = 0;

    int Start(int n);
    pthread_t CreateOneThread();
    void Wait();
    int Wait(CRuxInterEvent *event, int ms);
    int Count() const { return static_cast<int>(threads_.size()); }
    static void *ThreadFunction(void *self);

private:
    std::vector<pthread_t> threads_;
};

// Twenty numbered work routines; a class that wants threads overrides the ones
// it uses.
class IThreadCall {
public:
    virtual void DoThreadWork0() {}
    virtual void DoThreadWork1() {}
    virtual void DoThreadWork2() {}
    virtual void DoThreadWork3() {}
    virtual void DoThreadWork4() {}
    virtual void DoThreadWork5() {}
    virtual void DoThreadWork6() {}
    virtual void DoThreadWork7() {}
    virtual void DoThreadWork8() {}
    virtual void DoThreadWork9() {}
    virtual void DoThreadWork10() {}
    virtual void DoThreadWork11() {}
    virtual void DoThreadWork12() {}
    virtual void DoThreadWork13() {}
    virtual void DoThreadWork14() {}
    virtual void DoThreadWork15() {}
    virtual void DoThreadWork16() {}
    virtual void DoThreadWork17() {}
    virtual void DoThreadWork18() {}
    virtual void DoThreadWork19() {}

protected:
    ~IThreadCall() {}
};

void CallThreadWork(IThreadCall *target, int routine);

template <typename T>
class CCustCallThread : public CRuxInterThread {
public:
    ~CCustCallThread() override {}
    void Run() override { CallThreadWork(target_, routine_); }
    virtual int StartEx(T *target, int routine, int n)
    {
        if (target == nullptr) return 0;
        Wait();
        target_ = target;
        routine_ = routine;
        return Start(n);
    }

private:
    T *target_ = nullptr;
    int routine_ = 0;
};

class CRuxThread : public IRuxThread, public IThreadCall {
public:
    void Start() override;
    void Stop() override { thread_.Wait(); }
    void SetCB(IRuxThreadSink *sink) override { sink_ = sink; }
    void Destroy() override
    {
        Stop();
        delete this;
    }
    virtual ~CRuxThread() {}
    void DoThreadWork0() override;

private:
    CCustCallThread<CRuxThread> thread_;
    IRuxThreadSink *sink_ = nullptr;
};

// A thread whose work comes close together waits for the next piece awake for
// a while before it sleeps: waking a sleeping thread costs more than that wait
// where its CPU has halted (tens of microseconds), and a round trip pays it at
// every hand-over. A thread whose last wait was longer sleeps at once, so an
// idle engine spends nothing. While it waits it yields its CPU to any thread
// the kernel placed there: the thread it just woke often lands on it, and would
// otherwise wait for the whole limit. A limit of zero always sleeps.
class CAwakeWait {
public:
    explicit CAwakeWait(std::chrono::microseconds limit) : limit_(limit) {}
    // Before a wait: true when ready() came true while waiting awake; false
    // when the caller is to sleep (the last gap was long, or none came).
    template <class Ready>
    bool Wait(Ready ready)
    {
        idle_ = std::chrono::steady_clock::now();
        if (limit_.count() == 0 || lastGap_ > 2 * limit_) return false;
        if (!Until(idle_ + limit_, ready)) return false;
        lastGap_ = std::chrono::steady_clock::now() - idle_;
        return true;
    }
    // Waits awake, yielding the CPU at every look, until ready() or the
    // deadline: whether ready() came true.
    template <class Ready>
    static bool Until(std::chrono::steady_clock::time_point deadline, Ready ready)
    {
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            sched_yield();
        }
        return true;
    }
    // After a sleep that followed Wait: how long the gap was.
    void Woke() { lastGap_ = std::chrono::steady_clock::now() - idle_; }

private:
    std::chrono::microseconds limit_;
    std::chrono::steady_clock::time_point idle_;
    std::chrono::steady_clock::duration lastGap_ = std::chrono::hours(1);
};

// Above the gaps of a round trip on one host (35-50 us) with room for its
// jitter: with 100 us, one ping-pong round trip in a hundred still slept.
static const std::chrono::microseconds kAwakeWait(150);

// A round trip's read brings one or two packets (a record and the
// acknowledgement it asked for); more is a stream's burst, whose next comes
// with the next read: read threads and workers wait awake only after a read
// or a job of at most this many.
static const int kRoundTripPackets = 2;

// Between two reads of a round trip a socket sends the answer and an
// acknowledgement, with a resend or two at most; a bulk sender sends a
// window's worth between the acknowledgements it reads alone, and the next
// one is that far away: its read thread sleeps rather than wait awake.
static const int kRoundTripSends = 8;

}  // namespace RUX2

#endif
