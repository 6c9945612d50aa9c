// Relay: the UDP relay and session-information tasks of a connect, the TCP
// relay task of a TCP-only connect, the relay server's answers and session
// information on both sides, and the device's answer to a relay knock.

#include <arpa/inet.h>
#include <string.h>

#include "kestrix.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_punch.h"
#include "zolt_relay_msg.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

enum {
    kRelayPeriodMs = 500,
    kTcpPeriodMs = 20,
    kTcpResendMs = 2000,
    kLevelNew = 10,
    kRelayTimeoutMs = 60000,
};

enum {
    RLY_RECEIVED = 2,
    RLY_READY = 3,
    RLY_INFO_REQUESTED = 4,
};

enum { TCP_ENTRY_RELAY_IN_PROGRESS = 13, TCP_ENTRY_READY = 15, TCP_ENTRY_CONNECTED = 18 };
enum { TCP_SERVER_READY = 15, TCP_INFO_REQUESTED = 16 };

void text(const sockaddr_in *a, char ip[17]) { zolt_AddrText(a, ip); }
bool isDevice() { return gbDeviceRole != 0; }
bool isOwnUid(const char *uid) { return gMyUID[0] != '\0' && memcmp(uid, gMyUID, 20) == 0; }

ZoltRandomID fullId(uint32_t a, uint32_t b)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, a, b);
    return id;
}

// ---- senders ----

void _ZOLT_SendRLYRequest(int sock, const sockaddr_in *to, const ZoltSessionRecord &s, int stream)
{
    const int level = s.connect.peer_msg_level;
    if (level <= 9 && __Search_SessionByUID(s.uid) >= 0) {
        LogFile(0, "  [_ZOLT_SendRLYRequest] Already has this same Device, UID=%s\n", s.uid);
        return;
    }
    ZoltRelayRequestMsg r;
    memcpy(r.uid, s.uid, 20);
    r.long_form = level >= kLevelNew;
    r.random_id = s.random_id.value;
    r.partial_mac = s.random_id.value2;
    r.timeout = kRelayTimeoutMs;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_REQUEST_LONG];
    int n = zolt_EncodeRelayRequest(buf, sizeof buf, r, gMySecureMode);
    char ip[17];
    text(to, ip);
    LogFile(0, "  [_ZOLT_SendRLYRequest] Send MSG_RLY_REQUEST with UID=%s ClientRandomID[%u] timout[%u] %s:%d\n", s.uid,
            r.random_id, r.timeout, ip, ntohs(to->sin_port));
    sockaddr_in dst = *to;
    zolt_SendMessage(sock, buf, n, &dst, 0, stream);
}

void _ZOLT_Send_RLY_Session_Info_Request(int sock, const sockaddr_in *to, const ZoltSessionRecord &s, uint8_t chosen,
                                         int stream)
{
    ZoltSessionInfoRequestMsg r;
    memcpy(r.uid, s.uid, 20);
    r.long_form = s.connect.peer_msg_level >= kLevelNew;
    r.random_id = s.random_id.value;
    r.partial_mac = s.random_id.value2;
    r.chosen = chosen;
    r.version = ZOLT_LIB_VERSION;
    r.nat = (uint32_t)gMyNatType.load();
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_INFO_REQUEST_LONG];
    int n = zolt_EncodeSessionInfoRequest(buf, sizeof buf, r, gMySecureMode);
    char ip[17];
    text(to, ip);
    if (r.long_form)
        LogFile(0, "[_ZOLT_Send_RLY_Session_Info_Request] Addr[%s:%d], nRandomID[%u]\n", ip, ntohs(to->sin_port),
                r.random_id);
    else
        LogFile(0, "[_ZOLT_Send_RLY_Session_Info_Request] Addr[%s:%d]\n", ip, ntohs(to->sin_port));
    sockaddr_in dst = *to;
    zolt_SendMessage(sock, buf, n, &dst, 0, stream);
}

void _ZOLT_Send_RLY_Session_InfoR(int sock, const sockaddr_in *to, const ZoltSessionRecord &s, uint16_t relay_sid,
                                  int stream)
{
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_INFO_ANSWER];
    int n = zolt_EncodeSessionInfoAnswer(buf, sizeof buf, s.uid, s.random_id.value, s.random_id.value2, relay_sid,
                                         gMySecureMode, isDevice());
    sockaddr_in dst = *to;
    zolt_SendMessage(sock, buf, n, &dst, 0, stream);
}

// ---- UDP relay of a connect ----

void _UdpRelaySessionInfoRequestServer(ZoltSessionRecord &s)
{
    for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
        ZoltServerEntry &e = s.servers[k];
        if (e.udp_relay_state != RLY_READY || (e.server_version <= 9 && !e.bUdpChosen)) continue;
        zolt_StampOnce(&s.times.udp_rly_session);
        _ZOLT_Send_RLY_Session_Info_Request(gP2PSocket.load(), &e.udp_addr, s, e.bUdpChosen, 0);
        char ip[17];
        text(&e.udp_addr, ip);
        LogFile(0, "[UDP] _ZOLT_Send_RLY_Session_Info_Request index[%d] addr[%s:%d] bUdpChosen[%d]\n", k, ip,
                ntohs(e.udp_addr.sin_port), e.bUdpChosen);
    }
}

// The session of a UDP relay task that is still to run; an expired task
// times out a relay that has not connected and is removed.
ZoltSessionRecord *udpRelayTaskSession(int sid, PelkTaskEntry *task, int expired)
{
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s || !expired) return s;
    if (s->connect.udp_relay_state != RLY_CONNECTED) s->connect.udp_relay_state = RLY_TIMEOUT;
    SessionTaskDeleteNode(&s->tasks, task, 0);
    return nullptr;
}

int UDPRelaySessionInfoRequestTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = udpRelayTaskSession(sid, task, expired);
    if (!s) return 0;
    if (s->connect.udp_relay_state == RLY_CONNECTED) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    _UdpRelaySessionInfoRequestServer(*s);
    return 0;
}

int AddUDPRelaySessionInfoRequestTask(int sid)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    LogFile(0, "Add udp relay session info request task\n");
    _UdpRelaySessionInfoRequestServer(*s);
    PelkTaskEntry *t =
        pelk_TaskMng_Create(kRelayPeriodMs, zolt_ServerStepMs(), 0, UDPRelaySessionInfoRequestTaskCB, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddUDPRelaySessionInfoRequestTask");
        return -1;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_UDP_RELAY, t);
    return 0;
}

int UDPRelayConnectTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = udpRelayTaskSession(sid, task, expired);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    if (c.udp_relay_state == RLY_READY || c.udp_relay_state == RLY_CONNECTED) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
        ZoltServerEntry &e = s->servers[k];
        if (e.udp_relay_state >= RLY_RECEIVED || e.udp_addr.sin_addr.s_addr == 0 || e.udp_addr.sin_port == 0) continue;
        if (e.server_version < 10 && c.peer_msg_level >= kLevelNew) continue;
        zolt_StampOnce(&s->times.udp_rly_request);
        _ZOLT_SendRLYRequest(gP2PSocket.load(), &e.udp_addr, *s, 0);
        if (e.udp_relay_state == 0) e.udp_relay_state = 1;
        char ip[17];
        text(&e.udp_addr, ip);
        LogFile(0, "[UDP] _ZOLT_SendRLYRequest UID[%s] index[%d] addr[%s:%d]\n", s->uid, k, ip,
                ntohs(e.udp_addr.sin_port));
    }
    return 0;
}

void _UpdateUdpServerRelayRequestRStatus(int sid, ZoltSessionRecord &s, const sockaddr_in *sender, int32_t result)
{
    bool chosen = false;
    for (const ZoltServerEntry &e : s.servers) chosen = chosen || e.bUdpChosen;
    for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
        ZoltServerEntry &e = s.servers[k];
        if (!zolt_SameAddr(e.udp_addr, *sender)) continue;
        if (e.udp_relay_state == 1 || e.udp_relay_state == RLY_RECEIVED)
            LogFile(0, "[_UpdateUdpServerRelayRequestRStatus] nResult[%X] index[%d]\n", (unsigned)result, k);
        int &R = s.connect.udp_relay_state;
        if (e.udp_relay_state == 1) {
            if (result == ZOLT_RLY_RECEIVED) {
                e.udp_relay_state = RLY_RECEIVED;
                return;
            }
            if (result != ZOLT_RLY_READY) return;
            e.udp_relay_state = RLY_READY;
            if (R != RLY_REQUESTING) return;
        } else if (e.udp_relay_state == RLY_RECEIVED) {
            if (result != ZOLT_RLY_READY) return;
            e.udp_relay_state = RLY_READY;
            if (R != RLY_RECEIVED) return;
        } else {
            return;
        }
        R = RLY_READY;
        if (!chosen) e.bUdpChosen = 1;
        R = RLY_INFO_REQUESTED;
        char ip[17];
        text(sender, ip);
        LogFile(0, "[UDP] _ZOLT_Send_RLY_Session_Info_Request index[%d] addr[%s:%d] is chosen\n", k, ip,
                ntohs(sender->sin_port));
        s.connect.relay_server = *sender;
        AddUDPRelaySessionInfoRequestTask(sid);
        return;
    }
}

// ---- TCP relay of a TCP-only connect ----

void _UpdateTcpServerRelayRequestRStatus(ZoltSessionRecord &s, const sockaddr_in *sender, int32_t result)
{
    for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
        ZoltServerEntry &e = s.servers[k];
        if (!zolt_SameAddr(e.tcp_addr, *sender)) continue;
        if (e.tcp_state == TCP_PRECHECK || e.tcp_state == 12) {
            LogFile(0, "[_UpdateTcpServerRelayRequestRStatus] start nResult[%X] index[%d]\n", (unsigned)result, k);
            if (result == ZOLT_RLY_RECEIVED) {
                e.tcp_state = TCP_ENTRY_RELAY_IN_PROGRESS;
            } else if (result == ZOLT_RLY_READY) {
                e.tcp_state = TCP_ENTRY_READY;
                e.resend_time = 0;
                s.connect.eTCPConnectState = TCP_SERVER_READY;
            }
        } else if (e.tcp_state == TCP_ENTRY_RELAY_IN_PROGRESS) {
            LogFile(0, "[_UpdateTcpServerRelayRequestRStatus] inProgress nResult[%X] index[%d]\n", (unsigned)result, k);
            if (result == ZOLT_RLY_READY) {
                // Asked for the session at once, as a server that is ready
                // straight away; the relay request's resend time would hold
                // the question back for up to 2 s.
                e.tcp_state = TCP_ENTRY_READY;
                e.resend_time = 0;
                s.connect.eTCPConnectState = TCP_SERVER_READY;
            }
        }
        return;
    }
}

bool resendDue(const ZoltServerEntry &e, uint32_t passed)
{
    return e.resend_time == 0 || passed - e.resend_time >= (uint32_t)kTcpResendMs;
}

void _TcpRelaySessionInfoRequestServer(ZoltSessionRecord &s, uint32_t P)
{
    ZoltConnectState &c = s.connect;
    if (c.nPassedMs >= zolt_ServerStepMs()) {
        c.eTCPConnectState = TCP_SESSION_INFO_TIMEOUT;
        return;
    }
    c.nPassedMs += P;
    for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
        ZoltServerEntry &e = s.servers[k];
        if (e.tcp_state != TCP_ENTRY_READY || !resendDue(e, c.nPassedMs)) continue;
        if (c.eTCPConnectState == TCP_INFO_REQUESTED && !e.tcp_chosen) continue;
        if (c.eTCPConnectState == TCP_SERVER_READY) {
            c.eTCPConnectState = TCP_INFO_REQUESTED;
            e.tcp_chosen = 1;
        }
        e.resend_time = c.nPassedMs;
        zolt_StampOnce(&s.times.tcp_rly_session);
        _ZOLT_Send_RLY_Session_Info_Request(e.tcp_socket, &e.tcp_addr, s, 1, 1);
        LogFile(0, "_ZOLT_Send_RLY_Session_Info_Request pSessionInfo->nPassedMs[%d] index[%d]\n", c.nPassedMs, k);
    }
}

int _Task_TcpRelayRequest(PelkTaskEntry *task, uint32_t period, uint16_t, void *arg, int)
{
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    const uint32_t P = period ? period : (uint32_t)kTcpPeriodMs;
    switch (c.eTCPConnectState) {
    case TCP_RELAY_REQUEST:
        if (c.nPassedMs >= zolt_ServerStepMs()) c.eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
        c.nPassedMs += P;
        for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
            ZoltServerEntry &e = s->servers[k];
            if ((e.tcp_state != TCP_PRECHECK && e.tcp_state != 12) || !resendDue(e, c.nPassedMs)) continue;
            e.resend_time = c.nPassedMs;
            zolt_StampOnce(&s->times.tcp_rly_request);
            _ZOLT_SendRLYRequest(e.tcp_socket, &e.tcp_addr, *s, 1);
            LogFile(0, "_ZOLT_SendRLYRequest nPassedMs[%d] index[%d]\n", c.nPassedMs, k);
        }
        break;
    case TCP_RELAY_REQUEST_TIMEOUT:
    case TCP_SESSION_INFO_TIMEOUT:
        LogFile(0, "[_Task_TcpConnect] failed state[%d]\n", c.eTCPConnectState);
        LogFile(0, "[_Task_TcpConnect] failed state[%d]\n", c.eTCPConnectState);
        zolt_SessionTaskEnd(sid, task);
        return -1;
    case TCP_SERVER_READY:
    case TCP_INFO_REQUESTED: _TcpRelaySessionInfoRequestServer(*s, P); break;
    case TCP_RELAY_CONN_SUCCESS:
        LogFile(0, "*** TCP_RELAY_CONN_SUCCESS nTaskId[%X] ***\n", (unsigned)(uintptr_t)task);
        zolt_SessionTaskEnd(sid, task);
        break;
    default: break;
    }
    return 0;
}

// ---- answers of the relay servers ----

void relayResult(int sid, ZoltSessionRecord &s, const ZoltMessage &m, int32_t result, bool long_form)
{
    ZoltConnectState &c = s.connect;
    switch (result) {
    case ZOLT_RLY_RECEIVED:
        if (!long_form) return;
        LogFile(0,
                "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFF9: Server receive the relay request UID[%s] randomID[%u]\n",
                s.uid, s.random_id.value);
        s.partial_allowed = (m.h.flags >> 1) & 1;
        if (m.stream) {
            zolt_StampOnce(&s.times.tcp_rly_r1);
            _UpdateTcpServerRelayRequestRStatus(s, m.src, result);
        } else {
            zolt_StampOnce(&s.times.udp_rly_r1);
            if (c.udp_relay_state == RLY_REQUESTING) c.udp_relay_state = RLY_RECEIVED;
            _UpdateUdpServerRelayRequestRStatus(sid, s, m.src, result);
        }
        return;
    case ZOLT_RLY_MULTI_LOGIN:
        LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFA: This device multi-login\n");
        c.multi_login = 1;
        return;
    case ZOLT_RLY_NOT_SUPPORTED:
        LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFB: This device not support RLY on server\n");
        c.no_relay = 1;
        return;
    case ZOLT_RLY_BUSY:
        LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFC: This device is on RLY requesting by others client\n");
        return;
    case ZOLT_RLY_NO_DEVICE:
        LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFD: No such device with that UID\n");
        return;
    case ZOLT_RLY_SERVER_REFUSED: LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFE: S refuse\n"); return;
    case ZOLT_RLY_DEVICE_REFUSED:
        LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFF: D refuse\n");
        c.device_refused = 1;
        return;
    case ZOLT_RLY_READY:
        if (long_form)
            LogFile(0,
                    "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2, Result=0x0: Ready for RLY, bFlagOnConnect[%d], "
                    "UID[%s], RandomID[%u], state[%d]\n",
                    c.bFlagOnConnect, s.uid, s.random_id.value, s.state);
        else
            LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0x0: Ready for RLY, bFlagOnConnect[%d] eTCPConnectState[%d]\n",
                    c.bFlagOnConnect, c.eTCPConnectState);
        if (m.stream) {
            if (long_form) zolt_StampOnce(&s.times.tcp_rly_r2);
            // The device's security mode comes this way on the TCP relay too.
            if (c.bFlagOnConnect == 1) gDeviceSecureMode = m.h.number;
            if (!long_form) s.partial_allowed = (m.h.flags >> 1) & 1;
            _UpdateTcpServerRelayRequestRStatus(s, m.src, result);
            return;
        }
        if (long_form) zolt_StampOnce(&s.times.udp_rly_r2);
        if (c.bFlagOnConnect == 1) {
            zolt_MeasureRoundTrip(sid);
            if (!long_form || c.udp_relay_state == RLY_REQUESTING || c.udp_relay_state == RLY_RECEIVED) {
                gDeviceSecureMode = m.h.number;
                s.partial_allowed = (m.h.flags >> 1) & 1;
            }
        }
        _UpdateUdpServerRelayRequestRStatus(sid, s, m.src, result);
        return;
    default:
        if (long_form)
            LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=%X: unsupport message tpe from Server\n", (unsigned)result);
        return;
    }
}

}  // namespace

int AddUDPRelayConnectTask(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->connect.udp_relay_state != RLY_NOT_STARTED) return -1;
    s->connect.udp_relay_state = RLY_REQUESTING;
    LogFile(0, "Add udp relay task\n");
    PelkTaskEntry *t =
        pelk_TaskMng_Create(kRelayPeriodMs, zolt_ServerStepMs(), 0, UDPRelayConnectTaskCB, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddUDPRelayConnectTask");
        return -1;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_UDP_RELAY, t);
    return 0;
}

int _TcpRelayRequestStart(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    PelkTaskEntry *t = pelk_TaskMng_Create(kTcpPeriodMs, 0, 0, _Task_TcpRelayRequest, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "_TcpRelayRequestStart");
        return -1;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_TCP, t);
    return 0;
}

void Handle_RelayRequestR(const ZoltMessage &m)
{
    ZoltRelayResultMsg a;
    if (zolt_DecodeRelayResult(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17];
    text(m.src, ip);
    if (!a.has_identity) {
        char uid[21] = {};
        memcpy(uid, a.uid, 20);
        int sid = __Search_OnConnectSessionByUID(uid);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R1 no such session UID[%s]\n", uid);
            return;
        }
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R1, from %s:%d, Result[%X]\n", ip,
                ntohs(m.src->sin_port), (unsigned)a.result);
        relayResult(sid, *s, m, a.result, false);
        return;
    }
    const ZoltRandomID id = fullId(a.random_id, a.partial_mac);
    int connected = __Search_SessionByClientRandomID(&id, 1, 0);
    if (ZoltSessionRecord *c = zolt_SessionAt(connected)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 this session already connected UID[%s]\n", c->uid);
        _ZOLT_Send_RLY_Session_Info_Request(m.sock, m.src, *c, 0, m.stream);
    }
    int sid = __Search_SessionByClientRandomID(&id, 2, 0);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 no such session RandomID[%u]\n", a.random_id);
        return;
    }
    if (s->state >= ZOLT_SESSION_REMOTE_CLOSED) {
        LogFile(0,
                "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 UID[%s] the session is timeout or closed by remote "
                "[%d]\n",
                s->uid, s->state);
        return;
    }
    if (s->state == ZOLT_SESSION_CONNECTED && s->connect.strategy == ZOLT_STRATEGY_SEQUENTIAL) {
        LogFile(0,
                "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 parallel connection is not supported and the session "
                "has been connected!\n");
        return;
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2, from %s:%d\n", ip, ntohs(m.src->sin_port));
    relayResult(sid, *s, m, a.result, true);
}

namespace {

// The UDP or TCP entry of the sender moves to "relay connected".
void entryConnected(ZoltSessionRecord &s, const ZoltMessage &m, bool from_ready)
{
    for (ZoltServerEntry &e : s.servers) {
        if (m.stream) {
            if (zolt_SameAddr(e.tcp_addr, *m.src) && (!from_ready || e.tcp_state == TCP_ENTRY_READY))
                e.tcp_state = TCP_ENTRY_CONNECTED;
        } else if (zolt_SameAddr(e.udp_addr, *m.src) && (!from_ready || e.udp_relay_state == RLY_READY)) {
            e.udp_relay_state = RLY_CONNECTED;
        }
    }
}

// Steps shared by both forms once a slot takes the relay session.
void takeRelaySession(int sid, ZoltSessionRecord &s, const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    if (s.state == ZOLT_SESSION_RESERVED) {
        zolt_MeasureRoundTrip(sid);
        s.state = ZOLT_SESSION_CONNECTED;
        s.mode = ZOLT_MODE_RELAY;
        s.relay_session_id = (uint16_t)info.relay_sid;
        memcpy(s.uid, info.uid, 20);
        s.uid[20] = '\0';
        if (m.h.channel < ZOLT_CHANNELS) s.sent_count[m.h.channel] = s.recv_count[m.h.channel] = 0;
        s.role = isDevice() ? 1 : 0;
    }
}

void sessionInfoLong(const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    char ip[17];
    text(m.src, ip);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, from %s:%d, UID[%.20s], SID[%d]\n", ip,
            ntohs(m.src->sin_port), info.uid, info.relay_sid);
    const ZoltRandomID id = fullId(info.random_id, info.partial_mac);
    const int role = isDevice() ? 1 : 0;
    int sid = __Search_SessionByClientRandomID(&id, 2, role);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
        const bool seq_connected =
            s->state == ZOLT_SESSION_CONNECTED && s->connect.strategy == ZOLT_STRATEGY_SEQUENTIAL;
        if (seq_connected || s->state >= ZOLT_SESSION_REMOTE_CLOSED) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, Already has this same session\n");
            _ZOLT_Send_RLY_Session_InfoR(m.sock, m.src, *s, s->relay_session_id, m.stream);
            entryConnected(*s, m, true);
            return;
        }
    }
    if (isDevice()) {
        if (!isOwnUid(info.uid)) return;
        if (sid < 0) {
            sid = __Get_Free_Session();
            if (sid < 0) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, exceed max session\n");
                return;
            }
            zolt_SessionAt(sid)->random_id = id;
        }
        zolt_SessionAt(sid)->role = 1;
    } else {
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            LogFile(0,
                    "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, __Search_SessionByClientRandomID failed "
                    "RandomID[%u], UID[%.20s]\n",
                    info.random_id, info.uid);
            return;
        }
        ZoltConnectState &c = s->connect;
        if ((!m.stream && c.udp_relay_state == RLY_CONNECTED) ||
            (m.stream && c.eTCPConnectState == TCP_RELAY_CONN_SUCCESS)) {
            LogFile(
                0,
                "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, UID[%s] relay path has already been connected!\n",
                s->uid);
            return;
        }
        if (c.strategy == ZOLT_STRATEGY_SEQUENTIAL && (s->state != ZOLT_SESSION_RESERVED || c.bFlagOnConnect != 1))
            return;
        c.bFlagOnConnect = 2;
        if (!m.stream) {
            if (c.udp_relay_state == RLY_INFO_REQUESTED) c.udp_relay_state = RLY_CONNECTED;
        } else if (c.eTCPConnectState == TCP_INFO_REQUESTED) {
            c.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
            c.nPassedMs = 0;
        }
        entryConnected(*s, m, true);
        s->role = 0;
    }
    ZoltSessionRecord &s = *zolt_SessionAt(sid);
    zolt_StampOnce(m.stream ? &s.times.tcp_rly_ok : &s.times.udp_rly_ok);
    takeRelaySession(sid, s, m, info);
    _ZOLT_Send_RLY_Session_InfoR(m.sock, m.src, s, s.relay_session_id, m.stream);
    s.connect.relay_server_version = m.h.version;
    if (isDevice()) {
        s.partial_allowed = (m.h.flags >> 1) & 1;
        s.peer_version = info.client_version;
        s.peer_protocol_version = info.client_protocol;
        if (info.form >= ZOLT_RLY_INFO_NAT) s.peer_nat_type = info.client_nat;
        _ZOLT_Update_RemoteWANIP(sid, &info.client);
    } else {
        s.peer_version = info.device_version;
        s.peer_protocol_version = info.device_protocol;
        if (info.form >= ZOLT_RLY_INFO_NAT) s.peer_nat_type = info.device_nat;
        _ZOLT_Update_RemoteWANIP(sid, &info.device);
    }
    s.relay_reliable = 1;
    _SetSendPath(m.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, m.sock, m.src);
    if (!isDevice()) SendConnectResult(sid, 0, ZOLT_MODE_RELAY, m.src, m.stream ? 1 : 0);
}

void sessionInfoShort(const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    if (__Search_Session_ByRelaySID(m.src, (uint16_t)info.relay_sid, m.stream ? 1 : 0) >= 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, Already has this same session\n");
        return;
    }
    int sid;
    if (isDevice()) {
        if (!isOwnUid(info.uid)) return;
        sid = __Get_Free_Session();
        if (sid < 0) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, exceed max session\n");
            return;
        }
        ZoltSessionRecord &s = *zolt_SessionAt(sid);
        if (m.stream)
            s.connect.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
        else
            s.connect.udp_relay_state = RLY_CONNECTED;
    } else {
        for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
            if (gSessionInfo[i].state == ZOLT_SESSION_CONNECTED && zolt_SameAddr(gSessionInfo[i].addr, info.device)) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, Already has this same device\n");
                return;
            }
        }
        char uid[21] = {};
        memcpy(uid, info.uid, 20);
        sid = __Search_OnConnectSessionByUID(uid);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            LogFile(
                0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, __Search_OnConnectSessionByUID failed UID[%s]\n",
                uid);
            return;
        }
        ZoltConnectState &c = s->connect;
        if (c.bFlagOnConnect != 1) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, not on connecting [%d]\n", c.bFlagOnConnect);
            return;
        }
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, SID[%d], UDPState[%d]\n", sid,
                c.udp_relay_state);
        if (m.stream) {
            if (c.eTCPConnectState != TCP_INFO_REQUESTED) return;
            c.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
            c.nPassedMs = 0;
        } else {
            if (c.udp_relay_state != RLY_INFO_REQUESTED) return;
            c.udp_relay_state = RLY_CONNECTED;
        }
        c.bFlagOnConnect = 2;
        entryConnected(*s, m, true);
    }
    ZoltSessionRecord &s = *zolt_SessionAt(sid);
    takeRelaySession(sid, s, m, info);
    RandomIDValueUpdate(&s.random_id, 1, 0, 0);
    s.relay_reliable = m.h.version > 9 ? 1 : 0;
    s.connect.relay_server_version = m.h.version;
    _SetSendPath(m.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, m.sock, m.src);
    if (isDevice()) {
        s.partial_allowed = (m.h.flags >> 1) & 1;
        _ZOLT_Update_RemoteWANIP(sid, &info.client);
    } else {
        SendConnectResult(sid, 0, ZOLT_MODE_RELAY, m.src, m.stream ? 1 : 0);
        _ZOLT_Update_RemoteWANIP(sid, &info.device);
    }
}

}  // namespace

void Handle_RelaySessionInfo(const ZoltMessage &m)
{
    ZoltSessionInfoMsg info;
    if (zolt_DecodeSessionInfo(m.payload, m.h.length, info) != 0) {
        zolt_CountDrop();
        return;
    }
    if (info.form >= ZOLT_RLY_INFO_LONG)
        sessionInfoLong(m, info);
    else
        sessionInfoShort(m, info);
}

void Handle_RelayKnock(const ZoltMessage &m)
{
    ZoltRelayKnockMsg k;
    if (zolt_DecodeRelayKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17];
    text(m.src, ip);
    if (k.has_identity)
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_KNOCK2, from %s:%d, UID[%.20s] MyUID[%.20s] RandomID[%u]\n",
                ip, ntohs(m.src->sin_port), k.uid, gMyUID, k.random_id);
    else
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_KNOCK, from %s:%d, UID[%.20s] MyUID[%.20s]\n", ip,
                ntohs(m.src->sin_port), k.uid, gMyUID);
    ZoltRelayResultMsg r;
    memcpy(r.uid, k.uid, 20);
    r.result = ZOLT_RLY_DEVICE_REFUSED;
    if (isOwnUid(k.uid) && !__IsExceedSession()) {
        r.result = 0;
        gbClientRequestSecureSession = m.h.number;
    }
    r.has_identity = k.has_identity;
    r.random_id = k.random_id;
    r.partial_mac = k.partial_mac;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_KNOCK_R_LONG];
    int n = zolt_EncodeRelayResult(buf, sizeof buf, MSG_RLY_KNOCK_R, ZOLT_DIR_DEVICE, r, gMySecureMode);
    sockaddr_in to = *m.src;
    const int relay = gRelayTcpSocket.load();
    if (gbFlagUseTcpSocket.load() && relay >= 0)
        zolt_SendMessage(relay, buf, n, &to, 0, 1);
    else
        zolt_SendMessage(gP2PSocket.load(), buf, n, &to, 0, 0);
}
