// Scrambler: exact inverse for every datagram size, partial mode, and the
// constants pinned by golden bytes (peers must share them).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kestrix.h"
#include "zolt_packet_header.h"
#include "zolt_scramble.h"

namespace {

// Seeds a Mersenne Twister with the caller's seed so each length gets reproducible input; each
// byte keeps only the low 8 bits of a 32-bit draw.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

TEST(Scramble, RoundTripEveryLengthWholeAndPartial)
{
    // The bound is inclusive, so both the empty message and a full ZOLT_MAX_DATAGRAM are checked,
    // each with count equal to the whole length and with the partial size.
    for (size_t len = 0; len <= ZOLT_MAX_DATAGRAM; ++len) {
        std::vector<uint8_t> msg = randomBytes(len, (uint32_t)len);
        for (size_t count : {len, (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES}) {
            // Both buffers are one byte longer than the message and pre-filled with different
            // sentinels, so any write past len changes s[len] or back[len].
            std::vector<uint8_t> s(len + 1, 0xEE), back(len + 1, 0xDD);
            TransCodePartial(msg.data(), s.data(), len, count);
            ReverseTransCodePartial(s.data(), back.data(), len, count);
            ASSERT_TRUE(std::equal(msg.begin(), msg.end(), back.begin())) << "len " << len << " count " << count;
            // Nothing is written past the message.
            ASSERT_EQ(s[len], 0xEE);
            ASSERT_EQ(back[len], 0xDD);
            // Bytes from count on pass unchanged in both directions.
            for (size_t i = count; i < len; ++i) ASSERT_EQ(s[i], msg[i]) << len << "/" << i;
            // The scrambled part really changes (a 16-byte block of
            // random input cannot survive unchanged).
            if (std::min(len, count) >= 16) {
                ASSERT_FALSE(std::equal(msg.begin(), msg.begin() + 16, s.begin()));
            }
        }
    }
}

// Where the CPU offers a faster form it must give the portable form's bytes.
TEST(Scramble, FastFormMatchesPortableFormEveryLength)
{
    for (size_t len = 0; len <= ZOLT_MAX_DATAGRAM; ++len) {
        std::vector<uint8_t> msg = randomBytes(len, (uint32_t)(len * 31 + 5));
        for (size_t count : {len, (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES, (size_t)48}) {
            std::vector<uint8_t> fast(len), generic(len), back_fast(len), back_generic(len);
            TransCodePartial(msg.data(), fast.data(), len, count);
            // Both directions run on the same unscrambled msg rather than as a round trip, so each
            // direction's fast output is compared against its own portable output.
            ReverseTransCodePartial(msg.data(), back_fast.data(), len, count);
            zolt_ScrambleUseGeneric(true);
            TransCodePartial(msg.data(), generic.data(), len, count);
            ReverseTransCodePartial(msg.data(), back_generic.data(), len, count);
            // Switched back before the asserts, because a failing ASSERT returns from the test and
            // would otherwise leave the portable form selected for later tests.
            zolt_ScrambleUseGeneric(false);
            ASSERT_EQ(generic, fast) << "len " << len << " count " << count;
            ASSERT_EQ(back_generic, back_fast) << "len " << len << " count " << count;
        }
    }
}

TEST(Scramble, InPlaceMatchesSeparateBuffers)
{
    std::vector<uint8_t> msg = randomBytes(333, 7), out(333), inplace = msg;
    TransCodePartial(msg.data(), out.data(), msg.size(), 64);
    // Passing the same pointer as input and output checks that the transform copes with aliasing
    // and gives the same bytes as separate buffers.
    TransCodePartial(inplace.data(), inplace.data(), inplace.size(), 64);
    EXPECT_EQ(out, inplace);
    ReverseTransCodePartial(inplace.data(), inplace.data(), inplace.size(), 64);
    EXPECT_EQ(msg, inplace);
}

TEST(Scramble, GoldenBytesPinTheConstants)
{
    uint8_t m[36], o[36];
    // The input is i*7+1 taken modulo 256, for example m[0]=1, m[1]=8 and m[35]=246.
    for (int i = 0; i < 36; ++i) m[i] = (uint8_t)(i * 7 + 1);
    TransCodePartial(m, o, 36, 36);
    const uint8_t golden[36] = {
        0x2c, 0x45, 0x0f, 0xba, 0xb4, 0x5a, 0xa6, 0xfd, 0x13, 0x70, 0x47, 0x72, 0x2a, 0x1a, 0x67, 0xc3, 0x8d, 0xf5,
        0x9f, 0x6a, 0xbd, 0xdd, 0x65, 0xbf, 0x83, 0xe0, 0x97, 0x93, 0x16, 0x36, 0x43, 0xe7, 0x9c, 0x82, 0xaa, 0x8d,
    };
    EXPECT_EQ(0, memcmp(o, golden, sizeof golden));
    // An 8-byte tail: XOR with the key text, then the self-inverse order.
    const uint8_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t tail_golden[8] = {0x6f, 0x77, 0x2b, 0x7f, 0x67, 0x4a, 0x70, 0x70};
    uint8_t u[8];
    TransCodePartial(t, u, 8, 8);
    EXPECT_EQ(0, memcmp(u, tail_golden, 8));
}

TEST(Scramble, ShortMessageInPartialModeIsScrambledWhole)
{
    std::vector<uint8_t> msg = randomBytes(20, 3), partial(20), whole(20);
    // A count of 64 is larger than the 20-byte length, so partial mode must scramble the whole
    // message, the same as count 20.
    TransCodePartial(msg.data(), partial.data(), 20, 64);
    TransCodePartial(msg.data(), whole.data(), 20, 20);
    EXPECT_EQ(partial, whole);
}

TEST(Scramble, HeaderThenPayloadUndoesOnePass)
{
    // The receiver unscrambles the header block, then the payload by itself.
    for (size_t len : {16u, 17u, 64u, 80u, 200u, 1416u}) {
        for (bool partial : {false, true}) {
            std::vector<uint8_t> msg = randomBytes(len, (uint32_t)len), s(len);
            // In partial mode the sender scrambles the first 64 bytes in one pass, and the
            // receiver undoes them as 16 header bytes plus 48 payload bytes; for len 200 the
            // payload pass covers 48 of its 184 bytes.
            size_t count = partial ? 64 : len;
            TransCodePartial(msg.data(), s.data(), len, count);
            ReverseTransCodePartial(s.data(), s.data(), 16, 16);
            ReverseTransCodePartial(s.data() + 16, s.data() + 16, len - 16, partial ? 48 : len - 16);
            EXPECT_EQ(msg, s) << len << " partial " << partial;
        }
    }
}

TEST(Scramble, GatesRunOnlyWithTheGuard)
{
    std::vector<uint8_t> msg = randomBytes(100, 9), out(100, 0), back(100, 0);
    // Any guard value other than ZOLT_CALL_GUARD leaves the output untouched, so it stays all
    // zeros.
    Luffy(msg.data(), out.data(), 100, 100, ZOLT_CALL_GUARD + 1);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0));
    Luffy(msg.data(), out.data(), 100, 100, ZOLT_CALL_GUARD);
    EXPECT_NE(out, msg);
    // A guard of 0 likewise writes nothing, while the guarded call below turns Luffy's output back
    // into msg.
    Zoro(out.data(), back.data(), 100, 100, 0);
    EXPECT_EQ(back, std::vector<uint8_t>(100, 0));
    Zoro(out.data(), back.data(), 100, 100, ZOLT_CALL_GUARD);
    EXPECT_EQ(back, msg);
}

}  // namespace
