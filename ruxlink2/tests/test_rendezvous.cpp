// Rendezvous and hole punching on loopback: the server every engine runs
// (registrations, introductions, the same-network flag, expiry, refusals and
// its cap), the message helpers, and the hole-punching client between real
// engines, including what it does with malformed messages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "p2p_fixture.h"
#include "packet/rux2_packet.h"
#include "rendezvous/p2p_client.h"
#include "rendezvous/rendezvous_msg.h"
#include "rux2_runtime.h"

using namespace RUX2;
using namespace rux2test;
using Clock = std::chrono::steady_clock;

namespace {

// A registration as a client sends it; the key and text are written as
// given, without a NUL when they fill their fields.
std::string Registration(const std::string &key, const sockaddr_in &local, const std::string &text = "",
                         size_t len = kRvRegisterLen)
{
    std::vector<uint8_t> m(len < kRvRegisterLen ? kRvRegisterLen : len, 0);
    m[kRvCodeAt] = kRvRegister << 2;
    memcpy(m.data() + kRvKeyAt, key.data(), std::min(key.size(), kRvKeyField));
    memcpy(m.data() + kRvBodyAt, text.data(), std::min(text.size(), kRvTextField));
    PutAddr(m.data() + kRvLocalAt, local, 0);
    SealRendezvous(m.data(), m.size(), kRux2Layout);
    return std::string(reinterpret_cast<char *>(m.data()), len);
}

struct Received {
    std::string bytes;
    uint16_t fromPort;
};

// What a test socket receives from the given loopback ports, until none came
// for ms: a datagram from any other port is a stranger's (another test's peer
// still sending to a port the kernel has since given this socket) and is left
// out. Bounded in count as well.
std::vector<Received> DrainFrom(RawSocket &s, std::initializer_list<uint16_t> ports, int ms, size_t most = 1000)
{
    std::vector<Received> out;
    for (int i = 0; i < 1000 && out.size() < most; ++i) {
        uint16_t from = 0;
        std::string d = s.Recv(ms, &from);
        if (d.empty()) break;
        if (std::find(ports.begin(), ports.end(), from) != ports.end()) out.push_back({d, from});
    }
    return out;
}

// A rendezvous engine on P and P + 1.
struct Server {
    Events ev;
    IRuxlink *e = nullptr;
    uint16_t port = 0;
    Server()
    {
        for (int i = 0; i < 20 && e == nullptr; ++i) {
            e = StartEngine(&ev, &port);
            if (e != nullptr && e->AddBinding(const_cast<char *>("127.0.0.1"), static_cast<uint16_t>(port + 1)) == 0) {
                e->Destroy();
                e = nullptr;
            }
        }
    }
    ~Server()
    {
        if (e != nullptr) e->Destroy();
    }
    CRendezvousServer &Table() { return static_cast<CRuxlinkImp *>(e)->Rendezvous(); }
    // All the server sent x until nothing came for ms.
    std::vector<Received> Drain(RawSocket &x, int ms) { return DrainFrom(x, {port, uint16_t(port + 1)}, ms); }
    // The server's next datagram to x within ms, or nothing.
    std::string Answer(RawSocket &x, int ms)
    {
        std::vector<Received> got = DrainFrom(x, {port, uint16_t(port + 1)}, ms, 1);
        return got.empty() ? std::string() : got[0].bytes;
    }
};

int Introductions(const std::vector<Received> &v)
{
    int n = 0;
    for (const Received &r : v) n += r.bytes.size() == kRvIntroduceLen ? 1 : 0;
    return n;
}

const uint8_t *U(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

TEST(RendezvousServer, RegistrationsAreAnsweredAndPairsIntroducedOncePerPublicAddress)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    RawSocket x, y;
    const uint16_t p1 = s.port, p2 = static_cast<uint16_t>(s.port + 1);
    std::string rx = Registration("cam1@viewer", Addr("10.0.0.5", 1000));
    std::string ry = Registration("viewer@cam1", Addr("10.0.0.9", 2000));
    x.SendTo(p1, rx.data(), rx.size());
    EXPECT_EQ(s.Answer(x, 2000), "1");
    x.SendTo(p2, rx.data(), rx.size());
    EXPECT_EQ(s.Answer(x, 2000), "1");

    // Y's first registration pairs: X hears twice (it was seen on both
    // ports), Y once (its second address is not known yet, so nothing goes
    // to a zero address).
    y.SendTo(p1, ry.data(), ry.size());
    std::vector<Received> gy = s.Drain(y, 500);
    ASSERT_FALSE(gy.empty());
    EXPECT_EQ(gy[0].bytes, "1");
    EXPECT_EQ(Introductions(gy), 1);
    std::vector<Received> gx = s.Drain(x, 500);
    ASSERT_EQ(Introductions(gx), 2);
    for (const Received &r : gx) {
        const uint8_t *m = U(r.bytes);
        EXPECT_EQ(r.fromPort, p1);  // through the socket X first registered on
        EXPECT_TRUE(HeaderVerifies(m, r.bytes.size()));
        EXPECT_EQ(cms::load_le16(m + 6), kFlagRendezvous);
        EXPECT_EQ(RvRoute(m), kRouteFromServer);
        EXPECT_EQ(RvCode(m), kRvIntroduce);
        EXPECT_STREQ(reinterpret_cast<const char *>(m + kRvKeyAt), "cam1@viewer");
        EXPECT_EQ(GetIpInfo(GetAddr(m + kRvPeerLocalAt)), "10.0.0.9-2000");
        EXPECT_EQ(m[kRvSameNetAt], 1);
    }
    EXPECT_EQ(GetIpInfo(GetAddr(U(gx[0].bytes) + kRvPeerPublicAt)), "127.0.0.1-" + std::to_string(y.Port()));
    EXPECT_EQ(GetIpInfo(GetAddr(U(gx[1].bytes) + kRvPeerPublicAt)), "0.0.0.0-0");  // Y's second: unknown yet

    y.SendTo(p2, ry.data(), ry.size());
    gy = s.Drain(y, 500);
    EXPECT_EQ(Introductions(gy), 2);
    gx = s.Drain(x, 500);
    ASSERT_EQ(Introductions(gx), 2);
    EXPECT_EQ(GetIpInfo(GetAddr(U(gx[1].bytes) + kRvPeerPublicAt)), "127.0.0.1-" + std::to_string(y.Port()));
    EXPECT_EQ(s.Table().Count(), 2);
}

TEST(RendezvousServer, SameNetworkFlagComparesTheLocalAddressesBehindOnePublicAddress)
{
    struct {
        const char *a, *b;
        int flag;
    } cases[] = {{"10.0.0.5", "10.0.0.9", 1}, {"10.0.0.5", "10.0.1.9", 0}, {"192.168.1.2", "192.168.1.2", 1}};
    Server s;
    ASSERT_NE(s.e, nullptr);
    int n = 0;
    for (auto &c : cases) {
        RawSocket x, y;
        std::string kx = "x" + std::to_string(n), ky = "y" + std::to_string(n++);
        std::string rx = Registration(kx + "@" + ky, Addr(c.a, 1000));
        std::string ry = Registration(ky + "@" + kx, Addr(c.b, 1000));
        x.SendTo(s.port, rx.data(), rx.size());
        ASSERT_EQ(s.Answer(x, 2000), "1");
        y.SendTo(s.port, ry.data(), ry.size());
        std::vector<Received> g = s.Drain(x, 500);
        ASSERT_EQ(Introductions(g), 1) << c.a << " " << c.b;
        EXPECT_EQ(U(g[0].bytes)[kRvSameNetAt], c.flag) << c.a << " " << c.b;
    }
}

TEST(RendezvousServer, RegistrationsExpireAfterFiveSeconds)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    RawSocket x, y;
    std::string rx = Registration("a@b", Addr("10.0.0.5", 1));
    auto t0 = Clock::now();
    x.SendTo(s.port, rx.data(), rx.size());
    ASSERT_EQ(s.Answer(x, 2000), "1");
    ASSERT_EQ(s.Table().Count(), 1);
    auto deadline = t0 + std::chrono::seconds(10);
    while (s.Table().Count() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_EQ(s.Table().Count(), 0);
    EXPECT_GE(ms, 4900.0);
    // B comes too late: no introduction; X's next registration is a new one.
    std::string ry = Registration("b@a", Addr("10.0.0.9", 1));
    y.SendTo(s.port, ry.data(), ry.size());
    std::vector<Received> g = s.Drain(y, 500);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].bytes, "1");
    EXPECT_EQ(Introductions(s.Drain(x, 200)), 0);
    x.SendTo(s.port, rx.data(), rx.size());
    EXPECT_EQ(Introductions(s.Drain(y, 500)), 1);
}

TEST(RendezvousServer, KeysWithoutAnAtNeverPair)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    RawSocket x, y;
    std::string r1 = Registration("lonely", Addr("10.0.0.5", 1));
    std::string r2 = Registration("", Addr("10.0.0.6", 1));  // the empty text is its peer key
    x.SendTo(s.port, r1.data(), r1.size());
    y.SendTo(s.port, r2.data(), r2.size());
    x.SendTo(s.port, r1.data(), r1.size());
    EXPECT_EQ(Introductions(s.Drain(x, 500)), 0);
    EXPECT_EQ(Introductions(s.Drain(y, 200)), 0);
    EXPECT_EQ(GetP2pKey("cam1@viewer"), "viewer@cam1");
    EXPECT_EQ(GetP2pKey("a@b@c"), "b@c@a");
    EXPECT_EQ(GetP2pKey("lonely"), "");
}

TEST(RendezvousServer, OverlongAndShortRegistrationsAreRefused)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    struct {
        const char *what;
        std::string msg;
        bool answered;
    } cases[] = {
        {"valid", Registration("k1@p", Addr("10.0.0.5", 1), std::string(24, 't')), true},
        {"50-character key", Registration(std::string(48, 'k') + "@p", Addr("10.0.0.5", 1)), true},
        {"143 bytes", Registration("k2@p", Addr("10.0.0.5", 1), "", 143), false},
        {"key without NUL in 51 bytes", Registration(std::string(51, 'k'), Addr("10.0.0.5", 1)), false},
        {"text without NUL in 25 bytes", Registration("k3@p", Addr("10.0.0.5", 1), std::string(25, 't')), false},
    };
    RawSocket stranger;  // as another test's peer that still sends to a port x was given
    for (auto &c : cases) {
        RawSocket x;
        stranger.SendTo(x.Port(), "DoD", 3);
        x.SendTo(s.port, c.msg.data(), c.msg.size());
        EXPECT_EQ(s.Answer(x, c.answered ? 2000 : 400), c.answered ? "1" : "") << c.what;
    }
    EXPECT_EQ(s.Table().Count(), 2);
    EXPECT_EQ(s.Table().Refused(), 3u);
}

TEST(RendezvousServer, TheTableIsCapped)
{
    RuxLimits saved = Rux2Library().Limits();
    RuxLimits small = saved;
    small.maxRendezvous = 3;
    Rux2Library().SetLimits(small);
    {
        Server s;
        ASSERT_NE(s.e, nullptr);
        RawSocket x;
        for (int i = 0; i < 4; ++i) {
            std::string r = Registration("k" + std::to_string(i) + "@p", Addr("10.0.0.5", 1));
            x.SendTo(s.port, r.data(), r.size());
            EXPECT_EQ(s.Answer(x, i < 3 ? 2000 : 400), i < 3 ? "1" : "") << i;
        }
        std::string again = Registration("k0@p", Addr("10.0.0.5", 1));
        x.SendTo(s.port, again.data(), again.size());
        EXPECT_EQ(s.Answer(x, 2000), "1");  // known keys still register
        EXPECT_EQ(s.Table().Count(), 3);
    }
    Rux2Library().SetLimits(saved);
}

TEST(P2pClient, PortGuessesWrapAroundSixteenBits)
{
    std::vector<uint16_t> g = GuessPorts(3, -4, 9, 4);
    ASSERT_EQ(g.size(), 56u);
    std::vector<uint16_t> first(g.begin(), g.begin() + 14);
    std::vector<uint16_t> want = {65535, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(first, want);
    EXPECT_EQ(std::vector<uint16_t>(g.begin() + 42, g.end()), want);
}

TEST(P2pClient, NamesThatCannotFitTheKeyAreRefused)
{
    Events ev;
    IRuxlink *e = StartEngine(&ev, nullptr);
    ASSERT_NE(e, nullptr);
    IRuxP2pClient *c = e->GetP2pClient();
    struct {
        size_t local, peer;
        int ok;
    } cases[] = {{25, 24, 1}, {1, 1, 1}, {26, 1, 0}, {1, 26, 0}, {25, 25, 0}};
    for (auto &k : cases) {
        std::string l(k.local, 'l'), p(k.peer, 'p');
        EXPECT_EQ(c->ConnectServer(&l[0], &p[0], 0), k.ok) << k.local << "+" << k.peer;
    }
    e->Destroy();
}

TEST(P2pClient, MirroredClientsLearnEachOthersAddress)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    Client a(s.port, "cam1", "viewer", 11), b(s.port, "viewer", "cam1", 22);
    a.p2p->Start();
    b.p2p->Start();
    ASSERT_TRUE(a.sink.Wait(1, 8000));
    ASSERT_TRUE(b.sink.Wait(1, 8000));
    EXPECT_EQ(a.sink.results[0].result, 0);
    EXPECT_EQ(b.sink.results[0].result, 0);
    EXPECT_EQ(GetIpInfo(a.sink.results[0].peer), "127.0.0.1-" + std::to_string(b.port));
    EXPECT_EQ(GetIpInfo(b.sink.results[0].peer), "127.0.0.1-" + std::to_string(a.port));
    EXPECT_EQ(a.sink.results[0].local, "cam1");
    EXPECT_EQ(a.sink.results[0].remote, "viewer");
    EXPECT_EQ(a.sink.results[0].user, 11);
    EXPECT_EQ(b.sink.results[0].user, 22);
    EXPECT_EQ(a.Impl().ChannelState("cam1@viewer"), -1);  // reported and gone
}

TEST(P2pClient, ALoneClientFailsAfterItsTimeOut)
{
    Server s;
    ASSERT_NE(s.e, nullptr);
    // The default (10 s) shortened through the client's own setting.
    auto t0 = Clock::now();  // the channel's passes may begin with its engine
    Client a(s.port, "cam1", "nobody", 5, nullptr, 1000);
    EXPECT_EQ(a.Impl().Library()->Services().p2pTimeoutMs, 10000u);
    a.p2p->Start();
    ASSERT_TRUE(a.sink.Wait(1, 30000));
    double ms = std::chrono::duration<double, std::milli>(a.sink.results[0].at - t0).count();
    EXPECT_EQ(a.sink.results[0].result, 1);
    // State 4 once the passes of 100 ms exceed 1000 ms, reported on the next:
    // never before its time-out, however late a loaded machine runs them.
    EXPECT_GE(ms, 950.0) << "reported before its time-out";
    EXPECT_GE(a.Impl().Sent(), 2u);
    EXPECT_LE(a.Impl().Sent(), 22u) << "registered after its time-out";
}

// Messages sent straight at a client's socket, as a peer or a server would.
std::string ToClient(int route, int code, const std::string &key, size_t len, uint8_t b78 = 1)
{
    std::vector<uint8_t> m(std::max<size_t>(len, kRvMinLen), 0);
    m[kRvCodeAt] = static_cast<uint8_t>((code << 2) | route);
    memcpy(m.data() + kRvKeyAt, key.data(), std::min(key.size(), m.size() - kRvKeyAt));
    if (m.size() > kRvBodyAt) m[kRvBodyAt] = b78;
    SealRendezvous(m.data(), m.size(), kRux2Layout);
    return std::string(reinterpret_cast<char *>(m.data()), len);
}

TEST(P2pClient, MessagesShorterThanTheirCodeOrWithAnUnboundedKeyAreDropped)
{
    Client a(1, "a", "b", 0);
    ASSERT_EQ(a.p2p->ConnectServer(const_cast<char *>("c"), const_cast<char *>("d"), 0), 1);
    a.p2p->Start();
    RawSocket peer;
    std::string bad[] = {
        ToClient(kRouteFromServer, kRvIntroduce, "a@b", 78),  // an introduction needs 111 bytes
        ToClient(kRouteFromServer, kRvIntroduce, "a@b", 110),
        ToClient(kRouteToPeer, kRvConfirm, "a@b", 78),  // a confirm needs 79
        ToClient(kRouteToPeer, kRvTryConnect, "a@b", 78),
        ToClient(kRouteToPeer, kRvConfirm, std::string(60, 'a'), 144),  // no NUL in the key field
        ToClient(kRouteToPeer, kRvConfirm, "a@b", 20),
    };
    for (const std::string &m : bad) peer.SendTo(a.port, m.data(), m.size());
    // The queue is first in, first out: once c@d took this, all of the above were read.
    std::string good = ToClient(kRouteToPeer, kRvTryConnect, "c@d", 79);
    peer.SendTo(a.port, good.data(), good.size());
    auto end = Clock::now() + std::chrono::seconds(5);
    while (a.Impl().ChannelState("c@d") != kP2pReached && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(a.Impl().ChannelState("c@d"), kP2pReached);
    EXPECT_EQ(a.Impl().ChannelState("a@b"), kP2pRegistering);
    // The try-connect is answered with a confirm to where it came from.
    std::vector<Received> got = DrainFrom(peer, {a.port}, 2000, 1);
    ASSERT_EQ(got.size(), 1u);
    std::string reply = got[0].bytes;
    ASSERT_EQ(reply.size(), kRvTryLen);
    EXPECT_EQ(RvCode(U(reply)), kRvConfirm);
    EXPECT_STREQ(reinterpret_cast<const char *>(U(reply) + kRvKeyAt), "d@c");
    EXPECT_EQ(U(reply)[kRvBodyAt], 1);
    std::string ok = ToClient(kRouteToPeer, kRvConfirm, "a@b", 79, 2);
    peer.SendTo(a.port, ok.data(), ok.size());
    end = Clock::now() + std::chrono::seconds(5);
    while (a.Impl().ChannelState("a@b") == kP2pRegistering && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A confirm before any introduction connects the channel (reported and removed next pass).
    int st = a.Impl().ChannelState("a@b");
    EXPECT_TRUE(st == kP2pConnected || st == -1) << st;
    ASSERT_TRUE(a.sink.Wait(1, 3000));
    EXPECT_EQ(a.sink.results[0].result, 0);
    EXPECT_EQ(GetIpInfo(a.sink.results[0].peer), "127.0.0.1-" + std::to_string(peer.Port()));
}

}  // namespace
