// AES (FIPS-197) with 128, 192 and 256-bit keys, one block at a time, and
// the electronic-code-book mode that the keyed sessions use.

#include <string.h>

#include "kestrix.h"
#include "zolt_keyed.h"

namespace {

uint8_t gSbox[256], gInvSbox[256];
// Products by the inverse mix-column factors 9, 11, 13 and 14.
uint8_t gMul9[256], gMul11[256], gMul13[256], gMul14[256];
bool gTablesReady = false;

uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

uint8_t mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

uint8_t rotl8(uint8_t x, int s) { return (uint8_t)((x << s) | (x >> (8 - s))); }

// The S-box from its definition: the multiplicative inverse in GF(2^8)
// followed by the affine map. Built once; the result is a constant table.
void buildTables()
{
    if (gTablesReady) return;
    uint8_t p = 1, q = 1;
    do {
        p = (uint8_t)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));  // p * 3
        q ^= (uint8_t)(q << 1);                                 // q / 3
        q ^= (uint8_t)(q << 2);
        q ^= (uint8_t)(q << 4);
        if (q & 0x80) q ^= 0x09;
        uint8_t s = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
        gSbox[p] = s;
    } while (p != 1);
    gSbox[0] = 0x63;
    for (int i = 0; i < 256; ++i) {
        gInvSbox[gSbox[i]] = (uint8_t)i;
        gMul9[i] = mul((uint8_t)i, 9);
        gMul11[i] = mul((uint8_t)i, 11);
        gMul13[i] = mul((uint8_t)i, 13);
        gMul14[i] = mul((uint8_t)i, 14);
    }
    gTablesReady = true;
}

struct TablesInit {
    TablesInit() { buildTables(); }
} gTablesInit;

uint32_t subWord(uint32_t w)
{
    return (uint32_t)gSbox[w >> 24] << 24 | (uint32_t)gSbox[(w >> 16) & 0xff] << 16 |
           (uint32_t)gSbox[(w >> 8) & 0xff] << 8 | gSbox[w & 0xff];
}

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace

namespace {

// Round tables: the S-box with the (inverse) mix-column factors folded in,
// one per row of a column word (big-endian: row 0 in the top byte).
uint32_t gTe[4][256], gTd[4][256];

uint32_t ror8(uint32_t w, int n) { return (w >> (8 * n)) | (w << (32 - 8 * n)); }

bool gRoundTablesReady = false;

void buildRoundTables()
{
    if (gRoundTablesReady) return;
    buildTables();
    {
        for (int x = 0; x < 256; ++x) {
            const uint8_t s = gSbox[x], i = gInvSbox[x];
            const uint32_t te =
                (uint32_t)xtime(s) << 24 | (uint32_t)s << 16 | (uint32_t)s << 8 | (uint8_t)(xtime(s) ^ s);
            const uint32_t td =
                (uint32_t)gMul14[i] << 24 | (uint32_t)gMul9[i] << 16 | (uint32_t)gMul13[i] << 8 | gMul11[i];
            for (int r = 0; r < 4; ++r) {
                gTe[r][x] = r ? ror8(te, r) : te;
                gTd[r][x] = r ? ror8(td, r) : td;
            }
        }
    }
    gRoundTablesReady = true;
}

struct RoundTablesInit {
    RoundTablesInit() { buildRoundTables(); }
} gRoundTablesInit;

uint32_t sub4(const uint8_t *box, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (uint32_t)box[a >> 24] << 24 | (uint32_t)box[(b >> 16) & 0xff] << 16 | (uint32_t)box[(c >> 8) & 0xff] << 8 |
           box[d & 0xff];
}

}  // namespace

void AesEncBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16])
{
    const uint32_t *k = ctx->enc_keys;
    uint32_t s0 = load_be32(in) ^ k[0], s1 = load_be32(in + 4) ^ k[1], s2 = load_be32(in + 8) ^ k[2],
             s3 = load_be32(in + 12) ^ k[3];
    for (int round = 1; round < ctx->rounds; ++round) {
        k += 4;
        const uint32_t t0 =
            gTe[0][s0 >> 24] ^ gTe[1][(s1 >> 16) & 0xff] ^ gTe[2][(s2 >> 8) & 0xff] ^ gTe[3][s3 & 0xff] ^ k[0];
        const uint32_t t1 =
            gTe[0][s1 >> 24] ^ gTe[1][(s2 >> 16) & 0xff] ^ gTe[2][(s3 >> 8) & 0xff] ^ gTe[3][s0 & 0xff] ^ k[1];
        const uint32_t t2 =
            gTe[0][s2 >> 24] ^ gTe[1][(s3 >> 16) & 0xff] ^ gTe[2][(s0 >> 8) & 0xff] ^ gTe[3][s1 & 0xff] ^ k[2];
        const uint32_t t3 =
            gTe[0][s3 >> 24] ^ gTe[1][(s0 >> 16) & 0xff] ^ gTe[2][(s1 >> 8) & 0xff] ^ gTe[3][s2 & 0xff] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    k += 4;
    store_be32(out, sub4(gSbox, s0, s1, s2, s3) ^ k[0]);
    store_be32(out + 4, sub4(gSbox, s1, s2, s3, s0) ^ k[1]);
    store_be32(out + 8, sub4(gSbox, s2, s3, s0, s1) ^ k[2]);
    store_be32(out + 12, sub4(gSbox, s3, s0, s1, s2) ^ k[3]);
}

// The equivalent inverse cipher: the decryption schedule holds the round
// keys in reverse order, the inner ones through the inverse mix-column
// (AesGenKeySched).
void AesDecBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16])
{
    const uint32_t *k = ctx->dec_keys;
    uint32_t s0 = load_be32(in) ^ k[0], s1 = load_be32(in + 4) ^ k[1], s2 = load_be32(in + 8) ^ k[2],
             s3 = load_be32(in + 12) ^ k[3];
    for (int round = 1; round < ctx->rounds; ++round) {
        k += 4;
        const uint32_t t0 =
            gTd[0][s0 >> 24] ^ gTd[1][(s3 >> 16) & 0xff] ^ gTd[2][(s2 >> 8) & 0xff] ^ gTd[3][s1 & 0xff] ^ k[0];
        const uint32_t t1 =
            gTd[0][s1 >> 24] ^ gTd[1][(s0 >> 16) & 0xff] ^ gTd[2][(s3 >> 8) & 0xff] ^ gTd[3][s2 & 0xff] ^ k[1];
        const uint32_t t2 =
            gTd[0][s2 >> 24] ^ gTd[1][(s1 >> 16) & 0xff] ^ gTd[2][(s0 >> 8) & 0xff] ^ gTd[3][s3 & 0xff] ^ k[2];
        const uint32_t t3 =
            gTd[0][s3 >> 24] ^ gTd[1][(s2 >> 16) & 0xff] ^ gTd[2][(s1 >> 8) & 0xff] ^ gTd[3][s0 & 0xff] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    k += 4;
    store_be32(out, sub4(gInvSbox, s0, s3, s2, s1) ^ k[0]);
    store_be32(out + 4, sub4(gInvSbox, s1, s0, s3, s2) ^ k[1]);
    store_be32(out + 8, sub4(gInvSbox, s2, s1, s0, s3) ^ k[2]);
    store_be32(out + 12, sub4(gInvSbox, s3, s2, s1, s0) ^ k[3]);
}

void AesGenKeySched(ZoltAesCtx *ctx)
{
    const int words = 4 * (ctx->rounds + 1);
    for (int round = 0; round <= ctx->rounds; ++round)
        for (int c = 0; c < 4; ++c) {
            uint32_t w = ctx->enc_keys[words - 4 * (round + 1) + c];
            if (round != 0 && round != ctx->rounds)  // inverse mix-column of the inner keys
                w = gTd[0][gSbox[w >> 24]] ^ gTd[1][gSbox[(w >> 16) & 0xff]] ^ gTd[2][gSbox[(w >> 8) & 0xff]] ^
                    gTd[3][gSbox[w & 0xff]];
            ctx->dec_keys[4 * round + c] = w;
        }
}

int AesCtxIni(ZoltAesCtx *ctx, const uint8_t *iv, const uint8_t *key, int key_len, int mode)
{
    if (!ctx || !key || (key_len != 16 && key_len != 24 && key_len != 32)) return -1;
    buildRoundTables();
    const int nk = key_len / 4;
    ctx->rounds = nk + 6;
    const int words = 4 * (ctx->rounds + 1);
    for (int i = 0; i < nk; ++i) ctx->enc_keys[i] = load_be32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint32_t t = ctx->enc_keys[i - 1];
        if (i % nk == 0) {
            t = subWord((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        ctx->enc_keys[i] = ctx->enc_keys[i - nk] ^ t;
    }
    AesGenKeySched(ctx);
    if (iv)
        for (int i = 0; i < 4; ++i) ctx->iv[i] = load_be32(iv + 4 * i);
    ctx->mode = (uint8_t)mode;
    return 0;
}

namespace {

int crypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length, bool enc)
{
    if (!ctx || !in || !out || length < 0 || length % 16 != 0) return -1;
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
