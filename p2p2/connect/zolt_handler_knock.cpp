// Packet handler: punch-to messages and the knocks that connect two peers
// directly, with the knock senders they answer with.

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>

#include "tconn_manager.h"
#include "zolt_handler.h"
#include "zolt_connect_codec.h"
#include "zolt_punch_to.h"
#include "zolt_try_port.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_punch_target.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

// ---- senders

namespace {

// Encodes one knock into a 64-byte buffer. An encode failure (negative length) sends nothing and
// returns 0; otherwise it returns the send's result.
int sendKnockMsg(TConnection *conn, const char *host, uint16_t port_n, uint16_t type, const zolt2::Knock &k,
                 uint16_t word, bool busy, uint8_t mark)
{
    uint8_t msg[64];
    int len = zolt2::EncodeKnock(msg, sizeof msg, type, k, word, busy, mark);
    return len < 0 ? 0 : zolt_SendMessage(conn, msg, len, host, port_n);
}

// Two fillers first: they open this end's NAT mapping towards the peer.
void sendFillers(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint32_t w0, bool busy)
{
    // Fillers carry only the UID and w0, in the short form, with word 0 and mark 0. The UID copy
    // stops at ZOLT_UID_LEN bytes and writes no terminator.
    zolt2::Knock f;
    memcpy(f.uid, uid, strnlen(uid, ZOLT_UID_LEN));
    f.w0 = w0;
    f.long_form = false;
    for (int i = 0; i < 2; ++i) sendKnockMsg(conn, host, port_n, MSG_P2P_PUNCH_FILLER, f, 0, busy, 0);
}

// With a null id, w0 and w1 keep whatever value the Knock was constructed with.
zolt2::Knock knockOf(const char *uid, const ZoltRandomID *id, bool long_form)
{
    zolt2::Knock k;
    memcpy(k.uid, uid, strnlen(uid, ZOLT_UID_LEN));
    k.long_form = long_form;
    if (id) {
        k.w0 = id->value;
        k.w1 = id->value2;
    }
    return k;
}

// Only the role-1 side ever reports busy, and only while no session record is free.
bool busyFor(int role) { return role == 1 && zolt_NoFreeSession(); }

}  // namespace

// A peer version of 10 or more picks the long form with both ID words. Below that, the short form
// takes w0 from the session connecting to this UID (0 if none) and clears w1. For example, the
// punch-to handler passes version 0, so it always gets the short form. The knock carries
// peer_version as its mark, after two fillers.
int _ZOLT_Send_Knock(const char *host, uint16_t port_n, const char *uid, int, const ZoltRandomID *id,
                     uint8_t peer_version, int role)
{
    if (!host || !uid) return 0;
    const bool long_form = peer_version >= 10;
    zolt2::Knock k = knockOf(uid, id, long_form);
    if (!long_form) {
        // The session table is shared, so the lookup runs under the session lock.
        ZoltSessionGuard g;
        const ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(uid));
        k.w0 = s ? s->h.random_id.value : 0;
        k.w1 = 0;
    }
    const bool busy = busyFor(role);
    ZoltP2PConnHold c;
    sendFillers(c.get(), host, port_n, uid, k.w0, busy);
    return sendKnockMsg(c.get(), host, port_n, MSG_P2P_KNOCK, k, 0, busy, peer_version);
}

// The answer to a knock goes out on the connection it came in on. A role-1 sender answering a
// short-form peer leaves the ID words unset in the knock. The mark is always 0.
int _ZOLT_Send_Knock_R(TConnection *conn, const char *host, uint16_t port_n, const char *uid, const ZoltRandomID *id,
                       uint8_t peer_version, int role)
{
    if (!host || !uid) return 0;
    const bool long_form = peer_version >= 10;
    zolt2::Knock k = knockOf(uid, (long_form || role != 1) ? id : nullptr, long_form);
    const bool busy = busyFor(role);
    sendFillers(conn, host, port_n, uid, k.w0, busy);
    return sendKnockMsg(conn, host, port_n, MSG_P2P_KNOCK_R, k, 0, busy, 0);
}

// The double answer carries the session's knock_word, taken from the header number of the KnockR
// it answers, and sends no fillers. An unknown sid leaves the word at 0.
int _ZOLT_Send_Knock_RR(TConnection *conn, int sid, const char *host, uint16_t port_n, const char *uid,
                        const ZoltRandomID *id, uint8_t peer_version, int role)
{
    if (!host || !uid) return 0;
    uint16_t word = 0;
    {
        ZoltSessionGuard g;
        if (const ZoltSessionRecord *s = zolt_Record(sid)) word = s->knock_word;
    }
    zolt2::Knock k = knockOf(uid, id, peer_version >= 10);
    return sendKnockMsg(conn, host, port_n, MSG_P2P_KNOCK_RR, k, word, busyFor(role), 0);
}

// Always the long form, never busy, without fillers.
int _ZOLT_Send_Knock_WithRandomID(TConnection *conn, const char *host, uint16_t port_n, const char *uid,
                                  const ZoltRandomID *id)
{
    if (!host || !uid) return 0;
    return sendKnockMsg(conn, host, port_n, MSG_P2P_KNOCK, knockOf(uid, id, true), 0, false, 0);
}

// The relay knock's answer carries the result and, when an ID is given, its two words. With no
// connection it goes out through zolt_SendP2P.
int _ZOLT_Send_Rly_Knock_R(TConnection *conn, const char *host, uint16_t port_n, const char *uid, int result,
                           const ZoltRandomID *id)
{
    if (!host || !uid) return 0;
    uint32_t words[2] = {id ? id->value : 0, id ? id->value2 : 0};
    uint8_t msg[64];
    int len = zolt2::EncodeRlyKnockR(msg, sizeof msg, uid, result, id ? words : nullptr);
    if (len < 0) return 0;
    return conn ? zolt_SendMessage(conn, msg, len, host, port_n) : zolt_SendP2P(msg, len, host, port_n);
}

// ---- punch-to

void zolt_HandlePunchTo(ZoltRx &rx)
{
    // The message must parse as a punch target and pass zolt_PunchTaken. That call also reports
    // whether it came from a server.
    p2pconn::PunchTarget t;
    bool server = false;
    if (zolt2_PunchTargetOf(rx.p, rx.len, t) != 0 || !zolt_PunchTaken(rx, t, &server)) return;
    // The long forms by the bytes their layouts need (116 and 276).
    const int mode = zolt2::PunchToMode(rx.len);
    // Lengths that select the long layouts go to the PUNCH_TO2 handler unchanged.
    if (mode > 1) {
        ZOLT_Handler_MSG_P2P_PUNCH_TO2(mode, rx.msg, rx.host, rx.port);
        return;
    }
    zolt2::PunchTo m;
    if (zolt2::DecodePunchTo(rx.p, rx.len, m) != 0) return;
    int sid = __Search_OnConnectSessionByUID(m.uid);
    ZoltSessionRecord *s = zolt_Record(sid);
    // Without a connecting session, only a punch-to for this device's own UID is taken; it is then
    // treated as role 1.
    if (!s && !zolt_IsOwnUid(m.uid)) return;
    const int role = s ? s->h.role : 1;
    // On the role-0 side the response time is measured and the punch-to is marked received. A
    // two-word ID shrinks to its short form, keeping the low 16 bits: value 0x12345678 becomes
    // 0x5678.
    if (s && role == 0) {
        _ResponseTimeTest(sid);
        s->punch_to_received = 1;
        if (s->h.random_id.kind == ZOLT_ID_TWO_WORDS)
            RandomIDValueUpdate(&s->h.random_id, ZOLT_ID_SHORT, s->h.random_id.value & 0xFFFFu, 0);
    }
    char target[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m.ip_n, target, sizeof target);
    // A punch-to from a server is arranged before the knock goes out.
    if (server) zolt_ArrangePunch(rx.p, rx.len);
    // The knock goes to the address inside the message, not to the sender. Version 0 makes it the
    // short form.
    _ZOLT_Send_Knock(target, m.port_n, m.uid, 0, s ? &s->h.random_id : nullptr, 0, role);
    // The login goes to servers only, never to a local client.
    if (role == 1 && server) zolt_LoginAtPredictedPort(rx.host);
}

// ---- knocks

namespace {

// The connected session whose UID and send-path address are the message's.
int connectedByUidAndAddress(const char *uid, const char *host, uint16_t port_n)
{
    // Returns the first connected session with the same UID whose send address matches the sender
    // (Check_Addr_TheSame gives 0 for the same). It returns -1 when the address cannot be
    // converted.
    Zolt2Library &lib = zolt2_Lib();
    ZoltNetAddr from;
    if (zolt_netaddr_put_content(host, port_n, &from) != 0) return -1;
    for (int sid = 0; sid < lib.gSessionCount; ++sid) {
        const ZoltSessionRecord &s = lib.gSessionInfo[sid];
        if (s.h.state == ZOLT_STATE_CONNECTED && strncmp(s.h.uid, uid, ZOLT_UID_LEN) == 0 &&
            Check_Addr_TheSame(&s.send_addr, &from) == 0)
            return sid;
    }
    return -1;
}

// The long form carries two ID words; the short form keeps only w0.
ZoltRandomID idOf(const zolt2::Knock &m) { return m.long_form ? zolt_TwoWordId(m.w0, m.w1) : zolt_ShortId(m.w0); }

// A free record becomes the device's session of the knocking client.
int newDeviceSession(const zolt2::Knock &m, const ZoltRandomID &id)
{
    // Only a knock for this device's own UID may take a free record. It gets role 1 and the
    // knock's ID; the UID and state are left as the record had them. With no free record,
    // zolt_Record yields null and -1 is returned.
    if (!zolt_IsOwnUid(m.uid)) return -1;
    int sid = __Get_Free_Session();
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return -1;
    s->h.role = 1;
    s->h.random_id = id;
    return sid;
}

// A pre-session with the ID moved into a free record, or -1.
int fromPreSession(const ZoltRandomID &id)
{
    // Both the pre-session lookup and a free record are needed; on success the pre-session's
    // contents move into the new record.
    int pre = __Search_PreSessionByClientRandomID(&id);
    if (pre < 0) return -1;
    int sid = __Get_Free_Session();
    if (sid < 0) return -1;
    zolt_MovePreSession(pre, sid);
    return sid;
}

// A role-1 session always answers with version 10 (the long form); otherwise it answers with its
// peer's level.
uint8_t answerVersion(const ZoltSessionRecord &s) { return s.h.role == 1 ? 10 : s.h.peer_level; }

}  // namespace

// Long-form knocks are matched by the client random ID. Short-form knocks are matched by UID and
// sender address, then by UID alone.
void zolt_HandleKnock(ZoltRx &rx)
{
    zolt2::Knock m;
    if (zolt2::DecodeKnock(rx.p, rx.len, m) != 0) return;
    const ZoltRandomID id = idOf(m);
    if (m.long_form) {
        // A knock for an already connected session is answered only when it comes from that
        // session's peer.
        int sid = __Search_SessionByClientRandomID(&id, 1);
        const ZoltSessionHead *head = nullptr;
        uint8_t version = 10;
        // A connected session's peer refreshes the hole: its answer goes
        // to the peer only.
        if (sid >= 0 && !zolt_FromSessionPeer(rx, m, *zolt_Record(sid))) return;
        // For a connecting session, a skipped or -1 P2P state drops the knock. Role 0 drops it
        // when the peer is full and otherwise measures the response time. Role 1 needs the knock
        // to be expected.
        if (sid < 0 && (sid = __Search_SessionByClientRandomID(&id, 0)) >= 0) {
            ZoltSessionRecord &s = *zolt_Record(sid);
            if (s.p2p_state == ZOLT_P2P_SKIPPED || s.p2p_state == -1) return;
            if (s.h.role == 0) {
                if (zolt_PeerFull(s, rx, false)) return;
                _ResponseTimeTest(sid);
            } else if (!zolt_KnockExpected(rx, m)) {
                return;
            }
        }
        if (sid >= 0) {
            head = &zolt_Record(sid)->h;
            version = answerVersion(*zolt_Record(sid));
        } else {
            // With no session, a pre-session with this ID must exist and the knock must be
            // expected; the answer version stays 10.
            int pre = __Search_PreSessionByClientRandomID(&id);
            if (pre < 0 || !zolt_KnockExpected(rx, m)) return;
            head = &zolt2_Lib().gPreSessionInfo[pre];
        }
        _ZOLT_Send_Knock_R(rx.conn, rx.host, rx.port, m.uid, &head->random_id, version, head->role);
        zolt_TryPortAnswered(rx.conn, &head->random_id);
        return;
    }
    // Short form: a connected session with the same UID and send address answers at once.
    // Otherwise the session connecting to this UID must accept the knock.
    int sid = connectedByUidAndAddress(m.uid, rx.host, rx.port);
    if (sid < 0) {
        sid = __Search_OnConnectSessionByUID(m.uid);
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s) return;
        // The device side adopts the knock's w0 as its short random ID. The client side answers
        // only while searching the LAN again or punching, and only if the peer is not full.
        if (s->h.role == 1) {
            if (!zolt_KnockExpected(rx, m)) return;
            s->h.random_id = zolt_ShortId(m.w0);
        } else {
            if (s->h.lan_search_state != ZOLT_LAN_SEARCHING_AGAIN && s->p2p_state != ZOLT_P2P_PUNCHING) return;
            if (zolt_PeerFull(*s, rx, false)) return;
            _ResponseTimeTest(sid);
        }
    }
    const ZoltSessionRecord &s = *zolt_Record(sid);
    // Version 0 makes the answer the short form.
    _ZOLT_Send_Knock_R(rx.conn, rx.host, rx.port, m.uid, &s.h.random_id, 0, s.h.role);
    zolt_TryPortAnswered(rx.conn, &s.h.random_id);
}

void zolt_HandleKnockR(ZoltRx &rx)
{
    zolt2::Knock m;
    if (zolt2::DecodeKnock(rx.p, rx.len, m) != 0) return;
    const ZoltRandomID id = idOf(m);
    const uint8_t version = m.long_form ? 10 : 0;
    // A connected session answers a repeated KnockR with a KnockR_R only while its P2P state is
    // connected, and never connects again.
    int connected = __Search_SessionByClientRandomID(&id, 1);
    if (connected >= 0) {
        const ZoltSessionRecord &c = *zolt_Record(connected);
        if (c.p2p_state == ZOLT_P2P_CONNECTED) {
            _ZOLT_Send_Knock_RR(rx.conn, connected, rx.host, rx.port, m.uid, &c.h.random_id, version, c.h.role);
            zolt_TryPortAnswered(rx.conn, &c.h.random_id);
        }
        return;
    }
    // The device side stores the header number as its knock word and marks itself reported. The
    // client side needs a pending first answer, the same states as for a knock, and a peer that is
    // not full. A client already P2P-connected only answers; otherwise it records the first answer
    // (2) and the knock word.
    int sid = m.long_form ? __Search_SessionByClientRandomID(&id, 0) : __Search_OnConnectSessionByUID(m.uid);
    if (ZoltSessionRecord *s = zolt_Record(sid)) {
        if (s->h.role == 1) {
            if (!zolt_KnockExpected(rx, m)) return;
            s->knock_word = rx.h.number;
            s->reported = 1;
        } else {
            if (!s->first_answer) return;
            if (s->h.lan_search_state != ZOLT_LAN_SEARCHING_AGAIN && s->p2p_state != ZOLT_P2P_PUNCHING) return;
            if (zolt_PeerFull(*s, rx, false)) return;
            if (s->p2p_state == ZOLT_P2P_CONNECTED) {
                _ZOLT_Send_Knock_RR(rx.conn, sid, rx.host, rx.port, m.uid, &s->h.random_id, version, s->h.role);
                return;
            }
            s->first_answer = 2;
            s->knock_word = rx.h.number;
        }
    } else if (!zolt_KnockExpected(rx, m)) {
        return;
    } else if (m.long_form && (sid = fromPreSession(id)) >= 0) {
    } else if ((sid = newDeviceSession(m, id)) < 0) {
        return;
    }
    ZoltSessionRecord &s = *zolt_Record(sid);
    // Read before the connect call, so the KnockR_R decision uses the state the answer found. A
    // device session that passed the role-1 branch above always has it set.
    const bool was_reported = s.reported;
    zolt_ConnectByDirectAnswer(sid, rx, m.uid);
    if (m.long_form || was_reported)
        _ZOLT_Send_Knock_RR(rx.conn, sid, rx.host, rx.port, m.uid, &s.h.random_id, version, s.h.role);
}

// Mirrors the KnockR handling without a reply. A long-form KnockR_R for a connected session is
// taken only from its peer. A client must still be punching. A long form without a session needs a
// pre-session and never creates a device session.
void zolt_HandleKnockRR(ZoltRx &rx)
{
    zolt2::Knock m;
    if (zolt2::DecodeKnock(rx.p, rx.len, m) != 0) return;
    const ZoltRandomID id = idOf(m);
    int sid = __Search_SessionByClientRandomID(&id, 1);
    if (sid >= 0) {
        if (!m.long_form) return;  // the short form ends here
        // A better path for the connected session: only towards its peer.
        if (!zolt_FromSessionPeer(rx, m, *zolt_Record(sid))) return;
    } else {
        sid = m.long_form ? __Search_SessionByClientRandomID(&id, 0) : __Search_OnConnectSessionByUID(m.uid);
        if (ZoltSessionRecord *s = zolt_Record(sid)) {
            if (s->h.role == 1) {
                if (!zolt_KnockExpected(rx, m)) return;
                s->reported = 1;
            } else {
                if (s->p2p_state != ZOLT_P2P_PUNCHING) return;
                if (zolt_PeerFull(*s, rx, false)) return;
                s->first_answer = 2;
            }
        } else if (!zolt_KnockExpected(rx, m)) {
            return;
        } else if (m.long_form) {
            if ((sid = fromPreSession(id)) < 0) return;
        } else if ((sid = newDeviceSession(m, id)) < 0) {
            return;
        }
    }
    // Each path that gets here connects the session directly through the sender's address.
    zolt_ConnectByDirectAnswer(sid, rx, m.uid);
}
