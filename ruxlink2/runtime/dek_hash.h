#ifndef RUXLINK2_RUNTIME_DEK_HASH_H
#define RUXLINK2_RUNTIME_DEK_HASH_H

// The string hash that names relay channels.

#include <stdint.h>

#include <string>

namespace RUX2 {

// DEK hash: starts at the length; per byte h = (h << 5) ^ (h >> 27) ^ byte,
// with a logical shift.
uint32_t DEKHash(const std::string &s);

// The same over a C string; 0 for none.
uint32_t DEKHashText(const char *name);

}  // namespace RUX2

#endif
