// The shared cipher, digest, Base64 and random source against the standards'
// vectors.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "aes_block.h"
#include "base64_text.h"
#include "md5_digest.h"
#include "random_bytes.h"

namespace {

// Two hex digits make one byte; an odd trailing digit is dropped.
std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Lowercase, matching the expected vectors.
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(AesBlock, StandardVectorsBothWaysForEveryKeySize)
{
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        // FIPS-197 appendix B and the three examples of appendix C.
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1.1, the code-book blocks after the first.
        {"2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51", "f5d3d58503b9699de785895a96fdbaaf"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "30c81c46a35ce411e5fbc1191a0a52ef", "43b1cd7f598ece23881b00e3ed030688"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710", "7b0c785e27e8ad3f8223207104725dd4"},
        // The all-zero AES-128 key.
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "66e94bd4ef8a2c3b884cfa59ca342b2e"},
    };
    // Each case expands the key, derives the decryption schedule from it, encrypts in place and
    // decrypts into a separate buffer, so both directions are checked against the vector.
    for (const Case &c : cases) {
        std::vector<uint8_t> key = unhex(c.key), block = unhex(c.plain);
        uint32_t enc[cms::kAesMaxKeyWords], dec[cms::kAesMaxKeyWords];
        const int rounds = cms::AesExpandKey(key.data(), key.size(), enc);
        // Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds.
        ASSERT_EQ(rounds, static_cast<int>(key.size() / 4 + 6)) << c.key;
        cms::AesInverseKeys(enc, rounds, dec);
        cms::AesEncryptBlock(enc, rounds, block.data(), block.data());  // in place
        EXPECT_EQ(c.cipher, hex(block.data(), 16)) << c.key;
        uint8_t back[16];
        cms::AesDecryptBlock(dec, rounds, block.data(), back);
        EXPECT_EQ(c.plain, hex(back, 16)) << c.key;
    }
}

TEST(AesBlock, TablesAreInversesAndKeysOfOtherLengthsAreRefused)
{
    // The inverse S-box must undo the S-box for all 256 bytes; the two single entries after it are
    // checked against the standard's tables.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(cms::kAesInvSbox[cms::kAesSbox[i]], i);
    EXPECT_EQ(cms::kAesSbox[0], 0x63);
    EXPECT_EQ(cms::kAesRcon[10][0], 0x36);
    uint32_t enc[cms::kAesMaxKeyWords];
    uint8_t key[33] = {};
    // Only 16, 24 and 32-byte keys are accepted. key holds 33 bytes, so even the longest refused
    // length stays readable.
    for (size_t len : {0u, 15u, 17u, 20u, 31u, 33u}) EXPECT_EQ(cms::AesExpandKey(key, len, enc), -1) << len;
    EXPECT_EQ(cms::AesExpandKey(nullptr, 16, enc), -1);
}

// Gives the digest of a string as hex text, lowercase unless upper is set.
std::string md5Hex(const std::string &in, bool upper = false)
{
    uint8_t digest[16];
    cms::Md5(in.data(), in.size(), digest);
    char text[33];
    cms::Md5Hex(digest, text, upper);
    return text;
}

TEST(Md5Digest, Rfc1321Suite)
{
    const char *cases[][2] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) EXPECT_EQ(c[1], md5Hex(c[0])) << c[0];
    // A million bytes pass through many whole blocks before the final padding.
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5Hex(std::string(1000000, 'a')));
    // The same digest as the abc vector above, in capitals.
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", md5Hex("abc", true));
}

TEST(Md5Digest, PiecesOfEveryLengthGiveTheDigestOfTheWhole)
{
    std::string data(1000, '\0');
    // Bytes are i*131+7 truncated to 8 bits, so neighbouring bytes always differ and a misplaced
    // byte changes the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    // Lengths around the padding boundaries (55, 56, 63, 64 bytes left over).
    for (size_t total : {55u, 56u, 63u, 64u, 119u, 120u, 1000u}) {
        uint8_t whole[16];
        cms::Md5(data.data(), total, whole);
        // Steps of 1 and 7 leave partial blocks waiting between calls, while 63, 64 and 65
        // straddle or match block boundaries. std::min trims the last piece.
        for (size_t step : {1u, 7u, 63u, 64u, 65u}) {
            uint32_t state[4], count[2];
            uint8_t buffer[64], digest[16];
            cms::Md5Start(state, count);
            for (size_t pos = 0; pos < total; pos += step)
                cms::Md5Absorb(state, count, buffer, data.data() + pos, std::min(step, total - pos));
            cms::Md5Finish(state, count, buffer, digest);
            EXPECT_EQ(hex(whole, 16), hex(digest, 16)) << total << " in steps of " << step;
        }
    }
}

TEST(Base64Text, Rfc4648VectorsAndCharacterValues)
{
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto &v : vectors) {
        const size_t n = strlen(v[0]);
        // Base64Size gives the encoded length including padding, without a terminator.
        ASSERT_EQ(cms::Base64Size(n), strlen(v[1]));
        char out[16];
        // Prefilling with x shows that Base64Encode writes exactly Base64Size bytes and nothing
        // after them.
        memset(out, 'x', sizeof out);
        cms::Base64Encode(v[0], n, out);
        EXPECT_EQ(std::string(v[1]), std::string(out, strlen(v[1])));
        EXPECT_EQ('x', out[strlen(v[1])]) << "no terminator";
    }
    // These three bytes make every 6-bit group 62 or 63, the last two alphabet entries.
    const uint8_t high[3] = {0xFB, 0xFF, 0xBF};
    char out[4];
    cms::Base64Encode(high, 3, out);
    EXPECT_EQ("+/+/", std::string(out, 4));
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) EXPECT_EQ(cms::Base64Value(alphabet[i]), i);
    // '=' has its own value, 128. Characters outside the standard alphabet, including the URL-safe
    // '-' and '_', give 64.
    EXPECT_EQ(cms::Base64Value('='), 128);
    for (char c : {'-', '_', ' ', '\0', '\x80'}) EXPECT_EQ(cms::Base64Value(c), 64) << int(c);
}

TEST(SecureRandom, FillsEveryByteAndDrawsDiffer)
{
    // Both buffers start zeroed, so a fill that stopped short would leave zero bytes at the end.
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(cms::SecureRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(cms::SecureRandomBytes(b.data(), b.size()));
    // The last 64 bytes all zero would mean a short fill (odds 2^-512 otherwise).
    EXPECT_TRUE(std::any_of(a.end() - 64, a.end(), [](uint8_t x) { return x != 0; }));
    // Two separate draws of 4096 bytes must differ.
    EXPECT_NE(a, b);
    // Two 32-bit draws are joined into 64 bits; an all-zero result has a 2^-64 chance.
    EXPECT_NE(cms::SecureRandom32() | (uint64_t)cms::SecureRandom32() << 32, 0u);
}

}  // namespace
