/*
 * Wraps POSIX socket calls: time-out and non-blocking options, the bound port, address text, name
 * resolution with a chosen port, and a connect bounded in time. ConnectWithin switches the socket
 * to non-blocking, starts the connect and waits for writability through WaitFd. WaitFd measures
 * its deadline with MonoMs, so a signal that interrupts poll resumes the wait with only the time
 * that is left. SocketAutoLoader is a process-wide singleton whose flag is set when it is built,
 * and a file-scope object builds it during static initialization.
 */
#include "cross_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "cross_log.h"
#include "cross_util.h"

// On this platform the module hooks do nothing, and InitSocket answers 0 in every case.
int InitSocket() { return 0; }
void initSocketModule() {}
void cleanupSocketModule() {}

// Splits ms into seconds and microseconds, e.g. 2500 ms gives tv_sec 2 and tv_usec 500000.
static int setTimeout(int fd, int option, int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

int setsocktimeout(int fd, int ms) { return setTimeout(fd, SO_RCVTIMEO, ms); }

int setsocktimeout2(int fd, int which, int ms) { return setTimeout(fd, which == 1 ? SO_SNDTIMEO : SO_RCVTIMEO, ms); }

void setsockNonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    // A flags value of -1 means F_GETFL failed, and the socket is then left as it is.
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

unsigned short QvGetSockPort(int fd)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    // The result of getsockname is not looked at; if it fills nothing, the zeroed storage has
    // family 0, so the IPv4 branch reads port 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

const char *QvInetNtop(int family, const void *addr, char *buf, int size)
{
    // Null pointers and a size of zero or less are refused before inet_ntop, which itself answers
    // null when the text does not fit.
    if (addr == nullptr || buf == nullptr || size <= 0) return nullptr;
    return inet_ntop(family, addr, buf, static_cast<socklen_t>(size));
}

char *NK_inetntop(struct sockaddr *addr, char *buf, unsigned size, unsigned short *port)
{
    if (addr == nullptr || buf == nullptr) return nullptr;
    if (addr->sa_family == AF_INET) {
        sockaddr_in *in = reinterpret_cast<sockaddr_in *>(addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, size) == nullptr) return nullptr;
        if (port != nullptr) *port = ntohs(in->sin_port);
        return buf;
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, size) == nullptr) return nullptr;
        if (port != nullptr) *port = ntohs(in6->sin6_port);
        return buf;
    }
    return nullptr;
}

int Nk_getaddrinfo(const char *host, const char *service, unsigned short port, struct sockaddr *out)
{
    if ((host == nullptr && service == nullptr) || out == nullptr) return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    struct addrinfo *res = nullptr;
    // The zeroed hints allow any family, socket type and protocol; only the first result is used.
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        zentoa::Print("error:Nk_getaddrinfo:%s\n", gai_strerror(rc));
        return -1;
    }
    if (res->ai_family == AF_INET) {
        // The given port replaces whatever port the service name resolved to, and it is stored in
        // network order.
        reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port = htons(port);
    } else if (res->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_port = htons(port);
    } else {
        // For another family the address is still copied with its port unchanged, and the call
        // still returns 0.
        zentoa::Print("getaddrinfo: error ai_family!\n");
    }
    size_t len = res->ai_addrlen;
    // The copy is cut to a sockaddr_storage, which is the room the caller's out must have.
    if (len > sizeof(struct sockaddr_storage)) len = sizeof(struct sockaddr_storage);
    memcpy(out, res->ai_addr, len);
    freeaddrinfo(res);
    return 0;
}

namespace zentoa {

int WaitFd(int fd, short events, int ms)
{
    // A negative ms counts as 0, which makes one poll that returns at once.
    uint64_t deadline = MonoMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        uint64_t now = MonoMs();
        // The time left is worked out again on each pass, so an EINTR retry does not restart the
        // full wait: with ms 1000 and an interruption after 300 ms, the next poll gets 700.
        int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int rc = poll(&p, 1, left);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (rc == 0) return -1;
        // Other revents such as POLLERR or POLLHUP count as ready (0), and the caller finds the
        // error on its next socket call.
        if (p.revents & POLLNVAL) return -2;
        return 0;
    }
}

int ConnectWithin(int fd, const struct sockaddr *addr, socklen_t len, int ms)
{
    // The original flags are kept so that they can be restored on every path below.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = connect(fd, addr, len);
    // EINPROGRESS is the usual start of a non-blocking connect, and after EINTR the connect also
    // goes on in the background. Any other error falls through with rc -1 and its errno kept, and
    // an immediate success keeps rc 0.
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        rc = -1;
        if (WaitFd(fd, POLLOUT, ms) == 0) {
            int err = 0;
            socklen_t elen = sizeof err;
            // SO_ERROR holds the outcome of the background connect; 0 means it connected.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0)
                rc = 0;
            else
                errno = err != 0 ? err : ECONNABORTED;
        } else {
            errno = ETIMEDOUT;
        }
    }
    // The restoring fcntl may overwrite errno, so the connect's errno is saved around it.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

}  // namespace zentoa

// The flag is set in the constructor and cleared by the destructor at exit.
SocketAutoLoader::SocketAutoLoader() : loaded_(false) { forceLoad(); }
SocketAutoLoader::~SocketAutoLoader() { loaded_ = false; }

SocketAutoLoader *SocketAutoLoader::getInstance()
{
    // A function-local static is built once, on the first call, even when several threads call at
    // the same time.
    static SocketAutoLoader instance;
    return &instance;
}

void SocketAutoLoader::forceLoad() { loaded_.store(true); }

bool SocketAutoLoader::loaded() const { return loaded_; }

namespace {
// Makes the loader exist before any socket of the library is opened.
struct SocketAutoLoaderDelegate {
    // Runs during static initialization, so the singleton exists before main.
    SocketAutoLoaderDelegate() { SocketAutoLoader::getInstance(); }
} g_socketAutoLoaderDelegate;
}  // namespace
