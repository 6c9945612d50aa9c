#ifndef ZOLT_LOCKS_H
#define ZOLT_LOCKS_H

// The library's ten recursive locks. They are statically initialised and
// live as long as the process: a caller racing a deinitialisation never meets
// a destroyed mutex.

#include <pthread.h>

extern pthread_mutex_t gSessionLock;
extern pthread_mutex_t gDeviceInfoLock;
extern pthread_mutex_t gServerListLock;
extern pthread_mutex_t gMasterStatusLock;
extern pthread_mutex_t gConnectLock;
extern pthread_mutex_t gKeyedConnectLock;
extern pthread_mutex_t gThreadCountLock;
extern pthread_mutex_t gTryPortLock;
extern pthread_mutex_t gLanSearchTaskLock;
extern pthread_mutex_t gDeviceSearchLock;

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
