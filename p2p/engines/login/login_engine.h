#ifndef P2P_LOGIN_ENGINE_H
#define P2P_LOGIN_ENGINE_H

// The device login of both peer-to-peer generations as one engine:
//   - the schedule of a logged-in device: the login runs (their period, 1 s
//     until the first answer, the default period after, 10 s after one
//     unanswered login, 1 s again after six; the move of the P2P socket to
//     a new port after many unanswered ones), the keep-NAT runs, and the
//     generation's upkeep of its server list and relay connection;
//   - what the servers' login answers and login-flag messages make of it
//     (the periods, the login-info word, a shorter default period after
//     port changes);
//   - the order of a blocking login's steps with its TCP fall-back: the
//     query over UDP, TCP to the masters, the network's reachability, the
//     masters resolved again, the query again, and the server check or the
//     relay connection before the tasks start.
// The steps themselves (sockets, connects, waits) are the drivers'; the
// device table and server lists are the servers engine's, which the
// drivers read for Env.
//
// No thread, clock, socket or global of its own. The state is one record,
// `Login`; the library comes in as Traits (periods and the rules the
// generations differ in), a read-only Env and an Ops table. Time comes in
// as `now` (ms of a monotonic clock, compared modulo 2^32); the timers
// answer their next deadline and the driver runs update() then.
//
// Locks: every call runs under the library's session lock, which the
// driver holds (the task manager runs its tasks under it, the packet
// handler handles the answers under it). The login-info word and the
// failed-login count are atomics besides, for the readers of the library's
// queries.

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "engine_periodic.h"
#include "servers_engine.h"

namespace p2plogin {

using p2pengine::kNoDeadline;
using p2pservers::Addr;

enum {
    kFirstPeriodS = 1,     // until the first answer
    kDefaultPeriodS = 25,  // answered
    kSlowPeriodS = 10,     // one login unanswered
    kMinPeriodS = 5,       // the default period after port changes, at least
    kFailedSlow = 1,
    kFailedLost = 6,  // the login counts as lost
    kPortMoveRuns = 150,
    kKeepNatMs = 5000,
    kDailyMs = 86400000,
    kRequeryRuns = 3456,
    kRequeryRunsLost = 75,
    kRelayHourS = 3600,
    kMaxServers = 64,  // servers of the own list a run sends to
};

// Bits of the login-info word.
enum { INFO_SOCKETS = 1, INFO_TASKS = 2, INFO_ANSWERED = 4, INFO_FLAG = 8 };

// States of a non-blocking login the schedule reports (Ops::state).
enum { STATE_ANSWERED = 8, STATE_LOST = 16, STATE_FLAG = 32 };

// Rules in which the generations differ (Traits::rules).
enum Rule {
    RULE_OWN_PORT_COUNT = 1 << 0,      // the port move counts runs of its own, and the failed count goes up
                                       // per run that sent (else the failed count is both, up every run)
    RULE_SLOW_ONLY_ANSWERED = 1 << 1,  // 10 s after one unanswered login only while the period is above 10 s
    RULE_REQUERY_RUNS = 1 << 2,        // the server list is asked for again every kRequeryRuns runs
                                       // (kRequeryRunsLost while it is missing) and when forced
    RULE_RELAY_UPKEEP = 1 << 3,        // over TCP the runs count the relay connection's seconds, reconnect
                                       // a lost one, and renew it every hour
    RULE_DAILY = 1 << 4,               // a daily run asks for the server list again
    RULE_KEEP_NAT_AT_ONCE = 1 << 5,    // the first keep-NAT run is at once (else a period later)
    RULE_SERIAL_FROM_ONE = 1 << 6,     // the first login message's serial number is 1 (else 0)
    RULE_TELL_TASK_BITS = 1 << 7,      // the sockets and tasks bits are told to the callback too
    RULE_TELL_LOSS_ALWAYS = 1 << 8,    // the loss after six unanswered logins is told even when the
                                       // answered bit was clear
    RULE_CLOSE_ON_FALLBACK = 1 << 9,   // a fall-back step that fails closes the TCP master connections
};

struct Traits {
    uint32_t rules;
};

struct Env {
    // One second of the periods, in ms (a test may shorten it).
    uint32_t (*second_ms)(void *ctx);
    bool (*fixed_port)(void *ctx);
    bool (*tcp_mode)(void *ctx);
    // The relay connection stands (RULE_RELAY_UPKEEP).
    bool (*relay_up)(void *ctx);
    // A session depends on the P2P socket (reserved or connected).
    bool (*busy)(void *ctx);
    // The servers of the device's own list that it sends to: the number
    // written, -2 when the device is unknown, -1 when its list is.
    int (*own_servers)(void *ctx, Addr *out, int max);
    // The device asks for its server list again.
    bool (*force)(void *ctx);
};

struct Ops {
    // The timers changed at `now`: the driver runs update() at deadline()
    // from now on. False when it cannot (no task could be made).
    bool (*arm)(void *ctx, uint32_t now);
    // A login message to a server of the list; null: over the relay
    // connection to its server.
    void (*send_login)(void *ctx, const Addr *to);
    void (*send_keep_nat)(void *ctx, const Addr &to);
    // The P2P socket on a new port (and the WAN history forgotten): true
    // when it moved.
    bool (*move_port)(void *ctx);
    // Ask for the server list again (RULE_REQUERY_RUNS) and the daily run's
    // query (RULE_DAILY); reconnect the relay connection (RULE_RELAY_UPKEEP).
    void (*requery)(void *ctx);
    void (*daily)(void *ctx);
    void (*relay)(void *ctx);
    // The login-info word changed (its callback).
    void (*info)(void *ctx, uint32_t info);
    // The non-blocking login's state; tell: its callback hears it too.
    // Null: the generation reports none.
    void (*state)(void *ctx, int state, bool tell);
    // A log line; null: the generation writes none of these.
    void (*log)(void *ctx, const char *fmt, va_list ap);
};

struct Login {
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    std::atomic<uint32_t> info;  // the login-info word (INFO_*)
    std::atomic<int> failed;     // logins since the last answer
    int period_s;                // the period the login messages announce
    int default_period_s;
    uint32_t max_port_changes;  // the most port changes a server reported
    uint32_t runs, port_runs;
    uint32_t tcp_connected_s;
    uint32_t serial;
    uint8_t port_changed, list_lost, daily_ran, running;
    p2pengine::Periodic login, keep_nat, daily;
};

// Wires a record and resets it.
void wire(Login &l, const Traits *t, const Env *env, const Ops *ops, void *ctx);
// Everything stops and starts over (the library starts or stops): the
// timers, the periods, the counts and the login-info word. The largest
// port-change count stays (the driver clears it where its generation does).
void reset(Login &l);

// Sets or clears a bit of the login-info word; a change is told to the
// callback (the sockets and tasks bits by RULE_TELL_TASK_BITS).
void set_info(Login &l, uint32_t bit, bool on);
// The serial number of the next login message.
uint32_t next_serial(Login &l);

// ---- the schedule ----

// The periodic runs start: the login at once at 1 s, keep-NAT, the daily
// run. False when the driver cannot run them (Ops::arm).
bool start(Login &l, uint32_t now);
// Runs what is due at `now`; answers the next deadline.
uint32_t update(Login &l, uint32_t now);
uint32_t deadline(const Login &l, uint32_t now);

// A login answer of the device's own UID.
struct Answer {
    bool login1;       // the current answer (else the older one)
    bool udp;          // it came over UDP
    int wan;           // what the servers engine's check_wan made of it (login1 over UDP)
    uint32_t changes;  // the sender's port changes (wan 2)
    uint32_t seen_ip;  // the host's address as the server saw it (log lines)
    uint16_t seen_port_n;
};
void on_answer(Login &l, uint32_t now, const Answer &a);
// The server set or cleared the device's login flag.
void on_flag(Login &l, bool set);

// ---- the steps of a blocking login ----

enum Step {
    STEP_QUERY,        // the device's server list: a list index, or a code (-60 no answer)
    STEP_TCP_MASTERS,  // TCP to the masters: 1 made, else failed
    STEP_REACH,        // the network reachable (and the masters known): 0, or the code to end with
    STEP_RESOLVE,      // the masters resolved again: 0, or failed
    STEP_LIST,         // the list taken (the TCP master connections closed): 0, or the code to end with
    STEP_CHECK,        // UDP: a server answers a hello: 0, or failed
    STEP_RELAY,        // TCP: a relay server connection: 0, or failed
    STEP_TASKS,        // the periodic runs started: 0, or the code to end with
    STEP_DONE,
    STEP_FAILED,  // Flow::code; Flow::close: close the TCP master connections first;
                  // Flow::query: the query failed (its code)
};

struct Flow {
    int at;  // where in the sequence
    int step;
    int code;
    bool close;
    bool query;
};

// The first step: the query, or (relay mode) straight to the TCP fall-back.
int flow_start(Login &l, Flow &f, bool relay_mode);
// The step after the current one ended with `result`.
int flow_next(Login &l, Flow &f, int result);

}  // namespace p2plogin

#endif
