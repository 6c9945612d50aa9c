// Hole punching of a connect: the P2P requests to the servers, their punch
// messages, and the client's side of the knock handshake (knock, knock
// answer, confirmation), with the try-port hand-off between a cone and a
// symmetric NAT.

#include "connect_engine_internal.h"
#include "connect_gate.h"
#include "tryport_engine.h"

namespace p2pconn {

namespace {

// Message codes for the three knock steps, plus values compared with the sum of the peer's and the
// own NAT type (kPairTryPort, kPairTcp) and the refusal bit tested in a header's flag word from
// version 7 on.
enum {
    kKnock = 0x401,
    kKnockAnswer = 0x402,
    kKnockConfirm = 0x404,
    kPairTryPort = 5,        // NAT types 2 + 3
    kPairTcp = 6,            // both symmetric, or one over TCP only
    kNoFreeSession = 0x200,  // bit of header bytes 10-11 from a full device
};

// Starts from a zeroed ID, so any field RandomIDValueUpdate leaves alone stays zero;
// engine_on_punch builds the peer-facing ID from the punch's random ID and partial MAC this way.
ZoltRandomID fullId(uint32_t a, uint32_t b)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, a, b);
    return id;
}

// The log line is written even when the traits build no message; a length of zero or less sends
// nothing. The same bytes go out once on the P2P socket and once more through send_predicted.
void sendP2PRequest(Engine &e, uint8_t version, const sockaddr_in &server)
{
    const Config cfg = config(e);
    uint8_t buf[kMaxMessage];
    const int n = e.traits->p2p_request(e, version, buf, sizeof buf);
    char ip[17];
    text(server, ip);
    logf(e, "  [Send MSG_P2P_REQUEST] ClientRandomID: %d  MyNAT %d to %s:%d skt[%d] \n", (int)e.id.value, cfg.own_nat,
         ip, port(server), cfg.p2p_socket);
    if (n <= 0) return;
    send(e, cfg.p2p_socket, server, buf, n, 0);
    e.ops->send_predicted(e.ctx, &server, buf, n);
}

// A knock or knock answer for a peer of message `level` in the long form.
bool longKnock(const Engine &e, int level) { return level >= kPeerNew || !e.traits->short_knocks_below_new; }

// Below kPeerNew the random ID comes from the environment for the connecting UID and the partial
// MAC stays 0. At kPeerNew or above it comes from `id`, or both stay 0 when `id` is null. Two
// opening datagrams always leave from the P2P socket, and the knock itself leaves from `sock`,
// which can be the punched path's own socket. The buffer is reused: the knock overwrites the
// opening only after both opening sends.
void sendKnockFrom(Engine &e, int sock, const sockaddr_in &to, const ZoltRandomID *id, int level)
{
    uint32_t rid = 0, pmac = 0;
    if (level < kPeerNew) {
        rid = e.env->uid_connecting_id(e.ctx, e.uid);
    } else if (id) {
        rid = id->value;
        pmac = id->value2;
    }
    const Config cfg = config(e);
    char ip[17];
    text(to, ip);
    logf(e, "  [ZOLT] Send MSG_P2P_KNOCK, skt[%d] to %s:%d, ClientRandomID[%u]\n", sock, ip, port(to), rid);
    uint8_t buf[kMaxMessage];
    const int opening = e.traits->opening(e, rid, cfg.secure_mode, buf, sizeof buf);
    for (int i = 0; i < 2; ++i) send(e, cfg.p2p_socket, to, buf, opening, 0);
    send(e, sock, to, buf, e.traits->knock(e, kKnock, rid, pmac, longKnock(e, level), cfg.secure_mode, buf, sizeof buf),
         0);
}

// The knock answer: opening datagrams from the UDP socket, the answer from
// the arrival socket.
void knockAnswer(Engine &e, int sock, const sockaddr_in &to, const ZoltRandomID *id, int level)
{
    // Unlike a knock, the random ID is taken from `id` at any level, and only the partial MAC
    // needs kPeerNew. The opening datagrams are built with security mode 0.
    uint32_t rid = 0, pmac = 0;
    if (level >= kPeerNew && id) {
        rid = id->value;
        pmac = id->value2;
    } else if (id) {
        rid = id->value;
    }
    const Config cfg = config(e);
    char ip[17];
    text(to, ip);
    logf(e, "  [ZOLT] Send MSG_P2P_KNOCK_R, to %s:%d\n", ip, port(to));
    uint8_t buf[kMaxMessage];
    const int opening = e.traits->opening(e, rid, 0, buf, sizeof buf);
    for (int i = 0; i < 2; ++i) send(e, cfg.p2p_socket, to, buf, opening, 0);
    // The answer carries the own security mode as the knock does.
    send(e, sock, to, buf,
         e.traits->knock(e, kKnockAnswer, rid, pmac, longKnock(e, level), cfg.secure_mode, buf, sizeof buf), 0);
}

// No opening datagrams precede the confirmation. The long form follows the level alone, without
// the short_knocks_below_new trait. It carries the peer's security mode that takeAnswer stored.
void knockConfirm(Engine &e, int sock, const sockaddr_in &to, const ZoltRandomID *id, int level)
{
    const bool full = level >= kPeerNew;
    char ip[17];
    text(to, ip);
    logf(e, "  [ZOLT] Send MSG_P2P_KNOCK_RR, to %s:%d\n", ip, port(to));
    uint8_t buf[kMaxMessage];
    send(e, sock, to, buf,
         e.traits->knock(e, kKnockConfirm, id ? id->value : 0, full && id ? id->value2 : 0, full, e.peer_security_mode,
                         buf, sizeof buf),
         0);
}

// P2P handling of an arrival ends when its slot state is 3 or more, or when P2P already timed out
// or was skipped.
bool p2pDead(const Engine &e, int slot_state)
{
    const int P = e.UDPP2PConnectState;
    return slot_state >= 3 || P == P2P_TIMEOUT || P == P2P_SKIPPED;
}

// Peers before version 7 never refuse; from 7 on, refusal is the kNoFreeSession bit of the flag
// word.
bool peerRefuses(const Arrival &a) { return a.version >= 7 && (a.flag_word & kNoFreeSession); }

// Marks the device as refusing and records the protocol version of the refusing header, locally
// and through learn.
void refused(Engine &e, const Arrival &a, const char *what)
{
    logf(e, "%s pheader->Flag[%X] != [%X], res[%X]\n", what, (unsigned)a.flag_word, (unsigned)kNoFreeSession,
         (unsigned)(a.flag_word & kNoFreeSession));
    e.device_refused = 1;
    e.peer_protocol_version = a.version;
    e.ops->learn(e.ctx, FACT_PEER_PROTOCOL, a.version, 0, 0);
}

// The device's knock answer or confirmation: unless the device has no free
// session, this is the answered connect, with the device's security word.
bool takeAnswer(Engine &e, const Arrival &a, const char *what)
{
    if (peerRefuses(a)) {
        refused(e, a, what);
        return false;
    }
    // A value of 2 marks the connect as answered. Both the short-form and long-form paths test for
    // it, and later answers then only re-confirm.
    e.bFlagOnConnect = 2;
    // The arrival's number field is the device's security word. Only its low byte is kept as the
    // mode used by later confirmations.
    e.peer_security_mode = (uint8_t)a.number;
    e.ops->learn(e.ctx, FACT_SESSION_WORD, a.number, 0, 0);
    return true;
}

// A short-form answer to our knock: from version 8 on, the random ID it
// carries (when any) must be ours, and the peer must not refuse us.
bool shortAnswerAccepted(Engine &e, const Arrival &a, const KnockIn &k, const char *what)
{
    // Only the low 16 bits are compared. An arriving 0 is accepted, and so is any ID whose low 16
    // bits match. For example, own value 0x12345 and arriving 0x2345 pass from version 8 on.
    const uint16_t got = (uint16_t)k.random_id;
    if (a.version >= 8 && got != 0 && got != (uint16_t)e.id.value) {
        logf(e, "  [_ZOLT_thread_UDPrecv] MSG=%s, Incorrect random ID [%d]-[%d]\n", what, got,
             (int)(uint16_t)e.id.value);
        return false;
    }
    if (peerRefuses(a)) {
        refused(e, a, what);
        return false;
    }
    return true;
}

// Idempotent: once the ID is of kind 1 nothing changes. Otherwise it keeps the value, drops
// value2, and reports the new identity through learn.
void toShortId(Engine &e)
{
    if (e.id.kind == 1) return;
    RandomIDValueUpdate(&e.id, 1, e.id.value, 0);
    e.ops->learn(e.ctx, FACT_IDENTITY, e.id.value, e.id.value2, e.id.kind);
}

// The slot is connected over the path the sender proved.
void connectSlot(Engine &e, const Arrival &a, const char *uid, bool always, bool rtt_when_reserved, bool clear_relay)
{
    // The private-address check uses the sender. A private sender also marks the LAN path
    // connected and reports LAN mode instead of P2P mode.
    const bool priv = e.env->private_addr(e.ctx, a.src);
    Proof p = proofOf(a, PROOF_KNOCK);
    p.uid = uid;
    p.always = always;
    p.rtt_when_reserved = rtt_when_reserved;
    p.clear_relay_sid = clear_relay;
    // When asked, the relay session ID is cleared before prove runs, so prove never sees the stale
    // ID.
    if (clear_relay) e.relay_session_id = 0;
    e.ops->prove(e.ctx, p);
    // Remembered so that fromKnownPeer accepts later knocks and confirmations from this address.
    e.proven_peer = *a.src;
    if (priv) e.lan_state = LAN_CONNECTED;
    e.UDPP2PConnectState = P2P_CONNECTED;
    e.ops->report(e.ctx, 0, priv ? kModeLan : kModeP2P, nullptr, 0);
}

// A confirmation for the connected session moves its path, and a knock for
// it is answered, only from an address the server's punch named or the one
// its path went to.
bool fromKnownPeer(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k, const char *what)
{
    // Thirteen candidates: the 8 WAN addresses of the last punch, its 4 LAN addresses, and the
    // proven peer. The copies rely on punch_wan holding 8 and punch_lan holding 4 entries. WAN
    // slots past the punch's public count keep whatever they held before.
    sockaddr_in known[8 + 4 + 1];
    memcpy(known, e.punch_wan, sizeof e.punch_wan);
    memcpy(known + 8, e.punch_lan, sizeof e.punch_lan);
    known[12] = e.proven_peer;
    if (path_move_expected(nullptr, k, *a.src, known, 13, now)) return true;
    char ip[17];
    text(*a.src, ip);
    // A rejected sender is counted as a stranger. The drop is logged through log_drop when it is
    // set, and through the ordinary log otherwise.
    e.ops->learn(e.ctx, FACT_STRANGER, 0, 0, 0);
    p2pengine::logf(e.ops->log_drop ? e.ops->log_drop : e.ops->log, e.ctx,
                    "  [_ZOLT_thread_UDPrecv] MSG=%s from %s:%d, no peer of this session, dropped\n", what, ip,
                    port(*a.src));
    return false;
}

// The short-form knocks need a connect that is knocking at the device.
bool knocking(const Engine &e, const char *what)
{
    // Either the LAN knock or the UDP punch being active is enough.
    if (e.lan_state == LAN_KNOCKING || e.UDPP2PConnectState == P2P_PUNCHING) return true;
    logf(e, "  [_ZOLT_thread_UDPrecv] MSG=%s, status wrong [%d]\n", what, e.bFlagOnConnect);
    return false;
}

}  // namespace

// Knocks sent this way always leave from the UDP P2P socket.
void sendKnock(Engine &e, const sockaddr_in &to, const ZoltRandomID *id, int level)
{
    sendKnockFrom(e, config(e).p2p_socket, to, id, level);
}

// Entry 0 is always the target. Form 3 adds further public addresses, stopping at the first zero
// address and capping the public count at 8. A LAN search then adds up to 4 local addresses with a
// nonzero port. Duplicates are skipped throughout, so at most 12 are written. Example: target A,
// extras {A, B, 0}, locals {C, D with port 0} gives A, B, C, with publics 2 and a return of 3.
int punch_knock_targets(const PunchTarget &p, bool lan, sockaddr_in out[12], int *publics)
{
    int n = 0;
    out[n++] = p.target;
    for (int k = 0; p.form == 3 && k < 8 && n < 8; ++k) {
        if (p.extra[k].sin_addr.s_addr == 0) break;
        bool held = false;
        for (int i = 0; i < n; ++i) held = held || same(out[i], p.extra[k]);
        if (!held) out[n++] = p.extra[k];
    }
    *publics = n;
    for (int k = 0; lan && k < 4; ++k) {
        const sockaddr_in &a = p.local[k];
        bool held = a.sin_port == 0;
        for (int i = 0; i < n; ++i) held = held || same(out[i], a);
        if (!held) out[n++] = a;
    }
    return n;
}

// ---- P2P requests ----

void p2pStart(Engine &e, uint32_t now, uint32_t default_lifetime)
{
    // P2P is skipped when its timeout is 0. It is also skipped for a peer below kPeerNew whose NAT
    // pair needs try-port or TCP.
    const Config cfg = config(e);
    const int pair = (int)e.peer_nat_type + cfg.own_nat;
    if (cfg.p2p_timeout == 0 || (e.peer_msg_level < kPeerNew && (pair == kPairTryPort || pair == kPairTcp))) {
        e.UDPP2PConnectState = P2P_SKIPPED;
        return;
    }
    stampOnce(e, e.times.p2p_request);
    const ServerEntry &first = e.servers[0];
    // Only the first server gets an immediate request, and only if it has a port; the timer's runs
    // reach the rest.
    if (first.udp_addr.sin_port != 0) sendP2PRequest(e, first.server_version, first.udp_addr);
    logf(e, "Add P2P task!\n");
    e.UDPP2PConnectState = P2P_PUNCHING;
    // A symmetric pair uses the trait's lifetime. Otherwise a positive timeout is used, and a
    // negative one falls back to default_lifetime; for example a timeout of -1 gives
    // default_lifetime.
    const uint32_t lifetime = pair == kPairTcp      ? e.traits->p2p_symmetric_lifetime
                              : cfg.p2p_timeout > 0 ? (uint32_t)cfg.p2p_timeout
                                                    : default_lifetime;
    timerStart(e, T_P2P, now, e.traits->p2p_period, lifetime);
}

void p2pRun(Engine &e, uint32_t now, bool expired)
{
    // The timeout state is set before stepEnds, so an expired step that never connected ends as
    // P2P_TIMEOUT.
    if (expired && e.UDPP2PConnectState != P2P_CONNECTED) e.UDPP2PConnectState = P2P_TIMEOUT;
    if (stepEnds(e, T_P2P, expired, e.UDPP2PConnectState == P2P_CONNECTED)) return;
    // Every period until a punch message came, then at a slower pace.
    if (e.punch_received != 0) {
        // A value of 1 resends only after p2p_pace has passed since p2p_sent_at, using unsigned
        // subtraction so the clock can wrap. Any other nonzero value stops requests.
        if (e.punch_received != 1 || now - e.p2p_sent_at < e.traits->p2p_pace) return;
        e.p2p_sent_at = now;
    }
    const Config cfg = config(e);
    // Every server with an address and a port is asked. Servers below version 10 are skipped for
    // peers at kPeerNew or above.
    if ((int)e.peer_nat_type + cfg.own_nat != kPairTryPort) {
        for (const ServerEntry &s : e.servers) {
            if (s.udp_addr.sin_addr.s_addr == 0 || s.udp_addr.sin_port == 0) continue;
            if (s.server_version < 10 && e.peer_msg_level >= kPeerNew) continue;
            char ip[17];
            text(s.udp_addr, ip);
            logf(e, "[ZOLT_Connect] Send MSG_P2P_REQUEST to (%s:%d)\n", ip, port(s.udp_addr));
            sendP2PRequest(e, s.server_version, s.udp_addr);
        }
        return;
    }
    // Cone and symmetric NAT: one server introduces the peers, so that the
    // port guesses follow one punch.
    sockaddr_in first;
    // Only the first address of the list at vpg_index is asked. Nothing is sent if there is no
    // list or the lookup does not return exactly one address.
    if (e.vpg_index < 0 || e.env->list(e.ctx, e.vpg_index, &first, 1) != 1) return;
    // The version stays 0 when no server entry matches the listed address.
    uint8_t version = 0;
    for (const ServerEntry &s : e.servers)
        if (same(s.udp_addr, first)) version = s.server_version;
    char ip[17];
    text(first, ip);
    logf(e, "[ZOLT_Connect] Send MSG_P2P_REQUEST to (%s:%d) skt[%d]\n", ip, port(first), cfg.p2p_socket);
    sendP2PRequest(e, version, first);
}

// ---- punch messages ----

void engine_on_punch(Engine &e, uint32_t now, const Arrival &a, const PunchTarget &p)
{
    if (e.closed) return;
    const Config cfg = config(e);
    // Form 1 carries only a target. The knock goes there with no ID at level 0, so its random ID
    // is the connecting UID's, and the own ID first turns short.
    if (p.form == 1) {
        // The RTT stamp is learned only while the connect is still in progress (bFlagOnConnect 1).
        if (e.bFlagOnConnect == 1) e.ops->learn(e.ctx, FACT_RTT_STAMP, 0, 0, 0);
        e.punch_received = 1;
        e.p2p_sent_at = now;
        toShortId(e);
        stampOnce(e, e.times.punch);
        sendKnock(e, p.target, nullptr, 0);
        evaluate(e, now);
        return;
    }
    const ZoltRandomID id = fullId(p.random_id, p.partial_mac);
    const int P = e.UDPP2PConnectState;
    if (p2pDead(e, a.slot_state)) return;
    // The path lookup fills a socket and address. A failed lookup sends nothing, and a negative
    // socket falls back to the P2P socket.
    if (P == P2P_CONNECTED) {
        // A knock on the punched path's own socket: behind a symmetric NAT
        // another socket shows another port, which the peer's NAT drops.
        int sock = kNoSocket;
        sockaddr_in to{};
        if (!e.env->path(e.ctx, 1, &sock, &to)) return;
        sendKnockFrom(e, sock >= 0 ? sock : cfg.p2p_socket, to, &id, e.peer_msg_level);
        return;
    }
    if (e.bFlagOnConnect == 1) e.ops->learn(e.ctx, FACT_RTT_STAMP, 0, 0, 0);
    // The pace clock starts at the first punch only, so later punches do not postpone the slower
    // requests in p2pRun.
    if (e.punch_received == 0) e.p2p_sent_at = now;
    e.punch_received = 1;
    sockaddr_in knock[12];
    int publics = 0;
    // LAN addresses join the targets only when a LAN timeout is configured.
    const int n = punch_knock_targets(p, cfg.lan_timeout != 0, knock, &publics);
    // These copies feed fromKnownPeer. All 4 local addresses of the punch are kept, whether or not
    // they became targets.
    memcpy(e.punch_wan, knock, sizeof(sockaddr_in) * (size_t)publics);
    memcpy(e.punch_lan, p.local, sizeof e.punch_lan);
    memcpy(e.punch_params, p.params, sizeof e.punch_params);
    stampOnce(e, e.times.punch);
    const p2ptryport::Plan tp = p2ptryport::plan(p2ptryport::SIDE_CLIENT, cfg.own_nat, (int)p.device_nat);
    if (tp.on) {
        logf(e, "[Client] Detect NAT type 5: Start try port!\n");
        // Try-port gets only the public targets, never the LAN ones.
        e.ops->try_port(e.ctx, id, tp.rounds, knock, publics, tp.mode);
    } else {
        logf(e, "Detected NAT type is not 5!\n");
    }
    // The target, its local addresses, then the further public ones.
    logf(e, "  [MSG_P2P_PUNCH_TO2] _ZOLT_Send_Knock \n");
    // All punch knocks use level kPeerNew with the punch's full ID, so they take the long form.
    sendKnock(e, knock[0], &id, kPeerNew);
    for (int i = publics; i < n; ++i) sendKnock(e, knock[i], &id, kPeerNew);
    if (p.form == 3) {
        logf(e, "  [MSG_P2P_PUNCH_TO3] _ZOLT_Send_Knock \n");
        for (int i = 1; i < publics; ++i) sendKnock(e, knock[i], &id, kPeerNew);
    }
    evaluate(e, now);
}

// ---- the knock handshake, client side ----

void engine_on_knock(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k)
{
    if (e.closed) return;
    // A short-form knock needs the connect to be knocking. A long-form knock uses the peer's
    // message level, a short one uses level 0.
    if (!k.long_form && !knocking(e, "MSG_P2P_KNOCK")) return;
    const int level = k.long_form ? e.peer_msg_level : 0;
    if (p2pDead(e, a.slot_state) || e.lan_state == LAN_CONNECTED) return;
    // Once connected, a knock is only answered, and only from a known address. State and
    // timestamps stay as they are.
    if (e.UDPP2PConnectState == P2P_CONNECTED) {
        if (fromKnownPeer(e, now, a, k, k.long_form ? "MSG_P2P_KNOCK2" : "MSG_P2P_KNOCK"))
            knockAnswer(e, a.sock, *a.src, &e.id, e.peer_msg_level);
        return;
    }
    // A refusing peer gets no answer, but the knock is still stamped and the engine re-evaluates.
    if (peerRefuses(a)) {
        refused(e, a, "MSG_P2P_KNOCK2");
        stampOnce(e, e.times.knock_sent);
        evaluate(e, now);
        return;
    }
    e.ops->learn(e.ctx, FACT_RTT_STAMP, 0, 0, 0);
    stampOnce(e, e.times.knock_sent);
    knockAnswer(e, a.sock, *a.src, &e.id, level);
    // The knock's number is learned as the peer's word after the answer is sent.
    e.ops->learn(e.ctx, FACT_PEER_WORD, a.number, 0, 0);
    stampOnce(e, e.times.knock_r_sent);
}

void engine_on_knock_answer(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k)
{
    if (e.closed) return;
    if (k.long_form) {
        // Long form: a dead P2P attempt only logs. An already-connected one only re-confirms.
        if (p2pDead(e, a.slot_state)) {
            logf(e, "  [_ZOLT_thread_UDPrecv] Flag[%u] UDPP2PConnectState[%d]\n", (unsigned)a.slot_state,
                 e.UDPP2PConnectState);
            return;
        }
        stampOnce(e, e.times.knock_r_recv);
        if (e.UDPP2PConnectState == P2P_CONNECTED) {
            knockConfirm(e, a.sock, *a.src, &e.id, e.peer_msg_level);
            return;
        }
        if (!takeAnswer(e, a, "MSG_P2P_KNOCK_R2")) {
            evaluate(e, now);
            return;
        }
        // The answering sender becomes the proven path. The confirmation follows, and try-port
        // stops for the socket the answer came in on.
        connectSlot(e, a, k.uid, false, false, false);
        knockConfirm(e, a.sock, *a.src, &e.id, e.peer_msg_level);
        e.ops->try_port_done(e.ctx, a.sock);
        evaluate(e, now);
        return;
    }
    // A short answer needs a connect in progress and an active LAN knock or UDP punch.
    if (e.bFlagOnConnect == 0 || (e.lan_state != LAN_KNOCKING && e.UDPP2PConnectState != P2P_PUNCHING)) {
        logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_R, status wrong [%d]-[%d]\n", e.bFlagOnConnect,
             e.UDPP2PConnectState);
        return;
    }
    toShortId(e);
    stampOnce(e, e.times.knock_r_recv);
    // An already-answered connect only confirms again, without re-proving. A first short answer
    // sets the answered flag itself, because takeAnswer is not used here, so the stored security
    // mode is not updated.
    if (e.bFlagOnConnect == 2) {
        knockConfirm(e, a.sock, *a.src, &e.id, 0);
        return;
    }
    if (!shortAnswerAccepted(e, a, k, "MSG_P2P_KNOCK_R")) {
        evaluate(e, now);
        return;
    }
    e.bFlagOnConnect = 2;
    knockConfirm(e, a.sock, *a.src, &e.id, 0);
    connectSlot(e, a, k.uid, true, false, true);
    evaluate(e, now);
}

void engine_on_knock_confirm(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k)
{
    if (e.closed) return;
    if (k.long_form) {
        // Long form: a slot state of 3 or more only logs.
        if (a.slot_state >= 3) {
            logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_P2P_KNOCK_RR2, SID status wrong UID[%.20s]\n", k.uid);
            return;
        }
        // Outside punching, a confirmation is only followed when the trait allows it, P2P is
        // connected, the peer does not refuse, and the sender is known. Following re-proves the
        // path and moves proven_peer, without a new report or state change.
        if (e.UDPP2PConnectState != P2P_PUNCHING) {
            logf(e, "  [_ZOLT_thread_UDPrecv] P2P of RandomID[%u] is connected\n", k.random_id);
            // The peer confirms the socket pair it settled on: send there.
            if (e.traits->follow_confirmation && e.UDPP2PConnectState == P2P_CONNECTED && !peerRefuses(a) &&
                fromKnownPeer(e, now, a, k, "MSG_P2P_KNOCK_RR2")) {
                Proof p = proofOf(a, PROOF_KNOCK);
                p.uid = k.uid;
                e.ops->prove(e.ctx, p);
                e.proven_peer = *a.src;
            }
            return;
        }
        if (!takeAnswer(e, a, "MSG_P2P_KNOCK_RR2")) {
            evaluate(e, now);
            return;
        }
        stampOnce(e, e.times.knock_rr_recv);
        // The confirming device becomes the proven path, keeping the RTT when reserved and
        // clearing the relay session ID.
        connectSlot(e, a, k.uid, false, true, true);
        e.ops->try_port_done(e.ctx, a.sock);
        evaluate(e, now);
        return;
    }
    // A short confirmation counts only while knocking and still connecting (bFlagOnConnect 1).
    if (!knocking(e, "MSG_P2P_KNOCK_RR") || e.bFlagOnConnect != 1) return;
    if (!shortAnswerAccepted(e, a, k, "MSG_P2P_KNOCK_RR")) {
        evaluate(e, now);
        return;
    }
    stampOnce(e, e.times.knock_rr_recv);
    connectSlot(e, a, k.uid, true, false, true);
    evaluate(e, now);
}

}  // namespace p2pconn
