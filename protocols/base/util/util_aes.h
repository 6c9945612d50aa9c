#ifndef ZENTOA_UTIL_AES_H
#define ZENTOA_UTIL_AES_H

// AES (FIPS-197), one 16-byte block per call, over the tree's one cipher.

#include "aes_block.h"

class myAes {
public:
    // No key given: an all-zero AES-128 key, so the object is always defined.
    myAes();
    // keyLen: 16, 24 or 32 bytes; other lengths fall back to the zero AES-128 key.
    myAes(int keyLen, const unsigned char *key);
    virtual ~myAes();

    int Cipher(const unsigned char *in, unsigned char *out);
    int InvCipher(const unsigned char *in, unsigned char *out);

    static constexpr const unsigned char (&Sbox)[256] = cms::kAesSbox;
    static constexpr const unsigned char (&iSbox)[256] = cms::kAesInvSbox;
    static constexpr const unsigned char (&Rcon)[11][4] = cms::kAesRcon;

private:
    void SetNbNkNr(int keyLen);
    void KeyExpansion();
    // The round keys as the cipher's words.
    void ScheduleWords(uint32_t words[cms::kAesMaxKeyWords]) const;

    unsigned char State[4][4];
    int Nb;
    int Nk;
    int Nr;
    unsigned char key[32];
    unsigned char w[240];  // key schedule, 4 bytes per word
};

#endif
