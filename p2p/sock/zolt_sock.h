#ifndef ZOLT_SOCK_H
#define ZOLT_SOCK_H

// The socket layer: the UDP sockets the receive thread watches, the TCP
// connections whose messages it reads, the one send routine, and the
// receive thread with its dispatcher. It knows nothing of sessions: its
// owner hands it a lock and a few callbacks once, and registers a handler
// per message type (zolt_dispatch.h).

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "cms_export.h"

// What the layer needs from its owner.
struct ZoltSockHooks {
    // Held around every handler and every idle call; recursive.
    pthread_mutex_t *dispatch_lock = nullptr;
    // The idle pass after traffic stopped (or every 100 messages), run with
    // the dispatch lock held.
    void (*recv_idle)(void) = nullptr;
    // A send (EPIPE) or a receive (ENOTCONN) on a UDP socket failed for good.
    void (*socket_failed)(int fd, int err) = nullptr;
    // A TCP connection left the handler array and was closed; `registered`
    // tells whether it was in the array. Called without any lock of the layer.
    void (*tcp_closed)(int fd, bool registered) = nullptr;
    // Deciphers a message of a secure session in place (keyed exchange).
    void (*decipher)(uint8_t *msg, size_t n, const sockaddr_in *src, int stream) = nullptr;
    // True while every message goes as a stream send.
    bool (*stream_mode)(void) = nullptr;
    // The receive thread handled the last message of a batch and let go of
    // the dispatch lock: work the handlers put off (waking readers) is done now.
    void (*batch_end)(void) = nullptr;
};

// Installs the hooks; the owner calls it before the receive thread starts.
void zolt_SockLayerInit(const ZoltSockHooks &hooks);

// ---- UDP sockets ----
// Opens a UDP socket bound to `port` with the options of its kind and adds
// it to the pool. Answers the descriptor, -1 open, -2 option, -3 bind failed.
enum { ZOLT_SOCKET_LAN_KIND = 0, ZOLT_SOCKET_P2P_KIND = 1 };
int SetupSocket(uint16_t port, int p2p_kind);
int is_valid_fd(int fd);
// Pool of UDP descriptors the receive thread watches.
int zolt_PoolAdd(int fd);  // slot index, or -1 when full (the socket is then not watched)
void zolt_PoolRemove(int fd);
void zolt_PoolRemoveIfClosed(int fd);
void zolt_PoolReset(void);
bool zolt_PoolHas(int fd);

// ---- TCP connections to servers ----
int RegisterToTcpHandlerArr(int fd);  // entry index, or -1 when full
// Takes fd out of the array, shuts it down and closes it, then tells the
// owner (tcp_closed). While the receive thread is reading fd, the shutdown
// ends its read and the thread closes the number as it lets go.
CMS_EXTERN_C void UnregisterFromTcpHandlerArr(int fd);
// Empties the array; with close_all the connections are closed first.
void zolt_TcpHandlersReset(bool close_all);
int zolt_TcpHandlerIndex(int fd);  // -1 when not registered
// The receive thread's view: entry `index` still holds the connection of
// that serial (its number may have been closed and handed to a new socket,
// even in the same entry, since the poll saw it).
bool zolt_TcpHandlerHolds(int index, int fd, uint32_t serial);
// Unregisters and closes fd only while entry `index` still holds that
// connection, so a stale number never closes the socket that reuses it.
void zolt_TcpHandlerDrop(int index, int fd, uint32_t serial);
uint32_t zolt_TcpHandlerSerial(int index);  // under gSockTableLock

// ---- sending ----
// Sends one message (header and payload in `msg`). Sets flag bit 1 in the
// caller's buffer and sends a scrambled copy. Answers the bytes sent, 0 on a
// failed or refused send, 1 for a negative socket, -1 for a null destination.
int zolt_SendMessage(int sock, uint8_t *msg, int length, struct sockaddr_in *dst, int unused, int stream);
void Broadcast_Message_By_Netmask(int sock, uint8_t *msg, int length, uint16_t port);

// ---- the receive thread ----
int zolt_RecvThreadStart(void);  // 0, or -1 when it cannot be created
void zolt_RecvThreadRequestStop(void);
void zolt_RecvThreadJoin(void);  // after a stop request; no-op when not started
bool zolt_RecvThreadStopping(void);
bool zolt_RecvThreadStarted(void);
// True on the receive thread while it works through a batch of messages
// (the dispatch lock held throughout); batch_end follows.
bool zolt_InReceiveBatch(void);
// A receiver was fed: the next quiet moment runs the idle pass.
void zolt_ArmRecvIdle(void);
bool zolt_RecvIdlePending(void);

#endif
