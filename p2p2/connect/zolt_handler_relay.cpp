// Packet handler: the relay server's knock, its answers to relay requests
// and the relay session information.

#include <string.h>

#include "zolt_handler.h"
#include "zolt_connect_servers.h"
#include "zolt_session_recycle.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

// Transport 0 is UDP; any other value takes the TCP paths.
bool udp(const ZoltRx &rx) { return rx.transport == 0; }

// Marks the record as the device side (role 1). It copies exactly ZOLT_UID_LEN bytes and
// terminates them. The ID is replaced only when one is given.
void takeIdentity(ZoltSessionHead &h, const char *uid, const ZoltRandomID *id)
{
    h.role = 1;
    memcpy(h.uid, uid, ZOLT_UID_LEN);
    h.uid[ZOLT_UID_LEN] = '\0';
    if (id) h.random_id = *id;
}

}  // namespace

// Taken only from this device's own server. A knock for a foreign UID is answered with result -1.
// A knock without an ID binds a session by UID, or a freshly recycled record. A knock with an ID
// binds a connecting session or a pre-session, found or newly announced. Both kinds answer with
// result 0.
void zolt_HandleRelayKnock(ZoltRx &rx)
{
    zolt2::RlyKnock m;
    if (zolt2::DecodeRlyKnock(rx.p, rx.len, m) != 0 || !zolt_FromOwnServer(rx)) return;
    ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    const ZoltRandomID *with = m.has_id ? &id : nullptr;
    if (!zolt_IsOwnUid(m.uid)) {
        _ZOLT_Send_Rly_Knock_R(rx.conn, rx.host, rx.port, m.uid, -1, with);
        return;
    }
    if (!m.has_id) {
        int sid = __Search_OnConnectSessionByUID(m.uid);
        // The second argument selects the table: 0 for a session record here, 1 for a pre-session
        // below.
        if (sid < 0 && (sid = __Get_Free_Session()) >= 0) creatingDeviceSessionRecycling(sid, 0);
        if (sid < 0) return;  // no free record: no answer
        takeIdentity(zolt_Record(sid)->h, m.uid, nullptr);
        _ZOLT_Send_Rly_Knock_R(rx.conn, rx.host, rx.port, m.uid, 0, nullptr);
        return;
    }
    // A client ID that is already connected gets no answer at all.
    if (__Search_SessionByClientRandomID(&id, 1) >= 0) return;  // already connected
    ZoltSessionHead *head = nullptr;
    int sid = __Search_SessionByClientRandomID(&id, 0);
    if (sid >= 0) {
        head = &zolt_Record(sid)->h;
    } else {
        int pre = __Search_PreSessionByClientRandomID(&id);
        if (pre < 0 && (pre = __Get_Free_PreSession(ZOLT_PRE_ANNOUNCED)) >= 0) creatingDeviceSessionRecycling(pre, 1);
        if (pre >= 0) head = &zolt2_Lib().gPreSessionInfo[pre];
    }
    if (!head) return;
    takeIdentity(*head, m.uid, &id);
    _ZOLT_Send_Rly_Knock_R(rx.conn, rx.host, rx.port, m.uid, 0, &id);
}

namespace {

// Maps the server's refusal codes to flags: -6 multi_login, -5 device_no_relay, -1 connect_failed.
// Any other code leaves the record as it is.
void relayRefused(ZoltSessionRecord &s, int result)
{
    if (result == -6) s.multi_login = 1;
    if (result == -5) s.device_no_relay = 1;
    if (result == -1) s.connect_failed = 1;
}

void relayStatus(const ZoltRx &rx, int sid, int result)
{
    if (udp(rx))
        _UpdateUdpServerRelayRequestRStatus(sid, rx.host, rx.port, result);
    else
        _UpdateTcpServerRelayRequestRStatus(sid, rx.host, rx.port, result);
}

// The request takes the long form when the peer's level is 10 or more, with flag 1 and the current
// NAT type. An encode failure (length 0 or less) sends nothing.
void sendSessionInfoRequest(const ZoltRx &rx, const ZoltSessionRecord &s)
{
    zolt2::RlySessionInfoRequest m;
    memcpy(m.uid, s.h.uid, ZOLT_UID_LEN);
    m.long_form = s.h.peer_level >= 10;
    m.w0 = s.h.random_id.value;
    m.w1 = s.h.random_id.value2;
    m.flag = 1;
    m.nat = zolt2_Lib().nat.type.load();
    uint8_t msg[128];
    int len = zolt2::EncodeRlySessionInfoRequest(msg, sizeof msg, m);
    if (len > 0) zolt_SendMessage(rx.conn, msg, len, rx.host, rx.port);
}

}  // namespace

void zolt_HandleRelayRequestR(ZoltRx &rx)
{
    zolt2::RlyRequestR m;
    if (zolt2::DecodeRlyRequestR(rx.p, rx.len, m) != 0) return;
    // The header's SENT flag decides whether partial sends are allowed for the session.
    const bool partial_bit = (rx.h.flags & ZOLT_HF_SENT) != 0;
    if (!m.has_id) {
        int sid = __Search_OnConnectSessionByUID(m.uid);
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s) return;
        if (m.result != 0) {
            relayRefused(*s, m.result);
            return;
        }
        // Over UDP only the first answer (first_answer 1) measures the round trip and takes the
        // flag. Over TCP the flag is taken from every accepted answer.
        if (udp(rx)) {
            if (s->first_answer == 1) {
                zolt2_MeasureRoundTrip(*s);
                s->partial_allowed = partial_bit;
            }
        } else {
            s->partial_allowed = partial_bit;
        }
        relayStatus(rx, sid, 0);
        return;
    }
    ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    // A connected client ID first asks the relay for session information, then the same answer is
    // still applied to the session found in search mode 2.
    int connected = __Search_SessionByClientRandomID(&id, 1);
    if (connected >= 0) sendSessionInfoRequest(rx, *zolt_Record(connected));
    int sid = __Search_SessionByClientRandomID(&id, 2);
    ZoltSessionRecord *s = zolt_Record(sid);
    // Closed sessions, and connected ones using strategy 2, ignore the answer.
    if (!s || s->h.state >= ZOLT_STATE_REMOTE_CLOSED) return;
    if (s->h.state == ZOLT_STATE_CONNECTED && s->strategy == 2) return;
    switch (m.result) {
    case 0:
        if (udp(rx) && s->first_answer == 1) {
            zolt2_MeasureRoundTrip(*s);
            if (s->relay_state == 1 || s->relay_state == 2) s->partial_allowed = partial_bit;
        }
        relayStatus(rx, sid, 0);
        break;
    // Result -7 moves a UDP relay from state 1 to 2 and always takes the partial flag before the
    // status is reported.
    case -7:
        if (udp(rx) && s->relay_state == 1) s->relay_state = 2;
        s->partial_allowed = partial_bit;
        relayStatus(rx, sid, -7);
        break;
    default: relayRefused(*s, m.result); break;
    }
}

namespace {

// The connecting steps both forms of the relay session information share.
// The short form names neither the client ID nor the other end's version:
// the record's ID goes back to the 16-bit form and the version is the
// sender's. The long form keeps the ID its lookups and answer use, and the
// other end's version it carries.
void relayConnected(const ZoltRx &rx, int sid, const zolt2::RlySessionInfo &m, bool short_form)
{
    ZoltSessionRecord &s = *zolt_Record(sid);
    const bool device = s.h.role == 1;
    zolt2_MeasureRoundTrip(s);
    s.h.state = ZOLT_STATE_CONNECTED;
    zolt_WakeListen();
    s.conn_mode = ZOLT_MODE_RELAY;
    s.relay_sid = m.relay_sid;
    memcpy(s.h.uid, m.uid, ZOLT_UID_LEN);
    s.h.uid[ZOLT_UID_LEN] = '\0';
    // The mask keeps the channel index in range only when ZOLT_CHANNELS is a power of two; for
    // example, with 4 channels, channel 6 maps to 2.
    const uint8_t ch = rx.h.channel & (ZOLT_CHANNELS - 1);
    s.expected_seq[ch] = 0;
    s.recv_count[ch] = 0;
    if (short_form) {
        RandomIDValueUpdate(&s.h.random_id, ZOLT_ID_SHORT, 0, 0);
        s.peer_header_version = rx.h.version;
    }
    // Reliable delivery is assumed only for header versions above 9.
    s.reliable_support = rx.h.version > 9;
    s.alive = 0;
    // Removes pending recycle tasks so the now connected record is not recycled.
    SessionTaskCleanNodesWithType(&s.h.tasks, ZOLT_TASK_RECYCLE);
    _SetSendPath(udp(rx) ? ZOLT_PATH_UDP_RELAY : ZOLT_PATH_TCP_RELAY, sid, rx.conn, rx.host, rx.port);
    // Only the client side reports the connect result; the device side answers the relay server
    // instead.
    if (!device) SendConnectResult(sid, 0, ZOLT_MODE_RELAY, rx.host, rx.port, !udp(rx));
    // The device takes the address at offset 24; the client takes the one at offset 40 only when
    // present.
    const ZoltNetAddr *wan = device ? &m.at24 : (m.has40 ? &m.at40 : nullptr);
    if (wan) _ZOLT_Update_RemoteWANIP(sid, wan);
}

void relaySuccess(const ZoltRx &rx, int sid)
{
    if (udp(rx))
        _UpdateUdpServerRelaySuccessStatus(sid, rx.host, rx.port);
    else
        _UpdateTcpServerRelaySuccessStatus(sid, rx.host, rx.port);
}

// The device answers the relay server.
void answerSessionInfo(const ZoltRx &rx, const ZoltSessionRecord &s, uint16_t relay_sid)
{
    uint8_t msg[128];
    const bool device = s.h.role == 1;
    // The route field follows the record's role, and the answer echoes the relay's session number
    // with the record's UID and both ID words.
    int len = zolt2::EncodeRlySessionInfoR(msg, sizeof msg, device ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT, relay_sid,
                                           s.h.uid, s.h.random_id.value, s.h.random_id.value2);
    if (len > 0) zolt_SendMessage(rx.conn, msg, len, rx.host, rx.port);
}

// Device-side values of the long form.
void takeDeviceValues(ZoltSessionRecord &s, const ZoltRx &rx, const zolt2::RlySessionInfo &m)
{
    s.partial_allowed = (rx.h.flags & ZOLT_HF_SENT) != 0;
    s.peer_lib_version = m.addr_word;
    s.peer_header_version = m.version;
    if (m.has_nat) s.h.peer_nat_type = m.nat;
}

}  // namespace

void zolt_HandleRelaySessionInfo(ZoltRx &rx)
{
    // Records with an own UID decode as the device side; the form found there decides which fields
    // are filled.
    const bool device_side = zolt2_Lib().gMyUID[0] != 0;
    zolt2::RlySessionInfo m;
    if (zolt2::DecodeRlySessionInfo(rx.p, rx.len, device_side, m) != 0) return;
    // It completes the record a relay knock made ready (the short form
    // finds it by the UID alone): from the server that knocked only.
    if (device_side && !zolt_FromOwnServer(rx)) return;
    int sid = -1;
    if (!m.long_form) {
        // A relay already known by this session number and address marks a duplicate, which is
        // dropped.
        if (zolt_SearchRelaySession(m.relay_sid, rx.host, rx.port, false) >= 0) return;
        sid = __Search_OnConnectSessionByUID(m.uid);
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s) return;
        // The device side accepts without state checks and jumps to relay state 5 (UDP) or TCP
        // state 18. The client side needs UDP relay state 4 or TCP state 16, else the message is
        // dropped.
        if (s->h.role == 1) {
            s->partial_allowed = (rx.h.flags & ZOLT_HF_SENT) != 0;
            s->conn_mode = ZOLT_MODE_RELAY;
            if (udp(rx))
                s->relay_state = 5;
            else
                s->tcp_state = 18;
        } else {
            s->first_answer = 2;
            if (udp(rx) && s->relay_state == 4) {
                s->relay_state = 5;
                relaySuccess(rx, sid);
            } else if (!udp(rx) && s->tcp_state == 16) {
                s->tcp_state = 18;
                s->tcp_elapsed_ms = 0;
                relaySuccess(rx, sid);
            } else {
                return;
            }
        }
        relayConnected(rx, sid, m, true);
        if (s->h.role == 1) answerSessionInfo(rx, *s, m.relay_sid);
        return;
    }
    ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    // A connected client ID ends here. The client side reports success again; the device side does
    // nothing.
    int connected = __Search_SessionByClientRandomID(&id, 1);
    if (connected >= 0) {
        if (zolt_Record(connected)->h.role == 0) relaySuccess(rx, connected);
        return;
    }
    sid = __Search_SessionByClientRandomID(&id, 0);
    if (ZoltSessionRecord *s = zolt_Record(sid)) {
        // A relay already at the final state for this transport marks a duplicate. A client using
        // strategy 2 also drops the message.
        if ((udp(rx) && s->relay_state == 5) || (!udp(rx) && s->tcp_state == 18)) return;
        if (s->h.role == 0 && s->strategy == 2) return;
        if (s->h.role == 1) {
            takeDeviceValues(*s, rx, m);
        } else {
            s->peer_lib_version = m.addr_word;
            s->peer_header_version = m.version;
            if (m.has_nat) s->h.peer_nat_type = m.nat;
            relaySuccess(rx, sid);
        }
    } else {
        // With no session, a pre-session with this ID moves into a free record. The record is set
        // to relay state 5 whatever the transport.
        int pre = __Search_PreSessionByClientRandomID(&id);
        if (pre < 0 || (sid = __Get_Free_Session()) < 0) return;
        zolt_MovePreSession(pre, sid);
        ZoltSessionRecord *moved = zolt_Record(sid);
        takeDeviceValues(*moved, rx, m);
        moved->relay_state = 5;
    }
    ZoltSessionRecord *s = zolt_Record(sid);
    relayConnected(rx, sid, m, false);
    if (s->h.role == 1) answerSessionInfo(rx, *s, m.relay_sid);
}
