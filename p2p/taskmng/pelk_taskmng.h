#ifndef PELK_TASKMNG_H
#define PELK_TASKMNG_H

// Socket and task manager: one thread runs every periodic task and watches
// the sockets of non-blocking TCP connects, always under gSessionLock.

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
typedef int (*PelkTaskCallback)(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg,
                                int expired);

CMS_EXPORT int pelk_SockTaskMng_Init(void);
CMS_EXPORT void pelk_SockTaskMng_DeInit(void);

CMS_EXPORT int pelk_SockMng_AddToCBFunc(int fd, uint32_t kind, uint32_t what, PelkSockCallback cb,
                                        void *arg);
CMS_EXPORT int pelk_SockMng_Remove(int fd, uint32_t what);
CMS_EXPORT int pelk_SockMng_ActFdRecv(int fd);
CMS_EXPORT int pelk_SockMng_ActFdSend(int fd);
CMS_EXPORT void pelk_SockMng_Purge(void);
CMS_EXPORT int Fd_RunAction(int mode);
CMS_EXPORT int pelk_SockMng_TcpSend(int fd, uint32_t send_kind, const void *data, int length);

CMS_EXPORT PelkTaskEntry *pelk_TaskMng_Create(uint32_t period, uint32_t lifetime, uint16_t flag,
                                              PelkTaskCallback cb, void *arg);
CMS_EXPORT int pelk_TaskMng_Delete(PelkTaskEntry *task);
CMS_EXPORT int pelk_TaskMng_Delete_Now(PelkTaskEntry *task);
CMS_EXPORT int pelk_TaskMng_ResetTimeCounter(PelkTaskEntry *task);
CMS_EXPORT void pelk_TaskMng_Purge(void);

CMS_EXPORT uint32_t pelk_gcd(uint32_t a, uint32_t b);

#endif
