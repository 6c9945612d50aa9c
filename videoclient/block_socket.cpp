/*
 * Implements BlockSocket on a non-blocking POSIX descriptor, with every wait done by poll against
 * a deadline. Each operation brackets its use of the descriptor with Acquire and Release under
 * mu_. CloseSocket and Cancel shut the descriptor down at once and either close it or park it in
 * retired_ until users_ drops to zero. Bytes received beyond a line sit in pending_ and are served
 * before the wire by RecvBuffer, RecvTerminated and RecvPacket. closed_ is checked again after
 * each wait, because a shutdown from another thread shows up as readiness.
 */
#include "block_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// A negative time clamps to 0, so the deadline is now and the next poll returns at once.
Clock::time_point DeadlineAfter(int ms) { return Clock::now() + std::chrono::milliseconds(std::max(ms, 0)); }

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The value rounds down: 0.9 ms left gives 0, and poll then returns immediately.
    return left > 0 ? int(left) : 0;
}

// Decimal port text 1..65535, nothing else.
bool ValidPort(const std::string &port)
{
    // The length limit keeps strtol in range. "080" passes as 80, while "0" and "65536" fail.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const long v = std::strtol(port.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

}  // namespace

BlockSocket::BlockSocket() = default;

BlockSocket::~BlockSocket()
{
    CloseSocket();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : retired_) ::close(fd);
    retired_.clear();
}

int BlockSocket::Acquire()
{
    std::lock_guard<std::mutex> lock(mu_);
    // ECANCELED tells a Cancel apart from a plain close.
    if (fd_ < 0 || closed_.load()) {
        SetError(cancelled_.load() ? ECANCELED : ENOTCONN);
        return -1;
    }
    ++users_;
    return fd_;
}

void BlockSocket::Release()
{
    std::lock_guard<std::mutex> lock(mu_);
    // The last user closes every descriptor retired while operations held it.
    if (--users_ == 0) {
        for (int fd : retired_) ::close(fd);
        retired_.clear();
    }
}

void BlockSocket::ShutAndRetireLocked()
{
    // closed_ is set even when there is no descriptor, so readers that do not take mu_ see the
    // close.
    closed_.store(true);
    if (fd_ < 0) return;
    // shutdown wakes a poll or recv blocked on this descriptor in another
    // thread; close waits until nobody holds the number any more.
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0)
        ::close(fd_);
    else
        retired_.push_back(fd_);
    fd_ = -1;
}

void BlockSocket::CloseSocket()
{
    std::lock_guard<std::mutex> lock(mu_);
    ShutAndRetireLocked();
}

void BlockSocket::Cancel()
{
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_.store(true);
    ShutAndRetireLocked();
}

int BlockSocket::WaitFor(int fd, short events, int timeout_ms)
{
    const auto deadline = DeadlineAfter(timeout_ms);
    for (;;) {
        // Each retry polls only the time left, so an EINTR does not stretch the wait. A 20000 ms
        // wait interrupted at 5 s polls about 15000 ms next.
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, MsLeft(deadline));
        if (r > 0) return p.revents;
        // A time-out returns 0 without setting the error; each caller sets ETIMEDOUT itself.
        if (r == 0) return 0;
        if (errno != EINTR) {
            SetError(errno);
            return -1;
        }
    }
}

void BlockSocket::Connect(const std::string &host, const std::string &port)
{
    CloseSocket();
    // Bytes buffered from the previous connection must not be served on the new one.
    pending_.clear();
    pending_pos_ = 0;
    ResetLastError();
    if (!ValidPort(port)) {
        SetError(EINVAL);
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        SetError(EHOSTUNREACH);
        return;
    }
    sockaddr_in addr{};
    memcpy(&addr, res->ai_addr, std::min<size_t>(sizeof addr, res->ai_addrlen));
    ::freeaddrinfo(res);

    // Non-blocking, so connect and every send and receive wait through poll with a limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(errno);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The check and the publication of fd_ happen under the same lock. A Cancel either came
        // first and is seen here, or comes later and finds fd_ to shut down.
        if (cancelled_.load()) {
            ::close(fd);
            SetError(ECANCELED);
            return;
        }
        fd_ = fd;
        closed_.store(false);
        // Connect holds a use of the descriptor while connecting, so a close from another thread
        // retires it instead of closing a number still in use.
        ++users_;
    }

    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        err = errno;
        // EINPROGRESS is the normal answer here. Writability signals that the attempt finished,
        // and SO_ERROR gives its result.
        if (err == EINPROGRESS) {
            const int r = WaitFor(fd, POLLOUT, connect_timeout_ms_);
            if (r < 0) {
                err = LastError();
            } else if (r == 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    // A shutdown during the wait can wake poll with no socket error, and closed_ catches that
    // case.
    if (err == 0 && closed_.load()) err = ENOTCONN;
    if (err != 0) {
        SetError(err);
        // Release comes first so CloseSocket closes the descriptor at once instead of retiring it.
        Release();
        CloseSocket();
        return;
    }
    Release();
}

size_t BlockSocket::SendString(const std::string &s)
{
    ResetLastError();
    const int fd = Acquire();
    if (fd < 0) return 0;
    const auto deadline = DeadlineAfter(send_timeout_ms_);
    size_t sent = 0;
    while (sent < s.size()) {
        // One deadline covers the whole string. Partial sends continue, and the bytes sent so far
        // are returned even on error.
        const int r = WaitFor(fd, POLLOUT, MsLeft(deadline));
        if (r < 0) break;
        if (closed_.load()) {
            SetError(ENOTCONN);
            break;
        }
        if (r == 0) {
            SetError(ETIMEDOUT);
            break;
        }
        // MSG_NOSIGNAL turns a broken peer into an EPIPE error instead of a SIGPIPE. EAGAIN loops
        // back to poll.
        const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            SetError(errno);
            break;
        }
    }
    Release();
    return sent;
}

size_t BlockSocket::SendBuffer(const void *buf, size_t n)
{
    ResetLastError();
    if (n == 0) return 0;
    const int fd = Acquire();
    if (fd < 0) return 0;
    size_t sent = 0;
    // A single attempt: EAGAIN returns 0 with no error set.
    const ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0)
        sent = size_t(r);
    else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        SetError(errno);
    Release();
    return sent;
}

size_t BlockSocket::RecvBuffer(void *buf, size_t n)
{
    ResetLastError();
    if (n == 0) return 0;
    if (closed_.load()) {
        SetError(ENOTCONN);
        return 0;
    }
    // Buffered bytes are served without touching the socket, even if fewer than n.
    if (pending_pos_ < pending_.size()) {
        const size_t take = std::min(n, pending_.size() - pending_pos_);
        memcpy(buf, pending_.data() + pending_pos_, take);
        pending_pos_ += take;
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
        return take;
    }
    const int fd = Acquire();
    if (fd < 0) return 0;
    const auto deadline = DeadlineAfter(recv_timeout_ms_);
    size_t got = 0;
    for (;;) {
        const int r = WaitFor(fd, POLLIN, MsLeft(deadline));
        if (r < 0) break;
        if (closed_.load()) {
            SetError(ENOTCONN);
            break;
        }
        if (r == 0) {
            SetError(ETIMEDOUT);
            break;
        }
        // EAGAIN or EINTR after a readiness report loops back to poll within the same deadline.
        const ssize_t k = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (k > 0) {
            got = size_t(k);
            break;
        }
        // A recv of 0 is an orderly close by the peer.
        if (k == 0) {
            SetError(ECONNRESET);
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            SetError(errno);
            break;
        }
    }
    Release();
    return got;
}

bool BlockSocket::FillBuffer(int fd, int timeout_ms)
{
    const int r = WaitFor(fd, POLLIN, timeout_ms);
    if (r < 0) return false;
    if (closed_.load()) {
        SetError(ENOTCONN);
        return false;
    }
    if (r == 0) {
        SetError(ETIMEDOUT);
        return false;
    }
    // Read bytes are dropped before appending, so pending_ only grows by unread data.
    if (pending_pos_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(pending_pos_));
        pending_pos_ = 0;
    }
    uint8_t chunk[65536];
    const ssize_t k = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (k > 0) {
        pending_.insert(pending_.end(), chunk, chunk + k);
        return true;
    }
    if (k == 0) {
        SetError(ECONNRESET);
        return false;
    }
    // Spurious readiness returns true with nothing added. The caller loops, and once the deadline
    // has passed a poll of 0 ms ends it with ETIMEDOUT.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    SetError(errno);
    return false;
}

std::string BlockSocket::RecvTerminated(int timeout_ms, const std::string &terminator)
{
    ResetLastError();
    if (terminator.empty()) {
        SetError(EINVAL);
        return std::string();
    }
    if (closed_.load()) {
        SetError(ENOTCONN);
        return std::string();
    }
    const auto deadline = DeadlineAfter(timeout_ms);
    int fd = -1;
    std::string line;
    for (;;) {
        // Lines are short and bounded, so searching the unread part again
        // after each read costs little.
        const auto begin = pending_.begin() + ptrdiff_t(pending_pos_);
        const auto hit = std::search(begin, pending_.end(), terminator.begin(), terminator.end());
        if (hit != pending_.end()) {
            const size_t len = size_t(hit - begin);
            if (len > kMaxLineLength) {
                SetError(ENOBUFS);
                break;
            }
            line.assign(reinterpret_cast<const char *>(pending_.data() + pending_pos_), len);
            pending_pos_ += len + terminator.size();
            if (pending_pos_ == pending_.size()) {
                pending_.clear();
                pending_pos_ = 0;
            }
            break;
        }
        // With no terminator found, an unread part longer than the limit plus the terminator can
        // hold no acceptable line. With "\r\n", more than 16386 bytes fails.
        if (pending_.size() - pending_pos_ > kMaxLineLength + terminator.size()) {
            SetError(ENOBUFS);
            break;
        }
        // The descriptor is acquired only when the buffer lacks a line, is held across fills, and
        // is released once at the end.
        if (fd < 0) {
            fd = Acquire();
            if (fd < 0) break;
        }
        if (!FillBuffer(fd, MsLeft(deadline))) break;
    }
    if (fd >= 0) Release();
    return line;
}

std::string BlockSocket::RecvPacket(int timeout_ms)
{
    ResetLastError();
    if (closed_.load()) {
        SetError(ENOTCONN);
        return std::string();
    }
    std::string out;
    // The wire is read only when nothing is buffered. Otherwise everything buffered is returned
    // without waiting.
    if (pending_pos_ == pending_.size()) {
        const int fd = Acquire();
        if (fd < 0) return out;
        const bool filled = FillBuffer(fd, timeout_ms);
        Release();
        if (!filled) return out;
    }
    out.assign(reinterpret_cast<const char *>(pending_.data() + pending_pos_), pending_.size() - pending_pos_);
    pending_.clear();
    pending_pos_ = 0;
    return out;
}

bool BlockSocket::CanRead(int timeout_ms)
{
    ResetLastError();
    if (closed_.load()) {
        SetError(ENOTCONN);
        return false;
    }
    if (pending_pos_ < pending_.size()) return true;
    const int fd = Acquire();
    if (fd < 0) return false;
    const int r = WaitFor(fd, POLLIN, timeout_ms);
    bool ready = false;
    // A shutdown from another thread also wakes poll, so closed_ decides before readiness.
    if (closed_.load())
        SetError(ENOTCONN);
    else
        ready = r > 0;
    Release();
    return ready;
}

bool BlockSocket::CanWrite(int timeout_ms)
{
    ResetLastError();
    const int fd = Acquire();
    if (fd < 0) return false;
    const int r = WaitFor(fd, POLLOUT, timeout_ms);
    bool ready = false;
    if (closed_.load()) {
        SetError(ENOTCONN);
    } else if (r > 0 && (r & (POLLERR | POLLHUP | POLLNVAL))) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = EPIPE;
        SetError(err);
    } else {
        ready = r > 0;
    }
    Release();
    return ready;
}

std::string BlockSocket::GetRemoteSinIP()
{
    const int fd = Acquire();
    if (fd < 0) return std::string();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    Release();
    return text;
}

int BlockSocket::GetRemoteSinPort()
{
    const int fd = Acquire();
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    Release();
    return port;
}

std::string BlockSocket::ErrorText(int code)
{
    if (code == 0) return "OK";
    char buf[256];
    // This relies on the GNU form of strerror_r, which returns a char pointer that is either buf
    // or a static string.
    return ::strerror_r(code, buf, sizeof buf);
}

}  // namespace orvane
