#ifndef P2P_SERVERS_ENGINE_H
#define P2P_SERVERS_ENGINE_H

// What both peer-to-peer generations know of their servers, as one engine:
//   - the device table the masters' answers fill (64 records of 84 bytes);
//   - the server lists of the devices' groups (32 lists, each server with
//     the host's WAN address as it last reported it, its port changes and
//     its protocol version): the merge of an answer, the lookups;
//   - the query of a device's server list from the masters: its rounds
//     (UDP every fifth, each TCP master connection once) and what ends it;
//   - the server check of a login (hello rounds until a server answers);
//   - the master table's TCP try ports and what a round of TCP connects to
//     the masters comes to.
// The master tables themselves are each generation's (seven IPv4 slots from
// five host names, or twelve address texts from two name groups): the
// engine reads them through Env.
//
// No thread, clock, socket or global of its own. The tables are one record,
// `Servers`; a query and a check are records of their callers. The library
// comes in as Traits (bounds, codes and the rules the generations differ
// in), a read-only Env and an Ops table. Time comes in as `now` (ms of a
// monotonic clock, compared modulo 2^32).
//
// Locks. The device table and the lists are guarded by the library's locks,
// which the engine takes through Ops::lock around each use and never holds
// across another Op but a log line. A query's and a check's calls take no
// lock of their own: one caller runs each.

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine_periodic.h"

namespace p2pservers {

using p2pengine::kNoDeadline;

enum {
    kUidLen = 20,
    kRecordSize = 84,  // a device record as the masters send it
    kDevices = 64,
    kLists = 32,
    kMasters = 12,        // master slots (the first generation fills seven)
    kMasterTcpTries = 7,  // slots tried over TCP
    kQueryRounds = 50,
    kQueryRoundMs = 100,
    kQueryUdpEvery = 5,  // a UDP query goes out every fifth round
    kCheckRoundMs = 100,
};

// The TCP port master slot i is tried on (0: not tried).
extern const uint16_t kTcpTryPort[kMasters];

// A server's or master's address: IPv6 form, IPv4 IPv4-mapped; the port in
// network order.
struct Addr {
    uint8_t ip[16];
    uint16_t port_n;
};
Addr v4(uint32_t ip_n, uint16_t port_n);
// The IPv4 address of an IPv4-mapped one.
bool v4Of(const Addr &a, uint32_t *ip_n);
bool same(const Addr &a, const Addr &b);  // address and port
bool sameHost(const Addr &a, const Addr &b);

// One server of a list.
struct Server {
    Addr addr;
    uint32_t wan_ip;  // the host's WAN address as this server last reported it (0: none yet)
    uint16_t wan_port;
    uint32_t port_changes;  // times it saw the host's port change
    uint8_t version;        // its protocol version, 0 until reported
};

// A group's list; count 0 marks a free one. The servers are the engine's
// block (freed by reset or a drop).
struct List {
    uint16_t ids[3];
    uint16_t count;
    Server *servers;
};

// Rules in which the generations differ (Traits::rules).
enum Rule {
    RULE_WAN_KEEPS_ADDRESS = 1 << 0,       // a port change leaves the stored WAN address as it was
    RULE_FORGET_WHOLE_RECORD = 1 << 1,     // forgetting a device clears its whole record, not its ids alone
    RULE_USABLE_BY_PORT = 1 << 2,          // a server or master is sent to when it has a port (else when its
                                           // address is neither 0.0.0.0 nor 255.255.255.255)
    RULE_FORCED_ANSWER_REPLACES = 1 << 3,  // the device's own answer to a forced query replaces its list
};

struct Traits {
    int answer_max;                 // servers of one answer taken
    int list_max;                   // servers one list holds (0: no bound)
    int stop_code;                  // a query that stops answers it
    int check_rounds, check_every;  // the login's server check: rounds, hellos every n-th
    uint32_t rules;
};

// A master as a query sees it.
struct Master {
    Addr addr;              // its UDP address
    uint16_t tcp_port;      // the TCP port of its slot (host order), for the log
    uint8_t tcp_connected;  // the query owner's TCP connection to it stands
};

struct Env {
    // The master table (slot order): the number written, at most max.
    int (*masters)(void *ctx, const void *owner, Master *out, int max);
    // The library asks its masters over TCP.
    bool (*tcp_mode)(void *ctx);
    // The masters refused TCP for the owner's device.
    bool (*no_tcp)(void *ctx, const void *owner);
    // The owner stops (the library ends, its connect is stopped).
    bool (*stopped)(void *ctx, const void *owner);
    // A server answered a hello.
    bool (*hello)(void *ctx);
};

// The parts of the record the library guards (Ops::lock).
enum Part { PART_DEVICES, PART_LISTS };

struct Ops {
    void (*lock)(void *ctx, int part, bool on);
    // The device query for `uid` to master slot `master` (over its TCP
    // connection, else over UDP): > 0 sent.
    int (*send_query)(void *ctx, const void *owner, int master, bool tcp, const char *uid);
    void (*send_hello)(void *ctx, const Addr &to);
    // Closes the owner's TCP master connections.
    void (*close_masters)(void *ctx, const void *owner);
    // A log line; null: the generation writes none of these.
    void (*log)(void *ctx, const char *fmt, va_list ap);
};

struct Servers {
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    uint8_t devices[kDevices][kRecordSize];  // PART_DEVICES
    uint32_t device_next;
    List lists[kLists];  // PART_LISTS
    // The device asks for its list again: the query does not take the one
    // it holds.
    std::atomic<uint8_t> force;
};

// Wires a record (nothing held).
void wire(Servers &s, const Traits *t, const Env *env, const Ops *ops, void *ctx);
// Frees the lists and clears both tables (the library stops).
void reset(Servers &s);
void reset_lists(Servers &s);
void reset_devices(Servers &s);

// ---- the device table [PART_DEVICES] ----

// Files a record: over the one with its UID, else at the next slot (the
// oldest is overwritten once all are used). A record without a UID is not
// filed.
void device_update(Servers &s, const uint8_t record[kRecordSize]);
// The slot of a UID (20 characters, compared up to a NUL), -1 none.
int device_find(Servers &s, const char *uid);
// The list ids a UID's record holds; false when it has none.
bool device_ids(Servers &s, const char *uid, uint16_t ids[3]);
// The device is to be asked for again: its ids become 0xFFFF (by
// RULE_FORGET_WHOLE_RECORD its record is cleared first).
void device_forget(Servers &s, const char *uid);

// ---- the lists [PART_LISTS] ----

// Merges an answer: the list with these ids, else the first free one (none:
// the answer is dropped), gains the servers it does not hold yet (at most
// Traits::answer_max of the answer, up to Traits::list_max in all). Without
// memory the list stays as it was.
void list_merge(Servers &s, const uint16_t ids[3], const Addr *servers, int count);
// The list with these ids and at least one server, -1 none.
int list_find(Servers &s, const uint16_t ids[3]);
// The list of a device: -2 the device is unknown, -1 its list is.
int list_of(Servers &s, const char *uid);
// The servers of list `index` (at most max): the number written.
int list_servers(Servers &s, int index, Addr *out, int max);
// ... those the library sends to (RULE_USABLE_BY_PORT).
int list_usable(Servers &s, int index, Addr *out, int max);
bool usable(const Servers &s, const Addr &a);
// The protocol version list `index` holds for a server; false when it
// lacks the server.
bool list_version(Servers &s, int index, const Addr &server, uint8_t *version);
// ... of an IPv4 server (null: false).
bool list_version(Servers &s, int index, const sockaddr_in *server, uint8_t *version);
// Every list's first server with this address and port takes the version.
void set_version(Servers &s, const Addr &server, uint8_t version);
// The host's WAN address as `server` reports it: -1 the server is in no
// list, 1 its first report (stored), 0 unchanged, 2 the port changed (its
// change count goes up and is written to *changes; the address is stored
// unless RULE_WAN_KEEPS_ADDRESS), 3 another address (stored).
int check_wan(Servers &s, const Addr &server, uint32_t wan_ip, uint16_t wan_port, uint32_t *changes);
// The first listed server with this address (and port unless any_port).
bool find_server(Servers &s, const Addr &a, bool any_port, Addr *out);
// Frees list `index`.
void list_drop(Servers &s, int index);
// The device's own answer arrived: whether a forced query's list is to be
// dropped first (RULE_FORCED_ANSWER_REPLACES), the force is over either way.
bool own_answer(Servers &s, bool has_servers);

// ---- a query of a device's server list ----

// A query or check has not ended (its results are list indexes and codes).
enum { kPending = -32768 };

struct Query {
    const void *owner;  // the library's record it runs for
    char uid[kUidLen + 1];
    uint8_t done;
    int result;  // a list index, or the code it failed with
    int round;
    uint32_t next;  // the next round's time
    uint8_t served[kMasters];
};

// Starts it; it has ended at once when the list is known and no update is
// forced.
void query_start(Servers &s, Query &q, const void *owner, const char *uid, uint32_t now);
// Runs the round due at `now` and looks at what ends it: kPending, a list
// index, or the code it ended with (the masters refused TCP -40, a stop
// Traits::stop_code, no list after the rounds -60; the owner's TCP master
// connections are closed then).
int query_step(Servers &s, Query &q, uint32_t now);
uint32_t query_deadline(const Query &q);

// ---- the server check of a login ----

struct Check {
    uint8_t done;
    int result;
    int round, rounds, every;
    uint32_t next;
};

// Hellos to every server of every list in rounds 0, every, 2*every, ...,
// of `rounds` rounds of kCheckRoundMs.
void check_start(Check &c, uint32_t now, int rounds, int every);
// kPending, 0 a server answered, -1 none did in time or the library stops.
int check_step(Servers &s, Check &c, uint32_t now);
uint32_t check_deadline(const Check &c);

// ---- TCP connects to the masters ----

enum TcpOutcome { TCP_PENDING, TCP_CONNECTED, TCP_FAILED, TCP_STOPPED };
// What a round of connects comes to: one connection stands, none is
// pending any more, or the caller stops (it closes them then).
TcpOutcome tcp_outcome(int connected, int pending, bool stopped);

}  // namespace p2pservers

#endif
