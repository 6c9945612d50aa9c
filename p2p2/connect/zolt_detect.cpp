// Network detection while a client connects: TCP connects to the detection
// servers from a task of the session, and the test entry that runs it.

#include <stdio.h>
#include <unistd.h>

#include "cross_log.h"
#include "tconn_manager.h"
#include "zolt_device.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_receive.h"
#include "zolt_sessions.h"

namespace {

// The detection's states in their order. ASKED is set by the start and SENT once the connects are
// launched. ANSWERED is set by the first connect that succeeds, and LATE by the task expiring
// first. The task and the test loop read them under the session lock.
enum { DETECT_ASKED = 1, DETECT_SENT = 2, DETECT_LATE = 3, DETECT_ANSWERED = 4 };

// Runs for the first detection connect that succeeds. It marks the record answered under the
// session lock and sets the library's reachable flag. It records the local address this connection
// used, then signals the login event so a waiting loop wakes.
void detectOk(TConnection *c, void *arg)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    {
        ZoltSessionGuard g;
        rec->detect_state = DETECT_ANSWERED;
    }
    zolt2_Lib().gbIsNetworkReachable = 1;
    zolt_RecordLocalAddress(c);
    zolt_LoginEvent();
}

// Failures are ignored: only the task's expiry turns a detection without an answer into
// DETECT_LATE.
void detectFail(TConnection *, int, void *) {}

// Task callback. It is called repeatedly while the task lives, with expired set once its lifetime
// is over. The first call launches the connects; later calls only check for an answer or expiry.
int _Task_DetectNetwork(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    if (rec->detect_state == DETECT_ASKED) {
        TConnManager *m = TConnManager_get();
        if (!m) return 0;
        char hosts[ZOLT_DETECT_SERVERS][64];
        uint16_t ports[ZOLT_DETECT_SERVERS];
        // n targets are filled, and the loop below also stops at ZOLT_DETECT_CONNS. Setting SENT
        // before the connects keeps later calls of the task from launching them again.
        int n = zolt_DetectTargets(hosts, ports, ZOLT_DETECT_SERVERS);
        rec->detect_state = DETECT_SENT;
        for (int i = 0; i < n && i < ZOLT_DETECT_CONNS; ++i) {
            // A connection left in this slot is destroyed before the slot is reused.
            if (rec->detect_conn[i]) LinuxConnMgr_destroyConnection(m, rec->detect_conn[i]);
            rec->detect_conn[i] = nullptr;
            TConnection *c = nullptr;
            // A failed creation stops the loop; slots filled so far keep their connections.
            if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) break;
            LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
            rec->detect_conn[i] = c;
            uint16_t port = ports[i];
            LinuxTConnection_setup(c, hosts[i], &port, 0, detectOk, rec, detectFail, rec);
        }
        // Balances the TConnManager_get above on every path after a manager was obtained.
        TObject_decRef(&m->base);
        return 0;
    }
    // An answer or expiry ends the task. An expiry without an answer marks LATE. The task removes
    // its own node and signals the login event so the test loop sees the final state.
    if (rec->detect_state == DETECT_ANSWERED || expired) {
        if (rec->detect_state != DETECT_ANSWERED) rec->detect_state = DETECT_LATE;
        SessionTaskDeleteNode(&rec->h.tasks, task, 1);
        zolt_LoginEvent();
    }
    return 0;
}

}  // namespace

int _DetectNetworkStart(ZoltSessionRecord *rec)
{
    ZoltSessionGuard g;
    rec->detect_state = DETECT_ASKED;
    // The state is set before the task exists, so the task's first call sees ASKED.
    PelkTaskEntry *t = pelk_TaskMng_Create(20, 10000, 0, _Task_DetectNetwork, rec);
    if (!t) return ZOLT_ER_RESOURCE_FAILED;
    SessionTaskAddNode(&rec->h.tasks, ZOLT_TASK_DETECT, t);
    return 0;
}

// Test entry: borrows a free session record, runs one detection on it and blocks until it ends. It
// returns 0 when answered, ZOLT_ER_NETWORK_UNREACHABLE when late or when the library stopped, or
// the start's error. The record is released on each path after it was taken.
int nuvexTestDetectNetwork(void)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_ER_NO_FREE_SESSION;
    ZoltSessionRecord *rec;
    {
        ZoltSessionGuard g;
        rec = zolt_Record(sid);
        // The record is marked as waiting for its first answer before detection runs on it.
        rec->first_answer = 1;
    }
    if (pelk_SockTaskMng_Init() != 0) {
        zentoa::Print("pelk_SockTaskMng_Init failed\n");
        ZoltSessionGuard g;
        _ReleaseSession(rec);
        return -1;
    }
    int r = _DetectNetworkStart(rec);
    // The detection ends by itself within its lifetime: its result is the
    // answer (the record is given back).
    while (r == 0) {
        int state;
        {
            ZoltSessionGuard g;
            state = rec->detect_state;
        }
        // A stopped library also ends the wait, with the unreachable result.
        if (state == DETECT_ANSWERED || state == DETECT_LATE || !zolt_Running()) {
            r = state == DETECT_ANSWERED ? 0 : ZOLT_ER_NETWORK_UNREACHABLE;
            break;
        }
        // Sleeps on the login event between polls; detectOk and the task both signal it.
        zolt_WaitLoginEvent(100);
    }
    ZoltSessionGuard g;
    _ReleaseSession(rec);
    return r;
}
