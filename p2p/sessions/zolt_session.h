#ifndef ZOLT_SESSION_H
#define ZOLT_SESSION_H

// The session record: one slot of the session table per session id. The
// whole record is plain data (zeroed by the slot reset) and is read and
// written under gSessionLock only.

#include <netinet/in.h>
#include <stdint.h>

#include "connect_engine.h"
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

// Network-detection state of a connect (the engine's words).
enum {
    ZOLT_DETECT_IDLE = DETECT_IDLE,
    ZOLT_DETECT_STARTED = DETECT_STARTED,
    ZOLT_DETECT_CONNECTING = DETECT_CONNECTING,
    ZOLT_DETECT_FAILED = DETECT_FAILED,
    ZOLT_DETECT_SUCCESS = DETECT_SUCCESS,  // TCP_NETWORK_DETECT_SUCCESS
};

// Types of the tasks in a session's task list.
enum {
    ZOLT_TASK_LAN_SEARCH = 0,
    ZOLT_TASK_QUERY_HELLO_PRECHECK = 1,
    ZOLT_TASK_HOLE_PUNCH = 2,
    ZOLT_TASK_UDP_RELAY = 3,
    ZOLT_TASK_TCP = 4,
    ZOLT_TASK_DETECT_NETWORK = 5,
    ZOLT_TASK_CONNECT = 6,  // the connect engine's entry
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

// Time stamps of the connect steps (monotonic seconds and microseconds, zero
// until taken); taken only in the build with file logging.
typedef p2pconn::Times ZoltConnectTimes;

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
    uint8_t partial_allowed;
    uint8_t partial_on;
    uint8_t peer_protocol_version;
    uint8_t peer_security_mode;
    uint8_t security_recorded;  // peer_security_mode came with this session's own connect (local path)
    uint8_t returned_to_listener;
    int32_t path_socket[ZOLT_PATH_COUNT];  // LAN, P2P, UDP relay, TCP relay; -1 none
    int32_t current_socket;                // -1 none
    int32_t path_kind;                     // ZOLT_PATH_*
    uint16_t try_port;                     // the extra socket it keeps (p2ptryport::Held)
    // A client's connect (the device side uses its route words too).
    p2pconn::Engine connect;
    PelkTaskEntry *connect_task;  // the task manager's entry that runs it
    ZoltSessionTaskList tasks;
    uint32_t alive_toggle;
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
