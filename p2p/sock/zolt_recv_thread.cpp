// The receive thread: waits on every pooled UDP socket and TCP connection,
// checks each message and hands it to the dispatcher under the owner's lock.
//
// A readable UDP socket is drained in batches (recvmmsg), and the poll set is
// rebuilt only when the pool or the TCP array changed, so that a busy socket
// costs one system call per batch rather than a poll and a receive per
// datagram. The dispatch lock is held across a batch, so that under load
// the owner's other threads meet it free or taken once per batch rather
// than once per message.

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "byte_io.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_sock_internal.h"
#include "zolt_state.h"

namespace {

constexpr int kIdleEvery = 100;  // messages between forced idle calls

thread_local bool tInBatch = false;
thread_local bool tWoken = false;  // the last wait ended by a wake-up

void rebuildPollSet()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    struct Stale {
        int index, fd;
        uint32_t serial;
    };
    std::vector<Stale> stale;
    {
        PelkLockGuard g(lib.gSockTableLock);
        lib.gSet.gen = lib.gSockTableGen.load();
        lib.gSet.fds.clear();
        lib.gSet.tcp_index.clear();
        lib.gSet.tcp_serial.clear();
        lib.gSet.fds.push_back({lib.gWakeFd, POLLIN, 0});
        for (int i = 0; i < ZOLT_UDP_POOL_SIZE; ++i)
            if (lib.gUdpSocketPool[i] >= 0) lib.gSet.fds.push_back({lib.gUdpSocketPool[i], POLLIN, 0});
        lib.gSet.nudp = lib.gSet.fds.size() - 1;
        for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
            int fd = lib.gTcpHandlers[i].fd;
            if (fd < 0) continue;
            if (!is_valid_fd(fd)) {
                stale.push_back({i, fd, zolt_TcpHandlerSerial(i)});
                continue;
            }
            lib.gSet.tcp_index.push_back(i);
            lib.gSet.tcp_serial.push_back(zolt_TcpHandlerSerial(i));
            lib.gSet.fds.push_back({fd, POLLIN, 0});
        }
    }
    for (const Stale &e : stale) zolt_TcpHandlerDrop(e.index, e.fd, e.serial);
}

// Reads a batch from a readable UDP socket. Answers how many arrived, 0
// when the socket had nothing after all, or a negative read result.
int fillBatch(int fd)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    for (int i = 0; i < ZOLT_RECV_BATCH; ++i) {
        lib.gBatch.iov[i] = {lib.gBatch.buf[i], ZOLT_MAX_DATAGRAM};
        msghdr &h = lib.gBatch.msg[i].msg_hdr;
        memset(&h, 0, sizeof h);
        h.msg_name = &lib.gBatch.src[i];
        h.msg_namelen = sizeof lib.gBatch.src[i];
        h.msg_iov = &lib.gBatch.iov[i];
        h.msg_iovlen = 1;
        lib.gBatch.msg[i].msg_len = 0;
    }
    // MSG_TRUNC reports the real size, so an oversized datagram is seen as
    // such instead of passing as a 1416-byte one.
    int n = recvmmsg(fd, lib.gBatch.msg, ZOLT_RECV_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    lib.gBatch.fd = fd;
    lib.gBatch.next = 0;
    lib.gBatch.count = n > 0 ? n : 0;
    if (n >= 0) return n;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    LogFile(0, "recvfrom failed PELK_ERRNO = %d\n", err);
    if (err == ENOTCONN) zolt_SocketFailed(fd, err);
    return -1;
}

// The next datagram of the batch, checked for size and unscrambled.
int takeFromBatch(uint8_t *buf, sockaddr_in *src, int *sock_out)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    int i = lib.gBatch.next++;
    *sock_out = lib.gBatch.fd;
    *src = lib.gBatch.src[i];
    int n = (int)lib.gBatch.msg[i].msg_len;
    if (n < ZOLT_HEADER_SIZE) {
        zolt_LogDrop("recvfrom data size smaller than 16 bytes (recv %d bytes)\n", n);
        return -2;
    }
    if (n > ZOLT_MAX_DATAGRAM) {
        zolt_LogDrop("@@@@@@@Len err[%d]-[%d]\n", n, n);
        return -2;
    }
    memcpy(buf, lib.gBatch.buf[i], (size_t)n);
    zolt_UnscrambleDatagram(buf, (size_t)n);
    if (lib.gHooks.decipher) lib.gHooks.decipher(buf, (size_t)n, src, 0);
    return n;
}

void *recvThreadMain(void *) { return _ZOLT_thread_UDPrecv(nullptr); }

}  // namespace

const ZoltSockHooks &zolt_SockHooks(void) { return zolt_ClassicLib().gHooks; }

void zolt_SockLayerInit(const ZoltSockHooks &hooks) { zolt_ClassicLib().gHooks = hooks; }

void zolt_SocketFailed(int fd, int err)
{
    if (zolt_ClassicLib().gHooks.socket_failed) zolt_ClassicLib().gHooks.socket_failed(fd, err);
}

uint64_t zolt_GetDropCount(void) { return zolt_ClassicLib().gDropCount.load(); }
void zolt_CountDrop(void) { zolt_ClassicLib().gDropCount.fetch_add(1); }

void zolt_LogDropV(const char *fmt, va_list ap)
{
    pelk_drop_logv(zolt_ClassicLib().gDropLog, pelk_platform_NowMs(), LogFileV, fmt, ap);
}

void zolt_LogDrop(const char *fmt, ...)
{
    zolt_CountDrop();
    va_list ap;
    va_start(ap, fmt);
    zolt_LogDropV(fmt, ap);
    va_end(ap);
}

void zolt_LogFromAnyone(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zolt_LogDropV(fmt, ap);
    va_end(ap);
}

namespace {
// Ends the receive thread's wait.
void wakeReceiver()
{
    const int fd = zolt_ClassicLib().gWakeFd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}
}  // namespace

void zolt_SockTableChanged(void)
{
    ++zolt_ClassicLib().gSockTableGen;
    wakeReceiver();
}

void zolt_ArmRecvIdle(void)
{
    // Armed off the receive thread, which may be waiting with no time-out:
    // woken, it starts counting the quiet before the idle pass.
    if (zolt_ClassicLib().gRecvIdleFlag.exchange(1) == 0 && !tInBatch) wakeReceiver();
}
bool zolt_RecvIdlePending(void) { return zolt_ClassicLib().gRecvIdleFlag != 0; }

bool zolt_InReceiveBatch(void) { return tInBatch; }

void zolt_UnscrambleDatagram(uint8_t *buf, size_t n)
{
    if (n < ZOLT_HEADER_SIZE) return;
    ReverseTransCodePartial(buf, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    size_t payload = n - ZOLT_HEADER_SIZE;
    size_t count = (buf[3] & ZOLT_FLAG_PARTIAL) ? 48 : payload;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, payload, count);
}

namespace {

// A datagram whose source cannot be one host (a broadcast, network,
// multicast or unspecified address) is answered by no route: an answer
// would reach every host there.
bool fromOneHost(const sockaddr_in *src)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (pelk_addr_one_host(lib.gLocalNets, pelk_addr_of_v4(src->sin_addr.s_addr), pelk_platform_NowMs())) return true;
    char ip[17];
    pelk_Net_AddrText(src, ip);
    zolt_LogDrop("[_ZOLT_thread_UDPrecv] datagram from %s:%d, which is no one host, dropped\n", ip,
                 ntohs(src->sin_port));
    return false;
}

}  // namespace

int zolt_HandleMessage(uint8_t *msg, int nread, sockaddr_in *src, int sock, int stream)
{
    if (!stream && !fromOneHost(src)) return 0;
    ZoltPacketHeader h;
    switch (zolt_CheckMessage(msg, nread < 0 ? 0 : (size_t)nread, h)) {
    case ZOLT_DROP_NONE: break;
    case ZOLT_DROP_MAGIC:
        zolt_LogDrop("@@@@@@@MagicWord err[%X] Len [%d]-[%d] Flag [%X]\n", h.magic, h.length, nread,
                     cms::load_le16(msg + 10));
        return 0;
    case ZOLT_DROP_LENGTH: zolt_LogDrop("@@@@@@@Len err[%d]-[%d]\n", h.length, nread - ZOLT_HEADER_SIZE); return 0;
    case ZOLT_DROP_DIRECTION: zolt_LogDrop("@@@@@@@@Flag err[%X]\n", h.direction); return 0;
    default: zolt_CountDrop(); return 0;
    }
    if (!zolt_ClassicLib().gHooks.dispatch_lock) return zolt_Dispatch(h, msg, src, sock, stream) == 0 ? 1 : 0;
    PelkLockGuard g(*zolt_ClassicLib().gHooks.dispatch_lock);
    return zolt_Dispatch(h, msg, src, sock, stream) == 0 ? 1 : 0;
}

int zolt_ProcessDatagram(uint8_t *buf, int nread, sockaddr_in *src, int sock)
{
    if (nread < ZOLT_HEADER_SIZE || nread > ZOLT_MAX_DATAGRAM) {
        zolt_CountDrop();
        return 0;
    }
    zolt_UnscrambleDatagram(buf, (size_t)nread);
    if (zolt_ClassicLib().gHooks.decipher) zolt_ClassicLib().gHooks.decipher(buf, (size_t)nread, src, 0);
    return zolt_HandleMessage(buf, nread, src, sock, 0);
}

namespace {

// Serves the entries of the last poll's answer from the cursor on: a batch
// from the next ready UDP socket, or one message of the next ready TCP
// connection. Answers what the reader answered, or 0 once the answer is used
// up (the cursor is then 0).
int serveReady(uint8_t *buf, sockaddr_in *src, int *sock_out, int *stream_out)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    std::vector<pollfd> &fds = lib.gSet.fds;
    while (lib.gSet.cursor < fds.size()) {
        const size_t i = lib.gSet.cursor++;
        const pollfd &p = fds[i];
        if (i <= lib.gSet.nudp) {
            if (p.revents & POLLNVAL) {
                zolt_PoolRemoveIfClosed(p.fd);  // closed under us: stop watching it
                continue;
            }
            if (!(p.revents & (POLLIN | POLLERR))) continue;
            int n = fillBatch(p.fd);
            *sock_out = p.fd;
            if (n < 0) return n;
            if (n > 0) return takeFromBatch(buf, src, sock_out);
            continue;
        }
        const size_t k = i - 1 - lib.gSet.nudp;
        if (p.revents & POLLNVAL) {
            zolt_TcpHandlerDrop(lib.gSet.tcp_index[k], p.fd, lib.gSet.tcp_serial[k]);
            continue;
        }
        if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
        *sock_out = p.fd;
        *stream_out = 1;
        return zolt_TcpRecvMessage(p.fd, lib.gSet.tcp_index[k], lib.gSet.tcp_serial[k], buf, src);
    }
    lib.gSet.cursor = 0;
    return 0;
}

}  // namespace

// Every entry that a poll found ready is served once before the next poll:
// serving only the first ready one let a socket that never empties (the
// session traffic on the P2P socket of a busy device) keep the ones after
// it (the LAN search socket) from ever being read.
int TimeOutRecvMessage(uint8_t *buf, sockaddr_in *src, int timeout_ms, int *sock_out, int *stream_out)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    *stream_out = 0;
    tWoken = false;
    if (lib.gBatch.next < lib.gBatch.count) return takeFromBatch(buf, src, sock_out);
    // What the last poll saw of a set that has changed since may name
    // numbers that now belong to other sockets: poll afresh.
    if (lib.gSet.cursor != 0 && lib.gSet.gen != lib.gSockTableGen.load()) lib.gSet.cursor = 0;
    if (lib.gSet.cursor != 0) {
        int r = serveReady(buf, src, sock_out, stream_out);
        if (r != 0 || lib.gSet.cursor != 0) return r;
    }
    if (lib.gSet.gen != lib.gSockTableGen.load()) rebuildPollSet();
    std::vector<pollfd> &fds = lib.gSet.fds;
    int r = poll(fds.data(), (nfds_t)fds.size(), timeout_ms);
    if (r == 0) return 0;
    if (r < 0) {
        if (errno == EINTR) return 0;
        LogFile(0, "select Failed PELK_ERRNO = %d\n", errno);
        for (size_t i = 1; i <= lib.gSet.nudp; ++i)
            if (!is_valid_fd(fds[i].fd)) LogFile(0, "Invalid UDP FD = %d\n", fds[i].fd);
        return -1;
    }
    if (fds[0].revents & POLLIN) {
        tWoken = true;
        uint64_t v;
        ssize_t rd = read(lib.gWakeFd, &v, sizeof v);  // a stop or a new set; the caller looks at it
        (void)rd;
    }
    lib.gSet.cursor = 1;
    return serveReady(buf, src, sock_out, stream_out);
}

void *_ZOLT_thread_UDPrecv(void *)
{
    uint8_t buf[ZOLT_MAX_DATAGRAM + 16];
    int since_idle = 0;
    auto runIdle = [] {
        zolt_ClassicLib().gRecvIdleFlag = 0;
        if (!zolt_ClassicLib().gHooks.recv_idle) return;
        if (!zolt_ClassicLib().gHooks.dispatch_lock) return zolt_ClassicLib().gHooks.recv_idle();
        PelkLockGuard g(*zolt_ClassicLib().gHooks.dispatch_lock);
        zolt_ClassicLib().gHooks.recv_idle();
    };
    // Taken before the first message of a batch, let go after its last.
    auto beginBatch = [] {
        if (tInBatch) return;
        if (zolt_ClassicLib().gHooks.dispatch_lock) pthread_mutex_lock(zolt_ClassicLib().gHooks.dispatch_lock);
        tInBatch = true;
    };
    auto endBatch = [] {
        if (!tInBatch) return;
        tInBatch = false;
        if (zolt_ClassicLib().gHooks.dispatch_lock) pthread_mutex_unlock(zolt_ClassicLib().gHooks.dispatch_lock);
        if (zolt_ClassicLib().gHooks.batch_end) zolt_ClassicLib().gHooks.batch_end();
    };
    while (!zolt_ClassicLib().gRecvStop) {
        sockaddr_in src;
        memset(&src, 0, sizeof src);
        int sock = -1, stream = 0;
        // Quiet after traffic: the idle pass once 50 ms passed; otherwise
        // nothing is due until a datagram, a new socket or a stop comes.
        int n = TimeOutRecvMessage(buf, &src, zolt_ClassicLib().gRecvIdleFlag ? 50 : -1, &sock, &stream);
        if (zolt_ClassicLib().gRecvStop) break;
        if (n > 0) {
            beginBatch();
            int before = since_idle++;
            if (zolt_HandleMessage(buf, n, &src, sock, stream) && before >= kIdleEvery) {
                runIdle();
                since_idle = 0;
            }
        }
        if (zolt_ClassicLib().gBatch.next >= zolt_ClassicLib().gBatch.count) endBatch();
        if (n == -2 || n > 0) continue;  // -2: already dropped and counted by the reader
        if (n < 0) {
            LogFile(0, "@@@ nread[%d]\n", n);
            usleep(20 * 1000);
            continue;
        }
        if (tWoken) continue;  // not quiet yet: wait again
        if (zolt_ClassicLib().gRecvIdleFlag) {
            runIdle();
            since_idle = 0;
        }
    }
    endBatch();
    zolt_ClassicLib().gBatch.count = zolt_ClassicLib().gBatch.next = 0;
    zolt_ClassicLib().gSet.cursor = 0;
    return nullptr;
}

int zolt_RecvThreadStart(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (lib.gRecvThreadStarted) return 0;
    if (lib.gWakeFd.load() < 0) lib.gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    lib.gRecvStop = false;
    lib.gSet.gen = ~0u;
    lib.gSet.cursor = 0;
    lib.gBatch.count = lib.gBatch.next = 0;
    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, recvThreadMain, nullptr, 0);
    if (status != 0) return -1;
    lib.gRecvThread = t;
    lib.gRecvThreadStarted = true;
    return 0;
}

void zolt_RecvThreadRequestStop(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.gRecvStop = true;
    if (lib.gWakeFd.load() >= 0) {
        uint64_t one = 1;
        ssize_t w = write(lib.gWakeFd, &one, sizeof one);
        (void)w;
    }
}

void zolt_RecvThreadJoin(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!lib.gRecvThreadStarted) return;
    pelk_platform_WaitForTaskExit(lib.gRecvThread);
    lib.gRecvThreadStarted = false;
}

bool zolt_RecvThreadStopping(void) { return zolt_ClassicLib().gRecvStop; }

bool zolt_RecvThreadStarted(void) { return zolt_ClassicLib().gRecvThreadStarted; }
