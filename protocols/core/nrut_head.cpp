/*
 * Builds and parses the 32-byte relay heads, whose words are written low byte first by put32 and
 * read back by get32. The relay key comes once from the setting, or from the built-in bytes when
 * the setting is absent or not 32 hex digits. A request hides the id by XORing its first word with
 * the nonce and enciphering the 16-byte block with myAes. NrutRequestId undoes both steps with the
 * same key.
 */
#include "nrut_head.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "util_aes.h"

namespace zentoa {

namespace {

const uint8_t kMark[4] = {'N', 'R', 'U', 'T'};
// Built-in relay key; the setting replaces it.
const uint8_t kDefaultKey[16] = {0x5a, 0x65, 0x6e, 0x74, 0x6f, 0x61, 0x2d, 0x6e,
                                 0x72, 0x75, 0x74, 0x2d, 0x6b, 0x65, 0x79, 0x31};

void put32(uint8_t *p, uint32_t v)
{
    // Example: 0x3001 is written as the bytes 01 30 00 00.
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Each pair of characters must parse fully as hex: "zz" stops strtol at the first character and
// the key is refused.
bool hexKey(const char *text, uint8_t *key)
{
    if (text == nullptr || strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end = nullptr;
        long v = strtol(pair, &end, 16);
        if (end != pair + 2) return false;
        key[i] = uint8_t(v);
    }
    return true;
}

}  // namespace

const uint8_t *NrutRelayKey()
{
    static uint8_t key[16];
    static std::once_flag once;
    // call_once makes the first caller's reading final; later changes to the setting are not seen.
    std::call_once(once, [] {
        if (!hexKey(getenv("ZENTOA_RELAY_KEY"), key)) memcpy(key, kDefaultKey, sizeof key);
    });
    return key;
}

bool NrutIsRelayMessage(const void *data, size_t size)
{
    return data != nullptr && size >= sizeof kMark && memcmp(data, kMark, sizeof kMark) == 0;
}

int NrutDecode(const void *data, size_t size, NrutHead &h)
{
    if (size < kNrutHeadSize || !NrutIsRelayMessage(data, size)) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    h.command = get32(p + 4);
    h.nonce = get32(p + 8);
    h.token1 = get32(p + 12);
    h.token2 = get32(p + 16);
    return 0;
}

void NrutEncodeRequest(uint8_t *out, uint32_t nonce, const char *id, const uint8_t *key)
{
    memset(out, 0, kNrutHeadSize);
    memcpy(out, kMark, 4);
    put32(out + 4, kNrutRequest);
    put32(out + 8, nonce);
    uint8_t block[16] = {};
    // At most 15 characters are taken, so byte 15 of the block stays zero; longer ids are cut to
    // 15.
    size_t n = id != nullptr ? strnlen(id, 15) : 0;
    memcpy(block, id, n);
    // Mixing in the nonce makes the same id encipher differently for each nonce.
    put32(block, get32(block) ^ nonce);
    myAes aes(16, key);
    aes.Cipher(block, out + 12);
}

void NrutEncodeTraffic(uint8_t *out, uint32_t nonce, uint32_t token1, uint32_t token2)
{
    memset(out, 0, kNrutHeadSize);
    memcpy(out, kMark, 4);
    put32(out + 4, kNrutTraffic);
    put32(out + 8, nonce);
    put32(out + 12, token1);
    put32(out + 16, token2);
}

void NrutEncodeAnswer(uint8_t *out, uint32_t token1, uint32_t token2)
{
    // The answer carries no nonce: bytes 8..11 stay zero from the memset.
    memset(out, 0, kNrutHeadSize);
    memcpy(out, kMark, 4);
    put32(out + 4, kNrutAnswer);
    put32(out + 12, token1);
    put32(out + 16, token2);
}

int NrutRequestId(const void *data, size_t size, const uint8_t *key, char *id)
{
    NrutHead h;
    // NrutDecode has already checked that at least 32 bytes exist, so the 16 enciphered bytes at
    // offset 12 can be read.
    if (NrutDecode(data, size, h) != 0 || h.command != kNrutRequest) return -1;
    uint8_t block[16];
    myAes aes(16, key);
    aes.InvCipher(static_cast<const uint8_t *>(data) + 12, block);
    put32(block, get32(block) ^ h.nonce);
    // The terminator is forced at byte 15 whatever the deciphered block holds.
    memcpy(id, block, 15);
    id[15] = '\0';
    return 0;
}

}  // namespace zentoa
