/*
 * Hashes strings starting from their length and folding in each byte; a null C string hashes to 0.
 */
#include "dek_hash.h"

namespace RUX2 {

uint32_t DEKHash(const std::string &s)
{
    uint32_t h = static_cast<uint32_t>(s.size());
    for (unsigned char b : s) h = ((h << 5) ^ (h >> 27)) ^ b;
    return h;
}

uint32_t DEKHashText(const char *name) { return name != nullptr ? DEKHash(std::string(name)) : 0u; }

}  // namespace RUX2
