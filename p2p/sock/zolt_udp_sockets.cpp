/*
 * Keeps the pool of UDP descriptors that the receive thread watches, and opens the UDP sockets
 * that go in it. Every pool change happens under gSockTableLock and calls zolt_SockTableChanged,
 * so the receive thread rebuilds its poll set. Free slots hold -1. SetupSocket opens, configures
 * and binds a socket, then adds it to the pool.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_sock_internal.h"
#include "zolt_state.h"

int zolt_PoolAdd(int fd)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    PelkLockGuard g(lib.gSockTableLock);
    // The first free slot wins; with all 940 slots taken the answer is -1 and nothing changes.
    for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i) {
        if (lib.gUdpSocketPool[i] == -1) {
            lib.gUdpSocketPool[i] = fd;
            zolt_SockTableChanged();
            return i;
        }
    }
    return -1;
}

namespace {

// Under gSockTableLock.
void poolDrop(int fd)
{
    // The loop goes on after a match, so a descriptor added twice is cleared from every slot it
    // held.
    for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i) {
        if (zolt_ClassicLib().gUdpSocketPool[i] != fd) continue;
        zolt_ClassicLib().gUdpSocketPool[i] = -1;
        zolt_SockTableChanged();
    }
}

}  // namespace

void zolt_PoolRemove(int fd)
{
    if (fd < 0) return;
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    poolDrop(fd);
}

void zolt_PoolRemoveIfClosed(int fd)
{
    // Owners take a socket out of the pool before they close it and add a
    // new one after they made it, both under this lock; so a descriptor that
    // is still closed here cannot be a new socket of the same number.
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    if (is_valid_fd(fd)) return;
    poolDrop(fd);
}

void zolt_PoolReset(void)
{
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i) zolt_ClassicLib().gUdpSocketPool[i] = -1;
    zolt_SockTableChanged();
}

bool zolt_PoolHas(int fd)
{
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i)
        if (zolt_ClassicLib().gUdpSocketPool[i] == fd) return true;
    return false;
}

// Only EBADF from F_GETFD counts as closed; any other failure of fcntl still answers 1.
int is_valid_fd(int fd) { return (fcntl(fd, F_GETFD) == -1 && errno == EBADF) ? 0 : 1; }

int SetupSocket(uint16_t port, int p2p_kind)
{
    int fd = pelk_Sock_Open(PELK_SOCK_UDP, 0, 0, 1);
    if (fd < 0) {
        LogFile(0, "  [SetupSocket] open UDP socket error! PELK_ERRNO = %d\n", errno);
        return -1;
    }
    int on = 1;
    // P2P sockets need SO_BROADCAST or they fail with -2, and their buffer sizes are only
    // requested, with a refusal logged. LAN sockets need SO_REUSEADDR instead.
    if (p2p_kind) {
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            LogFile(0, "  [SetupSocket] set option SO_BROADCAST error! PELK_ERRNO = %d\n", errno);
            close(fd);
            return -2;
        }
        int size = 1024000;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            LogFile(0, "@setsockopt error SO_RCVBUF[%d] PELK_ERRNO = %d\n", size, errno);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
            LogFile(0, "@setsockopt error SO_SNDBUF[%d] PELK_ERRNO=%d\n", size, errno);
        // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL.
    } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LogFile(0, "  [SetupSocket] set option SO_REUSEADDR error! PELK_ERRNO = %d\n", errno);
        close(fd);
        return -2;
    }
    if (pelk_Sock_Bind(fd, PELK_SOCK_UDP, port) != 0) {
        LogFile(0, "  [SetupSocket] bind UDP socket error! PELK_ERRNO=%d\n", errno);
        close(fd);
        return -3;
    }
    // The slot index is not checked: with a full pool the descriptor is still answered but not
    // watched.
    zolt_PoolAdd(fd);
    return fd;
}
