// Relay channels and forwarding: channel ids, the forwarding table of a relay
// (pairing, who may talk through an entry, ageing), the peer side's channel
// records and registrations, and streams between engines through a relay
// engine on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "relay/relay_channels.h"
#include "relay/relay_table.h"
#include "rendezvous/rendezvous_msg.h"
#include "rux2_runtime.h"
#include "sim_link.h"

using namespace RUX2;
using namespace rux2test;
using Clock = std::chrono::steady_clock;

namespace {

// Collects every log line into one string under a mutex, so the sink's appends and the test's
// checks through Has never touch the text at the same time.
class LogCapture : public IRuxLogSink {
public:
    void OnLog(const char *line) override
    {
        std::lock_guard<std::mutex> g(m);
        // Lines are appended exactly as given, including their own trailing newline, which is why
        // the checks below search for text ending in "\n".
        text += line;
    }
    bool Has(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m);
        return text.find(s) != std::string::npos;
    }
    std::mutex m;
    std::string text;
};

// Expected ids for fixed names: the empty name maps to 0, and 2083 for "abc" reappears as the id
// inside the engine's registrations further down.
TEST(RelayIds, ChannelIdIsTheDekHashWithALogicalShift)
{
    struct {
        const char *name;
        uint32_t id;
    } cases[] = {{"", 0u}, {"abc", 2083u}, {"aaaaaaaa", 2216756049u}};
    // A session manager built from the library alone is enough here, because GetChannel only
    // computes the id from the name.
    CRuxTransSessionM m(&Rux2Library());
    for (auto &c : cases) EXPECT_EQ(m.GetChannel(c.name), c.id) << c.name;
}

// A host-order packet as the receive path hands it over.
CRuxBuff *Packet(int type, uint32_t id, const sockaddr_in &from, CSubUdp *sock, bool toForward = true)
{
    const PacketLayout &L = kRux2Layout;
    CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
    // Registrations carry a 10-byte body and other packets 30 bytes; the 4-byte channel id goes
    // behind the body, so these come out as 14- and 34-byte datagrams.
    b->MakeEmpty(type == kTypeRelayRegister ? 10 : 30);
    // Both tail bits say an id follows the body; the to-forward bit is the mark the relay expects
    // on traffic it should pass on.
    uint16_t flags = static_cast<uint16_t>(L.tailBit | L.tailBehindBit | (toForward ? L.toForwardBit : 0));
    b->SetFlags(WithType(flags, type, L));
    b->SetDes(7);
    b->SetTail(id);
    b->SetFromAddr(reinterpret_cast<const sockaddr *>(&from));
    // Set as the receive path would set it; every packet here arrives on the fixture's single
    // socket.
    b->recvSock = sock;
    return b;
}

// The loopback socket on an ephemeral port stands in for the relay's socket, and the table is fed
// directly by Register and Forward. Each helper releases its own reference to the packet once the
// table call returns.
struct RelayTableFixture : ::testing::Test {
    CUdp udp{&Rux2Library()};
    CA2s2bListEX table{&kRux2Services};
    void SetUp() override { ASSERT_EQ(udp.Create("127.0.0.1", 0), 1); }
    void Register(uint32_t id, const sockaddr_in &from)
    {
        CRuxBuff *b = Packet(kTypeRelayRegister, id, from, udp.GetIndexSubUdp(0));
        table.Register(b, 1 << 20);
        b->Release();
    }
    bool Forward(uint32_t id, const sockaddr_in &from)
    {
        CRuxBuff *b = Packet(kTypeData, id, from, udp.GetIndexSubUdp(0));
        // True only when the table actually sent the packet to the other side of an entry.
        bool sent = table.TransBuff(b, &udp);
        b->Release();
        return sent;
    }
};

TEST_F(RelayTableFixture, ForwardsBetweenTheTwoRegisteredSidesOnly)
{
    Side a("127.0.0.1"), b("127.0.0.3");
    const uint32_t id = 0xA1B2C3D4;
    // The first registration creates the entry with only side A filled in.
    Register(id, a.addr);
    EXPECT_FALSE(Forward(id, a.addr));  // no side B yet
    Register(id, b.addr);
    ASSERT_TRUE(Forward(id, a.addr));
    std::string got = b.Recv(2000);
    // 34 bytes is the 30-byte body plus the 4-byte id, so nothing was added or cut in transit.
    ASSERT_EQ(got.size(), 34u);
    uint16_t flags = cms::load_le16(reinterpret_cast<const uint8_t *>(got.data()) + 6);
    EXPECT_NE(flags & kFlagForwarded, 0);  // bit 6 set by the relay
    EXPECT_EQ(flags & kFlagToForward, 0);  // bit 7 cleared
    EXPECT_TRUE(HeaderVerifies(reinterpret_cast<const uint8_t *>(got.data()), got.size()));
    // The id sits right behind the body at offset 30, in big-endian order, while the flags at
    // offset 6 are little-endian.
    EXPECT_EQ(cms::load_be32(reinterpret_cast<const uint8_t *>(got.data()) + 30), id);
    ASSERT_TRUE(Forward(id, b.addr));
    EXPECT_EQ(a.Recv(2000).size(), 34u);

    // Neither a stranger nor a sender whose address and port XOR to side A's
    // key (same /16, chosen port) may speak through the entry.
    uint16_t pa = ntohs(a.addr.sin_port);
    // Example: if A's port is 0x1234, this port is 0x1237; 0x01 ^ 0x02 = 0x03 on the last address
    // byte cancels the ^ 3 on the low port byte.
    sockaddr_in colliding = Addr("127.0.0.2", static_cast<uint16_t>((pa & 0xFF00) | ((pa & 0xFF) ^ 3)));
    // Proves the two keys really match, so the refusal below can only come from comparing the full
    // address and port.
    EXPECT_EQ(Rux2Library().Tools()->Addr2Int64(reinterpret_cast<sockaddr *>(&colliding), id),
              Rux2Library().Tools()->Addr2Int64(reinterpret_cast<sockaddr *>(&a.addr), id));
    EXPECT_FALSE(Forward(id, colliding));
    EXPECT_FALSE(Forward(id, Addr("127.0.0.9", 4000)));
    EXPECT_EQ(a.Recv(300), "");
    EXPECT_EQ(b.Recv(300), "");
    EXPECT_FALSE(Forward(id + 50, a.addr));  // same bucket, no entry
    // The four refusals are the lone side A at the start, the colliding sender, the stranger and
    // the unknown id.
    EXPECT_EQ(table.Dropped(), 4u);
}

TEST_F(RelayTableFixture, IdleEntryIsGoneAfterSixtyOneUpkeepPasses)
{
    const uint32_t id = 77;
    sockaddr_in a = Addr("10.0.0.1", 1000), b = Addr("10.0.0.2", 2000);
    Register(id, a);
    Register(id, b);
    // Sixty passes without a refresh bring life down to exactly 0; the entry survives that and is
    // removed only on the 61st pass.
    for (int pass = 1; pass <= 60; ++pass) {
        Register(id, a);  // side A's registrations do not refresh the entry
        table.ClearTimeOutNode();
    }
    TransInfo e;
    ASSERT_TRUE(table.Find(id, e));
    EXPECT_EQ(e.life, 0);
    table.ClearTimeOutNode();
    EXPECT_FALSE(table.Find(id, e));

    // Side B's registrations and forwarded packets refresh it.
    Register(id, a);
    Register(id, b);
    // B refreshes at passes 0 and 50, so the longest stretch without a refresh is the 50 passes
    // from 50 to 99. That is fewer than 61, so the entry survives.
    for (int pass = 0; pass < 100; ++pass) {
        if (pass % 50 == 0) Register(id, b);
        table.ClearTimeOutNode();
    }
    EXPECT_TRUE(table.Find(id, e));
}

TEST_F(RelayTableFixture, ThirdSenderTakesSideAOverUntilTheNextPass)
{
    const uint32_t id = 78;
    sockaddr_in a = Addr("10.0.0.1", 1000), b = Addr("10.0.0.2", 2000), c = Addr("10.0.0.3", 3000);
    Register(id, a);
    Register(id, b);
    // A third distinct sender on an entry that already has both sides replaces side A, clears side
    // B and sets life to 0.
    Register(id, c);
    TransInfo e;
    ASSERT_TRUE(table.Find(id, e));
    // Only the ports are compared; they are distinct for all three senders.
    EXPECT_EQ(e.a.addr.sin_port, c.sin_port);
    EXPECT_FALSE(e.b.set);
    EXPECT_EQ(e.life, 0);
    table.ClearTimeOutNode();
    EXPECT_FALSE(table.Find(id, e));
}

TEST(RelayChannels, RecordsAreOpenedPerCallAndClosedByName)
{
    CRuxTransSessionM m(&Rux2Library());
    char server[] = "127.0.0.1", other[] = "127.0.0.7", name[] = "chan";
    // Each call adds a record, even for a duplicate name, which gives the count of 2.
    m.OpenChannel(server, 4000, name);
    m.OpenChannel(server, 4000, name);
    EXPECT_EQ(m.ChannelCount(), 2);
    // Closing by name removes one record, and the server and port passed in play no part in
    // choosing it.
    m.CloseChannel(other, 1, name);  // any server and port
    EXPECT_EQ(m.ChannelCount(), 1);
    sockaddr_in out;
    memset(&out, 0, sizeof(out));
    // Fills out with the server address of the record named "chan".
    m.GetChannelAddr(out, "chan");
    EXPECT_EQ(ntohs(out.sin_port), 4000);
    m.GetChannelAddr(out, "other");  // unchanged when none
    EXPECT_EQ(ntohs(out.sin_port), 4000);
    m.CloseChannel(m.GetChannel("chan"));
    EXPECT_EQ(m.ChannelCount(), 0);
    // A 52-character name is refused and leaves no record behind.
    std::string longName(52, 'x');
    m.OpenChannel(server, 4000, &longName[0]);
    EXPECT_EQ(m.ChannelCount(), 0);
    m.OpenChannel(const_cast<char *>("no.such.host.invalid"), 4000, name);
    EXPECT_EQ(m.ChannelCount(), 0);
}

TEST(RelayChannels, ChannelsToTheEngineItselfAreRefused)
{
    Events ev;
    IRuxlink *e = CreateRuxlink();
    ASSERT_EQ(e->Create(const_cast<char *>("127.0.0.2"), 0), 1);
    LogCapture log;
    // The sink is global and log lives on this stack frame, so the pointer is cleared again before
    // the test returns.
    GetRuxGlobalCfg()->logSink = &log;
    uint16_t port = PortOf(e->GetLocalAddr());
    IRuxTrans *t = e->GetRuxTrans();
    // The engine's own address and port: refused, and logged as the first self case.
    t->OpenChannel(const_cast<char *>("127.0.0.2"), port, const_cast<char *>("a"));
    EXPECT_TRUE(log.Has("can't send self1\n"));
    // Loopback with the engine's own port is also refused, as the second self case.
    t->OpenChannel(const_cast<char *>("127.0.0.1"), port, const_cast<char *>("b"));
    EXPECT_TRUE(log.Has("can't send self2\n"));
    EXPECT_EQ(static_cast<CRuxlinkImp *>(e)->Trans().ChannelCount(), 0);
    // One port higher is not the engine itself, so a record is created.
    t->OpenChannel(const_cast<char *>("127.0.0.1"), static_cast<uint16_t>(port + 1), const_cast<char *>("c"));
    EXPECT_EQ(static_cast<CRuxlinkImp *>(e)->Trans().ChannelCount(), 1);
    GetRuxGlobalCfg()->logSink = nullptr;
    e->Destroy();
}

TEST(RelayChannels, RegistrationsReachAServerWhoseAddressKeyCollidesWithOurs)
{
    Events ev;
    uint16_t port = 0;
    IRuxlink *e = StartEngine(&ev, &port);
    ASSERT_NE(e, nullptr);
    // 127.0.0.2 with the low port byte changed by 1 ^ 2 has our address key.
    uint16_t other = static_cast<uint16_t>((port & 0xFF00) | ((port & 0xFF) ^ 3));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in srv = Addr("127.0.0.2", other);
    // The colliding port may already be in use; the test is skipped rather than failed.
    if (bind(fd, reinterpret_cast<sockaddr *>(&srv), sizeof(srv)) != 0) {
        close(fd);
        e->Destroy();
        GTEST_SKIP() << "port " << other << " taken";
    }
    sockaddr_in self = Loopback(port);
    // The keys must collide, so the datagram arriving below shows that the self check compares
    // full addresses rather than keys.
    ASSERT_EQ(Rux2Library().Tools()->Addr2Int64(reinterpret_cast<sockaddr *>(&srv), 0),
              Rux2Library().Tools()->Addr2Int64(reinterpret_cast<sockaddr *>(&self), 0));
    e->GetRuxTrans()->OpenChannel(const_cast<char *>("127.0.0.2"), other, const_cast<char *>("x"));
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[64];
    // 14 bytes is a registration: a 10-byte body plus the 4-byte channel id.
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 14);
    close(fd);
    e->Destroy();
}

TEST(RelayChannels, ThreeHundredRegistrationsAboutFiftyMillisecondsApart)
{
    Side server("127.0.0.1");
    Events ev;
    uint16_t port = 0;
    IRuxlink *e = StartEngine(&ev, &port);
    ASSERT_NE(e, nullptr);
    e->GetRuxTrans()->OpenChannel(const_cast<char *>("127.0.0.1"), ntohs(server.addr.sin_port),
                                  const_cast<char *>("abc"));
    std::vector<Clock::time_point> at;
    auto end = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < end) {
        // Before 300 datagrams have arrived, a quiet spell of 2 s is tolerated; after that, 1 s of
        // silence ends the loop.
        std::string d = server.Recv(at.size() >= 300 ? 1000 : 2000);
        if (d.empty()) {
            if (at.size() >= 300) break;
            continue;
        }
        ASSERT_EQ(d.size(), 14u);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data());
        EXPECT_EQ(cms::load_le16(p + 6), 0x0885);
        // The id is that of "abc", as in the first test.
        EXPECT_EQ(cms::load_be32(p + 10), 2083u);
        at.push_back(Clock::now());
    }
    EXPECT_EQ(at.size(), 300u);
    ASSERT_GE(at.size(), 2u);
    // Paced by the 50 ms wait between passes: the run cannot be shorter.
    double span = std::chrono::duration<double, std::milli>(at.back() - at.front()).count();
    // 300 registrations leave 299 gaps, and 45 ms per gap gives slack under the 50 ms wait.
    EXPECT_GE(span, 299 * 45.0);
    // After its last registration the channel record is gone.
    EXPECT_EQ(static_cast<CRuxlinkImp *>(e)->Trans().ChannelCount(), 0);
    e->Destroy();
}

TEST(RelayStreams, RecordsCrossThroughTheRelayMarkedAsForwarded)
{
    RelayedPair p;
    ASSERT_NE(p.r, nullptr);
    // Watches what passes between B and R.
    UdpRelay tap(p.pr);
    std::atomic<int> fromRelay{0}, fromRelayMarked{0}, toRelayMarked{0};
    // Only counts traffic and never drops it. In the direction towards R it counts tail packets
    // marked to-forward; in the other direction it counts everything R sent and which of those
    // carry forwarded without to-forward.
    tap.dropIf = [&](bool toServer, const unsigned char *d, size_t n) {
        if (n < 10) return false;
        uint16_t f = cms::load_le16(d + 6);
        if (toServer) {
            if ((f & kFlagToForward) != 0 && (f & kFlagTail) != 0) ++toRelayMarked;
        } else {
            ++fromRelay;
            if ((f & kFlagForwarded) != 0 && (f & kFlagToForward) == 0) ++fromRelayMarked;
        }
        return false;
    };
    tap.Start();
    ASSERT_TRUE(p.Connect(tap.Port()));
    EXPECT_EQ(p.ta->IsTransLink(), 1);
    EXPECT_EQ(p.tb->IsTransLink(), 1);
    EXPECT_EQ(PortOf(p.ta->GetTransServerAddr()), p.pr);
    EXPECT_EQ(PortOf(p.tb->GetTransServerAddr()), tap.Port());
    // The relayed handshake took each side's channel record away.
    EXPECT_EQ(static_cast<CRuxlinkImp *>(p.a)->Trans().ChannelCount(), 0);
    EXPECT_EQ(static_cast<CRuxlinkImp *>(p.b)->Trans().ChannelCount(), 0);
    // A single forwarding entry serves the whole pair.
    EXPECT_EQ(static_cast<CRuxlinkImp *>(p.r)->RelayTable().Count(), 1);

    std::vector<std::string> sent;
    // Sizes spread from 1 to 20000 bytes; for example, record 1 is 978 bytes and record 21 is 1 +
    // 20517 % 20000 = 518.
    for (uint32_t i = 0; i < 200; ++i) sent.push_back(MakeRecord(i, 1 + (i * 977) % 20000, 5));
    for (const std::string &s : sent) ASSERT_TRUE(SendLikeTheSdk(p.ta, s, 10000));
    ASSERT_TRUE(SendLikeTheSdk(p.tb, "back", 10000));
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == sent.size(); }, 20000));
    ASSERT_TRUE(p.ea.WaitFor([&] { return p.ea.reads[p.ta].size() == 1; }, 5000));
    p.eb.Locked([&] {
        // Order and content must both survive the relay.
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.eb.reads[p.tb][i], sent[i]) << i;
        return 0;
    });
    EXPECT_GT(fromRelay.load(), 0);
    EXPECT_EQ(fromRelayMarked.load(), fromRelay.load());  // every packet R passed on carries bit 6
    EXPECT_GT(toRelayMarked.load(), 0);
    EXPECT_EQ(static_cast<CRuxlinkImp *>(p.r)->GetClientsCount(), 0);  // R only forwards
}

// Registrations of a thousand new channels from a stranger: the relay keeps
// sixteen channels, refuses the rest, and the pair it already relays for
// goes on through it.
TEST(RelayStreams, TheForwardingTableIsCapped)
{
    RuxLimits saved = Rux2Library().Limits();
    {
        RelayedPair p;
        ASSERT_NE(p.r, nullptr);
        // The pair connects before the cap is lowered, so its entry already counts as one of the
        // sixteen.
        ASSERT_TRUE(p.Connect(p.pr));
        CA2s2bListEX &table = static_cast<CRuxlinkImp *>(p.r)->RelayTable();
        ASSERT_EQ(table.Count(), 1);
        RuxLimits small = saved;
        small.maxRelayChannels = 16;
        Rux2Library().SetLimits(small);
        RawSocket stranger;
        const int kFlood = 1000;
        for (uint32_t id = 1; id <= kFlood; ++id) {
            uint8_t reg[14];
            // Each registration uses a distinct id, so every one asks for a new entry.
            ASSERT_EQ(EncodeRelayRegister(reg, sizeof(reg), 0x51000000u + id, kRux2Layout), 14);
            stranger.SendTo(p.pr, reg, sizeof(reg));
        }
        // Bounded: every registration is counted once its datagram is read.
        for (int i = 0; i < 500 && static_cast<int>(table.Refused()) + table.Count() < kFlood + 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(table.Count(), 16);
        // The pair's entry plus 15 of the stranger's fill the 16 slots, leaving 1000 - 15 = 985
        // refused.
        EXPECT_EQ(static_cast<int>(table.Refused()), kFlood - 15);
        // Records still cross the relay despite the full table and the refusals.
        for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(SendLikeTheSdk(p.ta, MakeRecord(i, 3000, 8), 10000));
        ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == 50; }, 20000));
        p.eb.Locked([&] {
            for (uint32_t i = 0; i < 50; ++i) EXPECT_TRUE(CheckRecord(p.eb.reads[p.tb][i], i, 8)) << i;
            return 0;
        });
    }
    // Restored after the inner scope has destroyed the engines, so later tests see the saved
    // limits.
    Rux2Library().SetLimits(saved);
}

TEST(RelayStreams, ForwardingAndTheRendezvousServerCanBeSwitchedOff)
{
    RuxLimits saved = Rux2Library().Limits();
    RuxLimits off = saved;
    // This one setting switches off both relay registrations and the rendezvous server.
    off.servePeers = 0;
    Rux2Library().SetLimits(off);
    {
        Events er;
        uint16_t pr = 0;
        IRuxlink *r = StartEngine(&er, &pr);
        ASSERT_NE(r, nullptr);
        RawSocket side;
        uint8_t reg[14];
        ASSERT_EQ(EncodeRelayRegister(reg, sizeof(reg), 99, kRux2Layout), 14);
        // Repeated three times; none of them may create an entry.
        for (int i = 0; i < 3; ++i) side.SendTo(pr, reg, sizeof(reg));
        // A sealed 144-byte rendezvous message carrying the key "x@y".
        std::vector<uint8_t> rv(144, 0);
        rv[10] = 10 << 2;
        memcpy(rv.data() + 27, "x@y", 3);
        SealRendezvous(rv.data(), rv.size(), kRux2Layout);
        side.SendTo(pr, rv.data(), rv.size());
        EXPECT_EQ(side.Recv(500), "");  // no "1"
        EXPECT_EQ(static_cast<CRuxlinkImp *>(r)->RelayTable().Count(), 0);
        // Neither table recorded anything.
        EXPECT_EQ(static_cast<CRuxlinkImp *>(r)->Rendezvous().Count(), 0);
        r->Destroy();
    }
    Rux2Library().SetLimits(saved);
}

}  // namespace
