/*
 * Opens one IPv4 datagram socket on a port chosen by the system, plus a pipe, and runs a thread
 * that waits on both with poll. Each datagram is read into a stack buffer, followed by a zero
 * byte, and handed to the current unknown-packet sink, which is read under sinkLock_ and called
 * outside it. stopReceive writes one byte into the pipe, which ends the thread's loop, then joins
 * the thread unless the caller is that thread. GetSockFd and the destructor both stop reception
 * this way. After GetSockFd the socket belongs to the caller, so the destructor leaves it open.
 */
#include "TransferUdp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cross_log.h"
#include "cross_socket.h"

TransferUdp::TransferUdp()
{
    // When socket fails, fd_ stays -1 and no thread starts, so DSendData, GetSockFd and LocalPort
    // all report failure.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ZLOG_TRACE("RUDPTRANSFER: create socket failed");
        return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Address and port zero let the system pick the local port; LocalPort reads it back.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    int size = 102400;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // On failure no receive thread starts: datagrams are never delivered, but DSendData still
    // sends.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        ZLOG_TRACE("Something bad::create RudpTopHalf rcv thread!!");
        return;
    }
    // The thread starts last, once fd_ and wake_ hold the descriptors that receive polls.
    thread_ = std::thread([this] { receive(); });
    ZLOG_TRACE("TransferUdp[%p]", static_cast<void *>(this));
}

TransferUdp::~TransferUdp()
{
    stopReceive();
    // Destroying a joinable std::thread calls std::terminate. stopReceive skips the join on the
    // receive thread itself, so the thread is detached here instead.
    if (thread_.joinable()) thread_.detach();    // destroyed from inside its own sink call
    if (fd_ >= 0 && !taken_.load()) close(fd_);  // nobody took it
    for (int f : wake_)
        if (f >= 0) close(f);
    ZLOG_TRACE("~TransferUdp[%p]", static_cast<void *>(this));
}

void TransferUdp::SetUnknowPackSink(TransferUnknowPackSink *sink)
{
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> hold(sinkLock_);
    sink_ = sink;
}

int TransferUdp::DSendData(char *data, unsigned long length, const char *host, unsigned short port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd_ < 0 || host == nullptr || inet_pton(AF_INET, host, &to.sin_addr) != 1) return -1;
    ssize_t n = sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return n < 0 ? -1 : static_cast<int>(n);
}

int TransferUdp::GetSockFd()
{
    if (fd_ < 0) return -1;
    // Reception stops before the socket is handed out, so the receive thread never reads datagrams
    // meant for the new owner.
    stopReceive();
    taken_.store(true);
    return fd_;
}

void TransferUdp::stopReceive()
{
    if (wake_[1] >= 0) {
        char c = 0;
        // The byte is never read back, so the pipe stays readable and every later poll in receive
        // returns at once.
        if (write(wake_[1], &c, 1) < 0) ZLOG_ERROR("TransferUdp stop: %s", strerror(errno));
    }
    // A thread cannot join itself. When this is called from inside the sink, the loop ends at its
    // next poll instead.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

unsigned short TransferUdp::LocalPort() const { return fd_ >= 0 ? QvGetSockPort(fd_) : 0; }

void TransferUdp::receive()
{
    // One byte more than the largest datagram: the zero after the data.
    char buf[kMaxDatagram + 1];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The pipe is checked before the socket, so a datagram that arrives together with the stop
        // request is not delivered.
        if (p[1].revents != 0) break;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Reads at most kMaxDatagram bytes, keeping one byte for the terminator. MSG_DONTWAIT
        // turns a poll that woke without data into EAGAIN, which just polls again.
        ssize_t n = recvfrom(fd_, buf, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        if (n == 0) continue;
        buf[n] = '\0';
        TransferUnknowPackSink *sink;
        {
            std::lock_guard<std::mutex> hold(sinkLock_);
            sink = sink_;
        }
        // The sink is called without sinkLock_, so it may call SetUnknowPackSink itself without
        // deadlock.
        sink->OnUnknowPack(reinterpret_cast<sockaddr *>(&from), buf, static_cast<unsigned>(n));
    }
    ZLOG_TRACE("CRawUdpTransferRecvThread: exit!");
}
