// Wire messages: golden bytes of every layout this library builds, the
// scrambler over every length, reception checks, TCP framing, and decoders
// fed mutated input.

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "byte_io.h"
#include "wire_bytes.h"
#include "zolt_message_codec.h"
#include "zolt_report_msg.h"
#include "zolt_scramble.h"
#include "zolt_stream_framing.h"

namespace {

using namespace zolt2;
using zt2test::Hex;
using zt2test::kUid;
using zt2test::kUidHex;
using zt2test::ToHex;

std::string U() { return std::string(" ") + kUidHex + " "; }

struct Golden {
    const char *name;
    std::vector<uint8_t> (*build)();
    std::string expect;
};

// A negative count means the builder refused, and it becomes an empty vector. The case then fails
// as a hex mismatch instead of copying a negative length.
std::vector<uint8_t> built(int n, const uint8_t *buf)
{
    return n < 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(buf, buf + n);
}

// Wraps an expression that writes into a local buffer b of ZOLT_MESSAGE_MAX bytes and yields a
// byte count. It produces a captureless lambda, so it fits Golden::build. Bodies holding their own
// lambdas are wrapped in an extra pair of parentheses, because braces alone do not hide commas
// from the macro.
#define BUILD(body)                                                                                                    \
    []() {                                                                                                             \
        uint8_t b[ZOLT_MESSAGE_MAX];                                                                                   \
        int n = body;                                                                                                  \
        return built(n, b);                                                                                            \
    }

// Every knock carries the shared test UID, so the expected strings can splice it in with U().
Knock knock(bool long_form, uint32_t w0, uint32_t w1)
{
    Knock k;
    memcpy(k.uid, kUid, 20);
    k.w0 = w0;
    k.w1 = w1;
    k.long_form = long_form;
    return k;
}

ZoltConnectSuccess success(uint8_t mode)
{
    ZoltConnectSuccess m{};
    memcpy(m.uid, kUid, 20);
    ZoltNetAddr a;
    zolt_netaddr_put_content("10.0.0.5", htons(8080), &a);
    memcpy(m.peer, &a, 16);
    m.peer_nat = 3;
    m.own_nat = 2;
    m.mode = mode;
    return m;
}

TEST(WireGolden, EveryLayoutBuiltHere)
{
    // Each expectation starts with the 16-byte header. "04 02" is the little-endian magic 0x0204.
    // The next byte is the version, and bytes 4-5 hold the payload length. For example, the long
    // knock's 0x1c = 28 is 20 UID bytes plus the two 4-byte words. A token such as z16 stands for
    // a run of zeros whose count keeps these totals right: "LAN search with round" gives
    // 20+16+4+12+4+16 = 72 = 0x48.
    const Golden cases[] = {
        {"knock, long form, busy, mark",
         BUILD(EncodeKnock(b, sizeof b, MSG_P2P_KNOCK, knock(true, 0x11223344, 0x55667788), 0x0102, true, 10)),
         "04 02 11 00 1c 00 02 01 01 04 33 02 00 00 00 0a" + U() + "44 33 22 11 88 77 66 55"},
        {"knock answer, short form",
         BUILD(EncodeKnock(b, sizeof b, MSG_P2P_KNOCK_R, knock(false, 0xAABBCCDD, 9), 0, false, 0)),
         "04 02 11 00 18 00 00 00 02 04 33 00 00 00 00 00" + U() + "dd cc bb aa"},
        {"punch filler", BUILD(EncodeKnock(b, sizeof b, MSG_P2P_PUNCH_FILLER, knock(false, 1, 0), 0, false, 0)),
         "04 02 11 00 18 00 00 00 ff ff 33 00 00 00 00 00" + U() + "01 00 00 00"},
        {"punch-to", BUILD(([&] {
             // The 16-byte address record after the UID makes the length 0x24 = 20 + 16.
             PunchTo m;
             memcpy(m.uid, kUid, 20);
             m.ip_n = htonl(0x0A000005);
             m.port_n = htons(8080);
             return EncodePunchTo(b, sizeof b, m);
         }())),
         "04 02 11 00 24 00 00 00 01 03 21 00 00 00 00 00" + U() + "00 02 1f 90 0a 00 00 05 z8"},
        {"hello", BUILD(EncodeHello(b, sizeof b, MSG_HELLO1, Hello{7, 0x1234, 1})),
         "04 02 11 00 08 00 00 00 03 80 3f 00 00 00 00 00 07 00 00 00 34 12 01 00"},
        {"diagnostic hello", BUILD(EncodeHello(b, sizeof b, MSG_DIAG_HELLO, Hello{0x01020304, 2, 0})),
         "04 02 11 00 08 00 00 00 01 0a 3f 00 00 00 00 00 04 03 02 01 02 00 00 00"},
        {"device query 5", BUILD(EncodeQueryDevice5(b, sizeof b, kUid, 1)),
         "04 02 11 00 26 00 00 00 07 10 18 00 00 00 00 00" + U() + "z16 06 01"},
        {"device query 2", BUILD(EncodeQueryDevice2(b, sizeof b, kUid, 5)),
         "04 02 11 00 18 00 00 00 0b 00 18 00 00 00 00 00" + U() + "05 00 00 00"},
        {"relay knock answer with ID", BUILD(([&] {
             // With the two ID words the answer is 0x20 = 32 bytes. Without them (the next case)
             // it is 0x18 = 24, with the -1 written as ff ff ff ff in both forms' first word.
             const uint32_t id[2] = {0x11223344, 0x55667788};
             return EncodeRlyKnockR(b, sizeof b, kUid, -1, id);
         }())),
         "04 02 11 00 20 00 00 00 03 01 14 00 00 00 00 00" + U() + "ff ff ff ff 44 33 22 11 88 77 66 55"},
        {"relay knock answer", BUILD(EncodeRlyKnockR(b, sizeof b, kUid, 0, nullptr)),
         "04 02 11 00 18 00 00 00 03 01 14 00 00 00 00 00" + U() + "00 00 00 00"},
        {"relay session information request", BUILD(([&] {
             RlySessionInfoRequest m;
             memcpy(m.uid, kUid, 20);
             m.w0 = 0x11223344;
             m.w1 = 0x55667788;
             m.flag = 1;
             m.nat = 2;
             return EncodeRlySessionInfoRequest(b, sizeof b, m);
         }())),
         "04 02 11 00 2c 00 00 00 09 02 24 00 00 00 00 00" + U() +
             "44 33 22 11 88 77 66 55 01 00 00 00 00 02 01 03 11 00 00 00 02 00 00 00"},
        {"relay session information request, old form", BUILD(([&] {
             // In the old form only the UID is sent, so the length is 0x14 = 20 and every other
             // field set here is ignored.
             RlySessionInfoRequest m;
             memcpy(m.uid, kUid, 20);
             m.long_form = false;
             m.w0 = 9;
             return EncodeRlySessionInfoRequest(b, sizeof b, m);
         }())),
         "04 02 11 00 14 00 00 00 09 02 24 00 00 00 00 00" + U()},
        {"relay session information answer",
         BUILD(EncodeRlySessionInfoR(b, sizeof b, ZOLT_ROUTE_DEVICE, 0x0abc, kUid, 0x11223344, 0x55667788)),
         "04 02 11 00 1c 00 00 00 0c 03 14 00 bc 0a 00 00" + U() + "44 33 22 11 88 77 66 55"},
        {"LAN search, connected", BUILD(([&] {
             // Version 0x03010200 shows as "00 02 01 03" because words are written little-endian.
             LanSearch m;
             memcpy(m.uid, kUid, 20);
             m.version = 0x03010200;
             m.w0 = 0x11223344;
             m.w1 = 0x55667788;
             m.kind = 2;
             return EncodeLanSearch(b, sizeof b, MSG_LAN_SEARCH, m, 0);
         }())),
         "04 02 11 00 34 00 00 00 01 06 21 00 00 00 00 00" + U() +
             "z16 00 02 01 03 44 33 22 11 88 77 66 55 02 00 00 00"},
        {"LAN search with round", BUILD(([&] {
             LanSearch m;
             m.version = 0x03010200;
             m.round = 5;
             return EncodeLanSearch(b, sizeof b, MSG_LAN_SEARCH3, m, 1);
         }())),
         "04 02 11 00 48 00 00 00 03 06 21 00 00 00 00 01 z20 z16 00 02 01 03 z12 05 00 00 00 z16"},
        {"LAN search answer", BUILD(([&] {
             // Length 0xb8 = 184 is 20 UID + 16 zero + 132 name ("CAM" plus 129 zeros) + 4 version
             // + 8 words + 4 kind.
             LanSearchR m;
             memcpy(m.uid, kUid, 20);
             strcpy(m.name, "CAM");
             m.version = 0x03010200;
             m.w0 = 0x11223344;
             m.w1 = 0x55667788;
             m.kind = 1;
             return EncodeLanSearchR(b, sizeof b, m);
         }())),
         "04 02 11 00 b8 00 00 00 02 06 12 00 00 00 00 00" + U() +
             "z16 43 41 4d z129 00 02 01 03 44 33 22 11 88 77 66 55 01 00 00 00"},
        {"LAN search answer, short form", BUILD(([&] {
             // The short form puts the seen address (port 32761 = 0x7ff9, then c0 a8 01 02) where
             // the long form has zeros. It drops version, words and kind, so its length is 0xa8 =
             // 168.
             LanSearchR m;
             memcpy(m.uid, kUid, 20);
             strcpy(m.name, "CAM");
             m.long_form = false;
             m.seen_ip = htonl(0xC0A80102);
             m.seen_port = htons(32761);
             return EncodeLanSearchR(b, sizeof b, m);
         }())),
         "04 02 11 00 a8 00 00 00 02 06 12 00 00 00 00 00" + U() + "00 02 7f f9 c0 a8 01 02 z8 43 41 4d z129"},
        {"capability query", BUILD(EncodeQueryCapability(b, sizeof b, kUid)),
         "04 02 11 00 1c 00 00 00 02 08 21 00 00 00 00 00" + U() + "z8"},
        {"capability answer", BUILD(([&] {
             // 0x30 = 48 = 20 UID + 8 + 4 count + 7 capability bytes + 9 zeros.
             CapabilityR m;
             memcpy(m.uid, kUid, 20);
             m.count = 2;
             memset(m.caps, 1, 7);
             return EncodeCapabilityR(b, sizeof b, m);
         }())),
         "04 02 11 00 30 00 00 00 03 08 12 00 00 00 00 00" + U() + "z8 02 00 00 00 01 01 01 01 01 01 01 z9"},
        {"ping answer", BUILD(([&] {
             // The ping's own bytes (UID plus eight) are echoed back inside a 40-byte (0x28)
             // payload. The given word 0x0A0B0C0D appears twice at its end.
             std::vector<uint8_t> ping = Hex(U() + "01 02 03 04 05 06 07 08");
             return EncodePingModuleAck(b, sizeof b, ping.data(), ping.size(), 0x0A0B0C0D);
         }())),
         "04 02 11 00 28 00 00 00 08 0a 14 00 00 00 00 00" + U() +
             "11 00 00 00 01 02 03 04 05 06 07 08 0d 0c 0b 0a 0d 0c 0b 0a"},
        {"direct close, 16-bit ID",
         BUILD(EncodeSessionControl(b, sizeof b, MSG_P2P_CLOSE_C2D, ZOLT_ROUTE_C2D, 0x3344, nullptr)),
         "04 02 11 00 00 00 00 00 17 04 21 00 44 33 00 00"},
        {"relay alive, two-word ID", BUILD(([&] {
             // Session controls put the 16-bit ID in header bytes 12-13 ("02 01" here, "44 33" for
             // the close). The two-word ID rides as an 8-byte payload, with the header flag byte
             // 0x08 set.
             const uint32_t id[2] = {0x11223344, 0x55667788};
             return EncodeSessionControl(b, sizeof b, MSG_RLY_ALIVE_D2S, ZOLT_ROUTE_DEVICE, 0x0102, id);
         }())),
         "04 02 11 08 08 00 00 00 22 05 14 00 02 01 00 00 44 33 22 11 88 77 66 55"},
        {"direct data, extended head, partial", BUILD(([&] {
             // The extended head is 12 bytes and its first word holds that 12. So the length is
             // 0x0f = 12 + 3 data bytes, the sequence 5 lands in header bytes 6-7, the channel in
             // byte 14, and the flags read 0x0b.
             SessionData m;
             m.path_kind = 1;
             m.role = 0;
             m.word12 = 0x3344;
             m.seq = 5;
             m.channel = 3;
             m.partial = true;
             m.extended = true;
             m.w0 = 0x11223344;
             m.w1 = 0x55667788;
             return EncodeSessionData(b, sizeof b, m, reinterpret_cast<const uint8_t *>("xyz"), 3);
         }())),
         "04 02 11 0b 0f 00 05 00 07 04 21 00 44 33 03 00 0c 00 00 00 44 33 22 11 88 77 66 55 78 79 7a"},
        {"relay data from a device", BUILD(([&] {
             // Channel 31 is written as 0x1f in header byte 14, and sequence 0x0102 as "02 01" in
             // bytes 6-7.
             SessionData m;
             m.path_kind = 2;
             m.role = 1;
             m.word12 = 0x0abc;
             m.seq = 0x0102;
             m.channel = 31;
             return EncodeSessionData(b, sizeof b, m, reinterpret_cast<const uint8_t *>("ok"), 2);
         }())),
         "04 02 11 02 02 00 02 01 02 05 14 00 bc 0a 1f 00 6f 6b"},
        {"reliable data, wide", BUILD(([&] {
             // The wide reliable body is 16 bytes: sequence, w0, four zeros, w1. Length 0x12 = 16
             // + 2 data bytes.
             ReliableHeader h{MSG_P2P_PACKET_D2C, ZOLT_ROUTE_D2C, 0x3344, 9, 2, false};
             Reliable m;
             m.seq = 7;
             m.w0 = 0x11223344;
             m.w1 = 0x55667788;
             return EncodeReliable(b, sizeof b, h, m, reinterpret_cast<const uint8_t *>("hi"), 2);
         }())),
         "04 02 11 0e 12 00 09 00 08 04 12 00 44 33 02 00 07 00 00 00 44 33 22 11 00 00 00 00 88 77 66 55 68 69"},
        {"reliable acknowledgement, narrow", BUILD(([&] {
             // The narrow form is 12 bytes with no w1, so an acknowledgement without data has
             // length 0x0c.
             ReliableHeader h{MSG_RLY_PACKET_C2S, ZOLT_ROUTE_CLIENT, 0x0abc, 1, 0, true};
             Reliable m;
             m.seq = 0x01020304;
             m.w0 = 0x11223344;
             m.kind = 1;
             m.wide = false;
             return EncodeReliable(b, sizeof b, h, m, nullptr, 0);
         }())),
         "04 02 11 07 0c 00 01 00 04 05 24 00 bc 0a 00 00 04 03 02 01 44 33 22 11 00 01 00 00"},
        // The success message: the first 16 bytes of the send path's
        // address record (family 0, reserved, port, IPv4 and 8 of its
        // zeros); this generation's version byte, the classic one's.
        {"connect success, relay", BUILD(zolt_EncodeConnectSuccess(b, sizeof b, ZOLT_VERSION, success(1))),
         "04 02 11 00 28 00 00 00 01 08 24 00 00 00 00 00" + U() + "00 00 1f 90 0a 00 00 05 z8 03 02 01 00"},
        {"connect success, classic version", BUILD(zolt_EncodeConnectSuccess(b, sizeof b, 16, success(2))),
         "04 02 10 00 28 00 00 00 01 08 24 00 00 00 00 00" + U() + "00 00 1f 90 0a 00 00 05 z8 03 02 02 00"},
    };
    // Both sides are compared as hex text so that a failure prints readable byte strings tagged
    // with the case name.
    for (const Golden &g : cases) {
        std::vector<uint8_t> got = g.build();
        std::vector<uint8_t> want = Hex(g.expect);
        EXPECT_EQ(ToHex(want.data(), want.size()), ToHex(got.data(), got.size())) << g.name;
    }
}

TEST(WireGolden, LimitsOfTheBuilders)
{
    // Session data takes at most 1388 bytes whether or not the 12-byte extended head is added.
    // Reliable data takes 1384 beside its 16-byte body. The largest accepted message is therefore
    // 16 + 12 + 1388 = 16 + 16 + 1384 = 1416.
    uint8_t b[ZOLT_MESSAGE_MAX];
    SessionData m;
    std::vector<uint8_t> data(1389);
    EXPECT_EQ(-1, EncodeSessionData(b, sizeof b, m, data.data(), 1389));
    EXPECT_EQ(16 + 1388, EncodeSessionData(b, sizeof b, m, data.data(), 1388));
    m.extended = true;
    EXPECT_EQ(16 + 12 + 1388, EncodeSessionData(b, sizeof b, m, data.data(), 1388));
    ReliableHeader h;
    Reliable r;
    EXPECT_EQ(-1, EncodeReliable(b, sizeof b, h, r, data.data(), 1385));
    EXPECT_EQ(16 + 16 + 1384, EncodeReliable(b, sizeof b, h, r, data.data(), 1384));
    // A long knock needs 16 + 28 = 44 bytes, so a 43-byte buffer is refused. Likewise a connect
    // success needs 16 + 40 = 56, so 55 fails.
    EXPECT_EQ(-1, EncodeKnock(b, 43, MSG_P2P_KNOCK, Knock(), 0, false, 0));  // too small a buffer
    EXPECT_EQ(-1, zolt_EncodeConnectSuccess(b, 55, ZOLT_VERSION, success(0)));
}

TEST(WireDecode, FormsByLength)
{
    // Relay session information: device and client fields of the long form.
    std::vector<uint8_t> p(88, 0);
    // In the 88-byte long form, device and client fields sit side by side: address words at 64 and
    // 68, versions at 72 and 76, NAT types at 80 and 84. The boolean passed to the decoder picks
    // which side is read.
    memcpy(p.data(), kUid, 20);
    cms::store_le16(p.data() + 20, 0x0abc);
    cms::store_le32(p.data() + 56, 0x11223344);
    cms::store_le32(p.data() + 60, 0x55667788);
    cms::store_le32(p.data() + 64, 0xD0D0D0D0);  // device: address word
    p[72] = 12;                                  // device: version
    p[80] = 3;                                   // device: NAT type
    cms::store_le32(p.data() + 68, 0xC0C0C0C0);  // client: address word
    p[76] = 13;
    p[84] = 4;
    RlySessionInfo m;
    ASSERT_EQ(0, DecodeRlySessionInfo(p.data(), p.size(), true, m));
    EXPECT_TRUE(m.long_form);
    EXPECT_EQ(0x0abc, m.relay_sid);
    EXPECT_EQ(0x11223344u, m.w0);
    EXPECT_EQ(0xD0D0D0D0u, m.addr_word);
    EXPECT_EQ(12, m.version);
    EXPECT_TRUE(m.has_nat);
    EXPECT_EQ(3, m.nat);
    ASSERT_EQ(0, DecodeRlySessionInfo(p.data(), p.size(), false, m));
    EXPECT_EQ(0xC0C0C0C0u, m.addr_word);
    EXPECT_EQ(13, m.version);
    EXPECT_EQ(4, m.nat);
    // At 87 bytes the client NAT byte at 84 is still inside the buffer, yet has_nat is false, so
    // the decoder decides by total length rather than by field offset.
    ASSERT_EQ(0, DecodeRlySessionInfo(p.data(), 87, false, m));
    EXPECT_FALSE(m.has_nat);  // the NAT type only in payloads over 87
    // 79 bytes still decodes, but only as the short form; 43 is refused outright.
    ASSERT_EQ(0, DecodeRlySessionInfo(p.data(), 79, false, m));
    EXPECT_FALSE(m.long_form);
    EXPECT_EQ(-1, DecodeRlySessionInfo(p.data(), 43, false, m));

    Knock k;
    std::vector<uint8_t> kp(28, 0);
    // A knock needs 24 bytes for the short form; 28 or more gives the long form with both words.
    EXPECT_EQ(-1, DecodeKnock(kp.data(), 23, k));
    ASSERT_EQ(0, DecodeKnock(kp.data(), 24, k));
    EXPECT_FALSE(k.long_form);
    ASSERT_EQ(0, DecodeKnock(kp.data(), 28, k));
    EXPECT_TRUE(k.long_form);

    // Query answer 5: an entry cut short ends the walk.
    std::vector<uint8_t> q(56 + 4 + 6 + 4 + 32, 0);
    cms::store_le16(q.data() + 54, 3);
    q[56] = 1;
    cms::store_le16(q.data() + 58, 6);
    q[60] = 0xFF;  // signed bytes of the key
    q[62] = 2;
    q[64] = 3;
    q[66] = 2;
    cms::store_le16(q.data() + 68, 32);
    QueryDevice5R r;
    ASSERT_EQ(0, DecodeQueryDevice5R(q.data(), q.size(), r));
    EXPECT_TRUE(r.has_key);
    // The byte 0xFF is sign-extended, so it reads back as the 16-bit 0xFFFF.
    EXPECT_EQ(0xFFFF, r.ids[0]);
    EXPECT_EQ(2, r.ids[1]);
    EXPECT_EQ(2, r.server_count);
    ASSERT_EQ(0, DecodeQueryDevice5R(q.data(), q.size() - 1, r));
    EXPECT_EQ(0, r.server_count);  // its 32 bytes did not all arrive

    // Data with an extended head that claims more than the payload.
    ZoltPacketHeader h;
    h.flags = ZOLT_HF_EXTENDED;
    h.length = 20;
    std::vector<uint8_t> d(20, 0);
    cms::store_le32(d.data(), 21);
    DataView v;
    // The extended head's length word must lie within the payload and be at least its own 12
    // bytes: 21 exceeds 20, 11 is below 12. Only 12 is accepted, leaving 20 - 12 = 8 data bytes.
    EXPECT_EQ(-1, DecodeSessionData(h, d.data(), v));
    cms::store_le32(d.data(), 11);
    EXPECT_EQ(-1, DecodeSessionData(h, d.data(), v));
    cms::store_le32(d.data(), 12);
    ASSERT_EQ(0, DecodeSessionData(h, d.data(), v));
    EXPECT_EQ(8u, v.length);
}

TEST(Scrambler, EveryLengthRoundTripsWholeAndPartial)
{
    std::mt19937 rng(7);
    // Every length from empty up to the 1416-byte maximum is scrambled whole (partial length =
    // length). Any message of at least 16 bytes must change in its header, and every one must
    // restore exactly.
    for (size_t len = 0; len <= 1416; ++len) {
        std::vector<uint8_t> msg(len), out(len), back(len);
        for (auto &b : msg) b = (uint8_t)rng();
        TransCodePartial(msg.data(), out.data(), len, len);
        if (len >= 16) {
            EXPECT_NE(0, memcmp(msg.data(), out.data(), 16)) << len;
        }
        ReverseTransCodePartial(out.data(), back.data(), len, len);
        ASSERT_EQ(msg, back) << len;
    }
}

TEST(Reception, PartialMessagesUnscrambleHeaderThenFirst48)
{
    // Sizes 48 and 49 sit on both sides of the 48 scrambled payload bytes. 0, 10, 200 and 1400
    // cover the short and long ends.
    for (size_t payload : {0u, 10u, 48u, 49u, 200u, 1400u}) {
        uint8_t msg[ZOLT_MESSAGE_MAX];
        uint8_t *p = zolt_BeginMessageV2(msg, sizeof msg, MSG_P2P_PACKET_C2D, ZOLT_ROUTE_C2D, payload);
        ASSERT_NE(nullptr, p);
        for (size_t i = 0; i < payload; ++i) p[i] = (uint8_t)(i * 13 + 1);
        // Setting the partial flag after the header is built means only the header and the first
        // 48 payload bytes are scrambled. Bytes from offset 64 on must go out as they are.
        msg[3] |= ZOLT_HF_PARTIAL;
        const size_t len = 16 + payload;
        std::vector<uint8_t> wire(len), orig(msg, msg + len);
        zolt_ScrambleForSend(msg, wire.data(), len);
        if (payload > 48) {
            EXPECT_EQ(0, memcmp(wire.data() + 64, msg + 64, len - 64)) << "beyond 64 as sent";
        }
        ZoltPacketHeader h;
        // Reception unscrambles the wire buffer in place, so afterwards it must equal the message
        // as built.
        ASSERT_EQ(ZOLT_RX_OK, zolt_ReceiveMessage(wire.data(), len, h));
        EXPECT_EQ(orig, wire) << payload;
    }
}

TEST(Reception, ShortAndTruncatedDatagramsAreRefusedBeforeThePayload)
{
    uint8_t msg[64];
    uint8_t *p = zolt_BeginMessageV2(msg, sizeof msg, MSG_P2P_KNOCK, ZOLT_ROUTE_PEER, 28);
    memset(p, 0x5A, 28);
    uint8_t wire[64];
    zolt_ScrambleForSend(msg, wire, 44);
    ZoltPacketHeader h;
    // Anything under 16 bytes cannot hold a header and is refused as short.
    for (size_t n : {0u, 4u, 15u}) {
        uint8_t copy[64];
        memcpy(copy, wire, sizeof copy);
        EXPECT_EQ(ZOLT_RX_SHORT, zolt_ReceiveMessage(copy, n, h)) << n;
    }
    uint8_t copy[64];
    memcpy(copy, wire, sizeof copy);
    // One byte short of the header's 28-byte payload is refused on the length check. Because this
    // happens before unscrambling, the payload bytes stay as they were sent.
    EXPECT_EQ(ZOLT_RX_LENGTH, zolt_ReceiveMessage(copy, 43, h));
    EXPECT_EQ(0, memcmp(copy + 16, wire + 16, 28)) << "payload left untouched";
    // Changing the second byte turns the little-endian magic into 0x0304, which the receiver
    // refuses as bad magic.
    msg[1] = 0x03;  // magic 0x0304
    zolt_ScrambleForSend(msg, copy, 44);
    EXPECT_EQ(ZOLT_RX_MAGIC, zolt_ReceiveMessage(copy, 44, h));
}

// ---- TCP framing

struct Frames {
    std::vector<std::vector<uint8_t>> got;
};

// A framing callback: it copies header plus h.length payload bytes out of the stream buffer, since
// that buffer is reused on the next step.
void collect(uint8_t *msg, const ZoltPacketHeader &h, void *user)
{
    static_cast<Frames *>(user)->got.emplace_back(msg, msg + 16 + h.length);
}

// Produces a complete scrambled message as it would arrive on the stream, with the whole payload
// set to fill so tests can spot which frame came through.
std::vector<uint8_t> scrambledMessage(uint16_t type, size_t payload, uint8_t fill)
{
    std::vector<uint8_t> msg(16 + payload), wire(16 + payload);
    uint8_t *p = zolt_BeginMessageV2(msg.data(), msg.size(), type, ZOLT_ROUTE_HELLO, payload);
    memset(p, fill, payload);
    zolt_ScrambleForSend(msg.data(), wire.data(), wire.size());
    return wire;
}

// Feeds the stream in the given read sizes as the connection would: held
// bytes kept at the front, each read appended.
Frames feed(const std::vector<uint8_t> &stream, std::vector<size_t> reads, ZoltStreamState &st,
            std::vector<int> *asked = nullptr)
{
    // The 1540-byte buffer matches the capacity handed to zolt_StreamStep. Callers choose read
    // sizes so that held plus read never exceeds it.
    Frames f;
    std::vector<uint8_t> buf(1540);
    int held = 0;
    size_t off = 0;
    for (size_t r : reads) {
        // A read past the end of the stream is clipped to what remains.
        r = std::min(r, stream.size() - off);
        memcpy(buf.data() + held, stream.data() + off, r);
        off += r;
        ZoltStreamStep step = zolt_StreamStep(buf.data(), held + (int)r, 1540, st, collect, &f);
        if (asked) asked->push_back(step.next_read);
        // Whatever the step keeps is moved to the front so the next read appends after it.
        memmove(buf.data(), buf.data() + step.keep_from, (size_t)step.keep_len);
        held = step.keep_len;
    }
    return f;
}

TEST(TcpFraming, TwoMessagesInOneRead)
{
    std::vector<uint8_t> a = scrambledMessage(MSG_HELLO1_R, 16, 1), b = scrambledMessage(MSG_HELLO1_R, 40, 2);
    std::vector<uint8_t> stream(a);
    stream.insert(stream.end(), b.begin(), b.end());
    ZoltStreamState st;
    std::vector<int> asked;
    // The single read holds a 32-byte and a 56-byte message. Both are delivered from one step,
    // after which the framer asks for a fresh 16-byte header.
    Frames f = feed(stream, {stream.size()}, st, &asked);
    ASSERT_EQ(2u, f.got.size());
    EXPECT_EQ(32u, f.got[0].size());
    EXPECT_EQ(56u, f.got[1].size());
    EXPECT_EQ(2, f.got[1][16]);
    EXPECT_EQ(16, asked.back());  // a new header next
}

TEST(TcpFraming, SplitHeaderAsksForExactlyTheMissingBytes)
{
    std::vector<uint8_t> a = scrambledMessage(MSG_HELLO1_R, 100, 7);
    ZoltStreamState st;
    std::vector<int> asked;
    // A 5-byte read leaves 11 header bytes missing. The full header then asks for all 100 payload
    // bytes, 30 of which leave 70. The last byte (index 115 = 16 + 99) carries the fill.
    Frames f = feed(a, {5, 11, 30, 70}, st, &asked);
    ASSERT_EQ(1u, f.got.size());
    EXPECT_EQ(7, f.got[0][115]);
    ASSERT_EQ(4u, asked.size());
    EXPECT_EQ(11, asked[0]);   // the rest of the header
    EXPECT_EQ(100, asked[1]);  // the whole payload
    EXPECT_EQ(70, asked[2]);   // the rest of it
    EXPECT_EQ(16, asked[3]);
}

TEST(TcpFraming, WrongMagicDropsWhatIsHeldAndResynchronises)
{
    std::vector<uint8_t> junk(16, 0x33), good = scrambledMessage(MSG_HELLO1_R, 20, 9);
    std::vector<uint8_t> stream(junk);
    stream.insert(stream.end(), good.begin(), good.end());
    ZoltStreamState st;
    // Sixteen bytes of 0x33 fail the magic check once and are dropped whole. The good message that
    // follows is then framed normally from its own header.
    Frames f = feed(stream, {16, 16, 20}, st);
    EXPECT_EQ(1u, st.bad_magic);
    ASSERT_EQ(1u, f.got.size());
    EXPECT_EQ(9, f.got[0][16]);
}

TEST(TcpFraming, MessageLargerThanTheBufferIsSkippedWhole)
{
    std::vector<uint8_t> big(16 + 3000, 0x44);
    uint8_t head[16];
    zolt_BeginMessageV2(head, sizeof head, MSG_HELLO1_R, ZOLT_ROUTE_HELLO, 0);
    // The header claims 3000 payload bytes, more than the 1540-byte buffer can hold.
    cms::store_le16(head + 4, 3000);
    TransCodePartial(head, big.data(), 16, 16);
    std::vector<uint8_t> good = scrambledMessage(MSG_HELLO1_R, 8, 5);
    std::vector<uint8_t> stream(big);
    stream.insert(stream.end(), good.begin(), good.end());
    ZoltStreamState st;
    std::vector<int> asked;
    // The framer counts the message as oversized and drains its payload as 1540 + 1460 = 3000
    // bytes. Only then does it ask for the next 16-byte header, so the following message still
    // arrives intact.
    Frames f = feed(stream, {16, 1540, 1460, 16, 8}, st, &asked);
    EXPECT_EQ(1u, st.oversized);
    EXPECT_EQ(1540, asked[0]);
    EXPECT_EQ(1460, asked[1]);
    EXPECT_EQ(16, asked[2]);
    ASSERT_EQ(1u, f.got.size());
    EXPECT_EQ(5, f.got[0][16]);
}

// ---- decoders under mutated input (run under ASan/UBSan)

TEST(WireMutation, DecodersReadNothingBeyondThePayload)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 20000; ++round) {
        // Lengths below 320 cover every decoder's short, fixed and variable forms.
        size_t len = rng() % 320;
        // Exactly len bytes on the heap, so a read past them is caught.
        std::vector<uint8_t> p(len);
        for (auto &b : p) b = (uint8_t)rng();
        const uint8_t *d = p.data();
        Knock k;
        DecodeKnock(d, len, k);
        PunchTo pt;
        DecodePunchTo(d, len, pt);
        Hello he;
        DecodeHello(d, len, he);
        QueryDevice2R q2;
        // A successful decode must not count servers beyond the payload: 92 fixed bytes plus 16
        // per server.
        if (DecodeQueryDevice2R(d, len, q2) == 0) {
            EXPECT_LE(92 + 16 * (size_t)q2.servers_in_payload, len);
        }
        QueryDevice4R q4;
        if (DecodeQueryDevice4R(d, len, q4) == 0) {
            // Here the bound is taken against at least 60 bytes, since the fixed part is 60 and
            // the server count is checked beyond it.
            EXPECT_LE(60 + 16 * (size_t)q4.servers_in_payload, std::max<size_t>(len, 60));
        }
        QueryDevice5R q5;
        if (DecodeQueryDevice5R(d, len, q5) == 0 && q5.servers) {
            EXPECT_LE((size_t)(q5.servers - d) + 16 * (size_t)q5.server_count, len);
        }
        RlyKnock rk;
        DecodeRlyKnock(d, len, rk);
        RlyRequestR rr;
        DecodeRlyRequestR(d, len, rr);
        PrecheckR pr;
        DecodePrecheckR(d, len, pr);
        RlySessionInfo ri;
        // Bits 0, 1 and 2 of the round number vary the decoders' mode arguments, so all eight
        // combinations recur across the rounds.
        DecodeRlySessionInfo(d, len, round & 1, ri);
        LanSearch ls;
        DecodeLanSearch(d, len, (round & 2) ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, ls);
        LanSearchR lr;
        DecodeLanSearchR(d, len, lr);
        CapabilityR cr;
        DecodeCapabilityR(d, len, cr);
        ZoltPacketHeader h;
        h.flags = (uint8_t)rng();
        h.length = (uint16_t)len;
        DataView v;
        // The flags are random, so both the plain and the extended head are tried. A decoded view
        // must end inside the payload.
        if (DecodeSessionData(h, d, v) == 0) {
            EXPECT_LE((size_t)(v.data - d) + v.length, len);
        }
        Reliable rel;
        const uint8_t *rd;
        size_t rl;
        // A decoded reliable message must account for every payload byte: body size plus data
        // length equals len.
        if (DecodeReliable(d, len, round & 4, rel, &rd, &rl) == 0) {
            EXPECT_EQ(len, (size_t)(rd - d) + rl);
        }
        uint32_t w0, w1;
        DecodeSessionControl(h, d, &w0, &w1);
        uint8_t out[128];
        // The 128-byte output buffer is smaller than many inputs here, so the encoder's size check
        // is exercised as well.
        EncodePingModuleAck(out, sizeof out, d, len, 1);
    }
}

TEST(WireMutation, FramingOfRandomStreamsStaysInsideItsBuffer)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        // Valid messages with random bytes between them, read in random sizes.
        std::vector<uint8_t> stream;
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> m = scrambledMessage(MSG_HELLO1_R, rng() % 200, (uint8_t)i);
            // About one message in four gets one byte flipped: the XOR value runs from 1 to 255,
            // so the byte always changes. That may corrupt the magic or the length, forcing the
            // framer to resynchronise.
            if (rng() % 4 == 0) m[rng() % m.size()] ^= (uint8_t)(1 + rng() % 255);
            stream.insert(stream.end(), m.begin(), m.end());
        }
        ZoltStreamState st;
        std::vector<uint8_t> buf(1540);
        int held = 0;
        size_t off = 0, frames = 0;
        int want = 16;
        Frames f;
        while (off < stream.size()) {
            // Each read is exactly what the previous step asked for, starting with a 16-byte
            // header.
            size_t r = std::min<size_t>((size_t)want, stream.size() - off);
            ASSERT_LE(held + (int)r, 1540);
            memcpy(buf.data() + held, stream.data() + off, r);
            off += r;
            ZoltStreamStep step = zolt_StreamStep(buf.data(), held + (int)r, 1540, st, collect, &f);
            // The kept range must lie inside what was held. The next request must be positive and
            // must fit beside what is kept, or the buffer would overflow.
            ASSERT_GE(step.keep_len, 0);
            ASSERT_LE(step.keep_from + step.keep_len, held + (int)r);
            memmove(buf.data(), buf.data() + step.keep_from, (size_t)step.keep_len);
            held = step.keep_len;
            want = step.next_read;
            ASSERT_GT(want, 0);
            ASSERT_LE(held + want, 1540);
        }
        frames += f.got.size();
        // Every delivered frame is unscrambled, so its first two bytes must read back as the magic
        // 0x0204.
        for (const auto &m : f.got) EXPECT_EQ(0x0204, cms::load_le16(m.data()));
        (void)frames;
    }
}

}  // namespace
