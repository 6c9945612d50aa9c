#ifndef CMS_AES_BLOCK_H
#define CMS_AES_BLOCK_H

// AES (FIPS-197) one 16-byte block at a time, with 128, 192 and 256-bit keys:
// the one cipher of the tree. Round keys are big-endian words (row 0 of a
// column in the top byte); decryption runs the equivalent inverse cipher on a
// schedule derived with AesInverseKeys.

#include <stddef.h>
#include <stdint.h>

namespace cms {

// Room for the round keys of the longest key (14 rounds).
constexpr int kAesMaxKeyWords = 60;

// The S-box, its inverse and the round constants (the first one zero).
extern const uint8_t kAesSbox[256];
extern const uint8_t kAesInvSbox[256];
extern const uint8_t kAesRcon[11][4];

// Expands a 16, 24 or 32-byte key into 4 * (rounds + 1) words. Answers the
// round count (10, 12 or 14), or -1 for a null key or another length.
int AesExpandKey(const uint8_t *key, size_t key_len, uint32_t enc[kAesMaxKeyWords]);

// The decryption schedule: the round keys in reverse order, the inner ones
// through the inverse mix-column.
void AesInverseKeys(const uint32_t *enc, int rounds, uint32_t dec[kAesMaxKeyWords]);

// One block; in and out may be the same buffer.
void AesEncryptBlock(const uint32_t *enc, int rounds, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(const uint32_t *dec, int rounds, const uint8_t in[16], uint8_t out[16]);

}  // namespace cms

#endif
