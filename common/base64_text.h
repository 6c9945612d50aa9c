#ifndef CMS_BASE64_TEXT_H
#define CMS_BASE64_TEXT_H

// Base64 (RFC 4648, standard alphabet, '=' padding): the one encoder of the
// tree and the value of each character for the decoders built on it.

#include <stddef.h>

namespace cms {

// Characters for length bytes: 4 per started group of 3.
constexpr size_t Base64Size(size_t length) { return (length + 2) / 3 * 4; }

// Writes exactly Base64Size(length) characters, no terminator.
void Base64Encode(const void *data, size_t length, char *out);

// 0..63 for an alphabet character, 128 for '=', 64 for any other.
int Base64Value(char c);

}  // namespace cms

#endif
