#include "zolt_scramble.h"

#include <string.h>

#include "byte_io.h"

namespace {

// Constants of the transform. Both ends must share them; changing any of
// them breaks interoperability (a golden-bytes test pins them).
const uint8_t kKeyText[16] = {'K', 'e', 's', 't', 'r', 'i', 'x', '#',
                              'v', '7', 'Q', 'm', '2', '!', 'z', 'P'};
const unsigned kRotIn[4] = {5, 11, 19, 27};
const unsigned kRotOut[4] = {13, 7, 29, 3};
// out[i] = in[kPerm16[i]]
const uint8_t kPerm16[16] = {7, 12, 1, 14, 3, 8, 15, 0, 10, 5, 13, 2, 9, 4, 11, 6};
// Self-inverse permutations of the short tails.
const uint8_t kPerm2[2] = {1, 0};
const uint8_t kPerm4[4] = {2, 3, 0, 1};
const uint8_t kPerm8[8] = {5, 4, 7, 6, 1, 0, 3, 2};

using cms::load_le32;
using cms::store_le32;

inline uint32_t rotl(uint32_t v, unsigned r) { return (v << r) | (v >> (32 - r)); }
inline uint32_t rotr(uint32_t v, unsigned r) { return (v >> r) | (v << (32 - r)); }

void scrambleBlock(const uint8_t *in, uint8_t *out) {
    uint8_t a[16], b[16];
    for (int i = 0; i < 4; ++i)
        store_le32(a + 4 * i, rotl(load_le32(in + 4 * i), kRotIn[i]) ^ load_le32(kKeyText + 4 * i));
    for (int i = 0; i < 16; ++i) b[i] = a[kPerm16[i]];
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, rotl(load_le32(b + 4 * i), kRotOut[i]));
}

void unscrambleBlock(const uint8_t *in, uint8_t *out) {
    uint8_t a[16], b[16];
    for (int i = 0; i < 4; ++i) store_le32(b + 4 * i, rotr(load_le32(in + 4 * i), kRotOut[i]));
    for (int i = 0; i < 16; ++i) a[kPerm16[i]] = b[i];
    for (int i = 0; i < 4; ++i)
        store_le32(out + 4 * i, rotr(load_le32(a + 4 * i) ^ load_le32(kKeyText + 4 * i), kRotIn[i]));
}

const uint8_t *tailPerm(size_t n) {
    switch (n) {
    case 2: return kPerm2;
    case 4: return kPerm4;
    case 8: return kPerm8;
    default: return nullptr;
    }
}

void permuteTail(uint8_t *t, size_t n) {
    const uint8_t *p = tailPerm(n);
    if (!p) return;
    uint8_t tmp[16];
    for (size_t i = 0; i < n; ++i) tmp[i] = t[p[i]];
    memcpy(t, tmp, n);
}

void transform(const uint8_t *src, uint8_t *dst, size_t length, size_t count, bool forward) {
    if (length == 0) return;
    if (length < count) count = length;
    if (count < length && src != dst) memmove(dst + count, src + count, length - count);
    size_t off = 0;
    for (; off + 16 <= count; off += 16) {
        if (forward)
            scrambleBlock(src + off, dst + off);
        else
            unscrambleBlock(src + off, dst + off);
    }
    size_t n = count - off;
    if (n == 0) return;
    uint8_t t[16];
    memcpy(t, src + off, n);
    if (forward) {
        for (size_t i = 0; i < n; ++i) t[i] ^= kKeyText[i];
        permuteTail(t, n);
    } else {
        permuteTail(t, n);
        for (size_t i = 0; i < n; ++i) t[i] ^= kKeyText[i];
    }
    memcpy(dst + off, t, n);
}

}  // namespace

void TransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count) {
    transform(src, dst, length, count, true);
}

void ReverseTransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count) {
    transform(src, dst, length, count, false);
}
