// The window control on a scripted stream, and the send and receive windows
// of a channel against acknowledgements and packets that point outside them.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "rux2_runtime.h"
#include "sim_link.h"
#include "stream/window_control.h"
#include "wnd_host.h"

using namespace RUX2;

namespace {

using Host = rux2test::WndTestHost;

struct Wnd {
    Host h;
    CWindowControl w;
    Wnd()
    {
        w.SetRuxPoint(&h);
        w.Reset();
        h.rtt.SetRtt(20);
    }
    // One measuring period: bytes acknowledged over ms, ended by an echo past the round.
    void Period(uint32_t ackedBytes, uint32_t ms)
    {
        h.now += ms;
        h.tx = static_cast<uint16_t>(h.tx + 10);
        w.OnRemoteReadBuffSize(ackedBytes);
        w.OnPackArrived(ackedBytes, h.tx, 0);
    }
};

TEST(WindowControl, SlowStartDoublesPerPeriodWhileLossStaysLow)
{
    Wnd x;
    EXPECT_EQ(x.w.GetRate(), 15360);
    EXPECT_EQ(x.w.GetState(), 0);
    x.Period(4000, 200);
    EXPECT_EQ(x.w.GetRate(), 30720);
    x.Period(8000, 200);
    EXPECT_EQ(x.w.GetRate(), 61440);
    // Loss above the limit ends slow start.
    x.h.sent = 200000;
    x.h.lost = 60000;
    x.Period(8000, 200);
    EXPECT_EQ(x.w.GetState(), 1);
    EXPECT_EQ(x.w.GetRate(), 61440);
}

TEST(WindowControl, RateArithmeticIsSixtyFourBit)
{
    // 5,000,000 bytes acknowledged over 250 ms is 20 MB/s; in 32 bits the
    // product overflowed and gave about 2.8 MB/s.
    Wnd x;
    x.Period(5000000, 250);
    EXPECT_EQ(x.w.GetAckedRate(), (15360 * 75 + 20000000LL * 25) / 100);
}

TEST(WindowControl, RestartBelowTenKilobytesLogsWithItsState)
{
    Wnd x;
    x.w.SetState(2);
    x.w.SetRate(9000);
    x.w.CheckWnd();
    EXPECT_EQ(x.w.GetRate(), 10240);
    EXPECT_EQ(x.w.GetState(), 0);
    ASSERT_EQ(x.h.logs.size(), 1u);
    EXPECT_EQ(x.h.logs[0], "****Restart Wnd***** 2 - 10240\n");
    x.w.SetRate(9000);
    x.w.CheckWnd();
    EXPECT_EQ(x.w.GetRate(), 10240);
    EXPECT_EQ(x.h.logs.size(), 1u);  // in state 0 no restart line

    x.w.SetRate(2000000000LL);
    x.w.CheckWnd();
    EXPECT_EQ(x.w.GetRate(), CWindowControl::kMaxRate);
}

TEST(WindowControl, StallPinsTheRateUntilAFreshEcho)
{
    Wnd x;
    x.Period(4000, 200);
    x.Period(8000, 200);
    ASSERT_EQ(x.w.GetRate(), 61440);
    int thr = std::min(20, std::max(2, 1000 / x.h.rtt.GetRTT() + 1));
    x.h.stall = thr + 1;  // repeated echoes with nothing marked
    for (int i = 0; i < 5; ++i) {
        x.h.now += 50;
        x.w.OnPackArrived(0, x.h.tx, 0);
        EXPECT_EQ(x.w.GetRate(), 2048);
        EXPECT_EQ(x.w.IsStalled(), 1);
    }
    x.h.stall = 0;  // a fresh echo
    x.h.now += 50;
    x.w.OnPackArrived(0, static_cast<uint16_t>(x.h.tx + 1), 0);
    EXPECT_EQ(x.w.IsStalled(), 0);
    EXPECT_GE(x.w.GetRate(), 15 * 1024);  // back at the resume rate
}

// A pass sends five packets every 5 ms and the receiver answers them at once:
// five acknowledgements read in one millisecond, the first of them ending the
// period. The rest belong to the period that starts then; dropped, each
// period measured one packet of five and the steady state started from a
// fifth of the rate.
TEST(WindowControl, AcknowledgementsReadInTheMillisecondAPeriodStartsCountTowardIt)
{
    Wnd x;
    x.h.rtt.SetRtt(1);
    const int64_t linkRate = 5 * 1014 * 1000 / 5;
    int64_t steadyFrom = 0;
    for (int pass = 0; pass < 400; ++pass) {
        x.h.now += 5;
        const uint16_t first = x.h.tx;
        x.h.tx = static_cast<uint16_t>(x.h.tx + 5);
        for (int i = 1; i <= 5; ++i) {
            x.w.OnRemoteReadBuffSize(1014);
            x.w.OnPackArrived(1014, static_cast<uint16_t>(first + i), 0);
        }
        if (steadyFrom == 0 && x.w.GetState() >= 2) steadyFrom = x.w.GetRate();
    }
    EXPECT_GE(x.w.GetAckedRate(), linkRate * 9 / 10);
    EXPECT_GE(steadyFrom, linkRate * 8 / 10);
}

TEST(WindowControl, FixedRateOnlyKeepsTheBooks)
{
    Wnd x;
    x.h.cfg.Set(RUX2::kCfgFixedRate, 100000);
    for (int i = 0; i < 5; ++i) x.Period(50000, 200);
    EXPECT_EQ(x.w.GetRate(), 15360);
    EXPECT_EQ(x.w.GetState(), 0);
}

// Before its first whole second the send meter gives the distance between
// acknowledgement requests from the packets counted so far, once enough of
// the second has passed; after it, from the last whole second.
TEST(WindowControl, SendMeterBeforeItsFirstSecondCountsThePacketsSoFar)
{
    CCheckSpeed m;
    m.Reset(1000);
    m.OnData(1400, 1000);  // starts the meter
    for (int i = 0; i < 700; ++i) m.OnData(1400, static_cast<uint32_t>(1000 + i * 200 / 700));
    EXPECT_EQ(m.GetDistance(), 1);            // no whole second yet
    EXPECT_EQ(m.GetDistance(1015, 20), 1);    // too soon to tell
    EXPECT_EQ(m.GetDistance(1050, 20), 200);  // 700 in 50 ms: 14000 a second, past the cap
    EXPECT_EQ(m.GetDistance(1200, 20), 175);  // 700 in 200 ms: 3500 a second, / 20
    m.OnData(1400, 2000);                     // a whole second of 701
    EXPECT_EQ(m.GetDistance(), 35);
    EXPECT_EQ(m.GetDistance(2100, 20), 35);
}

TEST(WindowControl, RoundTripSamples)
{
    CRtt r;
    r.SetRtt(0);
    EXPECT_EQ(r.GetRTT(), 1);
    r.SetRtt(40);
    r.CalculateRto(1001, 1000, 1);  // 1 ms: ignored
    EXPECT_EQ(r.GetRTT(), 40);
    r.CalculateRto(1030, 1000, 1);
    EXPECT_EQ(r.GetRTT(), 30);
    EXPECT_EQ(r.GetMinTTL(), 30);
}

// ---- windows of a live channel ----

using rux2test::SimNet;

std::vector<unsigned char> AckFrom(SimNet &net, int kind, uint16_t cumulative, uint16_t base,
                                   std::vector<unsigned char> runs)
{
    std::vector<unsigned char> h(16 + runs.size());
    AckInfo a;
    a.dest = net.A().GetStreamID();
    a.echo = 0;
    a.cumulative = cumulative;
    a.flags = WithChannel(WithType(0, kTypeAck, kRux2Layout), kind, kRux2Layout);
    a.base = base;
    a.runCount = static_cast<int>(runs.size());
    EncodeAckHead(h.data(), h.size(), a);
    if (!runs.empty()) memcpy(h.data() + 16, runs.data(), runs.size());
    return h;
}

void Inject(SimNet &net, rux2test::SimEnd &to, rux2test::SimEnd &from, std::vector<unsigned char> host)
{
    host.resize(host.size() + 9);
    std::vector<unsigned char> wire(host.size() + 4);
    int n = HostToWire(host.data(), host.size() - 9, 9, kRux2Layout, wire.data(), wire.size());
    CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
    ASSERT_EQ(b->Attach(wire.data(), n), 1);
    b->SetFromAddr(reinterpret_cast<const sockaddr *>(&from.addr));
    to.Receive(b);
    b->Release();
    (void)net;
}

// A packet of channel ch from A to B carrying one record of 4 bytes.
std::vector<unsigned char> RecordPacketToB(SimNet &net, int ch, uint16_t seq, uint16_t serial, const char (&text)[5])
{
    std::vector<unsigned char> body(8);
    cms::store_be32(body.data(), 4);
    memcpy(body.data() + 4, text, 4);
    return rux2test::HostPacket(net.B().GetStreamID(), serial, seq,
                                WithChannel(WithType(0, kTypeData, kRux2Layout), ch, kRux2Layout), body);
}

TEST(ChannelWindows, ARunAWholeMapAheadMarksNothing)
{
    SimNet net(31);
    net.SetLink(rux2test::LinkConfig{});
    ASSERT_TRUE(net.Handshake());
    net.Blackhole(true);  // keep the peer's real acknowledgements away
    std::string rec(50000, 'r');
    ASSERT_EQ(net.A().Send(1, rec.data(), static_cast<int>(rec.size())), 1);
    net.Run(300);
    CChannel &ch = net.A().sock.SendChan(1);
    ASSERT_GT(ch.SendMap().Packets(), 10);
    uint16_t first = ch.First();
    // Held runs that start exactly one map (4096 sequences) ahead: their slots
    // hold the packets first..first+9, which must stay unacknowledged.
    Inject(net, net.A(), net.B(), AckFrom(net, 1, first, static_cast<uint16_t>(first + 4096), {(10 << 2) | 1}));
    EXPECT_EQ(ch.SendMap().ackedNotRemoved, 0);
    EXPECT_EQ(ch.First(), first);
    // An acknowledgement of packets never numbered cannot be the peer's:
    // it marks nothing; one up to the next sequence marks only what was sent.
    Inject(net, net.A(), net.B(), AckFrom(net, 1, static_cast<uint16_t>(first + 30000), first, {}));
    EXPECT_EQ(ch.First(), first);
    EXPECT_EQ(ch.SendMap().ackedNotRemoved, 0);
    int handed = 0;
    for (uint16_t q = first; q != ch.NextSeq(); ++q) {
        CRuxBuff *p = ch.SendMap().GetBuff(q);
        if (p != nullptr && p->firstSends > 0) ++handed;
    }
    int held = ch.SendMap().Packets();
    ASSERT_GT(handed, 0);
    ASSERT_LT(handed, held);  // some still wait for pacing
    Inject(net, net.A(), net.B(), AckFrom(net, 1, ch.NextSeq(), first, {}));
    EXPECT_EQ(static_cast<uint16_t>(ch.First() - first), handed);
    EXPECT_EQ(ch.SendMap().Packets(), held - handed);
}

TEST(ChannelWindows, RepeatedEchoesStallTheRateUntilAFreshOne)
{
    SimNet net(33);
    ASSERT_TRUE(net.Handshake());
    net.Blackhole(true);  // only the acknowledgements below reach A
    std::string rec(20000, 's');
    ASSERT_EQ(net.A().Send(1, rec.data(), static_cast<int>(rec.size())), 1);
    net.Run(300);
    CChannel &ch = net.A().sock.SendChan(1);
    ASSERT_GT(ch.Unacked(), 0);
    auto ack = [&](uint16_t echo) {
        std::vector<unsigned char> h = AckFrom(net, 1, ch.First(), ch.First(), {});
        AckInfo a;
        DecodeAck(h.data(), h.size(), a);
        a.echo = echo;
        a.flags = static_cast<uint16_t>(a.flags | kFlagAckNoRuns | kFlagAckIdle);  // nothing new, no notify seen
        a.runCount = 0;
        EncodeAckHead(h.data(), h.size(), a);
        h.resize(16);
        Inject(net, net.A(), net.B(), h);
    };
    // Repeated echoes that mark nothing: the stall counter passes its threshold.
    // (Echoes of transmissions A made: one of a transmission not made yet
    // cannot be the peer's.)
    uint16_t tx = ch.TxCounter();
    ASSERT_GE(tx, 2);
    for (int i = 0; i < 25; ++i) ack(static_cast<uint16_t>(tx - 1));
    EXPECT_EQ(net.A().sock.GetWnd().IsStalled(), 1);
    EXPECT_EQ(net.A().sock.GetWnd().GetRate(), 2048);
    ack(tx);  // a fresh echo ends the stall
    EXPECT_EQ(net.A().sock.GetWnd().IsStalled(), 0);
    EXPECT_GE(net.A().sock.GetWnd().GetRate(), 15 * 1024);
}

// A pass walks the packets already sent only when one may have fallen due
// (a new echo, a new sample, another resend rule): while nothing comes back,
// passes look at new packets alone; once acknowledgements come, every packet
// the peer lacks is still sent again.
TEST(ChannelWindows, SendPassesLookAtSentPacketsOnlyWhenOneMayBeDue)
{
    SimNet net(34);
    ASSERT_TRUE(net.Handshake());
    net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, 4000000);
    net.Blackhole(true);  // neither data nor acknowledgements get through
    std::string rec = rux2test::MakeRecord(1, 50000, 34);
    const int records = 20;
    for (int i = 0; i < records; ++i) ASSERT_EQ(net.A().Send(1, rec.data(), static_cast<int>(rec.size())), 1);
    CChannel &ch = net.A().sock.SendChan(1);
    ASSERT_TRUE(
        net.RunUntil([&] { return ch.SendMap().highestSent == static_cast<uint16_t>(ch.NextSeq() - 1); }, 5000));
    int held = ch.SendMap().Packets();
    ASSERT_GT(held, 900);
    int64_t before = ch.PassVisits();
    int64_t resends = net.A().sock.GetRuxInfo().resends;
    net.Run(1000);  // about 200 passes with every packet out and none due
    EXPECT_LE(ch.PassVisits() - before, held) << "passes walked packets that could not be due";
    EXPECT_EQ(net.A().sock.GetRuxInfo().resends, resends);
    net.Blackhole(false);
    ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == static_cast<size_t>(records); }, 20000));
    for (const std::string &d : net.B().data) ASSERT_EQ(d, rec);
}

// With acknowledgements flowing, a pass stops at the first packet sent once
// after the echo: a clean transfer looks at each packet about once, however
// many are in flight.
TEST(ChannelWindows, SendPassesStopAtThePacketsSentAfterTheEcho)
{
    rux2test::PassCount c;
    ASSERT_TRUE(rux2test::CleanTransferPassVisits(35, &c));
    ASSERT_GT(c.transmissions, 1900);
    EXPECT_LE(c.visits, 2 * c.transmissions);
}

// A repair lost again holds the window's start for another round trip. While
// half the data window or more is out, a repair goes twice at once; below
// that, once, and a second loss waits for its detection as before. Data
// packet 1500 loses its first two transmissions.
TEST(ChannelWindows, RepairsGoTwiceWhileHalfTheWindowIsOut)
{
    struct Row {
        const char *name;
        int64_t rate;  // fixed; 256 slots per 50 ms round trip fill at 5.2 MB/s
        bool twice;
    };
    for (const Row &r : {Row{"most of the window out", 4000000, true}, Row{"a fifth out", 1000000, false}}) {
        SCOPED_TRACE(r.name);
        SimNet net(36);
        rux2test::LinkConfig lc;
        lc.delayMs = 25;
        net.SetLink(lc);
        for (rux2test::SimEnd *e : {&net.A(), &net.B()}) e->sock.SetMaxDataWindowSize(1, 256);
        ASSERT_TRUE(net.Handshake());
        net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, r.rate);
        const uint16_t lost = 1500;
        std::vector<uint32_t> sends;  // ticks of packet 1500's transmissions
        net.dropIf = [&](int dir, const unsigned char *w, size_t n) {
            if (dir != 0 || n < 10) return false;
            uint16_t flags = cms::load_le16(w + 6);
            const PacketLayout &L = rux2test::TestLibrary().Layout();
            if (PacketType(flags, L) != kTypeData || PacketChannel(flags, L) != 1 || cms::load_be16(w + 4) != lost)
                return false;
            sends.push_back(net.Now());
            return sends.size() <= 2;
        };
        const uint64_t seed = 36;
        uint32_t next = 0;
        net.onStep = [&] {
            while (next < 400 && !net.A().Full()) {
                std::string rec = rux2test::MakeRecord(next, 20000, seed);
                if (net.A().Send(1, rec.data(), static_cast<int>(rec.size())) != 1) break;
                ++next;
            }
        };
        ASSERT_TRUE(net.RunUntil([&] { return net.B().data.size() == 400; }, 60000));
        for (uint32_t i = 0; i < 400; ++i) ASSERT_TRUE(rux2test::CheckRecord(net.B().data[i], i, seed)) << i;
        ASSERT_GE(sends.size(), 3u);
        if (r.twice) {
            EXPECT_EQ(sends[2], sends[1]) << "the repair went once";
        } else {
            EXPECT_GE(sends[2] - sends[1], 50u) << "a repair went twice with the window a fifth full";
        }
        EXPECT_EQ(sends.size(), 3u);  // the third transmission came through: nothing more
    }
}

// The receiver acknowledges a hole when the packet behind it comes, and the
// hole's repair when it comes, at once and not at its 25 ms pace: the
// sender's window cannot move on before it hears of the repair. Packets in
// order between them wait for the pace. All come in the same millisecond.
TEST(ChannelWindows, AHoleAndItsRepairAreAcknowledgedAtOnce)
{
    SimNet net(37);
    ASSERT_TRUE(net.Handshake());
    net.Blackhole(true);  // only the receiver's answers to these packets count
    uint16_t serial = 0;
    auto deliver = [&](uint16_t seq) {
        uint64_t before = net.sent[1];
        Inject(net, net.B(), net.A(), RecordPacketToB(net, 1, seq, ++serial, "data"));
        return net.sent[1] - before;
    };
    for (uint16_t seq = 0; seq < 3; ++seq) deliver(seq);
    ++serial;  // packet 3's first transmission is lost
    EXPECT_EQ(deliver(4), 1u) << "the hole was not acknowledged at once";
    EXPECT_EQ(deliver(5), 0u);
    EXPECT_EQ(deliver(3), 1u) << "the repair was not acknowledged at once";
    EXPECT_EQ(deliver(6), 0u);
    EXPECT_EQ(net.B().sock.ReadChan(1).First(), 7);
}

// A steady state reached before the send meter's first whole second asks for
// acknowledgements by the packets sent so far, from 20 ms on, not on every
// packet: a fast stream's first second had an acknowledgement for nearly
// every packet, and its work at both ends.
TEST(ChannelWindows, ASteadyStateBeforeTheMetersFirstSecondAsksByThePacketsSentSoFar)
{
    SimNet net(38);
    ASSERT_TRUE(net.Handshake());
    rux2test::AskCount c = rux2test::SteadyStartAsks(net, 700);
    ASSERT_GT(c.data, 2000);
    // About one in 200 at this rate, besides the timed requests.
    EXPECT_LT(c.asked * 20, c.data) << c.asked << " of " << c.data << " data packets asked";
}

TEST(ChannelWindows, MessageWindowNeverReachesPastItsMap)
{
    SimNet net(32);
    ASSERT_TRUE(net.Handshake());
    CChannel &rm = net.B().sock.ReadChan(0);
    ASSERT_EQ(rm.ReadMap().Slots(), 256);
    EXPECT_EQ(static_cast<uint16_t>(rm.WindowEnd() - rm.First()), 256);
    // Sequence 300 is inside the old 4096-ahead window but a whole map ahead:
    // it must not sit in the slot of sequence 44.
    Inject(net, net.B(), net.A(), RecordPacketToB(net, 0, 300, 1, "EVIL"));
    EXPECT_EQ(rm.ReadMap().Packets(), 0);
    EXPECT_GT(net.B().sock.GetRuxInfo().outOfWindow, 0);
    for (int i = 0; i < 300; ++i) {
        std::string m = "m" + std::to_string(i);
        ASSERT_EQ(net.A().Send(0, m.data(), static_cast<int>(m.size())), 1);
        if (i % 50 == 49) net.Run(100);
    }
    ASSERT_TRUE(net.RunUntil([&] { return net.B().msgs.size() == 300; }, 10000));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(net.B().msgs[i], "m" + std::to_string(i));
}

}  // namespace
