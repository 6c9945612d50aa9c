/*
 * Checks the op-code support sets: the fixed version-1 and current sets, merging, adding, the
 * 20-byte wire form, the word exchange and the dump. Each helper below fills a fresh set through
 * its getter so every test starts from the same contents. A set carries a count and four 32-bit
 * words, and the count limits which words take part in lookups, merges, adds and exchanges. Calls
 * given a null set return -1.
 */
#include <gtest/gtest.h>

#include "avapi.h"
#include "av_opcodes.h"

namespace {

AvOpCodeSet ver1()
{
    AvOpCodeSet s;
    GetOpCodeSupportVer1(&s);
    return s;
}
AvOpCodeSet current()
{
    AvOpCodeSet s;
    GetOpCodeSupportCurrent(&s);
    return s;
}

TEST(OpCodeSets, FixedSetsListExactlyTheirPacketTypes)
{
    // The exact version-1 list. The current set is this list plus 18, 19 and 20. Every op code
    // below 128 is checked, so any extra bit in either set fails.
    const unsigned v1_ops[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 112, 113};
    AvOpCodeSet v1 = ver1(), cur = current();
    for (unsigned op = 0; op < 128; ++op) {
        bool in_v1 = false;
        for (unsigned o : v1_ops) in_v1 |= (o == op);
        bool in_cur = in_v1 || op == 18 || op == 19 || op == 20;
        EXPECT_EQ(IsOpCodeSupported(&v1, op) != 0, in_v1) << "op " << op;
        EXPECT_EQ(IsOpCodeSupported(&cur, op) != 0, in_cur) << "op " << op;
    }
    // Resetting a peer's buffers needs op-code 18 on the peer's side.
    EXPECT_EQ(IsOpCodeSupported(&v1, 18), 0);
    EXPECT_NE(IsOpCodeSupported(&cur, 18), 0);
}

TEST(OpCodeSets, MergeKeepsWhatBothSidesUnderstand)
{
    AvOpCodeSet a = current(), b = ver1(), out;
    ASSERT_EQ(MergeOpCodeSupport(&a, &b, &out), 0);
    AvOpCodeSet v1 = ver1();
    EXPECT_EQ(out.count, v1.count);
    // Merging the current set with version 1 must give exactly version 1, in the count and in all
    // four words.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.words[i], v1.words[i]);

    // The smaller count wins and words beyond it are cleared.
    AvOpCodeSet shortset = current();
    // A count of 1 leaves only word 0, op codes 0 to 31, in use.
    shortset.count = 1;
    ASSERT_EQ(MergeOpCodeSupport(&a, &shortset, &a), 0);  // out may alias an input
    EXPECT_EQ(a.count, 1);
    // Word 0 of the current set: bits 0, 1, 3 to 10 and 16 to 20, matching the list checked above.
    EXPECT_EQ(a.words[0], 0x001F07FBu);
    EXPECT_EQ(a.words[3], 0u);
    EXPECT_EQ(IsOpCodeSupported(&a, 112), 0);  // word 3 lies beyond the count
    EXPECT_EQ(MergeOpCodeSupport(nullptr, &b, &out), -1);
}

TEST(OpCodeSets, AddRespectsTheCount)
{
    AvOpCodeSet s = ver1();
    EXPECT_EQ(AddOpCodeSupport(&s, 18), 0);
    EXPECT_NE(IsOpCodeSupported(&s, 18), 0);
    AvOpCodeSet before = s;
    // 128 needs a fifth word, so the add is refused and the set stays unchanged byte for byte.
    EXPECT_EQ(AddOpCodeSupport(&s, 128), -1);
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    s.count = 2;
    // Op 64 lies in word 2, which a count of 2 excludes.
    EXPECT_EQ(AddOpCodeSupport(&s, 64), -1);
    EXPECT_EQ(AddOpCodeSupport(nullptr, 1), -1);
    EXPECT_EQ(IsOpCodeSupported(nullptr, 1), -1);
    EXPECT_EQ(GetOpCodeSupportVer1(nullptr), -1);
}

TEST(OpCodeSets, WireFormKeepsAtMostFourWords)
{
    uint8_t wire[20];
    ASSERT_EQ(av_opcodes_encode(wire, sizeof wire, current()), 20);
    // The first four bytes hold the count in little-endian order, which the loop below rewrites.
    // The four words follow.
    const uint8_t golden[20] = {4, 0, 0, 0, 0xFB, 0x07, 0x1F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x03, 0x00};
    EXPECT_EQ(memcmp(wire, golden, 20), 0);

    struct {
        uint32_t count_on_wire;
        int32_t stored;
    } cases[] = {{7, 4}, {4, 4}, {2, 2}, {0, 0}, {0xFFFFFFFFu, 0}};
    for (auto c : cases) {
        uint8_t w[20];
        memcpy(w, golden, 20);
        w[0] = uint8_t(c.count_on_wire);
        w[1] = uint8_t(c.count_on_wire >> 8);
        w[2] = uint8_t(c.count_on_wire >> 16);
        w[3] = uint8_t(c.count_on_wire >> 24);
        AvOpCodeSet s;
        ASSERT_EQ(av_opcodes_decode(w, 20, s), 0);
        EXPECT_EQ(s.count, c.stored) << c.count_on_wire;
        EXPECT_EQ(IsOpCodeSupported(&s, 112) != 0, c.stored == 4);
    }
    AvOpCodeSet s;
    EXPECT_EQ(av_opcodes_decode(wire, 19, s), -1);
    EXPECT_EQ(av_opcodes_encode(wire, 19, current()), -1);
}

TEST(OpCodeSets, ExchangeCopiesOnlyTheMeaningfulWords)
{
    AvOpCodeSet in = current(), out{};
    // The count is copied as given, but at most four words are exchanged.
    in.count = 7;  // claims more words than a set has
    ASSERT_EQ(OpCodeBigEndianExchange(&in, &out), 0);
    EXPECT_EQ(out.count, 7);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.words[i], in.words[i]);
    in.count = 1;
    AvOpCodeSet out2{};
    out2.words[1] = 0xAA;
    ASSERT_EQ(OpCodeBigEndianExchange(&in, &out2), 0);
    EXPECT_EQ(out2.words[0], in.words[0]);
    // With count 1 only word 0 is written, so the marker in word 1 survives.
    EXPECT_EQ(out2.words[1], 0xAAu);
    EXPECT_EQ(OpCodeBigEndianExchange(nullptr, &out), -1);
    EXPECT_EQ(OpCodeBigEndianExchange(&in, nullptr), -1);
}

TEST(OpCodeSets, DumpPrintsHighWordFirst)
{
    testing::internal::CaptureStdout();
    AvOpCodeSet s = current();
    DumpOpCodeSupport(&s);
    // The expected string fixes the word order and the hex format of the dump.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "30000001f07fb\n");
}

}  // namespace
