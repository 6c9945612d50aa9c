#ifndef ZENTOA_CROSS_MUTEX_H
#define ZENTOA_CROSS_MUTEX_H

#include <pthread.h>

// A plain, non-recursive mutex: locking it twice on one thread deadlocks.
class CMutex {
public:
    CMutex() { pthread_mutex_init(&m_, nullptr); }
    virtual ~CMutex() { pthread_mutex_destroy(&m_); }
    CMutex(const CMutex &) = delete;
    CMutex &operator=(const CMutex &) = delete;
    int Lock() { return pthread_mutex_lock(&m_); }
    int Unlock() { return pthread_mutex_unlock(&m_); }
    // BasicLockable, so that std::condition_variable_any can wait on it.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    pthread_mutex_t m_;
};

// Scoped hold of a CMutex.
class CMutexHold {
public:
    explicit CMutexHold(CMutex &m) : m_(m) { m_.Lock(); }
    ~CMutexHold() { m_.Unlock(); }
    CMutexHold(const CMutexHold &) = delete;
    CMutexHold &operator=(const CMutexHold &) = delete;

private:
    CMutex &m_;
};

#endif
