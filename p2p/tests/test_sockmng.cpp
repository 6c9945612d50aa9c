// Socket side of the manager: connect completion, read callbacks and the idle
// notice, interest removal, and queued stream sends.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "pelk_taskmng_internal.h"

namespace {

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

template <class Pred>
bool WaitFor(Pred pred, int timeout_ms)
{
    uint32_t start = pelk_platform_NowMs();
    while (!pred()) {
        if (pelk_platform_NowMs() - start > static_cast<uint32_t>(timeout_ms)) return false;
        SleepMs(5);
    }
    return true;
}

struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<int> fd{-1};
    std::atomic<unsigned> kind{99};
    std::atomic<int> status{12345};
};

int LogCallback(int fd, unsigned int kind, int status, void *arg)
{
    CallbackLog *l = static_cast<CallbackLog *>(arg);
    l->fd = fd;
    l->kind = kind;
    l->status = status;
    ++l->calls;
    return 0;
}

// A loopback listener on an ephemeral port.
struct Listener {
    int fd = -1;
    sockaddr_in addr{};
    Listener()
    {
        fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return;
        socklen_t len = sizeof(addr);
        pelk_Sock_getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        pelk_Sock_Listen(fd, PELK_SOCK_TCP, 16);
    }
    ~Listener() { close(fd); }
};

class SockMng : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pelk_SockTaskMng_Init(), 0); }
    void TearDown() override { pelk_SockTaskMng_DeInit(); }
};

TEST_F(SockMng, NonBlockingConnectCompletesThroughCallback)
{
    Listener l;
    CallbackLog log;
    int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &l.addr, LogCallback, &log), 1);
    ASSERT_TRUE(WaitFor([&] { return log.calls > 0; }, 10000));
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.fd, fd);
    EXPECT_EQ(log.kind, 1u);
    EXPECT_EQ(log.status, 0);
    // Connect interest was the only interest: the socket is no longer registered.
    EXPECT_EQ(pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL), -1);
    close(fd);
}

TEST_F(SockMng, ConnectToClosedPortReportsFailure)
{
    sockaddr_in addr{};
    {
        Listener unused;  // take a free port, then close it
        addr = unused.addr;
    }
    CallbackLog log;
    int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
    ASSERT_GE(fd, 0);
    int rc = pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &addr, LogCallback, &log);
    if (rc == 1) {
        ASSERT_TRUE(WaitFor([&] { return log.calls > 0; }, 10000));
        EXPECT_EQ(log.status, ECONNREFUSED);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log.calls, 0);
    }
    close(fd);
}

TEST_F(SockMng, CompletionWithoutReadableSocketErrorIsAFailure)
{
    // getsockopt(SO_ERROR) fails on a pipe: the completion must not claim success.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    CallbackLog log;
    pelk_SockMng_AddToCBFunc(p[1], 1, PELK_FD_CONNECT, LogCallback, &log);
    ASSERT_TRUE(WaitFor([&] { return log.calls > 0; }, 10000));
    EXPECT_EQ(log.status, ENOTSOCK);
    EXPECT_EQ(pelk_SockMng_Remove(p[1], PELK_FD_REMOVE_ALL), -1);

    // The same through the direct call, on a descriptor closed under it.
    CallbackLog closed;
    pelk_SockMng_AddToCBFunc(p[0], 1, PELK_FD_CONNECT, LogCallback, &closed);
    close(p[0]);
    close(p[1]);
    pelk_SockMng_ActFdSend(p[0]);
    EXPECT_GE(closed.calls, 1);
    EXPECT_NE(closed.status, 0);
}

TEST(SockConnect, BlockingConnectCallsBackBeforeReturning)
{
    Listener l;
    CallbackLog log;
    int fd = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pelk_Sock_Connect(fd, PELK_SOCK_TCP, 0, &l.addr, LogCallback, &log), 1);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, 0);
    EXPECT_EQ(pelk_Sock_Connect(fd, PELK_SOCK_UDP, 0, &l.addr, LogCallback, &log), -1);
    close(fd);
}

struct ReadLog {
    std::atomic<int> data{0};
    std::atomic<int> idle{0};
    std::atomic<int> writes{0};
};

int OnRead(int fd, unsigned int, int status, void *arg)
{
    ReadLog *l = static_cast<ReadLog *>(arg);
    if (status == -1) {
        ++l->idle;
        return 0;
    }
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) l->data += static_cast<int>(n);
    return 0;
}

int OnWrite(int, unsigned int, int, void *arg)
{
    ++static_cast<ReadLog *>(arg)->writes;
    return 0;
}

TEST_F(SockMng, ReadCallbackThenOneIdleNotice)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ReadLog log;
    pelk_SockMng_AddToCBFunc(sv[0], 0, PELK_FD_READ, OnRead, &log);
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    ASSERT_TRUE(WaitFor([&] { return log.data == 5 && log.idle > 0; }, 10000));
    SleepMs(1200);  // further idle waits: no new reads, so no new notice
    EXPECT_EQ(log.idle, 1);
    EXPECT_EQ(pelk_SockMng_Remove(sv[0], PELK_FD_REMOVE_ALL), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(SockMngDirect, RemovingConnectInterestKeepsReadInterest)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ReadLog log;
    pelk_SockMng_AddToCBFunc(sv[0], 1, PELK_FD_READ, OnRead, &log);
    pelk_SockMng_AddToCBFunc(sv[0], 1, PELK_FD_CONNECT, OnWrite, &log);
    EXPECT_EQ(pelk_SockMng_Remove(sv[0], PELK_FD_CONNECT), -1);  // read interest remains
    EXPECT_EQ(pelk_SockMng_ActFdSend(sv[0]), 0);                 // no write callback any more
    EXPECT_EQ(log.writes, 0);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    pelk_SockMng_ActFdRecv(sv[0]);
    EXPECT_EQ(log.data, 3);
    EXPECT_EQ(pelk_SockMng_Remove(sv[0], PELK_FD_READ), 0);  // last interest: removed whole
    EXPECT_EQ(pelk_SockMng_Remove(sv[0], PELK_FD_REMOVE_ALL), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST(TcpSend, RefusedCallsWriteNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    std::vector<char> data(1447, 'x');
    struct {
        const char *what;
        uint32_t kind;
        const void *data;
        int length;
    } cases[] = {
        {"over 1446 bytes", 1, data.data(), 1447},
        {"null data", 1, nullptr, 10},
        {"empty", 1, data.data(), 0},
        {"unknown send kind", 2, data.data(), 10},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pelk_SockMng_TcpSend(sv[0], c.kind, c.data, c.length), -1) << c.what;
        char b;
        EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1) << c.what;
    }
    EXPECT_EQ(pelk_SockMng_TcpSend(sv[0], 1, data.data(), 1446), 1446);
    close(sv[0]);
    close(sv[1]);
}

// A connected loopback TCP pair with small buffers, both ends non-blocking.
struct TcpPair {
    int a = -1, b = -1;
    TcpPair()
    {
        Listener l;
        a = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
        int small = 4096;
        setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        if (connect(a, reinterpret_cast<sockaddr *>(&l.addr), sizeof(l.addr)) != 0) return;
        b = pelk_Sock_Accept(l.fd, PELK_SOCK_TCP, nullptr, nullptr);
        fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    }
    ~TcpPair()
    {
        close(a);
        close(b);
    }
};

TEST_F(SockMng, PartialSendIsQueuedAndCompleted)
{
    TcpPair p;
    ASSERT_GE(p.b, 0);
    // Fill the path until the kernel refuses more.
    std::string expected;
    std::vector<char> chunk(1000);
    for (int i = 0; i < 100000; ++i) {
        for (auto &c : chunk) c = static_cast<char>('A' + i % 26);
        ssize_t n = send(p.a, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        expected.append(chunk.data(), static_cast<size_t>(n));
    }

    // The reader drains slowly, so space comes back in small pieces and
    // sooner or later a 1446-byte send goes out only in part.
    std::atomic<bool> stop{false};
    std::string received;  // the reader's until it is joined
    std::atomic<size_t> received_size{0};
    std::atomic<uint64_t> rounds{0};
    std::thread reader([&] {
        char buf[300];
        while (!stop) {
            ssize_t n = recv(p.b, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
                received_size += static_cast<size_t>(n);
            }
            ++rounds;
            SleepMs(2);
        }
    });
    // Everything the kernel took from the sender has reached the reader:
    // nothing in either socket, and a whole round of the reader since.
    auto settled = [&] {
        int out = -1, in = -1;
        if (ioctl(p.a, SIOCOUTQ, &out) != 0 || ioctl(p.b, FIONREAD, &in) != 0 || out != 0 || in != 0) return false;
        const uint64_t r0 = rounds;
        return WaitFor([&] { return rounds >= r0 + 2; }, 20000);
    };

    bool queued = false;
    std::vector<char> msg(1446);
    uint32_t start = pelk_platform_NowMs();
    for (int seq = 0; !queued && pelk_platform_NowMs() - start < 20000;) {
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(seq * 7 + i);
        int r = pelk_SockMng_TcpSend(p.a, 1, msg.data(), static_cast<int>(msg.size()));
        if (r == 1446) {
            expected.append(msg.data(), msg.size());
            ++seq;
            continue;
        }
        {
            // The manager is held out (its lock) from the look at the queue to
            // the second send: woken at once, it could otherwise send the rest
            // in between, and the second send would rightly go out.
            PelkLockGuard hold(*pelk_Mng().lock.load());
            if (pelk_TaskMng_SendsQueued() > 0) {
                // The rest sits in the queue: a second send must wait its turn.
                expected.append(msg.data(), msg.size());
                queued = true;
                EXPECT_EQ(pelk_SockMng_TcpSend(p.a, 1, msg.data(), 10), -1);
            }
        }
        if (!queued) {
            // Nothing went out, or a part did and the manager, woken at
            // once, sent the rest before the period was looked at (a loaded
            // host): once all that went out has arrived, the reader's count
            // tells the two apart.
            ASSERT_TRUE(WaitFor(settled, 20000));
            if (received_size > expected.size()) {
                expected.append(msg.data(), msg.size());
                ++seq;
            }
        }
    }
    ASSERT_TRUE(queued) << "no partial write happened";
    // The manager finishes the rest and the queue empties.
    ASSERT_TRUE(WaitFor([] { return pelk_TaskMng_SendsQueued() == 0; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return received_size >= expected.size(); }, 20000));
    stop = true;
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "stream differs";
}

}  // namespace
