// The local-network route of a connect: a search for the UID with the
// connect's identity, the device's acceptance and its confirmation; an
// older device (short answer) is asked to knock back instead.

#include "connect_engine_internal.h"

namespace p2pconn {

namespace {

// The search flags pass through Ops::lan_search; the result codes are compared with an answer's
// result; kNoFreeSession is a bit of the answer's header flag word.
enum {
    kSearchConnect = 1,  // search flag: a connect request
    kSearchConfirm = 2,  // the confirmation of an accepted request
    kResultAccept = 1,
    kResultFull = 3,
    kNoFreeSession = 0x200,
};

// Logs an answer that arrived while the slot state or the LAN state cannot take it.
void refuseLog(const Engine &e, const Arrival &a)
{
    logf(e, "  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] LAN connect status wrong [%d]-[%d]\n", a.slot_state, e.lan_state);
}

// Marks the device as having no free session and records its header version, so the next evaluate
// can end the connect on it.
void deviceRefused(Engine &e, uint8_t version)
{
    e.device_refused = 1;
    e.peer_protocol_version = version;
    e.ops->learn(e.ctx, FACT_PEER_PROTOCOL, version, 0, 0);
}

}  // namespace

// A lan_timeout of 0 switches the route off; a negative one takes the traits' default lifetime.
// For example, -1 gives lan_default_lifetime, and 5000 gives 5000 ms.
void lanStart(Engine &e, uint32_t now)
{
    const int32_t timeout = config(e).lan_timeout;
    if (timeout == 0) {
        e.lan_state = LAN_OFF;
        return;
    }
    logf(e, "Add Lan search task!\n");
    e.lan_state = LAN_SEARCHING;
    timerStart(e, T_LAN, now, e.traits->lan_period, timeout > 0 ? (uint32_t)timeout : e.traits->lan_default_lifetime);
}

void lanRun(Engine &e, uint32_t now, bool expired)
{
    // Only an unconnected search ends when its lifetime runs out.
    if (expired && e.lan_state != LAN_CONNECTED) e.lan_state = LAN_ENDED;
    if (stepEnds(e, T_LAN, expired, false)) return;
    const TimerState &t = e.timers[T_LAN];
    // The search has run this long once this round is sent.
    const uint32_t elapsed = now - t.start + t.period;
    const int32_t timeout = config(e).lan_timeout;
    const uint32_t limit = timeout > 0 ? (uint32_t)timeout : e.traits->lan_sequential_timeout;
    // In the sequential strategy, once either pre-check has answered, a search still unanswered
    // after its limit gives way to the other routes.
    if (e.strategy == STRATEGY_SEQUENTIAL &&
        (e.eUDPPreConnectState == UDP_PRECHECK_ANSWERED || e.eTCPConnectState == TCP_PRECHECK_ANSWERED) &&
        e.lan_state == LAN_SEARCHING && elapsed >= limit) {
        e.lan_state = LAN_ENDED;
        timerStop(e, T_LAN);
        return;
    }
    if (e.lan_state == LAN_SEARCHING || e.lan_state == LAN_KNOCKING) {
        // One search goes out at once and a second is queued 0 to 5 ticks later, so that a lost
        // datagram is covered.
        e.ops->lan_search(e.ctx, kSearchConnect, nullptr, -1);
        e.ops->lan_search(e.ctx, kSearchConnect, nullptr, (int)(e.env->random(e.ctx) % 6));
    } else if (e.lan_state == LAN_CONNECTED) {
        timerStop(e, T_LAN);
    }
}

void engine_on_lan_answer(Engine &e, uint32_t now, const Arrival &a, uint32_t result, uint32_t version)
{
    if (e.closed) return;
    // A full device counts as a refusal only while the search is still running; otherwise the
    // answer is only logged.
    if (result == kResultFull) {
        if (e.lan_state == LAN_SEARCHING)
            deviceRefused(e, a.version);
        else
            refuseLog(e, a);
        evaluate(e, now);
        return;
    }
    if (result != kResultAccept) return;
    // A connected session still takes repeated acceptances, so that a lost
    // confirmation is sent again.
    if (e.lan_state == LAN_ENDED || e.lan_state == LAN_IDLE || e.lan_state == LAN_OFF) {
        refuseLog(e, a);
        return;
    }
    // In the sequential strategy, a new acceptance is taken only while the slot is connecting and
    // the peer has not yet answered.
    if (e.strategy == STRATEGY_SEQUENTIAL) {
        if (e.lan_state != LAN_CONNECTED && (a.slot_state != 1 || e.bFlagOnConnect != 1)) return;
    } else if (a.slot_state == 3 || a.slot_state == 4) {
        return;
    }
    if (a.flag_word & kNoFreeSession) {
        logf(e, "MSG_LAN_SEARCH_R_3 pheader->Flag[%X] != [%X], res[%X]\n", (unsigned)a.flag_word,
             (unsigned)kNoFreeSession, (unsigned)result);
        deviceRefused(e, a.version);
        evaluate(e, now);
        return;
    }
    // Every accepted answer, including a repeat, gets a confirmation to its sender.
    e.ops->lan_search(e.ctx, kSearchConfirm, a.src, -1);
    // Only the first acceptance on a connecting slot proves the path; the security word is taken
    // from header bytes 6-7.
    if (e.lan_state != LAN_CONNECTED && a.slot_state == 1) {
        Proof p = proofOf(a, PROOF_LAN);
        p.uid = e.uid;
        p.peer_version = version;
        e.peer_version = version;
        e.peer_protocol_version = a.version;
        e.peer_security_mode = (uint8_t)a.number;
        e.ops->prove(e.ctx, p);
        e.lan_state = LAN_CONNECTED;
        e.ops->report(e.ctx, 0, e.traits->lan_report_mode, nullptr, 0);
    } else if (e.lan_state == LAN_CONNECTED) {
        logf(e, "  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] LAN connect resend connect message RandomID[%u]\n", e.id.value);
    }
    evaluate(e, now);
}

void engine_on_lan_short_answer(Engine &e, uint32_t now, const Arrival &a, const sockaddr_in &seen)
{
    if (e.closed) return;
    // Only a connecting slot with a live search takes the short answer.
    if (a.slot_state != 1 || e.lan_state == LAN_ENDED) return;
    // An older device: go on with a short identity and knock at it.
    RandomIDValueUpdate(&e.id, 1, e.id.value, 0);
    e.ops->learn(e.ctx, FACT_IDENTITY, e.id.value, e.id.value2, e.id.kind);
    // LAN_KNOCKING keeps lanRun searching.
    if (e.lan_state == LAN_SEARCHING) e.lan_state = LAN_KNOCKING;
    char ip[17];
    text(seen, ip);
    logf(e, "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, My IP:Port = %s:%d\n", ip, port(seen));
    // The stamp is taken before the knock, so that its answer measures the round trip.
    e.ops->learn(e.ctx, FACT_RTT_STAMP, 0, 0, 0);
    if (!same(*a.src, seen)) {
        uint8_t buf[kMaxMessage];
        send(e, config(e).p2p_socket, *a.src, buf, e.traits->punch_to(e, seen, buf, sizeof buf), 0);
    }
    // Level 0 makes the knock name the first connecting slot of the UID.
    sendKnock(e, *a.src, nullptr, 0);
    evaluate(e, now);
}

}  // namespace p2pconn
