#ifndef ZT_TEST_BYTES_H
#define ZT_TEST_BYTES_H

// Byte helpers of the tests: hex text both ways, reproducible packets and
// sizes spread over a range.

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

namespace zt {

inline std::string Hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::vector<uint8_t> Unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// A dotted quad as an IPv4 address in network order (0 when it is none).
inline uint32_t Ipv4(const std::string &text)
{
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// n pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> PacketOf(size_t n, uint32_t seed)
{
    std::vector<uint8_t> p(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
    return p;
}

// count sizes from 1 to top, evenly spread on a log scale.
inline std::vector<size_t> Spread(int count, size_t top)
{
    std::vector<size_t> v;
    for (int i = 0; i < count; ++i)
        v.push_back(static_cast<size_t>(std::pow(double(top), double(i) / (count - 1)) + 0.5));
    return v;
}

}  // namespace zt

#endif
