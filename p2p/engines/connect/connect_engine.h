#ifndef P2P_CONNECT_ENGINE_H
#define P2P_CONNECT_ENGINE_H

// A client's connect to a device by UID as one engine: the local-network
// search, the server steps (device query, hello, pre-check over UDP; the
// same over TCP connections to masters and servers), hole punching with its
// try-port hand-off, the UDP and TCP relays, the network detection and the
// decision between the parallel and the sequential strategy.
//
// The engine has no thread, clock, socket or global of its own. Its state
// is this one plain struct (it lives inside the session record and may be
// zeroed with it); the library it runs in is handed in once, as
//   - Traits: what differs between the generations of the library (message
//     builders, periods, version words, result codes);
//   - Env: what the procedure reads of the library, read-only (own NAT type,
//     masters and server lists, configuration, local addresses);
//   - Ops: what it asks the library to do (send a datagram from a socket,
//     open and close a TCP connection, hand a proven path to the session,
//     start try-port knocking, report the outcome, log).
// It is driven by
//   engine_start(e, now)         once, after engine_init
//   engine_cancel(e, now, why)   a stop or the library's end
//   engine_update(e, now)        at (or after) engine_deadline(e)
//   the engine_on_* inputs       messages and socket events for this connect
// and every call answers with the state moved on; engine_deadline(e) is
// then the next time it needs engine_update (kNoDeadline: none). The
// outcome comes once through Ops::decided; the routes that are still
// running keep going after a success (a better path may still come) until
// engine_finish.
//
// Threads: every call is made under the one lock that guards the engine
// (the session lock of the library); the Ops are called with it held.
// Times are milliseconds of a monotonic clock, compared modulo 2^32.
//
// Generations: the classic library (p2p/connect/zolt_connect_classic.cpp) and
// the second-generation library share this procedure. A generation brings
// its Traits (message builders, numbers, codes) and its driver (the Env and
// Ops over its own session table and sockets); the state words and their
// values are the same in both.

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zolt_random_id.h"

// State words of a connect (the values are the protocol's).
enum {
    UDP_PRECONNECT_IDLE = 0,
    UDP_QUERY_DEVICE_START = 1,
    UDP_QUERY_DEVICE_ANSWERED = 2,
    UDP_HELLO_START = 3,
    UDP_HELLO_ANSWERED = 4,
    UDP_PRECHECK_START = 5,
    UDP_PRECHECK_ANSWERED = 6,
    UDP_QUERY_DEVICE_TIMEOUT = -1,
    UDP_HELLO_TIMEOUT = -2,
    UDP_PRECHECK_TIMEOUT = -3,
};
enum {
    TCP_CONNECT_MASTER = 1,
    TCP_MASTER_WAIT = 2,
    TCP_NO_MASTER = 3,
    TCP_QUERY = 4,
    TCP_QUERY_ANSWERED = 5,
    TCP_QUERY_TIMEOUT = 6,
    TCP_SERVER_WAIT = 7,
    TCP_NO_SERVER = 8,
    TCP_PRECHECK = 9,
    TCP_PRECHECK_ANSWERED = 10,
    TCP_PRECHECK_TIMEOUT = 11,
    TCP_RELAY_REQUEST = 12,
    TCP_RELAY_IN_PROGRESS = 13,
    TCP_RELAY_REQUEST_TIMEOUT = 14,
    TCP_RELAY_READY = 15,
    TCP_RELAY_INFO_REQUESTED = 16,
    TCP_SESSION_INFO_TIMEOUT = 17,
    TCP_RELAY_CONN_SUCCESS = 18,
};
enum { P2P_NOT_STARTED = 0, P2P_PUNCHING = 1, P2P_SKIPPED = 2, P2P_CONNECTED = 3, P2P_TIMEOUT = -1 };
enum {
    RLY_NOT_STARTED = 0,
    RLY_REQUESTING = 1,
    RLY_RECEIVED = 2,
    RLY_READY = 3,
    RLY_INFO_REQUESTED = 4,
    RLY_CONNECTED = 5,
    RLY_TIMEOUT = -1,
};
enum {
    LAN_ENDED = -1,
    LAN_IDLE = 0,
    LAN_SEARCHING = 1,
    LAN_OFF = 2,
    LAN_KNOCKING = 3,
    LAN_ACCEPTED = 5,
    LAN_CONNECTED = 6,
};
enum { DETECT_IDLE = 0, DETECT_STARTED = 1, DETECT_CONNECTING = 2, DETECT_FAILED = 3, DETECT_SUCCESS = 4 };
enum { STRATEGY_NONE = 0, STRATEGY_PARALLEL = 1, STRATEGY_SEQUENTIAL = 2 };
// A server entry that said the device is not logged in there.
enum { SERVER_NOT_LOGGED_IN_MARK = 237 };

namespace p2pconn {

// Connection modes a proven path gives the session.
enum { kModeP2P = 0, kModeRelay = 1, kModeLan = 2 };

enum {
    kServers = 32,   // server entries of a connect
    kMasters = 12,   // master slots, at most (a generation uses its own count)
    kDetectors = 4,  // network-detection servers
    kNoSocket = -1,  // no socket or connection
    kPeerNew = 10,   // peer message level of the newer message forms
    kMaxMessage = 1416,
};
const uint32_t kNoDeadline = 0xFFFFFFFFu;
// The farthest a deadline may lie ahead of `now` and still compare as ahead.
const uint32_t kLongestSpan = 0x7FFFFFFFu;

// Time stamps of the steps (monotonic seconds and microseconds, 0 until
// taken); the driver takes them, the time report reads them.
struct Stamp {
    uint32_t sec;
    uint32_t usec;
};
struct Times {
    Stamp connect_start, connect_end;
    Stamp udp_query_start, udp_query_r, hello_start, hello_r, precheck_start, precheck_r;
    Stamp tcp_master_start, tcp_master_ok, tcp_query_start, tcp_query_r;
    Stamp tcp_server_start, tcp_server_ok, tcp_precheck_start, tcp_precheck_r;
    Stamp p2p_request, punch, knock_sent, knock_r_sent, knock_r_recv, knock_rr_recv;
    Stamp udp_rly_request, udp_rly_r1, udp_rly_r2, udp_rly_session, udp_rly_ok;
    Stamp tcp_rly_request, tcp_rly_r1, tcp_rly_r2, tcp_rly_session, tcp_rly_ok;
};

// One of the device's servers as the connect sees it.
struct ServerEntry {
    int32_t tcp_socket;  // 0 or less: none
    sockaddr_in udp_addr;
    sockaddr_in tcp_addr;
    uint32_t udp_relay_state;
    uint32_t tcp_state;
    uint32_t resent_at;  // when the last request went on the TCP connection
    uint8_t resent;      // a request went (resent_at holds its time)
    uint8_t tcp_chosen;
    uint8_t bUdpChosen;
    uint8_t server_version;
    uint8_t login_mark;  // SERVER_NOT_LOGGED_IN_MARK
};

// How a connect ended, before the generation gives it a code.
enum Outcome {
    OUT_NONE = 0,
    // Success: the verdict of the last check (a proven path).
    OUT_CONNECTED,
    // Failures, in the order the checks look at them.
    OUT_NOT_INITIALIZED,      // the library ended
    OUT_STOPPED,              // a stop for this connect
    OUT_DEVICE_REFUSED,       // the device has no free session
    OUT_MULTI_LOGIN,          // the device is logged in more than once
    OUT_NO_RELAY,             // the device takes no relayed session
    OUT_PRECHECK_FAILED,      // pre-check unanswered
    OUT_HELLO_FAILED,         // hello unanswered
    OUT_NETWORK_UNREACHABLE,  // nothing answered, network detection failed
    OUT_NO_DEVICE_INFO,       // nothing answered, network reachable
    OUT_SERVER_UNREACHABLE,   // nothing answered
    OUT_NOT_LOGGED_IN,        // every server: device not logged in
    OUT_TCP_MASTER_FAILED,    // TCP relay only: no master over TCP
    OUT_ALL_FAILED,           // every route failed or ran out of time
    OUT_NO_TCP_SUPPORT,       // TCP relay only: the server has no TCP support
    OUT_BOUND,                // the whole connect ran past its bound
    OUT_MASTERS_UNRESOLVED,   // no master name resolved and the LAN search ended
    OUT_DEVICE_SLEEPING,      // the servers report the device asleep
};

// A proven path for the session (Ops::prove). The driver makes the slot
// what the path says, as the session record of its library has it.
enum ProofKind {
    PROOF_KNOCK,        // a knock answer or confirmation (LAN or P2P path)
    PROOF_LAN,          // the device accepted the local connect
    PROOF_RELAY,        // relay session information, long form
    PROOF_RELAY_SHORT,  // relay session information, short form
};
struct Proof {
    int kind;  // ProofKind
    int sock;  // the arrival socket
    const sockaddr_in *src;
    int stream;             // over a TCP connection
    uint8_t version;        // header byte 2 of the message
    uint8_t flags;          // header byte 3
    uint16_t number;        // header bytes 6-7
    uint8_t channel;        // header byte 14
    const char *uid;        // the UID the message names (20 bytes)
    int always;             // PROOF_KNOCK: make the slot connected in any state
    int rtt_when_reserved;  // PROOF_KNOCK: measure the round trip only from state 1
    int clear_relay_sid;    // PROOF_KNOCK: the relay session id goes
    // PROOF_LAN: the answer's version word.
    uint32_t peer_version;
    // PROOF_RELAY / PROOF_RELAY_SHORT: the relay session.
    uint32_t relay_sid;
    uint32_t device_version;
    uint8_t device_protocol;
    int has_device_nat;
    uint8_t device_nat;
    const sockaddr_in *device;  // the device's address as the relay saw it
};

struct Engine;

// What differs between the generations.
struct Traits {
    // Numbers (ms unless named).
    uint32_t query_period, hello_period, precheck_period;
    uint32_t lan_period, lan_default_lifetime, lan_sequential_timeout;
    uint32_t p2p_period, p2p_sequential_lifetime, p2p_symmetric_lifetime, p2p_pace;
    uint32_t relay_period, tcp_resend, tcp_relay_resend;
    uint32_t detect_lifetime;
    uint32_t step;                     // budget of each server step (Engine::step may cut it)
    uint32_t tcp_precheck_wait;        // a TCP pre-check answer waits this long for the UDP one
    uint32_t parallel_version;         // a device of this API version or later connects in parallel
    uint32_t lib_version;              // this library's version word
    int masters;                       // master slots
    const uint16_t *master_tcp_ports;  // TCP port of each master slot
    // Message builders: each writes a whole message (header and payload)
    // into buf and answers its length, or -1.
    int (*query)(const Engine &e, uint8_t *buf, size_t size);
    int (*hello)(const Engine &e, uint8_t *buf, size_t size);
    int (*precheck)(const Engine &e, uint8_t *buf, size_t size);
    // P2P request to a server of `server_version`.
    int (*p2p_request)(const Engine &e, uint8_t server_version, uint8_t *buf, size_t size);
    int (*relay_request)(const Engine &e, uint8_t *buf, size_t size);
    int (*session_info_request)(const Engine &e, uint8_t chosen, uint8_t *buf, size_t size);
    int (*session_info_answer)(const Engine &e, uint8_t *buf, size_t size);
    // Knock family (type 0x401, 0x402, 0x404) with the identity words and
    // the header word; the opening datagram that goes before a knock.
    int (*knock)(const Engine &e, uint16_t type, uint32_t random_id, uint32_t partial_mac, bool long_form,
                 uint16_t word, uint8_t *buf, size_t size);
    int (*opening)(const Engine &e, uint32_t random_id, uint16_t word, uint8_t *buf, size_t size);
    // The punch message a client sends a device found on the local network.
    int (*punch_to)(const Engine &e, const sockaddr_in &target, uint8_t *buf, size_t size);
    // The generation's code for an outcome.
    int (*code)(const Engine &e, Outcome o);
    // A connected slot takes the path of a confirmation the peer sends it:
    // a peer that knocks from many sockets confirms from the one it
    // settled on.
    bool follow_confirmation;
    // Knocks and knock answers to a peer of an older message level go in
    // the short form (UID and random ID only); else always in the long one.
    bool short_knocks_below_new;
    // The connection mode the report of a local-network connect names.
    int lan_report_mode;
};

// The protocol's periods, lifetimes and bounds, the same in both
// generations: a generation's traits start from these and add the rest.
Traits traits_base(void);

// Values of the library the procedure reads as it goes.
struct Config {
    int32_t lan_timeout;   // ms; 0 off, negative: the default
    int32_t p2p_timeout;   // ms; 0 off, negative: the default
    int connect_option;    // 1: the parallel strategy may be taken
    int tcp_relay_mode;    // TCP relay only
    int own_nat;           // own NAT type
    int p2p_socket;        // the UDP socket of the library
    uint16_t secure_mode;  // own security mode word
    uint16_t tcp_port;     // TCP port that reached a master (0 none)
    int server_hello;      // a server answered a hello
    int masters_pending;   // the master names are still being resolved
    int masters_failed;    // the master names could not be resolved
};

// What the procedure reads of the library. Every call is a look, none
// changes anything.
struct Env {
    void (*config)(void *ctx, Config *out);
    // Master slots (zero addresses stay in place); answers the slot count.
    int (*masters)(void *ctx, sockaddr_in *out, int max);
    // Server lists: the count of lists, and list `index` (answers its length).
    int (*lists)(void *ctx);
    int (*list)(void *ctx, int index, sockaddr_in *out, int max);
    // The device's list (-1 none; logs as the library logs the lookup).
    int (*device_list)(void *ctx, const char *uid);
    // Version of `server` in list `index`; false when the list lacks it.
    bool (*list_version)(void *ctx, int index, const sockaddr_in *server, uint8_t *version);
    // The random ID of the first connecting slot with this UID (0 none).
    uint32_t (*uid_connecting_id)(void *ctx, const char *uid);
    // Another slot is connected to this UID.
    bool (*uid_connected)(void *ctx, const char *uid);
    // Network-detection servers; answers how many.
    int (*detectors)(void *ctx, sockaddr_in *out, int max);
    // Is the address a private one (local network).
    bool (*private_addr)(void *ctx, const sockaddr_in *a);
    // The session's socket and address of a path (0 LAN, 1 P2P, 2 UDP
    // relay, 3 TCP relay); false when it has none.
    bool (*path)(void *ctx, int kind, int *sock, sockaddr_in *addr);
    // A random number (the spread of repeated searches).
    uint32_t (*random)(void *ctx);
    // This host's local addresses with the UDP port (the count; 0 while
    // unknown), and its public addresses as servers saw them with their
    // flags.
    int (*local)(void *ctx, sockaddr_in out[4]);
    void (*wan)(void *ctx, sockaddr_in out[8], uint32_t params[8]);
    // The device's servers report it asleep: one said so and more than `ms`
    // passed since the first report of this connect, or every server with
    // a port says so. Null: the generation keeps no such reports.
    bool (*device_asleep)(void *ctx, uint32_t ms);
};

// Facts the connect learns for the session record (Ops::learn).
enum Fact {
    FACT_RTT_STAMP,      // round trip: take the stamp
    FACT_RTT_MEASURE,    // round trip: measure against the stamp
    FACT_PEER,           // a = NAT type, b = API version (pre-check answer)
    FACT_PEER_PROTOCOL,  // a = the peer's header version
    FACT_PEER_WORD,      // a = the peer's security word (the library's)
    FACT_SESSION_WORD,   // a = the same, also the session's own
    FACT_PARTIAL,        // a = partial scrambling allowed
    FACT_IDENTITY,       // a, b, c = random ID, partial MAC, kind
    FACT_STRANGER,       // a message from an address the connect does not know was dropped
};

// The round trip of a session record: `state` is 2 while the stamp
// (`value`, ms) runs; measured at `now`, `value` becomes the round trip and
// `state` 1. Nothing happens without a running stamp. A stamp is started
// once: a later connect step of the same attempt keeps the first one.
void rtt_start(uint8_t &state, uint32_t &value, uint32_t now);
void rtt_measure(uint8_t &state, uint32_t &value, uint32_t now);

struct Ops {
    // Sends a built message from `sock` (a datagram, or a stream send on a
    // TCP connection). Answers what the library's send answers (> 0 sent).
    int (*send)(void *ctx, int sock, const sockaddr_in *to, uint8_t *msg, int len, int stream);
    // The same datagram to `server` at the port the library predicts for it.
    void (*send_predicted)(void *ctx, const sockaddr_in *server, uint8_t *msg, int len);
    // TCP: a new non-blocking socket (or -1); its connect (0 started, else
    // -errno; the engine closes it then); receiving on a connected one; the
    // close. A started connect comes back as engine_on_tcp_done.
    int (*tcp_socket)(void *ctx);
    int (*tcp_connect)(void *ctx, int fd, const sockaddr_in *to);
    void (*tcp_receive)(void *ctx, int fd);
    void (*tcp_close)(void *ctx, int fd);
    // The TCP port that reached a master, for the server connections.
    void (*tcp_port_found)(void *ctx, uint16_t port);
    // A local-network search with this connect's identity and `flag`: now
    // (delay < 0) to dst or to every broadcast address (dst null), or
    // queued for `delay` ticks of the library's send table.
    void (*lan_search)(void *ctx, uint32_t flag, const sockaddr_in *dst, int delay);
    // Try-port knocking for a cone and symmetric pair (mode 1 guesses
    // ports, 0 knocks from the extra sockets), and its end when a knock
    // answer came on `sock` (a try-port socket stays with the session).
    void (*try_port)(void *ctx, const ZoltRandomID &id, uint32_t rounds, const sockaddr_in *addrs, int n,
                     uint32_t mode);
    void (*try_port_done)(void *ctx, int sock);
    void (*learn)(void *ctx, int fact, uint32_t a, uint32_t b, uint32_t c);
    // A proven path; the report of a connect result; the success report.
    void (*prove)(void *ctx, const Proof &p);
    void (*report)(void *ctx, int result, int mode, const sockaddr_in *relay, int stream);
    void (*success)(void *ctx);
    void (*stamp)(void *ctx, Stamp *t);
    void (*log)(void *ctx, const char *fmt, va_list ap);
    // The outcome, once: a code of the generation (>= 0 success).
    void (*decided)(void *ctx, int code);
    // A line for standard output rather than the log; dropped when null.
    void (*console)(void *ctx, const char *fmt, va_list ap);
    // The line of a message dropped for its sender (learnt as FACT_STRANGER
    // first), which the library writes at its drop log's fixed rate; null:
    // through log.
    void (*log_drop)(void *ctx, const char *fmt, va_list ap);
};

enum Timer {
    T_LAN,
    T_QUERY,
    T_HELLO,
    T_PRECHECK,
    T_TCP,
    T_P2P,
    T_RELAY,
    T_INFO,
    T_TCP_RELAY,
    T_DETECT,
    T_PRECHECK_WAIT,
    T_BOUND,
    T_COUNT,
};
struct TimerState {
    uint32_t due;       // next run
    uint32_t start;     // first run
    uint32_t lifetime;  // 0 none; the run at start + lifetime or later is its last
    uint32_t period;
    uint8_t on;
};

struct Engine {
    // Wiring (engine_init).
    const Traits *traits;
    const Env *env;
    const Ops *ops;
    void *ctx;
    int32_t sid;  // for the log lines
    uint8_t parallel;

    // Identity.
    char uid[21];
    ZoltRandomID id;

    // State words.
    uint8_t bFlagOnConnect;  // 1 connecting, 2 the peer has answered
    uint8_t device_refused;
    uint8_t no_relay;
    uint8_t multi_login;
    uint8_t no_tcp_support;
    uint8_t punch_received;
    uint8_t peer_msg_level;  // kPeerNew: newer message forms
    uint8_t relay_server_version;
    int32_t eUDPPreConnectState;
    int32_t eTCPConnectState;
    int32_t lan_state;
    int32_t detect_state;
    int32_t UDPP2PConnectState;
    int32_t udp_relay_state;
    int32_t strategy;
    int32_t vpg_index;
    int32_t found_server_index;
    uint8_t peer_nat_type;
    uint8_t peer_protocol_version;
    uint8_t peer_security_mode;  // the word of the device's knock answer
    uint32_t peer_version;
    uint32_t start_ms;
    uint16_t relay_session_id;

    // Connections and servers.
    int32_t tcp_socket;  // the server connection that answered first (-1)
    int32_t detect_sockets[kDetectors];
    int32_t master_socket[kMasters];
    uint8_t master_connected[kMasters];
    uint8_t master_sent[kMasters];
    uint32_t master_sent_at[kMasters];
    ServerEntry servers[kServers];

    // What the last punch message named, and the relay server chosen.
    sockaddr_in punch_wan[8];
    sockaddr_in punch_lan[4];
    uint8_t punch_params[32];
    sockaddr_in relay_server;
    // The sender whose knock answer or confirmation the direct path went to.
    sockaddr_in proven_peer;

    // Timekeeping.
    TimerState timers[T_COUNT];
    uint32_t tcp_stage_at;    // start of the current TCP stage
    uint32_t p2p_sent_at;     // last P2P requests after a punch message
    uint8_t tcp_answer_seen;  // the TCP pre-check answered (its wait runs)
    uint32_t tcp_answer_at;
    uint32_t tcp_answer_logged;  // the last ms the wait's end was logged

    // The decision.
    uint8_t started;
    uint8_t await_masters;  // the server steps start once the masters are known
    uint8_t pre_done;       // the pre-connect check gave its verdict
    uint8_t tcp_only;       // ... and it was the TCP relay
    int32_t verdict;        // the last check's answer
    uint8_t stopped;        // a stop for this connect
    uint8_t ended;          // the library ended
    uint8_t closed;         // finished after a failure, or stopped: takes nothing more
    uint8_t decided;
    int32_t result;  // the generation's code, once decided
    uint32_t bound;  // the whole connect's bound (ms)
    uint32_t step;   // budget of each server step (the traits' unless cut)

    Times times;
};

// Wires a zeroed (or reused) engine; the slot's identity comes with it.
void engine_init(Engine &e, const Traits *t, const Env *env, const Ops *ops, void *ctx, int sid, const char *uid,
                 const ZoltRandomID &id, bool parallel, uint32_t bound_ms);
// Starts every route; the TCP route and the UDP query unless switched off.
void engine_start(Engine &e, uint32_t now);
// A stop (stopped) or the library's end (ended).
void engine_cancel(Engine &e, uint32_t now, bool library_ended);
void engine_update(Engine &e, uint32_t now);
uint32_t engine_deadline(const Engine &e);
// The caller took the outcome (`result`, the code it got): the routes of a
// failed connect all end and its connections close; a successful one keeps
// the routes that may still find a better path (LAN, P2P, UDP relay) and
// closes the rest.
void engine_finish(Engine &e, uint32_t now, int result);
// Every route ends and every connection closes (the slot goes).
void engine_stop(Engine &e);
// The network detection alone (no connect): its TCP connects to the
// detection servers, success or failure in detect_state.
void engine_start_detection(Engine &e, uint32_t now);
// Closes the network-detection connections.
void engine_close_detection(Engine &e);

// What a successful connect tells the servers: servers of protocol version
// kReportVersion and later take the connect report; the older one that found
// the device takes the success message instead, over the path this answers
// for the session's connection mode `mode` (1 relay): the TCP relay when it
// connected through one of an older relay server, else the UDP relay server
// (relay mode) or the finding server's own address (*server).
enum { kReportVersion = 12 };
enum SuccessTo { SUCCESS_NONE, SUCCESS_TCP_RELAY, SUCCESS_UDP_RELAY, SUCCESS_SERVER };
int engine_success_to(const Engine &e, int mode, sockaddr_in *server);

// Inputs: messages for this connect (decoded by the driver) and socket
// events; an engine closed by a failed finish or a stop ignores them. `slot_state` is the session slot's state (1 connecting, 2
// connected, 3/4 ended).
struct Arrival {
    const sockaddr_in *src;
    int sock;
    int stream;
    uint8_t version;     // header byte 2
    uint8_t flags;       // header byte 3
    uint16_t number;     // header bytes 6-7
    uint16_t flag_word;  // header bytes 10-11
    uint8_t channel;     // header byte 14
    int slot_state;
};
// `dev` and `list`: the device's entries in the device table and server
// lists after the answer (-1 none).
void engine_on_query_answer(Engine &e, uint32_t now, const Arrival &a, int dev, int list);
void engine_on_hello_answer(Engine &e, uint32_t now);
void engine_on_precheck_answer(Engine &e, uint32_t now, const Arrival &a, uint32_t nat, uint32_t api_version);
void engine_on_not_logged_in(Engine &e, uint32_t now, const Arrival &a);
void engine_on_no_tcp_support(Engine &e, uint32_t now);
void engine_on_multi_login(Engine &e, uint32_t now);
void engine_on_tcp_done(Engine &e, uint32_t now, int fd, int status);
void engine_on_tcp_closed(Engine &e, uint32_t now, int fd);
// The engine holds this TCP connection (a master or server one).
bool engine_holds(const Engine &e, int fd);
// Hole punching.
struct PunchTarget {
    int form;  // 1 short, 2, 3
    const char *uid;
    sockaddr_in target;
    sockaddr_in local[4];
    sockaddr_in extra[8];
    uint8_t params[32];
    uint32_t random_id, partial_mac, device_nat;
};
void engine_on_punch(Engine &e, uint32_t now, const Arrival &a, const PunchTarget &p);
// The addresses a punch message names, each once: the target's public ones
// (list[0, *publics), the target first) and, when `lan`, its local ones
// after them. Answers the count (at most 12).
int punch_knock_targets(const PunchTarget &p, bool lan, sockaddr_in out[12], int *publics);
// Knock family; `long_form` with the full identity.
struct KnockIn {
    const char *uid;
    uint32_t random_id;
    uint32_t partial_mac;
    bool long_form;
};
void engine_on_knock(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k);
void engine_on_knock_answer(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k);
void engine_on_knock_confirm(Engine &e, uint32_t now, const Arrival &a, const KnockIn &k);
// Relay.
void engine_on_relay_result(Engine &e, uint32_t now, const Arrival &a, int32_t result, bool long_form);
// A relay server answered for a session already connected: it asks for the
// relay session again.
void engine_ask_session_info(Engine &e, const Arrival &a);
struct SessionInfoIn {
    bool long_form;
    const char *uid;
    uint32_t relay_sid;
    sockaddr_in device;
    uint32_t device_version;
    uint8_t device_protocol;
    bool has_nat;
    uint8_t device_nat;
};
void engine_on_session_info(Engine &e, uint32_t now, const Arrival &a, const SessionInfoIn &s);
// Local network: an answer of the current form (accept, full) or of the
// short form (`seen`: this host's address as the device saw it).
void engine_on_lan_answer(Engine &e, uint32_t now, const Arrival &a, uint32_t result, uint32_t version);
void engine_on_lan_short_answer(Engine &e, uint32_t now, const Arrival &a, const sockaddr_in &seen);

}  // namespace p2pconn

#endif
