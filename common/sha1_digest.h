/*
 * Computes SHA-1 in one call. Sha1 compresses the input's whole 64-byte blocks where they lie,
 * then builds the padded tail in a local buffer and compresses it as one or two more blocks.
 */
#ifndef CMS_SHA1_DIGEST_H
#define CMS_SHA1_DIGEST_H

// SHA-1 (FIPS 180-4), header-only: the WebSocket accept value of every
// WebSocket server and client of the tree.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "byte_io.h"

namespace cms {

// The 80-round compression of one 64-byte block into state.
inline void Sha1Compress(uint32_t state[5], const uint8_t block[64])
{
    // n is 1, 5 or 30 here, so neither shift is by 32.
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    // The message schedule expands the 16 big-endian words to 80.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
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
        // Only b is rotated as it moves into c.
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

inline void Sha1(const void *data, size_t length, uint8_t digest[20])
{
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t whole = length / 64 * 64;
    for (size_t i = 0; i < whole; i += 64) Sha1Compress(state, p + i);
    // Padding: 0x80, zeros, then the bit length as 64-bit big-endian.
    uint8_t tail[128] = {0};
    // rest is 0..63. The tail buffer stays zero beyond it, which supplies the zero padding.
    size_t rest = length - whole;
    if (rest > 0) memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    // Example: a rest of 55 puts 0x80 at 55 and the length at 56..63, one block. A rest of 56
    // leaves no room for the 8 length bytes, so a second block holds them at 120..127.
    size_t tailLength = rest < 56 ? 64 : 128;
    store_be64(tail + tailLength - 8, static_cast<uint64_t>(length) * 8);
    for (size_t i = 0; i < tailLength; i += 64) Sha1Compress(state, tail + i);
    for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, state[i]);
}

}  // namespace cms

#endif
