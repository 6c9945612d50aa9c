/*
 * Text helpers for SOUP messages: escaping of attribute values, bounded formatting and number
 * reading that never fails. Text without digits reads as 0, and integers beyond the type's range
 * saturate. The integer readers share scan and magnitude, and ReadInt clamps ReadInt64's result.
 * CopyCut fills fixed-size fields, and NestingWithin limits tag depth before the XML parser runs.
 */
#include "soup_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <climits>

namespace zentoa {
namespace soup {

// Null gives an empty string. All five XML special characters are replaced, so the result fits in
// single- or double-quoted attributes.
std::string XmlEscape(const char *value)
{
    std::string out;
    if (value == nullptr) return out;
    for (const char *p = value; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p; break;
        }
    }
    return out;
}

int FormatRequest(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // Truncation counts as failure: with size 8 and 8 characters needed, n is 8 and -1 is
    // returned, though buf holds the first 7 and a NUL.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

std::string OneDecimal(float value)
{
    char text[64];
    // to_chars writes no terminator, so the string is built from the range; 3.14159 gives "3.1",
    // and a failure gives "0.0".
    std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    if (r.ec != std::errc()) return "0.0";
    return std::string(text, r.ptr);
}

namespace {

// Sign and digits after leading blanks; false when no digit follows.
bool scan(const char *text, bool *negative, const char **digits)
{
    if (text == nullptr) return false;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    *negative = false;
    // One sign only: "--5" finds no digit and reads as 0.
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    *digits = p;
    return *p >= '0' && *p <= '9';
}

// The magnitude of the digits, saturating at limit.
unsigned long long magnitude(const char *p, unsigned long long limit)
{
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so v * 10 + d never passes limit. With limit LLONG_MAX,
        // "9223372036854775808" saturates at LLONG_MAX.
        if (v > (limit - d) / 10) return limit;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

long long ReadInt64(const char *text)
{
    bool negative;
    const char *digits;
    if (!scan(text, &negative, &digits)) return 0;
    // The negative limit is one larger, so "-9223372036854775808" gives LLONG_MIN, which negating
    // m could not produce.
    unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    unsigned long long m = magnitude(digits, limit);
    if (!negative) return static_cast<long long>(m);
    return m == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(m);
}

int ReadInt(const char *text)
{
    long long v = ReadInt64(text);
    // e.g. "3000000000" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

unsigned long long ReadUint64(const char *text)
{
    bool negative;
    const char *digits;
    if (!scan(text, &negative, &digits)) return 0;
    unsigned long long m = magnitude(digits, ULLONG_MAX);
    // A negative text wraps modulo 2^64: "-1" gives ULLONG_MAX.
    return negative ? 0 - m : m;
}

double ReadDouble(const char *text)
{
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // from_chars accepts a leading minus but not a plus, hence the skip.
    if (*p == '+') ++p;
    double v = 0;
    std::from_chars_result r = std::from_chars(p, p + strlen(p), v);
    // No number, or a value out of range such as "1e999", gives 0.
    return r.ec == std::errc() ? v : 0;
}

void CopyCut(char *out, size_t size, const char *text, size_t maxChars)
{
    if (size == 0) return;
    memset(out, 0, size);
    if (text == nullptr) return;
    // At most maxChars and at most size - 1 characters, so out always ends in a NUL; "abcdefghij"
    // with maxChars 7 gives "abcdefg".
    size_t n = strnlen(text, maxChars < size ? maxChars : size - 1);
    memcpy(out, text, n);
}

// Counts opening tags against closing ones. It is false only when an opening tag goes past
// maxDepth, and true for unfinished text, which the parser then handles.
bool NestingWithin(const char *text, size_t length, int maxDepth)
{
    int depth = 0;
    size_t i = 0;
    while (i < length) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments, CDATA, declarations and processing instructions hold no elements.
        if (i + 1 < length && (text[i + 1] == '!' || text[i + 1] == '?')) {
            const char *end = i + 4 <= length && memcmp(text + i, "<!--", 4) == 0
                                  ? static_cast<const char *>(memmem(text + i + 4, length - i - 4, "-->", 3))
                                  : static_cast<const char *>(memchr(text + i + 1, '>', length - i - 1));
            if (end == nullptr) return true;  // unfinished: the parser refuses it
            i = static_cast<size_t>(end - text) + 1;
            continue;
        }
        bool closing = i + 1 < length && text[i + 1] == '/';
        // Find the end of the tag, stepping over quoted values.
        size_t j = i + 1;
        char quote = 0;
        for (; j < length; ++j) {
            if (quote != 0) {
                if (text[j] == quote) quote = 0;
            } else if (text[j] == '"' || text[j] == '\'') {
                quote = text[j];
            } else if (text[j] == '>') {
                break;
            }
        }
        if (j >= length) return true;
        // "<a/>" adds no depth. Quoted values were stepped over, so "<a b='>'>" ends at its last
        // '>'.
        bool selfClosing = text[j - 1] == '/' && !closing;
        if (closing) {
            // Stray closing tags never take depth below zero.
            if (depth > 0) --depth;
        } else if (!selfClosing) {
            if (++depth > maxDepth) return false;
        }
        i = j + 1;
    }
    return true;
}

}  // namespace soup
}  // namespace zentoa
