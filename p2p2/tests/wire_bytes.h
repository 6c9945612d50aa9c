#ifndef ZT2_WIRE_BYTES_H
#define ZT2_WIRE_BYTES_H

// Bytes of the tests: hex text to bytes, and the test UID.

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace zt2test {

// "04 02 11 ..." (spaces and line breaks ignored) to bytes; "z8" adds eight zeros.
inline std::vector<uint8_t> Hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        if (isspace((unsigned char)text[i])) {
            ++i;
            continue;
        }
        if (text[i] == 'z') {
            size_t j = i + 1;
            int n = 0;
            while (j < text.size() && isdigit((unsigned char)text[j])) n = n * 10 + (text[j++] - '0');
            out.insert(out.end(), (size_t)n, 0);
            i = j;
            continue;
        }
        unsigned v = 0;
        sscanf(text.c_str() + i, "%2x", &v);
        out.push_back((uint8_t)v);
        i += 2;
    }
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

constexpr char kUid[] = "ABCDEFGHIJKLMNOPQRST";
// kUid in hex.
constexpr char kUidHex[] = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54";

}  // namespace zt2test

#endif
