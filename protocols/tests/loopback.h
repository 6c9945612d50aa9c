#ifndef ZT_LOOPBACK_H
#define ZT_LOOPBACK_H

// Loopback sockets for the tests: a bound socket, and a TCP server that runs
// a script on each connection it accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace zt {

// A socket bound to 127.0.0.1 on a free port (listening when a stream socket).
inline int BindLoopback(int type, unsigned short *port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

class LoopbackServer {
public:
    // script runs on the server's thread with the accepted socket, which is
    // closed after it; with once, only the first connection is served.
    explicit LoopbackServer(std::function<void(int)> script, bool once = false)
    {
        fd_ = BindLoopback(SOCK_STREAM, &port_);
        thread_ = std::thread([this, script, once] {
            do {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                script(c);
                close(c);
            } while (!once);
        });
    }
    ~LoopbackServer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace zt

#endif
