// Client connect by UID: reserve a slot, give it an identity, start every
// connect activity as a task, and poll the session's states until one path
// is proven, an error is known or the caller stops it.

#include <ctype.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "kestrix.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_random.h"
#include "zolt_sock.h"
#include "zolt_state.h"

std::atomic<uint8_t> gbStopConnect{0};
std::atomic<uint32_t> gConnectStartMs{0};  // monotonic ms of the latest connect start

namespace {

uint32_t snClientRandomID = 0;  // under gConnectLock
uint32_t tickLast = 0;

enum { kPollMs = 10, kTcpPrecheckWaitMs = 5000 };

bool usableAddr(const sockaddr_in &a) { return a.sin_addr.s_addr != 0 && a.sin_port != 0; }

bool allServersNotLoggedIn(const ZoltSessionRecord &s)
{
    for (const ZoltServerEntry &e : s.servers) {
        if (e.login_mark == ZOLT_SERVER_NOT_LOGGED_IN_MARK) continue;
        if (usableAddr(e.udp_addr) || usableAddr(e.tcp_addr)) return false;
    }
    return true;
}

// Connections taken out of a record, unregistered (and closed) by the
// caller after the session lock.
struct FdList {
    int fd[ZOLT_SERVER_ENTRIES + ZOLT_TCP_MASTER_SOCKETS];
    int n = 0;
};

// A master connection may be in the receive thread's table: closed behind
// its back, the number would stay there and, once the system hands it to a
// new socket, be read and closed in that socket's stead.
void takeTcpMasterSockets(ZoltSessionRecord &s, FdList &out)
{
    for (int i = 0; i < ZOLT_TCP_MASTER_SOCKETS; ++i) {
        int &fd = s.tcp_master_socket[i];
        if (fd < 0) continue;
        pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
        out.fd[out.n++] = fd;
        fd = -1;
    }
}

// Takes the server connections out of the record (all, or those not chosen
// for the TCP relay).

void takeTcpServerSockets(ZoltSessionRecord &s, bool keep_chosen, FdList &out)
{
    for (ZoltServerEntry &e : s.servers) {
        if (e.tcp_socket <= 0 || (keep_chosen && e.tcp_chosen)) continue;
        if (keep_chosen) LogFile(0, "CloseUnusedTcpServerSocket close fd[%d]\n", e.tcp_socket);
        pelk_SockMng_Remove(e.tcp_socket, PELK_FD_REMOVE_ALL);
        out.fd[out.n++] = e.tcp_socket;
        e.tcp_socket = -1;
    }
}

void releaseSlot(int sid)
{
    ZoltLockGuard g(gSessionLock);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) _ReleaseSession(s);
}

int finishFailure(int sid, int r)
{
    FdList servers;
    {
        // Under the session lock no task of the list can expire and be
        // freed while the list is cleaned.
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) return r;
        SessionTaskCleanAllNodes(&s->tasks);
        SendConnectResult(sid, r, -1, nullptr, 1);
        takeTcpMasterSockets(*s, servers);
        takeTcpServerSockets(*s, false, servers);
        CloseAllDetectNetworkSocket(s);
        _ReleaseSession(s);
    }
    for (int i = 0; i < servers.n; ++i) UnregisterFromTcpHandlerArr(servers.fd[i]);
    return r;
}

void finishSuccess(int sid)
{
    FdList servers;
    {
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) return;
        SendConnectSuccess(s);
        takeTcpMasterSockets(*s, servers);
        takeTcpServerSockets(*s, true, servers);
        CloseAllDetectNetworkSocket(s);
        SessionTaskCleanNodesWithType(&s->tasks, ZOLT_TASK_QUERY_HELLO_PRECHECK);
        SessionTaskCleanNodesWithType(&s->tasks, ZOLT_TASK_TCP);
        SessionTaskCleanNodesWithType(&s->tasks, ZOLT_TASK_DETECT_NETWORK);
    }
    for (int i = 0; i < servers.n; ++i) UnregisterFromTcpHandlerArr(servers.fd[i]);
}

// One pass of the poll over the states; answers the pass's r and sets
// *finish when the poll ends with it.
int pollPass(int sid, bool &pre_done, bool &tcp_only, int r, bool &finish)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        finish = true;
        return ZOLT_ER_NOT_INITIALIZED;
    }
    ZoltConnectState &c = s->connect;
    if (!pre_done) {
        int p = CheckPreConnectState(sid, c.no_tcp_support);
        if (p == 3) {
            _TcpRelayRequestStart(sid);
            c.eTCPConnectState = TCP_RELAY_REQUEST;
            SessionTaskCleanNodesWithType(&s->tasks, ZOLT_TASK_QUERY_HELLO_PRECHECK);
            LogFile(0, "  [ZOLT_Connect_UDP] ONLY_TCP_PRECKECK_R_RECIEVED setup TCP Only\n");
            r = 3;
            pre_done = tcp_only = true;
        } else if (p > 0) {
            SessionTaskCleanNodesWithType(&s->tasks, ZOLT_TASK_TCP);
            r = p;
            pre_done = true;
        } else if (p < 0) {
            finish = true;
            return p;
        } else {
            r = 0;
        }
    }
    if (tcp_only) {
        if (c.eTCPConnectState == TCP_RELAY_REQUEST_TIMEOUT || c.eTCPConnectState == TCP_SESSION_INFO_TIMEOUT)
            r = ZOLT_ER_CONNECT_FAILED;
        else if (c.eTCPConnectState == TCP_RELAY_CONN_SUCCESS) {
            finish = true;
            return 6;
        } else
            r = c.no_tcp_support ? ZOLT_ER_NO_TCP_SUPPORT : 0;
    } else if (pre_done) {
        // Before the pre-check answer the strategy is undecided and the
        // UDP checks have nothing to do.
        if (gsConnectOption.load() == 1) {
            if (c.strategy == ZOLT_STRATEGY_SEQUENTIAL)
                r = CheckUDPSequentialConnectState(sid);
            else if (c.strategy == ZOLT_STRATEGY_PARALLEL)
                r = CheckUDPParellelConnectState(sid);
            else
                LogFile(0, "  [ZOLT_Connect_UDP] Worng status of parallel connection\n");
        } else {
            r = CheckUDPSequentialConnectState(sid);
        }
    }
    if (r >= 4 && r <= 6) {
        finish = true;
        return r;
    }
    if (c.lan_state == ZOLT_LAN_CONNECTED || r < 0 || c.UDPP2PConnectState == P2P_CONNECTED) finish = true;
    return r;
}

int pollConnect(int sid)
{
    int r = CheckConnectErrors(sid);
    if (r < 0) {
        LogFile(0, "[ZOLT_Connect_UDP] CheckConnectErrors %d \n", r);
        return r;
    }
    const uint32_t bound = gConnectBoundOverrideMs
                               ? gConnectBoundOverrideMs
                               : zolt_ConnectBoundMs(gnLANConnectionTimeout.load(), gnP2PConnectionTimeout.load());
    const uint32_t start = pelk_platform_NowMs();
    bool pre_done = false, tcp_only = false;
    for (;;) {
        bool finish = false;
        r = pollPass(sid, pre_done, tcp_only, r, finish);
        if (finish) return r;
        if (pelk_platform_NowMs() - start >= bound) {
            LogFile(0, "[ZOLT_Connect_UDP] connect ran past its bound of %u ms\n", bound);
            return ZOLT_ER_CONNECT_FAILED;
        }
        usleep(kPollMs * 1000);
        r = CheckConnectErrors(sid);
        if (r < 0) {
            LogFile(0, "[ZOLT_Connect_UDP] CheckConnectErrors %d \n", r);
            return r;
        }
    }
}

void upperUid(char *dst, const char *uid)
{
    for (int i = 0; i < 20; ++i) dst[i] = (char)toupper((unsigned char)uid[i]);
    dst[20] = '\0';
}

}  // namespace

uint32_t gConnectBoundOverrideMs = 0;

uint32_t zolt_ConnectBoundMs(uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms)
{
    // Every server step has a task lifetime of its own; this margin covers
    // them all (query, hello, pre-check, punching, relay) with room to spare.
    const uint64_t kServerStepsMarginMs = 120000;
    uint64_t bound = kServerStepsMarginMs;
    for (uint32_t t : {lan_timeout_ms, p2p_timeout_ms})
        if (t != 0xFFFFFFFFu && (int32_t)t > 0) bound += t;
    return bound > 0xFFFFFFFEu ? 0xFFFFFFFEu : (uint32_t)bound;
}

int _IsStopSearchDevice(const ZoltSessionRecord *s)
{
    if (!s) return 0;
    if (s->parallel) return s->stop_by_sid == 1 ? 2 : 0;
    return gbStopConnect.load() ? 2 : 0;
}

int CheckConnectErrors(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // A deinitialisation ends every connect.
    if (!s || !zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    const ZoltConnectState &c = s->connect;
    if (_IsStopSearchDevice(s)) return ZOLT_ER_CONNECT_STOPPED;
    if (c.device_refused) {
        LogFile(0, "[ZOLT_Connect] ZOLT_Connect() failed!! target device is not on listening ....\n");
        return s->peer_protocol_version > 6 ? ZOLT_ER_DEVICE_NOT_LISTENING_NEW : ZOLT_ER_DEVICE_NOT_LISTENING;
    }
    if (c.multi_login) {
        LogFile(0, "[ZOLT_Connect] ZOLT_Connect() failed!! target device multi-login....\n");
        return ZOLT_ER_DEVICE_MULTI_LOGIN;
    }
    if ((c.udp_relay_state > 1 || c.eTCPConnectState >= TCP_RELAY_IN_PROGRESS) && c.no_relay) {
        LogFile(0, "[ZOLT_Connect] ZOLT_Connect() failed!! target device not support relay....\n");
        return ZOLT_ER_DEVICE_NO_RELAY;
    }
    return 0;
}

int CheckPreConnectState(int sid, int no_tcp_flag)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    ZoltConnectState &c = s->connect;
    const int U = c.eUDPPreConnectState, T = c.eTCPConnectState, L = c.lan_state, N = c.detect_state;
    const bool lan_done = L == ZOLT_LAN_ENDED || L == ZOLT_LAN_OFF;
    if (lan_done && U < 0) {
        if (U == UDP_PRECHECK_TIMEOUT) {
            if (T == 3 || T == 6 || T == 8 || T == 11) return ZOLT_ER_TCP_PRECHECK_FAILED;
            if (T == TCP_PRECHECK_R_RECIEVED) return 3;
        } else if (U == UDP_HELLO_TIMEOUT) {
            if (T == 3 || T == 6 || T == 8 || T == 11) return ZOLT_ER_SERVER_CHECK_FAILED;
            if (T == TCP_PRECHECK_R_RECIEVED) return 3;
        } else if (U == UDP_QUERY_DEVICE_TIMEOUT) {
            if (T == 3 || T == 6) {
                if (N == ZOLT_DETECT_FAILED) return ZOLT_ER_NETWORK_UNREACHABLE;
                if (N == ZOLT_DETECT_SUCCESS) return ZOLT_ER_DEVICE_INFO_UNAVAILABLE;
                return ZOLT_ER_SERVER_UNREACHABLE;
            }
            if (T == TCP_NO_SERVER) return ZOLT_ER_SERVER_UNREACHABLE;
            if (T == TCP_PRECHECK_R_RECIEVED) return 3;
            if (T == TCP_PRECHECK_TIMEOUT) return ZOLT_ER_TCP_PRECHECK_FAILED;
        }
    }
    if (no_tcp_flag == 0 && T == TCP_PRECHECK_R_RECIEVED) {
        if (U != UDP_QUERY_DEVICE_START && c.tcp_precheck_wait < kTcpPrecheckWaitMs) {
            c.tcp_precheck_wait += kPollMs;
        } else {
            uint32_t now = pelk_platform_NowMs();
            if (now != tickLast) {
                tickLast = now;
                LogFile(0, "  [CheckPreConnectState] Received TCP_PRECHECK_R_RECIEVED  when  "
                           "eUDPPreConnectState == UDP_QUERY_DEVICE_START\n");
            }
            if (c.strategy == ZOLT_STRATEGY_PARALLEL || lan_done) return 3;
            c.tcp_precheck_wait += kPollMs;
        }
    }
    if ((U == UDP_PRECHECK_START || T == TCP_PRECHECK) && allServersNotLoggedIn(*s)) {
        LogFile(0, "_IsAllServerResponseDeviceNotLogin true!!!!!!!!!!!!!!!!!!!\n");
        return ZOLT_ER_DEVICE_NOT_LOGGED_IN;
    }
    if (gbTcpRelayMode.load() == 1) {
        if (T == 3 || T == 6) return ZOLT_ER_TCP_MASTER_FAILED;
        if (T == TCP_NO_SERVER) return ZOLT_ER_SERVER_UNREACHABLE;
        if (T == TCP_PRECHECK_R_RECIEVED) return 3;
        if (T == TCP_PRECHECK_TIMEOUT) return ZOLT_ER_TCP_PRECHECK_FAILED;
    }
    if (c.eUDPPreConnectState == UDP_QUERY_DEVICE_ANSWERED) AddUDPHelloTask(sid);
    if (c.eUDPPreConnectState == UDP_HELLO_ANSWERED) AddUDPPrecheckTask(sid);
    if (c.eUDPPreConnectState == UDP_PRECHECK_ANSWERED)
        return (c.strategy == ZOLT_STRATEGY_PARALLEL || lan_done) ? 2 : 0;
    return 0;
}

int CheckUDPParellelConnectState(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    ZoltConnectState &c = s->connect;
    if ((c.UDPP2PConnectState == P2P_SKIPPED || c.UDPP2PConnectState < 0) && c.udp_relay_state == RLY_TIMEOUT)
        return ZOLT_ER_CONNECT_FAILED;
    if (c.eUDPPreConnectState == UDP_PRECHECK_ANSWERED && c.UDPP2PConnectState == P2P_NOT_STARTED) {
        LogFile(0, "  [CheckPreConnectState] MyNAT[%u] remoteNAT[%u]\n", (unsigned)gMyNatType.load(),
                (unsigned)s->peer_nat_type);
        if (s->peer_nat_type != 10)
            AddUDPP2PConnectTask(sid, zolt_ServerStepMs());
        else
            c.UDPP2PConnectState = P2P_SKIPPED;
        AddUDPRelayConnectTask(sid);
    }
    if (c.UDPP2PConnectState == P2P_CONNECTED) return 4;
    if (c.udp_relay_state == RLY_CONNECTED) return 5;
    return 0;
}

int CheckUDPSequentialConnectState(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    ZoltConnectState &c = s->connect;
    if (c.udp_relay_state == RLY_TIMEOUT) return ZOLT_ER_CONNECT_FAILED;
    if (c.eUDPPreConnectState == UDP_PRECHECK_ANSWERED && c.UDPP2PConnectState == P2P_NOT_STARTED) {
        if ((int)s->peer_nat_type + gMyNatType.load() < 5)
            AddUDPP2PConnectTask(sid, 6000);
        else
            c.UDPP2PConnectState = P2P_SKIPPED;
    }
    if (c.UDPP2PConnectState == P2P_TIMEOUT || c.UDPP2PConnectState == P2P_SKIPPED) {
        if (c.udp_relay_state != RLY_NOT_STARTED) return c.udp_relay_state == RLY_CONNECTED ? 5 : 0;
        AddUDPRelayConnectTask(sid);
    }
    if (c.UDPP2PConnectState == P2P_CONNECTED) return 4;
    if (c.udp_relay_state == RLY_CONNECTED) return 5;
    return 0;
}

int CheckTCPConnectState(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    int T = s->connect.eTCPConnectState;
    if (T == TCP_RELAY_REQUEST_TIMEOUT || T == TCP_SESSION_INFO_TIMEOUT) return ZOLT_ER_CONNECT_FAILED;
    if (T == TCP_RELAY_CONN_SUCCESS) return 6;
    return s->connect.no_tcp_support ? ZOLT_ER_NO_TCP_SUPPORT : 0;
}

int ZOLT_Connect_UDP(const char *uid, int sid)
{
    gConnectStartMs = pelk_platform_NowMs();
    LogFile(0, "[ZOLT_Connect] ========== ZOLT_Connect Called [-] ========== UID[%.20s] SID[%d] ==========\n",
            uid ? uid : "", sid);
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    // Exactly 20 letters or digits.
    if (!_IsUIDVaild(uid) || strnlen(uid, 21) != 20) return ZOLT_ER_UID_INVALID;

    const bool parallel = sid >= 0;
    if (!parallel) {
        pthread_mutex_lock(&gConnectLock);
        LogFile(0, "__Get_Free_Session start\n");
        sid = __Get_Free_Session();
        LogFile(0, "__Get_Free_Session UID[%.20s] SID[%d]\n", uid, sid);
        if (sid < 0) {
            pthread_mutex_unlock(&gConnectLock);
            return ZOLT_ER_NO_FREE_SESSION;
        }
    }
    {
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            if (!parallel) pthread_mutex_unlock(&gConnectLock);
            return ZOLT_ER_NOT_INITIALIZED;
        }
        s->parallel = parallel ? 1 : 0;
        zolt_StampOnce(&s->times.connect_start);
        upperUid(s->uid, uid);
    }
    LogFile(0, "[ZOLT_Connect] Search on LAN started\n");

    if (parallel) pthread_mutex_lock(&gConnectLock);
    RefreshNatStatus();
    gbStopConnect = 0;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) {
        releaseSlot(sid);
        LogFile(0, "[ZOLT_Connect] ZOLT_OpenUDP_P2PSocket failed\n");
        pthread_mutex_unlock(&gConnectLock);
        return r;
    }
    {
        uint16_t g16 = GenShortRandomID();
        snClientRandomID = snClientRandomID == 0 ? g16 : snClientRandomID + 1;
        uint32_t head = 0, pmac = 0;
        zolt_LocalIdentityWords(&head, &pmac);
        uint32_t random_id = head * 65536u + snClientRandomID;
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s) {
            RandomIDValueUpdate(&s->random_id, 0, random_id, pmac);
            LogFile(0, "UID[%s] SID[%d] ClientRandomID[%u] PartialMACAddr[%u]\n", s->uid, sid, random_id, pmac);
            ZoltConnectState &c = s->connect;
            c.bFlagOnConnect = 1;
            c.eUDPPreConnectState = 0;
            c.lan_state = 0;
            c.UDPP2PConnectState = 0;
            c.udp_relay_state = 0;
            c.start_ms = pelk_platform_NowMs();
        }
    }
    if (parallel) pthread_mutex_unlock(&gConnectLock);

    AddLanSearchTask(sid);
    _DetectNetworkStart(sid);
    if (!gbTcpRelayMode.load()) AddUDPQueryDeviceInfoTask(sid);
    _TcpConnectStart(sid);

    r = pollConnect(sid);

    {
        ZoltLockGuard g(gSessionLock);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            zolt_StampOnce(&s->times.connect_end);
            GenerateConnectTimeConsumptionReport(s->uid, &s->times);
        }
    }
    if (r < 0) finishFailure(sid, r);
    if (!parallel) pthread_mutex_unlock(&gConnectLock);
    if (r >= 0) {
        finishSuccess(sid);
        ZoltLockGuard g(gSessionLock);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            if (s->connect.eTCPConnectState == TCP_RELAY_CONN_SUCCESS)
                LogFile(0, "  [ZOLT_Connect_UDP] TCP relay success!\n");
            else if (s->connect.udp_relay_state == RLY_CONNECTED)
                LogFile(0, "  [ZOLT_Connect_UDP] UDP relay success!\n");
        }
        r = sid;
    }
    LogFile(0, "  [ZOLT_Connect_UDP] return value %d\n", r);
    return r;
}

int ZOLT_Get_SessionID(void)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_LOG_ERR(ZOLT_ER_NO_FREE_SESSION);
    return sid;
}

int ZOLT_Connect_ByUID(const char *uid)
{
    int r = ZOLT_Connect_UDP(uid, -1);
    LogFile(0, "ZOLT_Connect_ByUID[%d]...\n", r);
    if (r < 0) ZOLT_LOG_ERR(r);
    return r;
}

int ZOLT_Connect_ByUID_Parallel(const char *uid, int sid)
{
    LogFile(0, "ZOLT_Connect_ByUID_Parallel SID[%d]\n", sid);
    {
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        // Only a slot reserved by ZOLT_Get_SessionID and not yet in use: a
        // device-side slot or one with a connect running is refused.
        if (!s || s->state != ZOLT_SESSION_RESERVED || s->role != 0 || s->connect.bFlagOnConnect != 0)
            return ZOLT_LOG_ERR(ZOLT_ER_SESSION_ID_INVALID);
        // Claims the slot so a second parallel call on it is refused.
        s->connect.bFlagOnConnect = 1;
    }
    int r = ZOLT_Connect_UDP(uid, sid);
    if (r < 0) {
        // Failures before the connect began leave the slot reserved as it was.
        ZoltLockGuard g(gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->state == ZOLT_SESSION_RESERVED && (r == ZOLT_ER_UID_INVALID || r == ZOLT_ER_NOT_INITIALIZED))
            s->connect.bFlagOnConnect = 0;
        ZOLT_LOG_ERR(r);
    }
    return r;
}

void ZOLT_Connect_Stop(void) { gbStopConnect = 1; }

int ZOLT_Connect_Stop_BySID(int sid)
{
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        LogFile(0, "[ZOLT_Connect_Stop_BySID] Session ID invalid\n");
        return ZOLT_ER_SESSION_ID_INVALID;
    }
    LogFile(0, "[ZOLT_Connect_Stop_BySID] Session bFlag[%d]\n", s->state);
    s->stop_by_sid = 1;
    return 0;
}

int _ZOLT_Send_WakeUp(void) { return 0; }
