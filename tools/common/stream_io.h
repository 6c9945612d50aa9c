#ifndef TOOLS_STREAM_IO_H
#define TOOLS_STREAM_IO_H

// Whole reads and writes on a stream socket, for the test tools and
// benchmarks that speak a framed protocol over TCP.

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

namespace tools {

// False when the peer closed or the socket failed before n bytes came.
inline bool ReadFull(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// False when the peer went before all n bytes were out.
inline bool WriteFull(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace tools

#endif
