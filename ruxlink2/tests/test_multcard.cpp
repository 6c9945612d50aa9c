// Multi-card streams: the send window and its retiring, ordered delivery,
// link loss, the id table; and the links of a real multi-card stream bound to
// two veth "cards" of one namespace, connecting to a peer in another.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "multcard/mult_card_tcp.h"
#include "netns_topology.h"
#include "rux2_runtime.h"

using namespace RUX2;
using namespace rux2test;

namespace {

// Stands in for one link of a multi-card stream. SynSendBuff takes a message only while accept is
// set, InternalSendBuff takes one regardless, and both copy what they take into sent. IsConnected
// follows accept, and IsSameTcp answers only for the id given at construction.
struct FakeLink : IMultLink {
    uint16_t id;
    bool accept = false;
    std::vector<std::string> sent;
    explicit FakeLink(uint16_t i) : id(i) {}
    void SetOwner(CMultCardTcp *) override {}
    int BindAddListen(const char *, long) override { return 1; }
    int Connect(const char *, long) override { return 1; }
    // A 0 return refuses the message. In MessagesAreHandedToTheFirstLinkThatTakesThem this is what
    // sends "one" past the refusing l1 to l2.
    int SynSendBuff(const unsigned char *d, int n) override
    {
        if (!accept) return 0;
        sent.emplace_back(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        return 1;
    }
    // No accept check here, so anything the stream hands out this way is recorded even from a link
    // that refuses SynSendBuff.
    int InternalSendBuff(const unsigned char *d, int n) override
    {
        sent.emplace_back(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        return 1;
    }
    int IsConnected() override { return accept ? 1 : 0; }
    int IsSameTcp(uint16_t s) override { return s == id ? 1 : 0; }
    void Close() override {}
    void CloseRuxBase() override {}
    void SetState(int) override {}
    int GetState() override { return 0; }
};

struct FakeHost : IMultCardHost {
    std::vector<std::string> reads;
    int broken = 0;
    IMultLink *NewLink() override { return new FakeLink(0); }
    void OnMultCardConnect(IMultCardTcp *, int, int) override {}
    void OnMultCardBroken(IMultCardTcp *) override { ++broken; }
    void OnMultCardRead(IMultCardTcp *, unsigned char *d, int n) override
    {
        reads.emplace_back(reinterpret_cast<char *>(d), static_cast<size_t>(n));
    }
};

// Each test gets a new stream from its own map, with logging off. TearDown destroys the stream
// unless SetUp failed to make one, and turns logging back on.
struct MultCardTest : ::testing::Test {
    FakeHost host;
    CMultCardTcpMap map{&Rux2Library()};
    CMultCardTcp *mc = nullptr;
    void SetUp() override
    {
        Rux2Library().Cfg()->logOff = 1;
        mc = map.NewMultCardTcp(&host);
        ASSERT_NE(mc, nullptr);
    }
    void TearDown() override
    {
        if (mc != nullptr) mc->Destroy();
        Rux2Library().Cfg()->logOff = 0;
    }
    int Send(const std::string &s)
    {
        return mc->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                            static_cast<int>(s.size()));
    }
    // A received data message, its sequence number already in host order.
    void Receive(uint16_t seq, const std::string &msg)
    {
        // Lays out an incoming data message in msg.size() + 3 bytes: the sequence as a
        // little-endian 16-bit value, then kMcData, then the message. For example, seq 2 with "m2"
        // gives 02 00, kMcData, 'm', '2'.
        CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(1);
        unsigned char *p = b->ChangePoint(static_cast<int>(msg.size()) + 3);
        cms::store_le16(p, seq);
        p[2] = kMcData;
        memcpy(p + 3, msg.data(), msg.size());
        mc->OnStreamReadBuff(b);
        b->Release();
    }
};

// A zero-length send is refused. Exactly 4001 one-byte messages fit before SendBuff returns 0. A
// write report then frees a place only by retiring from the oldest sequence on: sequence 0 brings
// the count to 4000, but sequence 5 leaves 1 to 4 outstanding, so the count stays at 4001.
TEST_F(MultCardTest, SendWindowHoldsFourThousandAndOneUntilRetired)
{
    EXPECT_EQ(mc->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>("x")), 0), 0);
    for (int i = 0; i < 4001; ++i) ASSERT_EQ(Send("m"), 1) << i;
    EXPECT_EQ(Send("m"), 0);  // 4001 outstanding
    // A written report of the oldest retires it and frees one place.
    unsigned char w[4] = {0, 0, kMcData, 'm'};
    mc->OnStreamWriteBuff(w, sizeof(w));
    EXPECT_EQ(mc->SendCount(), 4000);
    EXPECT_EQ(Send("m"), 1);
    // A report out of order marks, but retires only from the oldest on.
    cms::store_be16(w, 5);
    mc->OnStreamWriteBuff(w, sizeof(w));
    EXPECT_EQ(mc->SendCount(), 4001);
    // No link takes anything on its own: nothing was handed out.
    EXPECT_EQ(mc->GetWaitEvent()->Wait(1), 1);  // set by the reports
}

// The limit is checked against the payload already held, not the total after the new message. With
// 8 bytes held, a second 8 is still taken even though that makes 16 against a limit of 10. With 16
// held, even one byte is refused.
TEST_F(MultCardTest, FloatSizeBoundsThePayloadHeld)
{
    mc->SetFloatSize(10);
    EXPECT_EQ(Send(std::string(8, 'a')), 1);
    EXPECT_EQ(Send(std::string(8, 'b')), 1);  // 8 held, not above 10
    EXPECT_EQ(Send("c"), 0);                  // 16 held
}

// The sequence number runs across links: "one" goes out as sequence 0 on l2 and "two" as sequence
// 1 on l1. Each message carries a 3-byte head of two big-endian sequence bytes and a type byte.
TEST_F(MultCardTest, MessagesAreHandedToTheFirstLinkThatTakesThem)
{
    FakeLink *l1 = new FakeLink(1), *l2 = new FakeLink(2);
    mc->AddMultRuxClient(l1);
    mc->AddMultRuxClient(l2);
    l2->accept = true;
    ASSERT_EQ(Send("one"), 1);
    l1->accept = true;
    ASSERT_EQ(Send("two"), 1);
    ASSERT_EQ(l2->sent.size(), 1u);
    EXPECT_EQ(l2->sent[0], std::string("\x00\x00\x05one", 6));
    ASSERT_EQ(l1->sent.size(), 1u);
    EXPECT_EQ(l1->sent[0], std::string("\x00\x01\x05two", 6));
    // All links connected: a join request goes out on each.
    mc->OnMultCardClientConnect(l1);
    EXPECT_EQ(l1->sent.size(), 1u);
    mc->OnMultCardClientConnect(l2);
    ASSERT_EQ(l1->sent.size(), 2u);
    uint16_t id = mc->GetMultCardID();
    std::string join = std::string("\x00\x00\x01", 3) + char(id >> 8) + char(id & 0xFF) + std::string(2, '\0');
    EXPECT_EQ(l1->sent[1], join);
    EXPECT_EQ(l2->sent[1], join);
    // Losing the links: the stream breaks once, when the last one goes.
    mc->SetState(1);
    mc->Remove(1);
    EXPECT_EQ(host.broken, 0);
    mc->Remove(9);  // no such link
    mc->Remove(2);
    EXPECT_EQ(host.broken, 1);
    EXPECT_EQ(mc->IsConnected(), 0);
    EXPECT_EQ(mc->GetMultRuxClientCount(), 0);
}

// Sequence 2 is held until 0 and 1 arrive, and then all three are delivered in order. Anything
// below the next expected sequence (3) is dropped, and so is a duplicate of one already waiting.
// RecvCount counts the held messages.
TEST_F(MultCardTest, ReceivedMessagesAreDeliveredInOrder)
{
    Receive(2, "m2");
    EXPECT_TRUE(host.reads.empty());
    Receive(0, "m0");
    EXPECT_EQ(host.reads, (std::vector<std::string>{"m0"}));
    Receive(1, "m1");
    EXPECT_EQ(host.reads, (std::vector<std::string>{"m0", "m1", "m2"}));
    Receive(1, "old");  // before the next one: dropped
    Receive(5, "m5");
    Receive(5, "dup");  // already waiting: dropped
    EXPECT_EQ(mc->RecvCount(), 1);
    // Only the window ahead is held, and a message needs its header.
    Receive(static_cast<uint16_t>(3 + 4000), "far");
    EXPECT_EQ(mc->RecvCount(), 1);
    Receive(static_cast<uint16_t>(3 + 3999), "near");
    EXPECT_EQ(mc->RecvCount(), 2);
    // A 2-byte buffer has a sequence but no type byte. It is ignored, and the later delivery of 3,
    // 4 and 5 shows it did not take sequence 3's place.
    CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(1);
    b->ChangePoint(2);
    cms::store_le16(b->GetBuff(), 3);
    mc->OnStreamReadBuff(b);
    b->Release();
    Receive(3, "m3");
    Receive(4, "m4");
    EXPECT_EQ(host.reads, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    int len = sizeof(buf);
    // With no links, GetRemoteIPList returns 0 and writes zeros over the caller's buffer; both its
    // first and last bytes are checked.
    EXPECT_EQ(mc->GetRemoteIPList(buf, len), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[15], 0);
}

// Creating and destroying 70000 streams in turn never runs out, so ids come back. Holding streams
// open stops at exactly 65536, and destroying one of them lets exactly one more be created. The
// inner block destroys the map before logging is turned back on.
TEST(MultCardIds, IdsComeBackWithTheirStreamAndRunOutCleanly)
{
    Rux2Library().Cfg()->logOff = 1;
    FakeHost host;
    {
        CMultCardTcpMap map(&Rux2Library());
        for (int i = 0; i < 70000; ++i) {
            CMultCardTcp *mc = map.NewMultCardTcp(&host);
            ASSERT_NE(mc, nullptr) << i;
            mc->Destroy();
        }
        EXPECT_EQ(map.GetCount(), 0);
        std::vector<CMultCardTcp *> all;
        for (int i = 0; i < 70000; ++i) {
            CMultCardTcp *mc = map.NewMultCardTcp(&host);
            if (mc == nullptr) break;
            all.push_back(mc);
        }
        EXPECT_EQ(all.size(), 65536u);
        all.back()->Destroy();
        all.pop_back();
        CMultCardTcp *again = map.NewMultCardTcp(&host);
        ASSERT_NE(again, nullptr);
        all.push_back(again);
        for (CMultCardTcp *mc : all) mc->Destroy();
        EXPECT_EQ(map.GetCount(), 0);
    }
    Rux2Library().Cfg()->logOff = 0;
}

// Records each stream's peer IPv4 address at connect, under the Events mutex m, before the usual
// connect handling runs.
struct Reads : Events {
    std::map<IRuxTcp *, std::string> peer;
    void OnStreamConnect(IRuxTcp *t, int code) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            char ip[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(t->GetRemoteAddr())->sin_addr, ip, sizeof(ip));
            peer[t] = ip;
        }
        Events::OnStreamConnect(t, code);
    }
};

TEST(MultCardLinks, EachCardBindsAndConnectsItsLinkAndSendsAJoinRequest)
{
    CMS_REQUIRE_NETNS();
    Topology net(2);  // 0: the host with two cards, 1: the peer
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.Link(0, "card1", "10.77.1.2/24", 1, "eth0", "10.77.1.1/24")) << net.error();
    ASSERT_TRUE(net.Link(0, "card2", "10.77.2.2/24", 1, "eth1", "10.77.2.1/24")) << net.error();
    // Traffic from the second card leaves through it, also towards the peer's first address.
    ASSERT_TRUE(net.Run(0, {"ip", "rule", "add", "from", "10.77.2.2", "table", "102"})) << net.error();
    ASSERT_TRUE(net.Run(0, {"ip", "route", "add", "10.77.1.0/24", "via", "10.77.2.1", "dev", "card2", "table", "102"}))
        << net.error();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(net.Run(i, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"})) << net.error();
        ASSERT_TRUE(net.Run(i, {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"})) << net.error();
    }

    Reads peer;
    IRuxlink *server = nullptr;
    ASSERT_TRUE(net.RunIn(1, [&] {
        server = CreateRuxlink();
        server->SetSink(&peer);
        server->Create(const_cast<char *>("0.0.0.0"), 47300);
    }));
    IRuxlink *host = nullptr;
    IMultCardTcp *mc = nullptr;
    int bound1 = 0, bound2 = 0;
    // The engine and its bindings are made inside namespace 0, where both card addresses exist. If
    // CreateMultCard fails, the lambda returns early and the ASSERT below reports it.
    ASSERT_TRUE(net.RunIn(0, [&] {
        host = CreateRuxlink();
        mc = host->CreateMultCard();
        if (mc == nullptr) return;
        bound1 = mc->AddBinding(0, const_cast<char *>("10.77.1.2"), 0);
        bound2 = mc->AddBinding(0, const_cast<char *>("10.77.2.2"), 0);
    }));
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(bound1, 1);
    EXPECT_EQ(bound2, 1);
    EXPECT_EQ(mc->AddBinding(0, const_cast<char *>("10.77.9.9"), 0), 0);  // no such card
    EXPECT_EQ(mc->Connect(const_cast<char *>("10.77.1.1"), 47300), 1);

    uint16_t id = mc->GetMultCardID();
    std::string join = std::string("\x00\x00\x01", 3) + char(id >> 8) + char(id & 0xFF) + std::string(2, '\0');
    // The wait succeeds only when the peer has exactly two streams and each has received exactly
    // one record. Every record must be the join request, and the sorted source addresses show that
    // one link came from each card.
    ASSERT_TRUE(peer.WaitFor(
        [&] {
            if (peer.reads.size() != 2) return false;
            for (auto &r : peer.reads)
                if (r.second.size() != 1) return false;
            return true;
        },
        10000));
    peer.Locked([&] {
        std::vector<std::string> from;
        for (auto &r : peer.reads) {
            EXPECT_EQ(r.second[0], join);
            from.push_back(peer.peer[r.first]);
        }
        std::sort(from.begin(), from.end());
        EXPECT_EQ(from, (std::vector<std::string>{"10.77.1.2", "10.77.2.2"}));  // one link per card
        return 0;
    });
    // RUX2 links never hear a reply: the stream stays unconnected and sends nothing.
    EXPECT_EQ(mc->IsConnected(), 0);
    // SendBuff returns 1 on an unconnected stream because the message only joins the send window.
    EXPECT_EQ(mc->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>("queued")), 6), 1);
    // The stream is destroyed before the engine that created it.
    mc->Destroy();
    host->Destroy();
    server->Destroy();
}

}  // namespace
