#ifndef ZOLT_SOCK_INTERNAL_H
#define ZOLT_SOCK_INTERNAL_H

// State shared by the files of the socket layer.

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_packet_header.h"
#include "zolt_sock.h"

enum {
    ZOLT_UDP_POOL_SIZE = 940,
    ZOLT_TCP_HANDLERS = 32,
    ZOLT_DISPATCH_HANDLERS = 96,
    ZOLT_RECV_BATCH = 32,  // datagrams taken from a socket at once
};

// The owner's hooks (set before the receive thread starts, read-only after).
const ZoltSockHooks &zolt_SockHooks(void);

// The pool or the array changed: the generation moves on and the receive
// thread's wait ends, so that it watches the new set at once.
void zolt_SockTableChanged(void);

struct ZoltTcpHandler {
    int fd;  // -1 empty
    // Told apart from an earlier connection whose closed number the
    // system handed to this one.
    uint32_t serial;
};

// The connection the receive thread is reading (under gSockTableLock). Its
// number is closed by the reader once it lets go, never under its read: a
// close elsewhere would let the system hand the number to a new socket
// while the read still runs on it.
struct ZoltTcpReader {
    int fd = -1;
    bool close_pending = false;
};

// A handler of the dispatcher's table.
struct ZoltDispatchEntry {
    uint16_t type;
    ZoltMessageHandler handler;
};

// The receive thread's poll set, rebuilt when the socket tables change.
struct ZoltRecvPollSet {
    uint32_t gen = ~0u;
    std::vector<pollfd> fds;  // [0] wake, then UDP, then TCP
    size_t nudp = 0;
    std::vector<int> tcp_index;
    std::vector<uint32_t> tcp_serial;
    // The next entry of the last poll's answer to serve; 0 when every ready
    // entry has been served and the next call polls.
    size_t cursor = 0;
};

// The datagrams the receive thread took from one socket at once.
struct ZoltRecvBatch {
    uint8_t buf[ZOLT_RECV_BATCH][ZOLT_MAX_DATAGRAM];
    sockaddr_in src[ZOLT_RECV_BATCH];
    iovec iov[ZOLT_RECV_BATCH];
    mmsghdr msg[ZOLT_RECV_BATCH];
    int fd = -1;
    int count = 0;
    int next = 0;
};

// Reports a broken UDP socket to the owner.
void zolt_SocketFailed(int fd, int err);

#endif
