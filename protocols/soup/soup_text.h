#ifndef ZENTOA_SOUP_TEXT_H
#define ZENTOA_SOUP_TEXT_H

// Text helpers of the SOUP writers and reader: attribute values escaped for
// XML, requests formatted into bounded buffers (a request that does not fit
// is refused, never cut), numbers read without undefined behaviour and
// without the locale, and a nesting-depth check run before the XML parser
// (which recurses once per level).

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zentoa {
namespace soup {

// value with & < > " ' replaced by their entities; null reads as "".
std::string XmlEscape(const char *value);

// snprintf into buf; the length written, or -1 when the text would not fit
// (buf then holds nothing usable).
int FormatRequest(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// A float as printf's "%.1f" writes it in the C locale.
std::string OneDecimal(float value);

// Leading blanks, an optional sign and the digits that follow, as atoi reads
// them; values outside the int range are clamped. Null or no digits: 0.
int ReadInt(const char *text);
long long ReadInt64(const char *text);
unsigned long long ReadUint64(const char *text);
// A decimal number in the C locale; 0 when there is none.
double ReadDouble(const char *text);

// Copies at most maxChars characters of text and terminates (size must
// exceed maxChars). Null copies "".
void CopyCut(char *out, size_t size, const char *text, size_t maxChars);

// False when the markup nests deeper than maxDepth elements (comments,
// declarations and quoted attribute values are skipped).
bool NestingWithin(const char *text, size_t length, int maxDepth);

}  // namespace soup
}  // namespace zentoa

#endif
