// The first generation's hole punching on loopback: two clients through a
// first-generation rendezvous engine, the 30 s time-out of a lone client,
// bursts of 203 datagrams, and introductions from the server's second
// address, each of which starts two bursts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "p2p_fixture.h"
#include "packet/rux1_packet.h"
#include "rendezvous/p2p_client.h"
#include "rendezvous/rendezvous_msg.h"
#include "rux1_runtime.h"

using namespace RUX2;

using namespace rux2test;
using Clock = std::chrono::steady_clock;
using RUX2::CRuxP2pClient;

namespace {

IRuxlink *Gen1() { return RUX1::CreateEngine(); }

TEST(Rux1P2p, MirroredClientsMeetThroughAFirstGenerationServer)
{
    Events sev;
    uint16_t sport = 0;
    IRuxlink *server = nullptr;
    for (int i = 0; i < 20 && server == nullptr; ++i) {
        server = StartEngine(&sev, &sport, Gen1);
        if (server->AddBinding(const_cast<char *>("127.0.0.1"), static_cast<uint16_t>(sport + 1)) == 0) {
            server->Destroy();
            server = nullptr;
        }
    }
    ASSERT_NE(server, nullptr);
    {
        Client a(sport, "cam1", "viewer", 0, Gen1), b(sport, "viewer", "cam1", 0, Gen1);
        a.p2p->Start();
        b.p2p->Start();
        ASSERT_TRUE(a.sink.Wait(1, 10000));
        ASSERT_TRUE(b.sink.Wait(1, 10000));
        EXPECT_EQ(a.sink.results[0].result, 0);
        EXPECT_EQ(b.sink.results[0].result, 0);
        EXPECT_EQ(ntohs(a.sink.results[0].peer.sin_port), b.port);
        EXPECT_EQ(ntohs(b.sink.results[0].peer.sin_port), a.port);
    }
    server->Destroy();
}

// A lone client gives up once its passes of 300 ms exceed its time-out: by
// default 30 s; here the product's own setting makes it 3 s, so the failure
// comes on the 11th pass (the first at once) and is reported on the next.
TEST(Rux1P2p, ALoneClientReportsOneOnThePassAfterItsTimeOut)
{
    EXPECT_EQ(RUX1::Rux1Library().Services().p2pTimeoutMs, 30000u);
    RawSocket silent;        // a server that never answers
    auto t0 = Clock::now();  // the channel's passes may begin with its engine
    Client a(silent.Port(), "cam1", "nobody", 0, Gen1, 3000);
    a.p2p->Start();
    ASSERT_TRUE(a.sink.Wait(1, 40000));
    double ms = std::chrono::duration<double, std::milli>(a.sink.results[0].at - t0).count();
    EXPECT_EQ(a.sink.results[0].result, 1);
    // Never before its time-out, however late a loaded machine runs the passes.
    EXPECT_GE(ms, 2900.0) << "reported before its time-out";
    // Counted in passes, not by the clock: at most eleven passes registered
    // with both server addresses (the first may find the socket not yet
    // there); none after the failure.
    EXPECT_GE(a.Impl().Sent(), 2u);
    EXPECT_LE(a.Impl().Sent(), 22u) << "registered after its time-out";
    EXPECT_EQ(a.Impl().ChannelState("cam1@nobody"), -1);  // reported and gone
}

// An introduction of channel a@b naming peer as the other side.
std::string Introduction(const sockaddr_in &peer, uint8_t sameNet)
{
    std::vector<uint8_t> m(RUX2::kRvIntroduceLen, 0);
    m[RUX2::kRvCodeAt] = static_cast<uint8_t>((RUX2::kRvIntroduce << 2) | RUX2::kRouteFromServer);
    memcpy(m.data() + RUX2::kRvKeyAt, "a@b", 3);
    RUX2::PutAddr(m.data() + RUX2::kRvPeerPublicAt, peer, 16);
    RUX2::PutAddr(m.data() + RUX2::kRvPeerLocalAt, peer, 16);
    m[RUX2::kRvSameNetAt] = sameNet;
    RUX2::SealRendezvous(m.data(), m.size(), RUX1::kRux1Layout);
    return std::string(reinterpret_cast<char *>(m.data()), m.size());
}

// Datagrams the client sent beyond n within ms (registrations add two per pass).
uint64_t SentAfter(CRuxP2pClient &c, uint64_t n, uint64_t atLeast, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (c.Sent() - n < atLeast && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return c.Sent() - n;
}

// A client of channel a@b whose server is a raw socket, and a peer socket.
struct Introduced {
    RawSocket server, second, peer;
    Client a{server.Port(), "a", "b", 0, Gen1};
    sockaddr_in pa = Loopback(peer.Port());
    Introduced() { a.p2p->Start(); }
};

TEST(Rux1P2p, IntroductionsStartBurstsOfTwoHundredThree)
{
    Introduced x;
    RawSocket &server = x.server;
    Client &a = x.a;
    sockaddr_in pa = x.pa;
    // From the first server address: one burst, 3 direct and 200 guessed.
    uint64_t n0 = a.Impl().Sent();
    std::string intro = Introduction(pa, 0);
    server.SendTo(a.port, intro.data(), intro.size());
    uint64_t d = SentAfter(a.Impl(), n0, 203, 3000);
    EXPECT_GE(d, 203u);
    EXPECT_LE(d, 207u);
    // With the same-network byte set nothing is guessed.
    n0 = a.Impl().Sent();
    std::string near = Introduction(pa, 1);
    server.SendTo(a.port, near.data(), near.size());
    d = SentAfter(a.Impl(), n0, 3, 3000);
    EXPECT_GE(d, 3u);
    EXPECT_LE(d, 7u);
}

TEST(Rux1P2p, IntroductionsFromTheSecondAddressStartTwoBursts)
{
    Introduced x;
    Client &a = x.a;
    RawSocket &second = x.second, &peer = x.peer;
    sockaddr_in pa = x.pa;
    uint64_t n0 = a.Impl().Sent();
    std::string intro = Introduction(pa, 0);
    second.SendTo(a.port, intro.data(), intro.size());
    uint64_t d = SentAfter(a.Impl(), n0, 406, 3000);
    EXPECT_GE(d, 406u);
    EXPECT_LE(d, 410u);
    EXPECT_EQ(a.Impl().ChannelState("a@b"), RUX2::kP2pIntroduced);  // with the first of them
    // The peer hears the try-connects (twice: once per burst).
    int tries = 0;
    for (int i = 0; i < 8; ++i) {
        std::string got = peer.Recv(500);
        if (got.empty()) break;
        if (got.size() == RUX2::kRvTryLen) ++tries;
    }
    EXPECT_GE(tries, 4);  // public and local address per burst
}

}  // namespace
