/*
 * Packs each group of up to three bytes into a 24-bit value and emits it as four six-bit alphabet
 * characters, writing '=' for the bytes the last group lacks.
 */
#include "base64_text.h"

#include <stdint.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace cms {

void Base64Encode(const void *data, size_t length, char *out)
{
    const uint8_t *in = static_cast<const uint8_t *>(data);
    // For example 4D 61 gives v = 0x4D6100, whose six-bit groups 19, 22, 4 yield TWE=.
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < length) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < length) v |= in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = i + 2 < length ? kAlphabet[v & 63] : '=';
    }
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 128;
    return 64;
}

}  // namespace cms
