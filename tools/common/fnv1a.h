#ifndef TOOLS_FNV1A_H
#define TOOLS_FNV1A_H

// 64-bit FNV-1a: the hash the test tools log payloads by, and the tests
// compare them with.

#include <stddef.h>
#include <stdint.h>

namespace tools {

inline uint64_t Fnv1a64(const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace tools

#endif
