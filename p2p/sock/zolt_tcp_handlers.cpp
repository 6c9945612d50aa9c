// TCP connections to servers: the handler array and the framed reader with
// its recovery of a lost magic word.

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pelk_log.h"
#include "pelk_taskmng.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_sock.h"
#include "zolt_state.h"

int RegisterToTcpHandlerArr(int fd) {
    if (fd < 0) return -1;
    ZoltLockGuard g(gTcpHandlerLock);
    for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
        if (gTcpHandlers[i].fd == -1) {
            gTcpHandlers[i].fd = fd;
            gTcpHandlers[i].buf = nullptr;
            return i;
        }
    }
    return -1;
}

void zolt_TcpHandlersReset(void) {
    ZoltLockGuard g(gTcpHandlerLock);
    for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
        free(gTcpHandlers[i].buf);
        gTcpHandlers[i].fd = -1;
        gTcpHandlers[i].buf = nullptr;
    }
}

void UnregisterFromTcpHandlerArr(int fd) {
    {
        ZoltLockGuard g(gTcpHandlerLock);
        for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
            if (gTcpHandlers[i].fd != fd) continue;
            if (fd == gRelayTcpSocket) {
                gRelayTcpSocket = -1;
                gTcpServerStatus = 2;
            }
            gTcpHandlers[i].fd = -1;
            free(gTcpHandlers[i].buf);
            gTcpHandlers[i].buf = nullptr;
            break;
        }
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
        ZoltSessionRecord &s = gSessionInfo[i];
        for (int m = 0; m < ZOLT_TCP_MASTER_SOCKETS; ++m) {
            if (s.tcp_master_socket[m] != fd) continue;
            pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
            s.tcp_master_socket[m] = -1;
            if (s.tcp_master_state[m] != 1) s.tcp_master_state[m] = 2;
            return;
        }
        for (int k = 0; k < ZOLT_SERVER_ENTRIES; ++k) {
            if (s.servers[k].tcp_socket != fd) continue;
            pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
            s.servers[k].tcp_socket = -1;
            return;
        }
    }
}

namespace {

// Reads exactly n bytes. A would-block read waits up to 1 s for data; a
// wait that sees nothing, or a stop of the library, ends the read. Answers
// the bytes read (n on success) and leaves the last read result in *last.
int readFully(int fd, uint8_t *p, int n, int *last) {
    int got = 0;
    *last = 0;
    while (got < n) {
        ssize_t r = recv(fd, p + got, (size_t)(n - got), MSG_DONTWAIT);
        if (r > 0) {
            got += (int)r;
            continue;
        }
        *last = (int)r;
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (gbThreadExit) return got;
            pollfd pf = {fd, POLLIN, 0};
            int w = poll(&pf, 1, 1000);
            if (w > 0) continue;
            if (w == 0) errno = ETIMEDOUT;
        }
        return got;
    }
    *last = got;
    return got;
}

}  // namespace

int zolt_TcpRecvMessage(int fd, int index, uint8_t *buf, sockaddr_in *src) {
    socklen_t alen = sizeof *src;
    memset(src, 0, sizeof *src);
    getpeername(fd, reinterpret_cast<sockaddr *>(src), &alen);

    uint8_t raw[ZOLT_HEADER_SIZE];
    int last = 0;
    if (readFully(fd, raw, ZOLT_HEADER_SIZE, &last) != ZOLT_HEADER_SIZE) {
        LogFile(0, "TCP recv header fd[%d] j[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd, index, last,
                errno);
        UnregisterFromTcpHandlerArr(fd);
        return 0;
    }
    ReverseTransCodePartial(raw, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    if ((buf[0] | (buf[1] << 8)) != ZOLT_MAGIC) {
        LogFile(0, "TCP MagicWord Error\n");
        int dropped = 0;
        do {
            memmove(raw, raw + 1, ZOLT_HEADER_SIZE - 1);
            if (gbThreadExit ||
                readFully(fd, raw + ZOLT_HEADER_SIZE - 1, 1, &last) != 1) {
                LogFile(0, "TCP recv header fd[%d] j[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd,
                        index, last, errno);
                UnregisterFromTcpHandlerArr(fd);
                return 0;
            }
            ++dropped;
            ReverseTransCodePartial(raw, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        } while ((buf[0] | (buf[1] << 8)) != ZOLT_MAGIC);
        LogFile(0, "Recovered TCP MagicWord Error, Drop %d Bytes\n", dropped);
    }
    zolt_SessionKeyDecipher(buf, ZOLT_HEADER_SIZE, src, 1);

    int length = buf[4] | (buf[5] << 8);
    // An oversized length is not read: the checks drop the header alone and
    // the stream re-synchronises on the next read.
    if (length > ZOLT_MAX_PAYLOAD || length == 0) return ZOLT_HEADER_SIZE;
    int got = readFully(fd, buf + ZOLT_HEADER_SIZE, length, &last);
    if (got != length) {
        LogFile(0, "TCP recv data fd[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd, last, errno);
        UnregisterFromTcpHandlerArr(fd);
    }
    size_t count = (buf[3] & ZOLT_FLAG_PARTIAL) ? 48 : (size_t)got;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, (size_t)got, count);
    return ZOLT_HEADER_SIZE + got;
}
