// A stream on a lossy, delaying link with a bottleneck, on the virtual
// clock: 1 % loss each way, 50 ms round trip, a 4 MB/s bottleneck with a
// 100 ms queue. Across 20 seeds it reaches 80 % of the link within 10
// simulated seconds and holds it to the 20th (in two-second windows), also when its sender is held
// now and then for 50 to 150 ms (a host that stops the process, as SIGSTOP
// does, or does not run it for a while), and when its receiver is held for
// 5 to 35 ms every 100 to 300 ms (a busy host: acknowledgements come late and
// in bunches). On a ten times faster link, a sender stopped for 80 ms twice a
// second keeps at least 70 % of what the same seed makes unstopped.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sim_link.h"

using namespace rux2test;

namespace {

const double kLinkRate = 4000000;            // bytes per second on the wire
const double kPayloadShare = 1014.0 / 1024;  // of a full data packet
const uint32_t kSeconds = 20;

// Goodput (record bytes delivered to the receiver) of each simulated second.
struct Case {
    const char *name;
    bool senderHeld;
    bool receiverHeld;
    bool senderStopped = false;  // 80 ms twice a second
};

// The link of these cases: 50 ms round trip, 100 ms of queue at its rate.
void SetLossyLink(SimNet &net, double linkRate, double loss)
{
    LinkConfig lc;
    lc.loss = loss;
    lc.delayMs = 25;
    lc.rate = linkRate;
    lc.queueMs = 100;
    net.SetLink(lc);
}

// A keeps its stream's queue full of 60000-byte records.
void KeepSenderFull(SimNet &net)
{
    net.onStep = [&net] {
        static const std::string r(60000, 'p');
        while (!net.A().Full() && net.A().Send(1, r.data(), static_cast<int>(r.size())) == 1) {}
    };
}

std::vector<double> Goodput(uint64_t seed, const Case &c, double linkRate = kLinkRate)
{
    SimNet net(seed);
    SetLossyLink(net, linkRate, 0.01);
    EXPECT_TRUE(net.Handshake());
    uint32_t t0 = net.Now();
    if (c.senderHeld) {
        std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
        for (uint32_t t = 300 + rng() % 700; t < kSeconds * 1000; t += 700 + rng() % 600)
            net.PauseEnd(0, t0 + t, 50 + rng() % 101);
    }
    if (c.senderStopped) {
        for (uint32_t t = 100 + static_cast<uint32_t>(seed * 97 % 400); t < kSeconds * 1000; t += 500)
            net.PauseEnd(0, t0 + t, 80);
    }
    if (c.receiverHeld) {
        std::mt19937 rng(static_cast<uint32_t>(seed) * 104729u);
        for (uint32_t t = 100 + rng() % 200; t < kSeconds * 1000; t += 100 + rng() % 200)
            net.PauseEnd(1, t0 + t, 5 + rng() % 30);
    }
    KeepSenderFull(net);
    std::vector<double> perSec;
    for (uint32_t s = 1; s <= kSeconds; ++s) {
        net.Run(t0 + s * 1000 - net.Now());
        double bytes = 0;
        for (auto &d : net.B().data) bytes += static_cast<double>(d.size());
        net.B().data.clear();
        perSec.push_back(bytes);
    }
    return perSec;
}

// The start doubles its rate each round while the acknowledged rate follows
// it, a lossy round or one of a few packets included: it ends once the rate
// has passed the link's, not a few rounds in at tens of kilobytes a second,
// from where probing climbs by a quarter a round.
TEST(LossyLinkStart, DoublingEndsOnlyPastTheLinksRate)
{
    if (TestLibrary().Traits().firstGenWindow) GTEST_SKIP() << "the first generation starts by its own rate rules";
    const double fastLink = 5 * kLinkRate;
    for (double loss : {0.0, 0.01}) {
        for (uint64_t seed = 1; seed <= 10; ++seed) {
            SimNet net(seed);
            SetLossyLink(net, fastLink, loss);
            ASSERT_TRUE(net.Handshake());
            KeepSenderFull(net);
            const RUX2::CWindowControl &w = net.A().sock.GetWnd();
            // The limit only ends a start that never ends.
            ASSERT_TRUE(net.RunUntil([&] { return w.GetState() != 0; }, 30000)) << "loss " << loss << " seed " << seed;
            EXPECT_GE(static_cast<double>(w.GetRate()), fastLink * kPayloadShare)
                << "loss " << loss << " seed " << seed << ": the doubling ended at " << w.GetRate() << " B/s";
        }
    }
}

// The first generation's slow start ends once more than 45 of its
// acknowledgements have marked round-trip probes; asking for one every 8th
// packet, it ended after some 370 packets, at 12 to 15 MB/s on a 40 MB/s
// link, and the steady state climbed from half that, a step a round. It asks
// by the packets it sends, as the steady state does. A sender stopped now
// and then would ask more often (the stops cut its send rate): its send meter
// leaves the stops out, or they ended slow start at 18-19 MB/s.
TEST(LossyLinkStart, FirstGenerationSlowStartEndsPastHalfTheLink)
{
    if (!TestLibrary().Traits().firstGenWindow) GTEST_SKIP() << "the first generation's slow start";
    const double fastLink = 10 * kLinkRate;
    for (bool stopped : {false, true}) {
        for (double loss : {0.0, 0.01}) {
            for (uint64_t seed = 1; seed <= (loss > 0 ? 10u : 1u); ++seed) {
                SimNet net(seed);
                SetLossyLink(net, fastLink, loss);
                ASSERT_TRUE(net.Handshake());
                KeepSenderFull(net);
                // Stopped 80 ms twice a second: a stop cuts the send meter's rate.
                for (uint32_t t = 100 + static_cast<uint32_t>(seed * 97 % 400); stopped && t < 5000; t += 500)
                    net.PauseEnd(0, net.Now() + t, 80);
                int64_t peak = 0;
                // The limit only ends a start that never ends.
                ASSERT_TRUE(net.RunUntil(
                    [&] {
                        peak = std::max(peak, net.A().sock.WndRate());
                        return net.A().sock.WndState() >= 2;
                    },
                    30000))
                    << "loss " << loss << " seed " << seed;
                EXPECT_GE(static_cast<double>(peak), fastLink / 2)
                    << (stopped ? "stopped, " : "") << "loss " << loss << " seed " << seed << ": slow start ended at "
                    << peak << " B/s";
            }
        }
    }
}

class LossyLink : public ::testing::TestWithParam<Case> {};

TEST_P(LossyLink, ReachesAndHoldsEightyPercentOfTheLink)
{
    const double floor = 0.8 * kLinkRate * kPayloadShare;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        std::vector<double> g = Goodput(seed, GetParam());
        std::string seconds;
        for (double x : g) seconds += " " + std::to_string(static_cast<int>(x / 1000));
        // Two-second windows: a loss holds the bytes behind it back for a
        // round trip, and they come in the next second.
        for (uint32_t s = 10; s + 1 < kSeconds; s += 2)
            EXPECT_GE((g[s] + g[s + 1]) / 2, floor)
                << "seed " << seed << " seconds " << s + 1 << "-" << s + 2 << ", kB per second:" << seconds;
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, LossyLink,
                         ::testing::Values(Case{"steady", false, false}, Case{"held", true, false},
                                           Case{"receiverHeld", false, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The stops cost what the link could carry while the sender was stopped
// (16 % of the time), not a collapse of its rate: an early stop must neither
// cut its start short nor let it run on far past the link.
// One seed a case: each runs two whole simulated transfers, so the seeds run side by side.
// Seeds 1 and 5 are those whose stopped runs collapsed before the mend; the
// cases cost minutes under the sanitizers, so others are not run.
class LossyLinkStoppedSender : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LossyLinkStoppedSender, KeepsSeventyPercentOfItsUnstoppedRateOnAFastLink)
{
    const double fastLink = 10 * kLinkRate;
    const uint64_t seed = GetParam();
    std::vector<double> free = Goodput(seed, Case{"steady", false, false}, fastLink);
    std::vector<double> stopped = Goodput(seed, Case{"stopped", false, false, true}, fastLink);
    double mean = 0;
    for (uint32_t s = 6; s < kSeconds; ++s) mean += free[s] / (kSeconds - 6);
    std::string seconds;
    for (double x : stopped) seconds += " " + std::to_string(static_cast<int>(x / 1000));
    for (uint32_t s = 6; s + 1 < kSeconds; s += 2)
        EXPECT_GE((stopped[s] + stopped[s + 1]) / 2, 0.7 * mean)
            << "seed " << seed << " seconds " << s + 1 << "-" << s + 2 << ", unstopped "
            << static_cast<int>(mean / 1000) << " kB per second, stopped:" << seconds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyLinkStoppedSender, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<uint64_t> &i) { return "seed" + std::to_string(i.param); });

}  // namespace
