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

}  // namespace RUX2

#endif
