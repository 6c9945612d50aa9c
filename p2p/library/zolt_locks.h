#ifndef ZOLT_LOCKS_H
#define ZOLT_LOCKS_H

// The holder of the library's ten recursive locks. They are members of the
// library object (zolt_state.h), statically initialised, and live as long as
// the process: a caller racing a deinitialisation never meets a destroyed
// mutex.

#include <pthread.h>

// Scoped holder of one of the locks.
class ZoltLockGuard {
public:
    explicit ZoltLockGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~ZoltLockGuard() { pthread_mutex_unlock(&m_); }
    ZoltLockGuard(const ZoltLockGuard &) = delete;
    ZoltLockGuard &operator=(const ZoltLockGuard &) = delete;

private:
    pthread_mutex_t &m_;
};

#endif
