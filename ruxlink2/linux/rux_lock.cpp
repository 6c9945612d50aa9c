/*
 * Builds the recursive mutex lazily on Enable, runs condition waits against the monotonic clock,
 * and counts waiters so wakers can skip the system call; a wake-up batch collects events and wakes
 * each once on flush.
 */
#include "rux_lock.h"

#include <time.h>

namespace RUX2 {

CLockBase::CLockBase() {}

CLockBase::CLockBase(int enable) { Enable(enable); }

CLockBase::~CLockBase() { Clean(); }

void CLockBase::Enable(int on)
{
    enabled_ = on;
    // The mutex is created once, on the first enable; disabling destroys it, and Lock and Unlock
    // do nothing until it is created again.
    if (on != 0 && created_ == 0) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
        created_ = 1;
    } else if (on == 0 && created_ != 0) {
        Clean();
    }
}

void CLockBase::Lock()
{
    if (enabled_ != 0 && created_ != 0) pthread_mutex_lock(&mutex_);
}

void CLockBase::Unlock()
{
    if (enabled_ != 0 && created_ != 0) pthread_mutex_unlock(&mutex_);
}

void CLockBase::Clean()
{
    if (created_ != 0) {
        pthread_mutex_destroy(&mutex_);
        created_ = 0;
    }
}

struct timespec WaitDeadline(long sec, long usec, unsigned long ms)
{
    // With sec 10, usec 900000 and ms 1500: us is 1400000, tv_sec 12 and tv_nsec 400000000, that
    // is 12.4 s.
    long long us = static_cast<long long>(usec) + static_cast<long long>(ms % 1000) * 1000;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec + static_cast<long>(ms / 1000) + us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return ts;
}

CCond::CCond() : CLockBase(1)
{
    // Waits run on the monotonic clock, so a step of the wall clock never
    // lengthens or shortens them.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

CCond::~CCond() { pthread_cond_destroy(&cond_); }

struct timespec CCond::Deadline(unsigned long ms)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return WaitDeadline(static_cast<long>(now.tv_sec), now.tv_nsec / 1000, ms);
}

int CCond::Wait()
{
    Lock();
    waiters_.fetch_add(1);
    int rc = pthread_cond_wait(&cond_, GetHandle());
    waiters_.fetch_sub(1);
    Unlock();
    return rc == 0 ? 1 : 0;
}

int CCond::Wait(unsigned long ms)
{
    // The deadline is taken before locking, so time spent getting the mutex counts against ms.
    // Returns 1 when woken, 0 on time-out or error.
    struct timespec dl = Deadline(ms);
    Lock();
    waiters_.fetch_add(1);
    int rc = pthread_cond_timedwait(&cond_, GetHandle(), &dl);
    if (rc != 0) ranOut_.fetch_add(1, std::memory_order_relaxed);
    waiters_.fetch_sub(1);
    Unlock();
    return rc == 0 ? 1 : 0;
}

void CCond::Signal()
{
    // With no waiter there is nobody to wake; waiters_ explains why reading it outside the mutex
    // loses nothing.
    if (waiters_.load() == 0) return;
    Lock();
    pthread_cond_signal(&cond_);
    Unlock();
}

void CCond::Broadcast()
{
    if (waiters_.load() == 0) return;
    Lock();
    pthread_cond_broadcast(&cond_);
    Unlock();
}

bool CWakeBatch::Defer(CRuxInterEvent *e)
{
    CWakeBatch *b = Current();
    if (b == nullptr) return false;
    // An event already in the batch is woken once, however often it was deferred.
    for (int i = 0; i < b->count_; ++i) {
        if (b->events_[i] == e) return true;
    }
    // A full batch declines, and the caller wakes the event itself.
    if (b->count_ == kMax) return false;
    b->events_[b->count_++] = e;
    return true;
}

void CWakeBatch::Flush()
{
    for (int i = 0; i < count_; ++i) events_[i]->SetEvent();
    count_ = 0;
}

}  // namespace RUX2
