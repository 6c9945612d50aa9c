#ifndef ZOLT_SESSION_H
#define ZOLT_SESSION_H

// The session record: one slot of the session table per session id. The
// whole record is plain data (zeroed by the slot reset) and is read and
// written under gSessionLock only.

#include <netinet/in.h>
#include <stdint.h>

#include "kestrix.h"
#include "pelk_taskmng.h"
#include "zolt_random_id.h"
#include "zolt_session_tasks.h"

enum { ZOLT_CHANNELS = 32, ZOLT_TCP_MASTER_SOCKETS = 7, ZOLT_SERVER_ENTRIES = 32, ZOLT_DETECT_SOCKETS = 4 };

// Slot states.
enum {
    ZOLT_SESSION_FREE = 0,
    ZOLT_SESSION_RESERVED = 1,
    ZOLT_SESSION_CONNECTED = 2,
    ZOLT_SESSION_REMOTE_CLOSED = 3,
    ZOLT_SESSION_TIMED_OUT = 4,
};

// Paths of a session, lowest preferred.
enum {
    ZOLT_PATH_NONE = -1,
    ZOLT_PATH_LAN = 0,
    ZOLT_PATH_P2P = 1,
    ZOLT_PATH_UDP_RELAY = 2,
    ZOLT_PATH_TCP_RELAY = 3,
    ZOLT_PATH_COUNT = 4,
};

// Connection mode reported to callers.
enum { ZOLT_MODE_P2P = 0, ZOLT_MODE_RELAY = 1, ZOLT_MODE_LAN = 2 };

// Network-detection state of a connect.
enum {
    ZOLT_DETECT_IDLE = 0,
    ZOLT_DETECT_STARTED = 1,
    ZOLT_DETECT_CONNECTING = 2,
    ZOLT_DETECT_FAILED = 3,
    ZOLT_DETECT_SUCCESS = 4,  // TCP_NETWORK_DETECT_SUCCESS
};

// Types of the tasks in a session's task list.
enum {
    ZOLT_TASK_LAN_SEARCH = 0,
    ZOLT_TASK_QUERY_HELLO_PRECHECK = 1,
    ZOLT_TASK_HOLE_PUNCH = 2,
    ZOLT_TASK_UDP_RELAY = 3,
    ZOLT_TASK_TCP = 4,
    ZOLT_TASK_DETECT_NETWORK = 5,
};

// One queued received packet of a channel; its payload follows the node in
// the same allocation.
struct ZoltRecvNode {
    uint16_t length;
    uint16_t number;
    uint32_t recv_count;
    uint8_t *payload;
    ZoltRecvNode *next;
};
struct ZoltRecvQueue {
    ZoltRecvNode *first;
    ZoltRecvNode *last;
};

// One of the device's servers as the connect sees it.
struct ZoltServerEntry {
    int32_t tcp_socket;  // 0 or less: none
    sockaddr_in udp_addr;
    sockaddr_in tcp_addr;
    uint32_t udp_relay_state;
    uint32_t tcp_state;
    uint32_t resend_time;
    uint8_t tcp_chosen;
    uint8_t bUdpChosen;
    uint8_t server_version;
    uint8_t login_mark;  // 237: the server said the device is not logged in
};

// Progress of a client connect.
struct ZoltConnectState {
    uint8_t bFlagOnConnect;  // 1 connecting, 2 the peer has answered
    uint8_t device_refused;
    uint8_t no_relay;
    uint8_t multi_login;
    uint8_t no_tcp_support;
    uint8_t punch_received;
    uint8_t peer_msg_level;  // 10: newer message forms
    uint8_t relay_server_version;
    int32_t eUDPPreConnectState;
    int32_t eTCPConnectState;
    int32_t lan_state;
    int32_t detect_state;  // ZOLT_DETECT_*
    int32_t UDPP2PConnectState;
    int32_t udp_relay_state;
    int32_t strategy;  // 0 undecided, 1 parallel, 2 sequential
    int32_t vpg_index;
    uint32_t nPassedMs;
    uint32_t tcp_precheck_wait;
    int32_t found_server_index;
    int32_t tcp_socket;                             // -1 none
    int32_t detect_sockets[ZOLT_DETECT_SOCKETS];    // -1 none
    uint8_t server_flags[ZOLT_TCP_MASTER_SOCKETS];  // set to 1 at initialisation
    uint32_t start_ms;                              // monotonic ms at the connect start (round-trip clock)
    uint32_t lan_elapsed_ms;                        // time the local search has run
    // TCP task: connection to each master, and when the query last went out
    // on it (nPassedMs units, 0 never).
    uint8_t master_connected[ZOLT_TCP_MASTER_SOCKETS];
    uint32_t master_resend[ZOLT_TCP_MASTER_SOCKETS];
    // Hole punching: time the task has run, and what the last punch message
    // named (the target's public addresses, local addresses, parameters).
    uint32_t p2p_elapsed;
    sockaddr_in punch_wan[8];
    sockaddr_in punch_lan[4];
    uint8_t punch_params[32];
    sockaddr_in relay_server;  // the server chosen for the UDP relay
};

// Time stamps of the connect steps (monotonic seconds and microseconds, zero
// until taken); taken only in the build with file logging.
struct ZoltConnectTimes {
    ZoltTimeStamp connect_start, connect_end;
    ZoltTimeStamp udp_query_start, udp_query_r, hello_start, hello_r, precheck_start, precheck_r;
    ZoltTimeStamp tcp_master_start, tcp_master_ok, tcp_query_start, tcp_query_r;
    ZoltTimeStamp tcp_server_start, tcp_server_ok, tcp_precheck_start, tcp_precheck_r;
    ZoltTimeStamp p2p_request, punch, knock_sent, knock_r_sent, knock_r_recv, knock_rr_recv;
    ZoltTimeStamp udp_rly_request, udp_rly_r1, udp_rly_r2, udp_rly_session, udp_rly_ok;
    ZoltTimeStamp tcp_rly_request, tcp_rly_r1, tcp_rly_r2, tcp_rly_session, tcp_rly_ok;
};

struct ZoltSessionRecord {
    uint8_t state;    // ZOLT_SESSION_*
    uint8_t mode;     // ZOLT_MODE_*
    uint8_t role;     // 1 device side, 0 client side
    uint8_t silence;  // alive ticks since the peer was heard
    uint16_t expected_number[ZOLT_CHANNELS];
    char uid[21];            // peer UID, upper case
    ZoltRandomID random_id;  // client random ID, partial MAC, kind
    uint32_t peer_version;
    sockaddr_in addr;                        // current path address
    sockaddr_in path_addr[ZOLT_PATH_COUNT];  // LAN, P2P, UDP relay, TCP relay
    sockaddr_in addr2;                       // second peer address (peer WAN address)
    uint32_t sent_count[ZOLT_CHANNELS];
    uint32_t recv_count[ZOLT_CHANNELS];
    uint8_t channel_on[ZOLT_CHANNELS];
    uint8_t reliable_pending[ZOLT_CHANNELS];
    uint8_t reliable_aborted[ZOLT_CHANNELS];
    // Reliable writes: the state byte above is 0 idle, 1 waiting, 3 acknowledged.
    uint32_t reliable_last_sent[ZOLT_CHANNELS];
    uint32_t reliable_last_recv[ZOLT_CHANNELS];
    uint32_t reliable_last_acked[ZOLT_CHANNELS];
    uint8_t relay_reliable;  // relay carries reliable writes
    uint8_t peer_nat_type;
    uint8_t secure;  // keyed exchange done
    uint8_t releasing;
    uint8_t rtt_measured;  // round trip: 2 stamped, 1 measured
    uint16_t buffered_count[ZOLT_CHANNELS];
    ZoltRecvQueue recv_queue[ZOLT_CHANNELS];
    uint32_t rtt_ms;
    uint16_t relay_session_id;
    uint8_t connect_progress[4];
    char *session_key;  // 33 bytes when set
    char *user_key;     // 33 bytes when set
    ZoltRecvCallback recv_cb[ZOLT_CHANNELS];
    ZoltRecvIdleCallback recv_idle_cb[ZOLT_CHANNELS];
    uint32_t recv_idle_armed[ZOLT_CHANNELS];
    ZoltCloseCallback close_cb[ZOLT_CHANNELS];
    ZoltSessionStatusCallback status_cb;
    uint8_t stop_by_sid;
    uint8_t parallel;
    int32_t tcp_master_socket[ZOLT_TCP_MASTER_SOCKETS];  // -1 none
    uint8_t tcp_master_state[ZOLT_TCP_MASTER_SOCKETS];
    uint8_t tcp_master_closing;
    ZoltServerEntry servers[ZOLT_SERVER_ENTRIES];
    uint8_t partial_allowed;
    uint8_t partial_on;
    uint8_t peer_protocol_version;
    uint8_t peer_security_mode;
    uint8_t security_recorded;  // peer_security_mode came with this session's own connect (local path)
    uint8_t returned_to_listener;
    int32_t path_socket[ZOLT_PATH_COUNT];  // LAN, P2P, UDP relay, TCP relay; -1 none
    int32_t current_socket;                // -1 none
    int32_t path_kind;                     // ZOLT_PATH_*
    ZoltConnectState connect;
    ZoltSessionTaskList tasks;
    uint32_t alive_toggle;
    ZoltConnectTimes times;
};

// Session slot operations; all expect gSessionLock held or take it.
void InitSessionInfo(ZoltSessionRecord *s);
int __Get_Free_Session(void);
int __IsExceedSession(void);
int __GetNotYetReturnConnectedSession(void);
// Slot `sid` when the table holds it, else null (call under gSessionLock).
ZoltSessionRecord *zolt_SessionAt(int sid);

// Frees what a record owns (read queues, keys); the record stays.
void zolt_FreeSessionResources(ZoltSessionRecord *s);

#endif
