// Packet handler: local-network searches (the device side) and their
// answers (the client side).

#include <arpa/inet.h>
#include <string.h>

#include <mutex>

#include "byte_io.h"
#include "pelk_platform.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_connect_servers.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

uint32_t zolt_LanSearchRound(void)
{
    static std::once_flag once;
    static uint32_t round = 1;
    std::call_once(once, [] { round = 1 + pelk_platform_SecureRandom32() % 15u; });
    return round;
}

namespace {

// The searcher's address as an IPv4 block (0 when the sender is IPv6).
void searcherBlock(const char *host, uint16_t port_n, uint32_t *ip_n, uint16_t *port_out)
{
    char text[ZOLT_ADDR_TEXT_MAX];
    snprintf(text, sizeof text, "%s", host);
    zolt_convert_to_IPv4_addr(text);
    struct in_addr a;
    *ip_n = inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
    *port_out = port_n;
}

int answer(const char *host, uint16_t port_n, const zolt2::LanSearchR &m, bool repeat)
{
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::LAN_ANSWER_LONG];
    int len = zolt2::EncodeLanSearchR(msg, sizeof msg, m);
    if (len < 0) return 0;
    int r = zolt_SendP2P(msg, len, host, port_n);
    if (repeat) AddSendLANSearch(msg, len, host, port_n, pelk_platform_rand() % 6);
    return r;
}

bool endedState(uint8_t state) { return state == ZOLT_STATE_REMOTE_CLOSED || state == ZOLT_STATE_TIMED_OUT; }

}  // namespace

void ZOLT_Handler_MSG_LAN_SEARCH(const uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn)
{
    if (!msg || !host || !gMyUID[0]) return;  // only a device answers
    ZoltPacketHeader h;
    zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h);
    zolt2::LanSearch m;
    if (zolt2::DecodeLanSearch(msg + ZOLT_HEADER_SIZE, h.length, h.type, m) != 0) return;
    static const char kAny[ZOLT_UID_LEN] = {};
    if (memcmp(m.uid, kAny, ZOLT_UID_LEN) != 0 && !zolt_IsOwnUid(m.uid)) return;  // asked for another device
    if (m.short_form) {
        zolt2::LanSearchR r;
        memcpy(r.uid, gMyUID, ZOLT_UID_LEN);
        memcpy(r.name, gDeviceName, sizeof r.name - 1);
        r.long_form = false;
        searcherBlock(host, port_n, &r.seen_ip, &r.seen_port);
        answer(host, port_n, r, false);
        // A local client that found the device so asks it to knock back.
        zolt_ArrangeLanPeer(host, port_n);
        return;
    }
    const ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    switch (m.kind) {
    case 0: answer(host, port_n, zolt_LanAnswerOf(0, nullptr), true); break;
    case 1: {
        if (!zolt_IsOwnUid(m.uid)) return;
        const ZoltSessionHead *held = nullptr;
        int sid = __Search_SessionByClientRandomID(&id, 2);
        if (sid >= 0) held = &zolt_Record(sid)->h;
        int pre = sid < 0 ? __Search_PreSessionByClientRandomID(&id) : -1;
        if (pre >= 0) held = &gPreSessionInfo[pre];
        if (held) {
            if (!endedState(held->state) && held->lan_search_state == ZOLT_LAN_ANSWERED)
                answer(host, port_n, zolt_LanAnswerOf(1, &id), true);
            return;
        }
        pre = __Get_Free_PreSession();
        if (pre < 0) {
            answer(host, port_n, zolt_LanAnswerOf(3, &id), false);
            return;
        }
        ZoltSessionHead &p = gPreSessionInfo[pre];
        p.role = 1;
        p.lan_search_state = ZOLT_LAN_ANSWERED;
        memcpy(p.uid, m.uid, ZOLT_UID_LEN);
        p.random_id = id;
        zolt_netaddr_put_content(host, port_n, &p.lan_addr);
        answer(host, port_n, zolt_LanAnswerOf(1, &id), true);
        AddLanSearchPrecheckRTask(pre);
        break;
    }
    case 2: {
        if (!zolt_IsOwnUid(m.uid)) return;
        int sid = __Search_SessionByClientRandomID(&id, 2);
        if (ZoltSessionRecord *s = zolt_Record(sid)) {
            if (endedState(s->h.state) || s->h.lan_search_state == ZOLT_LAN_CONNECTED) return;
            if (s->h.state == ZOLT_STATE_CONNECTING) {
                s->h.state = ZOLT_STATE_CONNECTED;
                zolt_WakeListen();
            }
            _SetSendPath(ZOLT_PATH_LAN, sid, conn, host, port_n);
            s->h.lan_search_state = ZOLT_LAN_CONNECTED;
            return;
        }
        int pre = __Search_PreSessionByClientRandomID(&id);
        if (pre < 0) return;
        const ZoltSessionHead &p = gPreSessionInfo[pre];
        if (endedState(p.state) || p.lan_search_state == ZOLT_LAN_CONNECTED) return;
        if ((sid = __Get_Free_Session()) < 0) return;
        zolt_MovePreSession(pre, sid);
        ZoltSessionRecord &s = *zolt_Record(sid);
        s.h.state = ZOLT_STATE_CONNECTED;
        zolt_WakeListen();
        _SetSendPath(ZOLT_PATH_LAN, sid, conn, host, port_n);
        s.h.lan_search_state = ZOLT_LAN_CONNECTED;
        s.partial_allowed = (h.flags & ZOLT_HF_SENT) != 0;
        s.peer_lib_version = m.version;
        s.peer_header_version = h.version;
        s.conn_mode = ZOLT_MODE_LAN;
        s.relay_sid = 0;
        const uint8_t ch = h.channel & (ZOLT_CHANNELS - 1);
        s.expected_seq[ch] = 0;
        s.recv_count[ch] = 0;
        break;
    }
    default: break;
    }
}

void zolt_HandleLanSearchR(ZoltRx &rx)
{
    zolt2::LanSearchR m;
    if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return;
    if (!m.long_form) {
        if (zolt_DeviceSearchRunning()) {
            UpdateLanSearchInfoList(m.uid, rx.host, rx.port, rx.len >= 36 + zolt2::LAN_NAME_LEN ? m.name : "");
            _UpdateLanDeviceList(m.uid, rx.host, rx.port);
            if (zolt_OnlySearchRunning()) return;
        }
        int sid = __Search_OnConnectSessionByUID(m.uid);
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s || s->h.lan_search_state == -1) return;
        if (s->online_state == 1 || s->online_state == 2) {
            s->online_state = 2;
            return;
        }
        RandomIDValueUpdate(&s->h.random_id, ZOLT_ID_SHORT, s->h.random_id.value & 0xFFFFu, 0);
        if (s->h.lan_search_state == ZOLT_LAN_SEARCHING) s->h.lan_search_state = ZOLT_LAN_SEARCHING_AGAIN;
        uint8_t block[16];
        memcpy(block, rx.p + 20, 16);
        _ZOLT_Send_Punch_To(rx.host, rx.port, m.uid, block);
        _ZOLT_Send_Knock(rx.host, rx.port, m.uid, 0, &s->h.random_id, 0, 1);
        _ResponseTimeTest(sid);
        return;
    }
    if (zolt_DeviceSearchRunning() && m.kind == 0) {
        UpdateLanSearchInfoList(m.uid, rx.host, rx.port, m.name);
        _UpdateLanDeviceList(m.uid, rx.host, rx.port);
    }
    const ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
    int sid = __Search_SessionByClientRandomID(&id, 2);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || strncmp(s->h.uid, m.uid, ZOLT_UID_LEN) != 0) return;
    if (s->online_state == 1 || s->online_state == 2) {
        s->online_state = 2;
        return;
    }
    const int lan = s->h.lan_search_state;
    if (m.kind == 3 && lan == ZOLT_LAN_SEARCHING) {
        s->peer_header_version = rx.h.version;
        s->connect_failed = 1;
    }
    if (m.kind != 1) return;
    if (lan != ZOLT_LAN_SEARCHING && lan != ZOLT_LAN_SEARCHING_AGAIN && lan != ZOLT_LAN_SEARCHING_PEER &&
        lan != ZOLT_LAN_ANSWERED)
        return;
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
    int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, c, 0);
    if (len > 0) zolt_SendMessage(rx.conn, msg, len, rx.host, rx.port);
    if (lan == ZOLT_LAN_CONNECTED) return;
    if (s->h.state == ZOLT_STATE_CONNECTING) {
        s->first_answer = 2;
        zolt_MeasureRoundTrip(*s);
        s->h.state = ZOLT_STATE_CONNECTED;
        zolt_WakeListen();
        if (IsPrivateIP(rx.host)) s->conn_mode = ZOLT_MODE_LAN;
        memcpy(s->h.uid, m.uid, ZOLT_UID_LEN);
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
    if (!s->reported) {
        s->reported = 1;
        SendConnectResult(sid, 0, ZOLT_MODE_P2P, nullptr, 0, 0);
    }
}
