#ifndef RUXLINK2_RUNTIME_SECURE_RANDOM_H
#define RUXLINK2_RUNTIME_SECURE_RANDOM_H

// Random values that protect a connection (connect ids, first stream ids) come
// from the kernel, never from rand().

#include <stdint.h>

namespace RUX2 {

uint32_t SecureRandom32();

}  // namespace RUX2

#endif
