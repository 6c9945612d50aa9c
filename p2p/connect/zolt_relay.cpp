// Relay as the message handlers see it: the relay servers' answers to a
// client's requests and their session information (a client's connect
// engine takes its own; a device takes its side here), and the device's
// answer to a relay knock.

#include <arpa/inet.h>
#include <string.h>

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
#include "zolt_relay_msg.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

void text(const sockaddr_in *a, char ip[17]) { pelk_Net_AddrText(a, ip); }
bool isDevice() { return zolt_ClassicLib().gbDeviceRole != 0; }
bool isOwnUid(const char *uid)
{
    // An empty own UID never matches. Otherwise exactly 20 bytes are compared.
    return zolt_ClassicLib().gMyUID[0] != '\0' && memcmp(uid, zolt_ClassicLib().gMyUID, 20) == 0;
}

// A relay server's word comes from a server of the device's list, over UDP
// or a TCP connection the library made: to a device (its knock, the session
// information that makes the session) from its own, to a client from the
// servers of the device it connects to.
bool fromServerOf(const char *uid, const ZoltMessage &m)
{
    // Stream messages pass without a list check. A UDP message passes only from a server on the
    // list of the given UID; any other sender is logged through zolt_DropFrom and refused.
    if (m.stream || zolt_IsServerOf(uid, m.src)) return true;
    zolt_DropFrom(m, "is no server of ours");
    return false;
}
bool fromOwnServer(const ZoltMessage &m) { return fromServerOf(zolt_ClassicLib().gMyUID, m); }

ZoltRandomID fullId(uint32_t a, uint32_t b)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, a, b);
    return id;
}

void sendInfoAnswer(const ZoltMessage &m, const ZoltSessionRecord &s)
{
    // The buffer holds the header plus the info answer, and n is the encoded length.
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_INFO_ANSWER];
    int n = zolt_EncodeSessionInfoAnswer(buf, sizeof buf, s.uid, s.random_id.value, s.random_id.value2,
                                         s.relay_session_id, zolt_ClassicLib().gMySecureMode, true);
    // The answer goes back to the sender, on the socket and over the transport (stream or not) the
    // message came on.
    sockaddr_in dst = *m.src;
    zolt_SendMessage(m.sock, buf, n, &dst, 0, m.stream);
}

// The slot takes the relay session (when it is still waiting for one).
void takeRelaySession(int sid, ZoltSessionRecord &s, const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    // Only a slot still waiting for a relay session is changed. A repeated session information for
    // a connected slot leaves it as it is.
    if (s.state != ZOLT_SESSION_RESERVED) return;
    // The round trip is measured before the state moves to connected.
    zolt_ClassicMeasureRoundTrip(sid);
    s.state = ZOLT_SESSION_CONNECTED;
    s.mode = ZOLT_MODE_RELAY;
    s.relay_session_id = (uint16_t)info.relay_sid;
    memcpy(s.uid, info.uid, 20);
    s.uid[20] = '\0';
    // The counters are reset only for the channel the message came on, and only when that channel
    // is in range.
    if (m.h.channel < ZOLT_CHANNELS) s.sent_count[m.h.channel] = s.recv_count[m.h.channel] = 0;
    // Role 1 is the role that deviceInfoLong's lookup searches for.
    s.role = 1;
}

void toConnect(int sid, const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    // The sender must be a server of the device this connect targets, i.e. the slot's UID.
    if (!fromServerOf(zolt_SessionAt(sid)->uid, m)) return;
    const p2pconn::SessionInfoIn in = zolt_SessionInfoOf(info);
    p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                    [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                        p2pconn::engine_on_session_info(e, now, zolt_Arrival(m, s), in);
                                                    });
}

// A device's side of the long form: the session of this client, or a new
// one.
void deviceInfoLong(const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    const ZoltRandomID id = fullId(info.random_id, info.partial_mac);
    // Kind 2 with role 1 searches any slot in use on the device side for this client's identity.
    int sid = __Search_SessionByClientRandomID(&id, 2, 1);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
        // A slot whose state is at or past ZOLT_SESSION_REMOTE_CLOSED gets the answer re-sent and
        // nothing else. This check runs before the own-UID check.
        if (s->state >= ZOLT_SESSION_REMOTE_CLOSED) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, Already has this same session\n");
            sendInfoAnswer(m, *s);
            return;
        }
    }
    // Information for another UID is ignored.
    if (!isOwnUid(info.uid)) return;
    if (sid < 0) {
        // With no slot for this identity a free one is taken. When none is free the information is
        // logged and dropped.
        sid = __Get_Free_Session();
        if (sid < 0) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, exceed max session\n");
            return;
        }
        // A new slot takes the client's identity, so later lookups by identity find it.
        zolt_SessionAt(sid)->random_id = id;
    }
    ZoltSessionRecord &s = *zolt_SessionAt(sid);
    s.role = 1;
    zolt_StampOnce(m.stream ? &s.connect.times.tcp_rly_ok : &s.connect.times.udp_rly_ok);
    // The answer is sent whether or not takeRelaySession changed the slot.
    takeRelaySession(sid, s, m, info);
    sendInfoAnswer(m, s);
    s.connect.relay_server_version = m.h.version;
    // Bit 1 of the header flags, e.g. flags 0x02 gives 1 and 0x01 gives 0.
    s.partial_allowed = (m.h.flags >> 1) & 1;
    s.peer_version = info.client_version;
    s.peer_protocol_version = info.client_protocol;
    // Only forms that carry the client's NAT type set it.
    if (info.form >= ZOLT_RLY_INFO_NAT) s.peer_nat_type = info.client_nat;
    _ZOLT_Update_RemoteWANIP(sid, &info.client);
    s.relay_reliable = 1;
    // From now on the slot sends over the relay kind, socket and address this information came by.
    _SetSendPath(m.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, m.sock, m.src);
}

void deviceInfoShort(const ZoltMessage &m, const ZoltSessionInfoMsg &info)
{
    // The short form has no identity: every accepted message takes a new slot. A duplicate was
    // already caught by the relay session lookup in Handle_RelaySessionInfo.
    if (!isOwnUid(info.uid)) return;
    int sid = __Get_Free_Session();
    if (sid < 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, exceed max session\n");
        return;
    }
    ZoltSessionRecord &s = *zolt_SessionAt(sid);
    if (m.stream)
        s.connect.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
    else
        s.connect.udp_relay_state = RLY_CONNECTED;
    takeRelaySession(sid, s, m, info);
    RandomIDValueUpdate(&s.random_id, 1, 0, 0);
    // The relay counts as reliable only for relay server versions above 9, e.g. 10 gives 1 and 9
    // gives 0.
    s.relay_reliable = m.h.version > 9 ? 1 : 0;
    s.connect.relay_server_version = m.h.version;
    _SetSendPath(m.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, m.sock, m.src);
    s.partial_allowed = (m.h.flags >> 1) & 1;
    _ZOLT_Update_RemoteWANIP(sid, &info.client);
}

}  // namespace

void Handle_RelayRequestR(const ZoltMessage &m)
{
    ZoltRelayResultMsg a;
    // An answer that fails to decode is only counted as a drop.
    if (zolt_DecodeRelayResult(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    int sid;
    if (!a.has_identity) {
        // The buffer is zero-filled, so the 20-byte copy is always terminated for the lookup and
        // the log.
        char uid[21] = {};
        memcpy(uid, a.uid, 20);
        sid = __Search_OnConnectSessionByUID(uid);
        if (!zolt_SessionAt(sid)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R1 no such session UID[%s]\n", uid);
            return;
        }
    } else {
        const ZoltRandomID id = fullId(a.random_id, a.partial_mac);
        // A connected client slot with this identity has its engine asked for session information.
        // The lookup of a slot for the relay result then goes on regardless.
        const int connected = __Search_SessionByClientRandomID(&id, 1, 0);
        if (ZoltSessionRecord *c = zolt_SessionAt(connected)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 this session already connected UID[%s]\n",
                    c->uid);
            p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, connected,
                                                            pelk_platform_NowMs(),
                                                            [&](p2pconn::Engine &e, uint32_t, ZoltSessionRecord &s) {
                                                                p2pconn::engine_ask_session_info(e, zolt_Arrival(m, s));
                                                            });
        }
        // Kind 2 searches any client slot in use with this identity, and that slot gets the relay
        // result.
        sid = __Search_SessionByClientRandomID(&id, 2, 0);
        if (!zolt_SessionAt(sid)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 no such session RandomID[%u]\n", a.random_id);
            return;
        }
    }
    p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                    [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                        // The engine learns whether the answer carried an
                                                        // identity along with its result.
                                                        p2pconn::engine_on_relay_result(e, now, zolt_Arrival(m, s),
                                                                                        a.result, a.has_identity);
                                                    });
}

void Handle_RelaySessionInfo(const ZoltMessage &m)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltSessionInfoMsg info;
    if (zolt_DecodeSessionInfo(m.payload, m.h.length, info) != 0) {
        zolt_CountDrop();
        return;
    }
    // A device accepts information only from its own servers. A client's sender is checked in
    // toConnect against the target device's servers.
    if (isDevice() && !fromOwnServer(m)) return;
    char ip[17];
    text(m.src, ip);
    if (info.form >= ZOLT_RLY_INFO_LONG) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, from %s:%d, UID[%.20s], SID[%d]\n", ip,
                ntohs(m.src->sin_port), info.uid, info.relay_sid);
        // The long form carries the client's identity, so a client finds its connect by identity
        // rather than by UID.
        if (isDevice()) return deviceInfoLong(m, info);
        const ZoltRandomID id = fullId(info.random_id, info.partial_mac);
        const int sid = __Search_SessionByClientRandomID(&id, 2, 0);
        if (!zolt_SessionAt(sid)) {
            LogFile(0,
                    "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, __Search_SessionByClientRandomID failed "
                    "RandomID[%u], UID[%.20s]\n",
                    info.random_id, info.uid);
            return;
        }
        return toConnect(sid, m, info);
    }
    // A slot already bound to this relay session id from this source and transport makes the
    // information a duplicate.
    if (__Search_Session_ByRelaySID(m.src, (uint16_t)info.relay_sid, m.stream ? 1 : 0) >= 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, Already has this same session\n");
        return;
    }
    if (isDevice()) return deviceInfoShort(m, info);
    // A client refuses a second session to a device address it is already connected to.
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
        if (lib.gSessionInfo[i].state == ZOLT_SESSION_CONNECTED &&
            zolt_SameAddr(lib.gSessionInfo[i].addr, info.device)) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, Already has this same device\n");
            return;
        }
    }
    char uid[21] = {};
    memcpy(uid, info.uid, 20);
    // The connect is found among the reserved slots by the 20-byte UID.
    const int sid = __Search_OnConnectSessionByUID(uid);
    if (!zolt_SessionAt(sid)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, __Search_OnConnectSessionByUID failed UID[%s]\n",
                uid);
        return;
    }
    toConnect(sid, m, info);
}

void Handle_RelayKnock(const ZoltMessage &m)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltRelayKnockMsg k;
    if (zolt_DecodeRelayKnock(m.payload, m.h.length, k) != 0) {
        zolt_CountDrop();
        return;
    }
    // A knock is answered only when it comes over a stream or from one of the device's own
    // servers.
    if (!fromOwnServer(m)) return;
    char ip[17];
    text(m.src, ip);
    if (k.has_identity)
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_KNOCK2, from %s:%d, UID[%.20s] MyUID[%.20s] RandomID[%u]\n",
                ip, ntohs(m.src->sin_port), k.uid, lib.gMyUID, k.random_id);
    else
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_KNOCK, from %s:%d, UID[%.20s] MyUID[%.20s]\n", ip,
                ntohs(m.src->sin_port), k.uid, lib.gMyUID);
    ZoltRelayResultMsg r;
    memcpy(r.uid, k.uid, 20);
    // The answer is a refusal unless the knock names this device's UID and the session limit is
    // not exceeded.
    r.result = ZOLT_RLY_DEVICE_REFUSED;
    if (isOwnUid(k.uid) && !__IsExceedSession()) {
        r.result = 0;
        // The header's number field is kept as the client's request for a secure session.
        lib.gbClientRequestSecureSession = m.h.number;
    }
    // The identity fields are copied back from the knock unchanged.
    r.has_identity = k.has_identity;
    r.random_id = k.random_id;
    r.partial_mac = k.partial_mac;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_RLY_KNOCK_R_LONG];
    int n = zolt_EncodeRelayResult(buf, sizeof buf, MSG_RLY_KNOCK_R, ZOLT_DIR_DEVICE, r, lib.gMySecureMode);
    sockaddr_in to = *m.src;
    const int relay = lib.gRelayTcpSocket.load();
    // In TCP-socket mode with a relay TCP socket open, the answer goes as a stream message.
    // Otherwise it goes over the P2P UDP socket.
    if (lib.gbFlagUseTcpSocket.load() && relay >= 0)
        zolt_SendMessage(relay, buf, n, &to, 0, 1);
    else
        zolt_SendMessage(lib.gP2PSocket.load(), buf, n, &to, 0, 0);
}
