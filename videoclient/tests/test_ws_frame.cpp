// Frame header codec: its call into the shared codec, headers the service
// may send (masked, 16- and 64-bit lengths), and a mutation run that must
// never read past the bytes given.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ws_frame.h"

using namespace orvane;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WsFrameHead, EncodesThroughTheSharedCodec)
{
    // Every length form is the shared codec's (tested with it); one 64-bit
    // length shows the wrapper passes all of it both ways.
    const struct {
        uint64_t length;
        Bytes wire;
    } cases[] = {
        {0x0123456789ull, {0x82, 0x7F, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89}},
    };
    for (const auto &c : cases) {
        uint8_t buf[kWsMaxHeadSize];
        const int n = EncodeWsHead(buf, sizeof buf, c.length);
        ASSERT_EQ(n, int(c.wire.size())) << c.length;
        EXPECT_EQ(Bytes(buf, buf + n), c.wire) << c.length;

        WsHead h;
        ASSERT_EQ(WsHeadSize(buf[0], buf[1]), size_t(n));
        ASSERT_EQ(DecodeWsHead(buf, size_t(n), h), 0);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.opcode, kWsBinary);
        EXPECT_FALSE(h.masked);

        // One byte short of the form it needs is refused, never overrun.
        EXPECT_EQ(EncodeWsHead(buf, size_t(n) - 1, c.length), -1);
    }
    uint8_t buf[kWsMaxHeadSize];
    EXPECT_EQ(EncodeWsHead(buf, sizeof buf, 1ull << 63), -1);
    EXPECT_EQ(EncodeWsHead(nullptr, 0, 1), -1);
}

TEST(WsFrameHead, DecodesWhatTheServiceSends)
{
    const struct {
        Bytes wire;
        uint8_t opcode;
        bool masked;
        uint64_t length;
    } cases[] = {
        {{0x81, 0x05}, kWsText, false, 5},
        {{0x82, 0x7E, 0x01, 0x2C}, kWsBinary, false, 300},             // 16-bit, 4 bytes
        {{0x82, 0xFE, 0x01, 0x2C, 1, 2, 3, 4}, kWsBinary, true, 300},  // and a mask key
        {{0x82, 0x7F, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05}, kWsBinary, false, 0x0102030405ull},
        {{0x88, 0x82, 9, 8, 7, 6}, kWsClose, true, 2},
        {{0x09, 0x00}, kWsPing, false, 0},    // FIN clear: not examined
        {{0x72, 0x00}, kWsBinary, false, 0},  // RSV bits: not examined
    };
    for (const auto &c : cases) {
        ASSERT_EQ(WsHeadSize(c.wire[0], c.wire[1]), c.wire.size());
        // An exact-size heap copy makes any overread visible to ASan.
        std::vector<uint8_t> copy(c.wire);
        WsHead h;
        ASSERT_EQ(DecodeWsHead(copy.data(), copy.size(), h), 0);
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.masked, c.masked);
        EXPECT_EQ(h.length, c.length);
        if (c.masked) {
            EXPECT_EQ(0, memcmp(h.mask_key, &c.wire[c.wire.size() - 4], 4));
        }
        EXPECT_EQ(DecodeWsHead(copy.data(), copy.size() - 1, h), -1);
    }
}

TEST(WsFrameHead, RefusesLengthWithTopBitSet)
{
    const Bytes wire = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0};
    WsHead h;
    h.length = 77;
    EXPECT_EQ(DecodeWsHead(wire.data(), wire.size(), h), -1);
    EXPECT_EQ(h.length, 77u);  // untouched on failure
}

TEST(WsFrameHead, MutatedInputNeverOverreads)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const size_t size = rng() % (kWsMaxHeadSize + 1);
        std::vector<uint8_t> data(size);
        for (auto &b : data) b = uint8_t(rng());
        WsHead h;
        if (DecodeWsHead(data.data(), size, h) == 0) {
            ASSERT_GE(size, WsHeadSize(data[0], data[1]));
            ASSERT_EQ(h.length >> 63, 0u);
            ASSERT_EQ(h.opcode, data[0] & 0x0F);
        }
    }
}

}  // namespace
