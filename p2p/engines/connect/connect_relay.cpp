// Relays of a connect: the UDP relay request and session-information
// request, the TCP relay of a TCP-only connect, and the relay servers'
// answers and session information.

#include "connect_engine_internal.h"

namespace p2pconn {

namespace {

// Result codes of relay answers. Negative values are server verdicts and kReady means ready. The
// kTcpEntry values are written into a server's tcp_state next to TCP_PRECHECK and
// TCP_RELAY_REQUEST.
enum {
    kReceived = -7,  // the server took the request
    kMultiLogin = -6,
    kNotSupported = -5,
    kBusy = -4,
    kNoDevice = -3,
    kServerRefused = -2,
    kDeviceRefused = -1,
    kReady = 0,
    kTcpEntryInProgress = 13,
    kTcpEntryReady = 15,
    kTcpEntryConnected = 18,
    kRelayInfoForm = 88,  // session information that carries the NAT types
};

void sendRelayRequest(Engine &e, int sock, const sockaddr_in &to, int stream)
{
    // At peer level 9 or lower, no request goes out while a device with the same UID is already
    // connected.
    if (e.peer_msg_level <= 9 && e.env->uid_connected(e.ctx, e.uid)) {
        logf(e, "  [_ZOLT_SendRLYRequest] Already has this same Device, UID=%s\n", e.uid);
        return;
    }
    uint8_t buf[kMaxMessage];
    const int n = e.traits->relay_request(e, buf, sizeof buf);
    char ip[17];
    text(to, ip);
    logf(e, "  [_ZOLT_SendRLYRequest] Send MSG_RLY_REQUEST with UID=%s ClientRandomID[%u] timout[%u] %s:%d\n", e.uid,
         e.id.value, 60000u, ip, port(to));
    // Callers pass stream 0 with the P2P socket for UDP, and 1 with the server's TCP socket.
    send(e, sock, to, buf, n, stream);
}

// The chosen flag goes into the request. UDP passes the server's bUdpChosen, the TCP relay always
// passes 1, and engine_ask_session_info passes 0.
void sendInfoRequest(Engine &e, int sock, const sockaddr_in &to, uint8_t chosen, int stream)
{
    char ip[17];
    text(to, ip);
    if (e.peer_msg_level >= kPeerNew)
        logf(e, "[_ZOLT_Send_RLY_Session_Info_Request] Addr[%s:%d], nRandomID[%u]\n", ip, port(to), e.id.value);
    else
        logf(e, "[_ZOLT_Send_RLY_Session_Info_Request] Addr[%s:%d]\n", ip, port(to));
    uint8_t buf[kMaxMessage];
    send(e, sock, to, buf, e.traits->session_info_request(e, chosen, buf, sizeof buf), stream);
}

// The answer goes back on the socket and transport the session information arrived on.
void sendInfoAnswer(Engine &e, const Arrival &a)
{
    uint8_t buf[kMaxMessage];
    send(e, a.sock, *a.src, buf, e.traits->session_info_answer(e, buf, sizeof buf), a.stream);
}

// An entry never sent to is due at once. After that it is due each tcp_relay_resend milliseconds,
// using unsigned subtraction so the clock can wrap.
bool resendDue(const Engine &e, const ServerEntry &s, uint32_t now)
{
    return !s.resent || now - s.resent_at >= e.traits->tcp_relay_resend;
}

// ---- UDP relay ----

void infoRequests(Engine &e)
{
    const int sock = config(e).p2p_socket;
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        // Every ready server is asked, except servers at version 9 or lower that were not chosen.
        if (s.udp_relay_state != RLY_READY || (s.server_version <= 9 && !s.bUdpChosen)) continue;
        stampOnce(e, e.times.udp_rly_session);
        sendInfoRequest(e, sock, s.udp_addr, s.bUdpChosen, 0);
        char ip[17];
        text(s.udp_addr, ip);
        logf(e, "[UDP] _ZOLT_Send_RLY_Session_Info_Request index[%d] addr[%s:%d] bUdpChosen[%d]\n", k, ip,
             port(s.udp_addr), s.bUdpChosen);
    }
}

void infoStart(Engine &e, uint32_t now)
{
    logf(e, "Add udp relay session info request task\n");
    infoRequests(e);
    // The first requests go out immediately, then every relay period for one step.
    timerStart(e, T_INFO, now, e.traits->relay_period, e.step);
}

void udpRelayAnswer(Engine &e, uint32_t now, const sockaddr_in &sender, int32_t result)
{
    bool chosen = false;
    // Whether any server was chosen is computed before the sender's entry changes, so only the
    // first server to turn ready while none is chosen gets bUdpChosen.
    for (const ServerEntry &s : e.servers) chosen = chosen || s.bUdpChosen;
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        // Only the first entry whose UDP address matches the sender handles the answer. Entries
        // outside requesting and received ignore it.
        if (!same(s.udp_addr, sender)) continue;
        if (s.udp_relay_state == RLY_REQUESTING || s.udp_relay_state == RLY_RECEIVED)
            logf(e, "[_UpdateUdpServerRelayRequestRStatus] nResult[%X] index[%d]\n", (unsigned)result, k);
        int32_t &R = e.udp_relay_state;
        if (s.udp_relay_state == RLY_REQUESTING) {
            if (result == kReceived) {
                s.udp_relay_state = RLY_RECEIVED;
                return;
            }
            if (result != kReady) return;
            s.udp_relay_state = RLY_READY;
            // The engine-wide state must match the entry's former state for session information to
            // start. After the first start it is RLY_INFO_REQUESTED, so later ready servers only
            // mark their own entry. Example: server 0 answers received, then ready, and is chosen.
            // Server 1 then answers ready, turns RLY_READY, and stops here.
            if (R != RLY_REQUESTING) return;
        } else if (s.udp_relay_state == RLY_RECEIVED) {
            if (result != kReady) return;
            s.udp_relay_state = RLY_READY;
            if (R != RLY_RECEIVED) return;
        } else {
            return;
        }
        if (!chosen) s.bUdpChosen = 1;
        R = RLY_INFO_REQUESTED;
        char ip[17];
        text(sender, ip);
        logf(e, "[UDP] _ZOLT_Send_RLY_Session_Info_Request index[%d] addr[%s:%d] is chosen\n", k, ip, port(sender));
        e.relay_server = sender;
        infoStart(e, now);
        return;
    }
}

// ---- TCP relay ----

void tcpRelaySchedule(Engine &e, uint32_t now)
{
    // The default wake time is the end of the step (tcp_stage_at + step). Example: stage at 1000
    // and step 5000 gives 6000. In the request, ready and info states, the earliest resend of a
    // wanted entry can come sooner: sent at 2000 with a resend of 1500 gives 3500, and never sent
    // gives now.
    const int T = e.eTCPConnectState;
    uint32_t due = e.tcp_stage_at + e.step;
    if (T == TCP_RELAY_REQUEST || T == TCP_RELAY_READY || T == TCP_RELAY_INFO_REQUESTED) {
        for (const ServerEntry &s : e.servers) {
            const bool wanted = T == TCP_RELAY_REQUEST
                                    ? (s.tcp_state == TCP_PRECHECK || s.tcp_state == TCP_RELAY_REQUEST)
                                    : s.tcp_state == kTcpEntryReady && (T == TCP_RELAY_READY || s.tcp_chosen);
            if (!wanted) continue;
            const uint32_t at = s.resent ? s.resent_at + e.traits->tcp_relay_resend : now;
            // The signed difference keeps the comparison right across a wrap of the millisecond
            // clock.
            if ((int32_t)(at - due) < 0) due = at;
        }
    } else if (T == TCP_RELAY_REQUEST_TIMEOUT || T == TCP_SESSION_INFO_TIMEOUT || T == TCP_RELAY_CONN_SUCCESS) {
        // Timeout and success states wake at once, so tcpRelayRun fails or stops the task on its
        // next run.
        due = now;
    } else if (T != TCP_RELAY_IN_PROGRESS) {
        // Any state other than these and in-progress stops the timer.
        timerStop(e, T_TCP_RELAY);
        return;
    }
    if ((int32_t)(due - now) < 0) due = now;
    timerAt(e, T_TCP_RELAY, due);
}

// Only the first entry with a matching TCP address is updated. A received answer marks it in
// progress, and a ready answer marks it ready and moves the TCP connect to TCP_RELAY_READY.
void tcpRelayAnswer(Engine &e, uint32_t now, const sockaddr_in &sender, int32_t result)
{
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        if (!same(s.tcp_addr, sender)) continue;
        if (s.tcp_state == TCP_PRECHECK || s.tcp_state == TCP_RELAY_REQUEST) {
            logf(e, "[_UpdateTcpServerRelayRequestRStatus] start nResult[%X] index[%d]\n", (unsigned)result, k);
            if (result == kReceived) {
                s.tcp_state = kTcpEntryInProgress;
            } else if (result == kReady) {
                s.tcp_state = kTcpEntryReady;
                s.resent = 0;
                e.eTCPConnectState = TCP_RELAY_READY;
            }
        } else if (s.tcp_state == kTcpEntryInProgress) {
            logf(e, "[_UpdateTcpServerRelayRequestRStatus] inProgress nResult[%X] index[%d]\n", (unsigned)result, k);
            if (result == kReady) {
                // Asked for the session at once, as a server that is ready
                // straight away; the request's resend time would hold the
                // question back.
                s.tcp_state = kTcpEntryReady;
                s.resent = 0;
                e.eTCPConnectState = TCP_RELAY_READY;
            }
        }
        // The wake time is recomputed only while the TCP relay timer runs.
        if (timerOn(e, T_TCP_RELAY)) tcpRelaySchedule(e, now);
        return;
    }
}

// The UDP or TCP entry of the sender moves to "relay connected".
void entryConnected(Engine &e, const Arrival &a)
{
    // Every entry matching the sender on the arrival's transport is marked, not just the first,
    // and only from the ready state.
    for (ServerEntry &s : e.servers) {
        if (a.stream) {
            if (same(s.tcp_addr, *a.src) && s.tcp_state == kTcpEntryReady) s.tcp_state = kTcpEntryConnected;
        } else if (same(s.udp_addr, *a.src) && s.udp_relay_state == RLY_READY) {
            s.udp_relay_state = RLY_CONNECTED;
        }
    }
}

Proof relayProof(const Arrival &a, const SessionInfoIn &info)
{
    // The proof's device field points into `info`, so the proof is only valid while `info` lives.
    // engine_on_session_info hands it straight to prove.
    Proof p = proofOf(a, info.long_form ? PROOF_RELAY : PROOF_RELAY_SHORT);
    p.uid = info.uid;
    p.relay_sid = info.relay_sid;
    p.device_version = info.device_version;
    p.device_protocol = info.device_protocol;
    p.has_device_nat = info.has_nat;
    p.device_nat = info.device_nat;
    p.device = &info.device;
    return p;
}

}  // namespace

// ---- UDP relay of a connect ----

int relayStart(Engine &e, uint32_t now)
{
    // Starts only once: any state other than not-started returns -1.
    if (e.udp_relay_state != RLY_NOT_STARTED) return -1;
    e.udp_relay_state = RLY_REQUESTING;
    logf(e, "Add udp relay task\n");
    timerStart(e, T_RELAY, now, e.traits->relay_period, e.step);
    return 0;
}

void relayRun(Engine &e, uint32_t, bool expired)
{
    // The timeout state is set before stepEnds, so an expired step ends as RLY_TIMEOUT unless
    // connected.
    if (expired && e.udp_relay_state != RLY_CONNECTED) e.udp_relay_state = RLY_TIMEOUT;
    if (stepEnds(e, T_RELAY, expired, e.udp_relay_state == RLY_READY || e.udp_relay_state == RLY_CONNECTED)) return;
    const int sock = config(e).p2p_socket;
    for (int k = 0; k < kServers; ++k) {
        ServerEntry &s = e.servers[k];
        // Servers that have answered with received or later are not asked again. Requesting ones
        // are resent each period.
        if (s.udp_relay_state >= RLY_RECEIVED || !usable(s.udp_addr)) continue;
        // Servers below version 10 are skipped for peers at kPeerNew or above.
        if (s.server_version < 10 && e.peer_msg_level >= kPeerNew) continue;
        stampOnce(e, e.times.udp_rly_request);
        sendRelayRequest(e, sock, s.udp_addr, 0);
        if (s.udp_relay_state == RLY_NOT_STARTED) s.udp_relay_state = RLY_REQUESTING;
        char ip[17];
        text(s.udp_addr, ip);
        logf(e, "[UDP] _ZOLT_SendRLYRequest UID[%s] index[%d] addr[%s:%d]\n", e.uid, k, ip, port(s.udp_addr));
    }
}

void infoRun(Engine &e, uint32_t, bool expired)
{
    if (expired && e.udp_relay_state != RLY_CONNECTED) e.udp_relay_state = RLY_TIMEOUT;
    if (stepEnds(e, T_INFO, expired, e.udp_relay_state == RLY_CONNECTED)) return;
    infoRequests(e);
}

// ---- TCP relay of a TCP-only connect ----

void tcpRelayStart(Engine &e, uint32_t now) { timerStart(e, T_TCP_RELAY, now, 0, 0); }

void tcpRelayRun(Engine &e, uint32_t now)
{
    // Elapsed time is measured from tcp_stage_at. In the code shown, only the TCP success path
    // resets it.
    const uint32_t elapsed = now - e.tcp_stage_at;
    switch (e.eTCPConnectState) {
    case TCP_RELAY_REQUEST:
        // Even once the step has expired, due requests still go out on this run. The schedule then
        // wakes at once, and the next run fails the TCP relay.
        if (elapsed >= e.step) e.eTCPConnectState = TCP_RELAY_REQUEST_TIMEOUT;
        for (int k = 0; k < kServers; ++k) {
            ServerEntry &s = e.servers[k];
            if ((s.tcp_state != TCP_PRECHECK && s.tcp_state != TCP_RELAY_REQUEST) || !resendDue(e, s, now)) continue;
            s.resent = 1;
            s.resent_at = now;
            stampOnce(e, e.times.tcp_rly_request);
            sendRelayRequest(e, s.tcp_socket, s.tcp_addr, 1);
            logf(e, "_ZOLT_SendRLYRequest nPassedMs[%d] index[%d]\n", (int)elapsed, k);
        }
        break;
    case TCP_RELAY_REQUEST_TIMEOUT:
    case TCP_SESSION_INFO_TIMEOUT: tcpFailed(e, T_TCP_RELAY); return;
    case TCP_RELAY_READY:
    case TCP_RELAY_INFO_REQUESTED:
        if (elapsed >= e.step) {
            e.eTCPConnectState = TCP_SESSION_INFO_TIMEOUT;
            break;
        }
        for (int k = 0; k < kServers; ++k) {
            ServerEntry &s = e.servers[k];
            if (s.tcp_state != kTcpEntryReady || !resendDue(e, s, now)) continue;
            if (e.eTCPConnectState == TCP_RELAY_INFO_REQUESTED && !s.tcp_chosen) continue;
            // In the ready state, the first due ready entry becomes the chosen one and the state
            // moves to info-requested. Later ready entries in the same loop are then skipped as
            // not chosen.
            if (e.eTCPConnectState == TCP_RELAY_READY) {
                e.eTCPConnectState = TCP_RELAY_INFO_REQUESTED;
                s.tcp_chosen = 1;
            }
            s.resent = 1;
            s.resent_at = now;
            stampOnce(e, e.times.tcp_rly_session);
            sendInfoRequest(e, s.tcp_socket, s.tcp_addr, 1, 1);
            logf(e, "_ZOLT_Send_RLY_Session_Info_Request pSessionInfo->nPassedMs[%d] index[%d]\n", (int)elapsed, k);
        }
        break;
    case TCP_RELAY_CONN_SUCCESS:
        logf(e, "*** TCP_RELAY_CONN_SUCCESS nTaskId[%X] ***\n", (unsigned)T_TCP_RELAY);
        timerStop(e, T_TCP_RELAY);
        return;
    default: break;
    }
    tcpRelaySchedule(e, now);
}

// ---- answers of the relay servers ----

void engine_on_relay_result(Engine &e, uint32_t now, const Arrival &a, int32_t result, bool long_form)
{
    if (e.closed) return;
    char ip[17];
    text(*a.src, ip);
    // A short-form result is only logged. A long-form one is dropped when the slot is timed out or
    // closed, or when a sequential strategy already has the slot connected.
    if (!long_form) {
        logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R1, from %s:%d, Result[%X]\n", ip, port(*a.src),
             (unsigned)result);
    } else {
        if (a.slot_state >= 3) {
            logf(e,
                 "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 UID[%s] the session is timeout or closed by remote "
                 "[%d]\n",
                 e.uid, a.slot_state);
            return;
        }
        if (a.slot_state == 2 && e.strategy == STRATEGY_SEQUENTIAL) {
            logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2 parallel connection is not supported and the "
                    "session has been connected!\n");
            return;
        }
        logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2, from %s:%d\n", ip, port(*a.src));
    }
    // The partial flag is bit 1 of the arrival's flags.
    const uint32_t partial = (a.flags >> 1) & 1;
    switch (result) {
    case kReceived:
        // Short-form received results are ignored.
        if (!long_form) return;
        logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFF9: Server receive the relay request UID[%s] randomID[%u]\n",
             e.uid, e.id.value);
        e.ops->learn(e.ctx, FACT_PARTIAL, partial, 0, 0);
        if (a.stream) {
            stampOnce(e, e.times.tcp_rly_r1);
            tcpRelayAnswer(e, now, *a.src, result);
        } else {
            stampOnce(e, e.times.udp_rly_r1);
            // The engine-wide UDP state moves to received before udpRelayAnswer, so a later ready
            // answer from this server passes its matching-state check.
            if (e.udp_relay_state == RLY_REQUESTING) e.udp_relay_state = RLY_RECEIVED;
            udpRelayAnswer(e, now, *a.src, result);
        }
        break;
    case kMultiLogin:
        logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFA: This device multi-login\n");
        e.multi_login = 1;
        break;
    case kNotSupported:
        logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFB: This device not support RLY on server\n");
        e.no_relay = 1;
        break;
    case kBusy:
        logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFC: This device is on RLY requesting by others client\n");
        // A busy server, an unknown device and a server refusal return without re-evaluating.
        // Multi-login, no relay and device refusal set a flag and re-evaluate.
        return;
    case kNoDevice: logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFD: No such device with that UID\n"); return;
    case kServerRefused: logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFE: S refuse\n"); return;
    case kDeviceRefused:
        logf(e, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFF: D refuse\n");
        e.device_refused = 1;
        break;
    case kReady:
        if (long_form)
            logf(e,
                 "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_REQUEST_R2, Result=0x0: Ready for RLY, bFlagOnConnect[%d], "
                 "UID[%s], RandomID[%u], state[%d]\n",
                 e.bFlagOnConnect, e.uid, e.id.value, a.slot_state);
        else
            logf(e, "  [_ZOLT_thread_UDPrecv] Result=0x0: Ready for RLY, bFlagOnConnect[%d] eTCPConnectState[%d]\n",
                 e.bFlagOnConnect, e.eTCPConnectState);
        if (a.stream) {
            if (long_form) stampOnce(e, e.times.tcp_rly_r2);
            // The device's security mode comes this way on the TCP relay too.
            if (e.bFlagOnConnect == 1) e.ops->learn(e.ctx, FACT_PEER_WORD, a.number, 0, 0);
            if (!long_form) e.ops->learn(e.ctx, FACT_PARTIAL, partial, 0, 0);
            tcpRelayAnswer(e, now, *a.src, result);
            break;
        }
        if (long_form) stampOnce(e, e.times.udp_rly_r2);
        if (e.bFlagOnConnect == 1) {
            e.ops->learn(e.ctx, FACT_RTT_MEASURE, 0, 0, 0);
            // Over UDP while connecting, the RTT is measured each time. The word and partial flag
            // are learned for the short form, or while the UDP relay is still requesting or
            // received.
            if (!long_form || e.udp_relay_state == RLY_REQUESTING || e.udp_relay_state == RLY_RECEIVED) {
                e.ops->learn(e.ctx, FACT_PEER_WORD, a.number, 0, 0);
                e.ops->learn(e.ctx, FACT_PARTIAL, partial, 0, 0);
            }
        }
        udpRelayAnswer(e, now, *a.src, result);
        break;
    default:
        if (long_form)
            logf(e, "  [_ZOLT_thread_UDPrecv] Result=%X: unsupport message tpe from Server\n", (unsigned)result);
        return;
    }
    evaluate(e, now);
}

void engine_ask_session_info(Engine &e, const Arrival &a)
{
    if (e.closed) return;
    // The request carries chosen 0 and goes back on the arrival's socket and transport.
    sendInfoRequest(e, a.sock, *a.src, 0, a.stream);
}

void engine_on_session_info(Engine &e, uint32_t now, const Arrival &a, const SessionInfoIn &info)
{
    if (e.closed) return;
    if (info.long_form) {
        const bool seq_connected = a.slot_state == 2 && e.strategy == STRATEGY_SEQUENTIAL;
        // A duplicate long-form session still gets an answer and marks its entries connected, but
        // the connect state stays as it is.
        if (seq_connected || a.slot_state >= 3) {
            logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, Already has this same session\n");
            sendInfoAnswer(e, a);
            entryConnected(e, a);
            return;
        }
        if ((!a.stream && e.udp_relay_state == RLY_CONNECTED) ||
            (a.stream && e.eTCPConnectState == TCP_RELAY_CONN_SUCCESS)) {
            logf(e,
                 "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO2, UID[%s] relay path has already been "
                 "connected!\n",
                 e.uid);
            return;
        }
        // Under the sequential strategy, a long form counts only for slot state 1 while
        // connecting.
        if (e.strategy == STRATEGY_SEQUENTIAL && (a.slot_state != 1 || e.bFlagOnConnect != 1)) return;
    } else {
        if (e.bFlagOnConnect != 1) {
            logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, not on connecting [%d]\n", e.bFlagOnConnect);
            return;
        }
        logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_RLY_SESSION_INFO, SID[%d], UDPState[%d]\n", e.sid, e.udp_relay_state);
        // A short form counts only when session information was requested on its transport.
        if (a.stream ? e.eTCPConnectState != TCP_RELAY_INFO_REQUESTED : e.udp_relay_state != RLY_INFO_REQUESTED) return;
    }
    e.bFlagOnConnect = 2;
    if (!a.stream) {
        // The UDP state moves to connected only from info-requested.
        if (e.udp_relay_state == RLY_INFO_REQUESTED) e.udp_relay_state = RLY_CONNECTED;
    } else if (e.eTCPConnectState == TCP_RELAY_INFO_REQUESTED) {
        e.eTCPConnectState = TCP_RELAY_CONN_SUCCESS;
        e.tcp_stage_at = now;
        // Firing the running timer now lets tcpRelayRun see the success and stop the task.
        if (timerOn(e, T_TCP_RELAY)) timerAt(e, T_TCP_RELAY, now);
    }
    entryConnected(e, a);
    if (info.long_form) stampOnce(e, a.stream ? e.times.tcp_rly_ok : e.times.udp_rly_ok);
    // The relay session ID is stored, truncated to 16 bits, only for slot state 1.
    if (a.slot_state == 1) e.relay_session_id = (uint16_t)info.relay_sid;
    e.relay_server_version = a.version;
    if (info.long_form) {
        e.peer_version = info.device_version;
        e.peer_protocol_version = info.device_protocol;
        if (info.has_nat) e.peer_nat_type = info.device_nat;
    } else {
        // The short form resets the own ID to kind 1 with zero values.
        RandomIDValueUpdate(&e.id, 1, 0, 0);
    }
    e.ops->prove(e.ctx, relayProof(a, info));
    if (info.long_form) sendInfoAnswer(e, a);
    // Relay mode is reported with the sender's address and 1 for TCP, 0 for UDP.
    e.ops->report(e.ctx, 0, kModeRelay, a.src, a.stream ? 1 : 0);
    evaluate(e, now);
}

}  // namespace p2pconn
