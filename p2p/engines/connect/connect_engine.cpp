// The engine's frame: wiring, timers, start, stop and the checks that turn
// the routes' states into the outcome.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include "connect_engine_internal.h"
#include "pelk_platform.h"

namespace p2pconn {

static_assert(std::is_trivially_copyable<Engine>::value, "the engine lives in a record that is zeroed and copied");

// ---- plumbing ----

void rtt_start(uint8_t &state, uint32_t &value, uint32_t now)
{
    // State 2 marks a measurement in progress, so a second start keeps the first start time.
    if (state == 2) return;
    state = 2;
    value = now;
}

void rtt_measure(uint8_t &state, uint32_t &value, uint32_t now)
{
    if (state != 2) return;
    // value turns from a start time into the elapsed time, and state 1 marks it measured. The
    // unsigned subtraction survives a wrap: a start of 0xFFFFFF00 and a now of 0x100 give 512.
    value = now - value;
    state = 1;
}

void consolef(const Engine &e, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // After driver_release clears the Ops, a null console is passed on.
    p2pengine::vlogf(e.ops ? e.ops->console : nullptr, e.ctx, fmt, ap);
    va_end(ap);
}

int send(Engine &e, int sock, const sockaddr_in &to, uint8_t *msg, int len, int stream)
{
    // A non-positive length sends nothing and reports 0.
    if (len <= 0) return 0;
    return e.ops->send(e.ctx, sock, &to, msg, len, stream);
}

void stampOnce(Engine &e, Stamp &t)
{
    // Stamps only an empty stamp (sec 0), and only when the Ops provide a stamp call.
    if (t.sec == 0 && e.ops->stamp) e.ops->stamp(e.ctx, &t);
}

Proof proofOf(const Arrival &a, int kind)
{
    Proof p{};
    p.kind = kind;
    p.sock = a.sock;
    p.src = a.src;
    p.stream = a.stream;
    p.version = a.version;
    p.flags = a.flags;
    p.number = a.number;
    p.channel = a.channel;
    return p;
}

Config config(const Engine &e)
{
    Config c{};
    e.env->config(e.ctx, &c);
    return c;
}

void text(const sockaddr_in &a, char out[17]) { pelk_Net_AddrText(&a, out); }

bool same(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void closeTcp(Engine &e, int32_t &fd)
{
    const int f = fd;
    // The field is cleared before the close so a second call closes nothing; only positive
    // descriptors are closed.
    fd = kNoSocket;
    if (f > 0) e.ops->tcp_close(e.ctx, f);
}

void timerStart(Engine &e, Timer t, uint32_t now, uint32_t period, uint32_t lifetime)
{
    TimerState &s = e.timers[t];
    s.on = 1;
    // A due time equal to now makes the first run happen on the next update.
    s.due = now;
    s.start = now;
    s.period = period;
    s.lifetime = lifetime;
}

void timerStop(Engine &e, Timer t) { e.timers[t].on = 0; }

void timerAt(Engine &e, Timer t, uint32_t due)
{
    TimerState &s = e.timers[t];
    // An idle timer becomes a one-shot with no period or lifetime; a running one only moves its
    // next due time and keeps its period and lifetime.
    if (!s.on) {
        s.on = 1;
        s.start = due;
        s.period = 0;
        s.lifetime = 0;
    }
    s.due = due;
}

namespace {

// The comparison is wrap-safe: now 5 and due 0xFFFFFFF0 differ by 21, so the due time counts as
// reached.
bool reached(uint32_t now, uint32_t due) { return (int32_t)(now - due) >= 0; }

void decide(Engine &e, Outcome o, int verdict)
{
    // The outcome is taken once. A connect passes its route code (the verdict) as the result, and
    // every other outcome goes through the Traits' code. Only the bound and pre-check-wait timers
    // stop, so the other routes may run on after a success.
    if (e.decided) return;
    e.decided = 1;
    e.result = o == OUT_CONNECTED ? verdict : e.traits->code(e, o);
    timerStop(e, T_BOUND);
    timerStop(e, T_PRECHECK_WAIT);
    e.ops->decided(e.ctx, e.result);
}

// Once the device answered a pre-check (over UDP or TCP) the servers'
// word on its sleep no longer counts.
bool deviceAsleep(const Engine &e, uint32_t ms)
{
    const int T = e.eTCPConnectState;
    // Any TCP state beyond TCP_PRECHECK_TIMEOUT counts as an answer here too.
    if (e.eUDPPreConnectState == UDP_PRECHECK_ANSWERED || T == TCP_PRECHECK_ANSWERED || T > TCP_PRECHECK_TIMEOUT)
        return false;
    return e.env->device_asleep && e.env->device_asleep(e.ctx, ms);
}

// An unanswered pre-check: the device is asleep or not on line.
Outcome precheckFailed(const Engine &e) { return deviceAsleep(e, 0) ? OUT_DEVICE_SLEEPING : OUT_PRECHECK_FAILED; }

Outcome errorsCheck(Engine &e)
{
    // The order of the checks sets priority: the library's end beats a stop, which beats the
    // device's and the servers' words.
    if (e.ended) return OUT_NOT_INITIALIZED;
    if (e.stopped) return OUT_STOPPED;
    if (e.device_refused) {
        logf(e, "[ZOLT_Connect] ZOLT_Connect() failed!! target device is not on listening ....\n");
        return OUT_DEVICE_REFUSED;
    }
    if (e.multi_login) {
        logf(e, "[ZOLT_Connect] ZOLT_Connect() failed!! target device multi-login....\n");
        return OUT_MULTI_LOGIN;
    }
    // A relay that has begun (relay state above 1, or a TCP state at TCP_RELAY_IN_PROGRESS or
    // later) fails when no_relay is set.
    if ((e.udp_relay_state > 1 || e.eTCPConnectState >= TCP_RELAY_IN_PROGRESS) && e.no_relay) {
        logf(e, "[ZOLT_Connect] ZOLT_Connect() failed!! target device not support relay....\n");
        return OUT_NO_RELAY;
    }
    // A server's word waits a while for the others' answers.
    if (deviceAsleep(e, 2000)) return OUT_DEVICE_SLEEPING;
    return OUT_NONE;
}

bool tcpStuck(int T)
{
    return T == TCP_NO_MASTER || T == TCP_QUERY_TIMEOUT || T == TCP_NO_SERVER || T == TCP_PRECHECK_TIMEOUT;
}

// 0 keep waiting, 2 go on with the UDP routes, 3 with the TCP relay, or
// -Outcome.
int preConnectCheck(Engine &e, uint32_t now, const Config &cfg)
{
    const int U = e.eUDPPreConnectState, T = e.eTCPConnectState, L = e.lan_state, N = e.detect_state;
    // The TCP result decides a failed UDP side (a negative state) only once the LAN route is over.
    // Example: a timed-out UDP query with TCP lacking a master gives OUT_NETWORK_UNREACHABLE when
    // detection failed, and OUT_NO_DEVICE_INFO when it succeeded.
    const bool lan_done = L == LAN_ENDED || L == LAN_OFF;
    // Unresolved master names fail the connect as soon as the LAN route has ended.
    if (L == LAN_ENDED && cfg.masters_failed) return -OUT_MASTERS_UNRESOLVED;
    if (lan_done && U < 0) {
        if (U == UDP_PRECHECK_TIMEOUT) {
            if (tcpStuck(T)) return -precheckFailed(e);
            if (T == TCP_PRECHECK_ANSWERED) return 3;
        } else if (U == UDP_HELLO_TIMEOUT) {
            if (tcpStuck(T)) return -OUT_HELLO_FAILED;
            if (T == TCP_PRECHECK_ANSWERED) return 3;
        } else if (U == UDP_QUERY_DEVICE_TIMEOUT) {
            if (T == TCP_NO_MASTER || T == TCP_QUERY_TIMEOUT) {
                if (N == DETECT_FAILED) return -OUT_NETWORK_UNREACHABLE;
                if (N == DETECT_SUCCESS) return -OUT_NO_DEVICE_INFO;
                return -OUT_SERVER_UNREACHABLE;
            }
            if (T == TCP_NO_SERVER) return -OUT_SERVER_UNREACHABLE;
            if (T == TCP_PRECHECK_ANSWERED) return 3;
            if (T == TCP_PRECHECK_TIMEOUT) return -precheckFailed(e);
        }
    }
    if (e.no_tcp_support == 0 && T == TCP_PRECHECK_ANSWERED) {
        // The TCP answer waits a while for the UDP route, unless the UDP
        // query has not even been answered.
        if (!e.tcp_answer_seen) {
            e.tcp_answer_seen = 1;
            e.tcp_answer_at = now;
        }
        // tcp_answer_at is kept from the first look. Example: an answer at 1000 with a wait of
        // 5000 arms T_PRECHECK_WAIT at 6000. At 6000 the waited time is 5000, no longer below the
        // wait, and the TCP relay is taken when parallel or when the LAN is done; otherwise the
        // checks go on.
        const uint32_t waited = now - e.tcp_answer_at;
        if (U != UDP_QUERY_DEVICE_START && waited < e.traits->tcp_precheck_wait) {
            timerAt(e, T_PRECHECK_WAIT, e.tcp_answer_at + e.traits->tcp_precheck_wait);
        } else {
            logf(e, "  [CheckPreConnectState] Received TCP_PRECHECK_R_RECIEVED  when  "
                    "eUDPPreConnectState == UDP_QUERY_DEVICE_START\n");
            if (e.strategy == STRATEGY_PARALLEL || lan_done) return 3;
        }
    }
    if ((U == UDP_PRECHECK_START || T == TCP_PRECHECK) && allServersNotLoggedIn(e)) {
        logf(e, "_IsAllServerResponseDeviceNotLogin true!!!!!!!!!!!!!!!!!!!\n");
        return -OUT_NOT_LOGGED_IN;
    }
    // In TCP relay mode only the TCP side's result counts.
    if (cfg.tcp_relay_mode) {
        if (T == TCP_NO_MASTER || T == TCP_QUERY_TIMEOUT) return -OUT_TCP_MASTER_FAILED;
        if (T == TCP_NO_SERVER) return -OUT_SERVER_UNREACHABLE;
        if (T == TCP_PRECHECK_ANSWERED) return 3;
        if (T == TCP_PRECHECK_TIMEOUT) return -precheckFailed(e);
    }
    // The UDP steps chain here: an answered query starts the hello, and an answered hello starts
    // the pre-check. An answered pre-check goes on to the UDP routes when parallel, or, in
    // sequence, once the LAN route is done.
    if (e.eUDPPreConnectState == UDP_QUERY_DEVICE_ANSWERED) helloStart(e, now);
    if (e.eUDPPreConnectState == UDP_HELLO_ANSWERED) precheckStart(e, now);
    if (e.eUDPPreConnectState == UDP_PRECHECK_ANSWERED) return (e.strategy == STRATEGY_PARALLEL || lan_done) ? 2 : 0;
    return 0;
}

// Both routes at once: hole punching (unless the device is on TCP only)
// and the UDP relay.
int parallelCheck(Engine &e, uint32_t now, const Config &cfg)
{
    // This fails only when hole punching was skipped or failed and the relay timed out as well.
    if ((e.UDPP2PConnectState == P2P_SKIPPED || e.UDPP2PConnectState < 0) && e.udp_relay_state == RLY_TIMEOUT)
        return -OUT_ALL_FAILED;
    if (e.eUDPPreConnectState == UDP_PRECHECK_ANSWERED && e.UDPP2PConnectState == P2P_NOT_STARTED) {
        logf(e, "  [CheckPreConnectState] MyNAT[%u] remoteNAT[%u]\n", (unsigned)cfg.own_nat, (unsigned)e.peer_nat_type);
        // A peer NAT type of 10 skips hole punching; the relay starts in both cases, and punching
        // runs for e.step.
        if (e.peer_nat_type != 10)
            p2pStart(e, now, e.step);
        else
            e.UDPP2PConnectState = P2P_SKIPPED;
        relayStart(e, now);
    }
    // 4 reports hole punching and 5 the relay; punching wins when both are connected.
    if (e.UDPP2PConnectState == P2P_CONNECTED) return 4;
    if (e.udp_relay_state == RLY_CONNECTED) return 5;
    return 0;
}

// Hole punching first (between NATs that can punch), then the relay.
int sequentialCheck(Engine &e, uint32_t now, const Config &cfg)
{
    if (e.udp_relay_state == RLY_TIMEOUT) return -OUT_ALL_FAILED;
    if (e.eUDPPreConnectState == UDP_PRECHECK_ANSWERED && e.UDPP2PConnectState == P2P_NOT_STARTED) {
        // Punching runs only when the two NAT types sum below 5: peer 2 with own 2 gives 4 and
        // punches, while peer 3 with own 2 gives 5 and skips.
        if ((int)e.peer_nat_type + cfg.own_nat < 5)
            p2pStart(e, now, e.traits->p2p_sequential_lifetime);
        else
            e.UDPP2PConnectState = P2P_SKIPPED;
    }
    if (e.UDPP2PConnectState == P2P_TIMEOUT || e.UDPP2PConnectState == P2P_SKIPPED) {
        // The relay starts only after punching timed out or was skipped, and only once; later
        // looks just report its state.
        if (e.udp_relay_state != RLY_NOT_STARTED) return e.udp_relay_state == RLY_CONNECTED ? 5 : 0;
        relayStart(e, now);
    }
    if (e.UDPP2PConnectState == P2P_CONNECTED) return 4;
    if (e.udp_relay_state == RLY_CONNECTED) return 5;
    return 0;
}

void runTimer(Engine &e, Timer t, uint32_t now, bool expired)
{
    switch (t) {
    case T_LAN: lanRun(e, now, expired); break;
    case T_DETECT: detectRun(e, now, expired); break;
    case T_QUERY: queryRun(e, now, expired); break;
    case T_HELLO: helloRun(e, now, expired); break;
    case T_PRECHECK: precheckRun(e, now, expired); break;
    case T_TCP: tcpRun(e, now); break;
    case T_P2P: p2pRun(e, now, expired); break;
    case T_RELAY: relayRun(e, now, expired); break;
    case T_INFO: infoRun(e, now, expired); break;
    case T_TCP_RELAY: tcpRelayRun(e, now); break;
    case T_PRECHECK_WAIT: timerStop(e, t); break;  // the check below looks again
    case T_BOUND:
        timerStop(e, t);
        if (!e.decided) {
            logf(e, "[ZOLT_Connect_UDP] connect ran past its bound of %u ms\n", e.bound);
            decide(e, OUT_BOUND, 0);
        }
        break;
    default: timerStop(e, t); break;
    }
}

void closeAll(Engine &e, bool keep_chosen)
{
    for (int k = 0; k < kMasters; ++k) {
        // Masters are always closed. With keep_chosen the chosen server socket stays open, and
        // tcp_socket is cleared when it named a socket being closed, so it does not keep a closed
        // descriptor.
        e.master_connected[k] = 0;
        closeTcp(e, e.master_socket[k]);
    }
    for (ServerEntry &s : e.servers) {
        if (s.tcp_socket <= 0 || (keep_chosen && s.tcp_chosen)) continue;
        if (keep_chosen) logf(e, "CloseUnusedTcpServerSocket close fd[%d]\n", s.tcp_socket);
        if (e.tcp_socket == s.tcp_socket) e.tcp_socket = kNoSocket;
        closeTcp(e, s.tcp_socket);
    }
    for (int32_t &fd : e.detect_sockets) closeTcp(e, fd);
}

}  // namespace

void evaluate(Engine &e, uint32_t now)
{
    // Does nothing before the start or after the outcome.
    if (!e.started || e.decided) return;
    const Outcome err = errorsCheck(e);
    if (err != OUT_NONE) {
        logf(e, "[ZOLT_Connect_UDP] CheckConnectErrors %d \n", e.traits->code(e, err));
        decide(e, err, 0);
        return;
    }
    const Config cfg = config(e);
    int r = 0;
    if (!e.pre_done) {
        const int p = preConnectCheck(e, now, cfg);
        // 3 switches the connect to the TCP relay alone and stops the UDP server steps; 2 stops
        // the TCP steps instead. Either way the pre-check phase is over and is not looked at
        // again.
        if (p == 3) {
            tcpRelayStart(e, now);
            e.eTCPConnectState = TCP_RELAY_REQUEST;
            timerStop(e, T_QUERY);
            timerStop(e, T_HELLO);
            timerStop(e, T_PRECHECK);
            logf(e, "  [ZOLT_Connect_UDP] ONLY_TCP_PRECKECK_R_RECIEVED setup TCP Only\n");
            r = 3;
            e.pre_done = e.tcp_only = 1;
        } else if (p > 0) {
            timerStop(e, T_TCP);
            timerStop(e, T_TCP_RELAY);
            r = p;
            e.pre_done = 1;
        } else if (p < 0) {
            decide(e, (Outcome)-p, 0);
            return;
        }
    }
    // On TCP only, 6 reports the TCP relay connected.
    if (e.tcp_only) {
        const int T = e.eTCPConnectState;
        if (T == TCP_RELAY_REQUEST_TIMEOUT || T == TCP_SESSION_INFO_TIMEOUT)
            r = -OUT_ALL_FAILED;
        else if (T == TCP_RELAY_CONN_SUCCESS)
            r = 6;
        else
            r = e.no_tcp_support ? -OUT_NO_TCP_SUPPORT : 0;
    } else if (e.pre_done) {
        // Before the pre-check answer the strategy is undecided and the
        // UDP checks have nothing to do.
        if (cfg.connect_option == 1) {
            // With connect option 1 the strategy picks the check; any other option runs the
            // sequential one.
            if (e.strategy == STRATEGY_SEQUENTIAL)
                r = sequentialCheck(e, now, cfg);
            else if (e.strategy == STRATEGY_PARALLEL)
                r = parallelCheck(e, now, cfg);
            else
                logf(e, "  [ZOLT_Connect_UDP] Worng status of parallel connection\n");
        } else {
            r = sequentialCheck(e, now, cfg);
        }
    }
    e.verdict = r;
    // A connected LAN or hole-punching route decides even when r is 0, and r becomes the result: a
    // LAN connect with r 0 reports result 0.
    if (r < 0)
        decide(e, (Outcome)-r, 0);
    else if ((r >= 4 && r <= 6) || e.lan_state == LAN_CONNECTED || e.UDPP2PConnectState == P2P_CONNECTED)
        decide(e, OUT_CONNECTED, r);
}

Traits traits_base(void)
{
    // Periods and lifetimes are in milliseconds, on the same clock as now and the bound.
    Traits t{};
    t.query_period = 500;
    t.hello_period = 1000;
    t.precheck_period = 500;
    t.lan_period = 100;
    t.lan_default_lifetime = 60000;
    t.lan_sequential_timeout = 1500;
    t.p2p_period = 100;
    t.p2p_sequential_lifetime = 6000;
    t.p2p_symmetric_lifetime = 400;
    t.p2p_pace = 500;
    t.relay_period = 500;
    t.tcp_resend = 1000;
    t.tcp_relay_resend = 2000;
    t.detect_lifetime = 10000;
    t.step = 60000;
    t.tcp_precheck_wait = 5000;
    t.parallel_version = 0x010E0000;
    t.lan_report_mode = kModeLan;
    return t;
}

void engine_init(Engine &e, const Traits *t, const Env *env, const Ops *ops, void *ctx, int sid, const char *uid,
                 const ZoltRandomID &id, bool parallel, uint32_t bound_ms)
{
    // The record is zeroed first, so every field not set here starts at 0. Sockets are set to
    // kNoSocket instead, and the uid is copied as exactly 20 characters plus a NUL.
    memset(&e, 0, sizeof e);
    e.traits = t;
    e.env = env;
    e.ops = ops;
    e.ctx = ctx;
    e.sid = sid;
    e.parallel = parallel ? 1 : 0;
    memcpy(e.uid, uid, 20);
    e.uid[20] = '\0';
    e.id = id;
    e.bound = bound_ms;
    e.step = t->step;
    e.tcp_socket = kNoSocket;
    e.vpg_index = -1;
    e.found_server_index = -1;
    for (int32_t &fd : e.detect_sockets) fd = kNoSocket;
    for (int32_t &fd : e.master_socket) fd = kNoSocket;
}

namespace {

void startServerSteps(Engine &e, uint32_t now, const Config &cfg)
{
    if (!cfg.tcp_relay_mode) queryStart(e, now);
    tcpStart(e, now);
}

}  // namespace

void engine_start(Engine &e, uint32_t now)
{
    // Every route's state is reset, so a record can hold a new connect; start_ms identifies this
    // one to driver_wait.
    e.started = 1;
    e.bFlagOnConnect = 1;
    e.eUDPPreConnectState = UDP_PRECONNECT_IDLE;
    e.lan_state = LAN_IDLE;
    e.UDPP2PConnectState = P2P_NOT_STARTED;
    e.udp_relay_state = RLY_NOT_STARTED;
    e.start_ms = now;
    const Config cfg = config(e);
    lanStart(e, now);
    detectStart(e, now);
    // A query sent before the master names resolve reaches nobody and is
    // only tried again a period later.
    e.await_masters = cfg.masters_pending ? 1 : 0;
    // Server steps start now only when the master names are known; otherwise engine_update starts
    // them later.
    if (!e.await_masters) startServerSteps(e, now, cfg);
    // Deadlines compare modulo 2^32: a bound of half of that or more would
    // read as past at once, so its timer stops short of it.
    timerAt(e, T_BOUND, now + std::min<uint32_t>(e.bound, kLongestSpan));
    evaluate(e, now);
}

void engine_cancel(Engine &e, uint32_t now, bool library_ended)
{
    // Either flag makes the next evaluate decide (OUT_NOT_INITIALIZED or OUT_STOPPED), unless an
    // outcome was already taken.
    if (library_ended)
        e.ended = 1;
    else
        e.stopped = 1;
    evaluate(e, now);
}

void engine_update(Engine &e, uint32_t now)
{
    // The wait for master names ends the first time the config reports them as no longer pending.
    if (e.await_masters && !e.decided) {
        const Config cfg = config(e);
        if (!cfg.masters_pending) {
            e.await_masters = 0;
            startServerSteps(e, now, cfg);
        }
    }
    // A run may start another route whose first run is due at once; the
    // rounds are bounded by the number of routes.
    for (int round = 0; round <= T_COUNT; ++round) {
        bool ran = false;
        for (int i = 0; i < T_COUNT; ++i) {
            TimerState &s = e.timers[i];
            if (!s.on || !reached(now, s.due)) continue;
            // A route's lifetime counts from its start: a route started at 1000 with lifetime 6000
            // is told it expired on any run at 7000 or later. The next due time is set before the
            // run, so the run may reschedule or stop its own timer.
            const bool expired = s.lifetime != 0 && now - s.start >= s.lifetime;
            s.due = now + s.period;
            runTimer(e, (Timer)i, now, expired);
            ran = true;
        }
        // Each round ends with a look at the outcome; a round in which no timer was due ends the
        // loop.
        evaluate(e, now);
        if (!ran) break;
    }
}

uint32_t engine_deadline(const Engine &e)
{
    // Finds the earliest due time of the running timers, compared modulo 2^32 like reached.
    uint32_t best = kNoDeadline;
    bool any = false;
    for (const TimerState &s : e.timers) {
        if (!s.on) continue;
        if (!any || (int32_t)(s.due - best) < 0) best = s.due;
        any = true;
    }
    return any ? best : kNoDeadline;
}

void engine_finish(Engine &e, uint32_t, int result)
{
    // Success closes the masters, the detection sockets and the unchosen server sockets, and stops
    // the server-step, TCP and detection timers; the remaining timers keep running.
    if (result >= 0) {
        if (e.ops->success) e.ops->success(e.ctx);
        closeAll(e, true);
        for (Timer t : {T_QUERY, T_HELLO, T_PRECHECK, T_TCP, T_TCP_RELAY, T_DETECT}) timerStop(e, t);
        return;
    }
    // Failure stops every timer, reports the result and closes all sockets.
    for (TimerState &s : e.timers) s.on = 0;
    e.ops->report(e.ctx, result, -1, nullptr, 1);
    closeAll(e, false);
    e.closed = 1;
}

int engine_success_to(const Engine &e, int mode, sockaddr_in *server)
{
    // A TCP relay success through a relay server older than kReportVersion is reported as such
    // first.
    if (e.eTCPConnectState == TCP_RELAY_CONN_SUCCESS && e.relay_server_version < kReportVersion)
        return SUCCESS_TCP_RELAY;
    const int k = e.found_server_index;
    if (k < 0 || k >= kServers) return SUCCESS_NONE;
    const ServerEntry &s = e.servers[k];
    // There is no report for a newer server or for one without a UDP port. Relay mode reports
    // without the address; other modes copy it into server.
    if (s.server_version >= kReportVersion || s.udp_addr.sin_port == 0) return SUCCESS_NONE;
    if (mode == kModeRelay) return SUCCESS_UDP_RELAY;
    *server = s.udp_addr;
    return SUCCESS_SERVER;
}

void engine_start_detection(Engine &e, uint32_t now) { detectStart(e, now); }

void engine_close_detection(Engine &e)
{
    // Closes only the detection sockets; timers and other routes are left alone.
    for (int32_t &fd : e.detect_sockets) closeTcp(e, fd);
}

void engine_stop(Engine &e)
{
    // Unlike a failed finish, this reports nothing: the timers stop and every socket closes.
    for (TimerState &s : e.timers) s.on = 0;
    closeAll(e, false);
    e.closed = 1;
}

}  // namespace p2pconn
