#ifndef ZENTOA_UTIL_AES_H
#define ZENTOA_UTIL_AES_H

// AES (FIPS-197), one 16-byte block per call.

class myAes {
public:
    // No key given: an all-zero AES-128 key, so the object is always defined.
    myAes();
    // keyLen: 16, 24 or 32 bytes; other lengths fall back to the zero AES-128 key.
    myAes(int keyLen, const unsigned char *key);
    virtual ~myAes();

    int Cipher(const unsigned char *in, unsigned char *out);
    int InvCipher(const unsigned char *in, unsigned char *out);

    static const unsigned char Sbox[256];
    static const unsigned char iSbox[256];
    static const unsigned char Rcon[11][4];

private:
    void SetNbNkNr(int keyLen);
    void KeyExpansion();
    void AddRoundKey(int round);
    void SubBytes();
    void ShiftRows();
    void MixColumns();
    void InvShiftRows();
    void InvSubBytes();
    void InvMixColumns();
    static void RotWord(unsigned char *w);
    static void SubWord(unsigned char *w);
    static unsigned char gfmultby01(unsigned char b);
    static unsigned char gfmultby02(unsigned char b);
    static unsigned char gfmultby03(unsigned char b);
    static unsigned char gfmultby09(unsigned char b);
    static unsigned char gfmultby0b(unsigned char b);
    static unsigned char gfmultby0d(unsigned char b);
    static unsigned char gfmultby0e(unsigned char b);

    unsigned char State[4][4];
    int Nb;
    int Nk;
    int Nr;
    unsigned char key[32];
    unsigned char w[240];
};

#endif
