#ifndef ZENTOA_CROSS_SOCKET_H
#define ZENTOA_CROSS_SOCKET_H

// Socket options, address text and name resolution of the SDK.

#include <sys/socket.h>

#include <atomic>

int InitSocket();
void initSocketModule();
void cleanupSocketModule();

// Receive time-out in ms; setsockopt's result.
int setsocktimeout(int fd, int ms);
// which == 1: send time-out, any other value: receive time-out; setsockopt's result.
int setsocktimeout2(int fd, int which, int ms);
void setsockNonblock(int fd);
unsigned short QvGetSockPort(int fd);
const char *QvInetNtop(int family, const void *addr, char *buf, int size);
// Text of an IPv4 or IPv6 socket address, and its port in host order; null
// for null arguments or another family.
char *NK_inetntop(struct sockaddr *addr, char *buf, unsigned size, unsigned short *port);
// Resolves host/service and copies the first address into out with the port
// set. out must have room for any address (a sockaddr_storage).
int Nk_getaddrinfo(const char *host, const char *service, unsigned short port, struct sockaddr *out);

namespace zentoa {
// Connects a blocking socket within ms (signals do not cut the wait short);
// 0, or -1 with errno set. The socket's flags are restored.
int ConnectWithin(int fd, const struct sockaddr *addr, socklen_t len, int ms);
// Waits for events on fd within ms: 0 ready, -1 time-out, -2 the wait failed
// or the descriptor is not open.
int WaitFd(int fd, short events, int ms);
}  // namespace zentoa

class SocketAutoLoader {
public:
    static SocketAutoLoader *getInstance();
    void forceLoad();
    bool loaded() const;
    ~SocketAutoLoader();

private:
    SocketAutoLoader();
    std::atomic<bool> loaded_;
};

#endif
