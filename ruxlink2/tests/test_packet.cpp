// Golden bytes of every packet type, the header checksum, the checks a
// received datagram goes through, the acknowledgement body and run packing,
// and mutation loops over the parsers and the record re-splitting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "rux2_runtime.h"
#include "sim_link.h"

using namespace RUX2;
using Bytes = std::vector<unsigned char>;

namespace {

// Reference checksum: big-endian words, stored big-endian (order-independent
// by construction of the Internet checksum).
void PutChecksum(Bytes &w)
{
    // The checksum bytes are zeroed before summing so they never count toward themselves. The sum
    // covers the five 16-bit words of bytes 0 to 9, folds the carry back in twice and stores the
    // complement. For the tick 12 34 00 00 00 05 00 01, the words sum to 0x123A, whose complement
    // 0xEDC5 matches LiteralGoldens. The caller must supply at least 10 bytes.
    w[8] = w[9] = 0;
    uint32_t s = 0;
    for (int i = 0; i < 10; i += 2) s += static_cast<uint32_t>((w[i] << 8) | w[i + 1]);
    s = (s >> 16) + (s & 0xFFFF);
    s += s >> 16;
    uint16_t c = static_cast<uint16_t>(~s);
    w[8] = static_cast<unsigned char>(c >> 8);
    w[9] = static_cast<unsigned char>(c);
}

Bytes Host(uint16_t dest, uint16_t serial, uint16_t index, uint16_t flags, const Bytes &body = {})
{
    return rux2test::HostPacket(dest, serial, index, flags, body);
}

// The tail goes little-endian into the first 4 of 9 spare bytes after the host packet. The output
// has room for the packet plus 4 tail bytes, and n is how much HostToWire actually wrote. In these
// cases only flags whose low byte is 0x85 put the tail on the wire: the relay register grows from
// 10 to 14 bytes, ending A1 B2 C3 D4, while the tick stays at 10.
Bytes ToWire(const Bytes &host, uint32_t tail = 0)
{
    Bytes src = host;
    src.resize(host.size() + 9);
    cms::store_le32(src.data() + host.size(), tail);
    Bytes out(host.size() + 4);
    int n = HostToWire(src.data(), host.size(), 9, kRux2Layout, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Literal checksums check the reference PutChecksum itself. Dest and index go big-endian (12 34,
// 00 05), while the flags 0x0100 come out as 00 01. The register's only nonzero word is 0x8508, so
// its checksum is ~0x8508 = 0x7AF7.
TEST(Packet, LiteralGoldens)
{
    Bytes tick = ToWire(Host(0x1234, 0, 5, 0x0100));
    EXPECT_EQ(tick, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0xed, 0xc5}));
    Bytes reg = ToWire(Host(0, 0, 0, 0x0885), 0xA1B2C3D4);
    EXPECT_EQ(reg, (Bytes{0, 0, 0, 0, 0, 0, 0x85, 0x08, 0x7a, 0xf7, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// Each want is given with zero checksum bytes; the loop fills them in with PutChecksum before
// comparing.
TEST(Packet, GoldenOfEveryType)
{
    struct Case {
        const char *name;
        Bytes host;
        uint32_t tail;
        Bytes want;  // checksum bytes are filled in by the reference
    };
    Bytes hi = {'h', 'i'};
    // connect step 1 from stream 0x0abc to 127.0.0.1:5000, random 0xdeadbeef, link 1/2
    Bytes c1body(38, 0);
    {
        // The body is encoded inside a whole 48-byte packet (10-byte header plus 38), and only the
        // bytes after the header are kept as c1body.
        Bytes p = Host(0, 0, 1, 0x0300, c1body);
        ConnectBody b;
        b.addr = htonl(0x7F000001);
        b.port = htons(5000);
        b.senderId = 0x0abc;
        b.random = 0xdeadbeef;
        b.linkType = 1;
        b.linkIndex = 2;
        EncodeConnectBody(p.data(), p.size(), 1, b);
        c1body.assign(p.begin() + 10, p.end());
    }
    Bytes c2body(38, 0);
    {
        Bytes p = Host(0x0abc, 0, 2, 0x0300, c2body);
        ConnectBody b;
        b.addr = htonl(0x7F000001);
        b.port = htons(6000);
        b.senderId = 0x0def;
        b.lisStamp = 0x01020304;
        b.stateByte = 1;
        EncodeConnectBody(p.data(), p.size(), 2, b);
        c2body.assign(p.begin() + 10, p.end());
    }
    // These can be traced from the encoded fields. Port 5000 (htons) shows as 13 88 and the
    // address as 7F 00 00 01. The step-1 sender id 0x0abc appears as 0a bc and the random value as
    // de ad be ef. In connect2Tail, the step-2 id 0x0def appears byte-swapped as ef 0d, and the
    // stamp as 01 02 03 04.
    Bytes connectTail = {16, 2, 0x13, 0x88, 127, 0, 0, 1, 0, 0, 0,    0,    0,    0,    0, 0, 0x0a, 0xbc, 0,
                         0,  0, 0,    0,    0,   0, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 1,    0,    2};
    Bytes connect2Tail = {16, 2, 0x17, 0x70, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xef, 0x0d, 0,
                          0,  0, 0,    0,    0,   1, 2, 3, 4, 1, 0, 0, 0, 0, 0, 0, 0,    0,    0};
    // acknowledgement without run list: fields at 10 and 14 stay little-endian
    Bytes ackPlain = Host(0x0101, 0x0203, 0x0405, 0xC408, {0x05, 0x04, 0x00, 0x20, 0x39, 0x30});
    // with a run list: 10 and 14 big-endian on the wire, 12 little-endian
    Bytes ackRuns = Host(0x0101, 0x0203, 0x0405, 0x0408, {0x07, 0x04, 0x02, 0x10, 0x39, 0x30, 0x07, 0x1d});
    // The data cases show the flags bytes swapped on the wire (0x070A becomes 0A 07) while the
    // body passes unchanged. In the run-list acknowledgement, the pairs at body offsets 0 and 4
    // are swapped (07 04 becomes 04 07, 39 30 becomes 30 39).
    Case cases[] = {
        {"tick", Host(0x1234, 0, 5, 0x0100), 0, {0x12, 0x34, 0, 0, 0, 5, 0x00, 0x01, 0, 0}},
        {"tick reply", Host(0x4321, 9, 5, 0x0200), 0, {0x43, 0x21, 0, 9, 0, 5, 0x00, 0x02, 0, 0}},
        {"connect 1", Host(0, 0, 1, 0x0300, c1body), 0, {}},
        {"connect 2", Host(0x0abc, 0, 2, 0x0300, c2body), 0, {}},
        {"ack, no runs",
         ackPlain,
         0,
         {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0xC4, 0, 0, 0x05, 0x04, 0x00, 0x20, 0x39, 0x30}},
        {"ack, runs",
         ackRuns,
         0,
         {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x04, 0, 0, 0x04, 0x07, 0x02, 0x10, 0x30, 0x39, 0x07, 0x1d}},
        {"broken", Host(0x0707, 0, 0, 0x0500), 0, {0x07, 0x07, 0, 0, 0, 0, 0x00, 0x05, 0, 0}},
        {"notify", Host(0x0707, 0x0011, 0, 0x0608), 0, {0x07, 0x07, 0, 0x11, 0, 0, 0x08, 0x06, 0, 0}},
        {"data",
         Host(0x0707, 0x0012, 0x0033, 0x070A, hi),
         0,
         {0x07, 0x07, 0, 0x12, 0, 0x33, 0x0A, 0x07, 0, 0, 'h', 'i'}},
        {"data via relay",
         Host(0x0707, 0x0012, 0x0033, 0x0785, hi),
         0x11223344,
         {0x07, 0x07, 0, 0x12, 0, 0x33, 0x85, 0x07, 0, 0, 'h', 'i', 0x11, 0x22, 0x33, 0x44}},
        {"relay register",
         Host(0, 0, 0, 0x0885),
         0xA1B2C3D4,
         {0, 0, 0, 0, 0, 0, 0x85, 0x08, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
    };
    // The connect wants are headers followed by the expected body bytes, so they are assembled
    // after the array.
    cases[2].want = Bytes{0, 0, 0, 0, 0, 1, 0x00, 0x03, 0, 0};
    cases[2].want.insert(cases[2].want.end(), connectTail.begin(), connectTail.end());
    cases[3].want = Bytes{0x0a, 0xbc, 0, 0, 0, 2, 0x00, 0x03, 0, 0};
    cases[3].want.insert(cases[3].want.end(), connect2Tail.begin(), connect2Tail.end());
    // Each case is checked in both directions. WireToHost must report the host length in counted
    // and restore the header and body; the checksum bytes are zeroed before comparing because Host
    // leaves them zero. A tail is read back little-endian just past counted.
    for (Case &c : cases) {
        PutChecksum(c.want);
        Bytes wire = ToWire(c.host, c.tail);
        EXPECT_EQ(wire, c.want) << c.name;
        // and back: the receive path restores the host form
        size_t counted = 0;
        Bytes back = wire;
        ASSERT_EQ(WireToHost(back.data(), back.size(), kRux2Layout, &counted), kWireOk) << c.name;
        EXPECT_EQ(counted, c.host.size()) << c.name;
        Bytes h(back.begin(), back.begin() + static_cast<long>(counted));
        h[8] = h[9] = 0;
        EXPECT_EQ(h, c.host) << c.name;
        if (c.tail != 0) {
            EXPECT_EQ(cms::load_le32(back.data() + counted), c.tail) << c.name;
        }
    }
    // The receiver of step 1 reads the requester's id big-endian, of step 2 little-endian.
    ConnectBody b1, b2;
    // The length 48 covers header and body, and the step number (1 or 2) selects which byte order
    // the decoder reads.
    ASSERT_EQ(DecodeConnectBody(Host(0, 0, 1, 0x0300, c1body).data(), 48, 1, b1), 0);
    ASSERT_EQ(DecodeConnectBody(Host(0, 0, 2, 0x0300, c2body).data(), 48, 2, b2), 0);
    EXPECT_EQ(b1.senderId, 0x0abc);
    EXPECT_EQ(b1.random, 0xdeadbeefu);
    EXPECT_EQ(b2.senderId, 0x0def);
    EXPECT_EQ(b2.lisStamp, 0x01020304u);
}

// The wire is 17 bytes: a 10-byte header, 3 body bytes and a 4-byte tail. Flipping any of the
// first 80 bits makes the header checksum fail, so the datagram is not recognised. A flip anywhere
// later still parses, because neither body nor tail is summed.
TEST(Packet, ChecksumCoversTheHeaderOnly)
{
    Bytes wire = ToWire(Host(0x0707, 0x0012, 0x0033, 0x0785, {'a', 'b', 'c'}), 0x11223344);
    for (size_t bit = 0; bit < wire.size() * 8; ++bit) {
        Bytes w = wire;
        w[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        size_t counted = 0;
        int rc = WireToHost(w.data(), w.size(), kRux2Layout, &counted);
        if (bit < 80) {
            EXPECT_EQ(rc, kWireNotRux) << "header bit " << bit;
        } else {
            EXPECT_EQ(rc, kWireOk) << "body or tail bit " << bit;
        }
    }
}

// Fewer than 10 bytes, or a header whose checksum fails, means a foreign datagram. A header that
// passes but is followed by too few bytes is malformed: a tailed tick cut from 14 to 12 bytes, a
// connect short of 48, or an acknowledgement short of its 6-byte fixed body (16).
TEST(Packet, ReceivedDatagramsAreChecked)
{
    struct Case {
        const char *name;
        Bytes wire;
        int want;
    };
    Bytes tailed = ToWire(Host(1, 0, 0, 0x0185), 7);  // a tick with a tail, 14 bytes
    Bytes shortTail(tailed.begin(), tailed.begin() + 12);
    Bytes connect = ToWire(Host(0, 0, 1, 0x0300, Bytes(38, 0)));
    Bytes ack = ToWire(Host(1, 0, 0, 0xC408, Bytes(6, 0)));
    Case cases[] = {
        {"9 bytes", Bytes(9, 0), kWireNotRux},
        {"plain text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, kWireNotRux},
        {"10-byte tick", ToWire(Host(1, 0, 0, 0x0100)), kWireOk},
        {"tailed, 14", tailed, kWireOk},
        {"tail cut short", shortTail, kWireMalformed},
        {"connect, 48", connect, kWireOk},
        {"connect, 47", Bytes(connect.begin(), connect.end() - 1), kWireMalformed},
        {"ack, 16", ack, kWireOk},
        {"ack, 15", Bytes(ack.begin(), ack.end() - 1), kWireMalformed},
    };
    for (Case &c : cases) {
        Bytes w = c.wire;
        EXPECT_EQ(WireToHost(w.data(), w.size(), kRux2Layout, nullptr), c.want) << c.name;
    }
    // Through the packet buffer: a foreign datagram stays exactly as it came.
    CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
    const char text[] = "<xml>cloud</xml>";
    EXPECT_EQ(b->Attach(reinterpret_cast<const unsigned char *>(text), sizeof(text)), 0);
    EXPECT_EQ(memcmp(b->GetBuff(), text, sizeof(text)), 0);
    EXPECT_EQ(b->Attach(shortTail.data(), static_cast<int>(shortTail.size())), -1);
    b->Release();
}

// The run count is the little-endian pair at body bytes 2 and 3, here 5. So the 6-byte fixed body
// plus 5 run bytes makes 21 bytes, and dropping one byte fails the decode.
TEST(Packet, AcknowledgementRunsAreCountedAgainstTheBytesPresent)
{
    Bytes host = Host(1, 2, 3, 0x0408, {0, 0, 0x05, 0x00, 0, 0, 0x05, 0x09, 0x0d, 0x11, 0x15});
    AckInfo a;
    EXPECT_EQ(DecodeAck(host.data(), host.size(), a), 0);
    EXPECT_EQ(a.runCount, 5);
    EXPECT_EQ(DecodeAck(host.data(), host.size() - 1, a), -1);  // five announced, four present
    Bytes noRuns = Host(1, 2, 3, 0xC408, {0, 0, 0xFF, 0x0F, 0, 0});
    // The count 0x0FFF is ignored when bit 14 is set. A 15-byte packet still fails because the
    // 6-byte fixed body is incomplete.
    EXPECT_EQ(DecodeAck(noRuns.data(), noRuns.size(), a), 0);  // bit 14: the count is not read
    EXPECT_EQ(a.runCount, 0);
    EXPECT_EQ(DecodeAck(noRuns.data(), 15, a), -1);
}

// Each run byte is a count shifted left by 2, plus a 2-bit code. PackRuns rewrites the runs in
// place and returns how many bytes remain.
TEST(Packet, RunPackingAndRateExponent)
{
    // A hole at the next expected, then 70 held: (1,63),(1,7) packs to (3,1),(1,7).
    unsigned char runs[] = {(63 << 2) | 1, (7 << 2) | 1};
    ASSERT_EQ(PackRuns(runs, 2), 2);
    EXPECT_EQ(runs[0], (1 << 2) | 3);
    EXPECT_EQ(runs[1], (7 << 2) | 1);
    // Three full "missing" bytes merge; a full byte of the other code closes it.
    unsigned char mixed[] = {(63 << 2) | 0, (63 << 2) | 0, (63 << 2) | 0, (63 << 2) | 1, (0 << 2) | 1, (5 << 2) | 0};
    ASSERT_EQ(PackRuns(mixed, 6), 4);
    EXPECT_EQ(mixed[0], (3 << 2) | 2);
    EXPECT_EQ(mixed[1], (1 << 2) | 3);
    EXPECT_EQ(mixed[2], (0 << 2) | 1);
    EXPECT_EQ(mixed[3], (5 << 2) | 0);

    // The exponent rises by one at each tenfold step above 65534: 65534 gives 1, 655340 gives 2
    // and 65534000 gives 4. It stops at 5, so 900000000000 still gives 5.
    struct {
        uint64_t rate;
        int k;
    } ks[] = {{0, 0},      {65533, 0},    {65534, 1},     {655339, 1},
              {655340, 2}, {65534000, 4}, {655340000, 5}, {900000000000ull, 5}};
    for (auto &c : ks) EXPECT_EQ(RateExponent(c.rate), c.k) << c.rate;
}

// ---- mutation loops: every parser meets garbage and must stay in bounds ----

TEST(PacketMutation, ParsersStayInBounds)
{
    // The fixed seed makes every run of the 200000 cases the same. The starting points are a tick,
    // a connect, an acknowledgement with three runs and a tailed data packet.
    std::mt19937_64 rng(2026);
    std::vector<Bytes> seeds = {
        ToWire(Host(1, 0, 5, 0x0100)),
        ToWire(Host(0, 0, 1, 0x0300, Bytes(38, 7))),
        ToWire(Host(1, 2, 3, 0x0408, {0, 0, 0x03, 0x00, 0, 0, 0x05, 0x09, 0x0d})),
        ToWire(Host(1, 2, 3, 0x0785, Bytes(100, 1)), 99),
    };
    CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
    for (int i = 0; i < 200000; ++i) {
        Bytes w = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // There are three edits. One flips a bit. One resizes to anywhere from 0 to 7 bytes
            // past the current length, growing with zeros. One writes random flags and recomputes
            // the checksum, so that a header passes and the wild flags reach the parsers.
            switch (rng() % 3) {
            case 0:
                if (!w.empty()) w[rng() % w.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 1: w.resize(rng() % (w.size() + 8)); break;
            default:
                if (w.size() >= 10) {
                    w[6] = static_cast<unsigned char>(rng());
                    w[7] = static_cast<unsigned char>(rng());
                    PutChecksum(w);  // a valid header with wild flags
                }
                break;
            }
        }
        // Copy into a buffer of exactly the datagram's size so that ASan sees any overread.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[w.size() + 1]);
        if (!w.empty()) memcpy(exact.get(), w.data(), w.size());
        int rc = b->Attach(exact.get(), static_cast<int>(w.size()));
        // Only datagrams that Attach accepts (1) go on to the parsers.
        if (rc != 1) continue;
        AckInfo a;
        // Summing every announced run forces each run byte DecodeAck reported to be read. The
        // result is discarded through the void cast.
        if (b->GetType() == kTypeAck && DecodeAck(b->GetHead(), static_cast<size_t>(b->GetLen()), a) == 0) {
            int sum = 0;
            for (int r = 0; r < a.runCount; ++r) sum += a.runs[r];
            (void)sum;
        }
        ConnectBody cb;
        // An accepted connect must always decode, so Attach's length check has to guarantee the
        // whole body is present.
        if (b->GetType() == kTypeConnect) {
            EXPECT_EQ(DecodeConnectBody(b->GetHead(), static_cast<size_t>(b->GetLen()), b->GetIndex(), cb), 0);
        }
    }
    b->Release();
}

// Random acknowledgements, data and records thrown at a connected stream core:
// nothing may read or write out of bounds, and the core keeps working.
TEST(PacketMutation, StreamCoreSurvivesGarbageFromItsPeer)
{
    // Eight 60000-byte records are sent first and run for 20 ms, so the garbage acknowledgements
    // that follow find packets in flight.
    rux2test::SimNet net(77);
    ASSERT_TRUE(net.Handshake());
    std::mt19937_64 rng(99);
    // Data in flight first, so acknowledgements have something to mark.
    std::string rec(60000, 'q');
    for (int i = 0; i < 8; ++i) net.A().Send(1, rec.data(), static_cast<int>(rec.size()));
    net.Run(20);
    // Each packet has 0 to 79 random body bytes, a type from 1 to 8 in the high flags byte, and
    // random flag bits under the mask 0xC01A. Acknowledgement bodies are padded to their 6-byte
    // fixed part.
    for (int i = 0; i < 20000; ++i) {
        Bytes body(static_cast<size_t>(rng() % 80), 0);
        for (auto &c : body) c = static_cast<unsigned char>(rng());
        uint16_t type = static_cast<uint16_t>(1 + rng() % 8);
        uint16_t flags = static_cast<uint16_t>((type << 8) | (rng() & 0xC01A));
        if (type == kTypeAck && body.size() < 6) body.resize(6);
        Bytes host =
            Host(net.A().GetStreamID(), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), flags, body);
        // When the run list is announced, offset 12 gets a run count from 0 to 199, usually more
        // runs than the body holds.
        if (type == kTypeAck && (flags & kFlagAckNoRuns) == 0) {
            // a run count that may exceed what is present
            cms::store_le16(host.data() + 12, static_cast<uint16_t>(rng() % 200));
        }
        if (type == kTypeConnect || type == kTypeBroken) continue;  // those legitimately end the stream
        Bytes wire = ToWire(host);
        CRuxBuff *b = Rux2Library().GetEmptyRuxBuff(0);
        if (b->Attach(wire.data(), static_cast<int>(wire.size())) == 1) {
            // Marking B's address as the sender makes A treat the garbage as coming from its peer.
            b->SetFromAddr(reinterpret_cast<const sockaddr *>(&net.B().addr));
            net.A().Receive(b);
        }
        b->Release();
        // Running 5 ms every 200 packets lets timers and sends of the core act between bursts.
        if (i % 200 == 0) net.Run(5);
    }
    // Random data may announce a record over the cap, which ends the stream;
    // nothing else may.
    for (auto &b : net.A().brokens) EXPECT_EQ(b.first, RUX2::kBrokenProtocol);
}

// Each of the 200 rounds uses a new link seeded from 1000 up. It builds 1 to 20 records of up to
// 2999 random bytes, each behind a big-endian 32-bit length. Pieces of 1 to 1500 bytes go straight
// into B's OnReadPack on channel 1.
TEST(PacketMutation, RecordResplittingCutsAnyChunkingAlike)
{
    // The same record stream fed in random pieces gives the same records;
    // garbage lengths beyond the cap break the stream instead of buffering.
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        rux2test::SimNet net(1000 + static_cast<uint64_t>(round));
        ASSERT_TRUE(net.Handshake());
        std::string stream;
        std::vector<std::string> recs;
        int n = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) {
            std::string r(static_cast<size_t>(rng() % 3000), '\0');
            for (auto &c : r) c = static_cast<char>(rng());
            unsigned char h[4];
            cms::store_be32(h, static_cast<uint32_t>(r.size()));
            stream.append(reinterpret_cast<char *>(h), 4);
            stream += r;
            recs.push_back(r);
        }
        // Every fourth round ends with a length of 2^31 or more. The records before it must still
        // arrive whole, and then the stream breaks exactly once with kBrokenProtocol.
        bool garbage = round % 4 == 3;
        if (garbage) {
            unsigned char h[4];
            cms::store_be32(h, 0x80000000u | static_cast<uint32_t>(rng()));  // 2^31 and up
            stream.append(reinterpret_cast<char *>(h), 4);
        }
        size_t off = 0;
        CRuxSocket &s = net.B().sock;
        while (off < stream.size()) {
            size_t piece = std::min(stream.size() - off, static_cast<size_t>(1 + rng() % 1500));
            s.OnReadPack(1, reinterpret_cast<const unsigned char *>(stream.data() + off), static_cast<int>(piece));
            off += piece;
        }
        ASSERT_EQ(net.B().data.size(), recs.size());
        for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(net.B().data[i], recs[i]);
        if (garbage) {
            ASSERT_EQ(net.B().brokens.size(), 1u);
            EXPECT_EQ(net.B().brokens[0].first, RUX2::kBrokenProtocol);
        } else {
            EXPECT_TRUE(net.B().brokens.empty());
        }
    }
}

}  // namespace
