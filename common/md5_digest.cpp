/*
 * Implements MD5 as a streaming digest. Md5Start sets the chaining words and the count, and
 * Md5Absorb feeds bytes, compressing each filled 64-byte block with Md5Transform and keeping the
 * remainder in the caller's buffer. Md5Finish then pads and writes the digest. The byte offset
 * inside the buffer is not stored anywhere but recovered from the bit count, so count and buffer
 * must travel together between calls. Md5 runs the three steps over one string, and Md5Hex renders
 * a digest as text.
 */
#include "md5_digest.h"

#include <string.h>

#include "byte_io.h"

namespace {

// n is between 4 and 23 here, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and the sine-derived constants.
const int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                        14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                        4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

namespace cms {

void Md5Start(uint32_t state[4], uint32_t count[2])
{
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void Md5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    // Message words are read little-endian.
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each group of 16 steps has its own mixing function and its own order of message words.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // Rotates the four words: b takes the new mixed value, and the old d, c and b move into a,
        // d and c.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Absorb(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], const void *data, size_t length)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // The number of bytes already waiting in buffer: the byte count modulo 64, taken from the bit
    // count.
    size_t index = (count[0] >> 3) & 0x3F;
    // The count is updated in 64 bits so a carry out of the low word reaches the high word.
    const uint64_t bits = (static_cast<uint64_t>(count[1]) << 32 | count[0]) + (static_cast<uint64_t>(length) << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);
    const size_t part = 64 - index;
    size_t i = 0;
    // Example: 60 bytes waiting and a length of 10 give a part of 4. Those 4 bytes complete the
    // buffered block, no whole block follows, and the last 6 bytes wait at offset 0. Whole blocks
    // are compressed straight from the input without copying.
    if (length >= part) {
        memcpy(buffer + index, in, part);
        Md5Transform(state, buffer);
        for (i = part; i + 63 < length; i += 64) Md5Transform(state, in + i);
        index = 0;
    }
    // When length is below part, nothing is compressed and the bytes are appended at index.
    if (length > i) memcpy(buffer + index, in + i, length - i);
}

void Md5Finish(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], uint8_t digest[16])
{
    static const uint8_t kPadding[64] = {0x80};
    uint8_t bits[8];
    // The length is captured before padding, since absorbing the padding advances count.
    store_le32(bits, count[0]);
    store_le32(bits + 4, count[1]);
    const size_t index = (count[0] >> 3) & 0x3F;
    // Brings the byte count to 56 modulo 64 so the 8 length bytes end a block: 55 waiting bytes
    // take 1 padding byte (just 0x80), 56 take 64. pad is always 1..64, within kPadding.
    const size_t pad = index < 56 ? 56 - index : 120 - index;
    Md5Absorb(state, count, buffer, kPadding, pad);
    Md5Absorb(state, count, buffer, bits, 8);
    // Digest words are written little-endian, state[0] first.
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state[i]);
}

void Md5(const void *data, size_t length, uint8_t digest[16])
{
    uint32_t state[4], count[2];
    uint8_t buffer[64];
    Md5Start(state, count);
    Md5Absorb(state, count, buffer, data, length);
    Md5Finish(state, count, buffer, digest);
}

void Md5Hex(const uint8_t digest[16], char out[33], bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The high nibble comes first.
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
}

}  // namespace cms
