#ifndef AV_OPCODES_H
#define AV_OPCODES_H

#include <cstddef>
#include <cstdint>

// Op-code set: which AV packet types an end understands. 20 bytes, and the
// same 20 bytes on the wire (little-endian):
//
//   off size field
//    0  i32  count     meaningful words that follow (at most 4)
//    4  u32  words[0]  op-codes 0..31   (op-code n is bit n % 32 of word n / 32)
//    8  u32  words[1]  op-codes 32..63
//   12  u32  words[2]  op-codes 64..95
//   16  u32  words[3]  op-codes 96..127
struct AvOpCodeSet {
    int32_t count;
    uint32_t words[4];
};

constexpr int kAvOpCodeWords = 4;
constexpr size_t kAvOpCodeSetWireSize = 20;

// The fixed sets: what an older peer understands, and what we understand.
int GetOpCodeSupportVer1(AvOpCodeSet *set);
int GetOpCodeSupportCurrent(AvOpCodeSet *set);

// Sets an op-code's bit; -1 for a null set or one whose count does not reach
// the op-code's word.
int AddOpCodeSupport(AvOpCodeSet *set, unsigned opcode);

// The op-code's bit masked out of its word (non-zero when supported), 0 when
// the word lies beyond the set's count, -1 for a null set.
int IsOpCodeSupported(const AvOpCodeSet *set, unsigned opcode);

// out := a AND b over the smaller of the two counts.
int MergeOpCodeSupport(const AvOpCodeSet *a, const AvOpCodeSet *b, AvOpCodeSet *out);

// Prints words 3..0 in hexadecimal without separators.
void DumpOpCodeSupport(const AvOpCodeSet *set);

// Wire form. Decoding keeps at most four words and never a negative count, so
// a peer that announces more words than we hold cannot make us read past the set.
int av_opcodes_encode(uint8_t *buf, size_t size, const AvOpCodeSet &set);
int av_opcodes_decode(const uint8_t *data, size_t size, AvOpCodeSet &set);

#endif
