#ifndef RUXLINK2_LINUX_RUX_LOCK_H
#define RUXLINK2_LINUX_RUX_LOCK_H

// Locks, conditions and events of the RUX runtime, on POSIX threads.
// Every lock is recursive. Events keep no state of their own: a wake-up that
// finds nobody waiting is lost, so loops that sleep on one re-check their
// condition, or use WaitUnless() to test it under the event's own mutex.

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CLockBase {
public:
    CLockBase();
    explicit CLockBase(int enable);
    virtual ~CLockBase();
    CLockBase(const CLockBase &) = delete;
    CLockBase &operator=(const CLockBase &) = delete;

    void Enable(int on);
    void Lock();
    void Unlock();
    void Clean();
    pthread_mutex_t *GetHandle() { return &mutex_; }
    int IsEnabled() const { return enabled_; }

private:
    int enabled_ = 0;
    int created_ = 0;
    pthread_mutex_t mutex_;
};

class CSubLock {
public:
    CSubLock() {}
    explicit CSubLock(CLockBase &lock) : lock_(&lock) { lock_->Lock(); }
    virtual ~CSubLock()
    {
        if (lock_ != nullptr) lock_->Unlock();
    }
    CSubLock(const CSubLock &) = delete;
    CSubLock &operator=(const CSubLock &) = delete;
    void Attach(CLockBase *lock)
    {
        if (lock == nullptr) return;
        if (lock_ != nullptr) lock_->Unlock();
        lock_ = lock;
        lock_->Lock();
    }

private:
    CLockBase *lock_ = nullptr;
};

// Absolute deadline of a timed wait of ms milliseconds from the clock reading
// (sec, usec); the split keeps the sub-second part below one second.
struct timespec WaitDeadline(long sec, long usec, unsigned long ms);

class CCond : public CLockBase {
public:
    CCond();
    ~CCond() override;

    int Wait();
    int Wait(unsigned long ms);
    // Timed wait that first tests `ready` under the condition's mutex, so a
    // Signal/Broadcast made after the caller's state change cannot be missed.
    template <typename F>
    int WaitUnless(F ready, unsigned long ms)
    {
        struct timespec dl = Deadline(ms);
        Lock();
        waiters_.fetch_add(1);
        int woken = 1;
        while (!ready()) {
            if (pthread_cond_timedwait(&cond_, GetHandle(), &dl) != 0) {
                woken = ready() ? 1 : 0;
                ranOut_.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        waiters_.fetch_sub(1);
        Unlock();
        return woken;
    }
    void Signal();
    void Broadcast();
    void UnSignal() {}
    pthread_cond_t *GetCondHandle() { return &cond_; }
    int Waiters() const { return waiters_.load(); }
    // Timed waits that lasted to their time-out, whatever they found then (a
    // wait that finds its condition only at the time-out missed its wake-up).
    uint64_t RanOut() const { return ranOut_.load(std::memory_order_relaxed); }

private:
    static struct timespec Deadline(unsigned long ms);
    pthread_cond_t cond_;
    // Waiters, counted under the mutex: a wake-up with nobody waiting is lost
    // anyway, so it skips the mutex and the system call. A waiter that tests
    // its condition after counting itself cannot miss a state change made
    // before the waker looked (both sides are sequentially consistent).
    std::atomic<int> waiters_{0};
    std::atomic<uint64_t> ranOut_{0};
};

class CRuxInterEvent : public CCond {
public:
    void SetEvent() { Broadcast(); }
    void SetEvent2() { Signal(); }
    void ResetEvent() { UnSignal(); }
};

// A batch a thread builds on its stack while it works through a run of
// items; the innermost one is the thread's current, nested ones stack.
template <typename T>
class CThreadScope {
public:
    CThreadScope(const CThreadScope &) = delete;
    CThreadScope &operator=(const CThreadScope &) = delete;

protected:
    CThreadScope() : outer_(current_) { current_ = static_cast<T *>(this); }
    ~CThreadScope() { current_ = outer_; }
    static T *Current() { return current_; }

private:
    T *outer_;
    static thread_local T *current_;
};

template <typename T>
thread_local T *CThreadScope<T>::current_ = nullptr;

// Collects the wake-ups a thread gives while it hands over a batch of work
// (one read of many datagrams) and gives each once when the batch ends, so a
// worker is woken once per batch instead of once per item. Scoped to the
// thread that builds it; nested batches stack.
class CWakeBatch : public CThreadScope<CWakeBatch> {
public:
    ~CWakeBatch() { Flush(); }
    // Defers e's wake-up when the calling thread is collecting; false when it
    // is not (or the batch is full) and the caller must wake now.
    static bool Defer(CRuxInterEvent *e);
    void Flush();

private:
    static constexpr int kMax = 16;
    CRuxInterEvent *events_[kMax];
    int count_ = 0;
};

class CSafeLong {
public:
    virtual ~CSafeLong() {}
    long Increase() { return static_cast<long>(value_.fetch_add(1) + 1); }
    long Decrease() { return static_cast<long>(value_.fetch_sub(1) - 1); }
    // A sequentially consistent load: ordered like a full fence before the read.
    long GetT() const { return static_cast<long>(value_.load(std::memory_order_seq_cst)); }
    void Reset() { value_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

class CSafeBool : public CLockBase {
public:
    CSafeBool() : CLockBase(1) {}
    int value = 0;
};

class CRuxLock : public IRuxLock, public CLockBase {
public:
    CRuxLock() : CLockBase(1) {}
    void Lock() override { CLockBase::Lock(); }
    void Unlock() override { CLockBase::Unlock(); }
    void Destroy() override { delete this; }
    virtual ~CRuxLock() {}
};

class CRuxEvent : public IRuxEvent {
public:
    void SetEvent() override { event_.SetEvent(); }
    void ResetEvent() override { event_.ResetEvent(); }
    int Wait(int ms) override { return event_.Wait(static_cast<unsigned long>(ms < 0 ? 0 : ms)); }
    void Destroy() override { delete this; }
    virtual ~CRuxEvent() {}
    CRuxInterEvent *Inner() { return &event_; }

private:
    CRuxInterEvent event_;
};

}  // namespace RUX2

#endif
