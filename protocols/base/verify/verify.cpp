/*
 * Decodes a verify string into a user and a password. The steps are Base64 decoding, AES-128
 * decryption of each whole 16-byte block with the key from verifyKey, URL decoding, then splitting
 * on '&'. Both working buffers are Buffer objects, so on every return path they are zeroed, passed
 * to g_verifyReleaseHook if one is set, and freed.
 */
#include "verify.h"

#include <stdlib.h>
#include <string.h>

#include "util_aes.h"
#include "util_base64.h"
#include "util_url_converter.h"
#include "verify_internal.h"

void (*zentoa::g_verifyReleaseHook)(const unsigned char *, size_t) = nullptr;

namespace {

const size_t kFieldMax = 63;  // callers pass 64-byte buffers

void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key from the setting, else the build's key assembled at run time.
void verifyKey(unsigned char key[16])
{
    // The setting is used only when it is exactly 32 valid hex digits; anything else falls back to
    // the built-in key.
    const char *hex = getenv(ZENTOA_VERIFY_KEY_ENV);
    if (hex != nullptr && strlen(hex) == 32) {
        bool ok = true;
        for (int i = 0; i < 16 && ok; ++i) {
            int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            key[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        if (ok) return;
    }
    static const unsigned char part[4] = {0x5a, 0x3c, 0x96, 0xe1};
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(part[i % 4] ^ (i * 0x1d));
}

struct Buffer {
    unsigned char *p = nullptr;
    size_t n = 0;
    ~Buffer()
    {
        if (p == nullptr) return;
        wipe(p, n);  // decoded credentials
        // The hook sees the buffer after it was zeroed.
        if (zentoa::g_verifyReleaseHook != nullptr) zentoa::g_verifyReleaseHook(p, n);
        free(p);
    }
};

}  // namespace

int VerifyDecode(const char *verify, char *user, char *password)
{
    if (verify == nullptr || user == nullptr || password == nullptr) return -1;
    size_t len = strlen(verify);
    // The upper bound keeps 2 * len within int for BASE64_decode.
    if (len == 0 || len > 0x3FFFFFFF) return -1;
    Buffer decoded;
    // Twice the text length exceeds the len * 3 / 4 that BASE64_decode requires of its output.
    decoded.n = 2 * len;
    decoded.p = static_cast<unsigned char *>(calloc(decoded.n, 1));
    if (decoded.p == nullptr) return -1;
    int got = BASE64_decode(verify, static_cast<int>(len), decoded.p, static_cast<int>(decoded.n));
    if (got <= 0) return -1;

    unsigned char key[16];
    verifyKey(key);
    myAes aes(16, key);
    // myAes keeps its own expanded schedule, so the local key can be cleared at once.
    wipe(key, sizeof key);

    size_t blocks = static_cast<size_t>(got) / 16;  // a trailing partial block is dropped
    Buffer plain;
    // The extra zeroed byte makes sure strlen stops inside the buffer.
    plain.n = blocks * 16 + 1;
    plain.p = static_cast<unsigned char *>(calloc(plain.n, 1));
    if (plain.p == nullptr) return -1;
    for (size_t b = 0; b < blocks; ++b) aes.InvCipher(decoded.p + 16 * b, plain.p + 16 * b);

    char *text = reinterpret_cast<char *>(plain.p);
    url_decode(text, strlen(text));

    char *fields[3];
    char *cursor = text;
    // Exactly three '&' must be found. fields[0], the text before the first one, is not used, and
    // whatever follows the third is dropped.
    for (int i = 0; i < 3; ++i) {
        char *amp = strchr(cursor, '&');
        if (amp == nullptr) return -1;
        *amp = '\0';
        fields[i] = cursor;
        cursor = amp + 1;
    }
    // Both lengths are checked before either copy, so on failure user and password stay untouched.
    if (strlen(fields[1]) > kFieldMax || strlen(fields[2]) > kFieldMax) return -1;
    strcpy(user, fields[1]);
    strcpy(password, fields[2]);
    return 0;
}
