/*
 * Adds argument checks and size limits around the cms Base64 helpers, plus an in-place
 * quoted-printable decoder. Encoding hands the work to cms::Base64Encode once the output is known
 * to fit. Decoding is done here, four characters at a time, with whitespace skipped between
 * groups.
 */
#include "util_base64.h"

#include <stdio.h>
#include <string.h>

#include "base64_text.h"
#include "cross_log.h"

int BASE64_encode(const void *src, int length, void *out, int outSize)
{
    if (length < 0 || (src == nullptr && length > 0) || out == nullptr || outSize < 0) return -1;
    // Example: 5 bytes need 4 * (7 / 3) = 8 characters.
    int needed = 4 * ((length + 2) / 3);
    if (outSize < needed) {
        zentoa::Print("ERRER:No enough room to fill the encoded data\n");
        return -1;
    }
    memset(out, 0, static_cast<size_t>(outSize));
    cms::Base64Encode(src, static_cast<size_t>(length), static_cast<char *>(out));
    return needed;
}

int DecodeByte(char c) { return cms::Base64Value(c); }

int BASE64_decode(const void *src, int length, void *out, int outSize)
{
    if (length < 0 || outSize < 0 || out == nullptr || (src == nullptr && length > 0)) return -1;
    // Computed in long long so length * 3 cannot overflow int; e.g. 8 characters need at least 6
    // output bytes.
    if (static_cast<long long>(outSize) < static_cast<long long>(length) * 3 / 4) return -1;
    memset(out, 0, static_cast<size_t>(outSize));
    const char *in = static_cast<const char *>(src);
    unsigned char *o = static_cast<unsigned char *>(out);
    int written = 0;
    int pos = 0;
    // Past the given length reads as the end of the text.
    auto at = [&](int i) -> int { return i < length ? DecodeByte(in[i]) : 64; };
    auto put = [&](int v) -> bool {
        // Stops decoding rather than writing past outSize.
        if (written >= outSize) return false;
        o[written++] = static_cast<unsigned char>(v);
        return true;
    };
    while (pos < length) {
        // Control characters and blanks are skipped only where a four-character group would start.
        if (static_cast<unsigned char>(in[pos]) <= 32) {
            ++pos;
            continue;
        }
        int a = at(pos), b = at(pos + 1);
        // A value above 63 ends decoding and keeps the bytes already completed. Such a value comes
        // from '=', a character outside the alphabet, or reading past length through at. Example:
        // "QQ==" gives a = b = 16, so one byte (16 << 2) | 1 = 65 is written, and the '=' stops
        // the loop.
        if (a > 63 || b > 63) break;
        if (!put((a << 2) | (b >> 4))) break;
        int c = at(pos + 2);
        if (c > 63) break;
        if (!put(((b & 15) << 4) | (c >> 2))) break;
        int d = at(pos + 3);
        if (d > 63) break;
        if (!put(((c & 3) << 6) | d)) break;
        pos += 4;
    }
    return written;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int QuotedPrintableDecode(char *text)
{
    if (text == nullptr) return 0;
    char *r = text;
    char *w = text;
    while (*r != '\0') {
        if (*r == '=') {
            // An '=' without two characters after it ends the text there, dropping the '='.
            if (r[1] == '\0' || r[2] == '\0') break;
            int hi = hexValue(r[1]), lo = hexValue(r[2]);
            *w++ = static_cast<char>(hi >= 0 && lo >= 0 ? hi * 16 + lo : 0);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return static_cast<int>(w - text);
}
