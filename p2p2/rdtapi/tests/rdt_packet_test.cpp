// Packets and the sender's arithmetic: golden bytes, sequence numbers, the
// cubic window, the retransmission time-out and the send thread's pause.

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "rdt_congestion.h"
#include "rdt_packet.h"

using namespace rdt;

TEST(RdtPacket, HeadGoldenBytesAndBack)
{
    Head h;
    h.type = kData;
    h.length = 1280;
    h.seq = 0x0000000200000007ull;
    h.index = 9;
    uint8_t buf[kHeadSize];
    ASSERT_EQ(20, EncodeHead(buf, sizeof buf, h));
    const uint8_t want[20] = {0x5A, 0x97, 0xC2, 0xF1, 2, 5, 0x00, 0x05, 7, 0, 0, 0, 2, 0, 0, 0, 0, 9, 0, 0};
    EXPECT_EQ(0, memcmp(want, buf, 20));
    Head back;
    ASSERT_EQ(0, DecodeHead(buf, 20, &back));
    EXPECT_EQ(kData, back.type);
    EXPECT_EQ(1280, back.length);
    EXPECT_EQ(h.seq, back.seq);
    EXPECT_EQ(9, back.index);

    EXPECT_EQ(-1, EncodeHead(buf, 19, h));
    EXPECT_EQ(-1, DecodeHead(buf, 19, &back));
    buf[0] ^= 1;
    EXPECT_EQ(-1, DecodeHead(buf, 20, &back));
}

TEST(RdtPacket, Sack2GoldenBytes)
{
    Head h;
    h.seq = 7;
    h.index = 3;
    uint8_t buf[92];
    ASSERT_EQ(92, EncodeSack2(buf, sizeof buf, h, SackRun{7, 9}));
    std::vector<uint8_t> want(92, 0);
    const uint8_t head[20] = {0x5A, 0x97, 0xC2, 0xF1, 69, 5, 72, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0};
    std::copy(head, head + 20, want.begin());
    want[24] = 1;  // one run
    want[28] = 7;
    want[36] = 9;
    EXPECT_EQ(want, std::vector<uint8_t>(buf, buf + 92));
    EXPECT_EQ(-1, EncodeSack2(buf, 91, h, SackRun{7, 9}));
}

// The run count comes from the peer: at most four slots, and only slots the
// packet holds.
TEST(RdtPacket, SackRunCountClampedToSlotsAndPacket)
{
    struct Case {
        uint32_t count;
        size_t size;
        size_t runs;
    } cases[] = {
        {0, 92, 0}, {1, 92, 1}, {4, 92, 4}, {5, 92, 4}, {0xFFFFFFFFu, 92, 4},
        {4, 60, 2}, {4, 44, 1}, {4, 43, 0}, {1, 28, 0}, {1, 27, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p(92, 0);
        p[24] = static_cast<uint8_t>(c.count);
        p[25] = static_cast<uint8_t>(c.count >> 8);
        p[26] = static_cast<uint8_t>(c.count >> 16);
        p[27] = static_cast<uint8_t>(c.count >> 24);
        for (int i = 0; i < 4; ++i) p[28 + 16 * i] = static_cast<uint8_t>(10 + i);
        std::vector<uint8_t> cut(p.begin(), p.begin() + static_cast<long>(c.size));
        SackRun runs[kSackRunSlots];
        size_t n = DecodeSack2Runs(cut.data(), cut.size(), runs);
        EXPECT_EQ(c.runs, n) << "count " << c.count << " size " << c.size;
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(10 + i, runs[i].first);
    }
}

// The low word runs 0..0xF0000000 and then carries into the high word.
TEST(RdtPacket, SequenceNumbersCarryAtTheLowSpan)
{
    struct Case {
        uint64_t linear;
        uint64_t wire;
    } cases[] = {
        {0, 0},
        {0xF0000000ull, 0xF0000000ull},
        {0xF0000001ull, 0x100000000ull},
        {0xF0000001ull * 3 + 5, 0x300000005ull},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.wire, SeqToWire(c.linear));
        uint64_t back = 0;
        ASSERT_TRUE(SeqFromWire(c.wire, &back));
        EXPECT_EQ(c.linear, back);
    }
    uint64_t v;
    EXPECT_FALSE(SeqFromWire(0xF0000001ull, &v));
    EXPECT_FALSE(SeqFromWire(0x1FFFFFFFEull, &v));
    ASSERT_TRUE(SeqFromWire(UINT64_MAX, &v));
    EXPECT_EQ(kFinSeq, v);
}

TEST(RdtCongestion, CubeRootIsTheIntegerRoot)
{
    for (uint64_t x : {0ull, 1ull, 7ull, 8ull, 26ull, 27ull, 40000ull, 500000ull, 32500000ull, 4294967295ull}) {
        uint64_t y = CubeRoot(x);
        EXPECT_LE(y * y * y, x) << x;
        EXPECT_GT((y + 1) * (y + 1) * (y + 1), x) << x;
    }
}

// After a loss at a window of 1000 the window restarts at 827, grows back to
// 1000 after K = 7.9 s and on along the cubic curve; it never exceeds the
// items listed and never falls below the floor that the channels share.
TEST(RdtCongestion, CubicWindow)
{
    const uint64_t t0 = 50000000;
    struct Case {
        uint16_t lastLoss;
        uint64_t afterUs;
        uint32_t listCount;
        uint32_t channels;
        uint16_t window;
        bool capped;
    } cases[] = {
        {1000, 0, 5000, 1, 827, false},         // 1000 + 0.4 (0 - 7.9)^3, truncated step by step
        {1000, 7900000, 5000, 1, 1000, false},  // back at the last loss after K
        {1000, 12900000, 5000, 1, 1050, false},
        {1000, 0, 300, 1, 300, false},  // no more than the items listed
        {80, 0, 5000, 1, 80, false},    // 67 by the curve: the floor holds
        {80, 0, 5000, 2, 67, false},    // two channels: floor 40
        {80, 0, 5000, 100, 67, false},
        {1, 0, 5000, 100, 1, false},  // floor 80/100 = 0: one packet
        {64000, 60000000, 70000, 1, 65000, true},
    };
    for (const Case &c : cases) {
        Cubic cu;
        StartEpoch(&cu, t0, c.lastLoss, c.listCount, c.channels);
        UpdateWindow(&cu, t0 + c.afterUs, c.listCount, c.channels);
        EXPECT_EQ(c.window, cu.window) << c.lastLoss << " +" << c.afterUs << " list " << c.listCount;
        EXPECT_EQ(c.capped, cu.capped);
    }
    // Capped stays capped until the next loss.
    Cubic cu;
    StartEpoch(&cu, t0, 64000, 70000, 1);
    UpdateWindow(&cu, t0 + 60000000, 70000, 1);
    UpdateWindow(&cu, t0 + 60000001, 10, 1);
    EXPECT_EQ(65000, cu.window);
    // A clock that went back restarts the epoch and keeps the window.
    Cubic back;
    StartEpoch(&back, t0, 1000, 5000, 1);
    UpdateWindow(&back, t0 - 5, 5000, 1);
    EXPECT_EQ(827, back.window);
    EXPECT_EQ(t0 - 5, back.epochUs);
}

TEST(RdtCongestion, RetransmissionTimeOut)
{
    Rtt r;
    EXPECT_EQ(500000, r.rto);
    RttSample(&r, 100000);
    EXPECT_EQ(100000, r.srtt);
    EXPECT_EQ(50000, r.var);
    EXPECT_EQ(600000, r.rto);
    RttSample(&r, 300000);  // var = (50000*750 + 200000*250)/1000; srtt = (300000*125 + 100000*875)/1000
    EXPECT_EQ(87500, r.var);
    EXPECT_EQ(125000, r.srtt);
    EXPECT_EQ(625000, r.rto);
    RttSample(&r, 5000000);
    EXPECT_EQ(1500000, r.rto);
    RttSample(&r, -1);  // the clock went back: nothing changes
    EXPECT_EQ(1500000, r.rto);
}

TEST(RdtCongestion, PauseOfTheSendThread)
{
    struct Case {
        uint32_t waitMs;
        uint64_t pauseUs;
    } cases[] = {{0, 20000}, {20, 20000}, {21, 40000}, {100, 60000}, {500, 140000}, {1000, 200000}};
    for (const Case &c : cases) EXPECT_EQ(c.pauseUs, PauseUs(c.waitMs)) << c.waitMs;
}
