// The stream configuration read by word number, and the rules in which the
// first generation's channels differ from RUX2's, on the in-process link:
// the same word numbers mean the generation's own settings; a gap in the
// received sequences forces no acknowledgement in the first generation; its
// send window is bounded by slots alone, not by bytes; its acknowledgement
// requests follow the send rate smoothed once a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "byte_io.h"
#include "packet/rux1_packet.h"
#include "packet/rux2_packet.h"
#include "rux1_runtime.h"
#include "sim_link.h"

using namespace RUX2;
using rux2test::SimEnd;
using rux2test::SimNet;

namespace {

struct Gen {
    const char *name;
    bool first;
};

class Generations : public ::testing::TestWithParam<Gen> {
protected:
    void SetUp() override { rux2test::UseTestLibrary(GetParam().first ? &RUX1::Rux1Library() : nullptr); }
    void TearDown() override { rux2test::UseTestLibrary(nullptr); }
    bool First() const { return GetParam().first; }
    const PacketLayout &L() const { return First() ? RUX1::kRux1Layout : kRux2Layout; }

    // Sets words of A's record by number and applies them as a new stream would.
    static void SetWords(SimNet &net, std::initializer_list<std::pair<int, int32_t>> words)
    {
        int32_t *w = net.A().sock.GetRuxCfg().Words();
        for (auto &kv : words) w[kv.first] = kv.second;
        net.A().sock.InitPoint(net.Now());
    }
    int Type(const unsigned char *wire) const { return PacketType(cms::load_le16(wire + 6), L()); }
    bool IsData(const unsigned char *wire) const
    {
        return Type(wire) == kTypeData && PacketChannel(cms::load_le16(wire + 6), L()) == 1;
    }
    bool AsksNow(const unsigned char *wire) const { return (cms::load_le16(wire + 6) & L().ackNowBit) != 0; }
};

INSTANTIATE_TEST_SUITE_P(Rux, Generations, ::testing::Values(Gen{"first", true}, Gen{"rux2", false}),
                         [](const ::testing::TestParamInfo<Gen> &i) { return std::string(i.param.name); });

// Word 8 turns coalescing off in the first generation and means nothing to
// RUX2; word 9 turns it off in RUX2 and is the gather argument of the first.
TEST_P(Generations, TheSameWordNumbersKeepEachGenerationsMeaning)
{
    struct Case {
        int word;
        bool coalescesFirst;
        bool coalescesRux2;
    };
    for (const Case &c : {Case{8, false, true}, Case{9, true, false}}) {
        SimNet net(11);
        SetWords(net, {{c.word, 0}});
        ASSERT_TRUE(net.Handshake());
        std::set<uint16_t> seqs;
        net.dropIf = [&](int dir, const unsigned char *w, size_t) {
            if (dir == 0 && IsData(w)) seqs.insert(cms::load_be16(w + 4));
            return false;
        };
        for (uint32_t i = 0; i < 40; ++i) {
            std::string r = rux2test::MakeRecord(i, 20, 3);
            ASSERT_EQ(net.A().Send(1, r.data(), static_cast<int>(r.size())), 1);
        }
        ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == 40; }, 5000)) << "word " << c.word;
        for (uint32_t i = 0; i < 40; ++i) EXPECT_TRUE(rux2test::CheckRecord(net.B().data[i], i, 3));
        bool coalesces = First() ? c.coalescesFirst : c.coalescesRux2;
        if (coalesces) {
            EXPECT_LE(seqs.size(), 2u) << "word " << c.word;
        } else {
            EXPECT_EQ(seqs.size(), 40u) << "word " << c.word;
        }
    }
}

// Words 2 (data window), 3 (packet size) and 5 (fixed rate) are the same
// in both: with every acknowledgement lost, the window bounds what is out.
TEST_P(Generations, WindowAndPacketSizeWordsBoundWhatIsSent)
{
    SimNet net(12);
    SetWords(net, {{2, 16}, {3, 300}, {5, 1000000}});
    ASSERT_TRUE(net.Handshake());
    std::set<uint16_t> seqs;
    size_t largest = 0;
    net.dropIf = [&](int dir, const unsigned char *w, size_t n) {
        if (dir == 0 && IsData(w)) {
            seqs.insert(cms::load_be16(w + 4));
            largest = std::max(largest, n);
        }
        return dir == 1 && Type(w) == kTypeAck;
    };
    std::string r(1000, 'w');
    for (int i = 0; i < 20; ++i) net.A().sock.SendRecord(1, reinterpret_cast<const unsigned char *>(r.data()), 1000);
    net.Run(2000);
    EXPECT_EQ(seqs.size(), 16u);
    EXPECT_EQ(largest, 300u);
}

// The first generation fills its window up to the slots; RUX2 also stops at
// three times the float-data size in the send map.
TEST_P(Generations, OnlyRux2HoldsAHungryStreamBackByBytes)
{
    SimNet net(13);
    SetWords(net, {{2, 64}, {5, 1000000}});
    net.A().floatSize = 4096;
    ASSERT_TRUE(net.Handshake());
    std::set<uint16_t> seqs;
    net.dropIf = [&](int dir, const unsigned char *w, size_t) {
        if (dir == 0 && IsData(w)) seqs.insert(cms::load_be16(w + 4));
        return dir == 1 && Type(w) == kTypeAck;
    };
    std::string r(1000, 'h');
    for (int i = 0; i < 100; ++i) net.A().sock.SendRecord(1, reinterpret_cast<const unsigned char *>(r.data()), 1000);
    net.Run(2000);
    if (First()) {
        EXPECT_EQ(seqs.size(), 64u);
    } else {
        EXPECT_EQ(seqs.size(), static_cast<size_t>((3 * 4096) / 1014 + 1));
    }
}

// An acknowledgement sooner than the generation's acknowledgement delay
// after the previous one answers the sender's request (acknowledge-now bit
// or a notification) or 200 waiting packets in the first generation; RUX2
// also sends one at once when a gap shows in the received sequences.
TEST_P(Generations, OnlyRux2AcknowledgesAGapAtOnce)
{
    const uint32_t delay = First() ? 50 : 25;
    int unasked = 0;
    int acks = 0;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        SimNet net(seed);
        rux2test::LinkConfig lc;
        lc.loss = 0.01;
        lc.delayMs = 25;
        net.SetLink(lc);
        ASSERT_TRUE(net.Handshake());
        bool asked = false;
        int waiting = 0;  // data packets since the last acknowledgement: 200 are acknowledged at once
        uint32_t lastAck = 0;
        net.onDeliver = [&](int to, const unsigned char *w, size_t) {
            if (to != 1) return;
            asked = Type(w) == kTypeNotify || (Type(w) == kTypeData && AsksNow(w));
            if (Type(w) == kTypeData) ++waiting;
        };
        net.dropIf = [&](int dir, const unsigned char *w, size_t) {
            if (dir == 1 && Type(w) == kTypeAck) {
                ++acks;
                if (lastAck != 0 && net.Now() - lastAck < delay && !asked && waiting < 200) ++unasked;
                lastAck = net.Now();
                waiting = 0;
            }
            return false;
        };
        std::string r(8000, 'g');
        net.onStep = [&] {
            while (!net.A().Full() && net.A().Send(1, r.data(), static_cast<int>(r.size())) == 1) {}
        };
        net.Run(4000);
        EXPECT_GT(net.B().data.size(), 50u);
    }
    EXPECT_GT(acks, 100);
    if (First()) {
        EXPECT_EQ(unasked, 0);
    } else {
        EXPECT_GT(unasked, 0);
    }
}

// A link time-out set on the stream ends a silent stream at its new value.
TEST_P(Generations, AChangedLinkTimeOutEndsASilentStream)
{
    SimNet net(14);
    ASSERT_TRUE(net.Handshake());
    net.A().sock.SetTimerTimeout(10, 3, 30);  // connect, link, keep-alive: seconds
    uint32_t silent = net.Now();              // the handshake's last packet
    net.Blackhole(true);
    ASSERT_TRUE(net.RunUntil([&] { return !net.A().brokens.empty(); }, 20000));
    EXPECT_EQ(net.A().brokens[0].first, kBrokenLinkTimeout);
    uint32_t after = net.A().brokens[0].second - silent;
    EXPECT_GE(after, 3000u);
    EXPECT_LE(after, 3300u);
}

// The first generation's acknowledgement requests come every N packets, N the
// packets per 50 ms of its send rate smoothed once a second: after the rate
// steps up, N climbs in halving steps, one a second, toward the new rate.
TEST(Rux1Requests, FollowTheSendRateSmoothedOnceASecond)
{
    rux2test::UseTestLibrary(&RUX1::Rux1Library());
    {
        SimNet net(15);
        const int32_t payload = 1024 - 10;
        net.A().sock.GetRuxCfg().Set(kCfgFixedRate, 500 * payload);
        ASSERT_TRUE(net.Handshake());
        const PacketLayout &L = RUX1::kRux1Layout;
        std::vector<std::pair<uint32_t, int>> gaps;  // (tick, data packets since the previous request)
        int since = 0;
        net.dropIf = [&](int dir, const unsigned char *w, size_t) {
            uint16_t flags = cms::load_le16(w + 6);
            if (dir == 0 && PacketType(flags, L) == kTypeData && PacketChannel(flags, L) == 1) {
                ++since;
                if ((flags & L.ackNowBit) != 0) {
                    gaps.emplace_back(net.Now(), since);
                    since = 0;
                }
            }
            return false;
        };
        std::string r(60000, 'q');
        net.onStep = [&] {
            while (!net.A().Full() && net.A().Send(1, r.data(), static_cast<int>(r.size())) == 1) {}
        };
        net.Run(6000);  // 500 packets a second: N settles near 25
        uint32_t step = net.Now();
        net.A().sock.GetRuxCfg().Set(kCfgFixedRate, 4000 * payload);
        net.Run(5000);
        // The gap held longest in each second after the step.
        std::vector<int> n;
        for (int s = 0; s < 5; ++s) {
            std::map<int, int> seen;
            for (auto &g : gaps) {
                if (g.first - step >= static_cast<uint32_t>(s) * 1000 + 100 &&
                    g.first - step < static_cast<uint32_t>(s + 1) * 1000)
                    ++seen[g.second];
            }
            auto most = std::max_element(seen.begin(), seen.end(),
                                         [](const std::pair<const int, int> &a, const std::pair<const int, int> &b) {
                                             return a.second < b.second;
                                         });
            ASSERT_NE(most, seen.end());
            n.push_back(most->first);
        }
        EXPECT_NEAR(n[0], 25, 3);  // still the old rate's distance
        // Each second halves the way to 4000 / 20 = 200 (the meter's second
        // does not start with ours: one step may show a second late).
        int steps = 0;
        for (size_t i = 1; i < n.size(); ++i) {
            if (n[i] == n[i - 1]) continue;
            double expect = (n[i - 1] + 200) / 2.0;
            EXPECT_NEAR(n[i], expect, expect * 0.06) << i;
            ++steps;
        }
        EXPECT_GE(steps, 3);
        EXPECT_LT(n.back(), 200);
    }
    rux2test::UseTestLibrary(nullptr);
}

}  // namespace
