/*
 * Keeps op-code sets as bitmaps of up to four 32-bit words. It hands out two fixed sets by value,
 * sets or tests single bits, intersects two sets, and converts a set to and from its 20-byte
 * little-endian wire form. Bit lookups, merging and decoding pass the count through clamp_count,
 * so it never indexes past the four words.
 */
#include "av_opcodes.h"

#include <cstdio>
#include <cstring>

#include "byte_io.h"

namespace {

// Login, answers, media and resend packets, inner messages, IO-control.
constexpr AvOpCodeSet kVer1 = {4, {0x000307FBu, 0, 0, 0x00030000u}};
// The same plus the reset exchange (18, 19) and the login answer with op-codes (20).
constexpr AvOpCodeSet kCurrent = {4, {0x001F07FBu, 0, 0, 0x00030000u}};

// Limits a count to 0..kAvOpCodeWords for use as a word bound; -3 gives 0 and 9 gives 4.
int clamp_count(int32_t count)
{
    if (count < 0) return 0;
    return count > kAvOpCodeWords ? kAvOpCodeWords : count;
}

}  // namespace

int GetOpCodeSupportVer1(AvOpCodeSet *set)
{
    if (!set) return -1;
    *set = kVer1;
    return 0;
}

int GetOpCodeSupportCurrent(AvOpCodeSet *set)
{
    if (!set) return -1;
    *set = kCurrent;
    return 0;
}

int AddOpCodeSupport(AvOpCodeSet *set, unsigned opcode)
{
    if (!set) return -1;
    // Op-code n is bit n % 32 of word n / 32, so op-code 40 is bit 8 of word 1. A word at or past
    // the clamped count is refused, not added: a set with count 1 cannot take op-codes 32 and up.
    unsigned word = opcode / 32;
    if (word >= static_cast<unsigned>(clamp_count(set->count))) return -1;
    set->words[word] |= 1u << (opcode % 32);
    return 0;
}

int IsOpCodeSupported(const AvOpCodeSet *set, unsigned opcode)
{
    if (!set) return -1;
    unsigned word = opcode / 32;
    // A word beyond the count reads as unsupported (0), not as an error.
    if (word >= static_cast<unsigned>(clamp_count(set->count))) return 0;
    return static_cast<int>(set->words[word] & (1u << (opcode % 32)));
}

int MergeOpCodeSupport(const AvOpCodeSet *a, const AvOpCodeSet *b, AvOpCodeSet *out)
{
    if (!a || !b || !out) return -1;
    AvOpCodeSet merged{};
    // With the smaller count, a bit survives only when both sides hold its word and set it; the
    // words after the count stay zero.
    merged.count = clamp_count(a->count < b->count ? a->count : b->count);
    for (int i = 0; i < merged.count; ++i) merged.words[i] = a->words[i] & b->words[i];
    *out = merged;
    return 0;
}

void DumpOpCodeSupport(const AvOpCodeSet *set)
{
    if (!set) return;
    std::printf("%x%x%x%x\n", set->words[3], set->words[2], set->words[1], set->words[0]);
}

int av_opcodes_encode(uint8_t *buf, size_t size, const AvOpCodeSet &set)
{
    if (!buf || size < kAvOpCodeSetWireSize) return -1;
    // All four words are written whatever the count, so the wire form is always 20 bytes.
    cms::store_le32(buf, static_cast<uint32_t>(set.count));
    for (int i = 0; i < kAvOpCodeWords; ++i) cms::store_le32(buf + 4 + 4 * i, set.words[i]);
    return static_cast<int>(kAvOpCodeSetWireSize);
}

int av_opcodes_decode(const uint8_t *data, size_t size, AvOpCodeSet &set)
{
    if (!data || size < kAvOpCodeSetWireSize) return -1;
    AvOpCodeSet s{};
    // A negative or oversized announced count is clamped before it bounds the loop; the words
    // beyond it stay zero.
    s.count = clamp_count(static_cast<int32_t>(cms::load_le32(data)));
    for (int i = 0; i < s.count; ++i) s.words[i] = cms::load_le32(data + 4 + 4 * i);
    set = s;
    return 0;
}
