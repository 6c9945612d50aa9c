#ifndef P2P_LAN_ENGINE_H
#define P2P_LAN_ENGINE_H

// The local-network search of both peer-to-peer generations as one engine:
//   - blocking searches: their rounds, and the caller's records they fill;
//   - the background device search: its rounds and its growing list;
//   - the filing of devices' answers into whichever of those runs;
//   - the table of delayed sends (the repeats that spread the answers of
//     many devices over a few ticks);
//   - the device's side: answers to searches, a client's local connect
//     request and its confirmation, and the repeated acceptance.
// (The client's local connect route is the connect engine's; it searches
// through connect_search here.)
//
// No thread, clock, socket or global of its own. The state is one record,
// `Lan`; the library it runs in is handed in once, as
//   - Traits: what differs between the generations (message builders,
//     periods, record layouts and the rules each generation follows);
//   - Env: what the engine reads of the library, read-only (own identity,
//     the device-side records, random numbers);
//   - Ops: what it asks the library to do (send a datagram, take the lock
//     of a part, run the timers, open the search socket, make, connect,
//     end and release a device-side record, log).
// Time comes in as `now` (ms of a monotonic clock, compared modulo 2^32);
// timers answer their next deadline and the driver runs the update then.
//
// Locks. The record has two parts that the library guards with locks of its
// own, which the engine takes through Ops::lock around each use and never
// holds across another Op but a log line: the search part (blocking target, device
// search, heard list) and the delayed-send table. The device-side calls
// (marked [session]) run under the library's session lock, which the
// driver holds. A driver that holds its session lock takes it before the
// engine takes a part's lock, never after.
//
// Generations: the classic library (p2p/lan) and the second-generation one
// (p2p2/lan/zolt_lan_*.cpp) drive it; each brings its Traits and its
// driver over its own sockets, session table and codecs.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "engine_periodic.h"
#include "zolt_random_id.h"

namespace p2plan {

using p2pengine::kNoDeadline;

enum {
    kUidLen = 20,
    kNameLen = 129,  // a device name on the wire, NUL included
    kHostMax = 46,   // address text, IPv6 included, NUL included
    kSends = 100,    // delayed-send entries
    kMaxMessage = 256,
    kRounds = 16,  // broadcast indexes 0..15; 0 goes to every device
};

// Connect flags of a search, and results of an answer.
enum { kFlagSearch = 0, kFlagConnect = 1, kFlagConfirm = 2 };
enum { kResultSearch = 0, kResultAccept = 1, kResultFull = 3 };
// Record states (the session table's) and local-network states.
enum { kFree = 0, kReserved = 1, kConnected = 2, kRemoteClosed = 3, kTimedOut = 4 };
enum { kLanEnded = -1, kLanAccepted = 5, kLanConnected = 6 };

// An address as text (dotted IPv4; the second generation also IPv6) and
// its port in network order.
struct Peer {
    char host[kHostMax];
    uint16_t port_n;
};

// Where a field of a result record is; the records are each library's
// interface. No name: name_size 0; no new-record flag: has_fresh false.
struct RecordLayout {
    size_t size;
    size_t uid;  // 20 characters
    size_t ip, ip_size;
    size_t port;  // uint16_t, host order
    size_t name, name_size;
    size_t fresh;  // uint32_t, 1 while new
    bool has_fresh;
};
// Records with UID, IP and port; ... and DeviceName; ... and nNew.
template <class R>
RecordLayout layoutOf()
{
    return {sizeof(R), offsetof(R, UID), offsetof(R, IP), sizeof(R::IP), offsetof(R, port), 0, 0, 0, false};
}
template <class R>
RecordLayout namedLayoutOf()
{
    RecordLayout l = layoutOf<R>();
    l.name = offsetof(R, DeviceName);
    l.name_size = sizeof(R::DeviceName);
    return l;
}
template <class R>
RecordLayout listedLayoutOf()
{
    RecordLayout l = namedLayoutOf<R>();
    l.fresh = offsetof(R, nNew);
    l.has_fresh = true;
    return l;
}

// A search this library sends.
struct SearchOut {
    uint8_t search_flag;  // 1 a search call's, 0 a connect's
    const char *uid;      // 20 characters; null: any device
    const ZoltRandomID *id;
    uint32_t flag;   // kFlag*
    uint32_t round;  // broadcast index (searches for all devices)
};
// An answer the device sends: the current form, or the short one to an
// older searcher.
struct AnswerOut {
    bool short_form;
    const ZoltRandomID *id;
    uint32_t result;  // kResult*
};
// A send waiting in the table: a search (answer 0) or an answer.
struct Send {
    uint8_t answer;
    uint8_t has_id;
    uint8_t has_to;  // else the search goes to every broadcast address
    char uid[kUidLen];
    ZoltRandomID id;
    uint32_t flag;  // connect flag or result
    uint32_t round;
    Peer to;
};

// A search as the device received it (decoded by the driver).
struct Request {
    Peer from;
    const void *arrival;  // the driver's received message, for its Ops
    bool short_form;      // an older searcher's (payload under 52 bytes)
    char uid[kUidLen];    // looked for; zero: any device
    uint32_t version;
    ZoltRandomID id;  // the searcher's, full form
    uint32_t flag;
    uint16_t number;  // header bytes 6-7: the searcher's security word
};

// A device's answer as this host received it (decoded by the driver).
struct Answer {
    bool short_form;  // an older device's (no identity, no result)
    char uid[kUidLen];
    bool has_name;
    char name[132];  // NUL-terminated
    uint32_t version;
    ZoltRandomID id;  // the searcher's, full form
    uint32_t result;  // kResult*
};

// A device-side record of a local connect, as the engine sees it.
struct Held {
    int handle;  // the driver's
    int state;   // kReserved ...
    int lan_state;
    Peer lan;  // the client's address
    ZoltRandomID id;
};

// The library's own identity, for the answers it builds.
struct Own {
    char uid[kUidLen];
    char name[kNameLen + 1];  // the library's name field as it is, and a NUL
    uint16_t secure_mode;
};

struct Lan;

// Periods both generations keep (ms).
enum {
    kSendTickMs = 10,         // the delayed-send table's tick
    kBlockingRoundMs = 50,    // a blocking search's round
    kSearchIntervalMs = 50,   // a device search's interval when none is given
    kSearchMinMs = 10,        // ... and the least one
    kReanswerPeriodMs = 100,  // the device's repeated acceptance
    kReanswerLifetimeMs = 30000,
};

// Rules in which the generations differ (Traits::rules).
enum Rule {
    RULE_UNIQUE_SENDS = 1 << 0,         // a send already waiting is not queued again
    RULE_INTERVAL_FLOOR = 1 << 1,       // the interval search sends while more than an
                                        // interval is left (else while any time is)
    RULE_LIST_WHILE_RUNNING = 1 << 2,   // the device list takes answers only while its search runs
    RULE_KEEP_HEARD = 1 << 3,           // keeps every device a search for all heard, once by UID
    RULE_SEARCH_ANSWER_ID = 1 << 4,     // the answer to a search carries the searcher's identity
    RULE_DEVICE_ONLY = 1 << 5,          // only a device (with its own UID) answers at all
    RULE_OWN_UID_ONLY = 1 << 6,         // a search that names another device goes unanswered
    RULE_REPEAT_FIRST_ACCEPT = 1 << 7,  // the first acceptance of a request is repeated too
    RULE_KEEP_CONNECTED = 1 << 8,       // the acceptance's end leaves a connected record's state
    RULE_DROP_STALE_REPEATS = 1 << 9,   // a queued connect request goes only while its connect searches
};

// What differs between the generations.
struct Traits {
    uint32_t lib_version;
    // Result records: ZOLT_Lan_Search's, ZOLT_Lan_Search2's, the device list's.
    RecordLayout info, info2, listed;
    // Applied to each record a device-search result copies (null: none).
    void (*listed_fix)(void *record);
    // The name filed for a short answer that brought none.
    const char *unnamed;
    // Builders: a whole message into buf; its length, or -1.
    int (*search)(const Lan &l, const SearchOut &s, uint8_t *buf, size_t size);
    int (*answer)(const Lan &l, const Peer &to, const AnswerOut &a, uint8_t *buf, size_t size);
    uint32_t rules;  // Rule bits
};

struct Env {
    void (*own)(void *ctx, Own *out);
    // The UID (20 characters) is this device's.
    bool (*is_own)(void *ctx, const char *uid);
    // This library takes local connects (a device).
    bool (*device)(void *ctx);
    uint32_t (*random)(void *ctx);
    // The device-side record of this identity, or of this handle.
    bool (*find)(void *ctx, const ZoltRandomID &id, Held *out);
    bool (*held)(void *ctx, int handle, Held *out);
    // The connect of this identity still searches for its device
    // (RULE_DROP_STALE_REPEATS).
    bool (*connect_searching)(void *ctx, const ZoltRandomID &id);
    // The IPv4 text of a host (an IPv4-mapped IPv6 one rewritten); false
    // for another address. Null: hosts are IPv4 text.
    bool (*ipv4)(void *ctx, const char *host, char out[kHostMax]);
    // The sender is on one of this host's networks: a private address, or
    // one on the subnet of one of its interfaces. A search of any form is
    // for the local network and is taken from such a sender only.
    bool (*local)(void *ctx, const Peer &from);
};

// The parts of the record the library guards (Ops::lock).
enum Part { PART_SEARCH, PART_SENDS };

struct Ops {
    // Sends a built message: to `to`, or (null) to every broadcast address
    // at the search port.
    void (*send)(void *ctx, const Peer *to, uint8_t *msg, int len);
    // Takes (on) or lets go of the library's lock of a part.
    void (*lock)(void *ctx, int part, bool on);
    // The engine's timers changed at `now`: the driver runs update() at
    // deadline() from now on. False when it cannot (no task could be made).
    bool (*arm)(void *ctx, uint32_t now);
    // Opens the socket searches go out on: 0, or the library's error.
    int (*open)(void *ctx);
    // Waits a blocking search's round on the caller's thread; false when
    // the library stops (the search ends).
    bool (*pace)(void *ctx, uint32_t ms);
    // A new device-side record for this request, in kLanAccepted: its
    // handle, or -1 when none is free.
    int (*accept)(void *ctx, const Request &r);
    // The record's local connect is made over the request's path
    // (kLanConnected); the driver may refuse it silently.
    void (*connect)(void *ctx, int handle, const Request &r);
    // The record's repeated acceptance starts (the driver's task, every
    // kReanswerPeriodMs for kReanswerLifetimeMs).
    void (*reanswer)(void *ctx, int handle);
    void (*set_lan)(void *ctx, int handle, int lan_state);
    // A record that nobody confirmed goes.
    void (*release)(void *ctx, int handle);
    // The security word of a connect request (null: not kept).
    void (*request_word)(void *ctx, uint16_t word);
    // The device answered an older searcher's search, and that client
    // knocks next: the library takes its knocks (null: no gate to open).
    void (*admit_knocks)(void *ctx, const Request &r);
    // A log line; null: the generation writes none of these.
    void (*log)(void *ctx, const char *fmt, va_list ap);
    // A search from a sender on no network of this host was dropped, with
    // nothing sent back: the library counts it (null: not counted).
    void (*refused)(void *ctx, const Request &r);
};

// One device found by a search for all.
struct Heard {
    char uid[kUidLen + 1];
    char ip[17];
    uint16_t port;  // host order
};

struct Search {
    // A blocking search: the caller's records while it runs.
    uint8_t *target;
    RecordLayout target_layout;
    int capacity;
    int found;
    uint8_t blocking;
    // The device search and its list (which may outlive it).
    uint8_t *list;
    int list_capacity;
    int listed;
    uint32_t round;
    uint8_t running;
    p2pengine::Periodic timer;
    uint64_t lifetimes_ended;
    // Every device heard by a search for all.
    Heard *heard;
    int heard_count, heard_capacity;
};

struct Sends {
    struct Slot {
        uint8_t in_use;
        int32_t ticks;
        Send s;
    } slots[kSends];
    int count;
    p2pengine::Periodic timer;
};

struct Lan {
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    Search search;  // PART_SEARCH
    Sends sends;    // PART_SENDS
    uint32_t slot;  // [session] the device's broadcast index, 0 until drawn
};

// A record with nothing running, wired to the library.
Lan wired(const Traits *t, const Env *env, const Ops *ops, void *ctx);

// ---- timers ----

// Runs what is due at `now` (a device search's round, the table's tick and
// its sends); answers the next deadline (kNoDeadline: none).
uint32_t update(Lan &l, uint32_t now);
uint32_t deadline(Lan &l, uint32_t now);

// ---- sending ----

// A search for all devices in broadcast round `round` (index mod 16).
void send_round(const Lan &l, uint32_t round);
// A connect's search for its device (kFlagConnect or kFlagConfirm): now
// (delay < 0) to `to` or every broadcast address (null), or queued for
// `delay` ticks.
void connect_search(Lan &l, uint32_t now, const char *uid, const ZoltRandomID &id, uint32_t flag, const Peer *to,
                    int delay);
// The current-form answer (result) to `to`.
void send_answer(const Lan &l, const Peer &to, const ZoltRandomID *id, uint32_t result);
// Queues a send for after `ticks` ticks: 0 queued (or, by
// RULE_UNIQUE_SENDS, already waiting), -1 the table is full.
int sends_add(Lan &l, uint32_t now, const Send &s, int ticks);

// ---- blocking searches ----

// A whole blocking search of total_ms on the caller's thread: the caller's
// records (info2: ZoltLanSearchInfo2, else ZoltLanSearchInfo) take the
// answers while its rounds go out, every kBlockingRoundMs with the broadcast
// index counting (interval_ms 0) or every interval_ms with index 0; each
// round waits through Ops::pace. Answers the devices found.
int blocking_search(Lan &l, void *records, bool info2, int capacity, int total_ms, int interval_ms);
// A blocking search runs / any search collects answers.
bool blocking(Lan &l);
bool collecting(Lan &l);

// A device's answer reached this host. One to a search (the short form,
// or result kResultSearch) goes into the running searches (a short one
// without a name as the traits' `unnamed`). True when a blocking search
// runs: the answer is then its alone.
bool on_answer(Lan &l, const Answer &a, const Peer &from);

// ---- the background device search ----

enum { kRunning = 1, kNotRunning = 2, kNoMemory = 3 };
// Starts it: 0, kRunning, kNoMemory (no list, or Ops::arm failed), or the
// failure of Ops::open (called once an older list is gone). Interval 0 is
// kSearchIntervalMs, one below kSearchMinMs is kSearchMinMs; total 0
// searches until stopped.
int device_search_start(Lan &l, uint32_t now, uint32_t total_ms, uint32_t interval_ms);
// Copies records into out (room for count): all with mode 1, else the new
// ones; every record walked is seen afterwards. -kNotRunning once the search
// has ended, which frees the list.
int device_search_result(Lan &l, void *out, int count, int mode);
// Ends the search and frees its list: 0, or -kNotRunning.
int device_search_stop(Lan &l, uint32_t now);
// Searches that ended by their lifetime.
uint64_t device_search_lifetimes(Lan &l);

// Everything ends: the searches, their lists, the table (the library
// stops; the driver's timer task goes with it). A blocking search that
// still runs keeps its count for its own end.
void reset(Lan &l);

// ---- the device's side [session] ----

// The device's broadcast index (1..15, drawn on first need): it answers the
// searches for all of that round and of round 0 only.
uint32_t answer_slot(Lan &l);
bool takes_round(Lan &l, uint32_t round);
// A search reached the device: taken from a local sender only (Env::local).
void on_search(Lan &l, uint32_t now, const Request &r);
// A client's keep-alive or data named record `handle` by its full identity:
// a reserved record that accepted a local connect takes it as confirmed.
void on_peer(Lan &l, int handle, const Request &r);
// One run of record `handle`'s repeated acceptance.
enum Reanswer { REANSWER_GOES_ON, REANSWER_ENDS, REANSWER_EXPIRED };
Reanswer reanswer_run(Lan &l, int handle, bool expired);

}  // namespace p2plan

#endif
