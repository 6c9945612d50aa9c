#ifndef RUXLINK2_STREAM_SEQ16_H
#define RUXLINK2_STREAM_SEQ16_H

// 16-bit serial arithmetic of sequences and transmission numbers.

#include <stdint.h>

namespace RUX2 {

inline int IsLess(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0 ? 1 : 0; }
// a <= b < c
inline int Between(uint16_t a, uint16_t b, uint16_t c)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) <= 0 &&
                   static_cast<int16_t>(static_cast<uint16_t>(b - c)) < 0
               ? 1
               : 0;
}
inline int DistanceSegment2(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(b - a)); }

// |now - t| of the 32-bit tick: how the first generation measures every span.
inline uint32_t AbsSpan(uint32_t now, uint32_t t)
{
    int32_t d = static_cast<int32_t>(now - t);
    return d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
}

}  // namespace RUX2

#endif
