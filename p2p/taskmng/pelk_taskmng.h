#ifndef PELK_TASKMNG_H
#define PELK_TASKMNG_H

// Socket and task manager: one thread runs every periodic task and watches
// the sockets of non-blocking TCP connects. Every callback runs with the lock
// its owner gave it held, so that tasks may touch the owner's tables.

#include <stdint.h>

#include "cms_export.h"
#include "pelk_platform.h"

// Interest bits of a registered socket.
enum {
    PELK_FD_READ = 1,
    PELK_FD_WRITE = 2,
    PELK_FD_CONNECT = 4,
    PELK_FD_REMOVE_ALL = 16,
};

typedef struct PelkTaskEntry PelkTaskEntry;  // its address is the task handle

// (task, period, flag, argument, expired) -> negative stops this walk below the task.
typedef int (*PelkTaskCallback)(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg, int expired);

// The recursive lock the manager takes for its trees and holds across every
// callback. The owner hands it over before the first task or socket is
// registered; without it the manager uses a lock of its own. Refused (-1)
// while the manager thread runs.
int pelk_SockTaskMng_UseLock(pthread_mutex_t *lock);

CMS_EXPORT int pelk_SockTaskMng_Init(void);
CMS_EXPORT void pelk_SockTaskMng_DeInit(void);

// Connects the TCP socket fd to addr: 1 when connected (cb called at once)
// or in progress (cb called by the manager when done, with the socket's
// error), -1 on failure or for another kind.
CMS_EXPORT int pelk_Sock_Connect(int fd, int kind, int unused, const struct sockaddr_in *addr, PelkSockCallback cb,
                                 void *arg);

CMS_EXPORT int pelk_SockMng_AddToCBFunc(int fd, uint32_t kind, uint32_t what, PelkSockCallback cb, void *arg);
CMS_EXPORT int pelk_SockMng_Remove(int fd, uint32_t what);
CMS_EXPORT int pelk_SockMng_ActFdRecv(int fd);
CMS_EXPORT int pelk_SockMng_ActFdSend(int fd);
CMS_EXPORT void pelk_SockMng_Purge(void);
CMS_EXPORT int Fd_RunAction(int mode);
CMS_EXPORT int pelk_SockMng_TcpSend(int fd, uint32_t send_kind, const void *data, int length);

CMS_EXPORT PelkTaskEntry *pelk_TaskMng_Create(uint32_t period, uint32_t lifetime, uint16_t flag, PelkTaskCallback cb,
                                              void *arg);
CMS_EXPORT int pelk_TaskMng_Delete(PelkTaskEntry *task);
CMS_EXPORT int pelk_TaskMng_Delete_Now(PelkTaskEntry *task);
CMS_EXPORT int pelk_TaskMng_ResetTimeCounter(PelkTaskEntry *task);
// A new task runs at once by default; this one first runs a period from now.
int pelk_TaskMng_FirstRunAfterPeriod(PelkTaskEntry *task);
// The task's next run is at `due_ms` (the platform clock), whatever its
// period; after that run it goes back to its period unless set again. The
// manager waits for the nearest run of all, nothing shorter.
int pelk_TaskMng_RunAt(PelkTaskEntry *task, uint32_t due_ms);
CMS_EXPORT void pelk_TaskMng_Purge(void);

CMS_EXPORT uint32_t pelk_gcd(uint32_t a, uint32_t b);

#endif
