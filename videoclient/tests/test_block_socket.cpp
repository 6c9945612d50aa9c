// The blocking socket over real loopback connections: line reads and the
// bytes that follow them, bounded waits, a close from another thread, and the
// exact bytes the frame writers put on the wire.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_socket.h"
#include "ws_client.h"
#include "ws_frame.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// A listening loopback socket and the server end of one accepted connection.
class Peer {
public:
    Peer()
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "listen: " << errno;
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~Peer()
    {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    const std::string &port() const { return port_; }

    // Connects the client and accepts its connection.
    void Connect(BlockSocket &sock)
    {
        sock.Connect("127.0.0.1", port_);
        ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
        pollfd p{listen_fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void Send(const std::string &s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything the client sends until it has sent n bytes (or 10 s pass).
    Bytes Receive(size_t n)
    {
        Bytes out;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (out.size() < n && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            uint8_t buf[65536];
            const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            if (k <= 0) break;
            out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
    void Hangup()
    {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    std::string port_;
};

long MsSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(BlockSocket, LinesSplitOverReadsAndBytesAfterThem)
{
    Peer peer;
    BlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));
    EXPECT_EQ(sock.GetRemoteSinIP(), "127.0.0.1");
    EXPECT_EQ(std::to_string(sock.GetRemoteSinPort()), peer.port());

    std::thread writer([&] {
        peer.Send("HTTP/1.1 101 OK\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.Send("\nA: b\r\n\r\n\x82\x03x");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.Send("yz");
    });
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "HTTP/1.1 101 OK");
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "A: b");
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "");
    EXPECT_EQ(sock.LastError(), 0);
    // What came with the head is served first, then the wire.
    EXPECT_TRUE(sock.CanRead(0));
    uint64_t len = 0;
    uint8_t op = 0;
    ASSERT_EQ(ReadWebSocketHead(sock, len, op), 0);
    EXPECT_EQ(op, kWsBinary);
    ASSERT_EQ(len, 3u);
    char payload[3];
    ASSERT_EQ(ReadExact(sock, payload, 3), 0);
    EXPECT_EQ(std::string(payload, 3), "xyz");
    writer.join();

    // A reply body is whatever one receive brings after the head.
    peer.Send("HTTP/1.0 200 OK\r\n\r\n{\"error\":0}");
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "HTTP/1.0 200 OK");
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "");
    EXPECT_EQ(sock.RecvPacket(2000), "{\"error\":0}");
    peer.Send("more");
    EXPECT_EQ(sock.RecvPacket(2000), "more");
    EXPECT_EQ(sock.RecvPacket(100), "");
    EXPECT_EQ(sock.LastError(), ETIMEDOUT);
}

TEST(BlockSocket, LineErrors)
{
    Peer peer;
    BlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));

    // A line that does not end in time.
    peer.Send("partial");
    auto t0 = Clock::now();
    EXPECT_EQ(sock.RecvTerminated(300, "\r\n"), "");
    EXPECT_EQ(sock.LastError(), ETIMEDOUT);
    EXPECT_GE(MsSince(t0), 250);
    EXPECT_LT(MsSince(t0), 5000);

    // A line longer than any reply head: refused without waiting for its end.
    peer.Send(std::string(BlockSocket::kMaxLineLength + 100, 'a'));
    EXPECT_EQ(sock.RecvTerminated(5000, "\r\n"), "");
    EXPECT_EQ(sock.LastError(), ENOBUFS);

    // The peer goes away.
    BlockSocket other;
    Peer peer2;
    ASSERT_NO_FATAL_FAILURE(peer2.Connect(other));
    peer2.Hangup();
    EXPECT_EQ(other.RecvTerminated(5000, "\r\n"), "");
    EXPECT_EQ(other.LastError(), ECONNRESET);
}

TEST(BlockSocket, ConnectFailures)
{
    BlockSocket sock;
    int port;
    {
        Peer gone;  // a port that nobody listens on any more
        port = std::stoi(gone.port());
    }
    sock.Connect("127.0.0.1", std::to_string(port));
    EXPECT_EQ(sock.LastError(), ECONNREFUSED);
    for (const char *bad : {"", "0", "65536", "80x", "-1"}) {
        sock.Connect("127.0.0.1", bad);
        EXPECT_EQ(sock.LastError(), EINVAL) << bad;
    }
    // Every operation on a socket that is not connected fails at once.
    char c;
    EXPECT_EQ(sock.RecvBuffer(&c, 1), 0u);
    EXPECT_EQ(sock.LastError(), ENOTCONN);
    EXPECT_FALSE(sock.CanRead(1000));
    EXPECT_EQ(sock.LastError(), ENOTCONN);
    EXPECT_NE(WriteSoup(sock, "x", nullptr, 0), 0);
}

TEST(BlockSocket, ConnectToAFullBacklogIsBounded)
{
    // A listener that never accepts: once its queue is full, further
    // handshakes go unanswered.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));

    std::vector<std::unique_ptr<BlockSocket>> fillers;
    int err = 0;
    for (int i = 0; i < 16 && err != ETIMEDOUT; ++i) {
        fillers.push_back(std::make_unique<BlockSocket>());
        fillers.back()->SetConnectTimeout(300);
        const auto t0 = Clock::now();
        fillers.back()->Connect("127.0.0.1", port);
        err = fillers.back()->LastError();
        EXPECT_LT(MsSince(t0), 5000);
    }
    EXPECT_EQ(err, ETIMEDOUT);
    ::close(lfd);
}

TEST(BlockSocket, SilentPeerBoundsEveryWait)
{
    Peer peer;
    BlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));
    sock.SetRecvTimeout(300);

    EXPECT_FALSE(sock.CanRead(50));
    EXPECT_EQ(sock.LastError(), 0);  // a plain time-out is no error

    peer.Send(std::string("\x82\x64", 2) + "0123456789");  // 100 bytes announced, 10 sent
    uint64_t len = 0;
    uint8_t op = 0;
    ASSERT_EQ(ReadWebSocketHead(sock, len, op), 0);
    ASSERT_EQ(len, 100u);
    std::vector<uint8_t> payload(len);
    const auto t0 = Clock::now();
    EXPECT_EQ(ReadExact(sock, payload.data(), payload.size()), ETIMEDOUT);
    EXPECT_LT(MsSince(t0), 5000);
}

TEST(BlockSocket, CloseFromAnotherThreadWakesTheReader)
{
    Peer peer;
    BlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));

    // Blocked in a read with a long time-out, and in the idle-wait loop the
    // stream clients run while a stop closes the socket and clears its error.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));  // the socket is reusable
        }
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sock.CloseSocket();
            if (round == 1) sock.ResetLastError();
        });
        const auto t0 = Clock::now();
        int err = 0;
        if (round == 0) {
            char c;
            EXPECT_EQ(sock.RecvBuffer(&c, 1), 0u);
            err = sock.LastError();
        } else {
            // A clear racing the wake-up is caught by the next round.
            for (int waits = 0; waits < 1000 && err == 0; ++waits) {
                EXPECT_FALSE(sock.CanRead(20));
                err = sock.LastError();
            }
        }
        EXPECT_EQ(err, ENOTCONN);
        EXPECT_LT(MsSince(t0), 5000);
        stopper.join();
        EXPECT_FALSE(sock.CanRead(0));
        EXPECT_EQ(sock.LastError(), ENOTCONN);
    }
}

TEST(BlockSocket, FrameWritersPutExactBytesOnTheWire)
{
    const std::string text43(43, 't');
    const std::string text10 = "0123456789";
    Bytes data200(200);
    for (size_t i = 0; i < data200.size(); ++i) data200[i] = uint8_t(i);

    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char *name;
        std::string text;
        const Bytes *data;
        Bytes wire;
    } cases[] = {
        {"43-byte text", text43, nullptr, cat({{0x82, 44}, Bytes(text43.begin(), text43.end()), {0}})},
        {"10-byte text and 200 bytes", text10, &data200,
         cat({{0x82, 126, 0x00, 0xD3}, Bytes(text10.begin(), text10.end()), {0}, data200})},
        {"empty text drops the data", "", &data200, {0x82, 0x00}},
        {"text longer than 1023 bytes", std::string(1500, 'L'), nullptr,
         cat({{0x82, 126, 0x05, 0xDD}, Bytes(1500, 'L'), {0}})},
    };
    for (const auto &c : cases) {
        Peer peer;
        BlockSocket sock;
        ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));
        EXPECT_EQ(WriteSoup(sock, c.text, c.data ? c.data->data() : nullptr, c.data ? c.data->size() : 0), 0) << c.name;
        EXPECT_EQ(peer.Receive(c.wire.size()), c.wire) << c.name;
    }

    Peer peer;
    BlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(peer.Connect(sock));
    EXPECT_EQ(WriteWebSocketHead(sock, 70000), 0);
    EXPECT_EQ(peer.Receive(10), (Bytes{0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}));
}

}  // namespace
