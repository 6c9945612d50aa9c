// Hole punching as the message handlers see it: the servers' punch
// messages and the knock handshake (a device answers here; a client's
// connect engine answers for the client), the knock senders, the session
// lookups by identity and the round trip of a session.

#include <arpa/inet.h>
#include <string.h>

#include "byte_io.h"
#include "connect_gate.h"
#include "pelk_addr_class.h"
#include "kestrix.h"
#include "zolt_log_file.h"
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

enum { kLevelNew = 10 };

bool isDevice() { return zolt_ClassicLib().gbDeviceRole != 0; }
bool isOwnUid(const char *uid)
{
    return zolt_ClassicLib().gMyUID[0] != '\0' && memcmp(uid, zolt_ClassicLib().gMyUID, 20) == 0;
}

// Byte 11 of the knock family: a device tells that it has no free session.
uint8_t deviceFlagByte() { return isDevice() && __IsExceedSession() ? ZOLT_NO_FREE_SESSION_FLAG : 0; }

void addrText(const sockaddr_in *a, char ip[17]) { pelk_Net_AddrText(a, ip); }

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
    sendOpening(sock, uid, rid, zolt_ClassicLib().gMySecureMode, deviceFlagByte(), dst);
    sendKnockFamily(sock, MSG_P2P_KNOCK, dst, knockBody(uid, rid, pmac, true), zolt_ClassicLib().gMySecureMode, mark);
}

// A knock to a session's P2P peer goes out on the socket of that path: behind
// a symmetric NAT another socket has another public port, which the peer's
// NAT does not let in. It is how a peer that missed the confirmation of a
// punched path still learns of it.
void knockOnPath(const ZoltSessionRecord &s, const char *uid, const ZoltRandomID *identity, int level)
{
    const int path = s.path_socket[ZOLT_PATH_P2P];
    sendKnockFrom(path >= 0 ? path : zolt_ClassicLib().gP2PSocket.load(), &s.path_addr[ZOLT_PATH_P2P], uid, 0, identity,
                  level);
}

}  // namespace

void _ZOLT_Send_Knock(const sockaddr_in *dst, const char *uid, uint8_t mark, const ZoltRandomID *identity, int level)
{
    sendKnockFrom(zolt_ClassicLib().gP2PSocket.load(), dst, uid, mark, identity, level);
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
    int n = zolt_EncodeKnock(buf, sizeof buf, MSG_P2P_KNOCK, knockBody(uid, id->value, id->value2, true),
                             zolt_ClassicLib().gMySecureMode, 0, 0);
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
    sendOpening(zolt_ClassicLib().gP2PSocket.load(), uid, rid, 0, deviceFlagByte(), dst);
    // The answer carries the own security mode as the knock does: the peer
    // takes the word of either as the mode of this side.
    sendKnockFamily(sock, MSG_P2P_KNOCK_R, dst, knockBody(uid, rid, pmac, true), zolt_ClassicLib().gMySecureMode, 0);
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

// ---- lookups and round trip ----

int __Search_SessionByClientRandomID(const ZoltRandomID *id, int kind, int role)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!id) return -1;
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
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
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!uid) return -1;
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.state == ZOLT_SESSION_CONNECTED && s.role == 0 && strncmp(s.uid, uid, 20) == 0) return i;
    }
    return -1;
}

void _ZOLT_Update_RemoteWANIP(int sid, const sockaddr_in *a)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s && a && s->addr2.sin_port == 0) {
        s->addr2 = *a;
        s->addr2.sin_family = AF_INET;
    }
}

void _ResponseTimeTest(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s) p2pconn::rtt_start(s->rtt_measured, s->rtt_ms, pelk_platform_NowMs());
}

void zolt_ClassicMeasureRoundTrip(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s) p2pconn::rtt_measure(s->rtt_measured, s->rtt_ms, pelk_platform_NowMs());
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
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    return s->rtt_measured == 1 ? zolt_RoundTripAnswer(s->rtt_ms) : 0;
}

int AT(int sid, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return 255;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s ? s->silence : ZOLT_ER_SESSION_ID_INVALID;
}

int XD(void) { return -1; }

// ---- punch messages ----

namespace {

// The device's login datagram towards the server that sent a punch, at
// the predicted port.
void loginTowards(const sockaddr_in *server)
{
    sockaddr_in to = zolt_PredictedAddr(*server);
    char ip[17];
    addrText(&to, ip);
    LogFile(0, "  [MSG_P2P_PUNCH_TO2] _ZOLT_Send_Login1 to %s:%d skt[%d]\n", ip, ntohs(to.sin_port),
            zolt_ClassicLib().gP2PSocket.load());
    _ZOLT_SendDeviceLogin1(zolt_ClassicLib().gP2PSocket.load(), &to, 0);
}

void punchShort(const ZoltMessage &m, const ZoltPunchMsg &p, const p2pconn::PunchTarget &t, bool from_server)
{
    char ip[17], tip[17];
    addrText(m.src, ip);
    addrText(&p.target, tip);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PUNCH_TO1, from %s:%d\n", ip, ntohs(m.src->sin_port));
    LogFile(0, "  [_ZOLT_thread_UDPrecv] Target WAN IP:Port = %s:%d\n", tip, ntohs(p.target.sin_port));
    LogFile(0, "  [_ZOLT_thread_UDPrecv] PUNCH_UID = %.20s\n", p.uid);
    if (!isDevice()) {
        char uid[21] = {};
        memcpy(uid, p.uid, 20);
        int sid = __Search_OnConnectSessionByUID(uid);
        if (!zolt_SessionAt(sid)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PUNCH_TO1, no such session\n");
            return;
        }
        const p2pconn::PunchTarget t = zolt_ClassicPunchTargetOf(p);
        p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                            p2pconn::engine_on_punch(e, now, zolt_Arrival(m, s), t);
                                                        });
        return;
    }
    if (!isOwnUid(p.uid)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] PUNCH_UID  is not same = [%.20s]  MyUID[%.20s] \n", p.uid,
                zolt_ClassicLib().gMyUID);
        return;
    }
    if (from_server) p2pconn::arrange_punch(zolt_ClassicLib().gArranged, t, pelk_platform_NowMs());
    _ZOLT_Send_Knock(&p.target, p.uid, 0, nullptr, 0);
    // The login record goes to servers only, never to a peer.
    if (from_server) loginTowards(m.src);
}

void punchLong(const ZoltMessage &m, const ZoltPunchMsg &p, const p2pconn::PunchTarget &t)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    char ip[17];
    addrText(m.src, ip);
    const char *name = p.form == 3 ? "MSG_P2P_PUNCH_TO3" : "MSG_P2P_PUNCH_TO2";
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, from %s:%d skt[%d]\n", name, ip, ntohs(m.src->sin_port), m.sock);
    // The target's public addresses, then the further ones of the third
    // form, each once (and its local ones, knocked when the LAN is on).
    sockaddr_in list[12];
    int publics = 0;
    const int n = p2pconn::punch_knock_targets(t, lib.gnLANConnectionTimeout.load() != 0, list, &publics);
    for (int i = 0; i < publics; ++i) {
        char a[17];
        addrText(&list[i], a);
        LogFile(0, "  [%s] Target WAN[%d] IP:Port = %s:%d\n", name, i, a, ntohs(list[i].sin_port));
    }
    const ZoltRandomID id = fullId(p.random_id, p.partial_mac);
    const int own = lib.gNat.type.load();
    if (!isDevice()) {
        LogFile(0, "  [%s] MyNAT %d   DeviceNAT %d \n", name, own, (int)p.device_nat);
        int sid = __Search_SessionByClientRandomID(&id, 2, 0);
        if (!zolt_SessionAt(sid)) return;
        p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                            p2pconn::engine_on_punch(e, now, zolt_Arrival(m, s), t);
                                                        });
        return;
    }
    LogFile(0, "  [%s] MyNAT %d   ClientNAT %d\n", name, own, (int)p.client_nat);
    if (!isOwnUid(p.uid)) {
        LogFile(0, "UID %.20s %.20s is not the same\n", p.uid, lib.gMyUID);
        return;
    }
    ZoltSessionRecord *s = zolt_SessionAt(__Search_SessionByClientRandomID(&id, 2, 1));
    if (s) {
        s->peer_nat_type = (uint8_t)p.client_nat;
        const int P = s->connect.UDPP2PConnectState;
        if (s->state >= ZOLT_SESSION_REMOTE_CLOSED || P == P2P_TIMEOUT || P == P2P_SKIPPED) return;
    }
    // The server's instruction: the peers it names may answer.
    p2pconn::arrange_punch(lib.gArranged, t, pelk_platform_NowMs());
    if (s && s->connect.UDPP2PConnectState == P2P_CONNECTED) {
        knockOnPath(*s, p.uid, &id, kLevelNew);
        return;
    }
    const p2ptryport::Plan tp = p2ptryport::plan(p2ptryport::SIDE_DEVICE, own, (int)p.client_nat);
    if (tp.on) {
        LogFile(0, "[Device] Detect NAT type 5: Start try port!\n");
        AddTryPortNode(&id, tp.rounds, list, publics, tp.mode, lib.gMyUID);
        zolt_StartTryPortThread();
    }
    LogFile(0, "  [MSG_P2P_PUNCH_TO2] _ZOLT_Send_Knock \n");
    _ZOLT_Send_Knock(&list[0], p.uid, 0, &id, kLevelNew);
    for (int i = publics; i < n; ++i) _ZOLT_Send_Knock(&list[i], p.uid, 0, &id, kLevelNew);
    if (p.form == 3) {
        LogFile(0, "  [MSG_P2P_PUNCH_TO3] _ZOLT_Send_Knock \n");
        for (int i = 1; i < publics; ++i) _ZOLT_Send_Knock(&list[i], p.uid, 0, &id, kLevelNew);
    }
    loginTowards(m.src);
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
    const p2pconn::PunchTarget t = zolt_ClassicPunchTargetOf(p);
    const bool from_server = m.stream || (isDevice() ? zolt_IsLoginServer(m.src) : zolt_IsKnownServer(m.src));
    // The local-sender test decides only for a punch from no server.
    const bool lan =
        !from_server && isDevice() &&
        pelk_addr_local(zolt_ClassicLib().gLocalNets, pelk_addr_of_v4(m.src->sin_addr.s_addr), pelk_platform_NowMs());
    if (p2pconn::punch_sender(from_server, t, *m.src, lan) == p2pconn::PUNCH_REFUSED) {
        zolt_DropFrom(m, "is no server of ours");
        return;
    }
    if (p.form == 1)
        punchShort(m, p, t, from_server);
    else
        punchLong(m, p, t);
}

void zolt_ClassicArrangeLanPeer(const sockaddr_in *peer)
{
    if (!peer) return;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    p2pconn::arrange_lan_peer(zolt_ClassicLib().gArranged, *peer, pelk_platform_NowMs());
}

void zolt_ClassicResetArrangements(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    p2pconn::arrangements_clear(zolt_ClassicLib().gArranged);
}

// ---- the knock handshake ----

namespace {

// Makes a device's slot connected over the path the sender proved (the
// common step of the knock answer and the confirmation).
void connectSlot(int sid, const ZoltMessage &m, const char *uid, bool always, bool rtt_when_reserved)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    const bool reserved = s->state == ZOLT_SESSION_RESERVED;
    if (!rtt_when_reserved || reserved) zolt_ClassicMeasureRoundTrip(sid);
    const bool priv = IsPrivateIP(m.src->sin_addr.s_addr) != 0;
    if (always || reserved) {
        s->state = ZOLT_SESSION_CONNECTED;
        if (priv) s->mode = ZOLT_MODE_LAN;
        memcpy(s->uid, uid, 20);
        s->uid[20] = '\0';
        if (m.h.channel < ZOLT_CHANNELS) s->sent_count[m.h.channel] = s->recv_count[m.h.channel] = 0;
        s->peer_protocol_version = m.h.version;
        s->partial_allowed = (m.h.flags >> 1) & 1;
        s->role = 1;
    }
    if (priv) {
        _SetSendPath(ZOLT_PATH_LAN, sid, m.sock, m.src);
        s->connect.lan_state = ZOLT_LAN_CONNECTED;
    } else {
        _ZOLT_Update_RemoteWANIP(sid, m.src);
    }
    _SetSendPath(ZOLT_PATH_P2P, sid, m.sock, m.src);
    s->connect.UDPP2PConnectState = P2P_CONNECTED;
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

// The connecting client slot of a short-form message (by UID).
int shortClientSlot(const char *uid20, const char *what)
{
    char uid[21] = {};
    memcpy(uid, uid20, 20);
    if (__Search_SessionByUID(uid) >= 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, Already has this same Device, UID=%.20s\n", what, uid);
        return -1;
    }
    int sid = __Search_OnConnectSessionByUID(uid);
    if (!zolt_SessionAt(sid)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, SID status wrong UID[%.20s]\n", what, uid);
        return -1;
    }
    return sid;
}

p2pconn::KnockIn knockIn(const ZoltKnockMsg &k)
{
    p2pconn::KnockIn in;
    in.uid = k.uid;
    in.random_id = k.random_id;
    in.partial_mac = k.partial_mac;
    in.long_form = k.long_form;
    return in;
}

// A device takes a knock-family message for no connected session only
// where a punch it took (or its own search answer) expects one.
bool expected(const ZoltMessage &m, const ZoltKnockMsg &k)
{
    if (p2pconn::arranged(zolt_ClassicLib().gArranged, knockIn(k), *m.src, pelk_platform_NowMs())) return true;
    zolt_DropFrom(m, "was not arranged");
    return false;
}

// A confirmation that would move a connected session's path: only from an
// address the server's punch for it named, or one its peer holds (its
// direct and local paths, its public address).
bool pathMoveExpected(const ZoltMessage &m, const ZoltKnockMsg &k, const ZoltSessionRecord &s)
{
    const sockaddr_in known[3] = {s.path_addr[ZOLT_PATH_LAN], s.path_addr[ZOLT_PATH_P2P], s.addr2};
    if (p2pconn::path_move_expected(&zolt_ClassicLib().gArranged, knockIn(k), *m.src, known, 3, pelk_platform_NowMs()))
        return true;
    zolt_DropFrom(m, "is no peer of this session");
    return false;
}

// A device's knock answer or confirmation for its slot `s` (null: none yet):
// a connected one's better path, else as a punch arranged it.
bool deviceTakes(const ZoltMessage &m, const ZoltKnockMsg &k, const ZoltSessionRecord *s)
{
    return s && s->state == ZOLT_SESSION_CONNECTED ? pathMoveExpected(m, k, *s) : expected(m, k);
}

// A knock-family message for a client's connect goes to its engine.
template <void (*Input)(p2pconn::Engine &, uint32_t, const p2pconn::Arrival &, const p2pconn::KnockIn &)>
void toConnect(int sid, const ZoltMessage &m, const ZoltKnockMsg &k)
{
    const p2pconn::KnockIn in = knockIn(k);
    p2pconn::driver_record_input<ZoltSessionRecord>(
        zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) { Input(e, now, zolt_Arrival(m, s), in); });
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
        if (!isOwnUid(k.uid) || !expected(m, k)) return;
        // A long form names the client; the short one only its low 16 bits.
        ZoltRandomID id = k.long_form ? fullId(k.random_id, k.partial_mac) : shortId(k.random_id);
        _ZOLT_Send_Knock_R(m.sock, m.src, k.uid, &id, k.long_form ? kLevelNew : 0);
        zolt_ClassicLib().gbClientRequestSecureSession = m.h.number;
        return;
    }
    const int sid = k.long_form ? clientSlot(k) : shortClientSlot(k.uid, "MSG_P2P_KNOCK");
    if (sid >= 0) toConnect<p2pconn::engine_on_knock>(sid, m, k);
}

void Handle_KnockR(const ZoltMessage &m)
{
    ZoltKnockMsg k;
    if (zolt_DecodeKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    if (!isDevice()) {
        int sid;
        if (k.long_form) {
            sid = clientSlot(k);
            if (!zolt_SessionAt(sid)) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R2, SID status wrong UID[%.20s]\n", k.uid);
                LogFile(0, "  [_ZOLT_thread_UDPrecv] SID cannot be found\n");
                return;
            }
        } else {
            sid = shortClientSlot(k.uid, "MSG_P2P_KNOCK_R");
        }
        if (sid >= 0) toConnect<p2pconn::engine_on_knock_answer>(sid, m, k);
        return;
    }
    if (!isOwnUid(k.uid)) return;
    int sid;
    if (k.long_form) {
        const ZoltRandomID id = fullId(k.random_id, k.partial_mac);
        sid = __Search_SessionByClientRandomID(&id, 2, 1);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->connect.UDPP2PConnectState == P2P_CONNECTED) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R2, already has this session ClientRandomID[%u]\n",
                    k.random_id);
            _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, kLevelNew);
            return;
        }
        if (!deviceTakes(m, k, s)) return;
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
        zolt_TryPortReached(sid, m.sock);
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
    if (!expected(m, k)) return;
    sid = deviceSlot(id, "MSG_P2P_KNOCK_R");
    if (sid < 0) return;
    _ZOLT_Send_Knock_RR(m.sock, sid, m.src, k.uid, &id, 0);
    connectSlot(sid, m, k.uid, true, false);
}

void Handle_KnockRR(const ZoltMessage &m)
{
    ZoltKnockMsg k;
    if (zolt_DecodeKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    if (!isDevice()) {
        int sid;
        if (k.long_form) {
            sid = clientSlot(k);
            if (!zolt_SessionAt(sid)) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR2, SID status wrong UID[%.20s]\n", k.uid);
                return;
            }
        } else {
            char uid[21] = {};
            memcpy(uid, k.uid, 20);
            if (__Search_SessionByUID(uid) >= 0) {
                // Connected already: a confirmation from the local network
                // moves the connecting slot's punched path there.
                sid = __Search_OnConnectSessionByUID(uid);
                ZoltSessionRecord *s = zolt_SessionAt(sid);
                if (s && s->connect.bFlagOnConnect == 2 && IsPrivateIP(m.src->sin_addr.s_addr) &&
                    !IsPrivateIP(s->path_addr[ZOLT_PATH_P2P].sin_addr.s_addr))
                    zolt_UpdateSendPathAddress(sid, m.src);
                return;
            }
            sid = shortClientSlot(k.uid, "MSG_P2P_KNOCK_RR");
        }
        if (sid >= 0) toConnect<p2pconn::engine_on_knock_confirm>(sid, m, k);
        return;
    }
    if (!isOwnUid(k.uid)) return;
    if (k.long_form) {
        const ZoltRandomID id = fullId(k.random_id, k.partial_mac);
        int sid = __Search_SessionByClientRandomID(&id, 2, 1);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR2, already has this session ClientRandomID[%u]\n",
                    k.random_id);
            if (s->connect.UDPP2PConnectState == P2P_CONNECTED) return;
        }
        if (!deviceTakes(m, k, zolt_SessionAt(sid))) return;
        sid = deviceSlot(id, "MSG_P2P_KNOCK_RR2");
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) return;
        s->random_id = id;
        s->peer_security_mode = (uint8_t)m.h.number;
        s->relay_session_id = 0;
        connectSlot(sid, m, k.uid, false, true);
        zolt_TryPortReached(sid, m.sock);
        return;
    }
    const ZoltRandomID id = shortId(k.random_id);
    int sid = (uint16_t)k.random_id ? __Search_SessionByClientRandomID(&id, 2, 1) : __Search_Session(m.src);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
        if (!IsPrivateIP(s->path_addr[ZOLT_PATH_P2P].sin_addr.s_addr) && IsPrivateIP(m.src->sin_addr.s_addr) &&
            pathMoveExpected(m, k, *s)) {
            char ip[17];
            addrText(m.src, ip);
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR, Replace with private IP, IP:port=[%s:%d]\n", ip,
                    ntohs(m.src->sin_port));
            zolt_UpdateSendPathAddress(sid, m.src);
        }
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR, already has this session ClientRandomID[%u]\n",
                k.random_id);
        return;
    }
    if (!expected(m, k)) return;
    sid = deviceSlot(id, "MSG_P2P_KNOCK_RR");
    if (sid < 0) return;
    zolt_SessionAt(sid)->relay_session_id = 0;
    connectSlot(sid, m, k.uid, true, false);
}
