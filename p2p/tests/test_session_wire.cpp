// Wire forms of session data, close and keep-alive messages: golden bytes,
// and the checks on what a received data message claims about itself.

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "zolt_packet_header.h"
#include "zolt_session_msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a ZoltSessionWire from positional arguments; relay_sid, secure and partial default to 0
// and false. Judging by the case names below, path 0 is LAN, 1 P2P, 2 UDP relay and 3 TCP relay;
// role 0 is client and 1 device; id_kind 1 is a short id and 0 a full id.
ZoltSessionWire wire(int path, uint8_t role, uint32_t kind, uint32_t rid, uint32_t mac, uint16_t relay_sid = 0,
                     bool secure = false, bool partial = false)
{
    ZoltSessionWire w;
    w.path = path;
    w.role = role;
    w.id_kind = kind;
    w.random_id = rid;
    w.partial_mac = mac;
    w.relay_sid = relay_sid;
    w.secure = secure;
    w.partial = partial;
    return w;
}

// Encodes into a 2000-byte scratch buffer and trims it to the returned length. A negative return
// becomes an empty vector, so a refused encode can never equal a nonempty golden byte string.
Bytes data(const ZoltSessionWire &w, uint16_t number, uint8_t channel, const Bytes &payload)
{
    Bytes out(2000);
    int n =
        zolt_EncodeDataMessage(out.data(), out.size(), w, number, channel, payload.data(), (uint16_t)payload.size());
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// Same pattern as data(), with a 64-byte buffer; the largest control golden below is 40 bytes.
Bytes control(ZoltControlKind kind, const ZoltSessionWire &w)
{
    Bytes out(64);
    int n = zolt_EncodeControlMessage(out.data(), out.size(), kind, w);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// Bytes 4-5 hold the payload length and bytes 6-7 the message number, both little-endian, so
// number 7 with "hi" gives 02 00 07 00. In the short-id LAN case, bytes 12-13 (CD AB) are the low
// 16 bits of random_id 0x0001ABCD. Relay cases put relay_sid there instead, as 0x0102 becomes 02
// 01.
TEST(SessionWire, DataMessagesGolden)
{
    struct Case {
        const char *name;
        ZoltSessionWire w;
        uint16_t number;
        uint8_t channel;
        Bytes payload;
        Bytes want;
    };
    // In the full-id case the flags byte is 0A rather than 02. The length 0x0D is 12 extension
    // bytes plus 1 payload byte. The extension is a skip word of 12 (0C 00 00 00), then random_id,
    // then partial_mac. Secure cases prepend an outer header with 0x40 in byte 11, whose length
    // counts the 16-byte inner header plus whatever the inner length counts.
    const Case cases[] = {
        {"client LAN short id",
         wire(0, 0, 1, 0x0001ABCD, 0),
         7,
         3,
         {'h', 'i'},
         {0x04, 0x02, 0x10, 0x02, 0x02, 0x00, 0x07, 0x00, 0x07, 0x04, 0x21, 0x00, 0xCD, 0xAB, 0x03, 0x00, 'h', 'i'}},
        {"device P2P full id", wire(1, 1, 0, 0x11223344, 0x55667788), 0, 0, {0xEE}, {0x04, 0x02, 0x10, 0x0A, 0x0D, 0x00,
                                                                                     0x00, 0x00, 0x08, 0x04, 0x12, 0x00,
                                                                                     0x44, 0x33, 0x00, 0x00, 0x0C, 0x00,
                                                                                     0x00, 0x00, 0x44, 0x33, 0x22, 0x11,
                                                                                     0x88, 0x77, 0x66, 0x55, 0xEE}},
        {"client UDP relay partial",
         wire(2, 0, 1, 5, 0, 0x0102, false, true),
         0xFFFF,
         31,
         {1},
         {0x04, 0x02, 0x10, 0x03, 0x01, 0x00, 0xFF, 0xFF, 0x04, 0x05, 0x24, 0x00, 0x02, 0x01, 0x1F, 0x00, 1}},
        {"device TCP relay",
         wire(3, 1, 1, 5, 0, 0x0A0B),
         1,
         2,
         {},
         {0x04, 0x02, 0x10, 0x02, 0x00, 0x00, 0x01, 0x00, 0x02, 0x05, 0x14, 0x00, 0x0B, 0x0A, 0x02, 0x00}},
        {"secure client relay: outer and inner header",
         wire(2, 0, 1, 5, 0, 0x0102, true),
         1,
         2,
         {},
         {0x04, 0x02, 0x10, 0x02, 0x10, 0x00, 0x01, 0x00, 0x04, 0x05, 0x24, 0x40, 0x02, 0x01, 0x02, 0x00,
          0x04, 0x02, 0x10, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x05, 0x65, 0x00, 0x02, 0x01, 0x02, 0x00}},
        {"secure device relay full id: extension counted by the inner header",
         wire(2, 1, 0, 1, 2, 0x0102, true),
         0,
         0,
         {9},
         {0x04, 0x02, 0x10, 0x02, 0x1D, 0x00, 0x00, 0x00, 0x02, 0x05, 0x14, 0x40, 0x02, 0x01, 0x00,
          0x00, 0x04, 0x02, 0x10, 0x0A, 0x0D, 0x00, 0x00, 0x00, 0x03, 0x05, 0x56, 0x00, 0x02, 0x01,
          0x00, 0x00, 0x0C, 0,    0,    0,    1,    0,    0,    0,    2,    0,    0,    0,    9}},
    };
    // The case name is streamed on failure so the differing case can be identified.
    for (const Case &c : cases) EXPECT_EQ(c.want, data(c.w, c.number, c.channel, c.payload)) << c.name;
}

// Short-form control messages have a zero length field. Full-form ones carry only random_id and
// partial_mac (length 8), with no skip word. A LAN short close puts the low 16 bits of the id in
// the session word (78 56). A P2P full close leaves that word 0.
TEST(SessionWire, ControlMessagesGolden)
{
    struct Case {
        const char *name;
        ZoltControlKind kind;
        ZoltSessionWire w;
        Bytes want;
    };
    const Case cases[] = {
        {"client alive LAN short",
         ZOLT_CONTROL_ALIVE,
         wire(0, 0, 1, 0x1234, 0),
         {0x04, 0x02, 0x10, 0x02, 0, 0, 0, 0, 0x27, 0x04, 0x21, 0, 0, 0, 0, 0}},
        {"device alive relay full",
         ZOLT_CONTROL_ALIVE,
         wire(2, 1, 0, 1, 2, 0x0A0B),
         {0x04, 0x02, 0x10, 0x0A, 8, 0, 0, 0, 0x22, 0x05, 0x14, 0, 0x0B, 0x0A, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
        {"client close LAN short carries the id",
         ZOLT_CONTROL_CLOSE,
         wire(0, 0, 1, 0x12345678, 0),
         {0x04, 0x02, 0x10, 0x02, 0, 0, 0, 0, 0x17, 0x04, 0x21, 0, 0x78, 0x56, 0, 0}},
        {"device close P2P full: word 0, identity follows",
         ZOLT_CONTROL_CLOSE,
         wire(1, 1, 0, 7, 8),
         {0x04, 0x02, 0x10, 0x0A, 8, 0, 0, 0, 0x18, 0x04, 0x12, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}},
        {"client close TCP relay",
         ZOLT_CONTROL_CLOSE,
         wire(3, 0, 1, 7, 0, 0x0304),
         {0x04, 0x02, 0x10, 0x02, 0, 0, 0, 0, 0x14, 0x05, 0x24, 0, 0x04, 0x03, 0, 0}},
        {"secure device close relay full: 40 bytes, both lengths count the identity",
         ZOLT_CONTROL_CLOSE,
         wire(2, 1, 0, 7, 8, 0x0304, true),
         {0x04, 0x02, 0x10, 0x0A, 0x18, 0,    0,    0, 0x12, 0x05, 0x14, 0x40, 0x04, 0x03, 0, 0, 0x04, 0x02, 0x10, 0x0A,
          8,    0,    0,    0,    0x13, 0x05, 0x56, 0, 0x04, 0x03, 0,    0,    7,    0,    0, 0, 8,    0,    0,    0}},
        {"secure client alive relay short: 32 bytes",
         ZOLT_CONTROL_ALIVE,
         wire(3, 0, 1, 7, 0, 0x0304, true),
         {0x04, 0x02, 0x10, 0x02, 0x10, 0, 0, 0, 0x24, 0x05, 0x24, 0x40, 0x04, 0x03, 0, 0,
          0x04, 0x02, 0x10, 0x02, 0,    0, 0, 0, 0x21, 0x05, 0x65, 0,    0x04, 0x03, 0, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, control(c.kind, c.w)) << c.name;
}

// With id_kind 0 every data message carries the 12-byte extension, so a ZOLT_MAX_WRITE payload
// encodes to 16+12+ZOLT_MAX_WRITE bytes. A buffer of 16+12+9 is one byte short for a 10-byte
// payload. A full-id close needs 16+8=24 bytes, so 23 is refused.
TEST(SessionWire, EncoderRefusesOversizeAndShortBuffers)
{
    Bytes big(ZOLT_MAX_WRITE + 1, 0x55);
    uint8_t buf[2000];
    ZoltSessionWire w = wire(0, 0, 0, 1, 2);
    EXPECT_EQ(-1, zolt_EncodeDataMessage(buf, sizeof buf, w, 0, 0, big.data(), ZOLT_MAX_WRITE + 1));
    EXPECT_EQ(16 + 12 + ZOLT_MAX_WRITE, zolt_EncodeDataMessage(buf, sizeof buf, w, 0, 0, big.data(), ZOLT_MAX_WRITE));
    EXPECT_EQ(-1, zolt_EncodeDataMessage(buf, 16 + 12 + 9, w, 0, 0, big.data(), 10));
    EXPECT_EQ(-1, zolt_EncodeControlMessage(buf, 23, ZOLT_CONTROL_CLOSE, w));
}

// Only length and the identity flag are set; the decoders under test are driven by these two
// fields.
ZoltPacketHeader header(uint16_t length, bool identity)
{
    ZoltPacketHeader h;
    h.length = length;
    h.flags = identity ? ZOLT_FLAG_IDENTITY : 0;
    return h;
}

// The expected data_length is the header length minus skip, so length 20 with skip 16 leaves 4
// bytes. A skip below the 12-byte extension, a skip of zero, a skip beyond the length, or a length
// below 12 makes the decode return -1.
TEST(SessionWire, IdentityExtensionSkipIsChecked)
{
    struct Case {
        const char *name;
        uint16_t length;
        uint32_t skip;
        int result;
        uint16_t data_length;
    };
    const Case cases[] = {
        {"plain extension", 20, 12, 0, 8},
        {"longer extension skipped whole", 20, 16, 0, 4},
        {"extension is the whole payload", 12, 12, 0, 0},
        {"skip shorter than the identity", 20, 8, -1, 0},
        {"skip zero", 20, 0, -1, 0},
        {"skip past the payload", 20, 21, -1, 0},
        {"huge skip", 20, 0xFFFFFFF0u, -1, 0},
        {"payload shorter than an extension", 11, 12, -1, 0},
    };
    for (const Case &c : cases) {
        uint8_t p[64] = {};
        // Stores the skip word little-endian in the first four payload bytes, where the extension
        // keeps it.
        p[0] = (uint8_t)c.skip;
        p[1] = (uint8_t)(c.skip >> 8);
        p[2] = (uint8_t)(c.skip >> 16);
        p[3] = (uint8_t)(c.skip >> 24);
        // Only the low bytes of random_id (offset 4) and partial_mac (offset 8) are set, so
        // decoding them as 0x44 and 0x88 also checks the field offsets.
        p[4] = 0x44, p[8] = 0x88;
        ZoltDataView v;
        ASSERT_EQ(c.result, zolt_DecodeDataPayload(header(c.length, true), p, v)) << c.name;
        if (c.result != 0) continue;
        EXPECT_EQ(c.data_length, v.length) << c.name;
        EXPECT_EQ(p + c.skip, v.data) << c.name;
        EXPECT_EQ(0x44u, v.random_id) << c.name;
        EXPECT_EQ(0x88u, v.partial_mac) << c.name;
    }
    // zolt_DecodeControlIdentity returns 1 when the identity flag is clear, -1 when the flag is
    // set but fewer than 8 bytes follow, and 0 after reading random_id and partial_mac from
    // exactly 8 bytes.
    uint32_t rid = 0, mac = 0;
    uint8_t p[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(1, zolt_DecodeControlIdentity(header(0, false), p, &rid, &mac));
    EXPECT_EQ(-1, zolt_DecodeControlIdentity(header(7, true), p, &rid, &mac));
    EXPECT_EQ(0, zolt_DecodeControlIdentity(header(8, true), p, &rid, &mac));
    EXPECT_EQ(1u, rid);
    EXPECT_EQ(2u, mac);
}

TEST(SessionWire, RandomExtensionsNeverPointOutsideThePayload)
{
    // A fixed seed makes every run test the same 20000 payloads, so any failure is reproducible.
    std::mt19937 rng(7);
    uint8_t p[ZOLT_MAX_PAYLOAD];
    for (int i = 0; i < 20000; ++i) {
        // The length ranges from 0 to ZOLT_MAX_PAYLOAD inclusive, covering payloads shorter than
        // the extension.
        uint16_t len = (uint16_t)(rng() % (ZOLT_MAX_PAYLOAD + 1));
        for (auto &b : p) b = (uint8_t)rng();
        // On odd iterations the skip word is drawn from [0, len+16), which lands around the
        // accepted bounds. On even iterations the random bytes mostly give huge skips that must be
        // refused.
        if (i % 2) {  // skip words near the interesting range
            uint32_t skip = rng() % (len + 16u);
            memcpy(p, &skip, 4);
        }
        ZoltDataView v;
        if (zolt_DecodeDataPayload(header(len, true), p, v) != 0) continue;
        // Whenever a decode is accepted, the data must start after the extension and end within
        // the declared length.
        ASSERT_GE(v.data, p + ZOLT_IDENTITY_EXT_SIZE);
        ASSERT_LE(v.data + v.length, p + len);
    }
}

}  // namespace
