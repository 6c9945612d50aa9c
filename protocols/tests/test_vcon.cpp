// Virtual connections of kind 0 against a loopback TCP echo server standing
// in for a device's bubble port: the table's limit, pieces of received data,
// ends by the peer, by a destroy from inside a delivery and by a removed
// sink; and the factory of both kinds.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Soup.h"
#include "VconOverBubble.h"
#include "loopback.h"

namespace {

// Every wait in this file is bounded by this value in milliseconds. AwaitGone also uses it as its
// number of 1 ms tries, so that wait lasts at least 30 seconds before it gives up.
const int kHangMs = 30000;

// Echoes every connection on a thread of its own; a connection that sends
// "bye" is closed by the server. Counts the connections that ended.
class EchoServer {
public:
    EchoServer()
    {
        // The port is filled in before the acceptor thread starts, so Address() can be used as
        // soon as the constructor returns.
        fd_ = zt::BindLoopback(SOCK_STREAM, &port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                // accept fails once the destructor shuts fd_ down. That failure is the only way
                // out of this loop, so acceptor_ can be joined.
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // conns_ and threads_ are filled under lock_ because the destructor walks conns_
                // under the same lock.
                std::lock_guard<std::mutex> hold(lock_);
                conns_.push_back(c);
                threads_.emplace_back([this, c] { Serve(c); });
            }
        });
    }
    ~EchoServer()
    {
        // The acceptor has to be woken and joined first. After that, no new connection or thread
        // can be added while the lists are walked.
        shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Shutting each connection down wakes its Serve thread from recv, so the joins below
            // return even for connections the client still holds open.
            for (int c : conns_) shutdown(c, SHUT_RDWR);
        }
        for (auto &t : threads_) t.join();
        // Descriptors are closed only after every Serve thread has been joined, so no thread can
        // still be using a descriptor number that gets reused.
        for (int c : conns_) close(c);
        close(fd_);
    }
    // The device's address record: IPv4 and port, network byte order.
    std::vector<unsigned char> Address() const
    {
        // Six bytes: the IPv4 address, then the port, both big-endian. For example, port 8080
        // (0x1F90) gives 0x1F at a[4] and 0x90 at a[5].
        std::vector<unsigned char> a(6);
        uint32_t ip = htonl(INADDR_LOOPBACK);
        uint16_t port = htons(port_);
        memcpy(&a[0], &ip, 4);
        memcpy(&a[4], &port, 2);
        return a;
    }
    bool WaitEnded(int n, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        // ended_ counts every connection that has ended since construction, so callers pass a
        // running total, such as 101 after 100 connections plus one replacement.
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ended_ >= n; });
    }
    int ended()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return ended_;
    }

private:
    void Serve(int c)
    {
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
            // "bye" ends the connection only when a single recv returns exactly those three bytes.
            // If it arrives together with other data, it is echoed like anything else.
            if (n == 3 && memcmp(buf, "bye", 3) == 0) break;
            if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        // This only shuts the connection down; the descriptor stays listed in conns_ and is closed
        // by the destructor.
        shutdown(c, SHUT_RDWR);
        std::lock_guard<std::mutex> hold(lock_);
        ++ended_;
        cv_.notify_all();
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
    int ended_ = 0;
};

// Keeps what arrives; can run an action inside a delivery.
class Sink : public VconSink {
public:
    void OnVconRecv(int id, void *data, unsigned long length) override
    {
        // The action runs before the lock is taken and before anything is stored. A destroy made
        // inside it therefore runs mid-delivery, and the delivered bytes are still recorded
        // afterwards.
        if (action) action(id);
        std::lock_guard<std::mutex> hold(lock);
        // Each delivery's length is kept separately, so tests can check how the data was split.
        pieces.push_back(length);
        bytes.append(static_cast<char *>(data), length);
        cv.notify_all();
    }
    bool WaitBytes(size_t n, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return bytes.size() >= n; });
    }
    std::function<void(int)> action;
    std::mutex lock;
    std::condition_variable cv;
    std::vector<unsigned long> pieces;
    std::string bytes;
};

int OpenFds()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// Sends until the connection is found gone (its thread ended), within a bound.
bool AwaitGone(VconOverBubble &v, int id)
{
    // Each try is a zero-length send. A nonzero answer means the instance no longer accepts the
    // id.
    for (int i = 0; i < kHangMs; ++i) {
        if (v.VconSend(id, "", 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(VconOverBubble, AHundredAtOnceAndNoMore)
{
    EchoServer server;
    std::vector<unsigned char> address = server.Address();
    VconOverBubble v;
    std::vector<int> ids;
    for (int i = 0; i < 100; ++i) {
        int id = v.VconCreate("spook", address.data());
        ASSERT_GE(id, 0) << i;
        ids.push_back(id);
    }
    // The 101st create is refused with -1 while all 100 are open.
    EXPECT_EQ(-1, v.VconCreate("spook", address.data()));
    // Destroying one connection frees a slot, so the next create succeeds.
    EXPECT_EQ(0, v.VconDestroy(ids[37]));
    int again = v.VconCreate("spook", address.data());
    EXPECT_GE(again, 0);
    ids[37] = again;
    for (int id : ids) EXPECT_EQ(0, v.VconDestroy(id));
    // 101 connections ended: the first 100, including the destroyed 38th, plus its replacement.
    EXPECT_TRUE(server.WaitEnded(101));
}

TEST(VconOverBubble, DataArrivesInPiecesOfAtMost10240Bytes)
{
    EchoServer server;
    std::vector<unsigned char> address = server.Address();
    Sink sink;
    VconOverBubble v;
    v.SetVconSink(&sink);
    int id = v.VconCreate("echo", address.data());
    ASSERT_GE(id, 0);
    std::string data(25000, '\0');
    // The i/251 term shifts the byte pattern every 251 bytes, so a piece delivered in the wrong
    // place would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 251);
    ASSERT_EQ(0, v.VconSend(id, data.data(), data.size()));
    ASSERT_TRUE(sink.WaitBytes(data.size()));
    EXPECT_TRUE(sink.bytes == data);
    // 25000 bytes in pieces of at most 10240 need at least ceil(25000 / 10240) = 3 deliveries.
    EXPECT_GE(sink.pieces.size(), 3u);
    for (unsigned long n : sink.pieces) EXPECT_LE(n, 10240u);
    EXPECT_EQ(0, v.VconDestroy(id));
}

TEST(VconOverBubble, EndsByThePeerByADestroyInsideADeliveryAndByARemovedSink)
{
    EchoServer server;
    std::vector<unsigned char> address = server.Address();
    Sink sink;
    VconOverBubble v;
    v.SetVconSink(&sink);

    // The peer closes: a later destroy answers 0 at once.
    int closedByPeer = v.VconCreate("a", address.data());
    ASSERT_GE(closedByPeer, 0);
    // "bye" makes the server end this connection. AwaitGone then waits until VconOverBubble itself
    // notices that the connection ended.
    ASSERT_EQ(0, v.VconSend(closedByPeer, "bye", 3));
    ASSERT_TRUE(AwaitGone(v, closedByPeer));
    // Destroying an id whose connection has already ended still answers 0.
    EXPECT_EQ(0, v.VconDestroy(closedByPeer));
    EXPECT_TRUE(server.WaitEnded(1));

    // Destroys from inside a delivery return: of the delivering connection
    // and of another one.
    int other = v.VconCreate("b", address.data());
    int self = v.VconCreate("c", address.data());
    ASSERT_GE(other, 0);
    ASSERT_GE(self, 0);
    std::atomic<int> destroyed{0};
    // The action runs on the delivering connection's thread. It destroys the other connection
    // first, then its own, and each destroy has to answer 0.
    sink.action = [&](int id) {
        if (id != self) return;
        destroyed += v.VconDestroy(other) == 0;
        destroyed += v.VconDestroy(self) == 0;
    };
    ASSERT_EQ(0, v.VconSend(self, "ping", 4));
    ASSERT_TRUE(sink.WaitBytes(4));
    EXPECT_EQ(2, destroyed.load());
    // Three ended so far: the "bye" connection, other and self.
    EXPECT_TRUE(server.WaitEnded(3));
    sink.action = nullptr;

    // Without a sink, the next data that arrives ends the connection.
    int last = v.VconCreate("d", address.data());
    ASSERT_GE(last, 0);
    // With the sink removed, the echoed "data" has nowhere to go; the server sees its fourth
    // connection end, and AwaitGone sees the id refused.
    v.SetVconSink(nullptr);
    ASSERT_EQ(0, v.VconSend(last, "data", 4));
    EXPECT_TRUE(server.WaitEnded(4));
    EXPECT_TRUE(AwaitGone(v, last));
    // Only the 4 bytes of "ping" ever reached the sink; nothing of "data" arrived after the sink
    // was removed.
    EXPECT_EQ(4u, sink.bytes.size());
}

TEST(VconOverBubble, FailedOpensAndTheDestructorLeaveNothingOpen)
{
    // The descriptor count is taken before, so the failed creates and the destructor must together
    // leave it unchanged.
    int fds = OpenFds();
    {
        unsigned short port = 0;
        int listener = zt::BindLoopback(SOCK_STREAM, &port);
        // Nothing listens on this port any more, so the create below is refused.
        close(listener);
        // Built by hand in the same layout as Address(), with the port's high byte first.
        unsigned char address[6] = {
            127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
        VconOverBubble v;
        EXPECT_EQ(-1, v.VconCreate("x", address));
        EXPECT_EQ(-1, v.VconCreate("x", nullptr));
        EXPECT_EQ(-1, v.VconSend(12345, "x", 1));  // not one of its connections
    }
    EXPECT_EQ(fds, OpenFds());
    EchoServer server;
    std::vector<unsigned char> address = server.Address();
    {
        VconOverBubble v;
        // Three connections are still open when the destructor runs; WaitEnded(3) shows that the
        // destructor ended each of them.
        for (int i = 0; i < 3; ++i) ASSERT_GE(v.VconCreate("x", address.data()), 0);
    }
    EXPECT_TRUE(server.WaitEnded(3));
}

TEST(VconFactory, Kinds)
{
    Vcon *bubble = CreateVconInstance(Vcon::VCON_OVER_BUBBLE, nullptr);
    ASSERT_NE(nullptr, dynamic_cast<VconOverBubble *>(bubble));
    // Destroying sets the caller's pointer to nullptr.
    DestroyVconInstance(Vcon::VCON_OVER_BUBBLE, &bubble);
    EXPECT_EQ(nullptr, bubble);

    SOUP soup;
    // For this kind, the factory hands back the SOUP passed in, seen as a Vcon, rather than a new
    // object; destroying it only clears the pointer, as the call on soup below shows.
    Vcon *inside = CreateVconInstance(Vcon::VCON_OVER_SOUP, &soup);
    EXPECT_EQ(static_cast<Vcon *>(&soup), inside);
    DestroyVconInstance(Vcon::VCON_OVER_SOUP, &inside);
    EXPECT_EQ(nullptr, inside);
    EXPECT_EQ(-1, soup.GetChannelCountMsg());  // still alive and usable

    // Kind 2 is neither kind: create returns nullptr and destroy leaves the pointer as it was.
    EXPECT_EQ(nullptr, CreateVconInstance(static_cast<Vcon::_enVconType>(2), &soup));
    Vcon *keep = &soup;
    DestroyVconInstance(static_cast<Vcon::_enVconType>(2), &keep);
    EXPECT_EQ(static_cast<Vcon *>(&soup), keep);
}

}  // namespace
