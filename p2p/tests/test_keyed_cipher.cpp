// The library's AES against the FIPS-197 vectors, and the enciphering of one
// secure message with its receiver's side.

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_keyed.h"
#include "zolt_packet_header.h"

namespace {

std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

struct Vector {
    const char *key, *plain, *cipher;
};

// One FIPS-197 vector per key size: the cipher is the shared one (tested
// with the standards' vectors); this is the context's handling of each size.
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, FipsVectorsEncipherAndDecipherInPlaceAndBlockByBlock)
{
    for (const Vector &v : kVectors) {
        std::vector<uint8_t> key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        ZoltAesCtx ctx;
        ASSERT_EQ(AesCtxIni(&ctx, nullptr, key.data(), (int)key.size(), 0), 0) << v.key;
        EXPECT_EQ(ctx.rounds, (int)key.size() / 4 + 6);
        // Three blocks in place: each is enciphered by itself (code book).
        std::vector<uint8_t> buf;
        for (int i = 0; i < 3; ++i) buf.insert(buf.end(), plain.begin(), plain.end());
        ASSERT_EQ(AesEncrypt(&ctx, buf.data(), buf.data(), 48), 48);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 * i, buf.begin() + 16 * i + 16), cipher) << v.key;
        ASSERT_EQ(AesDecrypt(&ctx, buf.data(), buf.data(), 48), 48);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 * i, buf.begin() + 16 * i + 16), plain) << v.key;
    }
}

TEST(Aes, RefusesBadArguments)
{
    ZoltAesCtx ctx;
    uint8_t key[32] = {}, iv[16] = {1, 2, 3, 4}, data[32] = {};
    for (int len : {0, 15, 20, 33}) EXPECT_EQ(AesCtxIni(&ctx, nullptr, key, len, 0), -1) << len;
    EXPECT_EQ(AesCtxIni(nullptr, nullptr, key, 32, 0), -1);
    EXPECT_EQ(AesCtxIni(&ctx, nullptr, nullptr, 32, 0), -1);
    ASSERT_EQ(AesCtxIni(&ctx, iv, key, 32, 0), 0);
    EXPECT_EQ(ctx.iv[0], 0x01020304u);  // four big-endian words
    EXPECT_EQ(AesEncrypt(&ctx, data, data, 20), -1);
    EXPECT_EQ(AesDecrypt(&ctx, data, data, 17), -1);
    EXPECT_EQ(AesEncrypt(&ctx, nullptr, data, 16), -1);
    EXPECT_EQ(AesDecrypt(&ctx, data, nullptr, 16), -1);
    EXPECT_EQ(AesEncrypt(nullptr, data, data, 16), -1);
}

// A data message of `payload` bytes with packet number `number`.
std::vector<uint8_t> message(uint16_t number, size_t payload)
{
    std::vector<uint8_t> m(ZOLT_HEADER_SIZE + payload);
    ZoltPacketHeader h;
    h.flags = ZOLT_FLAG_SENT;
    h.length = (uint16_t)payload;
    h.number = number;
    h.type = 0x407;
    h.direction = 0x21;
    h.session_word = 0x1234;
    zolt_EncodeHeader(m.data(), m.size(), h);
    for (size_t i = 0; i < payload; ++i) m[ZOLT_HEADER_SIZE + i] = (uint8_t)(i * 7 + 1);
    return m;
}

TEST(SecureMessage, EncipheredOnTheWireAndRestoredByTheRightKeyOnly)
{
    uint8_t key[32], other[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)i, other[i] = (uint8_t)(i + 1);
    ZoltAesCtx ctx, wrong;
    AesCtxIni(&ctx, nullptr, key, 32, 0);
    AesCtxIni(&wrong, nullptr, other, 32, 0);
    std::set<uint8_t> key_bytes;
    for (uint16_t number = 0; number < 20; ++number) {
        const std::vector<uint8_t> plain = message(number, 100);
        std::vector<uint8_t> wire = plain;
        zolt_EncryptPacket(ctx, wire.data(), 100);
        // The send routine sets flag bit 1 on the enciphered header.
        wire[3] |= ZOLT_FLAG_SENT;
        EXPECT_FALSE(zolt_HeaderPlausible(wire.data()));
        // No payload byte travels as it was.
        for (size_t i = ZOLT_HEADER_SIZE; i < wire.size(); ++i) ASSERT_NE(wire[i], plain[i]) << i;
        std::vector<uint8_t> miss = wire;
        EXPECT_EQ(zolt_DecipherWith(wrong, miss.data(), miss.size(), false), 0);
        EXPECT_EQ(miss, wire);  // a failed try leaves the datagram alone
        ASSERT_EQ(zolt_DecipherWith(ctx, wire.data(), wire.size(), false), 1);
        key_bytes.insert(wire[15]);
        EXPECT_NE(wire[15], 0);
        EXPECT_NE(wire[15], ZOLT_KEYED_MARK);
        wire[15] = 0;
        EXPECT_EQ(wire, plain) << number;
    }
    EXPECT_EQ(key_bytes.size(), 10u);  // the table's ten bytes, by packet number

    // An empty payload: the header alone is enciphered, byte 15 as built.
    std::vector<uint8_t> empty = message(3, 0);
    zolt_EncryptPacket(ctx, empty.data(), 0);
    ASSERT_EQ(zolt_DecipherWith(ctx, empty.data(), empty.size(), false), 1);
    EXPECT_EQ(empty, message(3, 0));
}

TEST(SecureMessage, ADatagramShorterOrLongerThanItsHeaderIsNotUnmasked)
{
    uint8_t key[32] = {9};
    ZoltAesCtx ctx;
    AesCtxIni(&ctx, nullptr, key, 32, 0);
    std::vector<uint8_t> wire = message(1, 64);
    zolt_EncryptPacket(ctx, wire.data(), 64);
    for (size_t cut : {ZOLT_HEADER_SIZE + 10, ZOLT_HEADER_SIZE + 63, ZOLT_HEADER_SIZE + 65}) {
        std::vector<uint8_t> got(wire.begin(), wire.begin() + std::min(cut, wire.size()));
        got.resize(cut, 0xAA);
        std::vector<uint8_t> before = got;
        // Only the header is taken back; the mask stays, so the length check
        // that follows drops the datagram, and nothing past its end is read.
        ASSERT_EQ(zolt_DecipherWith(ctx, got.data(), got.size(), false), 1) << cut;
        EXPECT_EQ(cms::load_le16(got.data() + 4), 64);
        EXPECT_TRUE(std::equal(got.begin() + ZOLT_HEADER_SIZE, got.end(), before.begin() + ZOLT_HEADER_SIZE));
    }
}

TEST(SecureMessage, RandomTextsUseTheAlphabetAndDiffer)
{
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        char t[33];
        memset(t, 0x7f, sizeof t);
        randString(t);
        ASSERT_EQ(t[32], '\0');
        ASSERT_EQ(strlen(t), 32u);
        for (int k = 0; k < 32; ++k) {
            ASSERT_TRUE(isalnum((unsigned char)t[k])) << t;
            chars.insert(t[k]);
        }
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(chars.size(), 57u);  // 6400 draws reach every character
}

}  // namespace
