// The connect's message forms: the P2P request by peer level and server
// version, and the long punch-to forms read only when all their bytes came.

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "byte_io.h"
#include "zolt_address.h"
#include "zolt_connect_codec.h"
#include "zolt_message_codec.h"
#include "zolt_punch_target.h"
#include "zolt_try_port.h"

namespace {

const char kUid[] = "ABCDEFGHJK0123456789";

TEST(ConnectCodec, P2PRequestFormFollowsPeerAndServer)
{
    struct Case {
        uint8_t level, server;
        int length;
    } cases[] = {{0, 12, 36}, {9, 11, 36}, {10, 10, 96}, {10, 11, 272}, {10, 12, 272}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        zolt2::P2PRequest r;
        memcpy(r.uid, kUid, 20);
        r.length = zolt2::P2PRequestLength(c.level, c.server);
        EXPECT_EQ(r.length, c.length);
        r.local_ip[0] = htonl(0x0A010002);
        r.local_port[0] = htons(6000);
        r.w0 = 0x11223344;
        r.w1 = 0x55667788;
        r.nat = 2;
        r.wan_ip[7] = htonl(0xCB00710A);
        r.wan_port[7] = htons(40001);
        r.wan_flags[7] = 1;
        uint8_t buf[512];
        const int n = zolt2::EncodeP2PRequest(buf, sizeof buf, r);
        ASSERT_EQ(n, 16 + c.length);
        EXPECT_EQ(cms::load_le16(buf + 8), MSG_P2P_REQUEST);
        EXPECT_EQ(buf[10], ZOLT_ROUTE_P2P_REQUEST);
        EXPECT_EQ(cms::load_le16(buf + 4), c.length);
        EXPECT_EQ(memcmp(buf + 16, kUid, 20), 0);
        if (c.length >= 96) {
            // Local block at 36, random ID at 100 and 104, NAT at 108.
            EXPECT_EQ(buf[16 + 21], 2);
            EXPECT_EQ(cms::load_le32(buf + 100), 0x11223344u);
            EXPECT_EQ(cms::load_le32(buf + 104), 0x55667788u);
            EXPECT_EQ(cms::load_le32(buf + 108), 2u);
        }
        if (c.length == 272) {
            EXPECT_EQ(cms::load_le32(buf + 16 + 224 + 28), 1u);
        }
        zolt2::P2PRequest back;
        ASSERT_EQ(zolt2::DecodeP2PRequest(buf + 16, (size_t)c.length, back), 0);
        EXPECT_EQ(back.length, c.length);
        if (c.length == 272) {
            EXPECT_EQ(back.wan_port[7], htons(40001));
        }
    }
}

// A punch-to's form by its payload length: the long forms need 116 and 276
// bytes, and a payload between the two never has its mode-3 fields read.
// The engine's punch target made from the same bytes carries what the form
// holds and nothing of the bytes it does not.
TEST(ConnectCodec, PunchToFormsAreReadWithinTheirBytes)
{
    struct Case {
        size_t len;
        int mode;
    } cases[] = {{36, 1}, {115, 1}, {116, 2}, {275, 2}, {276, 3}, {400, 3}};
    zolt2::PunchToLong m;
    memcpy(m.uid, kUid, 20);
    m.wan_ip = htonl(0xCB007114);
    m.wan_port = htons(7000);
    m.w0 = 7;
    m.w1 = 8;
    m.decision_nat = 3;
    m.more_ip[7] = htonl(0xCB007115);
    m.more_port[7] = htons(7001);
    m.lan_ip[1] = htonl(0x0A020002);
    m.lan_port[1] = htons(7002);
    m.extra[1][15] = 0x5A;
    uint8_t full[16 + 400] = {};
    ASSERT_EQ(zolt2::EncodePunchToLong(full, sizeof full, 3, m), 16 + 276);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(zolt2::PunchToMode(c.len), c.mode);
        // Only c.len bytes exist: a copy of exactly that size.
        std::vector<uint8_t> p(full + 16, full + 16 + c.len);
        p2pconn::PunchTarget t;
        ASSERT_EQ(zolt2_PunchTargetOf(p.data(), p.size(), t), 0);
        EXPECT_EQ(t.form, c.mode);
        EXPECT_EQ(memcmp(t.uid, kUid, 20), 0);
        EXPECT_EQ(t.target.sin_port, htons(7000));
        EXPECT_EQ(t.target.sin_addr.s_addr, htonl(0xCB007114));
        EXPECT_EQ(t.random_id, c.mode == 1 ? 0u : 7u);
        EXPECT_EQ(t.partial_mac, c.mode == 1 ? 0u : 8u);
        EXPECT_EQ(t.device_nat, c.mode == 1 ? 0u : 3u);
        EXPECT_EQ(t.local[1].sin_port, c.mode == 1 ? 0 : htons(7002));
        EXPECT_EQ(t.extra[7].sin_port, c.mode == 3 ? htons(7001) : 0);
        EXPECT_EQ(t.params[31], c.mode == 3 ? 0x5A : 0);
        if (c.mode == 1) continue;
        zolt2::PunchToLong got;
        ASSERT_EQ(zolt2::DecodePunchToLong(p.data(), p.size(), c.mode, got), 0);
        EXPECT_EQ(got.wan_port, htons(7000));
        EXPECT_EQ(got.decision_nat, 3u);
        EXPECT_EQ(got.more_port[7], c.mode == 3 ? htons(7001) : 0);
        // The wrong (longer) mode for the bytes is refused.
        if (c.mode == 2) {
            EXPECT_EQ(zolt2::DecodePunchToLong(p.data(), p.size(), 3, got), -1);
        }
    }
    zolt2::PunchToLong got;
    EXPECT_EQ(zolt2::DecodePunchToLong(full + 16, 115, 2, got), -1);
    p2pconn::PunchTarget t;
    EXPECT_EQ(zolt2_PunchTargetOf(full + 16, 35, t), -1);
}

// Port guesses step around the base (-n/3, random, +n/3) and stay within
// 1..65535 whatever the base and counter.
TEST(ConnectCodec, TryPortGuessesStayPorts)
{
    struct Case {
        uint32_t base, n, random;
        uint16_t port;
    } cases[] = {
        {5000, 4, 0, 4999},      {5000, 6, 0, 5002},     {5000, 0, 0, 5000},         {5000, 5, 0, 1025},
        {65535, 3, 0, 1},        {65535, 1023, 0, 341},  {1, 4, 0, 65535},           {200, 1021, 0, 65395},
        {5000, 2, 64510, 65535}, {5000, 2, 64511, 1025}, {0xFFFFFFFFu, 0, 0, 65535},
    };
    for (const Case &c : cases) {
        uint32_t random = c.random;
        const uint16_t port = p2ptryport::guess(
            zolt2_TryPortTraits().rules, c.base, c.n, [](void *r) { return *static_cast<uint32_t *>(r); }, &random);
        EXPECT_EQ(c.port, port) << c.base << " " << c.n << " " << c.random;
    }
}

TEST(ConnectCodec, RelayRequestForms)
{
    uint8_t buf[64];
    EXPECT_EQ(zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, false, 1, 2), 36);
    ASSERT_EQ(zolt2::EncodeRlyRequest(buf, sizeof buf, kUid, true, 1, 2), 48);
    EXPECT_EQ(cms::load_le16(buf + 8), MSG_RLY_REQUEST);
    EXPECT_EQ(buf[10], ZOLT_ROUTE_CLIENT);
    EXPECT_EQ(cms::load_le32(buf + 36), 1u);
    EXPECT_EQ(cms::load_le32(buf + 40), 2u);
    EXPECT_EQ(cms::load_le32(buf + 44), 60000u);
}

}  // namespace
