#ifndef ZOLT_RANDOM_H
#define ZOLT_RANDOM_H

// Random identifiers of the library. Anything that protects a session
// (instance ids, session and random ids) comes from the kernel generator.

#include <stdint.h>

// A non-zero 16-bit identifier, 1..65534.
uint16_t GenShortRandomID(void);

#endif
