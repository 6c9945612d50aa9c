// The schedule of a logged-in device: the login and keep-NAT runs, the
// upkeep of the server list and the relay connection, and what the login
// answers make of the periods.

#include <arpa/inet.h>
#include <stdio.h>

#include "login_engine_internal.h"

namespace p2plogin {

namespace {

// Multiplies in 64 bits because the product can pass 2^32: kDailyMs 86400000 × 1000 is 8.64e10;
// with second_ms 100 the result is 8640000.
uint32_t scaled(const Login &l, uint32_t ms) { return (uint32_t)((uint64_t)ms * l.env->second_ms(l.ctx) / 1000u); }

// A timer whose first run is a period from now.
void startAfter(p2pengine::Periodic &p, uint32_t now, uint32_t period)
{
    p2pengine::periodic_start(p, now, period, 0);
    // Overrides the due time periodic_start set, so the first run comes one period after now
    // instead of at once.
    p.due = now + period;
}

// A null arm counts as success.
bool arm(Login &l, uint32_t now) { return !l.ops->arm || l.ops->arm(l.ctx, now); }

void state(Login &l, int s, bool tell)
{
    if (l.ops->state) l.ops->state(l.ctx, s, tell);
}

// The login runs at a new period, the first a period from now.
void setPeriod(Login &l, uint32_t now, int seconds)
{
    // period_s is what the login messages announce; the timer restarts a full scaled period away
    // and the driver is told that the deadline moved.
    l.period_s = seconds;
    startAfter(l.login, now, scaled(l, (uint32_t)seconds * 1000u));
    arm(l, now);
}

void tell(Login &l)
{
    // The callback always gets the whole word, not just the bit that changed.
    if (l.ops->info) l.ops->info(l.ctx, l.info.load());
}

void runLogin(Login &l, uint32_t now)
{
    ++l.runs;
    logf(l, "  [SendDeviceLoginCB] Thread started!\n");
    const bool tcp = l.env->tcp_mode(l.ctx);
    // Over TCP each run adds the default period to the relay connection's age. A lost relay is
    // reconnected and the run ends there: no login is sent and no count moves.
    if (has(l, RULE_RELAY_UPKEEP) && tcp) {
        l.tcp_connected_s += (uint32_t)l.default_period_s;
        if (!l.env->relay_up(l.ctx)) {
            logf(l, "ZOLT_TCPConnectToServer reconnecting............\n");
            l.ops->relay(l.ctx);
            return;
        }
    }
    const int failed = l.failed.load();
    // Six unanswered: back to the 1 s period and clear the answered bit. The callback hears it
    // only if the bit was set, unless RULE_TELL_LOSS_ALWAYS.
    if (failed == kFailedLost) {
        setPeriod(l, now, kFirstPeriodS);
        const uint32_t was = l.info.fetch_and(~(uint32_t)INFO_ANSWERED);
        if ((was & INFO_ANSWERED) || has(l, RULE_TELL_LOSS_ALWAYS)) tell(l);
        state(l, STATE_LOST, true);
    } else if (failed == kFailedSlow && l.default_period_s > kSlowPeriodS &&
               (!has(l, RULE_SLOW_ONLY_ANSWERED) || l.period_s > kSlowPeriodS)) {
        setPeriod(l, now, kSlowPeriodS);
    }
    // Long without an answer the NAT may have dropped the socket's mapping:
    // a new local port makes a new one. Not while a session uses the port.
    const bool own = has(l, RULE_OWN_PORT_COUNT);
    const bool fixed = l.env->fixed_port(l.ctx);
    // Without RULE_OWN_PORT_COUNT the failed count doubles as the run count, so it rises every
    // run. Clearing port_changed below 150 allows one move each time the count climbs past 150.
    uint32_t count = own ? l.port_runs : (uint32_t)l.failed.load();
    if (!fixed && count < kPortMoveRuns) l.port_changed = 0;
    ++count;
    if (own)
        l.port_runs = count;
    else
        l.failed = (int)count;
    // A move that fails leaves port_changed at 0, so the next run tries again.
    if (!fixed && count >= kPortMoveRuns && !l.port_changed && !tcp && !l.env->busy(l.ctx) && l.ops->move_port(l.ctx))
        l.port_changed = 1;
    // Every 3456th run, every 75th while the last run found no list, or whenever Env::force says
    // so.
    if (has(l, RULE_REQUERY_RUNS) &&
        (l.runs % kRequeryRuns == 0 || (l.list_lost && l.runs % kRequeryRunsLost == 0) || l.env->force(l.ctx))) {
        logf(l, "@ [SendDeviceLoginCB] ZOLT_Query_VPGServerList again[%u]\n", l.runs);
        l.ops->requery(l.ctx);
    }
    // When a session is busy the age is kept, so every later run retries the renewal.
    if (has(l, RULE_RELAY_UPKEEP) && tcp && l.tcp_connected_s >= kRelayHourS) {
        if (l.env->busy(l.ctx)) {
            logf(l, "[ZOLT_TCPReconnectServer] not all session is free!!");
        } else {
            l.ops->relay(l.ctx);
            l.tcp_connected_s = 0;
        }
    }
    Addr to[kMaxServers];
    const int n = l.env->own_servers(l.ctx, to, kMaxServers);
    // An unknown device returns without marking the list lost; -1 sets list_lost, which speeds up
    // the requery to every 75 runs.
    if (n == -2) {
        logf(l, "  [SendDeviceLoginCB] __Search_DeviceInfo error!\n");
        return;
    }
    if (n < 0) {
        logf(l, "  [SendDeviceLoginCB] __Search_VPGServerList error!\n");
        l.list_lost = 1;
        return;
    }
    // Over TCP a single login goes over the relay even when n is 0.
    if (tcp) {
        l.ops->send_login(l.ctx, nullptr);
    } else {
        for (int i = 0; i < n; ++i) l.ops->send_login(l.ctx, &to[i]);
    }
    // With RULE_OWN_PORT_COUNT only the runs that reached the send count as failed.
    if (own) ++l.failed;
    l.list_lost = 0;
}

void runKeepNat(Login &l)
{
    // Only UDP needs a kept NAT mapping; a negative n sends nothing.
    if (l.env->tcp_mode(l.ctx)) return;
    Addr to[kMaxServers];
    const int n = l.env->own_servers(l.ctx, to, kMaxServers);
    for (int i = 0; i < n; ++i) l.ops->send_keep_nat(l.ctx, to[i]);
}

void runDaily(Login &l)
{
    if (!l.daily_ran) {
        // The daily timer starts due at once, so the first real query comes a day later.
        l.daily_ran = 1;  // the first run only starts the day
        return;
    }
    l.ops->daily(l.ctx);
}

}  // namespace

void wire(Login &l, const Traits *t, const Env *env, const Ops *ops, void *ctx)
{
    l.traits = t;
    l.env = env;
    l.ops = ops;
    l.ctx = ctx;
    l.serial = 0;  // counts on across starts
    l.max_port_changes = 0;
    reset(l);
}

void reset(Login &l)
{
    l.info = 0;
    l.failed = 0;
    l.period_s = kFirstPeriodS;
    l.default_period_s = kDefaultPeriodS;
    l.runs = l.port_runs = 0;
    l.tcp_connected_s = 0;
    l.port_changed = l.list_lost = l.daily_ran = l.running = 0;
    p2pengine::periodic_stop(l.login);
    p2pengine::periodic_stop(l.keep_nat);
    p2pengine::periodic_stop(l.daily);
}

void set_info(Login &l, uint32_t bit, bool on)
{
    // The fetch returns the old word. An unchanged bit returns silently: setting INFO_FLAG when it
    // is already set tells nothing.
    const uint32_t was = on ? l.info.fetch_or(bit) : l.info.fetch_and(~bit);
    if ((was & bit) == (on ? bit : 0)) return;
    if ((bit & (INFO_SOCKETS | INFO_TASKS)) && !has(l, RULE_TELL_TASK_BITS)) return;
    tell(l);
}

// RULE_SERIAL_FROM_ONE gives a first serial of 1 (pre-increment); otherwise the first is 0.
uint32_t next_serial(Login &l) { return has(l, RULE_SERIAL_FROM_ONE) ? ++l.serial : l.serial++; }

bool start(Login &l, uint32_t now)
{
    l.running = 1;
    l.period_s = kFirstPeriodS;
    // Starts due at once, then repeats every scaled second until an answer sets the default
    // period.
    p2pengine::periodic_start(l.login, now, scaled(l, 1000), 0);
    if (has(l, RULE_KEEP_NAT_AT_ONCE))
        p2pengine::periodic_start(l.keep_nat, now, scaled(l, kKeepNatMs), 0);
    else
        startAfter(l.keep_nat, now, scaled(l, kKeepNatMs));
    if (has(l, RULE_DAILY)) {
        l.daily_ran = 0;
        p2pengine::periodic_start(l.daily, now, scaled(l, kDailyMs), 0);
    }
    // If the driver cannot arm, every timer stops and running is cleared, so update and deadline
    // return kNoDeadline.
    if (arm(l, now)) return true;
    l.running = 0;
    p2pengine::periodic_stop(l.login);
    p2pengine::periodic_stop(l.keep_nat);
    p2pengine::periodic_stop(l.daily);
    return false;
}

uint32_t update(Login &l, uint32_t now)
{
    if (!l.running) return kNoDeadline;
    // Each timer runs at most once per call, login first.
    if (p2pengine::periodic_due(l.login, now)) {
        p2pengine::periodic_run(l.login, now);
        runLogin(l, now);
    }
    if (p2pengine::periodic_due(l.keep_nat, now)) {
        p2pengine::periodic_run(l.keep_nat, now);
        runKeepNat(l);
    }
    if (p2pengine::periodic_due(l.daily, now)) {
        p2pengine::periodic_run(l.daily, now);
        runDaily(l);
    }
    return deadline(l, now);
}

uint32_t deadline(const Login &l, uint32_t now)
{
    if (!l.running) return kNoDeadline;
    // The earliest of the three deadlines, compared relative to now modulo 2^32.
    uint32_t d = p2pengine::periodic_deadline(l.login);
    d = p2pengine::deadline_min(now, d, p2pengine::periodic_deadline(l.keep_nat));
    return p2pengine::deadline_min(now, d, p2pengine::periodic_deadline(l.daily));
}

void on_answer(Login &l, uint32_t now, const Answer &a)
{
    char wan[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.seen_ip, wan, sizeof wan);
    const int port = ntohs(a.seen_port_n);
    if (a.login1 && a.udp) {
        if (a.wan == 3) {
            logf(l, "  [_ZOLT_thread_UDPrecv] Port IP detected!! My WAN IP:Port =  %s:%d\n", wan, port);
        } else if (a.wan == 2 && a.changes > l.max_port_changes) {
            // The NAT moves the port: logins come more often.
            l.max_port_changes = a.changes;
            // Each larger change count cuts the default by 5, down to 5 at least: 25, 20, 15, 10,
            // 5, 5. The cut takes effect at the next setPeriod.
            l.default_period_s = l.default_period_s - 5 < kMinPeriodS ? (int)kMinPeriodS : l.default_period_s - 5;
            logf(l, "  [_ZOLT_thread_UDPrecv] Port change detected!! My WAN IP:Port =  %s:%d, MaxChangeCount %u\n", wan,
                 port, a.changes);
        }
    }
    logf(l, "  [_ZOLT_thread_UDPrecv] My WAN IP:Port = %s:%d\n", wan, port);
    if (a.login1) {
        // The first answer switches to the default period. Later ones restore it only if failed
        // reached 2, that is, after a run already set the 10 s or 1 s period. Example: one run
        // sends (failed 1), the next sets 10 s (failed 2), then the answer restores the default.
        if (!(l.info.load() & INFO_ANSWERED))
            setPeriod(l, now, l.default_period_s), set_info(l, INFO_ANSWERED, true);
        else if (l.failed.load() >= 2)
            setPeriod(l, now, l.default_period_s);
    } else {
        set_info(l, INFO_ANSWERED, true);  // the period stays
    }
    // Any answer, current or older, clears the unanswered count.
    l.failed = 0;
    state(l, STATE_ANSWERED, false);
}

void on_flag(Login &l, bool set)
{
    set_info(l, INFO_FLAG, set);
    // Clearing the flag reports the plain answered state.
    state(l, set ? STATE_FLAG : STATE_ANSWERED, false);
}

}  // namespace p2plogin
