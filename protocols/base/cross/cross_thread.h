#ifndef ZENTOA_CROSS_THREAD_H
#define ZENTOA_CROSS_THREAD_H

#include <pthread.h>

// Starts a detached thread; 0, or -1 with *handle set to 0.
int InitThread(pthread_t *handle, void *(*entry)(void *), void *arg);
// Threads of this layer are detached and cannot be joined: answers EINVAL.
int ThreadJoin(pthread_t handle);
// True while a thread started by InitThread has not returned from its entry.
bool ThreadIsAlive(pthread_t handle, unsigned unused = 0);
void ThreadExit(pthread_t handle);

#endif
