// The packet handler: dispatch, the steps its cases share, and session data,
// close and alive messages.

#include "zolt_handler.h"

#include <string.h>

#include "byte_io.h"
#include "pelk_platform.h"
#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_connect_servers.h"
#include "zolt_lan_search.h"
#include "zolt_try_port.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_reliance.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

using cms::load_le16;
using cms::load_le32;

// ---- common steps

bool zolt_IsOwnUid(const char *uid)
{
    // False for a null uid or while the own UID is still empty; otherwise at most ZOLT_UID_LEN
    // characters are compared, so a longer uid with the same prefix still counts as own.
    return uid && zolt2_Lib().gMyUID[0] && strncmp(zolt2_Lib().gMyUID, uid, ZOLT_UID_LEN) == 0;
}

ZoltRandomID zolt_TwoWordId(uint32_t w0, uint32_t w1)
{
    ZoltRandomID id;
    RandomIDValueUpdate(&id, ZOLT_ID_TWO_WORDS, w0, w1);
    return id;
}

// The short form carries one value; its second word is always 0.
ZoltRandomID zolt_ShortId(uint32_t value)
{
    ZoltRandomID id;
    RandomIDValueUpdate(&id, ZOLT_ID_SHORT, value, 0);
    return id;
}

// True when __IsExceedSession reports nonzero, i.e. every session record is taken.
bool zolt_NoFreeSession(void) { return __IsExceedSession() != 0; }

bool zolt_PeerFull(ZoltSessionRecord &s, const ZoltRx &rx, bool search_answer)
{
    // Without the busy bit the peer has room and the connect goes on.
    if (!(rx.h.flag_byte & ZOLT_SF_BUSY)) return false;
    // A busy peer above version 6 ends the connect and its version is kept. At version 6 or lower
    // the busy bit counts only in a search answer, where it marks the device as not listening. In
    // a knock from such a peer it is ignored.
    if (rx.h.version > 6) {
        s.connect_failed = 1;
        s.peer_header_version = rx.h.version;
        return true;
    }
    if (search_answer) {
        s.device_not_listening = 1;
        return true;
    }
    return false;
}

// Takes gSessionLock itself; an unknown sid does nothing. The clock is cut to 32 bits, as
// rtt_measure also reads it.
void _ResponseTimeTest(int sid)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (s) p2pconn::rtt_start(s->rtt_state, s->rtt_value, (uint32_t)ozk_monotonic_ms());
}

// Takes no lock; callers hold gSessionLock, as the packet handler does.
void zolt2_MeasureRoundTrip(ZoltSessionRecord &s)
{
    p2pconn::rtt_measure(s.rtt_state, s.rtt_value, (uint32_t)ozk_monotonic_ms());
}

void zolt_ConnectByDirectAnswer(int sid, const ZoltRx &rx, const char *uid)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    // The channel is masked into range rather than rejected, so any header value picks a valid
    // slot of expected_seq and recv_count.
    const uint8_t ch = rx.h.channel & (ZOLT_CHANNELS - 1);
    // The state is set before the wake so a woken listen already finds the session connected.
    s->h.state = ZOLT_STATE_CONNECTED;
    zolt_WakeListen();
    s->relay_sid = 0;
    if (uid) {
        memcpy(s->h.uid, uid, ZOLT_UID_LEN);
        s->h.uid[ZOLT_UID_LEN] = '\0';
    }
    s->expected_seq[ch] = 0;
    s->recv_count[ch] = 0;
    s->peer_header_version = rx.h.version;
    s->partial_allowed = (rx.h.flags & ZOLT_HF_SENT) != 0;
    s->alive = 0;
    // A private sender address makes this a LAN connection; any other address makes it P2P. Both
    // paths keep the receiving connection as the send path.
    if (IsPrivateIP(rx.host)) {
        _SetSendPath(ZOLT_PATH_LAN, sid, rx.conn, rx.host, rx.port);
        s->conn_mode = ZOLT_MODE_LAN;
        s->h.lan_search_state = ZOLT_LAN_CONNECTED;
    } else {
        _SetSendPath(ZOLT_PATH_P2P, sid, rx.conn, rx.host, rx.port);
        s->conn_mode = ZOLT_MODE_P2P;
    }
    s->p2p_state = ZOLT_P2P_CONNECTED;
    zolt2_MeasureRoundTrip(*s);
    // Recycle tasks are dropped now that the session is connected.
    SessionTaskCleanNodesWithType(&s->h.tasks, ZOLT_TASK_RECYCLE);
    // The connect result is sent only once per session, so a repeated answer does not report
    // again.
    if (!s->reported) {
        s->reported = 1;
        SendConnectResult(sid, 0, s->conn_mode, nullptr, 0, 0);
    }
    // An answer that came on a connection other than the P2P socket belongs to a try-port attempt.
    if (rx.conn != zolt2_Lib().gP2PConn) zolt_TryPortConnected(sid, rx.conn);
}

void zolt_DeliverData(int sid, const ZoltRx &rx, const uint8_t *data, size_t len)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    const uint8_t ch = rx.h.channel;
    // Any data, even data dropped below, counts as hearing from the peer.
    s->alive = 0;
    // The range check comes before any per-channel array is indexed.
    if (ch >= ZOLT_CHANNELS) {
        ++lib.gRxCounters.bad_fields;
        return;
    }
    // Reliable data goes to the channel's reliance with the whole message and header, or is
    // dropped when the channel is off. It never reaches the callback or the read buffer directly.
    if (rx.h.flags & ZOLT_HF_RELIABLE) {
        if (s->channel_on[ch] && s->reliance[ch])
            ZOLT_Reliable_RecvPacket(s->reliance[ch], rx.msg, rx.h, rx.host, rx.port, sid);
        return;
    }
    if (!s->channel_on[ch]) return;  // dropped; the peer was heard all the same
    if (ZoltRecvCallback cb = s->recv_cb[ch]) {
        cb(sid, ch, const_cast<char *>(reinterpret_cast<const char *>(data)), (int)len, ZOLT_Check_Session_Status(sid));
        s = zolt_Record(sid);  // the callback may have closed the session
        if (!s) return;
        s->idle_flag[ch] = 1;
        // exchange sets the flag; only the first callback since the flag was last cleared
        // schedules the 500 ms idle timeout.
        if (!lib.__gZoltRcvIdleFlag.exchange(1)) setIdleTimeOut(500);
        ++s->recv_count[ch];
        s->alive = 0;
        return;
    }
    // Without a callback the payload is queued with its header number. The length is cut to 16
    // bits and an empty payload is skipped.
    if (len > 0) __Fill_ReadBuf(sid, data, (uint16_t)len, rx.h.number, ch);
}

// ---- session data, close and alive

namespace {

// These client-to-device types search with kind 2 and check the LAN path.
bool isC2D(uint16_t type) { return type == MSG_P2P_PACKET_C2D || type == MSG_P2P_ALIVE_C2D; }

// The session of a short-form message: the 16-bit ID among connected
// sessions, or the connected session with the sender's address when it is 0.
int shortFormSession(const ZoltRx &rx)
{
    if (rx.h.session_word) {
        ZoltRandomID id = zolt_ShortId(rx.h.session_word);
        return __Search_SessionByClientRandomID(&id, 1);
    }
    return __Search_Session(rx.host, rx.port);
}

}  // namespace

void zolt_HandleSessionData(ZoltRx &rx)
{
    int sid = -1;
    const uint8_t *data = rx.p;
    size_t len = rx.len;
    const bool c2d = isC2D(rx.h.type);
    if (rx.h.flags & ZOLT_HF_RELIABLE) {
        // A reliable message needs at least 8 payload bytes to hold its ID.
        if (rx.len < 8) return;
        // Extended form: two words at offsets 4 and 12 when 16 bytes are present, else the short
        // ID 0. Plain form: a 16-bit ID at offset 4. The payload passed on stays whole, since the
        // reliance reads it.
        ZoltRandomID id =
            (rx.h.flags & ZOLT_HF_EXTENDED)
                ? (rx.len >= 16 ? zolt_TwoWordId(load_le32(rx.p + 4), load_le32(rx.p + 12)) : zolt_ShortId(0))
                : zolt_ShortId(load_le16(rx.p + 4));
        sid = __Search_SessionByClientRandomID(&id, 1);
        if (sid >= 0 && c2d) _ZOLT_LAN_Connection_Check(sid, rx.conn, rx.host, rx.port);
    } else if (rx.h.flags & ZOLT_HF_EXTENDED) {
        zolt2::DataView v;
        if (zolt2::DecodeSessionData(rx.h, rx.p, v) != 0) {
            ++zolt2_Lib().gRxCounters.bad_fields;
            return;
        }
        ZoltRandomID id = zolt_TwoWordId(v.w0, v.w1);
        sid = __Search_SessionByClientRandomID(&id, c2d ? 2 : 1);
        if (sid >= 0 && c2d) _ZOLT_LAN_Connection_Check(sid, rx.conn, rx.host, rx.port);
        // Unreliable extended data is delivered without its ID fields.
        data = v.data;
        len = v.length;
    } else {
        sid = shortFormSession(rx);
    }
    if (sid < 0) return;
    zolt_DeliverData(sid, rx, data, len);
    // The address is updated only after delivery, so data from an unknown session never moves a
    // send path.
    _UpdateSendPathAddress(sid, rx.host, rx.port);
}

namespace {

// The session of a close or alive message: by its two-word ID (kind as
// __Search_SessionByClientRandomID takes it, then the LAN-path check when
// asked), else by the short form; -1 for none or a malformed ID.
int controlSession(const ZoltRx &rx, int kind, bool lan_check)
{
    uint32_t w0, w1;
    int r = zolt2::DecodeSessionControl(rx.h, rx.p, &w0, &w1);
    // DecodeSessionControl answers a negative value for a malformed ID, 1 for the short form and 0
    // for two words.
    if (r < 0) return -1;
    if (r == 1) return shortFormSession(rx);
    ZoltRandomID id = zolt_TwoWordId(w0, w1);
    int sid = __Search_SessionByClientRandomID(&id, kind);
    if (sid >= 0 && lan_check) _ZOLT_LAN_Connection_Check(sid, rx.conn, rx.host, rx.port);
    return sid;
}

}  // namespace

void zolt_HandleSessionClose(ZoltRx &rx)
{
    // A close searches with kind 1 and no LAN check whatever its direction.
    int sid = controlSession(rx, 1, false);
    if (sid >= 0) __RemoteSiteClose_Session(sid);
}

void zolt_HandleSessionAlive(ZoltRx &rx)
{
    const bool c2d = isC2D(rx.h.type);
    int sid = controlSession(rx, c2d ? 2 : 1, c2d);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    s->alive = 0;
    _UpdateSendPathAddress(sid, rx.host, rx.port);
    // Only client-to-device alives feed the round-trip measurement.
    if (c2d) zolt2_MeasureRoundTrip(*s);
}

// ---- relayed session messages

namespace {

// The session of a relayed message: by random ID with flags bit 3, else by
// relay session id and the relay's address.
int relaySession(const ZoltRx &rx, const ZoltRandomID *id)
{
    if (id) return __Search_SessionByClientRandomID(id, 1);
    return zolt_SearchRelaySession(rx.h.session_word, rx.host, rx.port, true);
}

}  // namespace

void zolt_HandleRelayData(ZoltRx &rx)
{
    const uint8_t *data = rx.p;
    size_t len = rx.len;
    int sid;
    if (rx.h.flags & ZOLT_HF_EXTENDED) {
        ZoltRandomID id;
        if (rx.h.flags & ZOLT_HF_RELIABLE) {
            // Reliable extended relay data needs 16 bytes; its words sit at offsets 4 and 12, as
            // in direct data.
            if (rx.len < 16) return;
            id = zolt_TwoWordId(load_le32(rx.p + 4), load_le32(rx.p + 12));
        } else {
            zolt2::DataView v;
            if (zolt2::DecodeSessionData(rx.h, rx.p, v) != 0) {
                ++zolt2_Lib().gRxCounters.bad_fields;
                return;
            }
            id = zolt_TwoWordId(v.w0, v.w1);
            data = v.data;
            len = v.length;
        }
        sid = relaySession(rx, &id);
    } else {
        sid = relaySession(rx, nullptr);
    }
    if (sid >= 0) zolt_DeliverData(sid, rx, data, len);
}

void zolt_HandleRelayClose(ZoltRx &rx)
{
    int sid;
    // A close payload of 8 bytes or more carries the two ID words at offsets 0 and 4; anything
    // shorter falls back to the relay session word and address.
    if (rx.len >= 8) {
        ZoltRandomID id = zolt_TwoWordId(load_le32(rx.p), load_le32(rx.p + 4));
        sid = relaySession(rx, &id);
    } else {
        sid = relaySession(rx, nullptr);
    }
    if (sid >= 0) __RemoteSiteClose_Session(sid);
}

void zolt_HandleRelayAlive(ZoltRx &rx)
{
    uint32_t w0, w1;
    int r = zolt2::DecodeSessionControl(rx.h, rx.p, &w0, &w1);
    if (r < 0) return;
    ZoltRandomID id = zolt_TwoWordId(w0, w1);
    // The short form (r == 1) searches by relay session word and the relay's address.
    int sid = relaySession(rx, r == 0 ? &id : nullptr);
    if (ZoltSessionRecord *s = zolt_Record(sid)) s->alive = 0;
}

// ---- dispatch

void _ZOLT_Packet_Handler(uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn, int transport)
{
    // Messages without a buffer or a sender host are ignored.
    if (!msg || !host) return;
    ZoltRx rx;
    rx.msg = msg;
    // The header is decoded before the lock is taken; only the handling needs it.
    zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, rx.h);
    rx.p = msg + ZOLT_HEADER_SIZE;
    rx.len = rx.h.length;
    rx.host = host;
    rx.port = port_n;
    rx.conn = conn;
    rx.transport = transport;
    // One message at a time under the session lock: connect tasks on the
    // task manager's thread read what this writes.
    ZoltSessionGuard g;
    // Checked under the lock, so a message that arrives during a stop touches no freed table.
    if (!zolt_Running()) return;
    // An answer a blocking search took is handled no further.
    if (rx.h.type == MSG_LAN_SEARCH_R && zolt_LanAnswerFiled(rx)) return;
    // A message the connect driver takes skips the switch and zolt_ConnectAfter.
    if (zolt_ConnectTakes(rx)) return;
    switch (rx.h.type) {
    case MSG_P2P_PACKET_C2D:
    case MSG_P2P_PACKET_D2C: zolt_HandleSessionData(rx); break;
    case MSG_P2P_CLOSE_C2D:
    case MSG_P2P_CLOSE_D2C: zolt_HandleSessionClose(rx); break;
    case MSG_P2P_ALIVE_C2D:
    case MSG_P2P_ALIVE_D2C: zolt_HandleSessionAlive(rx); break;
    case MSG_RLY_PACKET_S2D:
    case MSG_RLY_PACKET_S2C: zolt_HandleRelayData(rx); break;
    case MSG_RLY_CLOSE_S2D:
    case MSG_RLY_CLOSE_S2C: zolt_HandleRelayClose(rx); break;
    case MSG_RLY_ALIVE_S2D:
    case MSG_RLY_ALIVE_S2C: zolt_HandleRelayAlive(rx); break;
    case MSG_RLY_KNOCK: zolt_HandleRelayKnock(rx); break;
    case MSG_RLY_REQUEST_R: zolt_HandleRelayRequestR(rx); break;
    case MSG_RLY_SESSION_INFO: zolt_HandleRelaySessionInfo(rx); break;
    case MSG_P2P_PUNCH_TO: zolt_HandlePunchTo(rx); break;
    case MSG_P2P_KNOCK: zolt_HandleKnock(rx); break;
    case MSG_P2P_KNOCK_R: zolt_HandleKnockR(rx); break;
    case MSG_P2P_KNOCK_RR: zolt_HandleKnockRR(rx); break;
    case MSG_LAN_SEARCH: ZOLT_Handler_MSG_LAN_SEARCH(msg, host, port_n, conn); break;
    // Both search kinds share one handler, which reads the raw message itself.
    case MSG_LAN_SEARCH3: ZOLT_Handler_MSG_LAN_SEARCH(msg, host, port_n, conn); break;
    // Every other type goes to the server-message handler.
    default: zolt_HandleServerMessage(rx); break;
    }
    // Runs after every switch case but not after the early returns above.
    zolt_ConnectAfter(rx);
}
