#ifndef ZOLT_SOCK_INTERNAL_H
#define ZOLT_SOCK_INTERNAL_H

// State shared by the files of the socket layer.

#include <pthread.h>

#include <atomic>

#include "pelk_platform.h"
#include "zolt_sock.h"

enum { ZOLT_UDP_POOL_SIZE = 940, ZOLT_TCP_HANDLERS = 32 };

// The owner's hooks (set before the receive thread starts, read-only after).
const ZoltSockHooks &zolt_SockHooks(void);

// Guards the UDP pool and the TCP handler array.
extern pthread_mutex_t gSockTableLock;
// Bumped under gSockTableLock whenever the pool or the array changes, so
// that the receive thread rebuilds its poll set only then.
extern std::atomic<uint32_t> gSockTableGen;
// The pool or the array changed: the generation moves on and the receive
// thread's wait ends, so that it watches the new set at once.
void zolt_SockTableChanged(void);

extern int gUdpSocketPool[ZOLT_UDP_POOL_SIZE];  // -1 empty
struct ZoltTcpHandler {
    int fd;  // -1 empty
    // Told apart from an earlier connection whose closed number the
    // system handed to this one.
    uint32_t serial;
};
extern ZoltTcpHandler gTcpHandlers[ZOLT_TCP_HANDLERS];

extern std::atomic<bool> gRecvStop;

// Reports a broken UDP socket to the owner.
void zolt_SocketFailed(int fd, int err);

#endif
