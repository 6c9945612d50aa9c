/*
 * Sends one protocol message, with sendto over UDP or with send over a stream socket, and
 * broadcasts one on each local subnet. zolt_SendMessage marks the caller's buffer as sent,
 * scrambles a copy into a stack buffer and writes only that copy. Stream sends are serialised by
 * gTcpSendLock and are refused when the socket cannot take data at once.
 * Broadcast_Message_By_Netmask builds one broadcast address per interface and sends through
 * zolt_SendMessage.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_packet_header.h"
#include "zolt_scramble.h"
#include "zolt_sock_internal.h"
#include "zolt_state.h"

int zolt_SendMessage(int sock, uint8_t *msg, int length, struct sockaddr_in *dst, int, int stream)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!dst) {
        LogFile(0, "zolt_SendMessage addr = NULL\n");
        return -1;
    }
    // A message is at most one datagram; anything else is a caller's fault.
    if (!msg || length < ZOLT_HEADER_SIZE || length > ZOLT_MAX_DATAGRAM) {
        LogFile(0, "zolt_SendMessage bad length[%d]\n", length);
        return 0;
    }
    // The flag is set in the caller's buffer before the copy is scrambled, so it goes out with the
    // message and stays set for the caller.
    msg[3] |= ZOLT_FLAG_SENT;
    dst->sin_family = AF_INET;
    uint8_t out[ZOLT_MAX_DATAGRAM];
    size_t count = (msg[3] & ZOLT_FLAG_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : (size_t)length;
    TransCodePartial(msg, out, (size_t)length, count);
    // A negative socket still gets its buffer marked and scrambled, then answers 1 without
    // sending.
    if (sock < 0) return 1;

    auto stream_mode = zolt_SockHooks().stream_mode;
    const bool is_stream = stream || (stream_mode && stream_mode());
    if (is_stream) pthread_mutex_lock(&lib.gTcpSendLock);
    if (is_stream) {
        pollfd p = {sock, POLLOUT, 0};
        // Zero timeout: a stream that cannot take data right now is skipped with 0 rather than
        // blocking while the lock is held.
        int r = poll(&p, 1, 0);
        if (r <= 0 || !(p.revents & POLLOUT)) {
            if (r < 0)
                LogFile(0, "TCP select failed!!!!!!!!!!!!! skt[%d] ret[%d] PELK_ERRNO[%d] Size[%d]\n", sock, r, errno,
                        length);
            pthread_mutex_unlock(&lib.gTcpSendLock);
            return 0;
        }
    }
    ssize_t n = is_stream
                    ? send(sock, out, (size_t)length, MSG_NOSIGNAL)
                    : sendto(sock, out, (size_t)length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(dst), sizeof *dst);
    int result = (int)n;
    if (n < 1) {
        int err = errno;
        // Only a broken pipe is reported to the owner as a lasting failure; other errors are
        // logged and answer 0.
        if (err == EPIPE) zolt_SocketFailed(sock, err);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &dst->sin_addr, ip, sizeof ip);
        LogFile(0, " sendto(), ret=[%d], skt=[%d], IP:Port=[%s:%d], PELK_ERRNO=[%d|%s]\n", result, sock, ip,
                ntohs(dst->sin_port), err, strerror(err));
        LogFile(0, "       [SendMessage failed] skt=%d size=%d to IP:Port=%s:%d, PELK_ERRNO[%d]\n", sock, length, ip,
                ntohs(dst->sin_port), err);
        result = 0;
    }
    if (is_stream) pthread_mutex_unlock(&lib.gTcpSendLock);
    return result;
}

void Broadcast_Message_By_Netmask(int sock, uint8_t *msg, int length, uint16_t port)
{
    PelkNetInterfaceInfo info;
    memset(&info, 0, sizeof info);
    int n = pelk_Net_GetInterfaceInfo(&info);
    if (n < 0) return;
    int count = info.count < 4 ? info.count : 4;
    for (int i = 0; i < count; ++i) {
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = info.addr[i] | ~info.netmask[i];
        zolt_SendMessage(sock, msg, length, &a, 0, 0);
    }
}
