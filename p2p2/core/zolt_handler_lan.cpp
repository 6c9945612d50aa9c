// Packet handler: local-network searches (the device side) and their
// answers (the client side).

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "pelk_platform.h"
#include "byte_io.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_connect_servers.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

// Reads the device's answer slot under the session lock; zolt2_LanRequestOf compares the round in
// each incoming MSG_LAN_SEARCH3 against this same slot.
uint32_t zolt_LanSearchRound(void)
{
    ZoltSessionGuard g;
    return p2plan::answer_slot(zolt2_Lan());
}

// Clears *r first, so a rejected packet leaves no stale fields. A MSG_LAN_SEARCH3 carries a round
// at payload offset 52. It is dropped before decoding when it is shorter than LAN_SEARCH3_LEN or
// its round differs from the device's slot. Other types go straight to DecodeLanSearch, which is
// given the header type.
bool zolt2_LanRequestOf(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r)
{
    *r = p2plan::Request{};
    const uint8_t *p = msg + ZOLT_HEADER_SIZE;
    // A device answers the broadcasts of its own round (drawn on the first).
    if (h.type == MSG_LAN_SEARCH3 &&
        (h.length < zolt2::LAN_SEARCH3_LEN || cms::load_le32(p + 52) != p2plan::answer_slot(l)))
        return false;
    zolt2::LanSearch m;
    if (zolt2::DecodeLanSearch(p, h.length, h.type, m) != 0) return false;
    r->short_form = m.short_form;
    memcpy(r->uid, m.uid, sizeof r->uid);
    r->version = m.version;
    r->id = zolt_TwoWordId(m.w0, m.w1);
    r->flag = m.kind;
    r->number = h.number;
    return true;
}

// Maps a decoded answer onto the p2plan form. len is the payload length and is used only to tell
// whether a short answer carried a name.
p2plan::Answer zolt2_LanAnswerOf(const zolt2::LanSearchR &m, size_t len)
{
    p2plan::Answer a{};
    a.short_form = !m.long_form;
    memcpy(a.uid, m.uid, sizeof a.uid);
    // A short answer brings a name only in its 168-byte form.
    a.has_name = m.long_form || len >= 36 + zolt2::LAN_NAME_LEN;
    // The name bytes are copied whether or not has_name is set, so a reader must check has_name
    // before using them.
    memcpy(a.name, m.name, sizeof m.name);
    a.version = m.version;
    a.id = zolt_TwoWordId(m.w0, m.w1);
    a.result = m.kind;
    return a;
}

// Device side: ignores null input, decodes the header and hands the built request to
// p2plan::on_search with the current time, all under the session lock.
void ZOLT_Handler_MSG_LAN_SEARCH(const uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn)
{
    if (!msg || !host) return;
    ZoltSessionGuard g;
    ZoltPacketHeader h;
    zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h);
    p2plan::Lan &l = zolt2_Lan();
    p2plan::Request r;
    if (!zolt2_LanRequestOf(l, h, msg, &r)) return;
    // arrival lives on this stack frame and r.arrival points at it, so the pointer is valid only
    // during the on_search call.
    const Zolt2LanArrival arrival{&h, conn};
    snprintf(r.from.host, sizeof r.from.host, "%s", host);
    r.from.port_n = port_n;
    r.arrival = &arrival;
    p2plan::on_search(l, pelk_platform_NowMs(), r);
}

// Client side: false when the payload does not decode, otherwise whatever on_answer returns.
bool zolt_LanAnswerFiled(const ZoltRx &rx)
{
    zolt2::LanSearchR m;
    if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return false;
    p2plan::Peer from{};
    snprintf(from.host, sizeof from.host, "%s", rx.host);
    from.port_n = rx.port;
    return p2plan::on_answer(zolt2_Lan(), zolt2_LanAnswerOf(m, rx.len), from);
}

namespace {

// Under any strategy but 2, a session the remote closed or that timed out takes no LAN answer.
bool endedState(uint8_t state) { return state == ZOLT_STATE_REMOTE_CLOSED || state == ZOLT_STATE_TIMED_OUT; }

}  // namespace

// A short answer is matched to a session by UID and starts punching: it refreshes the short random
// id, marks the search as repeated, and sends a punch and a knock. A long answer is matched by the
// client random id. When its kind is 1 and the session is still searching, it completes a LAN
// connection.
void zolt_HandleLanSearchR(ZoltRx &rx)
{
    zolt2::LanSearchR m;
    if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return;
    if (!m.long_form) {
        int sid = __Search_OnConnectSessionByUID(m.uid);
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s || s->h.lan_search_state == -1) return;
        // States 1 and 2 both settle at 2, so any further answer to an online session stops here.
        if (s->online_state == 1 || s->online_state == 2) {
            s->online_state = 2;
            return;
        }
        RandomIDValueUpdate(&s->h.random_id, ZOLT_ID_SHORT, s->h.random_id.value & 0xFFFFu, 0);
        if (s->h.lan_search_state == ZOLT_LAN_SEARCHING) s->h.lan_search_state = ZOLT_LAN_SEARCHING_AGAIN;
        uint8_t block[16];
        // Taken from the raw payload at offset 20, not from the decoded message.
        memcpy(block, rx.p + 20, 16);
        _ZOLT_Send_Punch_To(rx.host, rx.port, m.uid, block);
        _ZOLT_Send_Knock(rx.host, rx.port, m.uid, 0, &s->h.random_id, 0, 1);
        _ResponseTimeTest(sid);
        return;
    }
    const ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    int sid = __Search_SessionByClientRandomID(&id, 2);
    ZoltSessionRecord *s = zolt_Record(sid);
    // The UID check rejects an answer that carries another session's random id.
    if (!s || strncmp(s->h.uid, m.uid, ZOLT_UID_LEN) != 0) return;
    if (s->online_state == 1 || s->online_state == 2) {
        s->online_state = 2;
        return;
    }
    const int lan = s->h.lan_search_state;
    // Kind 3 during the first search records the peer's header version and marks the connect as
    // failed; the kind test below then returns.
    if (m.kind == 3 && lan == ZOLT_LAN_SEARCHING) {
        s->peer_header_version = rx.h.version;
        s->connect_failed = 1;
    }
    if (m.kind != 1) return;
    if (lan != ZOLT_LAN_SEARCHING && lan != ZOLT_LAN_SEARCHING_AGAIN && lan != ZOLT_LAN_SEARCHING_PEER &&
        lan != ZOLT_LAN_ANSWERED)
        return;
    // Strategy 2 accepts only a first answer (first_answer 1) while still connecting; other
    // strategies accept anything but an ended session.
    if (s->strategy == 2 ? !(s->first_answer == 1 && s->h.state == ZOLT_STATE_CONNECTING) : endedState(s->h.state))
        return;
    if (zolt_PeerFull(*s, rx, true)) return;
    // Tell the device the connection is made.
    zolt2::LanSearch c;
    memcpy(c.uid, m.uid, ZOLT_UID_LEN);
    c.version = ZOLT_LIBRARY_VERSION;
    c.w0 = s->h.random_id.value;
    c.w1 = s->h.random_id.value2;
    c.kind = 2;
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::LAN_SEARCH_LEN];
    // The confirmation is a plain MSG_LAN_SEARCH of kind 2 with this session's random id. If
    // encoding fails, nothing is sent, but the session still proceeds.
    int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, c, 0);
    if (len > 0) zolt_SendMessage(rx.conn, msg, len, rx.host, rx.port);
    // A session already connected over LAN only gets the confirmation again; its state and send
    // path stay as they are.
    if (lan == ZOLT_LAN_CONNECTED) return;
    // Only a session still connecting takes the connection parameters; otherwise only the send
    // path is switched to LAN below.
    if (s->h.state == ZOLT_STATE_CONNECTING) {
        // first_answer goes from 1 to 2, so a later answer under strategy 2 fails the test above.
        s->first_answer = 2;
        zolt_MeasureRoundTrip(*s);
        s->h.state = ZOLT_STATE_CONNECTED;
        zolt_WakeListen();
        if (IsPrivateIP(rx.host)) s->conn_mode = ZOLT_MODE_LAN;
        memcpy(s->h.uid, m.uid, ZOLT_UID_LEN);
        // Masking relies on ZOLT_CHANNELS being a power of two: with 8 channels, channel 13 would
        // map to 5.
        const uint8_t ch = rx.h.channel & (ZOLT_CHANNELS - 1);
        s->expected_seq[ch] = 0;
        s->recv_count[ch] = 0;
        s->peer_header_version = rx.h.version;
        s->h.role = 0;
        s->partial_allowed = (rx.h.flags & ZOLT_HF_SENT) != 0;
        s->peer_lib_version = m.version;
    }
    _SetSendPath(ZOLT_PATH_LAN, sid, rx.conn, rx.host, rx.port);
    s->h.lan_search_state = ZOLT_LAN_CONNECTED;
    // reported makes the connect result go out once per session, however many answers arrive.
    if (!s->reported) {
        s->reported = 1;
        SendConnectResult(sid, 0, ZOLT_MODE_P2P, nullptr, 0, 0);
    }
}
