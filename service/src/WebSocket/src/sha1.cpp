/*
 * Computes a SHA-1 digest of one whole buffer in a single call. Each full 64-byte block goes
 * straight through compress, which updates the five-word state in place. The remaining bytes are
 * then padded into one or two final blocks. The state is written out big-endian as the 20-byte
 * digest.
 */
#include "sha1.h"

#include <cstring>

#include "byte_io.h"

namespace {

// Called here only with counts of 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 80-round step: the block's 16 big-endian words are expanded to 80, mixed into working
// copies, and then added back into h.
void compress(uint32_t h[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = cms::load_be32(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1(uint8_t digest[20], const void *data, size_t length)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = length;
    while (left >= 64) {
        compress(h, p);
        p += 64;
        left -= 64;
    }

    // Padding: 0x80, zeros, then the bit length as 64-bit big-endian.
    uint8_t tail[128] = {0};
    if (left)
        memcpy(tail, p, left);
    tail[left] = 0x80;
    // The padding byte plus the 8-byte length must fit after the data. With left = 55, 0x80 sits
    // at 55 and the length at 56..63, which is one block. With left = 56 there is no room, so a
    // second block carries the length.
    size_t tailLen = left < 56 ? 64 : 128;
    // The padding needs the message length in bits; for example, 3 bytes give 24.
    uint64_t bits = (uint64_t)length * 8;
    cms::store_be64(tail + tailLen - 8, bits);
    compress(h, tail);
    if (tailLen == 128)
        compress(h, tail + 64);

    for (int i = 0; i < 5; ++i)
        cms::store_be32(digest + 4 * i, h[i]);
}
