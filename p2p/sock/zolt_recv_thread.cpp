#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "pelk_log.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {
std::atomic<uint64_t> gDropCount{0};
constexpr int kIdleEvery = 100;  // messages between forced idle calls
}  // namespace

uint64_t zolt_GetDropCount(void) { return gDropCount.load(); }
void zolt_CountDrop(void) { gDropCount.fetch_add(1); }

void zolt_UnscrambleDatagram(uint8_t *buf, size_t n) {
    if (n < ZOLT_HEADER_SIZE) return;
    ReverseTransCodePartial(buf, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    size_t payload = n - ZOLT_HEADER_SIZE;
    size_t count = (buf[3] & ZOLT_FLAG_PARTIAL) ? 48 : payload;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, payload, count);
}

int zolt_HandleMessage(uint8_t *msg, int nread, sockaddr_in *src, int sock, int stream) {
    ZoltPacketHeader h;
    switch (zolt_CheckMessage(msg, nread < 0 ? 0 : (size_t)nread, h)) {
    case ZOLT_DROP_NONE:
        break;
    case ZOLT_DROP_MAGIC:
        LogFile(0, "@@@@@@@MagicWord err[%X] Len [%d]-[%d] Flag [%X]\n", h.magic, h.length, nread,
                msg[10] | (msg[11] << 8));
        zolt_CountDrop();
        return 0;
    case ZOLT_DROP_LENGTH:
        LogFile(0, "@@@@@@@Len err[%d]-[%d]\n", h.length, nread - ZOLT_HEADER_SIZE);
        zolt_CountDrop();
        return 0;
    case ZOLT_DROP_DIRECTION:
        LogFile(0, "@@@@@@@@Flag err[%X]\n", h.direction);
        zolt_CountDrop();
        return 0;
    default:
        zolt_CountDrop();
        return 0;
    }
    ZoltLockGuard g(gSessionLock);
    return _ZOLT_Packet_Handler(msg, src, sock, stream) == 0 ? 1 : 0;
}

int zolt_ProcessDatagram(uint8_t *buf, int nread, sockaddr_in *src, int sock) {
    if (nread < ZOLT_HEADER_SIZE || nread > ZOLT_MAX_DATAGRAM) {
        zolt_CountDrop();
        return 0;
    }
    zolt_UnscrambleDatagram(buf, (size_t)nread);
    zolt_SessionKeyDecipher(buf, (size_t)nread, src, 0);
    return zolt_HandleMessage(buf, nread, src, sock, 0);
}

int TimeOutRecvMessage(uint8_t *buf, sockaddr_in *src, int timeout_ms, int *sock_out,
                       int *stream_out) {
    static pollfd fds[ZOLT_UDP_POOL_SIZE + ZOLT_TCP_HANDLERS];  // receive thread only
    int nudp = 0, ntcp = 0;
    int tcp_index[ZOLT_TCP_HANDLERS];
    int stale[ZOLT_TCP_HANDLERS];
    int nstale = 0;
    *stream_out = 0;
    {
        ZoltLockGuard g(gTcpHandlerLock);
        for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i)
            if (gUdpSocketPool[i] >= 0) fds[nudp++] = {gUdpSocketPool[i], POLLIN, 0};
        for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
            int fd = gTcpHandlers[i].fd;
            if (fd < 0) continue;
            if (!is_valid_fd(fd)) {
                stale[nstale++] = fd;
                continue;
            }
            tcp_index[ntcp] = i;
            fds[nudp + ntcp++] = {fd, POLLIN, 0};
        }
    }
    for (int i = 0; i < nstale; ++i) UnregisterFromTcpHandlerArr(stale[i]);
    if (nudp + ntcp == 0) {
        usleep(100 * 1000);
        return 0;
    }
    int r = poll(fds, (nfds_t)(nudp + ntcp), timeout_ms);
    if (r == 0) return 0;
    if (r < 0) {
        if (errno == EINTR) return 0;
        LogFile(0, "select Failed PELK_ERRNO = %d\n", errno);
        for (int i = 0; i < nudp; ++i)
            if (!is_valid_fd(fds[i].fd)) LogFile(0, "Invalid UDP FD = %d\n", fds[i].fd);
        return -1;
    }
    for (int i = 0; i < nudp; ++i) {
        if (fds[i].revents & POLLNVAL) {
            zolt_PoolRemoveIfClosed(fds[i].fd);  // closed under us: stop watching it
            continue;
        }
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
        int fd = fds[i].fd;
        socklen_t alen = sizeof *src;
        // MSG_TRUNC reports the real size, so an oversized datagram is seen
        // as such instead of passing as a 1416-byte one.
        ssize_t n = recvfrom(fd, buf, ZOLT_MAX_DATAGRAM, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(src), &alen);
        *sock_out = fd;
        if (n < ZOLT_HEADER_SIZE) {
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return 0;
                LogFile(0, "recvfrom failed PELK_ERRNO = %d\n", err);
                if (err == ENOTCONN) {
                    if (fd == gP2PSocket.load())
                        ReopenP2PSocket(gLocalUdpPort.load());
                    else if (fd == gLanSocket.load())
                        ReopenLANSocket();
                }
            } else {
                LogFile(0, "recvfrom data size smaller than 16 bytes (recv %d bytes)\n", (int)n);
                zolt_CountDrop();
            }
            return (int)n < 0 ? (int)n : -2;
        }
        if (n > ZOLT_MAX_DATAGRAM) {
            LogFile(0, "@@@@@@@Len err[%d]-[%d]\n", (int)n, (int)n);
            zolt_CountDrop();
            return -2;
        }
        zolt_UnscrambleDatagram(buf, (size_t)n);
        zolt_SessionKeyDecipher(buf, (size_t)n, src, 0);
        return (int)n;
    }
    for (int k = 0; k < ntcp; ++k) {
        if (!(fds[nudp + k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        *sock_out = fds[nudp + k].fd;
        *stream_out = 1;
        return zolt_TcpRecvMessage(fds[nudp + k].fd, tcp_index[k], buf, src);
    }
    return 0;
}

void _ZOLT_DoRecvIdle(void) {
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
        for (int c = 0; c < ZOLT_CHANNELS; ++c) {
            ZoltSessionRecord *s = zolt_SessionAt(i);  // a callback may end the table
            if (!s) return;
            if (!s->recv_idle_cb[c] || !s->recv_idle_armed[c]) continue;
            s->recv_idle_armed[c] = 0;
            s->recv_idle_cb[c](i, (unsigned char)c, nullptr, 0, 0);
        }
    }
}

void *_ZOLT_thread_UDPrecv(void *) {
    uint8_t buf[ZOLT_MAX_DATAGRAM + 16];
    int since_idle = 0;
    while (!gbThreadExit) {
        sockaddr_in src;
        memset(&src, 0, sizeof src);
        int sock = -1, stream = 0;
        int n = TimeOutRecvMessage(buf, &src, gRecvIdleFlag ? 50 : 500, &sock, &stream);
        if (gbThreadExit) break;
        if (n == -2) continue;  // already dropped and counted by the reader
        if (n < 0) {
            LogFile(0, "@@@ nread[%d]\n", n);
            usleep(20 * 1000);
            continue;
        }
        if (n == 0) {
            if (gRecvIdleFlag) {
                gRecvIdleFlag = 0;
                _ZOLT_DoRecvIdle();
                since_idle = 0;
            }
            continue;
        }
        int before = since_idle++;
        if (zolt_HandleMessage(buf, n, &src, sock, stream) && before >= kIdleEvery) {
            ZoltLockGuard g(gSessionLock);
            gRecvIdleFlag = 0;
            _ZOLT_DoRecvIdle();
            since_idle = 0;
        }
    }
    return nullptr;
}
