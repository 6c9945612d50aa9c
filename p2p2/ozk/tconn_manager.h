#ifndef TCONN_MANAGER_H
#define TCONN_MANAGER_H

// The connection manager: every socket of the library is a reference-counted
// connection owned by one process-wide manager. The manager's thread
// ("zolt_conn_hdlr") waits in poll on every socket and an eventfd, finishes
// non-blocking TCP connects, accepts TCP clients and hands each datagram or
// TCP read to the connection's receive callback; when a wait ends with
// nothing to do it calls the break-time callback.
//
// The manager's mutex guards its list and each connection's poll interest;
// it is never held across a callback, a send or a wait of the caller.

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "ozk_object.h"
#include "tlist.h"

enum {
    TCONN_PROTOCOL_TCP = 0,
    TCONN_PROTOCOL_UDP = 1,
    TCONN_ROLE_CLIENT = 0,
    TCONN_ROLE_BOUND = 1,
    TCONN_MAX_CONNECTIONS = 1024,
    TCONN_BUFFER_SIZE = 1540,
    TCONN_DEFAULT_WAIT_MS = 50,
    TCONN_SOCKET_BUFFER = 1024000,
    TCONN_LISTEN_BACKLOG = 64,
    // Datagrams taken from a UDP socket per system call, and per turn of the
    // handler thread before it looks at its other sockets again.
    TCONN_RECV_BATCH = 32,
    TCONN_RECV_TURN = 128,
    TCONN_SEND_BATCH = 64,  // datagrams per system call of sendMessagesTo
};

// A TCP send gives up after zolt2_Lib().gTConnTcpSendBoundMs without room
// (5000 ms; tests shorten it).

// Connection status.
enum {
    TCONN_STATUS_NEW = 0,
    TCONN_STATUS_CONNECTING = 1,
    TCONN_STATUS_READY = 2,
    TCONN_STATUS_LISTENING = 3,
    TCONN_STATUS_PEER_CLOSED = 4,
    TCONN_STATUS_SETUP_FAILED = 6,
};

// Reasons given to the set-up failure callback.
enum {
    TCONN_FAIL_UNREACHABLE = 1,
    TCONN_FAIL_TIMEOUT = 3,
    TCONN_FAIL_UNRESOLVED = 4,
    TCONN_FAIL_REFUSED = 6,
    TCONN_FAIL_OTHER = 7,
};

enum { TCONN_ATTR_RECV_SIZE = 0 };

struct TConnManager;
struct TConnection;

typedef void (*TConnRecvCb)(TConnection *c, const char *host, uint16_t port_n, uint8_t *data, int length, void *user);
typedef void (*TConnErrCb)(TConnection *c, int error, void *user);
typedef void (*TConnSetupOkCb)(TConnection *c, void *user);
typedef void (*TConnSetupFailCb)(TConnection *c, int reason, void *user);
typedef void (*TConnBreakTimeCb)(TConnManager *m, void *user);
// Around the datagrams of one UDP read: begin true before the first is handed
// to the receive callback, false after the last.
typedef void (*TConnBatchCb)(TConnection *c, bool begin, void *user);

struct TConnManagerMethods {
    int (*incRef)(TObject *);
    int (*decRef)(TObject *);
    int (*createNewConnection)(TConnManager *, int protocol, int role, TConnection **out);
    int (*destroyConnection)(TConnManager *, TConnection *);
    int (*setTimeout)(TConnManager *, uint32_t ms);
    int (*registerBreakTimeCB)(TConnManager *, TConnBreakTimeCb cb, void *user);
};

struct TConnectionMethods {
    int (*incRef)(TObject *);
    int (*decRef)(TObject *);
    int (*setup)(TConnection *, const char *host, uint16_t *port_n, int unused, TConnSetupOkCb ok, void *ok_user,
                 TConnSetupFailCb fail, void *fail_user);
    int (*sendMessage)(TConnection *, const void *data, int *length);
    int (*sendMessageTo)(TConnection *, const char *host, uint16_t port_n, const void *data, int *length);
    int (*registerRecvMsgCb)(TConnection *, TConnRecvCb cb, void *user);
    int (*registerErrHandlingCB)(TConnection *, TConnErrCb cb, void *user);
    int (*getStatus)(TConnection *, int *status);
    int (*getLocal)(TConnection *, char *text, uint16_t *port);
    int (*changeDistance)(TConnection *, int ttl);
    int (*setAttribute)(TConnection *, int kind, int *value);
    int (*getAttribute)(TConnection *, int kind, int *value);
    int (*keepRecvMessage)(TConnection *);
};

struct TConnection {
    TObject base;  // methods: TConnectionMethods
    std::atomic<int> sock{-1};
    std::atomic<int> family{AF_UNSPEC};  // of sock, known once it exists
    std::atomic<int> accepted{-1};
    std::atomic<bool> removed{false};  // given up by its owner: no more callbacks
    int protocol = TCONN_PROTOCOL_UDP;
    int role = TCONN_ROLE_CLIENT;
    TConnManager *manager = nullptr;
    std::mutex addr_lock;  // guards remote and local
    struct sockaddr_storage remote {};
    struct sockaddr_storage last_from {};  // handler thread only
    struct sockaddr_storage local {};
    std::atomic<int> status{TCONN_STATUS_NEW};
    std::atomic<int> recv_size{TCONN_BUFFER_SIZE};
    TConnRecvCb recv_cb = nullptr;
    void *recv_user = nullptr;
    TConnBatchCb batch_cb = nullptr;
    void *batch_user = nullptr;
    TConnErrCb err_cb = nullptr;
    void *err_user = nullptr;
    TConnSetupOkCb ok_cb = nullptr;
    void *ok_user = nullptr;
    TConnSetupFailCb fail_cb = nullptr;
    void *fail_user = nullptr;
    // Receive state: the handler thread's alone.
    int keep = 0;
    int held = 0;
    uint8_t *buffer = nullptr;  // TCONN_BUFFER_SIZE bytes
    uint32_t stream_skip = 0;   // bytes of an oversized stream message still to discard
    uint8_t *batch = nullptr;   // UDP: TCONN_RECV_BATCH buffers of TCONN_BUFFER_SIZE, made at the first read
    // The text of the last sender, kept while datagrams come from it.
    struct sockaddr_storage text_from {};
    char from_text[INET6_ADDRSTRLEN] = "";
    uint16_t from_port_n = 0;
    // Poll interest, under the manager's mutex.
    bool want_read = false;
    bool want_write = false;
    bool accepted_read = false;
};

struct TConnManager {
    TObject base;  // methods: TConnManagerMethods
    TList *items = nullptr;
    pthread_mutex_t mutex;
    pthread_t thread{};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> wait_ms{TCONN_DEFAULT_WAIT_MS};
    TConnBreakTimeCb break_cb = nullptr;  // under mutex
    void *break_user = nullptr;
    int wake_fd = -1;
    std::atomic<uint64_t> dropped_fds{0};  // descriptors found invalid and dropped
};

extern const TConnManagerMethods kTConnManagerMethods;
extern const TConnectionMethods kTConnectionMethods;

// The one manager: made by the first call, shared by later ones, each with a
// reference of its own. 0, no memory, or the converted system error.
int TConnManager_create(TConnManager **out);
// The manager's destroy function (run by the last reference).
void TConnManager_destroy(TObject *manager);
// The live manager with a reference for the caller, or null.
TConnManager *TConnManager_get(void);

int LinuxConnMgr_createNewConnection(TConnManager *m, int protocol, int role, TConnection **out);
int LinuxConnMgr_destroyConnection(TConnManager *m, TConnection *c);
int LinuxConnMgr_setTimeout(TConnManager *m, uint32_t ms);
int LinuxTConnection_registerBreakTimeCB(TConnManager *m, TConnBreakTimeCb cb, void *user);

int TConnection_new(int protocol, int role, TConnection **out);
void TConnection_destroy(TObject *connection);
int LinuxTConnection_setup(TConnection *c, const char *host, uint16_t *port_n, int unused, TConnSetupOkCb ok,
                           void *ok_user, TConnSetupFailCb fail, void *fail_user);
int LinuxTConnection_sendMessage(TConnection *c, const void *data, int *length);
int LinuxTConnection_sendMessageTo(TConnection *c, const char *host, uint16_t port_n, const void *data, int *length);
int LinuxTConnection_registerRecvMsgCb(TConnection *c, TConnRecvCb cb, void *user);
int LinuxTConnection_registerBatchCb(TConnection *c, TConnBatchCb cb, void *user);
// UDP: `count` datagrams to one host and port, many per system call. Answers
// how many went (the first ones), or the converted error when none did.
int LinuxTConnection_sendMessagesTo(TConnection *c, const char *host, uint16_t port_n, const uint8_t *const *data,
                                    const int *lengths, int count);
// Waits until a send would find room in the socket's buffer (the accepted
// TCP socket when there is one), at most timeout_us. 1 when it would (or the
// socket holds an error the send will report), 0 at the time-out, or an error.
int LinuxTConnection_waitWritable(TConnection *c, int timeout_us);
int LinuxTConnection_registerErrHandlingCB(TConnection *c, TConnErrCb cb, void *user);
int LinuxTConnection_getStatus(TConnection *c, int *status);
int LinuxTConnection_getLocal(TConnection *c, char *text, uint16_t *port);
int LinuxTConnection_changeDistance(TConnection *c, int ttl);
int LinuxTConnection_setAttribute(TConnection *c, int kind, int *value);
int LinuxTConnection_getAttribute(TConnection *c, int kind, int *value);
int LinuxTConnection_keepRecvMessage(TConnection *c);

// Steps of the handler thread.
void LinuxTConnection_receivingMsg(TConnection *c, int fd);
void LinuxTConnection_receiveDatagrams(TConnection *c, int fd);
void LinuxTConnection_acceptTCPconnection(TConnection *c);
void LinuxTConnection_connectedReadyToSend(TConnection *c);
void LinuxTConnection_SetupFails(TConnection *c, int reason);
// Reason of a failed connect for the failure callback.
int convertErrorToConnErr(int err);

// Wakes the manager's wait (new interest, removal, stop).
void TConnManager_wake(TConnManager *m);

#endif
