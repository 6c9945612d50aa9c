/*
 * Reversibly scrambles the first count bytes of a buffer and copies the rest unchanged. Full
 * 16-byte blocks get a round of word rotations, a key XOR, a byte permutation and more rotations;
 * the tail shorter than a block is only XORed with the key and, at 2, 4 or 8 bytes, permuted. The
 * block step is a portable loop or an AVX2 version chosen once from the CPU, and both must give
 * the same bytes.
 */
#include "zolt_scramble.h"

#include <string.h>

#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "byte_io.h"

namespace {

// Constants of the transform. Both ends must share them; changing any of
// them breaks interoperability (a golden-bytes test pins them).
const uint8_t kKeyText[16] = {'K', 'e', 's', 't', 'r', 'i', 'x', '#', 'v', '7', 'Q', 'm', '2', '!', 'z', 'P'};
// Rotation amounts must stay in 1-31, as rotl and rotr shift by 32 minus r; the AVX2 constants
// repeat these values by hand and must match.
const unsigned kRotIn[4] = {5, 11, 19, 27};
const unsigned kRotOut[4] = {13, 7, 29, 3};
// out[i] = in[kPerm16[i]]
const uint8_t kPerm16[16] = {7, 12, 1, 14, 3, 8, 15, 0, 10, 5, 13, 2, 9, 4, 11, 6};
// Self-inverse permutations of the short tails.
const uint8_t kPerm2[2] = {1, 0};
// Each tail table swaps pairs of positions, so applying it twice restores the bytes, which lets
// the same permuteTail serve both directions.
const uint8_t kPerm4[4] = {2, 3, 0, 1};
const uint8_t kPerm8[8] = {5, 4, 7, 6, 1, 0, 3, 2};

using cms::load_le32;
using cms::store_le32;

inline uint32_t rotl(uint32_t v, unsigned r) { return (v << r) | (v >> (32 - r)); }
inline uint32_t rotr(uint32_t v, unsigned r) { return (v >> r) | (v << (32 - r)); }

// Forward round on one 16-byte block: rotate each little-endian word left by its kRotIn amount and
// XOR the key word, move bytes by kPerm16, then rotate each word left by its kRotOut amount.
void scrambleBlock(const uint8_t *in, uint8_t *out)
{
    uint8_t a[16], b[16];
    for (int i = 0; i < 4; ++i)
        store_le32(a + 4 * i, rotl(load_le32(in + 4 * i), kRotIn[i]) ^ load_le32(kKeyText + 4 * i));
    for (int i = 0; i < 16; ++i) b[i] = a[kPerm16[i]];
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, rotl(load_le32(b + 4 * i), kRotOut[i]));
}

// Undoes scrambleBlock step by step in reverse order; the permutation is inverted by writing to
// a[kPerm16[i]] instead of reading from it.
void unscrambleBlock(const uint8_t *in, uint8_t *out)
{
    uint8_t a[16], b[16];
    for (int i = 0; i < 4; ++i) store_le32(b + 4 * i, rotr(load_le32(in + 4 * i), kRotOut[i]));
    for (int i = 0; i < 16; ++i) a[kPerm16[i]] = b[i];
    for (int i = 0; i < 4; ++i)
        store_le32(out + 4 * i, rotr(load_le32(a + 4 * i) ^ load_le32(kKeyText + 4 * i), kRotIn[i]));
}

const uint8_t *tailPerm(size_t n)
{
    switch (n) {
    case 2: return kPerm2;
    case 4: return kPerm4;
    case 8: return kPerm8;
    default: return nullptr;
    }
}

void permuteTail(uint8_t *t, size_t n)
{
    const uint8_t *p = tailPerm(n);
    if (!p) return;
    uint8_t tmp[16];
    for (size_t i = 0; i < n; ++i) tmp[i] = t[p[i]];
    memcpy(t, tmp, n);
}

typedef void (*BlockRun)(const uint8_t *src, uint8_t *dst, size_t blocks);

void scrambleBlocksGeneric(const uint8_t *src, uint8_t *dst, size_t blocks)
{
    for (size_t i = 0; i < blocks; ++i) scrambleBlock(src + 16 * i, dst + 16 * i);
}

void unscrambleBlocksGeneric(const uint8_t *src, uint8_t *dst, size_t blocks)
{
    for (size_t i = 0; i < blocks; ++i) unscrambleBlock(src + 16 * i, dst + 16 * i);
}

#if defined(__x86_64__)
// The same transform on two blocks at a time: the four lanes of a block are
// its four little-endian words, each rotated by its own amount, and the byte
// permutation is one shuffle. Chosen at run time where the CPU has AVX2.
#define ZOLT_AVX2 __attribute__((target("avx2")))

struct Avx2Constants {
    __m256i rot_in, rot_in_rest, rot_out, rot_out_rest, key, perm, inv_perm;
};

ZOLT_AVX2 Avx2Constants avx2Constants()
{
    Avx2Constants c;
    uint8_t inv[16];
    // inv is the inverse of kPerm16, so shuffling with it undoes the forward byte move.
    for (int i = 0; i < 16; ++i) inv[kPerm16[i]] = (uint8_t)i;
    c.rot_in = _mm256_setr_epi32(5, 11, 19, 27, 5, 11, 19, 27);
    c.rot_in_rest = _mm256_sub_epi32(_mm256_set1_epi32(32), c.rot_in);
    c.rot_out = _mm256_setr_epi32(13, 7, 29, 3, 13, 7, 29, 3);
    c.rot_out_rest = _mm256_sub_epi32(_mm256_set1_epi32(32), c.rot_out);
    __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kKeyText));
    __m128i perm = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kPerm16));
    __m128i invp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(inv));
    // Broadcasting to both 128-bit lanes works because the byte shuffle only moves bytes within
    // each lane, so each lane permutes its own block.
    c.key = _mm256_broadcastsi128_si256(key);
    c.perm = _mm256_broadcastsi128_si256(perm);
    c.inv_perm = _mm256_broadcastsi128_si256(invp);
    return c;
}

// Rotates each 32-bit lane left by r, given rest equal to 32 minus r; swapping r and rest rotates
// right instead.
ZOLT_AVX2 inline __m256i rotlv(__m256i v, __m256i r, __m256i rest)
{
    return _mm256_or_si256(_mm256_sllv_epi32(v, r), _mm256_srlv_epi32(v, rest));
}

ZOLT_AVX2 inline __m128i rotlv(__m128i v, __m256i r, __m256i rest)
{
    return _mm_or_si128(_mm_sllv_epi32(v, _mm256_castsi256_si128(r)), _mm_srlv_epi32(v, _mm256_castsi256_si128(rest)));
}

ZOLT_AVX2 void scrambleBlocksAvx2(const uint8_t *src, uint8_t *dst, size_t blocks)
{
    // The constants are built once, on first call, by the function-local static.
    static const Avx2Constants c = avx2Constants();
    size_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 16 * i));
        v = _mm256_xor_si256(rotlv(v, c.rot_in, c.rot_in_rest), c.key);
        v = _mm256_shuffle_epi8(v, c.perm);
        v = rotlv(v, c.rot_out, c.rot_out_rest);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 16 * i), v);
    }
    // An odd last block is done with 128-bit operations on the low lane of the constants.
    if (i < blocks) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * i));
        v = _mm_xor_si128(rotlv(v, c.rot_in, c.rot_in_rest), _mm256_castsi256_si128(c.key));
        v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(c.perm));
        v = rotlv(v, c.rot_out, c.rot_out_rest);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * i), v);
    }
}

ZOLT_AVX2 void unscrambleBlocksAvx2(const uint8_t *src, uint8_t *dst, size_t blocks)
{
    static const Avx2Constants c = avx2Constants();
    size_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 16 * i));
        v = rotlv(v, c.rot_out_rest, c.rot_out);  // rotate right by the out amounts
        v = _mm256_shuffle_epi8(v, c.inv_perm);
        v = rotlv(_mm256_xor_si256(v, c.key), c.rot_in_rest, c.rot_in);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 16 * i), v);
    }
    if (i < blocks) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * i));
        v = rotlv(v, c.rot_out_rest, c.rot_out);
        v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(c.inv_perm));
        v = rotlv(_mm_xor_si128(v, _mm256_castsi256_si128(c.key)), c.rot_in_rest, c.rot_in);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * i), v);
    }
}

bool haveAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
bool haveAvx2() { return false; }
#endif

std::atomic<bool> gUseGeneric{false};

BlockRun blockRun(bool forward)
{
    // CPU detection runs once, while the generic switch is read on each call, so
    // zolt_ScrambleUseGeneric affects later calls.
    static const bool avx2 = haveAvx2();
#if defined(__x86_64__)
    if (avx2 && !gUseGeneric.load(std::memory_order_relaxed))
        return forward ? scrambleBlocksAvx2 : unscrambleBlocksAvx2;
#endif
    (void)avx2;
    return forward ? scrambleBlocksGeneric : unscrambleBlocksGeneric;
}

void transform(const uint8_t *src, uint8_t *dst, size_t length, size_t count, bool forward)
{
    if (length == 0) return;
    // count is clamped to length; bytes past count are copied unchanged, and for in-place calls
    // they are simply left alone.
    if (length < count) count = length;
    if (count < length && src != dst) memmove(dst + count, src + count, length - count);
    // Example: count 37 gives two blocks (32 bytes) and a 5-byte tail that is only keyed; count 40
    // leaves an 8-byte tail that is keyed and permuted.
    size_t blocks = count / 16;
    blockRun(forward)(src, dst, blocks);
    size_t off = blocks * 16;
    size_t n = count - off;
    if (n == 0) return;
    uint8_t t[16];
    memcpy(t, src + off, n);
    // The tail is keyed then permuted forward and permuted then keyed in reverse, so the two
    // directions undo each other.
    if (forward) {
        for (size_t i = 0; i < n; ++i) t[i] ^= kKeyText[i];
        permuteTail(t, n);
    } else {
        permuteTail(t, n);
        for (size_t i = 0; i < n; ++i) t[i] ^= kKeyText[i];
    }
    memcpy(dst + off, t, n);
}

}  // namespace

void TransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count)
{
    transform(src, dst, length, count, true);
}

void ReverseTransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count)
{
    transform(src, dst, length, count, false);
}

void zolt_ScrambleUseGeneric(bool on) { gUseGeneric = on; }
