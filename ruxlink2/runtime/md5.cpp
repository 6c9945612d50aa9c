#include "md5.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

namespace {

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CMD5Checksum::CMD5Checksum()
{
    memset(buffer_, 0, sizeof(buffer_));
    count_[0] = count_[1] = 0;
    md5_[0] = 0x67452301;
    md5_[1] = 0xefcdab89;
    md5_[2] = 0x98badcfe;
    md5_[3] = 0x10325476;
}

void CMD5Checksum::BYTETOULONG(uint32_t *out, const unsigned char *in, unsigned int len)
{
    assert(len % 4 == 0 && "nLength % 4 == 0");
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

void CMD5Checksum::ULONGTOBYTE(unsigned char *out, const uint32_t *in, unsigned int len)
{
    assert(len % 4 == 0 && "nLength % 4 == 0");
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i]);
        out[j + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[j + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[j + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

void CMD5Checksum::Transform(const unsigned char block[64])
{
    uint32_t a = md5_[0], b = md5_[1], c = md5_[2], d = md5_[3];
    uint32_t x[16];
    BYTETOULONG(x, block, 64);
    static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    static const uint32_t T[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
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
        f += a + T[i] + x[g];
        a = d;
        d = c;
        c = b;
        b += RotateLeft(f, S[round][i % 4]);
    }
    md5_[0] += a;
    md5_[1] += b;
    md5_[2] += c;
    md5_[3] += d;
}

void CMD5Checksum::Update(const unsigned char *data, unsigned int len)
{
    unsigned int index = (count_[0] >> 3) & 0x3F;
    uint32_t bits = len << 3;
    if ((count_[0] += bits) < bits) count_[1]++;
    count_[1] += len >> 29;
    unsigned int part = 64 - index;
    unsigned int i = 0;
    if (len >= part) {
        memcpy(buffer_ + index, data, part);
        Transform(buffer_);
        for (i = part; i + 63 < len; i += 64) Transform(data + i);
        index = 0;
    }
    if (len > i) memcpy(buffer_ + index, data + i, len - i);
}

std::string CMD5Checksum::Final()
{
    unsigned char bits[8];
    ULONGTOBYTE(bits, count_, 8);
    unsigned int index = (count_[0] >> 3) & 0x3F;
    unsigned int pad = index < 56 ? 56 - index : 120 - index;
    unsigned char padding[64];
    memset(padding, 0, sizeof(padding));
    padding[0] = 0x80;
    Update(padding, pad);
    Update(bits, 8);
    unsigned char digest[16];
    ULONGTOBYTE(digest, md5_, 16);
    char text[33];
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

std::string CMD5Checksum::GetMD5(const unsigned char *data, unsigned int len)
{
    CMD5Checksum md5;
    md5.Update(data, len);
    return md5.Final();
}
