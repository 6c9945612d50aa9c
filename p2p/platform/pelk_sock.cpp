// Socket wrappers: IPv4 only, a socket is a plain descriptor.
//
// Linux has no SO_NOSIGPIPE; every stream send of the library passes
// MSG_NOSIGNAL instead, so opening a TCP socket sets no option for it.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "pelk_platform.h"

namespace {

int SetNonBlocking(int fd)
{
    // Reads the current flags first so that O_NONBLOCK is added without clearing the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int SetIntOpt(int fd, int name, int value) { return setsockopt(fd, SOL_SOCKET, name, &value, sizeof(value)); }

void ReadBackIntOpt(int fd, int name)
{
    int value = 0;
    socklen_t len = sizeof(value);
    (void)getsockopt(fd, SOL_SOCKET, name, &value, &len);
}

}  // namespace

// Nothing to set up here; the 1 is the success value callers see.
int pelk_Sock_Init(void) { return 1; }

void pelk_Sock_DeInit(void) {}

// UDP sockets come back as socket() gives them, so blocking only matters for TCP, which becomes
// non-blocking when blocking is 0; both kinds are close-on-exec, and an unknown kind gives -1.
int pelk_Sock_Open(int kind, int, int, int blocking)
{
    if (kind == PELK_SOCK_UDP) return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (kind != PELK_SOCK_TCP) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!blocking && SetNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int pelk_Sock_Close(int fd) { return close(fd); }

int pelk_Sock_Shutdown(int fd, int how) { return shutdown(fd, how); }

int pelk_Sock_getsockname(int fd, struct sockaddr *addr, socklen_t *len) { return getsockname(fd, addr, len); }

// Returns -1 when broadcast cannot be enabled and -2 when either buffer size is refused; the
// receive size is passed on as given, while the send size is raised to at least 64000, so sndbuf 0
// asks for 64000.
int pelk_Sock_SetOpt(int fd, int broadcast, int sndbuf, int rcvbuf)
{
    if (broadcast && SetIntOpt(fd, SO_BROADCAST, 1) != 0) return -1;
    if (SetIntOpt(fd, SO_RCVBUF, rcvbuf) != 0) return -2;
    ReadBackIntOpt(fd, SO_RCVBUF);
    if (sndbuf < 64000) sndbuf = 64000;
    if (SetIntOpt(fd, SO_SNDBUF, sndbuf) != 0) return -2;
    ReadBackIntOpt(fd, SO_SNDBUF);
    return 0;
}

int pelk_Sock_Listen(int fd, int kind, int backlog)
{
    if (kind != PELK_SOCK_TCP) return -1;
    // Only the low 16 bits of backlog are passed: 70000 becomes 4464.
    return listen(fd, backlog & 0xFFFF);
}

int pelk_Sock_Accept(int fd, int kind, struct sockaddr *addr, socklen_t *len)
{
    if (kind != PELK_SOCK_TCP) return -1;
    // An accepted socket is always made non-blocking, whatever the listener's mode.
    int s = accept4(fd, addr, len, SOCK_CLOEXEC);
    if (s < 1) {
        if (s == 0) close(s);
        return -1;
    }
    if (SetNonBlocking(s) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int pelk_Sock_Bind(int fd, int kind, uint16_t port)
{
    // Any other kind returns 0 without binding anything.
    if (kind != PELK_SOCK_UDP && kind != PELK_SOCK_TCP) return 0;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // Binds to every local interface; port 0 lets the kernel choose one.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

// Always 0: the layer opens only AF_INET sockets.
int pelk_Sock_IsSupportV6(void) { return 0; }
