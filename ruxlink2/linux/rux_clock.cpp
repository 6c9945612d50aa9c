/*
 * Reads the monotonic clock as a 32-bit millisecond tick and a 64-bit microsecond time, through
 * one shared timer.
 */
#include "rux_clock.h"

#include <time.h>

namespace RUX2 {

uint32_t CFrameTimer::GetTickCount() const
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t CFrameTimer::Get64TickCount() const
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t CFrameTimer::usGetSpantime(uint64_t t) const
{
    uint64_t now = Get64TickCount();
    // Absolute difference, so a t later than now gives a positive span too.
    return now >= t ? now - t : t - now;
}

uint32_t CFrameTimer::msGetSpantime(uint64_t t) const { return static_cast<uint32_t>(usGetSpantime(t) / 1000u); }

CFrameTimer *GetTimer()
{
    static CFrameTimer timer;
    return &timer;
}

// With now 5 and t 4294967291 the signed difference is 10, so the span is 10 ms across the wrap.
uint32_t GetSpanTime(uint32_t t) { return TickSpan(GetTimer()->GetTickCount(), t); }

}  // namespace RUX2
