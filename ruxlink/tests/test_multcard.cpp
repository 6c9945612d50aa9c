// First-generation multi-card streams between two engines on loopback: a
// stream with two links (one per local address) joins a peer whose accepted
// streams become links with their join requests; the extra multi-card stream
// the peer made for the second link is dropped, messages arrive in order
// across the links, and losing the last link is reported once.

#include <gtest/gtest.h>

#include <string>

#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "rux1_runtime.h"
#include "ruxlink/ruxlink.h"
#include "sim_link.h"

using namespace rux2test;

namespace {

TEST(Rux1MultCard, TwoLinksJoinCarryMessagesInOrderAndBreakOnce)
{
    Events hostEv, peerEv;
    uint16_t peerPort = 0;
    IRuxlink *peer = StartEngine(&peerEv, &peerPort, [] { return ::CreateRuxlink(); });
    IRuxlink *host = StartEngine(&hostEv, nullptr, [] { return ::CreateRuxlink(); });
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(host, nullptr);
    RUX2::IMultCardTcp *mc = host->CreateMultCard();
    ASSERT_NE(mc, nullptr);
    ASSERT_EQ(mc->AddBinding(0, const_cast<char *>("127.0.0.1"), 0), 1);
    ASSERT_EQ(mc->AddBinding(0, const_cast<char *>("127.0.0.2"), 0), 1);
    ASSERT_EQ(mc->Connect(const_cast<char *>("127.0.0.1"), peerPort), 1);

    ASSERT_TRUE(hostEv.WaitFor([&] { return !hostEv.mcConnects.empty(); }, 10000));
    ASSERT_TRUE(peerEv.WaitFor([&] { return !peerEv.mcConnects.empty(); }, 10000));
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
        [&] { return peerImpl->MultCards().GetCount() == 1 && static_cast<RUX2::CMultCardTcp *>(pmc)->GetMultRuxClientCount() == 2; },
        5000));
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcConnects.size(); }), 1u);
    // Nothing of the join reached the peer's application as stream data.
    EXPECT_TRUE(peerEv.Locked([&] { return peerEv.reads.empty(); }));

    const int n = 300;
    for (int i = 0; i < n; ++i) {
        std::string m = MakeRecord(static_cast<uint32_t>(i), 1 + (i * 613) % 3000, 8);
        bool sent = false;
        for (int tries = 0; tries < 200 && !sent; ++tries) {
            sent = mc->SendBuff(reinterpret_cast<unsigned char *>(&m[0]), static_cast<int>(m.size())) == 1;
            if (!sent) mc->GetWaitEvent()->Wait(100);
        }
        ASSERT_TRUE(sent) << i;
    }
    ASSERT_TRUE(peerEv.WaitFor([&] { return peerEv.mcReads.size() == static_cast<size_t>(n); }, 20000))
        << peerEv.Locked([&] { return peerEv.mcReads.size(); });
    peerEv.Locked([&] {
        for (int i = 0; i < n; ++i) EXPECT_TRUE(CheckRecord(peerEv.mcReads[i], static_cast<uint32_t>(i), 8)) << i;
        return 0;
    });

    // The host goes away: both links break at the peer, the last one reports.
    mc->Destroy();
    ASSERT_TRUE(peerEv.WaitFor([&] { return !peerEv.mcBrokens.empty(); }, 15000));
    peerEv.WaitFor([] { return false; }, 500);
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcBrokens.size(); }), 1u);
    EXPECT_EQ(peerEv.Locked([&] { return peerEv.mcBrokens[0]; }), pmc);
    host->Destroy();
    peer->Destroy();
}

}  // namespace
