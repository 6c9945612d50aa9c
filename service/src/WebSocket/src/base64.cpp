/*
 * Encodes bytes as standard base64, with '=' padding, into a buffer the caller supplies, and
 * writes no terminating NUL. A null or too small buffer makes it a sizing call: it answers the
 * size needed and writes nothing. A length too large to size answers 0.
 */
#include "base64.h"

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64(char *out, size_t capacity, const void *data, size_t length)
{
    // Past this length, (length + 2) / 3 * 4 would wrap around, so 0 is answered rather than a
    // wrong small size.
    if (length > (SIZE_MAX / 4) * 3 - 2) return 0;  // the size itself would not fit a size_t
    // Four characters for each started group of three bytes; for example, 5 bytes need (7 / 3) * 4
    // = 8 characters. Empty input needs 0 and gets 0.
    size_t need = (length + 2) / 3 * 4;
    if (out == nullptr || capacity < need) return need;

    const uint8_t *in = static_cast<const uint8_t *>(data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One or two leftover bytes give a padded group; for example, the single byte 'M' (0x4D) gives
    // indices 19 and 16, so "TQ==".
    if (i < length) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < length) v |= (uint32_t)in[i + 1] << 8;
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}
