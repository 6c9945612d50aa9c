// The stream core between two ends over the in-process link: handshake,
// records, close and time-outs, and whole transfers under loss, reordering,
// duplication and delay, all on virtual time. The same program built with the
// first generation's library (ruxlink/tests) runs every case on that wire format.

#include <gtest/gtest.h>
#include <string.h>

#include "byte_io.h"
#include "packet/rux2_packet.h"
#include "sim_link.h"

using namespace rux2test;
using RUX2::RUX_BROKEN;
using RUX2::RUX_CONNECTED;

namespace {

int ConnectStep(const unsigned char *wire, size_t n)
{
    if (n < 10) return 0;
    uint16_t flags = cms::load_le16(wire + 6);
    if (RUX2::PacketType(flags, TestLibrary().Layout()) != RUX2::kTypeConnect) return 0;
    return cms::load_be16(wire + 4);
}

TEST(StreamCore, HandshakeConnectsBothSides)
{
    SimNet net(1);
    net.SetLink(LinkConfig{});
    ASSERT_TRUE(net.Handshake());
    EXPECT_EQ(net.A().connects[0].first, 0);
    EXPECT_EQ(net.B().connects[0].first, 0);
    EXPECT_EQ(net.A().sock.GetState(), RUX_CONNECTED);
    EXPECT_EQ(net.B().sock.GetState(), RUX_CONNECTED);
    EXPECT_EQ(net.A().GetDesStreamID(), net.B().GetStreamID());
    EXPECT_EQ(net.B().GetDesStreamID(), net.A().GetStreamID());
    EXPECT_EQ(net.A().sock.IsInitiator(), 1);
    EXPECT_EQ(net.B().sock.IsInitiator(), 0);
}

TEST(StreamCore, LostConnectStepsAreSentAgain)
{
    // Drop the k-th connect step once: the handshake still completes, and the
    // lost final step is answered again.
    for (int lostStep = 1; lostStep <= 4; ++lostStep) {
        SimNet net(2);
        int seen[5] = {0, 0, 0, 0, 0};
        bool dropped = false;
        net.dropIf = [&](int, const unsigned char *w, size_t n) {
            int step = ConnectStep(w, n);
            if (step == 0) return false;
            ++seen[step];
            if (step == lostStep && !dropped) {
                dropped = true;
                return true;
            }
            return false;
        };
        ASSERT_TRUE(net.Handshake()) << "step " << lostStep;
        EXPECT_TRUE(dropped);
        EXPECT_EQ(seen[lostStep], 2) << "step " << lostStep << " was not sent again";
        EXPECT_EQ(net.A().connects.size(), 1u);
        EXPECT_EQ(net.B().connects.size(), 1u);
    }
}

TEST(StreamCore, ClosedPortReportsThreeAfterTheConnectTimeout)
{
    SimNet net(3);
    net.RemoveEnd(1);
    uint32_t start = net.Now();
    net.A().Connect(net.B().addr);
    ASSERT_TRUE(net.RunUntil([&] { return !net.A().connects.empty(); }, 15000));
    EXPECT_EQ(net.A().connects[0].first, 3);
    uint32_t took = net.A().connects[0].second - start;
    EXPECT_GE(took, 10000u);
    EXPECT_LE(took, 10300u);
    EXPECT_EQ(net.A().sock.GetState(), RUX_BROKEN);
}

TEST(StreamCore, RecordsArriveWholeAndInOrder)
{
    SimNet net(4);
    ASSERT_TRUE(net.Handshake());
    std::string big = MakeRecord(7, 10000, 4);
    ASSERT_EQ(net.A().Send(1, big.data(), 10000), 1);
    ASSERT_EQ(net.A().Send(1, "abc", 3), 1);
    ASSERT_EQ(net.A().Send(1, "defgh", 5), 1);
    ASSERT_EQ(net.A().Send(0, "", 0), 1);  // an empty message is a message
    ASSERT_EQ(net.A().Send(0, "hello", 5), 1);
    ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == 3 && net.B().msgs.size() == 2; }, 5000));
    EXPECT_EQ(net.B().data[0], big);
    EXPECT_EQ(net.B().data[1], "abc");
    EXPECT_EQ(net.B().data[2], "defgh");
    EXPECT_EQ(net.B().msgs[0], "");
    EXPECT_EQ(net.B().msgs[1], "hello");
    // The sender hears of each record once all its bytes are acknowledged.
    ASSERT_TRUE(net.RunUntil([&] { return net.A().dataWritten == 3 && net.A().msgsWritten == 2; }, 5000));
}

TEST(StreamCore, PeerCloseBreaksTheOtherSide)
{
    SimNet net(5);
    ASSERT_TRUE(net.Handshake());
    net.A().Close();
    ASSERT_TRUE(net.RunUntil([&] { return !net.B().brokens.empty(); }, 2000));
    EXPECT_EQ(net.B().brokens[0].first, RUX2::kBrokenByPeer);
    EXPECT_TRUE(net.A().brokens.empty());  // a local close reports nothing
}

TEST(StreamCore, BlackholeTimesTheLinkOutOnBothSides)
{
    SimNet net(6);
    ASSERT_TRUE(net.Handshake());
    // The SDK's time-outs: connect 10 s, tick every 2 s, link 30 s.
    net.A().sock.SetTimerTimeout(10, 30, 2);
    net.B().sock.SetTimerTimeout(10, 30, 2);
    EXPECT_EQ(net.A().sock.LinkTimeout(), 30000);
    EXPECT_EQ(net.A().sock.Keepalive(), 2000);
    net.Run(5000);  // ticks keep an idle link alive
    EXPECT_TRUE(net.A().brokens.empty());
    EXPECT_GT(net.B().idleEvents, 0);
    uint32_t start = net.Now();
    net.Blackhole(true);
    ASSERT_TRUE(net.RunUntil([&] { return !net.A().brokens.empty() && !net.B().brokens.empty(); }, 31000));
    for (SimEnd *e : {&net.A(), &net.B()}) {
        EXPECT_EQ(e->brokens[0].first, RUX2::kBrokenLinkTimeout);
        uint32_t took = e->brokens[0].second - start;
        EXPECT_GT(took, 28000u);
        EXPECT_LE(took, 30100u);
    }
}

// Payload whose cutting into records waits (the first generation's received
// work) may be cut after the peer's break came: every record it carries,
// boundaries inside packets included, still arrives whole and in order.
TEST(StreamCore, PayloadCutAfterTheBreakArrivesWhole)
{
    SimNet net(11);
    ASSERT_TRUE(net.Handshake());
    net.B().deferReceived = true;
    std::vector<std::string> sent;
    for (uint32_t i = 0; i < 40; ++i) {
        sent.push_back(MakeRecord(i, 300 + i * 97 % 2500, 11));
        ASSERT_EQ(net.A().Send(1, sent.back().data(), static_cast<int>(sent.back().size())), 1);
    }
    ASSERT_TRUE(net.RunUntil([&] { return net.A().dataWritten == 40; }, 10000));
    net.A().Close();
    ASSERT_TRUE(net.RunUntil([&] { return !net.B().brokens.empty(); }, 2000));
    ASSERT_TRUE(net.B().data.empty());
    net.B().CutDeferred();
    ASSERT_EQ(net.B().data.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(net.B().data[i] == sent[i]) << "record " << i;
}

// An over-long record breaks the stream; what follows it in held payload is
// never cut (zeros would read as a run of empty records).
TEST(StreamCore, NothingAfterAnOverLongRecordIsCut)
{
    RUX2::RuxLimits saved = TestLibrary().Limits();
    RUX2::RuxLimits small = saved;
    small.maxRecordBytes = 4096;
    TestLibrary().SetLimits(small);
    SimNet net(12);
    ASSERT_TRUE(net.Handshake());
    net.B().deferReceived = true;
    std::string first = MakeRecord(0, 1000, 12), zeros(20000, '\0');
    ASSERT_EQ(net.A().Send(1, first.data(), 1000), 1);
    ASSERT_EQ(net.A().Send(1, zeros.data(), 20000), 1);
    ASSERT_EQ(net.A().Send(1, first.data(), 1000), 1);
    bool acked = net.RunUntil([&] { return net.A().dataWritten == 3; }, 10000);
    net.B().CutDeferred();
    TestLibrary().SetLimits(saved);
    ASSERT_TRUE(acked);
    ASSERT_EQ(net.B().data.size(), 1u);
    EXPECT_TRUE(net.B().data[0] == first);
    ASSERT_EQ(net.B().brokens.size(), 1u);
    EXPECT_EQ(net.B().brokens[0].first, RUX2::kBrokenProtocol);
}

// At a send rate whose tick earns less than a full packet, a short record
// still leaves on the first pass; a stream of them keeps to the rate.
TEST(StreamCore, AShortRecordDoesNotWaitForAFullPacketOfCredit)
{
    SimNet net(21);
    ASSERT_TRUE(net.Handshake());
    const int rate = 20000;  // 100 bytes of credit per 5 ms tick, a full packet in 50 ms
    net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, rate);
    net.Run(1000);  // everything acknowledged, the stream idle
    uint32_t sentAt = net.Now();
    ASSERT_EQ(net.A().Send(1, std::string(64, 'p').data(), 64), 1);
    ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == 1; }, 1000));
    EXPECT_LE(net.Now() - sentAt, 15u);  // one tick and the 1 ms link, not 50 ms of credit

    // Records offered at 3.4 times a lower rate for two seconds: the stream keeps to it.
    const int low = 4000;
    net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, low);
    const uint32_t start = net.Now();
    size_t offered = 0;
    uint64_t received = 0;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(net.A().Send(1, MakeRecord(static_cast<uint32_t>(i), 64, 3).data(), 64), 1);
        offered += 68;
        net.Run(5);
    }
    for (size_t k = 1; k < net.B().data.size(); ++k) received += net.B().data[k].size() + 4;
    const double seconds = (net.Now() - start) / 1000.0;
    EXPECT_GT(offered, 3 * low * seconds);
    EXPECT_LE(received, low * seconds + 1024);
    EXPECT_GE(received, 0.8 * low * seconds);
}

// A short record behind one still on its way needs credit for itself only:
// bytes already sent spend none until they are resent. The passes are called
// directly, as a reply's send request does between the engine's ticks.
TEST(StreamCore, ARecordBehindOneInFlightNeedsCreditForItselfOnly)
{
    SimNet net(22);
    LinkConfig far;
    far.delayMs = 50;  // no acknowledgement within this test's passes
    net.SetLink(far);
    ASSERT_TRUE(net.Handshake());
    net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, 15000);  // 75 bytes of credit a 5 ms tick
    net.Run(1000);
    const uint32_t now = net.Now();
    const uint64_t before = net.sent[0];
    ASSERT_EQ(net.A().Send(1, std::string(64, 'a').data(), 64), 1);
    net.A().sock.SendBuffs(now);
    ASSERT_EQ(net.sent[0], before + 1);
    ASSERT_EQ(net.A().Send(1, std::string(64, 'b').data(), 64), 1);
    net.A().sock.SendBuffs(now);
    EXPECT_EQ(net.sent[0], before + 2) << "the second record waited for credit the first had spent";
    ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == 2; }, 2000));
}

TEST(StreamCore, TimeoutSettingsFreezeOncePositiveValuesAreGone)
{
    SimNet net(7);
    CRuxSocket &s = net.A().sock;
    s.SetTimerTimeout(5, 0, 0);
    s.SetTimerTimeout(5, 30, 2);
    EXPECT_EQ(s.ConnectTimeout(), 5000);
    EXPECT_EQ(s.LinkTimeout(), 0);
    EXPECT_EQ(s.Keepalive(), 0);
}

struct Scenario {
    const char *name;
    LinkConfig link;
    uint64_t seed;
    bool expectResends;
    uint32_t startTick = 1000000;
    uint32_t total = 4 * 1024 * 1024;
    uint32_t pauseEveryMs = 0;  // host pauses of 80 ms at this spacing
};

class StreamTransfer : public ::testing::TestWithParam<Scenario> {};

// Sends records of mixed sizes from A to B over the given link and checks that
// every record arrives once, intact and in order.
TEST_P(StreamTransfer, EveryRecordArrivesOnceIntactAndInOrder)
{
    const Scenario &sc = GetParam();
    SimNet net(sc.seed, sc.startTick);
    net.SetLink(sc.link);
    ASSERT_TRUE(net.Handshake(30000));
    const uint32_t startTick = net.Now();
    for (uint32_t t = sc.pauseEveryMs; sc.pauseEveryMs != 0 && t < 600000; t += sc.pauseEveryMs)
        net.PauseAt(startTick + t, 80);
    const uint32_t total = sc.total;
    uint32_t queued = 0, index = 0;
    net.onStep = [&] {
        while (queued < total) {
            uint32_t len = 1 + (index * 7919u) % 20000u;
            std::string r = MakeRecord(index, len, sc.seed);
            if (net.A().Send(1, r.data(), static_cast<int>(len)) == 0) break;
            queued += len;
            ++index;
        }
    };
    ASSERT_TRUE(net.RunUntil([&] { return queued >= total && net.B().data.size() == index; }, 600000))
        << sc.name << ": " << net.B().data.size() << " of " << index << " records";
    for (uint32_t i = 0; i < index; ++i) {
        ASSERT_TRUE(CheckRecord(net.B().data[i], i, sc.seed)) << sc.name << " record " << i;
    }
    EXPECT_TRUE(net.A().brokens.empty());
    EXPECT_TRUE(net.B().brokens.empty());
    int64_t resends = net.A().sock.GetRuxInfo().resends;
    if (sc.expectResends) {
        EXPECT_GT(resends, 0) << sc.name;
    }
    if (sc.link.dup > 0) {
        // Copies of delivered packets fall behind the window, of held ones into it.
        auto &info = net.B().sock.GetRuxInfo();
        EXPECT_GT(info.duplicates + info.outOfWindow, 0) << sc.name;
    }
    printf("%s: %u records in %u ms (virtual), %lld resends of %lld transmissions\n", sc.name, index,
           net.Now() - startTick, static_cast<long long>(resends),
           static_cast<long long>(static_cast<int64_t>(net.A().sock.GetRuxInfo().transmissions)));
}

LinkConfig Link(double loss, uint32_t delay, uint32_t jitter = 0, double reorder = 0, double dup = 0)
{
    LinkConfig c;
    c.loss = loss;
    c.delayMs = delay;
    c.jitterMs = jitter;
    c.reorder = reorder;
    c.dup = dup;
    return c;
}

LinkConfig Bursty()
{
    LinkConfig c = Link(0, 10);
    c.burstEnter = 0.05;
    c.burstLeave = 0.2;
    c.burstLoss = 0.8;  // about 20 % of datagrams lost, in bursts
    return c;
}

INSTANTIATE_TEST_SUITE_P(Links, StreamTransfer,
                         ::testing::Values(Scenario{"clean", Link(0, 1), 11, false},
                                           Scenario{"loss1", Link(0.01, 5), 12, true},
                                           Scenario{"loss5", Link(0.05, 5), 13, true},
                                           Scenario{"bursty20", Bursty(), 14, true},
                                           Scenario{"reorder25", Link(0, 5, 0, 0.25), 15, false},
                                           Scenario{"dup5", Link(0, 5, 0, 0, 0.05), 16, false},
                                           Scenario{"delay50", Link(0, 25, 2), 17, false},
                                           Scenario{"tickwrap", Link(0.02, 3), 18, true, 0xFFFFFFFFu - 3000u},
                                           // the host stalls: acknowledgements arrive in bursts
                                           Scenario{"pauses", Link(0.01, 25), 20, true, 1000000, 4u * 1024 * 1024, 300},
                                           // past the 16-bit sequence wrap, twice
                                           Scenario{"seqwrap", Link(0.01, 2), 19, true, 1000000, 140u * 1024 * 1024}),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

}  // namespace
