/*
 * Thin wrappers over pthread recursive mutexes; every call except init answers -1 for a mutex
 * whose initialized flag is unset.
 */
#include "ozk_mutex.h"

#include <string.h>

int ozk_mutex_init(OzkMutex *m, const char *name)
{
    if (!m) return -1;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds it can lock it again; every lock needs its own
    // unlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int r = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) return r;
    memset(m->name, 0, sizeof m->name);
    if (name) strncpy(m->name, name, sizeof m->name - 1);
    // Set only after pthread_mutex_init succeeded, so lock and unlock after a failed init answer
    // -1.
    m->initialized = 1;
    return 0;
}

int ozk_mutex_destroy(OzkMutex *m)
{
    if (!m || !m->initialized) return -1;
    pthread_mutex_destroy(&m->mutex);
    memset(m->name, 0, sizeof m->name);
    m->initialized = 0;
    return 0;
}

int ozk_mutex_lock(OzkMutex *m, int block)
{
    if (!m || !m->initialized) return -1;
    return block ? pthread_mutex_lock(&m->mutex) : pthread_mutex_trylock(&m->mutex);
}

int ozk_mutex_unlock(OzkMutex *m)
{
    if (!m || !m->initialized) return -1;
    return pthread_mutex_unlock(&m->mutex);
}
