#include "cross_thread.h"

#include <errno.h>

#include <mutex>
#include <new>
#include <set>

// Liveness of the threads we started. pthread_kill on a detached thread that
// may have ended is undefined, so ThreadIsAlive asks this record instead.
namespace {

std::mutex &registryLock()
{
    static std::mutex m;
    return m;
}

std::set<pthread_t> &registry()
{
    static std::set<pthread_t> *live = new std::set<pthread_t>();  // outlives exit-time threads
    return *live;
}

struct Start {
    void *(*entry)(void *);
    void *arg;
};

void *trampoline(void *p)
{
    Start s = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    s.entry(s.arg);
    std::lock_guard<std::mutex> g(registryLock());
    registry().erase(pthread_self());
    return nullptr;
}

}  // namespace

int InitThread(pthread_t *handle, void *(*entry)(void *), void *arg)
{
    if (handle == nullptr || entry == nullptr) return -1;
    Start *s = new (std::nothrow) Start{entry, arg};
    if (s == nullptr) {
        *handle = 0;
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc;
    {
        // Held across the start so the thread's own removal comes after this insert.
        std::lock_guard<std::mutex> g(registryLock());
        rc = pthread_create(handle, &attr, trampoline, s);
        if (rc == 0) registry().insert(*handle);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        *handle = 0;
        return -1;
    }
    return 0;
}

int ThreadJoin(pthread_t) { return EINVAL; }

bool ThreadIsAlive(pthread_t handle, unsigned)
{
    if (handle == 0) return false;
    std::lock_guard<std::mutex> g(registryLock());
    return registry().count(handle) != 0;
}

void ThreadExit(pthread_t) {}
