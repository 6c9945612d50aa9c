// Connect tasks that ask the servers: the device query, hello and pre-check
// over UDP, the TCP connects to masters and servers with the same query and
// pre-check over them, and the handlers of their answers.

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_events.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

// Drives each connecting session's steps toward the servers. Periodic tasks send the UDP device
// query, hello and pre-check, and one TCP task walks a numbered state machine: connect to masters,
// query them, connect to servers, then pre-check them. Tasks and answer handlers share each
// session's connect state. A task keeps sending while its state is the step's start value and ends
// itself once a handler moves it on, while the task's final run turns a start value still waiting
// into a timeout. The handlers also refresh the shared device, server-list, hello and NAT data.
// Each Add function sets the start state under the session lock before the task can run.
uint32_t gServerStepOverrideMs = 0;

// Each step's time budget is the override when it is nonzero and under 60000 ms, else 60000. For
// example, an override of 5000 gives 5000, while 0 or 90000 give 60000. The UDP tasks use it as
// their lifetime and the TCP task as its per-state budget.
uint32_t zolt_ServerStepMs(void)
{
    const uint32_t kStepMs = 60000;
    return gServerStepOverrideMs && gServerStepOverrideMs < kStepMs ? gServerStepOverrideMs : kStepMs;
}

namespace {

// Task periods and the TCP resend spacing are in milliseconds. The last two values are the message
// level and the API version threshold that Handle_PrecheckR uses to pick the strategy.
enum {
    kQueryPeriodMs = 500,
    kHelloPeriodMs = 1000,
    kPrecheckPeriodMs = 500,
    kTcpPeriodMs = 20,
    kTcpResendMs = 1000,
    kLevelNew = 10,
    kParallelVersion = 0x010E0000,
};

// Creates a periodic task whose argument carries the session id and files it in the session's task
// list under the given type, so the session's task helpers can end or delete it later. Returns
// null when the session is gone or creation fails, logging the caller's name in the latter case;
// the Add functions turn null into -1.
PelkTaskEntry *startTask(int sid, uint32_t period, uint32_t lifetime, PelkTaskCallback cb, int type, const char *name)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return nullptr;
    PelkTaskEntry *t = pelk_TaskMng_Create(period, lifetime, 0, cb, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", name);
        return nullptr;
    }
    SessionTaskAddNode(&s->tasks, type, t);
    return t;
}

// Formats an address into the 17-byte text buffer that every log call here uses.
void text(const sockaddr_in *a, char ip[17]) { zolt_AddrText(a, ip); }

// ---- UDP steps ----

int UDPQueryDeviceInfoTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    // Each run sends the device query for this session's UID to every usable master over the
    // shared UDP socket, so a lost datagram is simply repeated on the next run. The start time is
    // stamped on the first send only.
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    // On the final run, only a query still at its start state becomes UDP_QUERY_DEVICE_TIMEOUT,
    // and an answered one keeps its state. The task's node is then removed from the session list.
    if (expired) {
        LogFile(0, "[UDPQueryDeviceInfoTaskCB] LAST RUN!\n");
        if (c.eUDPPreConnectState == UDP_QUERY_DEVICE_START) c.eUDPPreConnectState = UDP_QUERY_DEVICE_TIMEOUT;
        SessionTaskDeleteNode(&s->tasks, task, 0);
        return 0;
    }
    // Any other state means the step is over, normally because Handle_QueryDevice2R marked it
    // answered, so the task ends itself instead of sending again.
    if (c.eUDPPreConnectState != UDP_QUERY_DEVICE_START) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    sockaddr_in masters[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(masters);
    for (const sockaddr_in &m : masters) {
        if (!zolt_MasterUsable(m)) continue;
        char ip[17];
        text(&m, ip);
        LogFile(0, "@[ZOLT_Query_VPGServerList] UDP to %s:%d\n", ip, ntohs(m.sin_port));
        zolt_StampOnce(&s->times.udp_query_start);
        _ZOLT_SendQuryDevice2_Internal(gP2PSocket.load(), &m, s->uid, 0, 0);
    }
    return 0;
}

int UDPHelloServerTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    // Each run sends hello to every server of every stored list. The start is stamped only when
    // some list is non-empty.
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    // Expiry marks a timeout only when hello is still pending and the TCP path has not yet reached
    // its pre-check, so a session already progressing over TCP keeps its hello state.
    if (expired) {
        if (c.eTCPConnectState < TCP_PRECHECK && c.eUDPPreConnectState == UDP_HELLO_START)
            c.eUDPPreConnectState = UDP_HELLO_TIMEOUT;
        SessionTaskDeleteNode(&s->tasks, task, 0);
        return 0;
    }
    if (c.eUDPPreConnectState != UDP_HELLO_START) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    for (int l = 0; l < ZOLT_SERVER_LISTS; ++l) {
        sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
        int n = zolt_ServerListCopy(l, servers, ZOLT_LIST_MAX_SERVERS);
        if (n > 0) zolt_StampOnce(&s->times.hello_start);
        for (int i = 0; i < n; ++i) _ZOLT_SendHello1(gP2PSocket.load(), &servers[i], 0);
    }
    // Any hello answer sets bit 1 of this global flag, including one that arrived before this
    // session reached the hello step. Handle_Hello1R only updates sessions already in
    // UDP_HELLO_START, so this check lets a later session pass after one round of hellos.
    if (gbServerHello.load() & 1) {
        c.eUDPPreConnectState = UDP_HELLO_ANSWERED;
        zolt_SessionTaskEnd(sid, task);
    }
    return 0;
}

int UDPPreCheckTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    // Sends MSG_P2P_PRECHECK1 for this UID to every server in the list that the device query
    // answer chose.
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    if (expired) {
        if (c.eUDPPreConnectState == UDP_PRECHECK_START) c.eUDPPreConnectState = UDP_PRECHECK_TIMEOUT;
        SessionTaskDeleteNode(&s->tasks, task, 0);
        return 0;
    }
    if (c.eUDPPreConnectState != UDP_PRECHECK_START) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    // vpg_index stays -1 when the query answer did not find both the device and its server list.
    // Then nothing is sent, and the step can only end as a timeout on the final run.
    int n = c.vpg_index >= 0 ? zolt_ServerListCopy(c.vpg_index, servers, ZOLT_LIST_MAX_SERVERS) : 0;
    uint8_t buf[ZOLT_HEADER_SIZE + 20];
    // The message is encoded once per run and reused for each server.
    int len = zolt_EncodeUid(buf, sizeof buf, MSG_P2P_PRECHECK1, ZOLT_DIR_CLIENT, s->uid);
    for (int i = 0; i < n; ++i) {
        zolt_StampOnce(&s->times.precheck_start);
        zolt_SendMessage(gP2PSocket.load(), buf, len, &servers[i], 0, 0);
        char ip[17];
        text(&servers[i], ip);
        LogFile(0, "[ZOLT_Connect] Send MSG_P2P_PRECHECK1 message to (%s:%d), idx[%d]\n", ip,
                ntohs(servers[i].sin_port), c.vpg_index);
    }
    return 0;
}

// ---- TCP steps ----

int _TcpConnectMasterCB(int fd, unsigned int, int status, void *arg);
int _TcpConnectServerCB(int fd, unsigned int, int status, void *arg);

void tcpConnectMasters(int sid, ZoltSessionRecord &s)
{
    // Opens one TCP connection per configured master slot, all in the same pass, to the slot's
    // port from gTcpTryPort rather than the master's own port. The fd is stored before connecting
    // so _TcpConnectMasterCB can match it to slot k. A failed connect call closes the fd and puts
    // -1 back, and the other slots are still tried.
    sockaddr_in masters[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(masters);
    for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k) {
        // Slots with no address or no port are unset and skipped.
        if (masters[k].sin_addr.s_addr == 0 || masters[k].sin_port == 0) continue;
        int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
        if (fd < 0) {
            LogFile(0, "[_Task_TcpConnect] open TCP socket for Master failed!\n");
            continue;
        }
        sockaddr_in to = masters[k];
        to.sin_port = htons(gTcpTryPort[k]);
        char ip[17];
        text(&to, ip);
        LogFile(0, "[_TcpConnectMaster] open socket fd[%d] Addr[%s:%d]\n", fd, ip, gTcpTryPort[k]);
        s.tcp_master_socket[k] = fd;
        if (pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &to, _TcpConnectMasterCB, zolt_SidArg(sid)) < 0) {
            LogFile(0, "[_Task_TcpConnect] TCP for Master connect call failed PELK_ERRNO[%d]\n", errno);
            LogFile(0, "[_Task_TcpConnect] connect to Master failed!!! idx[%d] PELK_ERRNO[%d]\n", k, errno);
            close(fd);
            s.tcp_master_socket[k] = -1;
            continue;
        }
        zolt_StampOnce(&s.times.tcp_master_start);
    }
}

void tcpConnectServers(int sid, ZoltSessionRecord &s)
{
    // Connects to the servers of this UID's list, each into the next free server entry; an entry
    // whose tcp_socket is positive counts as taken.
    int idx = _SearchServerListIndex(s.uid);
    if (idx < 0) {
        LogFile(0, "[_TcpPrecheckServer] _SearchServerListIndex failed!\n");
        return;
    }
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    int n = zolt_ServerListCopy(idx, servers, ZOLT_LIST_MAX_SERVERS);
    // k walks the entries and i walks the servers. A server whose socket cannot be opened, or
    // whose connect call fails, leaves entry k free for the next server. For example, with entry 0
    // taken and three servers that all succeed, the servers go to entries 1, 2 and 3; if server
    // 0's connect call fails, server 1 takes entry 1 instead.
    int k = 0;
    for (int i = 0; i < n && k < ZOLT_SERVER_ENTRIES; ++i) {
        while (k < ZOLT_SERVER_ENTRIES && s.servers[k].tcp_socket > 0) ++k;
        if (k >= ZOLT_SERVER_ENTRIES) break;
        ZoltServerEntry &e = s.servers[k];
        int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
        if (fd < 0) {
            LogFile(0, "[_TcpPrecheckServer] open TCP socket for Server failed!\n");
            continue;
        }
        e.tcp_addr = servers[i];
        // Every server is reached on gTcpConnectedPort, the port that first reached a master in
        // _TcpConnectMasterCB, rather than on its list port.
        e.tcp_addr.sin_port = htons(gTcpConnectedPort.load());
        char ip[17];
        text(&e.tcp_addr, ip);
        LogFile(0, "SrvAddr[%s] gTcpConnectedPort[%d]\n", ip, gTcpConnectedPort.load());
        LogFile(0, "[_Task_TcpConnect] TCP start connect to server FD[%d] Address[%s:%d]\n", fd, ip,
                ntohs(e.tcp_addr.sin_port));
        e.tcp_socket = fd;
        if (pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &e.tcp_addr, _TcpConnectServerCB, zolt_SidArg(sid)) < 0) {
            LogFile(0, "[_Task_TcpConnect] TCP for Server connect call failed PELK_ERRNO[%d]\n", errno);
            close(fd);
            e.tcp_socket = -1;
            continue;
        }
        zolt_StampOnce(&s.times.tcp_server_start);
        ++k;
    }
}

int _Task_TcpConnect(PelkTaskEntry *task, uint32_t period, uint16_t, void *arg, int)
{
    // Acts on the numeric eTCPConnectState once per period. The connect callbacks and answer
    // handlers move the state between runs, and this task moves it on timeouts. The flow is: state
    // 1 opens master connects and waits in 2; a master connect moves 2 to 4; the TCP query answer
    // moves 4 to 5; 5 opens server connects and waits in 7; a server connect moves 7 to
    // TCP_PRECHECK; and the pre-check answer moves that to TCP_PRECHECK_R_RECIEVED, which ends the
    // task.
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    // A zero period falls back to kTcpPeriodMs, so the elapsed count still grows. nPassedMs counts
    // run periods, not wall time: with P at 20 and the default 60000 ms budget, a wait in 2 or 7
    // ends after 3000 runs.
    const uint32_t P = period ? period : (uint32_t)kTcpPeriodMs;
    const uint32_t budget = zolt_ServerStepMs();
    switch (c.eTCPConnectState) {
    case 1:
        // Waiting before the connects start: one that completes at once
        // moves the state on from here.
        c.eTCPConnectState = 2;
        tcpConnectMasters(sid, *s);
        break;
    case 2:
    case 7:
        c.nPassedMs += P;
        if (c.nPassedMs >= budget)
            c.eTCPConnectState = c.eTCPConnectState == 2 ? (int)TCP_NO_MASTER : (int)TCP_NO_SERVER;
        break;
    // These states end the TCP path: the task ends itself and returns -1.
    case 3:
    case 8:
    case 11:
        LogFile(0, "[_Task_TcpConnect] failed state[%d]\n", c.eTCPConnectState);
        LogFile(0, "[_Task_TcpConnect] failed state[%d]\n", c.eTCPConnectState);
        zolt_SessionTaskEnd(sid, task);
        return -1;
    // Queries each connected master over its own TCP socket. The master callback reset nPassedMs
    // on entering this state, so the budget counts from the first master connect.
    case 4: {
        c.nPassedMs += P;
        zolt_StampOnce(&s->times.tcp_query_start);
        sockaddr_in masters[ZOLT_MASTER_ADDRS];
        zolt_MasterSnapshot(masters);
        for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k) {
            if (!c.master_connected[k]) continue;
            // The budget is checked only inside the loop, for a connected master. Past the budget
            // the state becomes 6 and no further query is sent.
            if (c.nPassedMs >= budget) {
                c.eTCPConnectState = 6;
                break;
            }
            // A master is asked again only after 1000 ms of counted time since its last send; for
            // example, a query at 20 ms is repeated at 1020 ms or later. A stored time of zero
            // means not yet sent, and each stored time is at least one period because nPassedMs
            // grows before it is stored.
            if (c.master_resend[k] != 0 && c.nPassedMs - c.master_resend[k] < kTcpResendMs) continue;
            c.master_resend[k] = c.nPassedMs;
            sockaddr_in to = masters[k];
            to.sin_port = htons(gTcpTryPort[k]);
            LogFile(0, "_ZOLT_SendQuryDevice2 nPassedMs[%d] index[%d]\n", c.nPassedMs, k);
            _ZOLT_SendQuryDevice2_Internal(s->tcp_master_socket[k], &to, s->uid, 0, 1);
        }
        break;
    }
    case 5:
        // The TCP query answer moved 4 to 5. The state goes to 7 before the server connects, so a
        // callback that completes during them moves it on to the pre-check.
        c.eTCPConnectState = 7;
        tcpConnectServers(sid, *s);
        break;
    case 9: {
        // Sends the pre-check to each server entry still awaiting its answer, with the same 1000
        // ms resend spacing per entry. The budget counts from the first server connect and is
        // checked only while some entry is still waiting. Entries answered by Handle_PrecheckR
        // leave TCP_PRECHECK and get no more sends.
        c.nPassedMs += P;
        zolt_StampOnce(&s->times.tcp_precheck_start);
        uint8_t buf[ZOLT_HEADER_SIZE + 20];
        int len = zolt_EncodeUid(buf, sizeof buf, MSG_P2P_PRECHECK1, ZOLT_DIR_CLIENT, s->uid);
        for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
            ZoltServerEntry &e = s->servers[k];
            if (e.tcp_state != TCP_PRECHECK) continue;
            if (c.nPassedMs >= budget) {
                c.eTCPConnectState = TCP_PRECHECK_TIMEOUT;
                break;
            }
            if (e.resend_time != 0 && c.nPassedMs - e.resend_time < kTcpResendMs) continue;
            e.resend_time = c.nPassedMs;
            LogFile(0, "_ZOLT_SendPreCheck1 pSessionInfo->nPassedMs[%d] index[%d]\n", c.nPassedMs, k);
            zolt_SendMessage(e.tcp_socket, buf, len, &e.tcp_addr, 0, 1);
        }
        break;
    }
    case TCP_PRECHECK_R_RECIEVED:
        LogFile(0, "*** TCP_PRECHECK_R_RECIEVED eUDPPreConnectState[%d] ***\n", c.eUDPPreConnectState);
        zolt_SessionTaskEnd(sid, task);
        break;
    default: break;
    }
    return 0;
}

int _TcpConnectMasterCB(int fd, unsigned int, int status, void *arg)
{
    // Called when a master connect completes. A failed status returns -1 without touching the
    // session, so the state keeps waiting for another master or for the budget.
    LogFile(0, "[_TcpConnectMasterCB] status[%d] Fd[%d]\n", status, fd);
    if (status != 0) {
        LogFile(0, "[_TcpConnectMasterCB] errno[%d] Fd[%d]\n", status, fd);
        return -1;
    }
    // The session lock guards the slot and state fields that the task and the handlers also
    // change.
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(zolt_ArgSid(arg));
    if (!s) return -1;
    for (int k = 0; k < ZOLT_MASTER_ADDRS; ++k) {
        // Only the slot that owns this fd is updated; an fd not found in any slot returns -1.
        if (s->tcp_master_socket[k] != fd) continue;
        zolt_StampOnce(&s->times.tcp_master_ok);
        s->connect.master_connected[k] = 1;
        RegisterToTcpHandlerArr(fd);
        uint16_t none = 0;
        // Only the first master to connect sets the port, which tcpConnectServers then uses for
        // every server.
        gTcpConnectedPort.compare_exchange_strong(none, gTcpTryPort[k]);
        // Only a connect arriving while the state waits in 2 moves it to the query state with a
        // fresh count. Later masters are just marked connected, and the task queries them too.
        if (s->connect.eTCPConnectState == 2) {
            s->connect.eTCPConnectState = 4;
            s->connect.nPassedMs = 0;
        }
        return 0;
    }
    return -1;
}

int _TcpConnectServerCB(int fd, unsigned int, int status, void *arg)
{
    // Called when a server connect completes, and follows the same pattern as _TcpConnectMasterCB
    // but for server entries.
    LogFile(0, "[_TcpConnectServerCB] status[%d] Fd[%d]\n", status, fd);
    if (status != 0) {
        LogFile(0, "[_TcpConnectServerCB] errno[%d] Fd[%d]\n", status, fd);
        return -1;
    }
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(zolt_ArgSid(arg));
    if (!s) return -1;
    for (ZoltServerEntry &e : s->servers) {
        if (e.tcp_socket != fd) continue;
        zolt_StampOnce(&s->times.tcp_server_ok);
        // The session keeps the fd of the most recent server that connected.
        s->connect.tcp_socket = fd;
        e.tcp_state = TCP_PRECHECK;
        RegisterToTcpHandlerArr(fd);
        // Only the wait state 7 moves to the pre-check with a fresh count. Each connected entry
        // gets its own tcp_state set, so the task pre-checks every one of them.
        if (s->connect.eTCPConnectState == 7) {
            s->connect.eTCPConnectState = TCP_PRECHECK;
            s->connect.nPassedMs = 0;
        }
        return 0;
    }
    return -1;
}

// Every connecting session (state 1) for this UID, client side.
template <typename Fn>
int forConnecting(const char *uid20, Fn fn)
{
    // Returns the match count, which is 0 when there is no session table. UIDs are compared on
    // their first 20 bytes, so neither side needs a terminator.
    int n = 0;
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
        ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state != ZOLT_SESSION_RESERVED || s.role != 0 || strncmp(s.uid, uid20, 20) != 0) continue;
        fn(i, s);
        ++n;
    }
    return n;
}

// An empty own UID never matches; otherwise the first 20 bytes are compared.
bool isOwnUid(const char *uid) { return gMyUID[0] != '\0' && memcmp(uid, gMyUID, 20) == 0; }

}  // namespace

int AddUDPQueryDeviceInfoTask(int sid)
{
    // Sets the query start state and clears vpg_index under the session lock before the task
    // starts. This order matters because the task ends itself at once on any other state, and the
    // answer handler fills vpg_index. The task's lifetime is the step budget, and its final run
    // records a timeout.
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    s->connect.eUDPPreConnectState = UDP_QUERY_DEVICE_START;
    s->connect.vpg_index = -1;
    LogFile(0, "Add qurey device info task\n");
    return startTask(sid, kQueryPeriodMs, zolt_ServerStepMs(), UDPQueryDeviceInfoTaskCB, ZOLT_TASK_QUERY_HELLO_PRECHECK,
                     "AddUDPQueryDeviceInfoTask")
               ? 0
               : -1;
}

// Follows the same pattern for hello; the start state set here is what UDPHelloServerTaskCB and
// Handle_Hello1R look for.
int AddUDPHelloTask(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    s->connect.eUDPPreConnectState = UDP_HELLO_START;
    LogFile(0, "Add Hello server task!\n");
    return startTask(sid, kHelloPeriodMs, zolt_ServerStepMs(), UDPHelloServerTaskCB, ZOLT_TASK_QUERY_HELLO_PRECHECK,
                     "AddHelloServerTask")
               ? 0
               : -1;
}

// Follows the same pattern for the pre-check, which sends nothing unless an earlier query answer
// set vpg_index.
int AddUDPPrecheckTask(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    s->connect.eUDPPreConnectState = UDP_PRECHECK_START;
    LogFile(0, "Add udp precheck task\n");
    return startTask(sid, kPrecheckPeriodMs, zolt_ServerStepMs(), UDPPreCheckTaskCB, ZOLT_TASK_QUERY_HELLO_PRECHECK,
                     "AddUDPPreCheckTask")
               ? 0
               : -1;
}

// Resets the TCP state and elapsed count, then starts _Task_TcpConnect with a 20 ms period and a
// lifetime of 0. It uses its own task type, apart from the three UDP steps, and the task ends
// itself in its end states.
int _TcpConnectStart(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    s->connect.eTCPConnectState = TCP_CONNECT_MASTER;
    s->connect.nPassedMs = 0;
    return startTask(sid, kTcpPeriodMs, 0, _Task_TcpConnect, ZOLT_TASK_TCP, "_TcpConnectStart") ? 0 : -1;
}

// ---- answers ----

void Handle_QueryDevice2R(const ZoltMessage &m)
{
    // Handles the device query answer from either path; a nonzero m.stream means TCP, zero means
    // UDP. Payloads that fail to decode are counted as drops.
    ZoltQueryAnswerMsg a;
    if (zolt_DecodeQueryAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17], mine[17];
    text(m.src, ip);
    text(&a.seen, mine);
    const char *uid = reinterpret_cast<const char *>(a.record);
    // Only UDP answers feed the NAT check with the address the server saw.
    if (!m.stream) _Check_Nat_Type(&a.seen, 0);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, MyAddr %s:%d, pdevinfo2->UID[%.20s], eSockMode[%d]\n",
            mine, ntohs(a.seen.sin_port), uid, m.stream);
    // The device's own login asks too; a client takes answers for the
    // devices it is connecting to.
    bool wanted = isOwnUid(uid) || forConnecting(uid, [](int, ZoltSessionRecord &) {}) > 0;
    // Answers for UIDs no one here asked about, or answers with no servers, change nothing.
    if (!wanted || a.count == 0) return;
    if (int k = zolt_MasterNumber(m.src))
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, from Master(%d) Addr[%s:%d]\n", k, ip,
                ntohs(m.src->sin_port));
    // The shared device and server-list tables are refreshed before any session looks them up
    // below.
    __Update_DeviceInfo(a.record);
    uint16_t ids[3];
    zolt_DeviceRecordIds(a.record, ids);
    __Update_VPGServerList(ids, a.count, a.servers);
    // A fresh list for the device's own UID clears the forced-update flag.
    if (isOwnUid(uid)) gbForceUpdateServerList = 0;
    forConnecting(uid, [&](int, ZoltSessionRecord &s) {
        ZoltConnectState &c = s.connect;
        if (m.stream) {
            zolt_StampOnce(&s.times.tcp_query_r);
            // Over TCP the answer moves the state from 4 to 5, so the TCP task connects to servers
            // on its next run.
            if (c.eTCPConnectState == 4) c.eTCPConnectState = 5;
        } else {
            zolt_StampOnce(&s.times.udp_query_r);
            LogFile(0, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, UdpState[%d]\n", c.eUDPPreConnectState);
            if (c.eUDPPreConnectState == UDP_QUERY_DEVICE_START) {
                int dev = __Search_DeviceInfo(s.uid);
                LogFile(0, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, Udp index_dev[%d]\n", dev);
                int list = __Search_VPGServerList(ids);
                LogFile(0, "[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, Udp index_svr[%d]\n", list);
                // vpg_index is set only when both the device record and its server list are found,
                // yet the step counts as answered either way. If vpg_index stays -1, the pre-check
                // then sends nothing.
                if (dev >= 0 && list >= 0) c.vpg_index = list;
                c.eUDPPreConnectState = UDP_QUERY_DEVICE_ANSWERED;
            }
        }
        _UpdateUdpServerList(&s);
    });
    zolt_ServerEventPulse();
}

void Handle_Hello1R(const ZoltMessage &m)
{
    // Handles a hello answer from a master or a server over either path.
    ZoltHelloAnswerMsg a;
    if (zolt_DecodeHelloAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    // Bit 1 of the global hello flag is what UDPHelloServerTaskCB checks for sessions that reach
    // the hello step later.
    gbServerHello = gbServerHello.load() | 1;
    // A connect whose hello runs passes the step now rather than at its
    // task's next run.
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i)
        if (gSessionInfo[i].state == ZOLT_SESSION_RESERVED &&
            gSessionInfo[i].connect.eUDPPreConnectState == UDP_HELLO_START) {
            zolt_StampOnce(&gSessionInfo[i].times.hello_r);
            gSessionInfo[i].connect.eUDPPreConnectState = UDP_HELLO_ANSWERED;
        }
    // UDP answers also feed the NAT check and the WAN address check with the address the server
    // saw.
    if (!m.stream) {
        _Check_Nat_Type(&a.seen, 0);
        _CheckDeviceWANAddr(m.src, &a.seen, nullptr);
    }
    ZOLT_Update_Server_ProtoVer(m.src, m.h.version);
    char ip[17], mine[17];
    text(m.src, ip);
    text(&a.seen, mine);
    if (a.long_form)
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_HELLO1_R_2, from = %s:%d , serialNo=%u, instanceID=%u\n", ip,
                ntohs(m.src->sin_port), a.serial, a.instance);
    else
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_HELLO1_R, from = %s:%d\n", ip, ntohs(m.src->sin_port));
    LogFile(0, "@ MyAddr = %s:%d\n", mine, ntohs(a.seen.sin_port));
    if (int k = zolt_MasterNumber(m.src))
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, from Master(%d), my addr = %s:%d\n",
                a.long_form ? "MSG_HELLO_R_2" : "MSG_HELLO1_R", k, mine, ntohs(a.seen.sin_port));
    // This runs once: only while no local-address socket exists, only for UDP answers, and only
    // when the TCP socket mode is off.
    if (gLocalAddrSkt < 0 && !gbFlagUseTcpSocket.load() && !m.stream) {
        // The local address the route to this server leaves from.
        gLocalAddrSkt = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connecting a UDP datagram socket sends no packet and only fixes its route toward the
        // server. On failure the socket is closed and reset to -1, so a later hello tries again.
        if (gLocalAddrSkt >= 0 &&
            connect(gLocalAddrSkt, reinterpret_cast<const sockaddr *>(m.src), sizeof *m.src) != 0) {
            LogFile(0, "  [_ZOLT_GetLocalIPAddr] Error: Failed to connect\n");
            close(gLocalAddrSkt);
            gLocalAddrSkt = -1;
        }
        _ZOLT_GetLocalIPAddr();
    }
    zolt_ServerEventPulse();
}

// Another master than the one asked answered: over UDP the NAT type says
// so (1), and a server did answer.
void Handle_Hello1ROther(const ZoltMessage &m)
{
    // The flag bit set here is the same one Handle_Hello1R sets, so a waiting hello task passes on
    // its next run.
    Handle_UdpBlocked(m);
    gbServerHello = gbServerHello.load() | 1;
    zolt_ServerEventPulse();
}

void Handle_PrecheckR(const ZoltMessage &m)
{
    // Handles the pre-check answer for each client session connecting to the answering device's
    // UID; undecodable payloads are counted as drops.
    ZoltPrecheckAnswerMsg a;
    if (zolt_DecodePrecheckAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17];
    text(m.src, ip);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PRECHECK1_R, from %s:%d, Device UID[%.20s] eSockMode[%d]\n", ip,
            ntohs(m.src->sin_port), a.uid, m.stream);
    int n = forConnecting(a.uid, [&](int, ZoltSessionRecord &s) {
        ZoltConnectState &c = s.connect;
        ZOLT_Update_Server_ProtoVer(m.src, m.h.version);
        _UpdateServerProtocolVersion(&s, m.src, m.h.version, m.stream);
        // The strategy is chosen once, by the first answer that arrives while a pre-check is in
        // progress on either path. It is parallel with level kLevelNew only when the header
        // version is at least 10 and the device's API version reaches kParallelVersion. For
        // example, header version 9 gives sequential with level 0 whatever the API version.
        if (c.strategy == ZOLT_STRATEGY_NONE &&
            (c.eUDPPreConnectState == UDP_PRECHECK_START || c.eTCPConnectState == TCP_PRECHECK)) {
            const bool newer = m.h.version >= 10 && a.version >= (uint32_t)kParallelVersion;
            c.peer_msg_level = newer ? kLevelNew : 0;
            c.strategy = newer ? ZOLT_STRATEGY_PARALLEL : ZOLT_STRATEGY_SEQUENTIAL;
        }
        LogFile(0,
                "@[_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PRECHECK1_R, from %s:%d, Device NAT[%d], API Ver[%X], "
                "eSockMode[%d]\n",
                ip, ntohs(m.src->sin_port), (int)a.nat, a.version, m.stream);
        if (m.stream) {
            zolt_StampOnce(&s.times.tcp_precheck_r);
            // The session's TCP state advances only from the pre-check state, with a fresh count,
            // and the TCP task then ends on its next run.
            if (c.eTCPConnectState == TCP_PRECHECK) {
                c.nPassedMs = 0;
                c.eTCPConnectState = TCP_PRECHECK_R_RECIEVED;
            }
            LogFile(0, "[_UpdateTcpServerPrecheckRStatus] enter Addr[%s:%d]\n", ip, ntohs(m.src->sin_port));
            // Every entry on the answering address that awaited the pre-check moves to state 12
            // and has its resend time cleared, which stops the task's resends to it.
            for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
                ZoltServerEntry &e = s.servers[k];
                if (!zolt_SameAddr(e.tcp_addr, *m.src) || e.tcp_state != TCP_PRECHECK) continue;
                LogFile(0, "[_UpdateTcpServerPrecheckRStatus] OK index[%d]\n", k);
                e.tcp_state = 12;
                e.resend_time = 0;
            }
        } else {
            zolt_StampOnce(&s.times.precheck_r);
            if (c.eUDPPreConnectState == UDP_PRECHECK_START) c.eUDPPreConnectState = UDP_PRECHECK_ANSWERED;
        }
        // The device's NAT type and API version are stored from every answer, whatever the state.
        s.peer_nat_type = (uint8_t)a.nat;
        s.peer_version = a.version;
    });
    if (n == 0) LogFile(0, "@  [_ZOLT_thread_UDPrecv] NOT my Target ID\n");
}

void Handle_DeviceNotLogin(const ZoltMessage &m)
{
    // In each connecting session, marks the first server entry whose UDP or TCP address is the
    // sender as not logged in. The UDP address is checked first, so an entry matching on both logs
    // as UDP. The protocol version is updated even when no entry matches.
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    forConnecting(uid, [&](int, ZoltSessionRecord &s) {
        for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
            ZoltServerEntry &e = s.servers[k];
            const bool udp = zolt_SameAddr(e.udp_addr, *m.src);
            if (!udp && !zolt_SameAddr(e.tcp_addr, *m.src)) continue;
            e.login_mark = ZOLT_SERVER_NOT_LOGGED_IN_MARK;
            LogFile(0,
                    udp ? "[_UpdateServerDeviceNotLogin] UDP index[%d]\n"
                        : "[_UpdateServerDeviceNotLogin] TCP index[%d]\n",
                    k);
            break;
        }
        _UpdateServerProtocolVersion(&s, m.src, m.h.version, m.stream);
    });
    char ip[17];
    text(m.src, ip);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_NOT_LOGIN, from %s:%d\n", ip, ntohs(m.src->sin_port));
}

void Handle_NoTcpSupport(const ZoltMessage &m)
{
    // A device marks only its own session, and it pulses the event whether or not the UID is its
    // own. A client marks every connecting session for the UID.
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG_NO_TCP_SUPPORT, gbIamDevice[%d]\n", gbDeviceRole);
    if (gbDeviceRole) {
        if (isOwnUid(uid)) gDeviceSessionInfo.connect.no_tcp_support = 1;
        zolt_ServerEventPulse();
        return;
    }
    forConnecting(uid, [](int, ZoltSessionRecord &s) { s.connect.no_tcp_support = 1; });
}

void Handle_MultiLoginR(const ZoltMessage &m)
{
    // Only the multi-login result -6 is acted on, and other results are ignored. Even then, only
    // sessions whose bFlagOnConnect is 1 are flagged.
    ZoltUidResultMsg a;
    if (zolt_DecodeUidResult(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    if (a.result != -6) return;
    LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFA: multi-login\n");
    forConnecting(a.uid, [](int, ZoltSessionRecord &s) {
        if (s.connect.bFlagOnConnect == 1) s.connect.multi_login = 1;
    });
}
