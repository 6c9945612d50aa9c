#ifndef ZENTOA_UTIL_MD5_H
#define ZENTOA_UTIL_MD5_H

// MD5 (RFC 1321) over a caller-owned context.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t count[2];  // bit count, low word first
    uint32_t state[4];
    unsigned char buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *input, unsigned long length);
void MD5Final(MD5_CTX *ctx, unsigned char digest[16]);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void MD5Encode(unsigned char *out, const uint32_t *in, unsigned len);
void MD5Decode(uint32_t *out, const unsigned char *in, unsigned len);
// 32 upper-case hex digits and a terminator; out must hold 33 bytes. Answers 16.
int MD52String(const unsigned char digest[16], char *out, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif
