#ifndef RUXLINK2_LINUX_RUX_CLOCK_H
#define RUXLINK2_LINUX_RUX_CLOCK_H

// The library clock. A tick is a 32-bit millisecond count that wraps about
// every 49.7 days; the 64-bit time counts microseconds. Both run on the
// monotonic clock, so intervals never jump with the wall clock.

#include <stdint.h>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CFrameTimer {
public:
    virtual ~CFrameTimer() {}
    uint32_t GetTickCount() const;
    uint64_t Get64TickCount() const;
    uint64_t usGetSpantime(uint64_t t) const;
    uint32_t msGetSpantime(uint64_t t) const;
};

CFrameTimer *GetTimer();

// Milliseconds between two ticks, taken through the signed 32-bit difference,
// so it is symmetric and survives the wrap.
inline uint32_t TickSpan(uint32_t now, uint32_t t)
{
    int32_t d = static_cast<int32_t>(now - t);
    return d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
}

// Milliseconds between the current tick and t.
uint32_t GetSpanTime(uint32_t t);

class CRuxTime : public IRuxTime {
public:
    unsigned int GetTickCount() override { return GetTimer()->GetTickCount(); }
    void Destroy() override { delete this; }
    virtual ~CRuxTime() {}
};

}  // namespace RUX2

#endif
