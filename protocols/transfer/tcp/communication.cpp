/*
 * Implements the operation table for the IPv4 TCP socket object. CommunicationStruct zeroes an
 * object and points every slot at the tag functions here; PCommunicationStruct does the same on
 * heap memory that PCommunicationDestruct frees. A client calls init to open a socket, then
 * connect, read and write. A server calls init, listen and accept. Every function works on the
 * object's socket field, and the ones that check it treat 0 as no socket, which is why new
 * descriptors are moved off 0.
 */
#include "communication.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_socket.h"

namespace {

// Used both as the send time-out set before connecting and as the limit handed to ConnectWithin;
// 3000 ms gives a timeval of 3 s and 0 µs.
const int kConnectTimeoutMs = 3000;

// Keeps descriptor 0 free: it reads as "no socket".
int notZero(int fd)
{
    if (fd != 0) return fd;
    // A descriptor of 0 is duplicated to the lowest free number from 1 up, keeping close-on-exec,
    // and 0 is closed. If fcntl fails, -1 is returned and the callers treat it as failure.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

}  // namespace

_Communication *CommunicationStruct(_Communication *c, int socket)
{
    if (c == nullptr) return nullptr;
    // Clearing first leaves no stale bytes, so only the socket and the twelve function slots carry
    // values.
    memset(c, 0, sizeof *c);
    c->socket = socket;
    c->init = tagInit;
    c->read = tagReadbuffer;
    c->write = tagWritebuffer;
    c->connected = tagConnected;
    c->connect = tagConnecthost;
    c->setrcvbufsize = tagSetrcvbufsize;
    c->setsndbufsize = tagSetsndbufsize;
    c->disconnect = tagDisconnect;
    c->canread = tagCanread;
    c->canwrite = tagCanwrite;
    c->listen = tagListen;
    c->accept = tagAccept;
    return c;
}

_Communication *PCommunicationStruct(int socket)
{
    _Communication *c = static_cast<_Communication *>(malloc(sizeof(_Communication)));
    if (c == nullptr) {
        zentoa::PrintSystemError("malloc");
        return nullptr;
    }
    return CommunicationStruct(c, socket);
}

int PCommunicationDestruct(_Communication *c)
{
    // Only the memory is released; the socket in it is not closed here.
    if (c == nullptr) return -1;
    free(c);
    return 0;
}

int tagInit(_Communication *c)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) fd = notZero(fd);
    if (fd < 0) {
        zentoa::Print("Error VconCreate Socket\n");
        // On failure the field is set to 0 so later calls on this object see no socket.
        c->socket = 0;
        return -1;
    }
    c->socket = fd;
    return 0;
}

int tagReadbuffer(_Communication *c, char *buf, int size)
{
    if (c->socket == 0) return -1;
    // A size of 0 or less is returned as it is without touching the socket.
    if (size <= 0) return size;
    int got = 0;
    // recv may return fewer bytes than asked, so it loops. For example, a size of 100 with reads
    // of 60 and then 40 returns 100; an interrupted call is retried.
    while (got < size) {
        ssize_t n = recv(c->socket, buf + got, static_cast<size_t>(size - got), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            zentoa::Print("error receive data\n");
            return -1;
        }
        // The peer closed before size bytes arrived; bytes already read are not counted, and 0 is
        // returned.
        if (n == 0) return 0;
        got += static_cast<int>(n);
    }
    return size;
}

int tagWritebuffer(_Communication *c, char *data, int len)
{
    if (c->socket == 0) return -1;
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE. A result of 0
        // is treated as failure, so the loop cannot spin without progress.
        ssize_t n = send(c->socket, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += static_cast<int>(n);
    }
    return len;
}

// A nonzero result means a socket is held; the value is the descriptor itself.
int tagConnected(_Communication *c) { return c->socket; }

int tagConnecthost(_Communication *c, char *ip, short port)
{
    if (c->socket == 0) return -1;
    struct timeval tv = {kConnectTimeoutMs / 1000, 0};
    // A failed time-out setting is only logged, and connecting goes on.
    if (setsockopt(c->socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        zentoa::Print("Set Connect timeout fail!\n");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // A null address is passed on as an empty string rather than a null pointer.
    addr.sin_addr.s_addr = inet_addr(ip != nullptr ? ip : "");
    // The port arrives as a signed short. The cast restores ports above 32767, so a value passed
    // as -1 becomes 65535.
    addr.sin_port = htons(static_cast<unsigned short>(port));
    return zentoa::ConnectWithin(c->socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr, kConnectTimeoutMs);
}

// Shared by the receive and send buffer setters; only the option and the logged text differ.
static int setBufferSize(_Communication *c, int option, int bytes, const char *failure)
{
    if (c->socket == 0) return -1;
    if (setsockopt(c->socket, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
        zentoa::Print("%s", failure);
        return -1;
    }
    return 0;
}

int tagSetrcvbufsize(_Communication *c, int bytes)
{
    return setBufferSize(c, SO_RCVBUF, bytes, "set Receive buffer size Fail!\n");
}

int tagSetsndbufsize(_Communication *c, int bytes)
{
    return setBufferSize(c, SO_SNDBUF, bytes, "Set VconSend Buffer Size Fail!\n");
}

int tagDisconnect(_Communication *c)
{
    // shutdown ends both directions of the connection for every holder of the socket before this
    // descriptor is closed.
    shutdown(c->socket, SHUT_RDWR);
    close(c->socket);
    return 0;
}

int tagCanread(_Communication *c, int ms) { return zentoa::WaitFd(c->socket, POLLIN, ms); }

int tagCanwrite(_Communication *c, int ms) { return zentoa::WaitFd(c->socket, POLLOUT, ms); }

int tagListen(_Communication *c, unsigned short port)
{
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still
    // lingering.
    if (setsockopt(c->socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        zentoa::PrintSystemError("setsockopt");
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(c->socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        zentoa::PrintSystemError("bind");
        return -1;
    }
    // Up to 10 pending connections are queued before accept takes them.
    if (listen(c->socket, 10) != 0) {
        zentoa::PrintSystemError("listen");
        return -1;
    }
    return 0;
}

int tagAccept(_Communication *c)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    socklen_t len = sizeof peer;
    int fd;
    do {
        // accept4 overwrites len, so it is reset before each retry after an interrupt.
        len = sizeof peer;
        fd = accept4(c->socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The new descriptor is returned for the caller to wrap; the listening object keeps its own
    // socket.
    if (fd >= 0) fd = notZero(fd);
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    zentoa::Print("Client %s Connected!\n", text);
    return fd;
}
