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

// Multiplies by x in GF(2^8): shifts left, and when the top bit falls out it folds it back with
// 0x1b, the low byte of the AES reduction polynomial.
uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add product in GF(2^8): each set bit of b adds the matching doubling of a, so mul(a,
// 9) is xtime(xtime(xtime(a))) ^ a.
uint8_t mul(uint8_t a, uint8_t b) {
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
void buildTables() {
    if (gTablesReady) return;
    // p steps through every nonzero element as powers of 3 while q is kept as the inverse of p, so
    // each nonzero p gets S-box(inverse of p) once, and the loop ends when p returns to 1.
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
    // Zero has no inverse and the loop never visits it; its entry is the affine constant alone.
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

// Fills the tables during static initialisation, so blocks can be ciphered before any AesCtxIni;
// the later buildTables calls return at once on gTablesReady.
struct TablesInit {
    TablesInit() { buildTables(); }
} gTablesInit;

uint32_t subWord(uint32_t w) {
    return (uint32_t)gSbox[w >> 24] << 24 | (uint32_t)gSbox[(w >> 16) & 0xff] << 16 |
           (uint32_t)gSbox[(w >> 8) & 0xff] << 8 | gSbox[w & 0xff];
}

uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Round-key word c goes into column c with its most significant byte in row 0, matching load_be32
// on the key bytes.
void addRoundKey(uint8_t s[16], const uint32_t *k) {
    for (int c = 0; c < 4; ++c) {
        uint8_t w[4];
        store_be32(w, k[c]);
        for (int r = 0; r < 4; ++r) s[4 * c + r] ^= w[r];
    }
}

// The forward mix needs only factors 2 and 3 (xtime and xtime ^ a); the inverse factors 9 to 14
// come from the tables so that each product is one lookup.
void mixColumn(uint8_t *col, bool inverse) {
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    if (!inverse) {
        col[0] = (uint8_t)(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
        col[1] = (uint8_t)(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
        col[2] = (uint8_t)(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
        col[3] = (uint8_t)(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
    } else {
        col[0] = (uint8_t)(gMul14[a0] ^ gMul11[a1] ^ gMul13[a2] ^ gMul9[a3]);
        col[1] = (uint8_t)(gMul9[a0] ^ gMul14[a1] ^ gMul11[a2] ^ gMul13[a3]);
        col[2] = (uint8_t)(gMul13[a0] ^ gMul9[a1] ^ gMul14[a2] ^ gMul11[a3]);
        col[3] = (uint8_t)(gMul11[a0] ^ gMul13[a1] ^ gMul9[a2] ^ gMul14[a3]);
    }
}

// State byte (row r, column c) sits at s[4c + r], as the input bytes do.
void shiftRows(uint8_t s[16], bool inverse) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            // Row r moves left by r: for r = 1 the new column 0 takes old column 1, and the
            // inverse takes old column 3.
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            t[4 * c + r] = s[4 * from + r];
        }
    memcpy(s, t, 16);
}

}  // namespace

void AesEncBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    addRoundKey(s, ctx->enc_keys);
    // 10, 12 or 14 rounds by key size; the last round leaves out MixColumns.
    for (int round = 1; round <= ctx->rounds; ++round) {
        for (uint8_t &b : s) b = gSbox[b];
        shiftRows(s, false);
        if (round != ctx->rounds)
            for (int c = 0; c < 4; ++c) mixColumn(s + 4 * c, false);
        addRoundKey(s, ctx->enc_keys + 4 * round);
    }
    memcpy(out, s, 16);
}

// The inverse cipher walks the decryption schedule, which holds the round
// keys in reverse order (AesGenKeySched).
void AesDecBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    addRoundKey(s, ctx->dec_keys);
    for (int round = 1; round <= ctx->rounds; ++round) {
        shiftRows(s, true);
        for (uint8_t &b : s) b = gInvSbox[b];
        addRoundKey(s, ctx->dec_keys + 4 * round);
        if (round != ctx->rounds)
            for (int c = 0; c < 4; ++c) mixColumn(s + 4 * c, true);
    }
    memcpy(out, s, 16);
}

void AesGenKeySched(ZoltAesCtx *ctx) {
    const int words = 4 * (ctx->rounds + 1);
    for (int round = 0; round <= ctx->rounds; ++round)
        for (int c = 0; c < 4; ++c)
            ctx->dec_keys[4 * round + c] = ctx->enc_keys[words - 4 * (round + 1) + c];
}

int AesCtxIni(ZoltAesCtx *ctx, const uint8_t *iv, const uint8_t *key, int key_len, int mode) {
    if (!ctx || !key || (key_len != 16 && key_len != 24 && key_len != 32)) return -1;
    buildTables();
    // Key words 4, 6 or 8 give 10, 12 or 14 rounds.
    const int nk = key_len / 4;
    ctx->rounds = nk + 6;
    const int words = 4 * (ctx->rounds + 1);
    for (int i = 0; i < nk; ++i) ctx->enc_keys[i] = load_be32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint32_t t = ctx->enc_keys[i - 1];
        // Every nk-th word is rotated, put through the S-box and XORed with rcon, which is doubled
        // each time: 1, 2, 4 and so on.
        if (i % nk == 0) {
            t = subWord((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        ctx->enc_keys[i] = ctx->enc_keys[i - nk] ^ t;
    }
    AesGenKeySched(ctx);
    // Without an IV, ctx->iv keeps its earlier contents.
    if (iv)
        for (int i = 0; i < 4; ++i) ctx->iv[i] = load_be32(iv + 4 * i);
    ctx->mode = (uint8_t)mode;
    return 0;
}

namespace {

int crypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length, bool enc) {
    // Rejects null pointers and negative lengths or lengths that are not a multiple of 16 with -1;
    // length 0 returns 0 and writes nothing. Each block is copied before it is ciphered, so in and
    // out may be the same buffer.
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

int AesEncrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length) {
    return crypt(ctx, in, out, length, true);
}

int AesDecrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length) {
    return crypt(ctx, in, out, length, false);
}
