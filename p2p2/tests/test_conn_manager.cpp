// The connection manager: one shared manager, set-up and its failures,
// limits, descriptors above 1023, bounded TCP sends and the wait for room, a
// bad descriptor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "ozk_error.h"
#include "tconn_manager.h"
#include "wait.h"
#include "zolt_library_state.h"

namespace {

using cms::test::WaitFor;

// What the callbacks of one connection saw.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> data;
    std::string host;
    uint16_t port = 0;
    int ok = 0;
    int fail_reason = 0;

    bool waitFor(std::function<bool()> cond, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), cond);
    }
};

void onRecv(TConnection *, const char *host, uint16_t port_n, uint8_t *data, int len, void *user)
{
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> l(s->m);
    s->data.emplace_back(reinterpret_cast<char *>(data), (size_t)len);
    s->host = host;
    s->port = ntohs(port_n);
    s->cv.notify_all();
}
void onOk(TConnection *, void *user)
{
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> l(s->m);
    ++s->ok;
    s->cv.notify_all();
}
void onFail(TConnection *, int reason, void *user)
{
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> l(s->m);
    s->fail_reason = reason;
    s->cv.notify_all();
}

// A manager reference for the test.
struct Manager {
    TConnManager *m = nullptr;
    Manager() { EXPECT_EQ(0, TConnManager_create(&m)); }
    ~Manager()
    {
        if (m) TObject_decRef(&m->base);
    }
};

// A bound UDP connection on an ephemeral port, receiving into `seen`.
TConnection *boundUdp(TConnManager *m, Seen &seen, uint16_t *port_h)
{
    TConnection *c = nullptr;
    EXPECT_EQ(0, LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c));
    if (!c) return nullptr;
    LinuxTConnection_registerRecvMsgCb(c, onRecv, &seen);
    uint16_t port = 0;
    EXPECT_EQ(0, LinuxTConnection_setup(c, nullptr, &port, 0, onOk, &seen, onFail, &seen));
    *port_h = ntohs(port);
    return c;
}

// A TCP socket bound to an ephemeral loopback port; its address in *a.
int boundTcp(sockaddr_in *a)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *a;
    bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a);
    getsockname(fd, reinterpret_cast<sockaddr *>(a), &len);
    return fd;
}

void sendUdp(uint16_t port_h, const std::string &text)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_h);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

TEST(ConnManager, OneManagerSharedByReference)
{
    TConnManager *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, TConnManager_create(&a));
    ASSERT_EQ(0, TConnManager_create(&b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, a->base.refcount.load());
    // No process-wide signal handler: the stop wakes the thread through its eventfd.
    struct sigaction sa;
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_EQ(SIG_DFL, sa.sa_handler);
    LinuxConnMgr_setTimeout(a, 600000);  // a stop must not wait for this
    TObject_decRef(&a->base);
    TConnManager *again = TConnManager_get();
    EXPECT_EQ(a, again);
    TObject_decRef(&again->base);
    TObject_decRef(&b->base);  // the last one: thread joined at once
    EXPECT_EQ(nullptr, TConnManager_get());
}

TEST(ConnManager, UdpPortZeroIsLearntAndDatagramsArrive)
{
    Manager mgr;
    Seen seen;
    uint16_t port = 0;
    TConnection *c = boundUdp(mgr.m, seen, &port);
    ASSERT_NE(nullptr, c);
    EXPECT_NE(0, port);
    EXPECT_EQ(1, seen.ok);  // a UDP set-up succeeds at once
    int status = -1;
    LinuxTConnection_getStatus(c, &status);
    EXPECT_EQ(TCONN_STATUS_READY, status);
    sendUdp(port, "hello");
    ASSERT_TRUE(seen.waitFor([&] { return !seen.data.empty(); }));
    EXPECT_EQ("hello", seen.data[0]);
    EXPECT_EQ("::ffff:127.0.0.1", seen.host);  // dual-stack socket
    LinuxConnMgr_destroyConnection(mgr.m, c);
}

// A UDP socket on a port of the kernel's choice never shares it: with two
// ports to choose from, a third socket is refused rather than given one of
// them (datagrams for one socket would then reach the other).
TEST(ConnManager, PortsOfTheKernelsChoiceAreNeverShared)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(1);
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_EQ(0, ns.Run(0, {"sh", "-c", "echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range"}));
    Manager mgr;
    std::vector<TConnection *> conns;
    std::vector<uint16_t> ports;
    int refused = 0;
    std::thread t([&] {
        ASSERT_TRUE(cms::test::EnterNetns(ns.Name(0)));
        for (int i = 0; i < 3; ++i) {
            TConnection *c = nullptr;
            ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c));
            conns.push_back(c);
            uint16_t port = 0;
            if (LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr) == 0)
                ports.push_back(ntohs(port));
            else
                ++refused;
        }
    });
    t.join();
    for (TConnection *c : conns) LinuxConnMgr_destroyConnection(mgr.m, c);
    ASSERT_EQ(2u, ports.size());
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_EQ(1, refused);
}

// Datagrams that queue up while the handler is busy are taken many per read:
// each still reaches the callback with its own sender, inside one begin/end
// pair of the batch callback; a batched send of more than one system call's
// worth arrives whole.
struct Batches {
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false;
    int open = 0, begins = 0, ends = 0, outside = 0;
    std::vector<std::pair<std::string, uint16_t>> got;  // text and sender port
};

void onBatch(TConnection *, bool begin, void *user)
{
    Batches *b = static_cast<Batches *>(user);
    std::lock_guard<std::mutex> l(b->m);
    b->open += begin ? 1 : -1;
    ++(begin ? b->begins : b->ends);
    b->cv.notify_all();
}

void onBatchRecv(TConnection *, const char *, uint16_t port_n, uint8_t *data, int len, void *user)
{
    Batches *b = static_cast<Batches *>(user);
    std::unique_lock<std::mutex> l(b->m);
    b->outside += b->open != 1;
    b->got.emplace_back(std::string(reinterpret_cast<char *>(data), (size_t)len), ntohs(port_n));
    b->cv.notify_all();
    // The first datagram holds the handler until the rest have queued up.
    b->cv.wait_for(l, std::chrono::seconds(30), [&] { return b->gateOpen; });
}

TEST(ConnManager, QueuedDatagramsKeepTheirSendersAndBatchedSendsArriveWhole)
{
    Manager mgr;
    Batches b;
    TConnection *rx = nullptr, *tx = nullptr;
    ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &rx));
    LinuxTConnection_registerRecvMsgCb(rx, onBatchRecv, &b);
    LinuxTConnection_registerBatchCb(rx, onBatch, &b);
    uint16_t rxPort = 0, txPort = 0;
    ASSERT_EQ(0, LinuxTConnection_setup(rx, nullptr, &rxPort, 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &tx));
    ASSERT_EQ(0, LinuxTConnection_setup(tx, nullptr, &txPort, 0, nullptr, nullptr, nullptr, nullptr));

    // A plain socket as the second sender.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = rxPort;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto plain = [&](const std::string &t) {
        sendto(other, t.data(), t.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    plain("gate");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(b.m);
        return b.got.size() == 1;
    }));
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(other, reinterpret_cast<sockaddr *>(&me), &len);
    const uint16_t otherPort = ntohs(me.sin_port);

    // Rounds of 70 batched datagrams (two system calls each) then one plain one.
    const int kRounds = 2, kBatch = 70;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::string> text;
        for (int i = 0; i < kBatch; ++i) text.push_back("t" + std::to_string(r * kBatch + i));
        std::vector<const uint8_t *> data;
        std::vector<int> lens;
        for (const std::string &t : text) {
            data.push_back(reinterpret_cast<const uint8_t *>(t.data()));
            lens.push_back((int)t.size());
        }
        ASSERT_EQ(kBatch, LinuxTConnection_sendMessagesTo(tx, "127.0.0.1", rxPort, data.data(), lens.data(), kBatch));
        plain("p" + std::to_string(r));
    }
    const size_t total = 1 + kRounds * (kBatch + 1);
    {
        std::unique_lock<std::mutex> l(b.m);
        b.gateOpen = true;
        b.cv.notify_all();
        ASSERT_TRUE(b.cv.wait_for(l, std::chrono::seconds(30), [&] { return b.got.size() == total && b.open == 0; }))
            << b.got.size();
    }
    std::vector<int> fromTx;
    for (const auto &g : b.got) {
        ASSERT_GE(g.first.size(), 2u);
        const bool batched = g.first[0] == 't';
        EXPECT_EQ(batched ? ntohs(txPort) : otherPort, g.second) << g.first;
        if (batched) fromTx.push_back(atoi(g.first.c_str() + 1));
    }
    std::sort(fromTx.begin(), fromTx.end());
    ASSERT_EQ((size_t)kRounds * kBatch, fromTx.size());
    for (int i = 0; i < kRounds * kBatch; ++i) EXPECT_EQ(i, fromTx[(size_t)i]);
    // Everything after the gate was queued: fewer batches than datagrams.
    EXPECT_EQ(0, b.outside);
    EXPECT_EQ(b.begins, b.ends);
    EXPECT_LT(b.begins, (int)total / 4);
    close(other);
    LinuxConnMgr_destroyConnection(mgr.m, tx);
    LinuxConnMgr_destroyConnection(mgr.m, rx);
}

TEST(ConnManager, ReceiveSizeAttribute)
{
    TConnection *c = nullptr;
    ASSERT_EQ(0, TConnection_new(TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c));
    int v = 1541;
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &v));
    LinuxTConnection_getAttribute(c, TCONN_ATTR_RECV_SIZE, &v);
    EXPECT_EQ(1540, v);
    v = 1416;
    EXPECT_EQ(0, LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &v));
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, LinuxTConnection_setAttribute(c, 1, &v));
    c->held = 1540;
    EXPECT_EQ(TERROR_RECV_BUFFER_FULL, LinuxTConnection_keepRecvMessage(c));
    c->held = 0;
    TObject_decRef(&c->base);  // never set up: no descriptor to close
}

TEST(ConnManager, TheConnectionAfter1024IsRefused)
{
    Manager mgr;
    std::vector<TConnection *> all;
    for (int i = 0; i < TCONN_MAX_CONNECTIONS; ++i) {
        TConnection *c = nullptr;
        ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_CLIENT, &c)) << i;
        all.push_back(c);
    }
    TConnection *extra = nullptr;
    EXPECT_EQ(-17826171, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_CLIENT, &extra));
    EXPECT_EQ(TERROR_BAD_PROTOCOL, LinuxConnMgr_createNewConnection(mgr.m, 7, TCONN_ROLE_CLIENT, &extra));
    LinuxConnMgr_destroyConnection(mgr.m, all.back());
    all.pop_back();
    EXPECT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_CLIENT, &extra));
    all.push_back(extra);
    for (TConnection *c : all) LinuxConnMgr_destroyConnection(mgr.m, c);
}

TEST(ConnManager, TcpConnectToAClosedPortFailsWithReasonRefused)
{
    // A port that was just free: nothing listens there.
    sockaddr_in a;
    close(boundTcp(&a));

    Manager mgr;
    Seen seen;
    TConnection *c = nullptr;
    ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c));
    uint16_t port = a.sin_port;
    int r = LinuxTConnection_setup(c, "127.0.0.1", &port, 0, onOk, &seen, onFail, &seen);
    ASSERT_TRUE(r == 0 || r == tos_convert_error(ECONNREFUSED)) << r;
    ASSERT_TRUE(seen.waitFor([&] { return seen.fail_reason != 0; }));
    EXPECT_EQ(TCONN_FAIL_REFUSED, seen.fail_reason);
    EXPECT_EQ(0, seen.ok);
    int status = 0;
    LinuxTConnection_getStatus(c, &status);
    EXPECT_EQ(TCONN_STATUS_SETUP_FAILED, status);
    LinuxConnMgr_destroyConnection(mgr.m, c);
}

TEST(ConnManager, TcpConnectWithoutRouteFailsWithReasonUnreachable)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(1);  // loopback only: no route to anywhere else
    ASSERT_TRUE(ns.ok()) << ns.error();
    Manager mgr;
    Seen seen;
    int r = 0;
    std::thread t([&] {
        int fd = open(("/var/run/netns/" + ns.Name(0)).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
        close(fd);
        TConnection *c = nullptr;
        ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c));
        uint16_t port = htons(80);
        r = LinuxTConnection_setup(c, "10.77.0.1", &port, 0, onOk, &seen, onFail, &seen);
        LinuxConnMgr_destroyConnection(mgr.m, c);
    });
    t.join();
    EXPECT_EQ(tos_convert_error(ENETUNREACH), r);
    EXPECT_EQ(TCONN_FAIL_UNREACHABLE, seen.fail_reason);
}

TEST(ConnManager, DescriptorsAbove1023AreServed)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max;
    lim.rlim_cur = 2048;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    std::vector<int> fill;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd <= 1100; fd = open("/dev/null", O_RDONLY))
        fill.push_back(fd);
    {
        Manager mgr;
        Seen seen;
        uint16_t port = 0;
        TConnection *c = boundUdp(mgr.m, seen, &port);
        ASSERT_NE(nullptr, c);
        EXPECT_GT(c->sock.load(), 1023);
        sendUdp(port, "high");
        EXPECT_TRUE(seen.waitFor([&] { return !seen.data.empty(); }));
        LinuxConnMgr_destroyConnection(mgr.m, c);
    }
    for (int fd : fill) close(fd);
}

TEST(ConnManager, InvalidDescriptorIsDroppedAndOthersServed)
{
    Manager mgr;
    Seen bad_seen, good_seen;
    uint16_t bad_port = 0, good_port = 0;
    TConnection *bad = boundUdp(mgr.m, bad_seen, &bad_port);
    TConnection *good = boundUdp(mgr.m, good_seen, &good_port);
    ASSERT_TRUE(bad && good);
    // Its descriptor closed behind the manager's back: the next wait finds
    // it invalid, drops it and goes on.
    close(bad->sock.load());
    TConnManager_wake(mgr.m);
    EXPECT_TRUE(WaitFor([&] { return mgr.m->dropped_fds.load() >= 1; }, 10000, 5));
    bad->sock = -1;  // closed once only: the number may be someone else's now
    sendUdp(good_port, "still here");
    EXPECT_TRUE(good_seen.waitFor([&] { return !good_seen.data.empty(); }));
    LinuxConnMgr_destroyConnection(mgr.m, bad);
    LinuxConnMgr_destroyConnection(mgr.m, good);
}

TEST(ConnManager, TcpSendsCompletePartialSendsGiveUpWithoutRoomAndWaitForIt)
{
    sockaddr_in a;
    int lfd = boundTcp(&a);
    // A fixed receive buffer: the host's autotuning may allow one larger
    // than the 16 MiB sent below, and then nothing would ever block.
    int rcvbuf = 256 << 10;
    ASSERT_EQ(0, setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf));
    ASSERT_EQ(0, listen(lfd, 1));

    Manager mgr;
    Seen seen;
    TConnection *c = nullptr;
    ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c));
    uint16_t port = a.sin_port;
    ASSERT_EQ(0, LinuxTConnection_setup(c, "127.0.0.1", &port, 0, onOk, &seen, onFail, &seen));
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(seen.waitFor([&] { return seen.ok == 1; }));

    // Far more than the socket buffers hold: the reader drains slowly, the
    // send completes every partial send.
    std::vector<uint8_t> big(16 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (uint8_t)(i * 7);
    std::atomic<size_t> got{0};
    bool same = true;
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (got < big.size()) {
            ssize_t n = recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) same = same && buf[i] == big[got + i];
            got += (size_t)n;
        }
    });
    int n = (int)big.size();
    EXPECT_EQ(0, LinuxTConnection_sendMessage(c, big.data(), &n));
    EXPECT_EQ((int)big.size(), n);
    reader.join();
    EXPECT_EQ(big.size(), got.load());
    EXPECT_TRUE(same);

    // A reader that stops: the send gives up once no byte could go for the bound.
    zolt2_Lib().gTConnTcpSendBoundMs = 300;
    n = (int)big.size();
    EXPECT_EQ(tos_convert_error(ETIMEDOUT), LinuxTConnection_sendMessage(c, big.data(), &n));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int)big.size());
    zolt2_Lib().gTConnTcpSendBoundMs = 5000;

    // The wait for room: none while the buffers stay full; the reader
    // draining what was sent ends it.
    EXPECT_EQ(0, LinuxTConnection_waitWritable(c, 1000));
    std::thread drainer([&] {
        std::vector<uint8_t> buf(65536);
        for (int left = n; left > 0;) {
            ssize_t k = recv(peer, buf.data(), buf.size(), 0);
            if (k <= 0) break;
            left -= (int)k;
        }
    });
    EXPECT_EQ(1, LinuxTConnection_waitWritable(c, 20 * 1000 * 1000));
    drainer.join();
    LinuxConnMgr_destroyConnection(mgr.m, c);
    close(peer);
    close(lfd);
}

TEST(ConnManager, SendOnAConnectionNotReadyIsRefused)
{
    Manager mgr;
    TConnection *c = nullptr;
    ASSERT_EQ(0, LinuxConnMgr_createNewConnection(mgr.m, TCONN_PROTOCOL_UDP, TCONN_ROLE_CLIENT, &c));
    int n = 3;
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, LinuxTConnection_sendMessageTo(c, "127.0.0.1", htons(9), "abc", &n));
    uint16_t none = 0;
    EXPECT_EQ(TERROR_INVALID_ARGUMENT, LinuxTConnection_setup(c, "127.0.0.1", &none, 0, nullptr, nullptr, nullptr,
                                                              nullptr));  // a client needs a port
    LinuxConnMgr_destroyConnection(mgr.m, c);
}

TEST(ConnManager, IdleWaitCallsTheBreakTimeCallback)
{
    Manager mgr;
    static std::atomic<int> calls{0};
    calls = 0;
    LinuxTConnection_registerBreakTimeCB(
        mgr.m, [](TConnManager *, void *) { ++calls; }, nullptr);
    LinuxConnMgr_setTimeout(mgr.m, 20);
    EXPECT_TRUE(WaitFor([&] { return calls.load() >= 3; }, 10000, 5));
    LinuxTConnection_registerBreakTimeCB(mgr.m, nullptr, nullptr);
}

}  // namespace
