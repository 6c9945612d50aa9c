// Reachability check of a connect: TCP connects to the network-detection
// servers; the first that succeeds decides.

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "kestrix.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_endpoints.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_state.h"

namespace {

// Opens one TCP socket per detect endpoint and starts a non-blocking connect on each, with the
// session id as the callback argument. Slot i of detect_sockets pairs with server i, and a failed
// connect call leaves its slot at -1.
void connectDetectServers(int sid, ZoltSessionRecord &s)
{
    sockaddr_in servers[ZOLT_DETECT_SERVERS];
    int n = zolt_DetectEndpoints(servers, ZOLT_DETECT_SERVERS);
    for (int i = 0; i < n; ++i) {
        int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
        if (fd < 0) {
            LogFile(0, "[_TcpConnectDetectNetworkAddress] open TCP socket for detect network failed!\n");
            continue;
        }
        // The socket is stored before the connect call, so CloseAllDetectNetworkSocket can reach
        // it while the connect is pending.
        s.connect.detect_sockets[i] = fd;
        if (pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &servers[i], _TcpConnectDetectNetworkServerCB, zolt_SidArg(sid)) <
            0) {
            int err = errno;
            LogFile(0,
                    "[_TcpConnectDetectNetworkServer] TCP for detect network connect call failed index[%d] "
                    "PELK_ERRNO[%d]\n",
                    i, err);
            if (err != EINPROGRESS)
                LogFile(0,
                        "[_TcpConnectDetectNetworkServer] connect to detect network Server failed!!! idx[%d] "
                        "PELK_ERRNO[%d]\n",
                        i, err);
            // The descriptor leaves the socket manager before it is closed, so the manager keeps
            // no entry for a closed descriptor.
            pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
            close(fd);
            s.connect.detect_sockets[i] = -1;
        }
    }
}

}  // namespace

// Creates the periodic detect task under the session lock and adds it to the session's task list.
// The state becomes STARTED only after the task exists, so a failed create leaves the state
// unchanged.
void _DetectNetworkStart(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    PelkTaskEntry *task =
        pelk_TaskMng_Create(ZOLT_DETECT_PERIOD_MS, ZOLT_DETECT_LIFETIME_MS, 0, _Task_DetectNetwork, zolt_SidArg(sid));
    if (!task) {
        LogFile(0, "[_DetectNetworkStart] pelk_TaskMng_Create failed\n");
        return;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_DETECT_NETWORK, task);
    s->connect.detect_state = ZOLT_DETECT_STARTED;
}

// Drives the detect state. STARTED opens the connects and moves to CONNECTING, SUCCESS removes the
// task, and every other state just waits. On the expired run, any state but SUCCESS becomes
// FAILED.
int _Task_DetectNetwork(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    ZoltLockGuard g(gSessionLock);
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        // When the session is gone, the task deletes itself, except on its expired run.
        if (!expired) pelk_TaskMng_Delete(task);
        return 0;
    }
    if (expired) {
        LogFile(0, "[_Task_DetectNetwork] LAST RUN...so failed!!!!\n");
        if (s->connect.detect_state != ZOLT_DETECT_SUCCESS) s->connect.detect_state = ZOLT_DETECT_FAILED;
        SessionTaskDeleteNode(&s->tasks, task, 0);
        return 0;
    }
    switch (s->connect.detect_state) {
    case ZOLT_DETECT_STARTED:
        connectDetectServers(sid, *s);
        // A connect that completed at once may already have decided.
        if (s->connect.detect_state == ZOLT_DETECT_STARTED) s->connect.detect_state = ZOLT_DETECT_CONNECTING;
        break;
    case ZOLT_DETECT_SUCCESS:
        LogFile(0, "[_Task_DetectNetwork] TCP_NETWORK_DETECT_SUCCESS......\n");
        SessionTaskDeleteNode(&s->tasks, task, 1);
        break;
    default: break;
    }
    return 0;
}

// Connect-completion callback. Status 0 sets the session to SUCCESS, which the next task run acts
// on. A nonzero status is logged and returns -1 without taking the lock or changing state.
int _TcpConnectDetectNetworkServerCB(int fd, unsigned int, int status, void *arg)
{
    LogFile(0, "[_TcpConnectDetectNetworkServerCB] status[%d] Fd[%d]\n", status, fd);
    if (status != 0) {
        LogFile(0, "[_TcpConnectDetectNetworkServerCB] errno[%d] Fd[%d]\n", status, fd);
        return -1;
    }
    ZoltLockGuard g(gSessionLock);
    if (ZoltSessionRecord *s = zolt_SessionAt(zolt_ArgSid(arg))) s->connect.detect_state = ZOLT_DETECT_SUCCESS;
    return 0;
}

void CloseAllDetectNetworkSocket(ZoltSessionRecord *s)
{
    if (!s) return;
    // Each slot ends at -1, so a second call closes nothing.
    for (int i = 0; i < ZOLT_DETECT_SOCKETS; ++i) {
        int fd = s->connect.detect_sockets[i];
        if (fd > 0) {
            pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
            close(fd);
        }
        s->connect.detect_sockets[i] = -1;
    }
}

// Test entry: claims a free session, flags it as connecting, starts the socket task manager and
// then the detection, and keeps the calling thread alive forever.
void nuvexTestDetectNetwork(void)
{
    int sid = __Get_Free_Session();
    if (sid < 0) return;
    {
        ZoltLockGuard g(gSessionLock);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) s->connect.bFlagOnConnect = 1;
    }
    pelk_SockTaskMng_Init();
    _DetectNetworkStart(sid);
    for (;;) sleep(1);
}
