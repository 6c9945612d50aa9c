#ifndef ZOLT_RANDOM_ID_H
#define ZOLT_RANDOM_ID_H

// The client random ID that names a session on the wire.

#include <stdint.h>

// Identity of a session: kind 0 full (value, value2), kind 1 short (low 16
// bits of value).
struct ZoltRandomID {
    uint32_t value;
    uint32_t value2;
    uint32_t kind;
};
void RandomIDValueUpdate(ZoltRandomID *id, uint32_t kind, uint32_t a, uint32_t b);
int RandomIDCompare(const ZoltRandomID *x, const ZoltRandomID *y);

#endif
