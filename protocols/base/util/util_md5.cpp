/*
 * Keeps the classic MD5_CTX interface on top of cms MD5 routines that work directly on the
 * context's state, bit count and buffer. Callers run MD5Init, then any number of MD5Update calls,
 * then MD5Final.
 */
#include "util_md5.h"

#include <string.h>

#include "byte_io.h"
#include "md5_digest.h"

void MD5Init(MD5_CTX *ctx)
{
    cms::Md5Start(ctx->state, ctx->count);
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void MD5Encode(unsigned char *out, const uint32_t *in, unsigned len)
{
    // Only whole 32-bit words are converted, least significant byte first; a len of 7 converts one
    // word.
    for (unsigned i = 0; i < len / 4; ++i) cms::store_le32(out + 4 * i, in[i]);
}

void MD5Decode(uint32_t *out, const unsigned char *in, unsigned len)
{
    for (unsigned i = 0; i < len / 4; ++i) out[i] = cms::load_le32(in + 4 * i);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) { cms::Md5Transform(state, block); }

void MD5Update(MD5_CTX *ctx, const void *input, unsigned long length)
{
    cms::Md5Absorb(ctx->state, ctx->count, ctx->buffer, input, length);
}

void MD5Final(MD5_CTX *ctx, unsigned char digest[16])
{
    cms::Md5Finish(ctx->state, ctx->count, ctx->buffer, digest);
    // The context is cleared, so it must be initialised again before reuse.
    memset(ctx, 0, sizeof *ctx);
}

int MD52String(const unsigned char digest[16], char *out, unsigned long size)
{
    // Answers 16 on every path; when size is under 33, out is left all zero.
    if (out == nullptr) return 16;
    memset(out, 0, size);
    if (size < 33) return 16;
    cms::Md5Hex(digest, out, true);
    return 16;
}
