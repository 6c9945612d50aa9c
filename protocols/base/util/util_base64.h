#ifndef ZENTOA_UTIL_BASE64_H
#define ZENTOA_UTIL_BASE64_H

#include <stddef.h>

// Base64 (RFC 4648, standard alphabet, '=' padding) and a quoted-printable decoder.

// Answers the encoded length 4 * ((length + 2) / 3), or -1 when out is too
// small or length negative. The text is terminated when out has room for it.
int BASE64_encode(const void *src, int length, void *out, int outSize);
// Answers the bytes written; -1 for a negative length or when out is smaller
// than length * 3 / 4. Decoding stops at the first character outside the
// alphabet.
int BASE64_decode(const void *src, int length, void *out, int outSize);
// 0..63, 128 for '=', 64 for any other character.
int DecodeByte(char c);
int QuotedPrintableDecode(char *text);

#endif
