/*
 * Tests the byte reader and writer. A fixed sequence of fields in both byte orders is checked
 * against literal bytes and read back. Reads and writes that cross the end must fail, stay failed,
 * and leave the cursor and buffer as they were.
 */
#include "byte_io.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteIo, BothOrdersRoundTripWithGoldenBytes)
{
    uint8_t buf[28];
    cms::ByteWriter w(buf, sizeof buf);
    w.u8(0xA5);
    w.le16(0x1234);
    w.be16(0x1234);
    w.le32(0xDEADBEEF);
    w.be32(0xDEADBEEF);
    w.le64(0x0102030405060708ULL);
    w.be16(0xFFFE);
    w.u8(0);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.size(), 24u);
    // Little-endian fields put the low byte first, big-endian fields the high byte; 4 of the 28
    // buffer bytes stay unused.
    const uint8_t golden[24] = {0xA5, 0x34, 0x12, 0x12, 0x34, 0xEF, 0xBE, 0xAD, 0xDE, 0xDE, 0xAD, 0xBE,
                                0xEF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFE, 0x00};
    EXPECT_EQ(0, memcmp(buf, golden, sizeof golden));

    cms::ByteReader r(buf, w.size());
    EXPECT_EQ(r.u8(), 0xA5);
    EXPECT_EQ(r.le16(), 0x1234);
    EXPECT_EQ(r.be16(), 0x1234);
    EXPECT_EQ(r.le32(), 0xDEADBEEFu);
    EXPECT_EQ(r.be32(), 0xDEADBEEFu);
    EXPECT_EQ(r.le64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.be16(), 0xFFFE);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    // Reading the le64 bytes as big-endian gives the value with its bytes reversed.
    EXPECT_EQ(cms::load_be64(golden + 13), 0x0807060504030201ULL);
}

TEST(ByteIo, CrossingTheEndFailsForGoodAndTouchesNothing)
{
    // Every field width against every short buffer: the read gives 0, the
    // cursor stays, and later reads that would fit still fail.
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t len = 0; len < 8; ++len) {
        cms::ByteReader r(data, len);
        EXPECT_EQ(r.le64(), 0u) << len;
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.pos(), 0u);
        EXPECT_EQ(r.u8(), 0u);
    }
    cms::ByteReader r(data, 3);
    EXPECT_EQ(r.be16(), 0x0102);
    // Only one byte is left, so the 2-byte read fails, and the sticky failure makes even a
    // zero-length skip fail.
    EXPECT_EQ(r.be16(), 0);
    EXPECT_FALSE(r.skip(0));
    cms::ByteReader s(data, 4);
    // A skip by SIZE_MAX must fail rather than wrap the position.
    EXPECT_FALSE(s.skip(SIZE_MAX));
    cms::ByteReader t(data, 4);
    EXPECT_FALSE(t.seek(5));

    std::vector<uint8_t> out(5, 0xCC);
    // The writer gets 4 of the 5 bytes. After le32 fails with 2 bytes left, u8 fails too although
    // it would fit. Neither byte 2 nor the byte past the limit is written.
    cms::ByteWriter w(out.data(), 4);
    EXPECT_TRUE(w.be16(7));
    EXPECT_FALSE(w.le32(9));
    EXPECT_FALSE(w.u8(1));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(out[2], 0xCC);
    EXPECT_EQ(out[4], 0xCC);
    cms::ByteWriter nul(nullptr, 100);
    EXPECT_FALSE(nul.u8(1));
}

}  // namespace
