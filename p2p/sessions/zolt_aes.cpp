// The library's AES interface over the tree's one cipher: 128, 192 and
// 256-bit keys, and the electronic-code-book mode that the keyed sessions use.

#include "aes_block.h"
#include "byte_io.h"
#include "kestrix.h"
#include "zolt_keyed.h"

void AesEncBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16])
{
    cms::AesEncryptBlock(ctx->enc_keys, ctx->rounds, in, out);
}

void AesDecBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16])
{
    cms::AesDecryptBlock(ctx->dec_keys, ctx->rounds, in, out);
}

void AesGenKeySched(ZoltAesCtx *ctx) { cms::AesInverseKeys(ctx->enc_keys, ctx->rounds, ctx->dec_keys); }

int AesCtxIni(ZoltAesCtx *ctx, const uint8_t *iv, const uint8_t *key, int key_len, int mode)
{
    // A negative length is refused before key expansion.
    if (!ctx || key_len < 0) return -1;
    // The expansion answers the round count, or a negative value for an unsupported key length.
    const int rounds = cms::AesExpandKey(key, static_cast<size_t>(key_len), ctx->enc_keys);
    if (rounds < 0) return -1;
    ctx->rounds = rounds;
    // The decryption schedule is derived from the encryption keys just expanded, so it must follow
    // them.
    AesGenKeySched(ctx);
    // The IV is loaded as four big-endian words only when given; otherwise the context keeps its
    // old IV.
    if (iv)
        for (int i = 0; i < 4; ++i) ctx->iv[i] = cms::load_be32(iv + 4 * i);
    ctx->mode = static_cast<uint8_t>(mode);
    return 0;
}

namespace {

int crypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length, bool enc)
{
    // Only whole 16-byte blocks are taken; a length of 0 gives 0 and touches nothing.
    if (!ctx || !in || !out || length < 0 || length % 16 != 0) return -1;
    // Each block is processed on its own with no chaining (electronic code book), so the stored IV
    // and mode play no part.
    for (int i = 0; i < length; i += 16) {
        if (enc)
            AesEncBlk(ctx, in + i, out + i);
        else
            AesDecBlk(ctx, in + i, out + i);
    }
    return length;
}

}  // namespace

int AesEncrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length)
{
    return crypt(ctx, in, out, length, true);
}

int AesDecrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length)
{
    return crypt(ctx, in, out, length, false);
}
