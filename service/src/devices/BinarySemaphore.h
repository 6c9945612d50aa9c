#ifndef MIRELO_BINARY_SEMAPHORE_H
#define MIRELO_BINARY_SEMAPHORE_H

#include <condition_variable>
#include <functional>
#include <mutex>

// A lock that any thread may release, not only the one that took it: a
// playback takes it on the request thread and its stop may run on a receive
// thread or a watch thread.
class BinarySemaphore {
public:
    // Waits until the semaphore is free, then takes it.
    void lock();
    // Waits until the semaphore is free or abandon() answers true, asked
    // again at every wakeAll(); true when taken.
    bool lockUnless(const std::function<bool()> &abandon);
    // Wakes every waiter, so that lockUnless asks its test again.
    void wakeAll();
    // Takes it when free within timeoutMs; true when taken.
    bool tryLockFor(int timeoutMs);
    // Frees it and wakes the waiters (one of them takes it); freeing a free semaphore does nothing.
    void unlock();
    bool taken() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    bool m_taken = false;
};

#endif
