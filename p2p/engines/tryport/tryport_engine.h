#ifndef P2P_TRYPORT_ENGINE_H
#define P2P_TRYPORT_ENGINE_H

// Try-port hole punching of both peer-to-peer generations as one engine,
// for a peer pair of a port-preserving NAT (type 2) and one that maps every
// destination to a new port (type 3):
//   - the node table: one node per peer being punched, added or merged by
//     each punch message, ended by its rounds, its age or a connect;
//   - guesses and rounds: behind the type-2 NAT the peer's ports are
//     guessed around the one the server saw (mode 1, from the P2P socket);
//     behind the type-3 NAT 230 extra sockets knock with a short
//     time-to-live (mode 0), each opening a mapping a guess may hit;
//   - the extra sockets and which of them a session keeps: the machinery
//     holds each while it runs, a session the one it reached its peer
//     through (and, by rule, those that answered its client).
//
// One runner serves the nodes in turn (the first generation's thread, the
// second's task): update() serves the node under the cursor when it is due
// and answers the next deadline, kNoDeadline when the runner ends; end() is
// then the driver's next call.
//
// No thread, clock, socket or global of its own. The state is one record,
// `TryPort`; the library comes in as
//   - Traits: what differs between the generations (rules, the runner's
//     lifetime);
//   - Env: what the engine reads of the library (whether it runs, random
//     numbers);
//   - Ops: what it asks of it (make, close and age an extra socket, send a
//     knock, log).
// Time comes in as `now` (ms of a monotonic clock, compared modulo 2^32).
//
// Locks: every call runs under the library's try-port lock, which the
// driver holds (it comes after the session lock); the Ops run under it too.

#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>

#include <vector>

#include "engine_periodic.h"
#include "zolt_random_id.h"

namespace p2ptryport {

using p2pengine::kNoDeadline;

enum {
    kUidLen = 20,
    kTargets = 8,
    kSockets = 230,
    kGuesses = 1024,  // port guesses of a round
    kGuessPaceMs = 20,
    kSocketPaceMs = 1,
    kSweepPauseMs = 5001,  // after the last extra socket
    kNodeAgeMs = 60000,    // without a refresh
    kShortTtl = 12,        // an extra socket's knocks
    kDefaultTtl = 128,
    kNatPair = 5,  // NAT types 2 + 3
};

enum Mode { MODE_SOCKETS = 0, MODE_GUESS = 1 };
enum Side { SIDE_CLIENT = 0, SIDE_DEVICE = 1 };

// Rules in which the generations differ (Traits::rules).
enum Rule {
    // A random port is rand() x 65535 / (2^31 - 1), drawn again while below
    // 1025; else 1025 + a draw mod 64511.
    RULE_SCALED_RANDOM_PORT = 1 << 0,
    // A step waits by its node's mode (kGuessPaceMs, kSocketPaceMs); else
    // by the runner's period.
    RULE_PACE_BY_MODE = 1 << 1,
    // After the last extra socket a step sends nothing, pauses, and the next
    // sweep starts at socket 1; else the last socket's step pauses and the
    // next sweep starts at 0.
    RULE_SWEEP_EMPTY_STEP = 1 << 2,
    // Identities match as RandomIDCompare has it (a short one by its low 16
    // bits, which is all a node keeps of it); else by all three words.
    RULE_IDENTITY_BY_KIND = 1 << 3,
    // Every add makes the extra sockets that are missing, before it looks
    // for the node; else only a new node of MODE_SOCKETS does.
    RULE_SOCKETS_ON_ANY_ADD = 1 << 4,
    // The first extra socket that cannot be made ends the making; else each
    // is tried.
    RULE_MAKE_STOPS_AT_FAILURE = 1 << 5,
    // The runner ends as soon as no node is left; else at its next run.
    RULE_END_AT_ONCE = 1 << 6,
    // A session also holds the extra sockets that answered its client's
    // knocks: the client may send there while this end settled on another.
    RULE_KEEP_ANSWERING = 1 << 7,
};

struct Traits {
    uint32_t rules;
    uint32_t runner_lifetime_ms;  // 0: none
};

struct Env {
    // The library runs (the runner ends when it no longer does).
    bool (*running)(void *ctx);
    // A draw of the library's generator (rand()'s range for
    // RULE_SCALED_RANDOM_PORT).
    uint32_t (*random)(void *ctx);
};

// A socket of the library, as its driver names it.
typedef intptr_t Sock;

enum Made { MADE = 0, NOT_MADE = -1, NONE_NOW = -2 };

struct Ops {
    // Makes extra socket `index`: MADE (and *sock), NOT_MADE, or NONE_NOW
    // when none can be made now (the making ends and is tried again later).
    int (*open)(void *ctx, int index, Sock *sock);
    void (*close)(void *ctx, Sock sock);
    // The IP time-to-live of a socket's datagrams.
    void (*ttl)(void *ctx, Sock sock, int ttl);
    // A knock for `id` to `to`: from `from`, or (null) the P2P socket.
    void (*knock)(void *ctx, const Sock *from, const sockaddr_in &to, const char uid[kUidLen], const ZoltRandomID &id);
    // A log line; null: the generation writes none of these.
    void (*log)(void *ctx, const char *fmt, va_list ap);
};

struct Node {
    uint32_t id;
    uint32_t n;  // the guess counter (mode 1) or the next socket (mode 0)
    uint32_t rounds;
    uint32_t limit;
    sockaddr_in targets[kTargets];  // the first with IPv4 0 ends them
    uint32_t base[kTargets];        // host order
    ZoltRandomID peer_id;
    char uid[kUidLen];
    uint32_t side;
    uint32_t mode;
    uint32_t touched;  // ms of the add or the last refresh
};

struct Socket {
    Sock sock;
    uint8_t open;
    int32_t uses;      // the machinery's while it runs, and the sessions'
    uint8_t answered;  // it answered the client `answered_id`
    ZoltRandomID answered_id;
    int32_t held_by;  // the session holding it as answered, -1 none
};

// What a session holds: 0 nothing, else the index of the socket it
// reached its peer through + 1. Kept in the library's session record.
typedef uint16_t Held;

struct TryPort {
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    std::vector<Node> nodes;  // in the order they came
    size_t cursor;
    uint32_t next_node_id;
    Socket sockets[kSockets];
    uint8_t made;  // the machinery holds the sockets
    // The runner.
    uint8_t running;
    uint32_t period;  // ms a step, unless RULE_PACE_BY_MODE
    p2pengine::Periodic timer;
};

// A record with nothing in it, wired to the library.
void wire(TryPort &t, const Traits *traits, const Env *env, const Ops *ops, void *ctx);

// ---- what a punch message starts ----

// Whether a punch between the own NAT type and the peer's starts try-port
// on this side, and how.
struct Plan {
    bool on;
    uint32_t rounds;
    uint32_t mode;
    uint32_t period_ms;  // the runner's period it asks for
};
Plan plan(int side, int own_nat, int peer_nat);

// ---- the node table ----

// Adds the node of a peer, or merges the targets into the one of this
// identity or UID (or refreshes one that holds every target). Nothing when
// the first target has no port.
void add(TryPort &t, uint32_t now, const ZoltRandomID &id, uint32_t rounds, uint32_t side, const sockaddr_in *targets,
         int count, uint32_t mode, const char *uid);
// The node of this identity goes (its session connected or ended).
void release(TryPort &t, const ZoltRandomID &id);
int node_count(const TryPort &t);

// ---- the runner ----

// The runner starts with `period_ms` unless it runs: true when it started
// now (the driver then starts its thread or task).
bool start(TryPort &t, uint32_t now, uint32_t period_ms);
// The driver could not start it: it does not run (a runner that was
// to serve only the one node added also ends that node).
void start_failed(TryPort &t);
bool running(const TryPort &t);
// Serves the node under the cursor when the runner is due; answers the next
// deadline, or kNoDeadline when the runner ends (end() follows).
uint32_t update(TryPort &t, uint32_t now);
uint32_t deadline(const TryPort &t);
// The runner's end: the nodes go and the machinery's hold on the extra
// sockets ends (those no session holds close).
void end(TryPort &t);
// The library stops the runner from outside: the nodes go, the machinery
// forgets its hold without closing (the library closes the sockets).
void discard(TryPort &t);

// ---- the extra sockets ----

// The session reached its peer through `sock` (null: the P2P socket): it
// holds that socket (the first it reached, and once each later one), and by
// RULE_KEEP_ANSWERING every socket that answered its client; its node goes.
void reached(TryPort &t, int session, Held &held, const ZoltRandomID &id, const Sock *sock);
// A knock answer for client `id` went out through `sock`. `session` is the
// connected session of that client (-1 none), `held` what it holds.
void answered(TryPort &t, Sock sock, const ZoltRandomID &id, int session, Held held);
// A session record goes: its node, and its holds.
void release_session(TryPort &t, int session, Held &held, const ZoltRandomID &id);
// Every extra socket closes (the library stops, or its P2P socket moves).
void close_sockets(TryPort &t);
int socket_count(const TryPort &t);

// ---- guesses ----

// The port a guess at counter n knocks around base port p: p + n/3,
// p - n/3 and a random port by n mod 3 (0, 1, 2), within 1..65535 (the
// sum wraps there, never to 0).
uint16_t guess(uint32_t rules, uint32_t base, uint32_t n, uint32_t (*draw)(void *), void *ctx);
// A random port from 1025 to 65535.
uint16_t random_port(uint32_t rules, uint32_t (*draw)(void *), void *ctx);

}  // namespace p2ptryport

#endif
