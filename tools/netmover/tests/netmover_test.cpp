// The link model alone, then the mover between two namespaces with UDP and
// TCP crossing it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link_model.h"
#include "mover_link.h"

namespace {

using netmover::LinkModel;
using netmover::LinkSpec;

// Pops each packet due at or before upToUs, passing that packet's own due time as now, so PopDue
// has to succeed. An empty model reports UINT64_MAX, which ends the loop. Returns the due times in
// release order.
std::vector<uint64_t> drainAll(LinkModel &m, uint64_t upToUs, std::vector<std::vector<uint8_t>> *packets = nullptr)
{
    std::vector<uint64_t> dues;
    std::vector<uint8_t> p;
    while (m.NextDueUs() <= upToUs) {
        uint64_t due = m.NextDueUs();
        EXPECT_TRUE(m.PopDue(due, &p));
        dues.push_back(due);
        if (packets != nullptr) packets->push_back(p);
    }
    return dues;
}

TEST(LinkModel, DelayRateAndOrder)
{
    LinkSpec spec;
    spec.delayMs = 50;
    spec.rateKbit = 1000;  // a 125-byte packet takes 1 ms on the wire
    LinkModel m(spec, 1);
    std::vector<uint8_t> pkt(125);
    for (int i = 0; i < 3; ++i) {
        pkt[0] = static_cast<uint8_t>(i);
        // All three are pushed at time 0. The rate serialises them to 1000, 2000 and 3000 µs, and
        // the 50 ms delay then gives 51000, 52000 and 53000.
        m.Push(0, pkt.data(), pkt.size());
    }
    std::vector<uint8_t> out;
    // 50999 is one microsecond before the first due time, so nothing is released yet.
    EXPECT_FALSE(m.PopDue(50999, &out));
    std::vector<std::vector<uint8_t>> packets;
    EXPECT_EQ((std::vector<uint64_t>{51000, 52000, 53000}), drainAll(m, 1000000, &packets));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, packets[static_cast<size_t>(i)][0]);
}

TEST(LinkModel, LossDuplicationReorderAndQueue)
{
    LinkSpec lossy;
    lossy.loss = 0.1;
    // The queue is raised above the default of 1000 because nothing is drained here. Otherwise
    // overflow would cap how many packets are held.
    lossy.queue = 20000;
    LinkModel m(lossy, 7);
    uint8_t b = 0;
    for (int i = 0; i < 10000; ++i) m.Push(0, &b, 1);
    // At p = 0.1 over 10000 draws about 1000 are expected. The fixed seed makes the count
    // repeatable.
    EXPECT_GT(m.stats().lost, 800u);
    EXPECT_LT(m.stats().lost, 1200u);
    EXPECT_EQ(10000u - m.stats().lost, m.held());

    LinkSpec dup;
    // A probability of 1 always passes chance, so a single push holds two copies.
    dup.duplicate = 1;
    LinkModel d(dup, 1);
    d.Push(0, &b, 1);
    EXPECT_EQ(2u, d.held());

    LinkSpec reorder;
    reorder.delayMs = 100;
    reorder.reorder = 0.5;
    LinkModel r(reorder, 3);
    for (int i = 0; i < 200; ++i) {
        uint8_t v = static_cast<uint8_t>(i);
        // Pushes come 1 ms apart against a 100 ms delay. A reordered packet is due at its push
        // time, so it can overtake up to about 100 earlier packets. About half should be
        // reordered.
        r.Push(static_cast<uint64_t>(i) * 1000, &v, 1);
    }
    std::vector<std::vector<uint8_t>> packets;
    drainAll(r, 10000000, &packets);
    ASSERT_EQ(200u, packets.size());
    int inversions = 0;
    // Counts adjacent pairs where a packet pushed later came out first.
    for (size_t i = 1; i < packets.size(); ++i) inversions += packets[i][0] < packets[i - 1][0];
    EXPECT_GT(inversions, 10);
    EXPECT_GT(r.stats().reordered, 50u);

    LinkSpec small;
    small.delayMs = 10;
    small.queue = 5;
    LinkModel q(small, 1);
    // The 10 ms delay keeps every packet held, so 8 pushes into a queue of 5 leave 5 held and 3
    // overflowed.
    for (int i = 0; i < 8; ++i) q.Push(0, &b, 1);
    EXPECT_EQ(5u, q.held());
    EXPECT_EQ(3u, q.stats().overflow);
}

TEST(LinkModel, SpecParsing)
{
    LinkSpec s;
    std::string err;
    ASSERT_TRUE(
        netmover::ParseLinkSpec("delay=50,jitter=5,loss=0.01,reorder=0.1,dup=0.02,rate=8000,queue=77", &s, &err));
    EXPECT_EQ(50, s.delayMs);
    EXPECT_EQ(5, s.jitterMs);
    EXPECT_DOUBLE_EQ(0.01, s.loss);
    EXPECT_DOUBLE_EQ(0.1, s.reorder);
    EXPECT_DOUBLE_EQ(0.02, s.duplicate);
    EXPECT_EQ(8000u, s.rateKbit);
    EXPECT_EQ(77u, s.queue);
    // In order, these fail on: no '=', a non-number, a probability above 1, an unknown key, and a
    // negative value.
    for (const char *bad : {"delay", "delay=x", "loss=2", "speed=1", "delay=-1"})
        EXPECT_FALSE(netmover::ParseLinkSpec(bad, &s, &err)) << bad;
}

class Mover : public ::testing::Test {
protected:
    bool Start(const std::string &link) { return link_.Start(NETMOVER_PATH, link, &error_); }
    std::string Stats() { return link_.Stats(); }
    std::string Error() { return error_; }
    template <typename Fn>
    void inNamespace(const std::string &ns, Fn fn)
    {
        // A namespace that cannot be entered is recorded as a failure without aborting, so cleanup
        // still runs.
        EXPECT_TRUE(netmover::MoverLink::RunIn(ns, fn)) << "cannot enter " << ns;
    }

    netmover::MoverLink link_;
    std::string error_;
};

// The 250 ms receive timeout makes recv return when a datagram is lost instead of blocking. Port 0
// lets the system pick one. Errors are not checked.
int udpSocket(const char *ip, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    struct timeval tv = {0, 250000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST_F(Mover, UdpCrossesWithDelayAndLoss)
{
    CMS_REQUIRE_NETNS();
    ASSERT_TRUE(Start("delay=40,loss=0.2")) << Error();
    std::atomic<bool> stop{false};
    std::thread echo;
    int echoFd = -1;
    // The socket is created on a thread inside B, so it stays in B's namespace while the echo
    // thread uses it from here.
    inNamespace(link_.NameB(), [&] { echoFd = udpSocket(link_.AddrB().c_str(), 7000); });
    echo = std::thread([&] {
        char buf[2048];
        sockaddr_in from{};
        // Each receive waits at most 250 ms, so stop is seen soon after it is set. The loop is
        // also capped at 1000 rounds.
        for (int i = 0; i < 1000 && !stop; ++i) {
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(echoFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0) sendto(echoFd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    int answered = 0;
    double minRttMs = 1e9;
    inNamespace(link_.NameA(), [&] {
        int fd = udpSocket(link_.AddrA().c_str(), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7000);
        inet_pton(AF_INET, link_.AddrB().c_str(), &to.sin_addr);
        for (int i = 0; i < 40; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            sendto(fd, &i, sizeof i, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            int back = -1;
            // A late echo of an earlier probe carries a different value, so it is not counted.
            if (recv(fd, &back, sizeof back, 0) == sizeof back && back == i) {
                ++answered;
                minRttMs = std::min(
                    minRttMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        }
        close(fd);
    });
    stop = true;
    // Wakes the echo thread's pending recvfrom so the join does not wait for a timeout.
    shutdown(echoFd, SHUT_RDWR);
    echo.join();
    close(echoFd);
    // 0.8 * 0.8 of the round trips survive; every one waits the delay twice.
    EXPECT_GT(answered, 12);
    EXPECT_LT(answered, 39);
    // There is no jitter, so every answered round trip waits at least 40 ms in each direction.
    EXPECT_GE(minRttMs, 80.0);
    std::string stats = Stats();
    EXPECT_NE(std::string::npos, stats.find("a2b in=")) << stats;
}

TEST_F(Mover, TcpStreamSurvivesLossAndReordering)
{
    CMS_REQUIRE_NETNS();
    ASSERT_TRUE(Start("delay=5,jitter=2,loss=0.03,reorder=0.1,dup=0.02")) << Error();
    const size_t total = 2 << 20;
    std::vector<uint8_t> sent(total);
    // The pattern mixes the byte index with its 1 KiB block number, so shifted or repeated data
    // does not match.
    for (size_t i = 0; i < total; ++i) sent[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    int listenFd = -1;
    inNamespace(link_.NameB(), [&] {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7001);
        inet_pton(AF_INET, link_.AddrB().c_str(), &a.sin_addr);
        bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listenFd, 1);
    });
    std::vector<uint8_t> got;
    std::thread reader([&] {
        int c = accept(listenFd, nullptr, nullptr);
        if (c < 0) return;
        // Bounds each receive at 30 s, so a stalled stream ends the reader instead of hanging the
        // test.
        struct timeval tv = {30, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[65536];
        while (got.size() < total) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        close(c);
    });
    inNamespace(link_.NameA(), [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7001);
        inet_pton(AF_INET, link_.AddrB().c_str(), &to.sin_addr);
        struct timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            size_t off = 0;
            while (off < total) {
                // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
                ssize_t n = send(fd, sent.data() + off, total - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        close(fd);
    });
    // Wakes accept if the connection never came, so the reader returns with c < 0.
    shutdown(listenFd, SHUT_RDWR);
    reader.join();
    close(listenFd);
    // Comparing the whole buffer shows whether TCP hid every loss, duplicate and reorder.
    EXPECT_TRUE(got == sent) << got.size() << " of " << total;
    std::string stats = Stats();
    EXPECT_EQ(std::string::npos, stats.find("lost=0 ")) << stats;  // loss was applied both ways
}

}  // namespace
