/*
 * Converts between raw bytes and form-style URL encoding. url_encode allocates a zero-filled
 * buffer of 3 * length + 1 bytes, enough when every byte becomes %XX, so its result is always
 * terminated. url_decode rewrites the text in place, and its write position never runs ahead of
 * its read position.
 */
#include "util_url_converter.h"

#include <ctype.h>
#include <stdlib.h>

static const char hexchars[] = "0123456789ABCDEF";

char *url_encode(const char *text, size_t length, size_t *outLength)
{
    if (text == nullptr) return nullptr;
    char *out = static_cast<char *>(calloc(3 * length + 1, 1));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') {
            *w++ = '+';
        } else if (c == '-' || c == '.' || c == '_' || (c < 128 && isalnum(c))) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hexchars[c >> 4];
            *w++ = hexchars[c & 15];
        }
    }
    if (outLength != nullptr) *outLength = static_cast<size_t>(w - out);
    return out;
}

int Xxcode_htoi(const char *two)
{
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        int c = tolower(static_cast<unsigned char>(two[i]));
        // Assumes both characters are hex digits; "2f" gives 2 * 16 + 15 = 47.
        v = v * 16 + (isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return v;
}

size_t url_decode(char *text, size_t length)
{
    if (text == nullptr) return 0;
    char *w = text;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '+') {
            *w++ = ' ';
        } else if (c == '%' && i + 2 < length && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            *w++ = static_cast<char>(Xxcode_htoi(text + i + 1));
            i += 2;
        } else {
            *w++ = c;
        }
    }
    *w = '\0';
    return static_cast<size_t>(w - text);
}
