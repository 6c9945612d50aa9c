// First-generation multi-card streams between two engines on loopback: a
// stream with two links (one per local address) joins a peer whose accepted
// streams become links with their join requests; the extra multi-card stream
// the peer made for the second link is dropped, messages arrive in order
// across the links, and losing the last link is reported once. The same join
// with each link leaving through its own veth "card" of one namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "netns_topology.h"
#include "rux1_runtime.h"
#include "sim_link.h"

using namespace RUX2;

using namespace rux2test;

namespace {

// Sends n numbered records on mc, waiting on its event while it is full.
void SendRecords(RUX2::IMultCardTcp *mc, int n)
{
    for (int i = 0; i < n; ++i) {
        std::string m = MakeRecord(static_cast<uint32_t>(i), 1 + (i * 613) % 3000, 8);
        bool sent = false;
        for (int tries = 0; tries < 200 && !sent; ++tries) {
            sent = mc->SendBuff(reinterpret_cast<unsigned char *>(&m[0]), static_cast<int>(m.size())) == 1;
            if (!sent) mc->GetWaitEvent()->Wait(100);
        }
        ASSERT_TRUE(sent) << i;
    }
}

// 300 records from mc arrive at the peer's pmc in order; then the host's
// stream goes away: both links break at the peer, the last one reports once.
void CarryThenBreak(RUX2::IMultCardTcp *mc, RUX2::IMultCardTcp *pmc, Events &peerEv)
{
    const int n = 300;
    SendRecords(mc, n);
    ASSERT_TRUE(peerEv.WaitFor([&] { return peerEv.mcReads.size() == static_cast<size_t>(n); }, 20000))
        << peerEv.Locked([&] { return peerEv.mcReads.size(); });
    peerEv.Locked([&] {
        for (int i = 0; i < n; ++i) EXPECT_TRUE(CheckRecord(peerEv.mcReads[i], static_cast<uint32_t>(i), 8)) << i;
        return 0;
    });
    mc->Destroy();
    ASSERT_TRUE(peerEv.WaitFor([&] { return !peerEv.mcBrokens.empty(); }, 15000));
    peerEv.WaitFor([] { return false; }, 500);
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcBrokens.size(); }), 1u);
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcBrokens[0]; }), pmc);
}

TEST(Rux1MultCard, TwoLinksJoinCarryMessagesInOrderAndBreakOnce)
{
    Events hostEv, peerEv;
    uint16_t peerPort = 0;
    IRuxlink *peer = StartEngine(&peerEv, &peerPort, [] { return RUX1::CreateEngine(); });
    IRuxlink *host = StartEngine(&hostEv, nullptr, [] { return RUX1::CreateEngine(); });
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(host, nullptr);
    RUX2::IMultCardTcp *mc = host->CreateMultCard();
    ASSERT_NE(mc, nullptr);
    ASSERT_EQ(mc->AddBinding(0, const_cast<char *>("127.0.0.1"), 0), 1);
    ASSERT_EQ(mc->AddBinding(0, const_cast<char *>("127.0.0.2"), 0), 1);
    ASSERT_EQ(mc->Connect(const_cast<char *>("127.0.0.1"), peerPort), 1);

    ASSERT_TRUE(hostEv.WaitFor([&] { return !hostEv.mcConnects.empty(); }, 30000));
    ASSERT_TRUE(peerEv.WaitFor([&] { return !peerEv.mcConnects.empty(); }, 30000));
    EXPECT_EQ(hostEv.Locked([&] { return hostEv.mcConnects[0].first; }), mc);
    EXPECT_EQ(hostEv.Locked([&] { return hostEv.mcConnects[0].second; }), 2);
    RUX2::IMultCardTcp *pmc = peerEv.Locked([&] { return peerEv.mcConnects[0].first; });
    EXPECT_EQ(mc->GetMultCardDesID(), pmc->GetMultCardID());
    EXPECT_EQ(mc->IsConnected(), 1);
    EXPECT_EQ(pmc->IsConnected(), 1);
    // The second link's reply was answered with "join the primary": the peer
    // dropped the extra stream it had made and holds one with both links.
    auto *peerImpl = static_cast<RUX2::CRuxlinkImp *>(peer);
    ASSERT_TRUE(peerEv.WaitFor(
        [&] {
            return peerImpl->MultCards().GetCount() == 1 &&
                   static_cast<RUX2::CMultCardTcp *>(pmc)->GetMultRuxClientCount() == 2;
        },
        20000));
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcConnects.size(); }), 1u);
    // Nothing of the join reached the peer's application as stream data.
    EXPECT_TRUE(peerEv.Locked([&] { return peerEv.reads.empty(); }));

    CarryThenBreak(mc, pmc, peerEv);
    host->Destroy();
    peer->Destroy();
}

// Notes where each accepted stream came from.
struct Sources : Events {
    std::map<RUX2::IRuxTcp *, std::string> from;
    void OnStreamConnect(RUX2::IRuxTcp *t, int code) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            char ip[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(t->GetRemoteAddr())->sin_addr, ip, sizeof(ip));
            from[t] = ip;
        }
        Events::OnStreamConnect(t, code);
    }
};

TEST(Rux1MultCardLinks, EachCardCarriesItsLinkAndTheJoinCompletes)
{
    CMS_REQUIRE_NETNS();
    rux2test::Topology net(2);  // 0: the host with two cards, 1: the peer
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.Link(0, "card1", "10.78.1.2/24", 1, "eth0", "10.78.1.1/24")) << net.error();
    ASSERT_TRUE(net.Link(0, "card2", "10.78.2.2/24", 1, "eth1", "10.78.2.1/24")) << net.error();
    // Traffic from the second card leaves through it, also towards the peer's first address.
    ASSERT_TRUE(net.Run(0, {"ip", "rule", "add", "from", "10.78.2.2", "table", "102"})) << net.error();
    ASSERT_TRUE(net.Run(0, {"ip", "route", "add", "10.78.1.0/24", "via", "10.78.2.1", "dev", "card2", "table", "102"}))
        << net.error();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(net.Run(i, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"})) << net.error();
        ASSERT_TRUE(net.Run(i, {"sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"})) << net.error();
    }
    Sources peerEv;
    Events hostEv;
    IRuxlink *peer = nullptr, *host = nullptr;
    RUX2::IMultCardTcp *mc = nullptr;
    int bound1 = 0, bound2 = 0;
    ASSERT_TRUE(net.RunIn(1, [&] {
        peer = RUX1::CreateEngine();
        peer->SetSink(&peerEv);
        peer->Create(const_cast<char *>("0.0.0.0"), 47310);
    }));
    ASSERT_TRUE(net.RunIn(0, [&] {
        host = RUX1::CreateEngine();
        host->SetSink(&hostEv);
        mc = host->CreateMultCard();
        if (mc == nullptr) return;
        bound1 = mc->AddBinding(0, const_cast<char *>("10.78.1.2"), 0);
        bound2 = mc->AddBinding(0, const_cast<char *>("10.78.2.2"), 0);
    }));
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(bound1, 1);
    EXPECT_EQ(bound2, 1);
    ASSERT_EQ(mc->Connect(const_cast<char *>("10.78.1.1"), 47310), 1);

    ASSERT_TRUE(hostEv.WaitFor([&] { return !hostEv.mcConnects.empty(); }, 30000));
    ASSERT_TRUE(peerEv.WaitFor([&] { return !peerEv.mcConnects.empty(); }, 30000));
    EXPECT_EQ(hostEv.Locked([&] { return hostEv.mcConnects[0].second; }), 2);
    RUX2::IMultCardTcp *pmc = peerEv.Locked([&] { return peerEv.mcConnects[0].first; });
    EXPECT_EQ(mc->GetMultCardDesID(), pmc->GetMultCardID());
    ASSERT_TRUE(
        peerEv.WaitFor([&] { return static_cast<RUX2::CMultCardTcp *>(pmc)->GetMultRuxClientCount() == 2; }, 20000));
    peerEv.Locked([&] {
        std::vector<std::string> from;
        for (auto &f : peerEv.from) from.push_back(f.second);
        std::sort(from.begin(), from.end());
        EXPECT_EQ(from, (std::vector<std::string>{"10.78.1.2", "10.78.2.2"}));  // one link per card
        EXPECT_TRUE(peerEv.reads.empty());
        return 0;
    });

    CarryThenBreak(mc, pmc, peerEv);
    host->Destroy();
    peer->Destroy();
}

}  // namespace
