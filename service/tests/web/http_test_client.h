/*
 * Opens a loopback TCP connection, writes a whole request, and reads the reply until the server
 * closes or a deadline passes. exchange chains these steps and marks replies whose connection
 * never closed.
 */
#ifndef MIRELO_WEB_HTTP_TEST_CLIENT_H
#define MIRELO_WEB_HTTP_TEST_CLIENT_H

// A plain loopback TCP client for the control server tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

inline int connectLoopback(unsigned short port, const char *address = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAllBytes(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // so the loop returns false.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// Reads until the peer closes, or gives up after `limit`; `closed` tells which.
inline std::string readToEnd(int fd, bool *closed = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        // A timeout or interrupted poll just loops back to recompute the time left; the deadline
        // check then ends it.
        if (poll(&p, 1, (int)left) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means an orderly close; a negative result, an error, is reported as closed too.
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, (size_t)n);
    }
}

// One request, one reply: send, optionally end the sending side, read to the close.
inline std::string exchange(unsigned short port, const std::string &request, bool endWrite = false)
{
    int fd = connectLoopback(port);
    if (fd < 0) return "<connect failed>";
    sendAllBytes(fd, request);
    if (endWrite) shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string reply = readToEnd(fd, &closed);
    close(fd);
    // Prefixing "<no close>" lets a test tell a timed-out read from a complete reply.
    return closed ? reply : "<no close>" + reply;
}

#endif
