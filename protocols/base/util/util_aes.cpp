/*
 * Wraps single-block AES around the shared cms cipher routines. The constructor picks the round
 * counts from the key length and expands the key once into the byte array w, stored big-endian.
 * Each Cipher or InvCipher call turns w back into words for one 16-byte block. Temporary
 * schedules, and in the destructor w and key, are zeroed through a volatile pointer so the stores
 * cannot be dropped as dead.
 */
#include "util_aes.h"

#include <string.h>

#include "byte_io.h"

namespace {

void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

myAes::myAes()
{
    memset(State, 0, sizeof State);
    // Gives Nk = 4 and Nr = 10, so 44 schedule words; a 32-byte key gives Nk 8, Nr 14 and 60
    // words, filling all 240 bytes of w.
    SetNbNkNr(16);
    memset(key, 0, sizeof key);
    KeyExpansion();
}

myAes::myAes(int keyLen, const unsigned char *k)
{
    if ((keyLen != 16 && keyLen != 24 && keyLen != 32) || k == nullptr) keyLen = 16, k = nullptr;
    memset(State, 0, sizeof State);
    SetNbNkNr(keyLen);
    memset(key, 0, sizeof key);
    if (k != nullptr) memcpy(key, k, static_cast<size_t>(keyLen));
    KeyExpansion();
}

myAes::~myAes()
{
    // Round keys are secrets.
    wipe(w, sizeof w);
    wipe(key, sizeof key);
}

void myAes::SetNbNkNr(int keyLen)
{
    Nb = 4;
    Nk = keyLen / 4;
    Nr = Nk + 6;
}

void myAes::KeyExpansion()
{
    uint32_t words[cms::kAesMaxKeyWords];
    memset(w, 0, sizeof w);
    cms::AesExpandKey(key, static_cast<size_t>(4 * Nk), words);
    // Only the Nb * (Nr + 1) words the key length needs are written; the rest of w stays zero from
    // the memset.
    for (int i = 0; i < Nb * (Nr + 1); ++i) cms::store_be32(w + 4 * i, words[i]);
    wipe(words, sizeof words);
}

void myAes::ScheduleWords(uint32_t words[cms::kAesMaxKeyWords]) const
{
    for (int i = 0; i < Nb * (Nr + 1); ++i) words[i] = cms::load_be32(w + 4 * i);
}

int myAes::Cipher(const unsigned char *in, unsigned char *out)
{
    uint32_t enc[cms::kAesMaxKeyWords];
    ScheduleWords(enc);
    cms::AesEncryptBlock(enc, Nr, in, out);
    wipe(enc, sizeof enc);
    return 16;
}

int myAes::InvCipher(const unsigned char *in, unsigned char *out)
{
    uint32_t enc[cms::kAesMaxKeyWords], dec[cms::kAesMaxKeyWords];
    ScheduleWords(enc);
    // The decryption schedule is rebuilt from the encryption one on every call, so w is the only
    // schedule kept between calls.
    cms::AesInverseKeys(enc, Nr, dec);
    cms::AesDecryptBlock(dec, Nr, in, out);
    wipe(enc, sizeof enc);
    wipe(dec, sizeof dec);
    return 16;
}
