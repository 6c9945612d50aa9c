#ifndef CMS_MD5_DIGEST_H
#define CMS_MD5_DIGEST_H

// MD5 (RFC 1321): the one implementation of the tree. The state, the 64-bit
// bit count (low word first) and the 64-byte input block are passed apart, so
// callers keep them in whatever record layout their interface prescribes.

#include <stddef.h>
#include <stdint.h>

namespace cms {

// The initial chaining words and a zero count.
void Md5Start(uint32_t state[4], uint32_t count[2]);
// The compression of one 64-byte block into state.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
// Absorbs length bytes; the partial block waits in buffer.
void Md5Absorb(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], const void *data, size_t length);
// Pads, absorbs the bit count and writes the 16-byte digest. state, count and
// buffer are spent afterwards.
void Md5Finish(uint32_t state[4], uint32_t count[2], uint8_t buffer[64], uint8_t digest[16]);
// The digest of one string of bytes.
void Md5(const void *data, size_t length, uint8_t digest[16]);
// The digest as 32 hexadecimal digits and a terminator (out: 33 bytes).
void Md5Hex(const uint8_t digest[16], char out[33], bool upper);

}  // namespace cms

#endif
