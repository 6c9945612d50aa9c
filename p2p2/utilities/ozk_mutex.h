#ifndef OZK_MUTEX_H
#define OZK_MUTEX_H

// Named recursive mutexes.

#include <pthread.h>

struct OzkMutex {
    pthread_mutex_t mutex;
    char name[65];
    int initialized;
};

// A recursive mutex with its name (at most 64 characters kept); 0 or the
// system error number.
int ozk_mutex_init(OzkMutex *m, const char *name);
// 0; the name and the initialised flag are cleared.
int ozk_mutex_destroy(OzkMutex *m);
// block 0 tries without waiting. 0, -1 when never initialised, or the
// system error number (EBUSY for a try that failed).
int ozk_mutex_lock(OzkMutex *m, int block);
int ozk_mutex_unlock(OzkMutex *m);

// Scoped hold of an OzkMutex.
class OzkLock {
public:
    explicit OzkLock(OzkMutex &m) : m_(m) { ozk_mutex_lock(&m_, 1); }
    ~OzkLock() { ozk_mutex_unlock(&m_); }
    OzkLock(const OzkLock &) = delete;
    OzkLock &operator=(const OzkLock &) = delete;

private:
    OzkMutex &m_;
};

#endif
