#ifndef MIRELO_CMUTEX_H
#define MIRELO_CMUTEX_H

#include <pthread.h>

// The service's lock: a plain POSIX mutex with default attributes, so it is
// not recursive. Embedded by value in the objects that need one, or global.
class CMutex {
public:
    CMutex();
    virtual ~CMutex();

    CMutex(const CMutex &) = delete;
    CMutex &operator=(const CMutex &) = delete;

    void Lock();
    void Unlock();

private:
    pthread_mutex_t m_mutex;
};

#endif
