#ifndef ZOLT_RANDOM_H
#define ZOLT_RANDOM_H

// Random values of the library. Anything that protects a session (session
// ids, instance ids, random IDs) comes from the kernel's generator.

#include <stdint.h>

uint32_t zolt_SecureRandom32(void);
// A non-zero 16-bit identifier, 1..65534.
uint16_t GenShortRandomID(void);

#endif
