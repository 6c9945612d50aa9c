// First-generation wire layout: golden bytes, the acknowledgement with its
// 7-bit runs, the relay register word, the channel hash and address key, and
// the rule that each generation takes the other's datagrams for someone else's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "engine_fixture.h"
#include "packet/rux1_packet.h"
#include "packet/rux2_packet.h"
#include "relay/relay_channels.h"
#include "runtime/dek_hash.h"
#include "rux1_runtime.h"
#include "ruxlink/ruxlink.h"
#include "rux2_runtime.h"

using Bytes = std::vector<unsigned char>;
using RUX2::HostHead;
using RUX2::PacketLayout;

namespace {

const PacketLayout &L1 = RUX1::kRux1Layout;
const PacketLayout &L2 = RUX2::kRux2Layout;

Bytes Host(uint16_t dest, uint16_t serial, uint16_t index, uint16_t flags, const Bytes &body = {})
{
    return rux2test::HostPacket(dest, serial, index, flags, body);
}

Bytes ToWire(const Bytes &host, const PacketLayout &L, uint32_t tail = 0)
{
    Bytes src = host;
    src.resize(host.size() + 4);
    cms::store_le32(src.data() + host.size(), tail);
    Bytes out(host.size() + 4);
    int n = RUX2::HostToWire(src.data(), host.size(), 4, L, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    return out;
}

int Parse(Bytes w, const PacketLayout &L, size_t *counted = nullptr)
{
    return RUX2::WireToHost(w.data(), w.size(), L, counted);
}

TEST(Rux1Packet, FlagsOfOneGenerationAreForeignToTheOther)
{
    // 0x0001 is a first-generation tick; RUX2 reads type 0 with its tail bit.
    Bytes tick1 = ToWire(Host(0x1234, 0, 5, 0x0001), L1);
    EXPECT_EQ(tick1, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0xec, 0xc6}));
    EXPECT_EQ(RUX2::PacketType(0x0001, L1), RUX2::kTypeTick);
    EXPECT_EQ(RUX2::PacketType(0x0001, L2), 0);
    EXPECT_NE(0x0001 & L2.tailBit, 0);
    EXPECT_EQ(Parse(tick1, L1), RUX2::kWireOk);
    EXPECT_EQ(Parse(tick1, L2), RUX2::kWireNotRux);  // not "malformed": it is handed on
    // 0x0100 the reverse: a RUX2 tick, type 0 with the acknowledge-now bit here.
    Bytes tick2 = ToWire(Host(0x1234, 0, 5, 0x0100), L2);
    EXPECT_EQ(RUX2::PacketType(0x0100, L1), 0);
    EXPECT_EQ(0x0100, RUX1::kFlagAckNow);
    EXPECT_EQ(Parse(tick2, L2), RUX2::kWireOk);
    EXPECT_EQ(Parse(tick2, L1), RUX2::kWireNotRux);
}

// Every packet a first-generation engine sends is refused by a RUX2 parser and
// the reverse: types 1-8, each channel, the acknowledge-now bit on data, the
// no-run acknowledgement, relay-tailed and forwarded forms.
TEST(Rux1Packet, NoPacketOfEitherGenerationParsesInTheOther)
{
    struct Gen {
        const PacketLayout *self;
        const PacketLayout *other;
    } gens[2] = {{&L1, &L2}, {&L2, &L1}};
    int checked = 0;
    for (const Gen &g : gens) {
        const PacketLayout &L = *g.self;
        for (int type = 1; type <= 8; ++type) {
            for (int ch = 0; ch < 4; ++ch) {
                for (int variant = 0; variant < 4; ++variant) {
                    uint16_t f = RUX2::WithChannel(RUX2::WithType(0, type, L), ch, L);
                    if (variant & 1) {
                        if (type == RUX2::kTypeData) f |= L.ackNowBit;
                        if (type == RUX2::kTypeAck) f |= L.ackNoRunsBit;
                    }
                    if (type == RUX2::kTypeRelayRegister || (variant & 2))
                        f |= L.tailBit | L.tailBehindBit | L.toForwardBit;
                    if (type == RUX2::kTypeNotify) f |= L.notifyOnlyBit;
                    Bytes body(type == RUX2::kTypeConnect ? 38 : 40, 0);
                    Bytes w = ToWire(Host(7, 1, 2, f, body), L, 0x01020304);
                    ASSERT_EQ(Parse(w, L), RUX2::kWireOk) << std::hex << f;
                    // The one word both read: a bare RUX2 acknowledgement is a
                    // first-generation rendezvous header (and the reverse);
                    // each side's rendezvous or stream lookup drops it.
                    if (g.self == &L2 && f == 0x0400) continue;
                    EXPECT_EQ(Parse(w, *g.other), RUX2::kWireNotRux)
                        << "flags " << std::hex << f << " gen " << (g.self == &L1 ? 1 : 2);
                    // The forwarded form a relay sends on.
                    uint16_t fw = static_cast<uint16_t>((f & ~L.toForwardBit) | L.forwardedBit);
                    if ((f & L.tailBit) != 0) {
                        Bytes w2 = ToWire(Host(7, 1, 2, fw, body), L, 1);
                        EXPECT_EQ(Parse(w2, *g.other), RUX2::kWireNotRux) << std::hex << fw;
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 2 * 8 * 4 * 4 - 1);
    EXPECT_EQ(RUX1::kFlagRendezvous, 0x0400);
}

TEST(Rux1Packet, AcknowledgementIsFourteenBytesPlusItsRuns)
{
    // Runs (held 127) and (held 73) from base 101; offsets 10 and 12 big-endian.
    RUX2::AckInfo a;
    a.dest = 0x0102;
    a.echo = 0x0304;
    a.cumulative = 100;
    a.flags = RUX2::WithChannel(RUX2::WithType(0, RUX2::kTypeAck, L1), 1, L1);
    a.base = 101;
    a.runCount = 2;
    Bytes host(16);
    ASSERT_EQ(RUX1::EncodeAckHead(host.data(), host.size(), a), 0);
    host[14] = (127 << 1) | 1;
    host[15] = (73 << 1) | 1;
    Bytes w = ToWire(host, L1);
    Bytes want = {0x01, 0x02, 0x03, 0x04, 0x00, 0x64, 0x44, 0x00, 0, 0, 0x00, 0x65, 0x00, 0x02, 0xFF, 0x93};
    want[8] = w[8];
    want[9] = w[9];
    EXPECT_EQ(w, want);
    size_t counted = 0;
    ASSERT_EQ(Parse(w, L1, &counted), RUX2::kWireOk);
    Bytes back = w;
    RUX2::WireToHost(back.data(), back.size(), L1, nullptr);
    RUX2::AckInfo d;
    ASSERT_EQ(RUX1::DecodeAck(back.data(), back.size(), d), 0);
    EXPECT_EQ(d.base, 101);
    EXPECT_EQ(d.runCount, 2);
    bool held = false;
    EXPECT_EQ(RUX1::kRux1Ack.runLength(d.runs[0], &held), 127);
    EXPECT_TRUE(held);
    EXPECT_EQ(RUX1::kRux1Ack.runLength(d.runs[1], &held), 73);

    // With bit 9: 14 bytes, offsets 10 and 12 stay little-endian.
    Bytes none(14);
    a.flags = static_cast<uint16_t>(a.flags | RUX1::kFlagAckNoRuns);
    a.base = 100;
    a.runCount = 0;
    RUX1::EncodeAckHead(none.data(), none.size(), a);
    Bytes wn = ToWire(none, L1);
    EXPECT_EQ(wn.size(), 14u);
    EXPECT_EQ(wn[10], 0x64);
    EXPECT_EQ(wn[11], 0x00);
    EXPECT_EQ(Parse(wn, L1), RUX2::kWireOk);
    EXPECT_EQ(Parse(Bytes(wn.begin(), wn.begin() + 13), L1), RUX2::kWireMalformed);
}

TEST(Rux1Packet, AcknowledgementRunCountIsCheckedAgainstDatagramAndArea)
{
    RUX2::AckInfo a;
    a.flags = RUX2::WithType(0, RUX2::kTypeAck, L1);
    struct Case {
        size_t len;
        int runCount;
        int want;
    } cases[] = {
        {14, 0, 0},       {16, 2, 0},       {16, 3, -1},      {13, 0, -1},
        {1460, 1446, 0},  {1460, 1447, -1}, {1461, 1447, -1},  // longer than the area: dropped
        {20, 0xFFFF, -1},
    };
    for (const Case &c : cases) {
        Bytes p(c.len, 0);
        a.runCount = c.runCount;
        if (c.len >= 14) RUX1::EncodeAckHead(p.data(), p.size(), a);
        RUX2::AckInfo d;
        EXPECT_EQ(RUX1::DecodeAck(p.data(), p.size(), d), c.want) << c.len << " " << c.runCount;
    }
}

TEST(Rux1Packet, RelayRegisterWordAndChannelHash)
{
    uint8_t buf[32];
    int n = RUX2::EncodeRelayRegister(buf, sizeof(buf), 0xA1B2C3D4, L1);
    ASSERT_EQ(n, 14);
    EXPECT_EQ(cms::load_le16(buf + 6), 0xB008);  // flags travel little-endian
    EXPECT_EQ(Bytes(buf + 10, buf + 14), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    Bytes reg(buf, buf + n);
    EXPECT_EQ(Parse(reg, L1), RUX2::kWireOk);
    EXPECT_EQ(Parse(reg, L2), RUX2::kWireNotRux);

    EXPECT_EQ(RUX1::ChannelId("aaaaaaaa"), 2078211918u);
    EXPECT_EQ(RUX2::DEKHashText("aaaaaaaa"), 2216756049u);
    EXPECT_EQ(RUX1::ChannelId("abc"), 2083u);
    EXPECT_EQ(RUX2::DEKHashText("abc"), 2083u);
    EXPECT_EQ(RUX1::ChannelId(""), 0u);
}

TEST(Rux1Packet, AddressKeyCarriesTheAddressBytesHigh)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "10.0.0.1", &a.sin_addr);
    uint64_t k = RUX1::Addr2Int64(&a, 0);
    uint32_t hi = static_cast<uint32_t>(k >> 32);
    EXPECT_EQ(memcmp(&hi, &a.sin_addr, 4), 0);
    uint16_t port = static_cast<uint16_t>(k >> 16);
    EXPECT_EQ(memcmp(&port, &a.sin_port, 2), 0);
    EXPECT_EQ(RUX1::Rux1Library().Tools()->Addr2Int64(reinterpret_cast<sockaddr *>(&a), 0), k);
}

TEST(Rux1Packet, MutatedDatagramsStayInBounds)
{
    std::mt19937 rng(7);
    int ok = 0;
    for (int i = 0; i < 100000; ++i) {
        size_t n = rng() % 64;
        Bytes w(n);
        for (auto &c : w) c = static_cast<unsigned char>(rng());
        if (n >= 10) {
            // Keep the checksum right half the time so the deeper checks run.
            if (rng() & 1) {
                w[8] = w[9] = 0;
                uint16_t c = RUX2::RuxChecksum(w.data(), 10);
                cms::store_le16(w.data() + 8, c);
            }
        }
        size_t counted = 0;
        int rc = RUX2::WireToHost(w.data(), w.size(), L1, &counted);
        if (rc == RUX2::kWireOk) {
            ++ok;
            ASSERT_LE(counted, n);
            RUX2::AckInfo a;
            if (RUX2::PacketType(HostHead::Flags(w.data()), L1) == RUX2::kTypeAck &&
                RUX1::DecodeAck(w.data(), counted, a) == 0) {
                ASSERT_LE(14u + static_cast<size_t>(a.runCount), counted);
            }
        }
    }
    EXPECT_GT(ok, 100);
}

TEST(Rux1Library, OwnInstancesVersionAndNoPrefix)
{
    RUX2::RuxLibrary &l1 = RUX1::Rux1Library();
    RUX2::IRuxlink *e = RUX1::CreateEngine();
    EXPECT_EQ(l1.Cfg()->majorVersion, 1);
    EXPECT_EQ(l1.Cfg()->minorVersion, 999);
    EXPECT_FALSE(l1.BannerPrinted());
    EXPECT_NE(&l1, &RUX2::Rux2Library());
    EXPECT_NE(l1.TimerTick(), RUX2::Rux2Library().TimerTick());
    EXPECT_STREQ(l1.Traits().logPrefix, "");
    // A buffer of this library carries the first-generation layout.
    auto *b = reinterpret_cast<RUX2::IRuxBuff *>(::CreateRuxBuff(0));  // the global class shares its slots
    EXPECT_EQ(&static_cast<RUX2::CRuxBuff *>(b)->Layout(), &L1);
    b->Destroy();
    // Log lines go out as written, without the RUX2 prefix.
    struct Lines : RUX2::IRuxLogSink {
        std::vector<std::string> lines;
        void OnLog(const char *line) override { lines.push_back(line); }
    } sink;
    l1.Cfg()->logSink = &sink;
    l1.Log("hello %d\n", 7);
    l1.Cfg()->logSink = nullptr;
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "hello 7\n");
    EXPECT_EQ(l1.Cfg()->timerTick, 5);
    e->Destroy();
}

}  // namespace
