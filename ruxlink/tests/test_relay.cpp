// The first generation's relay: the forwarding table's pairing, ageing over
// 600 upkeep passes and third senders, the flags a forwarded packet leaves
// with, two peers behind one address, and streams through a relay engine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "packet/rux1_packet.h"
#include "relay/relay_table.h"
#include "rux1_runtime.h"
#include "sim_link.h"
#include "udp/udp_set.h"

using namespace RUX2;

using namespace rux2test;
using RUX2::CRuxBuff;
using RUX2::TransInfo;

namespace {

IRuxlink *Gen1() { return RUX1::CreateEngine(); }

struct Gen1RelayTable : ::testing::Test {
    IRuxlink *keep = Gen1();  // the library lives while an engine does
    RUX2::CUdp udp{&RUX1::Rux1Library()};
    RUX2::CA2s2bListEX table{&RUX1::kRux1Services};
    void SetUp() override { ASSERT_EQ(udp.Create("127.0.0.1", 0), 1); }
    void TearDown() override
    {
        udp.Close();
        table.ClearAllNodes();
        keep->Destroy();
    }
    CRuxBuff *Packet(int type, uint32_t id, const sockaddr_in &from)
    {
        const RUX2::PacketLayout &L = RUX1::kRux1Layout;
        CRuxBuff *b = RUX1::Rux1Library().GetEmptyRuxBuff(0);
        b->MakeEmpty(type == RUX2::kTypeRelayRegister ? 10 : 30);
        b->SetFlags(RUX2::WithType(static_cast<uint16_t>(L.tailBit | L.tailBehindBit | L.toForwardBit), type, L));
        b->SetDes(7);
        b->SetTail(id);
        b->SetFromAddr(reinterpret_cast<const sockaddr *>(&from));
        b->recvSock = udp.GetIndexSubUdp(0);
        return b;
    }
    void Register(uint32_t id, const sockaddr_in &from)
    {
        CRuxBuff *b = Packet(RUX2::kTypeRelayRegister, id, from);
        EXPECT_EQ(b->GetFlags(), 0xB008);
        table.Register(b, 1 << 20);
        b->Release();
    }
    bool Forward(uint32_t id, const sockaddr_in &from)
    {
        CRuxBuff *b = Packet(RUX2::kTypeData, id, from);
        bool sent = table.TransBuff(b, &udp);
        b->Release();
        return sent;
    }
};

TEST_F(Gen1RelayTable, EntryLivesSixHundredPassesUnrefreshed)
{
    const uint32_t id = 77;
    sockaddr_in a = Addr("10.0.0.1", 1000), b = Addr("10.0.0.2", 2000);
    Register(id, a);
    Register(id, b);
    for (int pass = 1; pass <= 600; ++pass) {
        if (pass % 100 == 0) Register(id, a);  // side A's registrations do not refresh
        table.ClearTimeOutNode();
    }
    TransInfo e;
    ASSERT_TRUE(table.Find(id, e));
    EXPECT_EQ(e.life, 0);
    table.ClearTimeOutNode();  // the 601st pass: about 120 s at one pass per 200 ms
    EXPECT_FALSE(table.Find(id, e));
}

TEST_F(Gen1RelayTable, ThirdSenderBecomesSideBAndForwardingFlagsAreSwapped)
{
    Side a("127.0.0.1"), b("127.0.0.2"), c("127.0.0.3");
    const uint32_t id = RUX1::ChannelId("aaaaaaaa");
    Register(id, a.addr);
    Register(id, b.addr);
    for (int i = 0; i < 10; ++i) table.ClearTimeOutNode();
    Register(id, c.addr);
    TransInfo e;
    ASSERT_TRUE(table.Find(id, e));
    EXPECT_EQ(e.a.addr.sin_port, a.addr.sin_port);
    EXPECT_EQ(e.b.addr.sin_port, c.addr.sin_port);
    EXPECT_EQ(e.life, 600);
    ASSERT_TRUE(Forward(id, a.addr));
    std::string got = c.Recv(2000);
    ASSERT_EQ(got.size(), 34u);
    EXPECT_EQ(b.Recv(200), "");  // the old side B hears nothing more
    uint16_t flags = cms::load_le16(reinterpret_cast<const uint8_t *>(got.data()) + 6);
    EXPECT_EQ(flags & 0x2000, 0);  // no longer to be forwarded
    EXPECT_NE(flags & 0x4000, 0);  // forwarded
    EXPECT_EQ(RUX2::PacketType(flags, RUX1::kRux1Layout), RUX2::kTypeData);
    EXPECT_EQ(cms::load_be32(reinterpret_cast<const uint8_t *>(got.data()) + 30), id);
    EXPECT_FALSE(Forward(id, b.addr));
}

// With the address key of the tools, a channel id whose upper half is all
// ones hides the port: two peers behind one address would get one key and
// never pair. The table keeps channel id and address apart.
TEST_F(Gen1RelayTable, TwoPeersBehindOneAddressPair)
{
    Side a("127.0.0.1"), b("127.0.0.1");
    const uint32_t id = 0xFFFF1234u;
    EXPECT_EQ(RUX1::Addr2Int64(&a.addr, id), RUX1::Addr2Int64(&b.addr, id));
    Register(id, a.addr);
    Register(id, b.addr);
    ASSERT_TRUE(Forward(id, a.addr));
    EXPECT_EQ(b.Recv(2000).size(), 34u);
    ASSERT_TRUE(Forward(id, b.addr));
    EXPECT_EQ(a.Recv(2000).size(), 34u);
}

TEST(Rux1RelayStreams, RecordsCrossThroughAFirstGenerationRelay)
{
    RelayedPair p(Gen1);
    ASSERT_NE(p.r, nullptr);
    UdpRelay tap(p.pr);
    std::atomic<int> fromRelay{0}, fromRelayMarked{0}, toRelayMarked{0};
    tap.dropIf = [&](bool toServer, const unsigned char *d, size_t n) {
        if (n < 10) return false;
        uint16_t f = cms::load_le16(d + 6);
        if (toServer) {
            if ((f & 0x2000) != 0 && (f & 0x1000) != 0) ++toRelayMarked;
        } else {
            ++fromRelay;
            if ((f & 0x4000) != 0 && (f & 0x2000) == 0) ++fromRelayMarked;
        }
        return false;
    };
    tap.Start();
    ASSERT_TRUE(p.Connect(tap.Port()));
    EXPECT_EQ(p.ta->IsTransLink(), 1);
    EXPECT_EQ(static_cast<RUX2::CRuxlinkImp *>(p.r)->RelayTable().Count(), 1);
    TransInfo e;
    EXPECT_TRUE(static_cast<RUX2::CRuxlinkImp *>(p.r)->RelayTable().Find(RUX1::ChannelId("cam-0042"), e));
    std::vector<std::string> sent;
    for (uint32_t i = 0; i < 100; ++i) sent.push_back(MakeRecord(i, 1 + (i * 977) % 20000, 5));
    for (const std::string &s : sent) ASSERT_TRUE(SendLikeTheSdk(p.ta, s, 10000));
    ASSERT_TRUE(p.eb.WaitFor([&] { return p.eb.reads[p.tb].size() == sent.size(); }, 20000));
    p.eb.Locked([&] {
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.eb.reads[p.tb][i], sent[i]) << i;
        return 0;
    });
    EXPECT_GT(fromRelay.load(), 0);
    EXPECT_EQ(fromRelayMarked.load(), fromRelay.load());
    EXPECT_GT(toRelayMarked.load(), 0);
    EXPECT_EQ(p.r->GetClientsCount(), 0);
}

}  // namespace
