// TCP connections to servers: the handler array and the framed reader with
// its recovery of a lost magic word.

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "byte_io.h"
#include "zolt_log_file.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"
#include "zolt_sock_internal.h"
#include "zolt_state.h"

namespace {

// Under gSockTableLock: ends the connection. A reader inside a read on it
// is woken by the shutdown and closes the number itself when it lets go.
void shutAndClose(int fd)
{
    shutdown(fd, SHUT_RDWR);
    if (fd == zolt_ClassicLib().gReader.fd)
        zolt_ClassicLib().gReader.close_pending = true;
    else
        close(fd);
}

// Marks entry `index` as read by the caller while it still holds the
// connection of that serial; released when the read is over.
class ReaderHold {
public:
    ReaderHold(int index, int fd, uint32_t serial);
    ~ReaderHold();
    ReaderHold(const ReaderHold &) = delete;
    ReaderHold &operator=(const ReaderHold &) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};
}  // namespace

int RegisterToTcpHandlerArr(int fd)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (fd < 0) return -1;
    PelkLockGuard g(lib.gSockTableLock);
    for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
        if (lib.gTcpHandlers[i].fd == -1) {
            lib.gTcpHandlers[i].fd = fd;
            lib.gTcpHandlers[i].serial = ++lib.gTcpSerial;
            zolt_SockTableChanged();
            return i;
        }
    }
    return -1;
}

int zolt_TcpHandlerIndex(int fd)
{
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i)
        if (fd >= 0 && zolt_ClassicLib().gTcpHandlers[i].fd == fd) return i;
    return -1;
}

namespace {
bool holds(int index, int fd, uint32_t serial)
{
    return fd >= 0 && index >= 0 && index < ZOLT_TCP_HANDLERS && zolt_ClassicLib().gTcpHandlers[index].fd == fd &&
           zolt_ClassicLib().gTcpHandlers[index].serial == serial;
}
}  // namespace

uint32_t zolt_TcpHandlerSerial(int index) { return zolt_ClassicLib().gTcpHandlers[index].serial; }

bool zolt_TcpHandlerHolds(int index, int fd, uint32_t serial)
{
    PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
    return holds(index, fd, serial);
}

void zolt_TcpHandlerDrop(int index, int fd, uint32_t serial)
{
    {
        PelkLockGuard g(zolt_ClassicLib().gSockTableLock);
        if (!holds(index, fd, serial)) return;
        zolt_ClassicLib().gTcpHandlers[index].fd = -1;
        zolt_SockTableChanged();
        shutAndClose(fd);
    }
    if (auto cb = zolt_SockHooks().tcp_closed) cb(fd, true);
}

void zolt_TcpHandlersReset(bool close_all)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    PelkLockGuard g(lib.gSockTableLock);
    for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
        if (close_all && lib.gTcpHandlers[i].fd >= 0) shutAndClose(lib.gTcpHandlers[i].fd);
        lib.gTcpHandlers[i].fd = -1;
    }
    zolt_SockTableChanged();
}

void UnregisterFromTcpHandlerArr(int fd)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    bool registered = false;
    {
        PelkLockGuard g(lib.gSockTableLock);
        for (int i = 0; i < ZOLT_TCP_HANDLERS; ++i) {
            if (lib.gTcpHandlers[i].fd != fd) continue;
            lib.gTcpHandlers[i].fd = -1;
            zolt_SockTableChanged();
            registered = true;
            break;
        }
        if (fd >= 0) shutAndClose(fd);
    }
    // The owner forgets the connection under its own lock, never under ours.
    if (auto cb = zolt_SockHooks().tcp_closed) cb(fd, registered);
}

namespace {

ReaderHold::ReaderHold(int index, int fd, uint32_t serial)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    PelkLockGuard g(lib.gSockTableLock);
    if (!holds(index, fd, serial)) return;
    lib.gReader.fd = fd;
    lib.gReader.close_pending = false;
    held_ = true;
}

ReaderHold::~ReaderHold()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!held_) return;
    PelkLockGuard g(lib.gSockTableLock);
    if (lib.gReader.close_pending) close(lib.gReader.fd);
    lib.gReader = ZoltTcpReader();
}

// Reads exactly n bytes. A would-block read waits up to 1 s for data; a
// wait that sees nothing, or a stop of the library, ends the read. Answers
// the bytes read (n on success) and leaves the last read result in *last.
int readFully(int fd, uint8_t *p, int n, int *last)
{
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
            if (zolt_ClassicLib().gRecvStop) return got;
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

int zolt_TcpRecvMessage(int fd, int index, uint32_t serial, uint8_t *buf, sockaddr_in *src)
{
    socklen_t alen = sizeof *src;
    memset(src, 0, sizeof *src);
    ReaderHold hold(index, fd, serial);
    if (!hold.held()) return 0;  // closed since the poll
    getpeername(fd, reinterpret_cast<sockaddr *>(src), &alen);

    uint8_t raw[ZOLT_HEADER_SIZE];
    int last = 0;
    if (readFully(fd, raw, ZOLT_HEADER_SIZE, &last) != ZOLT_HEADER_SIZE) {
        LogFile(0, "TCP recv header fd[%d] j[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd, index, last, errno);
        zolt_TcpHandlerDrop(index, fd, serial);
        return 0;
    }
    // The payload was scrambled by the flags as they went out.
    uint8_t wire_flags = 0;
    bool deciphered = false;
    // A secure session's header is enciphered: one that does not read as a
    // message is deciphered (its payload mask comes off after the read). The
    // magic alone is not enough, since an enciphered header carries it now
    // and then.
    auto take = [&] {
        ReverseTransCodePartial(raw, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        wire_flags = buf[3];
        deciphered = false;
        if (zolt_HeaderPlausible(buf)) return;
        if (auto decipher = zolt_SockHooks().decipher) decipher(buf, ZOLT_HEADER_SIZE, src, 1);
        deciphered = zolt_HeaderPlausible(buf);
    };
    take();
    if (cms::load_le16(buf) != ZOLT_MAGIC) {
        LogFile(0, "TCP MagicWord Error\n");
        int dropped = 0;
        do {
            memmove(raw, raw + 1, ZOLT_HEADER_SIZE - 1);
            if (zolt_ClassicLib().gRecvStop || readFully(fd, raw + ZOLT_HEADER_SIZE - 1, 1, &last) != 1) {
                LogFile(0, "TCP recv header fd[%d] j[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd, index, last, errno);
                zolt_TcpHandlerDrop(index, fd, serial);
                return 0;
            }
            ++dropped;
            take();  // enciphered headers are found again too
        } while (!zolt_HeaderPlausible(buf));
        LogFile(0, "Recovered TCP MagicWord Error, Drop %d Bytes\n", dropped);
    }

    int length = cms::load_le16(buf + 4);
    // An oversized length is not read: the checks drop the header alone and
    // the stream re-synchronises on the next read.
    if (length > ZOLT_MAX_PAYLOAD || length == 0) return ZOLT_HEADER_SIZE;
    int got = readFully(fd, buf + ZOLT_HEADER_SIZE, length, &last);
    if (got != length) {
        LogFile(0, "TCP recv data fd[%d] result[%d] PELK_ERRNO[%d]!!!\n", fd, last, errno);
        zolt_TcpHandlerDrop(index, fd, serial);
    }
    size_t count = (wire_flags & ZOLT_FLAG_PARTIAL) ? 48 : (size_t)got;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, (size_t)got, count);
    if (deciphered)
        for (int i = 0; i < got; ++i) buf[ZOLT_HEADER_SIZE + i] ^= buf[15];
    return ZOLT_HEADER_SIZE + got;
}
