#ifndef ZOLT_SESSION_RECORD_H
#define ZOLT_SESSION_RECORD_H

// The session record: one slot of the session table per session id, and the
// pre-session records that hold its leading fields. Records are plain data,
// zeroed when released, read and written under gSessionLock.

#include <stdint.h>

#include "connect_engine.h"
#include "zentoa_p2p.h"
#include "zolt_address.h"
#include "zolt_random_id.h"
#include "zolt_session_tasks.h"

struct TConnection;
struct ZoltReliance;
struct PelkTaskEntry;

enum {
    ZOLT_CHANNELS = 32,
    ZOLT_TCP_MASTERS = 12,
    ZOLT_DETECT_CONNS = 4,
    ZOLT_SESSION_SERVERS = 32,
    ZOLT_PRE_SESSIONS = 10,
    ZOLT_DEFAULT_SESSIONS = 128,
    ZOLT_SERVER_INDEX_NONE = 255,
};

// Record states.
enum {
    ZOLT_STATE_FREE = 0,
    ZOLT_STATE_CONNECTING = 1,
    ZOLT_STATE_CONNECTED = 2,
    ZOLT_STATE_REMOTE_CLOSED = 3,
    ZOLT_STATE_TIMED_OUT = 4,
};

// Send paths, a lower number the better one.
enum {
    ZOLT_PATH_NONE = -1,
    ZOLT_PATH_LAN = 0,
    ZOLT_PATH_P2P = 1,
    ZOLT_PATH_UDP_RELAY = 2,
    ZOLT_PATH_TCP_RELAY = 3,
};

// Connection modes.
enum { ZOLT_MODE_P2P = 0, ZOLT_MODE_RELAY = 1, ZOLT_MODE_LAN = 2 };

// Random-ID forms (ZoltRandomID::kind).
enum { ZOLT_ID_TWO_WORDS = 0, ZOLT_ID_SHORT = 1 };

// Session task types.
enum {
    ZOLT_TASK_LAN_SEARCH = 0,
    ZOLT_TASK_UDP_QUERY = 1,
    ZOLT_TASK_P2P = 2,
    ZOLT_TASK_RELAY = 3,
    ZOLT_TASK_TCP = 4,
    ZOLT_TASK_SERVER_CONNS = 5,
    ZOLT_TASK_NB_MONITOR = 6,
    ZOLT_TASK_DETECT = 7,
    ZOLT_TASK_SERVER_LIST = 8,
    ZOLT_TASK_SERVER_CHECK = 9,
    ZOLT_TASK_RECYCLE = 10,
    ZOLT_TASK_LOGIN_MONITOR = 11,
    ZOLT_TASK_ONLINE_CHECK = 12,
    ZOLT_TASK_MASTER_WAIT = 13,
    ZOLT_TASK_CONNECT = 14,  // the engine of a client's connect
};

// Connect state words (used by the connect tasks; the handler moves them on).
enum {
    ZOLT_LAN_SEARCHING = 1,
    ZOLT_LAN_OFF = 2,
    ZOLT_LAN_SEARCHING_AGAIN = 3,
    ZOLT_LAN_SEARCHING_PEER = 4,
    ZOLT_LAN_ANSWERED = 5,
    ZOLT_LAN_CONNECTED = 6,
    ZOLT_P2P_PUNCHING = 1,
    ZOLT_P2P_SKIPPED = 2,
    ZOLT_P2P_CONNECTED = 3,
};

// One read-buffer node; the data follows the node in one block.
struct ZoltReadNode {
    uint16_t length;
    uint16_t seq;
    uint8_t *data;
    ZoltReadNode *next;
};
struct ZoltReadList {
    ZoltReadNode *first;
    ZoltReadNode *last;
};

// A server of the session's device (filled by the connect stages).
struct ZoltSessionServer {
    TConnection *tcp;  // owned
    ZoltNetAddr udp_addr;
    ZoltNetAddr tcp_addr;
    int32_t relay_state;
    int32_t tcp_relay_state;
    uint32_t last_send_ms;
    uint8_t info_wanted;
    uint8_t proto_version;
    int8_t device_status;
};

// Capability record of a session: bytes 16..75 of a query-4 answer, with the
// seven capability bytes (groups of four, two and one) at 44.
struct ZoltSessionCapability {
    uint8_t head[44];
    uint8_t caps[7];
    uint8_t tail[9];
};
static_assert(sizeof(ZoltSessionCapability) == 60, "query-4 record");

// The leading fields, shared with the pre-session records.
struct ZoltSessionHead {
    char uid[21];
    uint8_t pre_session;  // 1 in pre-session records
    uint8_t state;
    uint8_t peer_nat_type;
    uint8_t peer_level;  // 10 and more: the newer message forms
    int32_t role;        // 0 client, 1 device
    ZoltRandomID random_id;
    ZoltSessionTaskList tasks;
    ZoltNetAddr lan_addr;
    int32_t lan_search_state;
};

struct ZoltSessionRecord {
    ZoltSessionHead h;
    uint8_t online_state;  // device-online check: 1 checking, 2 found
    uint8_t conn_mode;     // ZOLT_MODE_*
    uint32_t alive;        // seconds since the peer was heard (no wrap at 255)
    uint16_t expected_seq[ZOLT_CHANNELS];
    uint32_t peer_lib_version;
    ZoltNetAddr send_addr;
    ZoltNetAddr p2p_addr;
    ZoltNetAddr udp_relay_addr;
    ZoltNetAddr tcp_relay_addr;
    uint8_t peer_wan[16];  // IPv4 block the peer reported, set once
    uint8_t peer_wan_set;
    uint32_t sent_count[ZOLT_CHANNELS];
    uint32_t recv_count[ZOLT_CHANNELS];
    uint8_t channel_on[ZOLT_CHANNELS];
    ZoltReliance *reliance[ZOLT_CHANNELS];
    uint8_t reliable_support;
    uint8_t releasing;
    uint8_t rtt_state;  // 0 none, 2 running, 1 done
    ZoltReadList read[ZOLT_CHANNELS];
    uint32_t rtt_value;  // start ms while running, then the round trip in ms
    uint16_t relay_sid;
    uint8_t first_answer;  // 1 waiting for the first answer, 2 one came
    uint8_t punch_to_received;
    ZoltRecvCallback recv_cb[ZOLT_CHANNELS];
    ZoltRecvCallback idle_cb[ZOLT_CHANNELS];
    uint32_t idle_flag[ZOLT_CHANNELS];
    ZoltCloseCallback close_cb[ZOLT_CHANNELS];
    ZoltSessionStatusCallback status_cb;
    // Connect flags.
    uint8_t device_not_listening;
    uint8_t connect_failed;
    uint8_t own_stop;
    uint8_t uses_own_stop;
    uint8_t no_tcp_support;
    uint8_t device_no_relay;
    uint8_t multi_login;
    uint8_t tcp_masters_made;
    uint8_t tcp_masters_pending;
    TConnection *tcp_master[ZOLT_TCP_MASTERS];  // owned
    uint8_t tcp_master_connected[ZOLT_TCP_MASTERS];
    uint8_t server_index;  // chosen server entry, 255 none
    ZoltNetAddr relay_server;
    uint8_t result_returned;
    uint8_t reported;  // connect report already sent
    uint16_t knock_word;
    uint8_t partial_allowed;
    uint8_t partial_on;
    uint8_t peer_header_version;
    uint8_t msg_form_version;  // 0 or 10, from the precheck answer
    // Path connections (not owned).
    TConnection *p2p_conn;
    TConnection *lan_conn;
    TConnection *udp_relay_conn;
    TConnection *tcp_relay_conn;
    TConnection *send_conn;
    int32_t send_path;  // ZOLT_PATH_*
    uint16_t try_port;  // the try-port socket it keeps (p2ptryport::Held)
    // Connect state words.
    int32_t p2p_state;
    int32_t udp_query_state;
    int32_t tcp_state;
    int32_t relay_state;
    int32_t server_list_index;
    int32_t strategy;  // 1 parallel, 2 sequential
    uint32_t lan_elapsed_ms;
    uint32_t tcp_elapsed_ms;
    uint32_t p2p_elapsed_ms;
    int32_t nb_state;
    int32_t nb_code;
    void (*nb_cb)(int sid, int result, void *user);
    void *nb_user;
    ZoltSessionCapability capability;
    int32_t alive_send;
    uint32_t preconnect_ms;
    int32_t login_words[4];  // device-login progress (the device record only)
    TConnection *detect_conn[ZOLT_DETECT_CONNS];
    ZoltSessionServer servers[ZOLT_SESSION_SERVERS];
    int32_t detect_state;
    uint8_t punch_wan[8][16];
    uint8_t punch_lan[4][16];
    uint8_t punch_extra[2][16];
    void (*online_cb)(int result, void *user, int code);
    void *online_user;
    uint64_t first_status_ms;
    uint32_t generation;  // counts the record's releases; survives them
    // A client's connect by UID: its engine, the task that runs it at its
    // deadlines, and the non-blocking form's callback.
    p2pconn::Engine connect;
    PelkTaskEntry *connect_task;
    uint8_t connect_nb;
    void (*connect_cb)(int state, int code, void *user);
    void *connect_user;
};

#endif
