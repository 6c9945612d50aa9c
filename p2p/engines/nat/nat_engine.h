#ifndef P2P_NAT_ENGINE_H
#define P2P_NAT_ENGINE_H

// What both peer-to-peer generations learn of the host's NAT, as one
// engine:
//   - the NAT type from the servers' answers (the public address each saw
//     for the P2P socket), and what UDP-blocked and TCP-only answers force;
//   - the WAN history: the public addresses the servers reported, newest
//     first, each with its flag word (bit 0: its port moved behind a
//     symmetric NAT);
//   - its refresh at a connect's start (at most every 25 s, and only while
//     that connect is the only one);
//   - port prediction: the port of a server a request or login also goes
//     to, so that the server sees how the NAT maps a second destination.
//
// No thread, clock, socket or global of its own. The state is one record,
// `Nat`; the library comes in as Traits (its rules), Env (what it reads:
// whether it works over TCP only) and Ops (its log). Time comes in as `now`
// (ms of a monotonic clock, compared modulo 2^32); a prediction takes the
// library's own reading of its clock.
//
// Locks: the calls run under the library's lock of the record (the
// driver's); `type`, `temp` and `udp_blocked` are atomics the library also
// reads without it, and the prediction's counter moves without it.

#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>

namespace p2pnat {

enum {
    kWanAddrs = 8,
    kRefreshMs = 25000,
    kProbeBase = 10002,  // the base port when no listed server matches
    kProbeSpan = 300,
};

// NAT types.
enum Type { kUnknown = 0, kUdpOdd = 1, kCone = 2, kSymmetric = 3, kTcpOnly = 10 };

// Rules in which the generations differ (Traits::rules).
enum Rule {
    // The types that the TCP-only mode and UDP-blocked answers force go
    // into the temporary type too.
    RULE_TEMP_FOLLOWS_FORCED = 1 << 0,
    // The refresh's 25 s count from the last connect start that found them
    // passed, refreshed or not; else from the last refresh.
    RULE_REFRESH_NOTES_EVERY_TRY = 1 << 1,
    // An answer shows an unmoved port when it equals the newest WAN address
    // as a whole; else its IPv4 alone is compared with it.
    RULE_SAME_AS_NEWEST_WHOLE = 1 << 2,
};

struct Traits {
    uint32_t rules;
};

struct Env {
    // The library reaches its servers over TCP only.
    bool (*tcp_only)(void *ctx);
};

struct Ops {
    // A log line; null: the generation writes none of these.
    void (*log)(void *ctx, const char *fmt, va_list ap);
};

struct Nat {
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    std::atomic<int> type{0};
    std::atomic<int> temp{0};  // the temporary type (1: a master answered oddly)
    std::atomic<uint8_t> udp_blocked{0};
    uint16_t pre_port = 0;  // the mapped port last reported (host order), 0 none
    sockaddr_in wan[kWanAddrs] = {};
    uint32_t wan_flags[kWanAddrs] = {};
    uint32_t refreshed_at = 0;
    uint8_t refreshed = 0;
    std::atomic<uint32_t> probe_offset{0};
};
// The libraries' threads may still read it through the host's exit.
static_assert(std::is_trivially_destructible<Nat>::value, "nothing to destroy at exit");

// ---- classification ----

// A server's answer: the public address it saw (null: none), or (open) it
// came from another address than the one asked.
void classify(Nat &n, const sockaddr_in *mapped, bool open);
// UDP answers that say this host cannot use UDP (a master answered for
// another, or UDP is blocked).
void udp_blocked(Nat &n);
// A public address into the WAN history.
void enter_wan(Nat &n, const sockaddr_in &mapped);

// At a connect's start, with `connecting` records connecting now: true
// when the knowledge was forgotten (the library then forgets that a server
// answered its hello).
bool refresh(Nat &n, uint32_t now, int connecting);

enum Forget {
    FORGET_TYPE = 1 << 0,
    FORGET_TEMP = 1 << 1,
    FORGET_PORT = 1 << 2,
    FORGET_WAN = 1 << 3,  // addresses and flags
    FORGET_REFRESH = 1 << 4,
    FORGET_ALL = 0x1F,
};
void forget(Nat &n, unsigned what);

// The WAN history and its flags.
void wan(const Nat &n, sockaddr_in out[kWanAddrs], uint32_t flags[kWanAddrs]);

// ---- port prediction ----

// The port that goes with `listed_port` (the server-list port the
// generation's lookup found, -1 none): (listed + 1, or kProbeBase) +
// (offset mod 5 + t) mod 300, t = (clock_ms mod 60) x 5, 75 without a clock
// reading; the offset counts up by one a prediction.
uint16_t probe_port(Nat &n, int listed_port, uint32_t clock_ms, bool clock_ok);
uint16_t probe_port_at(int listed_port, uint32_t clock_ms, bool clock_ok, uint32_t offset);
void seed_probe(Nat &n, uint32_t offset);

}  // namespace p2pnat

#endif
