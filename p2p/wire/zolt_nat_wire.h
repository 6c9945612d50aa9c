#ifndef ZOLT_NAT_WIRE_H
#define ZOLT_NAT_WIRE_H

// A NAT type as both generations read it from the wire (32 bits in punch
// messages). Every use keeps it in a byte or adds it to the own type, so a
// value is bounded where it is read: anything above ZOLT_NAT_WIRE_MAX reads
// as ZOLT_NAT_WIRE_MAX, a type no classification gives.

#include <stdint.h>

enum { ZOLT_NAT_WIRE_MAX = 255 };

inline uint32_t zolt_NatFromWire(uint32_t v) { return v > ZOLT_NAT_WIRE_MAX ? (uint32_t)ZOLT_NAT_WIRE_MAX : v; }

#endif
