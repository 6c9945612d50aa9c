// Hole punching: the P2P request task of a connect, the servers' punch
// messages, the knock handshake on both sides (also after a short-form LAN
// answer), the session lookups by identity and the round trip of a connect.

#include <arpa/inet.h>
#include <string.h>

#include "byte_io.h"
#include "kestrix.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_punch.h"
#include "zolt_punch_msg.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"
#include "zolt_try_port.h"

namespace {

enum { kP2PTaskPeriodMs = 100, kLevelNew = 10, kNatPairTryPort = 5, kNatPairTcp = 6 };

bool isDevice() { return gbDeviceRole != 0; }
bool isOwnUid(const char *uid) { return gMyUID[0] != '\0' && memcmp(uid, gMyUID, 20) == 0; }

// Byte 11 of the knock family: a device tells that it has no free session.
uint8_t deviceFlagByte() { return isDevice() && __IsExceedSession() ? ZOLT_NO_FREE_SESSION_FLAG : 0; }

// Bit 0x200 of bytes 10-11 from a peer of header version 7 or more.
bool peerRefuses(const ZoltMessage &m) { return m.h.version >= 7 && (m.h.flag_byte & ZOLT_NO_FREE_SESSION_FLAG); }

void addrText(const sockaddr_in *a, char ip[17]) { zolt_AddrText(a, ip); }

void sendP2P(uint8_t *buf, int n, const sockaddr_in *to)
{
    if (n <= 0 || !to) return;
    sockaddr_in dst = *to;
    zolt_SendMessage(gP2PSocket.load(), buf, n, &dst, 0, 0);
}

ZoltRandomID fullId(uint32_t a, uint32_t b)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, a, b);
    return id;
}

ZoltRandomID shortId(uint32_t a)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 1, a, 0);
    return id;
}

// ---- senders ----

void sendOpening(int sock, const char *uid, uint32_t random_id, uint16_t word, uint8_t flag_byte, const sockaddr_in *to)
{
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_OPENING_LEN];
    int n = zolt_EncodeOpening(buf, sizeof buf, uid, random_id, word, flag_byte);
    if (n <= 0 || !to) return;
    for (int i = 0; i < 2; ++i) {
        sockaddr_in dst = *to;
        zolt_SendMessage(sock, buf, n, &dst, 0, 0);
    }
}

void sendKnockFamily(int sock, uint16_t type, const sockaddr_in *to, const ZoltKnockMsg &k, uint16_t word, uint8_t mark)
{
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_KNOCK_LONG];
    int n = zolt_EncodeKnock(buf, sizeof buf, type, k, word, deviceFlagByte(), mark);
    if (n <= 0 || !to) return;
    sockaddr_in dst = *to;
    zolt_SendMessage(sock, buf, n, &dst, 0, 0);
}

ZoltKnockMsg knockBody(const char *uid, uint32_t random_id, uint32_t partial_mac, bool long_form)
{
    ZoltKnockMsg k;
    memcpy(k.uid, uid, strnlen(uid, 20));
    k.random_id = random_id;
    k.partial_mac = partial_mac;
    k.long_form = long_form;
    return k;
}

void sendKnockFrom(int sock, const sockaddr_in *dst, const char *uid, uint8_t mark, const ZoltRandomID *identity,
                   int level)
{
    if (!dst || !uid) return;
    uint32_t rid = 0, pmac = 0;
    if (level < kLevelNew) {
        int sid = __Search_OnConnectSessionByUID(uid);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) rid = s->random_id.value;
    } else if (identity) {
        rid = identity->value;
        pmac = identity->value2;
    }
    char ip[17];
    addrText(dst, ip);
    LogFile(0, "  [ZOLT] Send MSG_P2P_KNOCK, skt[%d] to %s:%d, ClientRandomID[%u]\n", sock, ip, ntohs(dst->sin_port),
            rid);
    sendOpening(sock, uid, rid, gMySecureMode, deviceFlagByte(), dst);
    sendKnockFamily(sock, MSG_P2P_KNOCK, dst, knockBody(uid, rid, pmac, true), gMySecureMode, mark);
}

// A knock to a session's P2P peer goes out on the socket of that path: behind
// a symmetric NAT another socket has another public port, which the peer's
// NAT does not let in. It is how a peer that missed the confirmation of a
// punched path still learns of it.
void knockOnPath(const ZoltSessionRecord &s, const char *uid, const ZoltRandomID *identity, int level)
{
    const int path = s.path_socket[ZOLT_PATH_P2P];
    sendKnockFrom(path >= 0 ? path : gP2PSocket.load(), &s.path_addr[ZOLT_PATH_P2P], uid, 0, identity, level);
}

}  // namespace

void _ZOLT_Send_Knock(const sockaddr_in *dst, const char *uid, uint8_t mark, const ZoltRandomID *identity, int level)
{
    sendKnockFrom(gP2PSocket.load(), dst, uid, mark, identity, level);
}

void _ZOLT_Send_Knock_WithRandomID(int sock, const sockaddr_in *dst, const char *uid, const ZoltRandomID *id)
{
    if (!dst || !uid || !id) return;
    char ip[17];
    addrText(dst, ip);
    LogFile(0, "  [ZOLT] Send MSG_P2P_KNOCK, to %s:%d, ClientRandomID[%u]\n", ip, ntohs(dst->sin_port), id->value);
    // The try-port thread sends these; it never takes gSessionLock, so the
    // device's session-limit flag stays with the knocks of the P2P socket.
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_KNOCK_LONG];
    int n = zolt_EncodeKnock(buf, sizeof buf, MSG_P2P_KNOCK, knockBody(uid, id->value, id->value2, true), gMySecureMode,
                             0, 0);
    sockaddr_in to = *dst;
    if (n > 0) zolt_SendMessage(sock, buf, n, &to, 0, 0);
}

void _ZOLT_Send_Knock_R(int sock, const sockaddr_in *dst, const char *uid, const ZoltRandomID *identity, int level)
{
    if (!dst || !uid) return;
    uint32_t rid = 0, pmac = 0;
    if (level >= kLevelNew && identity) {
        rid = identity->value;
        pmac = identity->value2;
    } else if (identity && !isDevice()) {
        rid = identity->value;
    }
    char ip[17];
    addrText(dst, ip);
    LogFile(0, "  [ZOLT] Send MSG_P2P_KNOCK_R, to %s:%d\n", ip, ntohs(dst->sin_port));
    sendOpening(gP2PSocket.load(), uid, rid, 0, deviceFlagByte(), dst);
    // The answer carries the own security mode as the knock does: the peer
    // takes the word of either as the mode of this side.
    sendKnockFamily(sock, MSG_P2P_KNOCK_R, dst, knockBody(uid, rid, pmac, true), gMySecureMode, 0);
}

void _ZOLT_Send_Knock_RR(int sock, int sid, const sockaddr_in *dst, const char *uid, const ZoltRandomID *identity,
                         int level)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (sid < 0 || !s || !dst || !uid) return;
    const bool full = level >= kLevelNew;
    ZoltKnockMsg k = knockBody(uid, identity ? identity->value : 0, full && identity ? identity->value2 : 0, full);
    char ip[17];
    addrText(dst, ip);
    LogFile(0, "  [ZOLT] Send MSG_P2P_KNOCK_RR, to %s:%d\n", ip, ntohs(dst->sin_port));
    sendKnockFamily(sock, MSG_P2P_KNOCK_RR, dst, k, s->peer_security_mode, 0);
}

void _ZOLT_Send_Punch_To(const sockaddr_in *dst, const char *uid, const sockaddr_in *addr)
{
    if (!dst || !uid || !addr || zolt_SameAddr(*dst, *addr)) return;
    ZoltPunchMsg p;
    memcpy(p.uid, uid, strnlen(uid, 20));
    p.form = 1;
    p.target = *addr;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_PUNCH_SHORT];
    sendP2P(buf, zolt_EncodePunch(buf, sizeof buf, p), dst);
}

// ---- lookups and round trip ----

int __Search_SessionByClientRandomID(const ZoltRandomID *id, int kind, int role)
{
    if (!id) return -1;
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
        const ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state == ZOLT_SESSION_FREE) continue;
        if (kind == 0 && s.state != ZOLT_SESSION_RESERVED) continue;
        if (kind == 1 && s.state != ZOLT_SESSION_CONNECTED) continue;
        if (role >= 0 && s.role != role) continue;
        if (RandomIDCompare(&s.random_id, id)) return i;
    }
    return -1;
}

int __Search_SessionByUID(const char *uid)
{
    if (!uid) return -1;
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
        const ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state == ZOLT_SESSION_CONNECTED && s.role == 0 && strncmp(s.uid, uid, 20) == 0) return i;
    }
    return -1;
}

void _ZOLT_Update_RemoteWANIP(int sid, const sockaddr_in *a)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s && a && s->addr2.sin_port == 0) {
        s->addr2 = *a;
        s->addr2.sin_family = AF_INET;
    }
}

void _ResponseTimeTest(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->rtt_measured == 2) return;
    s->rtt_measured = 2;
    s->rtt_ms = pelk_platform_NowMs();
}

void zolt_MeasureRoundTrip(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->rtt_measured != 2) return;
    s->rtt_ms = pelk_platform_NowMs() - s->rtt_ms;
    s->rtt_measured = 1;
}

int zolt_RoundTripAnswer(uint32_t ms)
{
    if (ms > 1000) return 500;
    if (ms < 3) return 10;
    return (int)ms + 10;
}

int RT(int sid, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    return s->rtt_measured == 1 ? zolt_RoundTripAnswer(s->rtt_ms) : 0;
}

int AT(int sid, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return 255;
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? s->silence : ZOLT_ER_SESSION_ID_INVALID;
}

int XD(void) { return -1; }

uint16_t zolt_PredictedPort(int list_port, uint32_t now_ms, bool clock_ok, uint32_t extend)
{
    const uint32_t base = list_port >= 0 ? (uint32_t)list_port + 1 : 10002u;
    const uint32_t t = clock_ok ? (now_ms % 60) * 5 : 75;
    return (uint16_t)(base + ((extend % 5) + t) % 300);
}

// ---- P2P request and its task ----

namespace {

// The address a request to `server` also goes to (port prediction).
sockaddr_in predicted(const sockaddr_in &server)
{
    sockaddr_in listed;
    int port = zolt_FindServerByIp(server.sin_addr.s_addr, &listed) ? ntohs(listed.sin_port) : -1;
    uint32_t now = pelk_platform_NowMs();
    sockaddr_in to = server;
    to.sin_port = htons(zolt_PredictedPort(port, now, now != 0xFFFFFFFFu, gServerPortExt));
    return to;
}

void sendP2PRequest(uint8_t version, const sockaddr_in &server, const ZoltSessionRecord &s)
{
    ZoltP2PRequestMsg r;
    memcpy(r.uid, s.uid, 20);
    const int level = s.connect.peer_msg_level;
    r.form = level < kLevelNew ? ZOLT_P2P_REQUEST_SHORT : version > 10 ? ZOLT_P2P_REQUEST_LONG : ZOLT_P2P_REQUEST_MID;
    ZoltLocalNetworkInfo info = zolt_LocalNetwork();
    if (info.valid && gnLANConnectionTimeout.load() != 0)
        for (int k = 0; k < 4; ++k) r.local[k] = info.local[k];
    r.random_id = s.random_id.value;
    r.partial_mac = s.random_id.value2;
    r.nat = (uint32_t)gMyNatType.load();
    for (int k = 0; k < 8; ++k) {
        r.wan[k] = __MyWanAddr2[k];
        r.wan_params[k] = __MyWanAddr2Param[k];
    }
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_P2P_REQUEST_LONG];
    int n = zolt_EncodeP2PRequest(buf, sizeof buf, r);
    char ip[17];
    addrText(&server, ip);
    LogFile(0, "  [Send MSG_P2P_REQUEST] ClientRandomID: %d  MyNAT %d to %s:%d skt[%d] \n", (int)r.random_id,
            (int)r.nat, ip, ntohs(server.sin_port), gP2PSocket.load());
    sendP2P(buf, n, &server);
    sockaddr_in second = predicted(server);
    sendP2P(buf, n, &second);
    ++gServerPortExt;
}

int natPair(const ZoltSessionRecord &s) { return (int)s.peer_nat_type + gMyNatType.load(); }

int UDPP2PConnectTaskCB(PelkTaskEntry *task, uint32_t period, uint16_t, void *arg, int expired)
{
    int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    if (!s) return 0;
    ZoltConnectState &c = s->connect;
    if (expired) {
        if (c.UDPP2PConnectState != P2P_CONNECTED) c.UDPP2PConnectState = P2P_TIMEOUT;
        SessionTaskDeleteNode(&s->tasks, task, 0);
        return 0;
    }
    if (c.UDPP2PConnectState == P2P_CONNECTED) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    bool send = c.punch_received == 0 || (c.punch_received == 1 && c.p2p_elapsed % 500 == 0);
    c.p2p_elapsed += period ? period : (uint32_t)kP2PTaskPeriodMs;
    if (!send) return 0;
    if (natPair(*s) != kNatPairTryPort) {
        for (const ZoltServerEntry &e : s->servers) {
            if (e.udp_addr.sin_addr.s_addr == 0 || e.udp_addr.sin_port == 0) continue;
            if (e.server_version < 10 && c.peer_msg_level >= kLevelNew) continue;
            char ip[17];
            addrText(&e.udp_addr, ip);
            LogFile(0, "[ZOLT_Connect] Send MSG_P2P_REQUEST to (%s:%d)\n", ip, ntohs(e.udp_addr.sin_port));
            sendP2PRequest(e.server_version, e.udp_addr, *s);
        }
        return 0;
    }
    // Cone and symmetric NAT: one server introduces the peers, so that the
    // port guesses follow one punch.
    sockaddr_in first;
    if (c.vpg_index < 0 || zolt_ServerListCopy(c.vpg_index, &first, 1) != 1) return 0;
    uint8_t version = 0;
    for (const ZoltServerEntry &e : s->servers)
        if (zolt_SameAddr(e.udp_addr, first)) version = e.server_version;
    char ip[17];
    addrText(&first, ip);
    LogFile(0, "[ZOLT_Connect] Send MSG_P2P_REQUEST to (%s:%d) skt[%d]\n", ip, ntohs(first.sin_port),
            gP2PSocket.load());
    sendP2PRequest(version, first, *s);
    return 0;
}

}  // namespace

int AddUDPP2PConnectTask(int sid, uint32_t default_lifetime_ms)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    ZoltConnectState &c = s->connect;
    const int pair = natPair(*s);
    const int32_t timeout = (int32_t)gnP2PConnectionTimeout.load();
    if (timeout == 0 || (c.peer_msg_level < kLevelNew && (pair == kNatPairTryPort || pair == kNatPairTcp))) {
        c.UDPP2PConnectState = P2P_SKIPPED;
        return 0;
    }
    zolt_StampOnce(&s->times.p2p_request);
    const ZoltServerEntry &first = s->servers[0];
    if (first.udp_addr.sin_port != 0) sendP2PRequest(first.server_version, first.udp_addr, *s);
    LogFile(0, "Add P2P task!\n");
    c.UDPP2PConnectState = P2P_PUNCHING;
    c.p2p_elapsed = 0;
    uint32_t lifetime = pair == kNatPairTcp ? 400u : timeout > 0 ? (uint32_t)timeout : default_lifetime_ms;
    PelkTaskEntry *t = pelk_TaskMng_Create(kP2PTaskPeriodMs, lifetime, 0, UDPP2PConnectTaskCB, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddUDPP2PConnectTask");
        return -1;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_HOLE_PUNCH, t);
    return 0;
}

// ---- punch messages ----

namespace {

// The device's login datagram towards the server that sent a punch, at
// the predicted port.
void loginTowards(const sockaddr_in *server)
{
    sockaddr_in to = predicted(*server);
    char ip[17];
    addrText(&to, ip);
    LogFile(0, "  [MSG_P2P_PUNCH_TO2] _ZOLT_Send_Login1 to %s:%d skt[%d]\n", ip, ntohs(to.sin_port), gP2PSocket.load());
    _ZOLT_SendDeviceLogin1(gP2PSocket.load(), &to, 0);
    ++gServerPortExt;
}

void punchShort(const ZoltMessage &m, const ZoltPunchMsg &p, bool from_server)
{
    char ip[17], tip[17];
    addrText(m.src, ip);
    addrText(&p.target, tip);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PUNCH_TO1, from %s:%d\n", ip, ntohs(m.src->sin_port));
    LogFile(0, "  [_ZOLT_thread_UDPrecv] Target WAN IP:Port = %s:%d\n", tip, ntohs(p.target.sin_port));
    LogFile(0, "  [_ZOLT_thread_UDPrecv] PUNCH_UID = %.20s\n", p.uid);
    if (isDevice()) {
        if (!isOwnUid(p.uid)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] PUNCH_UID  is not same = [%.20s]  MyUID[%.20s] \n", p.uid, gMyUID);
            return;
        }
    } else {
        char uid[21] = {};
        memcpy(uid, p.uid, 20);
        int sid = __Search_OnConnectSessionByUID(uid);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PUNCH_TO1, no such session\n");
            return;
        }
        if (s->connect.bFlagOnConnect == 1) _ResponseTimeTest(sid);
        s->connect.punch_received = 1;
        if (s->random_id.kind != 1) RandomIDValueUpdate(&s->random_id, 1, s->random_id.value, 0);
        zolt_StampOnce(&s->times.punch);
    }
    _ZOLT_Send_Knock(&p.target, p.uid, 0, nullptr, 0);
    // The login record goes to servers only, never to a peer.
    if (isDevice() && from_server) loginTowards(m.src);
}

void punchLong(const ZoltMessage &m, const ZoltPunchMsg &p)
{
    char ip[17];
    addrText(m.src, ip);
    const char *name = p.form == 3 ? "MSG_P2P_PUNCH_TO3" : "MSG_P2P_PUNCH_TO2";
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, from %s:%d skt[%d]\n", name, ip, ntohs(m.src->sin_port), m.sock);
    // The target's public addresses, then the further ones of the third form.
    sockaddr_in list[8];
    int n = 0;
    list[n++] = p.target;
    for (int k = 0; p.form == 3 && k < 8 && n < 8; ++k) {
        if (p.extra[k].sin_addr.s_addr == 0) break;
        bool held = false;
        for (int i = 0; i < n; ++i) held = held || zolt_SameAddr(list[i], p.extra[k]);
        if (!held) list[n++] = p.extra[k];
    }
    for (int i = 0; i < n; ++i) {
        char t[17];
        addrText(&list[i], t);
        LogFile(0, "  [%s] Target WAN[%d] IP:Port = %s:%d\n", name, i, t, ntohs(list[i].sin_port));
    }
    const ZoltRandomID id = fullId(p.random_id, p.partial_mac);
    const int own = gMyNatType.load();
    uint8_t level = kLevelNew;
    if (isDevice()) {
        LogFile(0, "  [%s] MyNAT %d   ClientNAT %d\n", name, own, (int)p.client_nat);
        if (!isOwnUid(p.uid)) {
            LogFile(0, "UID %.20s %.20s is not the same\n", p.uid, gMyUID);
            return;
        }
        int sid = __Search_SessionByClientRandomID(&id, 2, 1);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            s->peer_nat_type = (uint8_t)p.client_nat;
            const int P = s->connect.UDPP2PConnectState;
            if (s->state >= ZOLT_SESSION_REMOTE_CLOSED || P == P2P_TIMEOUT || P == P2P_SKIPPED) return;
            if (P == P2P_CONNECTED) {
                knockOnPath(*s, p.uid, &id, kLevelNew);
                return;
            }
        }
        if ((int)p.client_nat + own == kNatPairTryPort) {
            LogFile(0, "[Device] Detect NAT type 5: Start try port!\n");
            const bool cone = own == ZOLT_NAT_CONE;
            AddTryPortNode(&id, cone ? 3 : 1, list, n, cone ? ZOLT_TRY_PORT_GUESS : ZOLT_TRY_PORT_SOCKETS, gMyUID);
            zolt_StartTryPortThread();
        }
    } else {
        LogFile(0, "  [%s] MyNAT %d   DeviceNAT %d \n", name, own, (int)p.device_nat);
        int sid = __Search_SessionByClientRandomID(&id, 2, 0);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) return;
        const int P = s->connect.UDPP2PConnectState;
        if (s->state >= ZOLT_SESSION_REMOTE_CLOSED || P == P2P_TIMEOUT || P == P2P_SKIPPED) return;
        level = s->connect.peer_msg_level;
        if (P == P2P_CONNECTED) {
            knockOnPath(*s, p.uid, &id, level);
            return;
        }
        if (s->connect.bFlagOnConnect == 1) _ResponseTimeTest(sid);
        s->connect.punch_received = 1;
        memcpy(s->connect.punch_wan, list, sizeof(sockaddr_in) * (size_t)n);
        memcpy(s->connect.punch_lan, p.local, sizeof s->connect.punch_lan);
        memcpy(s->connect.punch_params, p.params, sizeof s->connect.punch_params);
        zolt_StampOnce(&s->times.punch);
        if ((int)p.device_nat + own == kNatPairTryPort) {
            LogFile(0, "[Client] Detect NAT type 5: Start try port!\n");
            const bool symmetric = own == ZOLT_NAT_SYMMETRIC;
            AddTryPortNode(&id, symmetric ? 1 : 3, list, n, symmetric ? ZOLT_TRY_PORT_SOCKETS : ZOLT_TRY_PORT_GUESS,
                           p.uid);
            zolt_StartTryPortThread();
        } else {
            LogFile(0, "Detected NAT type is not 5!\n");
        }
        level = kLevelNew;
    }
    // Every address the message names is knocked at once, at most: the
    // public ones of the list (up to 8) and the 4 local ones.
    LogFile(0, "  [MSG_P2P_PUNCH_TO2] _ZOLT_Send_Knock \n");
    _ZOLT_Send_Knock(&p.target, p.uid, 0, &id, level);
    sockaddr_in knocked[8 + 4];
    int k = 0;
    knocked[k++] = p.target;
    if (gnLANConnectionTimeout.load() != 0) {
        for (const sockaddr_in &a : p.local) {
            bool held = a.sin_port == 0;
            for (int i = 0; i < k; ++i) held = held || zolt_SameAddr(knocked[i], a);
            if (held) continue;
            knocked[k++] = a;
            _ZOLT_Send_Knock(&a, p.uid, 0, &id, level);
        }
    }
    if (p.form == 3) {
        LogFile(0, "  [MSG_P2P_PUNCH_TO3] _ZOLT_Send_Knock \n");
        for (int i = 1; i < n; ++i) {
            bool held = false;
            for (int j = 0; j < k; ++j) held = held || zolt_SameAddr(knocked[j], list[i]);
            if (held) continue;
            knocked[k++] = list[i];
            _ZOLT_Send_Knock(&list[i], p.uid, 0, &id, level);
        }
    }
    if (isDevice()) loginTowards(m.src);
}

}  // namespace

void Handle_PunchTo(const ZoltMessage &m)
{
    ZoltPunchMsg p;
    if (zolt_DecodePunch(m.payload, m.h.length, p) != 0) {
        zolt_CountDrop();
        return;
    }
    // Punch instructions are taken from the servers only (a device's own
    // group, or any server a client talks to): from anyone else they would
    // make this host knock, and guess ports, at addresses of a stranger's
    // choice. A client on the local network that found a device by the
    // short search answer asks it to knock back at the client itself.
    const bool from_server = m.stream || (isDevice() ? zolt_IsLoginServer(m.src) : zolt_IsKnownServer(m.src));
    const bool lan_peer =
        p.form == 1 && isDevice() && IsPrivateIP(m.src->sin_addr.s_addr) && zolt_SameAddr(p.target, *m.src);
    if (!from_server && !lan_peer) {
        char ip[17];
        addrText(m.src, ip);
        LogFile(0, "[_ZOLT_Packet_Handler] type[0x%X] from %s:%d is no server of ours, dropped\n", m.h.type, ip,
                ntohs(m.src->sin_port));
        zolt_CountDrop();
        return;
    }
    if (p.form == 1)
        punchShort(m, p, from_server);
    else
        punchLong(m, p);
}

void zolt_StartLanKnock(int sid, const sockaddr_in *device, const sockaddr_in *seen)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !device) return;
    _ResponseTimeTest(sid);
    if (seen) _ZOLT_Send_Punch_To(device, s->uid, seen);
    _ZOLT_Send_Knock(device, s->uid, 0, nullptr, 0);
}

// ---- the knock handshake ----

namespace {

// Makes the slot connected over the path the sender proved (the common
// step of the knock answer and the confirmation).
void connectSlot(int sid, const ZoltMessage &m, const char *uid, bool always, bool rtt_when_reserved)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    const bool reserved = s->state == ZOLT_SESSION_RESERVED;
    if (!rtt_when_reserved || reserved) zolt_MeasureRoundTrip(sid);
    const bool priv = IsPrivateIP(m.src->sin_addr.s_addr) != 0;
    if (always || reserved) {
        s->state = ZOLT_SESSION_CONNECTED;
        if (priv) s->mode = ZOLT_MODE_LAN;
        memcpy(s->uid, uid, 20);
        s->uid[20] = '\0';
        if (m.h.channel < ZOLT_CHANNELS) s->sent_count[m.h.channel] = s->recv_count[m.h.channel] = 0;
        s->peer_protocol_version = m.h.version;
        s->partial_allowed = (m.h.flags >> 1) & 1;
        s->role = isDevice() ? 1 : 0;
    }
    if (priv) {
        _SetSendPath(ZOLT_PATH_LAN, sid, m.sock, m.src);
        s->connect.lan_state = ZOLT_LAN_CONNECTED;
    } else {
        _ZOLT_Update_RemoteWANIP(sid, m.src);
    }
    _SetSendPath(ZOLT_PATH_P2P, sid, m.sock, m.src);
    s->connect.UDPP2PConnectState = P2P_CONNECTED;
    if (!isDevice()) SendConnectResult(sid, 0, priv ? ZOLT_MODE_LAN : ZOLT_MODE_P2P, nullptr, 0);
}

// A try-port socket that carried the handshake stays with the session; the
// session's try-port node is done.
void keepTryPortSocket(int sid, int sock)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    if (sock != gP2PSocket.load()) RefTryPortSkt(sock);
    ReleaseTryPortNode(s);
}

void refused(ZoltSessionRecord *s, const ZoltMessage &m, const char *what)
{
    LogFile(0, "%s pheader->Flag[%X] != [%X], res[%X]\n", what, (unsigned)cms::load_le16(m.msg + 10), 0x200u,
            (unsigned)(cms::load_le16(m.msg + 10) & 0x200));
    s->connect.device_refused = 1;
    s->peer_protocol_version = m.h.version;
}

// A client takes the device's knock answer or confirmation: unless the
// device says it has no free session, the slot is the device's answered
// connect with the device's security word.
bool takeAnswer(ZoltSessionRecord *s, const ZoltMessage &m, const char *what)
{
    if (peerRefuses(m)) {
        refused(s, m, what);
        return false;
    }
    s->connect.bFlagOnConnect = 2;
    gDeviceSecureMode = m.h.number;
    s->peer_security_mode = (uint8_t)m.h.number;
    s->role = 0;
    return true;
}

// A short-form answer to our knock: from version 8 on, the random ID it
// carries (when any) must be ours, and the peer must not refuse us.
bool shortAnswerAccepted(ZoltSessionRecord *s, const ZoltMessage &m, const ZoltKnockMsg &k, const char *what)
{
    const uint16_t got = (uint16_t)k.random_id;
    if (m.h.version >= 8 && got != 0 && got != (uint16_t)s->random_id.value) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, Incorrect random ID [%d]-[%d]\n", what, got,
                (int)(uint16_t)s->random_id.value);
        return false;
    }
    if (peerRefuses(m)) {
        refused(s, m, what);
        return false;
    }
    return true;
}

// A device's slot for a peer: the one with this identity, else a new one.
int deviceSlot(const ZoltRandomID &id, const char *what)
{
    int sid = __Search_SessionByClientRandomID(&id, 2, 1);
    if (sid >= 0) return sid;
    sid = __Get_Free_Session();
    if (sid < 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, exceed max session\n", what);
        return -1;
    }
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    s->role = 1;
    s->random_id = id;
    s->connect.start_ms = pelk_platform_NowMs();
    return sid;
}

// A client's connecting slot of the identity in a long-form knock; a
// session that went to the short ID after a short-form punch is found by
// its low 16 bits (the peer sends a partial MAC of 0 then).
int clientSlot(const ZoltKnockMsg &k)
{
    ZoltRandomID id = fullId(k.random_id, k.partial_mac);
    int sid = __Search_SessionByClientRandomID(&id, 2, 0);
    if (sid < 0 && k.partial_mac == 0) {
        ZoltRandomID sid16 = shortId(k.random_id);
        sid = __Search_SessionByClientRandomID(&sid16, 2, 0);
    }
    return sid;
}

bool p2pDead(const ZoltSessionRecord &s)
{
    const int P = s.connect.UDPP2PConnectState;
    return s.state >= ZOLT_SESSION_REMOTE_CLOSED || P == P2P_TIMEOUT || P == P2P_SKIPPED;
}

// The connecting client slot of a short-form message (by UID).
int shortClientSlot(const char *uid20, const char *what, bool need_knocking)
{
    char uid[21] = {};
    memcpy(uid, uid20, 20);
    if (__Search_SessionByUID(uid) >= 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, Already has this same Device, UID=%.20s\n", what, uid);
        return -1;
    }
    int sid = __Search_OnConnectSessionByUID(uid);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, SID status wrong UID[%.20s]\n", what, uid);
        return -1;
    }
    if (need_knocking && s->connect.lan_state != ZOLT_LAN_KNOCKING && s->connect.UDPP2PConnectState != P2P_PUNCHING) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, status wrong [%d]\n", what, s->connect.bFlagOnConnect);
        return -1;
    }
    return sid;
}

void clientKnock(const ZoltMessage &m, int sid, int level)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || p2pDead(*s) || s->connect.lan_state == ZOLT_LAN_CONNECTED) return;
    if (s->connect.UDPP2PConnectState == P2P_CONNECTED) {
        _ZOLT_Send_Knock_R(m.sock, m.src, s->uid, &s->random_id, s->connect.peer_msg_level);
        return;
    }
    if (peerRefuses(m)) {
        refused(s, m, "MSG_P2P_KNOCK2");
        zolt_StampOnce(&s->times.knock_sent);
        return;
    }
    _ResponseTimeTest(sid);
    zolt_StampOnce(&s->times.knock_sent);
    _ZOLT_Send_Knock_R(m.sock, m.src, s->uid, &s->random_id, level);
    gDeviceSecureMode = m.h.number;
    zolt_StampOnce(&s->times.knock_r_sent);
}

}  // namespace

void Handle_Knock(const ZoltMessage &m)
{
    ZoltKnockMsg k;
    if (zolt_DecodeKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    if (isDevice()) {
        if (!isOwnUid(k.uid)) return;
        // A long form names the client; the short one only its low 16 bits.
        ZoltRandomID id = k.long_form ? fullId(k.random_id, k.partial_mac) : shortId(k.random_id);
        _ZOLT_Send_Knock_R(m.sock, m.src, k.uid, &id, k.long_form ? kLevelNew : 0);
        gbClientRequestSecureSession = m.h.number;
        return;
    }
    if (k.long_form) {
        int sid = clientSlot(k);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s) clientKnock(m, sid, s->connect.peer_msg_level);
        return;
    }
    int sid = shortClientSlot(k.uid, "MSG_P2P_KNOCK", true);
    if (sid >= 0) clientKnock(m, sid, 0);
}

void Handle_KnockR(const ZoltMessage &m)
{
    ZoltKnockMsg k;
    if (zolt_DecodeKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    if (isDevice()) {
        if (!isOwnUid(k.uid)) return;
        int sid;
        if (k.long_form) {
            const ZoltRandomID id = fullId(k.random_id, k.partial_mac);
            sid = __Search_SessionByClientRandomID(&id, 2, 1);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (s && s->connect.UDPP2PConnectState == P2P_CONNECTED) {
                LogFile(0,
                        "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R2, already has this session ClientRandomID[%u]\n",
                        k.random_id);
                _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, kLevelNew);
                return;
            }
            sid = deviceSlot(id, "MSG_P2P_KNOCK_R2");
            if (sid < 0) return;
            ZoltSessionRecord *d = zolt_SessionAt(sid);
            d->peer_security_mode = (uint8_t)m.h.number;
            // A client's answer that names a mode (ours do) is this session's
            // own request: when the device's NAT dropped every knock of the
            // client, the process-wide request would be stale or cleared.
            if (m.h.number != 0) d->security_recorded = 1;
            d->random_id = id;
            connectSlot(sid, m, k.uid, false, false);
            _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, kLevelNew);
            keepTryPortSocket(sid, m.sock);
            return;
        }
        // Short form: the 16-bit ID, or the sender's address for ID 0.
        const ZoltRandomID id = shortId(k.random_id);
        sid = (uint16_t)k.random_id ? __Search_SessionByClientRandomID(&id, 2, 1) : __Search_Session(m.src);
        if (sid >= 0) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R, already has this session ClientRandomID[%u]\n",
                    k.random_id);
            _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, 0);
            return;
        }
        sid = deviceSlot(id, "MSG_P2P_KNOCK_R");
        if (sid < 0) return;
        _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, 0);
        connectSlot(sid, m, k.uid, true, false);
        return;
    }
    // Client.
    if (k.long_form) {
        int sid = clientSlot(k);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R2, SID status wrong UID[%.20s]\n", k.uid);
            LogFile(0, "  [_ZOLT_thread_UDPrecv] SID cannot be found\n");
            return;
        }
        if (p2pDead(*s)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] Flag[%u] UDPP2PConnectState[%d]\n", s->state,
                    s->connect.UDPP2PConnectState);
            return;
        }
        zolt_StampOnce(&s->times.knock_r_recv);
        if (s->connect.UDPP2PConnectState == P2P_CONNECTED) {
            _ZOLT_Send_Knock_RR(m.sock, sid, m.src, s->uid, &s->random_id, s->connect.peer_msg_level);
            return;
        }
        if (!takeAnswer(s, m, "MSG_P2P_KNOCK_R2")) return;
        connectSlot(sid, m, k.uid, false, false);
        _ZOLT_Send_Knock_RR(m.sock, sid, m.src, s->uid, &s->random_id, s->connect.peer_msg_level);
        keepTryPortSocket(sid, m.sock);
        return;
    }
    int sid = shortClientSlot(k.uid, "MSG_P2P_KNOCK_R", false);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    if (s->connect.bFlagOnConnect == 0 ||
        (s->connect.lan_state != ZOLT_LAN_KNOCKING && s->connect.UDPP2PConnectState != P2P_PUNCHING)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R, status wrong [%d]-[%d]\n", s->connect.bFlagOnConnect,
                s->connect.UDPP2PConnectState);
        return;
    }
    if (s->random_id.kind != 1) RandomIDValueUpdate(&s->random_id, 1, s->random_id.value, 0);
    zolt_StampOnce(&s->times.knock_r_recv);
    if (s->connect.bFlagOnConnect == 2) {
        _ZOLT_Send_Knock_RR(m.sock, sid, m.src, s->uid, &s->random_id, 0);
        return;
    }
    if (!shortAnswerAccepted(s, m, k, "MSG_P2P_KNOCK_R")) return;
    s->connect.bFlagOnConnect = 2;
    _ZOLT_Send_Knock_RR(m.sock, sid, m.src, s->uid, &s->random_id, 0);
    s->relay_session_id = 0;
    connectSlot(sid, m, k.uid, true, false);
}

void Handle_KnockRR(const ZoltMessage &m)
{
    ZoltKnockMsg k;
    if (zolt_DecodeKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    if (isDevice()) {
        if (!isOwnUid(k.uid)) return;
        if (k.long_form) {
            const ZoltRandomID id = fullId(k.random_id, k.partial_mac);
            int sid = __Search_SessionByClientRandomID(&id, 2, 1);
            if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
                LogFile(0,
                        "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR2, already has this session ClientRandomID[%u]\n",
                        k.random_id);
                if (s->connect.UDPP2PConnectState == P2P_CONNECTED) return;
            }
            sid = deviceSlot(id, "MSG_P2P_KNOCK_RR2");
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (!s) return;
            s->random_id = id;
            s->peer_security_mode = (uint8_t)m.h.number;
            s->relay_session_id = 0;
            connectSlot(sid, m, k.uid, false, true);
            keepTryPortSocket(sid, m.sock);
            return;
        }
        const ZoltRandomID id = shortId(k.random_id);
        int sid = (uint16_t)k.random_id ? __Search_SessionByClientRandomID(&id, 2, 1) : __Search_Session(m.src);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            if (!IsPrivateIP(s->path_addr[ZOLT_PATH_P2P].sin_addr.s_addr) && IsPrivateIP(m.src->sin_addr.s_addr)) {
                char ip[17];
                addrText(m.src, ip);
                LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR, Replace with private IP, IP:port=[%s:%d]\n",
                        ip, ntohs(m.src->sin_port));
                _UpdateSendPathAddres(sid, m.src);
            }
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR, already has this session ClientRandomID[%u]\n",
                    k.random_id);
            return;
        }
        sid = deviceSlot(id, "MSG_P2P_KNOCK_RR");
        if (sid < 0) return;
        zolt_SessionAt(sid)->relay_session_id = 0;
        connectSlot(sid, m, k.uid, true, false);
        return;
    }
    // Client.
    if (k.long_form) {
        int sid = clientSlot(k);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s || s->state >= ZOLT_SESSION_REMOTE_CLOSED) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR2, SID status wrong UID[%.20s]\n", k.uid);
            return;
        }
        if (s->connect.UDPP2PConnectState != P2P_PUNCHING) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] P2P of RandomID[%u] is connected\n", k.random_id);
            return;
        }
        if (!takeAnswer(s, m, "MSG_P2P_KNOCK_RR2")) return;
        zolt_StampOnce(&s->times.knock_rr_recv);
        s->relay_session_id = 0;
        connectSlot(sid, m, k.uid, false, true);
        keepTryPortSocket(sid, m.sock);
        return;
    }
    char uid[21] = {};
    memcpy(uid, k.uid, 20);
    if (__Search_SessionByUID(uid) >= 0) {
        int sid = __Search_OnConnectSessionByUID(uid);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->connect.bFlagOnConnect == 2 && IsPrivateIP(m.src->sin_addr.s_addr) &&
            !IsPrivateIP(s->path_addr[ZOLT_PATH_P2P].sin_addr.s_addr))
            _UpdateSendPathAddres(sid, m.src);
        return;
    }
    int sid = shortClientSlot(k.uid, "MSG_P2P_KNOCK_RR", true);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->connect.bFlagOnConnect != 1) return;
    if (!shortAnswerAccepted(s, m, k, "MSG_P2P_KNOCK_RR")) return;
    zolt_StampOnce(&s->times.knock_rr_recv);
    s->relay_session_id = 0;
    connectSlot(sid, m, k.uid, true, false);
}
