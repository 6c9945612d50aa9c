// The TCP socket object against real loopback peers, and its connect bound
// against a peer whose packets a test namespace drops.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "communication.h"
#include "cross_util.h"
#include "loopback.h"
#include "netns.h"

namespace {

// A loopback peer whose one accepted connection runs the given script.
class Peer : public zt::LoopbackServer {
public:
    // Narrows the server's port to short because connected() and the object's connect take the
    // port as a short.
    explicit Peer(std::function<void(int)> script) : zt::LoopbackServer(std::move(script), true) {}
    short port() const { return static_cast<short>(zt::LoopbackServer::port()); }
};

// Builds an object with PCommunicationStruct(0), initialises it and connects it to the loopback
// peer. Only a failed connect gives null, which is what the callers' ASSERT_NE(nullptr, c)
// catches; a failed init hands the object back as it is.
_Communication *connected(short port)
{
    _Communication *c = PCommunicationStruct(0);
    if (c == nullptr || c->init(c) != 0) return c;
    char ip[] = "127.0.0.1";
    if (c->connect(c, ip, port) != 0) return nullptr;
    return c;
}

// CommunicationStruct fills a caller-owned struct in place, returns the same pointer and stores
// the descriptor it was given. Here connected() reports that number (7) rather than a flag. An
// object that was never initialised fails its read and write with -1 and can still be destroyed
// with 0; destroying null gives -1.
TEST(TcpHelper, TableHoldsTheOperations)
{
    _Communication c;
    EXPECT_EQ(&c, CommunicationStruct(&c, 7));
    EXPECT_EQ(7, c.socket);
    EXPECT_EQ(&tagReadbuffer, c.read);
    EXPECT_EQ(&tagAccept, c.accept);
    EXPECT_EQ(7, c.connected(&c));
    EXPECT_EQ(-1, PCommunicationDestruct(nullptr));
    _Communication *none = PCommunicationStruct(0);
    char b[4];
    EXPECT_EQ(-1, none->read(none, b, 4));
    EXPECT_EQ(-1, none->write(none, b, 4));
    EXPECT_EQ(0, PCommunicationDestruct(none));
}

// A 3 MiB buffer is far more than one socket buffer holds, so one write call must loop until every
// byte is sent. The pattern i*7 + (i >> 12) varies with both the offset and the 4 KiB block, so a
// shifted or repeated chunk fails the comparison: for example i=0 gives 0 and i=4096 gives 28673,
// whose low byte is 1.
TEST(TcpHelper, ReadExactlyAndWriteAll)
{
    std::vector<char> sent(3 << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + (i >> 12));
    std::vector<char> echoed;
    Peer peer([&](int fd) {
        std::vector<char> buf(1 << 16);
        size_t total = 0;
        while (total < sent.size()) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            echoed.insert(echoed.end(), buf.begin(), buf.begin() + n);
            total += static_cast<size_t>(n);
        }
        // Back in small pieces: the read must gather them.
        for (size_t off = 0; off < 1000; off += 10) send(fd, sent.data() + off, 10, 0);
    });
    _Communication *c = connected(peer.port());
    ASSERT_NE(nullptr, c);
    // The whole count is expected, so a short send inside write must be retried rather than
    // returned.
    EXPECT_EQ(static_cast<int>(sent.size()), c->write(c, sent.data(), static_cast<int>(sent.size())));
    std::vector<char> back(1000);
    // The peer sends 100 pieces of 10 bytes, so 1000 comes back only if read keeps receiving until
    // the requested count is met.
    EXPECT_EQ(1000, c->read(c, back.data(), 1000));
    EXPECT_EQ(0, memcmp(back.data(), sent.data(), 1000));
    // A zero-length read is expected to return 0 at once rather than block.
    EXPECT_EQ(0, c->read(c, back.data(), 0));
    EXPECT_EQ(0, c->disconnect(c));
    EXPECT_NE(0, c->socket);  // the old number stays until the object is freed
    PCommunicationDestruct(c);
    EXPECT_EQ(sent, echoed);
}

// The peer sends 5 bytes and returns, which ends the stream. A read of 8 therefore reports 0
// instead of a short count of 5: read either fills the request or fails.
TEST(TcpHelper, PeerClosingEarlyGivesZero)
{
    Peer peer([](int fd) { send(fd, "12345", 5, 0); });
    _Communication *c = connected(peer.port());
    ASSERT_NE(nullptr, c);
    char buf[8];
    EXPECT_EQ(0, c->read(c, buf, 8));
    c->disconnect(c);
    PCommunicationDestruct(c);
}

// The peer waits for one byte before it answers. canread with a zero timeout therefore sees
// nothing yet and gives -1. After the client's byte it gives 0 within the 5000 bound. Once the
// descriptor is closed, both canread and canwrite give -2, which marks failure as distinct from a
// timeout.
TEST(TcpHelper, WaitsAnswerReadyTimeoutOrFailure)
{
    Peer peer([](int fd) {
        char b;
        recv(fd, &b, 1, 0);  // until the client says so
        send(fd, "x", 1, 0);
        recv(fd, &b, 1, 0);
    });
    _Communication *c = connected(peer.port());
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(-1, c->canread(c, 0));
    EXPECT_EQ(0, c->canwrite(c, 0));
    char go = 'g';
    c->write(c, &go, 1);
    EXPECT_EQ(0, c->canread(c, 5000));
    c->disconnect(c);
    EXPECT_EQ(-2, c->canread(c, 0));  // closed descriptor
    EXPECT_EQ(-2, c->canwrite(c, 0));
    PCommunicationDestruct(c);
}

// An empty handler, so SIGUSR1 interrupts a blocked call without ending the process.
void onSignal(int) {}

// The poker signals the reading thread at about 100 ms, while its recv is blocked; the peer only
// sends at about 300 ms. Reading all 6 bytes shows that read resumes after EINTR. The peer then
// finishes, and the 1-byte read sees end of stream.
TEST(TcpHelper, SignalsNeitherCutReadsNorKillWrites)
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: a blocked recv returns EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    Peer peer([](int fd) {
        usleep(300 * 1000);
        send(fd, "abcdef", 6, 0);
        usleep(100 * 1000);
    });
    _Communication *c = connected(peer.port());
    ASSERT_NE(nullptr, c);
    pthread_t reader = pthread_self();
    std::thread poker([reader] {
        usleep(100 * 1000);
        pthread_kill(reader, SIGUSR1);
    });
    char buf[6];
    EXPECT_EQ(6, c->read(c, buf, 6));
    poker.join();
    // The peer has gone: writing must fail, not raise SIGPIPE.
    EXPECT_EQ(0, c->read(c, buf, 1));
    std::vector<char> big(1 << 20, 'x');
    int rc = 0;
    // The first few 1 MiB writes may still land in the socket buffers before the peer's close is
    // noticed. The loop keeps writing, up to 50 times, until one returns a negative value. Under
    // the default SIGPIPE action the process would die here instead.
    for (int i = 0; i < 50 && rc >= 0; ++i) rc = c->write(c, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(-1, rc);
    c->disconnect(c);
    PCommunicationDestruct(c);
    // Restores the old disposition so later tests do not inherit the empty handler.
    sigaction(SIGUSR1, &old, nullptr);
}

// Raises the soft descriptor limit to 2048, or to the hard maximum if that is lower, so that a
// descriptor past the 1024 an fd_set commonly covers can exist. The wait in canread and the read
// must work with such a number.
TEST(TcpHelper, DescriptorsAbove1023)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048) {
        rl.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1100) GTEST_SKIP() << "descriptor limit too low: " << rl.rlim_cur;
    Peer peer([](int fd) {
        char b[3];
        recv(fd, b, 3, MSG_WAITALL);
        send(fd, b, 3, 0);
    });
    _Communication *c = connected(peer.port());
    ASSERT_NE(nullptr, c);
    // F_DUPFD returns the lowest free descriptor at or above 1500. The original is then closed and
    // the object is pointed at the copy, so every later call uses only the high number.
    int high = fcntl(c->socket, F_DUPFD, 1500);
    ASSERT_GE(high, 1024);
    close(c->socket);
    c->socket = high;
    char msg[] = "abc";
    EXPECT_EQ(3, c->write(c, msg, 3));
    EXPECT_EQ(0, c->canread(c, 5000));
    char back[3];
    EXPECT_EQ(3, c->read(c, back, 3));
    EXPECT_EQ(0, memcmp(back, "abc", 3));
    c->disconnect(c);
    PCommunicationDestruct(c);
}

// With descriptor 0 closed, a new socket would get 0. init must leave the socket on a number above
// 0 and leave 0 free, which fcntl failing with -1 confirms. Standard input is restored afterwards.
TEST(TcpHelper, NeverKeepsDescriptorZero)
{
    int saved = dup(0);
    close(0);
    _Communication *c = PCommunicationStruct(0);
    ASSERT_EQ(0, c->init(c));
    EXPECT_GT(c->socket, 0);
    EXPECT_EQ(-1, fcntl(0, F_GETFD));  // the moved socket left 0 free
    c->disconnect(c);
    PCommunicationDestruct(c);
    dup2(saved, 0);
    close(saved);
}

TEST(TcpHelper, ConnectIntoDroppedPacketsGivesUpAfterThreeSeconds)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(1);
    ASSERT_TRUE(ns.ok()) << ns.error();
    std::string out;
    ASSERT_EQ(0, ns.Run(0, {"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}, &out)) << out;
    ASSERT_EQ(0, ns.Run(0, {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "9", "-j", "DROP"}, &out)) << out;
    // Starts at 1, so a thread that cannot enter the namespace, and returns early, fails the -1
    // check.
    int result = 1;
    uint64_t elapsed = 0;
    // setns applies only to the calling thread, so the object's socket is created inside the
    // namespace while the test thread stays outside.
    std::thread inside([&] {
        std::string path = "/var/run/netns/" + ns.Name(0);
        int nsfd = open(path.c_str(), O_RDONLY);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
        close(nsfd);
        _Communication *c = PCommunicationStruct(0);
        c->init(c);
        char ip[] = "10.77.0.1";
        uint64_t start = zentoa::MonoMs();
        result = c->connect(c, ip, 9);
        elapsed = zentoa::MonoMs() - start;
        c->disconnect(c);
        PCommunicationDestruct(c);
    });
    inside.join();
    EXPECT_EQ(-1, result);
    EXPECT_GE(elapsed, 2900u);
    EXPECT_LT(elapsed, 15000u);
}

}  // namespace
