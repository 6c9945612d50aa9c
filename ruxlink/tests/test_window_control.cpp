// The first generation's rate controller on a scripted stream: slow start and
// its first loss (also across a held sender), the climb to the target, the steady state's probe rule
// (and the acknowledgement requests it is reached with), the send meter,
// the bounds every acknowledgement leaves the rate in; and the acknowledgement
// a receiving channel builds for a gap followed by 200 held packets.

#include <gtest/gtest.h>

#include <random>

#include "byte_io.h"
#include "packet/rux1_packet.h"
#include "rux1_runtime.h"
#include "sim_link.h"
#include "stream/gen1_window_control.h"
#include "wnd_host.h"

using RUX2::CGen1WindowControl;
using rux2test::WndTestHost;

namespace {

struct Wnd {
    WndTestHost h;
    CGen1WindowControl w;
    Wnd() : h(&RUX1::kRux1CfgLayout)
    {
        h.cfg.Set(RUX2::kCfgRttDivisor, 50);  // divisor of the probe limit
        w.SetRuxPoint(&h);
        w.ResetParam();
        w.Rtt().SetMinRtt(20);
        w.Rtt().SetRtt(20);
    }
};

TEST(Rux1WindowControl, SlowStartGrowsAndALossHalvesTheTargetAndQuartersTheRate)
{
    Wnd x;
    EXPECT_EQ(x.w.GetRate(), 15360);
    EXPECT_EQ(x.w.GetState(), 0);
    x.h.sent = 100000;
    x.w.OnPackArrived(10000);  // + 10000 * 1000 / 20
    EXPECT_EQ(x.w.GetRate(), 15360 + 500000);
    int64_t before = x.w.GetRate();
    // Lost bytes above L = min(max(5 * 1024, 50 * sent / 1000), max(50720, ...)).
    x.h.sent = 1000000;
    x.h.lost = 50001;
    int resets = x.h.creditResets;
    x.w.OnPackArrived(1000);
    EXPECT_EQ(x.w.GetTarget(), before / 2);
    EXPECT_EQ(x.w.GetRate(), before / 4);
    EXPECT_EQ(x.h.creditResets, resets + 1);
    EXPECT_EQ(x.h.lost, 0);  // counted and reset
    // Up to the target, then probing at half of it.
    while (x.w.GetState() == 0) x.w.OnPackArrived(10000);
    EXPECT_EQ(x.w.GetState(), 1);
    EXPECT_LE(x.w.GetRate(), x.w.GetTarget() / 2 + 1);
    EXPECT_EQ(x.w.GetStep(), std::min(x.w.GetTarget() / 20, x.w.GetRate() / 10));
    // State 1 climbs by 1024000 / RTT per acknowledgement until the target.
    int64_t r = x.w.GetRate();
    x.w.OnPackArrived(1);
    EXPECT_EQ(x.w.GetRate(), r + 1024000 / 20);
    for (int i = 0; i < 10000 && x.w.GetState() == 1; ++i) x.w.OnPackArrived(1);
    EXPECT_EQ(x.w.GetState(), 2);
    EXPECT_EQ(x.w.GetRate(), x.w.GetTarget());
}

TEST(Rux1WindowControl, LateProbesInTheSteadyStateTakeThreeStepsOff)
{
    Wnd x;
    x.w.SetState(2);
    x.w.SetRate(10000000);
    x.w.SetStep(100000);
    // Five probes marked, then echoed after 300 ms: over the 250 ms limit.
    for (uint16_t n = 1; n <= 5; ++n) {
        x.h.tx = n;
        x.w.RttDetectMark(n);
    }
    x.h.now += 300;
    x.w.RttDetect(10);
    x.h.echo = 10;  // the round marker has passed
    x.w.OnPackArrived(1000);
    // d = 5 detected (plus the reset's slot 0), q = 1, o >= 1: three steps off,
    // step / 4 + 1024; then the end rule keeps the step within rate / 10.
    EXPECT_EQ(x.w.GetRate(), 10000000 - 3 * 100000);
    EXPECT_EQ(x.w.GetStep(), 100000 / 4 + 1024);
    EXPECT_EQ(x.w.GetState(), 2);
}

TEST(Rux1WindowControl, SteadyStateWaitsForARoundOrASecond)
{
    Wnd x;
    x.w.SetState(2);
    x.w.SetRate(1000000);
    x.w.SetStep(10000);
    x.h.lost = 1;  // keeps counting while the round lasts
    x.w.OnPackArrived(500);
    EXPECT_EQ(x.w.GetRate(), 1000000);
    EXPECT_EQ(x.h.lost, 1);
    x.h.now += 1000;  // a second later the step is taken: no loss, no small sends
    x.w.OnPackArrived(500);
    EXPECT_EQ(x.w.GetRate(), 1000000 + 10000);
    EXPECT_EQ(x.w.GetStep(), std::min<int64_t>(10000 + 1024, 1010000 / 10));
    EXPECT_EQ(x.h.lost, 0);
}

// Slow start ends on its probes, counted in acknowledgements: a sender held
// for 300 ms in the middle (its echoes then come back late for the hold
// alone) ends it on the same acknowledgement as one never held.
TEST(Rux1WindowControl, AHeldSenderEndsSlowStartWhereAnUnheldOneDoes)
{
    int firstLoss[2] = {-1, -1};
    for (int held = 0; held < 2; ++held) {
        Wnd x;
        x.h.sent = 1000000;  // no lost bytes: only the probes can end it
        for (uint16_t i = 1; i <= 200 && firstLoss[held] < 0; ++i) {
            x.h.now += 5;
            if (held == 1 && i == 20) {
                x.h.now += 300;
                x.w.OnSenderStall();
            }
            // The stream's order: the controller, then the echo and a new mark.
            x.w.OnPackArrived(1000);
            if (x.w.GetTarget() != CGen1WindowControl::kMaxRate) firstLoss[held] = i;
            x.h.tx = i;
            x.w.RttDetect(static_cast<uint16_t>(i - 3));
            x.w.RttDetectMark(i);
        }
        EXPECT_EQ(x.w.GetState(), 0);
    }
    EXPECT_GT(firstLoss[0], 40);  // more than 45 marked, not a late echo
    EXPECT_EQ(firstLoss[1], firstLoss[0]);
}

TEST(Rux1WindowControl, RateStaysWithinItsBoundsUnderAnyAcknowledgements)
{
    std::mt19937 rng(5);
    for (int run = 0; run < 20; ++run) {
        Wnd x;
        x.h.cfg.Set(RUX2::kCfgLossTolerance, static_cast<int>(rng() % 200));
        for (int i = 0; i < 5000; ++i) {
            x.h.now += rng() % 400;
            x.h.sent += rng() % 200000;
            if (rng() % 7 == 0) x.h.lost += rng() % 300000;
            if (rng() % 3 == 0) x.w.RttDetectMark(static_cast<uint16_t>(++x.h.tx));
            if (rng() % 3 == 0) x.w.RttDetect(static_cast<uint16_t>(x.h.echo += rng() % 4));
            if (rng() % 50 == 0) x.w.OnPackSmall();
            x.w.Rtt().SetRtt(static_cast<int>(rng() % 900));
            x.w.OnPackArrived(static_cast<uint32_t>(rng() % 2000000));
            ASSERT_GE(x.w.GetRate(), CGen1WindowControl::kMinRate) << run << " " << i;
            ASSERT_LE(x.w.GetRate(), CGen1WindowControl::kMaxRate) << run << " " << i;
        }
    }
}

// The send meter smooths once a second; before its first whole second it
// gives the distance of the packets counted so far (once 100 ms, or the span
// asked for, have passed), and from then on its smoothed rule alone.
TEST(Rux1WindowControl, SendMeterBeforeItsFirstSecondCountsThePacketsSoFar)
{
    RUX2::CSendMeter1 m;
    m.Reset(1000);
    for (int i = 0; i < 700; ++i) m.OnSendData(static_cast<uint32_t>(1000 + i * 200 / 700));
    EXPECT_EQ(m.GetDistance(), 1);            // nothing smoothed
    EXPECT_EQ(m.GetDistance(1050), 1);        // too soon to tell
    EXPECT_EQ(m.GetDistance(1050, 20), 200);  // 700 in 50 ms: 14000 a second, past the cap
    EXPECT_EQ(m.GetDistance(1015, 20), 1);
    EXPECT_EQ(m.GetDistance(1200), 175);  // 700 in 200 ms: 3500 a second, / 20
    EXPECT_EQ(m.GetDistance(1400), 87);
    m.OnSendData(2000);  // a whole second: (0 + 701) / 2 smoothed
    EXPECT_EQ(m.GetDistance(), 17);
    EXPECT_EQ(m.GetDistance(2100), 17);
}

// A steady state reached before the meter's first second asks for
// acknowledgements by the packets sent so far, not on every packet (which
// crowded the probes and cut the rate with no queue), from 20 ms on.
TEST(Rux1WindowControl, ASteadyStateBeforeTheMetersFirstSecondAsksByThePacketsSentSoFar)
{
    rux2test::UseTestLibrary(&RUX1::Rux1Library());
    {
        rux2test::SimNet net(41);
        ASSERT_TRUE(net.Handshake());
        rux2test::AskCount c = rux2test::SteadyStartAsks(net, 700);
        ASSERT_GT(c.data, 2000);
        // About one in 200 at this rate, besides the timed requests.
        EXPECT_LT(c.asked * 20, c.data) << c.asked << " of " << c.data << " data packets asked";
    }
    rux2test::UseTestLibrary(nullptr);
}

// Short packets (records of a round trip each) are asked for at least every
// 32nd, whatever the distance the send meter gives: an acknowledgement
// retires them all at once at each end, a write report each, while the next
// record waits. Full packets keep the meter's distance (the test above).
TEST(Rux1WindowControl, ShortPacketsAreAskedForAtLeastEveryThirtySecond)
{
    rux2test::UseTestLibrary(&RUX1::Rux1Library());
    {
        rux2test::SimNet net(43);
        ASSERT_TRUE(net.Handshake());
        net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, 8000000);
        net.A().sock.GetWnd1().SetState(2);
        const RUX2::PacketLayout &L = RUX1::kRux1Layout;
        const uint32_t t0 = net.Now();
        int data = 0, run = 0, longestRun = 0;
        net.dropIf = [&](int dir, const unsigned char *w, size_t) {
            uint16_t flags = cms::load_le16(w + 6);
            if (dir != 0 || RUX2::PacketType(flags, L) != RUX2::kTypeData || RUX2::PacketChannel(flags, L) != 1)
                return false;
            ++data;
            run = (flags & L.ackNowBit) != 0 ? 0 : run + 1;
            if (net.Now() - t0 >= 25) longestRun = std::max(longestRun, run);
            return false;
        };
        // Ten 60-byte records a millisecond, a packet each.
        net.A().sock.GetRuxCfg().Set(RUX2::kCfgCoalesce, 0);
        uint32_t i = 0;
        net.onStep = [&] {
            for (int k = 0; k < 10; ++k, ++i) {
                std::string r = rux2test::MakeRecord(i, 60, 7);
                if (net.A().Send(1, r.data(), static_cast<int>(r.size())) != 1) break;
            }
        };
        net.Run(600);
        ASSERT_GT(data, 2000);
        EXPECT_LE(longestRun, 31) << "data packets in a row without a request";
        EXPECT_GE(longestRun, 20) << "requests come by the short packets' count, not on every one";
    }
    rux2test::UseTestLibrary(nullptr);
}

// A receiving channel with the next sequence missing and the 200 after it
// held acknowledges cumulative = next, base = next + 1, (held 127), (held 73).
TEST(Rux1WindowControl, AcknowledgementOfAGapAndTwoHundredHeld)
{
    rux2test::UseTestLibrary(&RUX1::Rux1Library());
    {
        rux2test::SimNet net(31);
        ASSERT_TRUE(net.Handshake());
        net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, 10000000);  // no acknowledgement comes back to pace by
        std::vector<std::vector<unsigned char>> acks;
        bool dropped = false;
        uint16_t firstData = 0;
        net.dropIf = [&](int dir, const unsigned char *w, size_t n) {
            uint16_t flags = cms::load_le16(w + 6);
            int type = RUX2::PacketType(flags, RUX1::kRux1Layout);
            if (dir == 0 && type == RUX2::kTypeData && RUX2::PacketChannel(flags, RUX1::kRux1Layout) == 1 && !dropped) {
                dropped = true;
                firstData = cms::load_be16(w + 4);
                return true;  // the first data packet is lost
            }
            if (dir == 1 && type == RUX2::kTypeAck && n > 14) acks.emplace_back(w, w + n);
            return dir == 1 && type == RUX2::kTypeAck;  // the sender hears nothing back
        };
        std::string big(201 * 1014 - 4, 'x');  // with its length: 201 packets
        int sent = 0;
        net.onStep = [&] {
            if (sent == 0 && net.A().Send(1, big.data(), static_cast<int>(big.size())) == 1) sent = 1;
        };
        net.Run(3000);
        ASSERT_TRUE(dropped);
        // The last acknowledgement sees all 200 after the gap.
        ASSERT_FALSE(acks.empty());
        const auto &a = acks.back();
        ASSERT_EQ(a.size(), 16u);
        EXPECT_EQ(cms::load_be16(a.data() + 4), firstData);                              // cumulative
        EXPECT_EQ(cms::load_be16(a.data() + 10), static_cast<uint16_t>(firstData + 1));  // base
        EXPECT_EQ(cms::load_be16(a.data() + 12), 2);
        EXPECT_EQ(a[14], (127 << 1) | 1);
        EXPECT_EQ(a[15], (73 << 1) | 1);
    }
    rux2test::UseTestLibrary(nullptr);
}

// With acknowledgements flowing, every new echo starts the pass again at the
// window's first packet; it goes on at the first packet not sent yet once it
// meets one sent after the echo. A clean transfer with hundreds of packets in
// flight looks at each packet about once, not the window at every echo.
TEST(Rux1WindowControl, SendPassesSkipThePacketsSentAfterTheEcho)
{
    rux2test::UseTestLibrary(&RUX1::Rux1Library());
    rux2test::PassCount c;
    EXPECT_TRUE(rux2test::CleanTransferPassVisits(35, &c));
    rux2test::UseTestLibrary(nullptr);
    ASSERT_GT(c.transmissions, 1900);
    EXPECT_LE(c.visits, 2 * c.transmissions);
}
}  // namespace
