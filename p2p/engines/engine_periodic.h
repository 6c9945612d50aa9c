#ifndef P2P_ENGINE_PERIODIC_H
#define P2P_ENGINE_PERIODIC_H

// A periodic timer inside an engine, run the way the task manager runs a
// periodic task: the first run is due at once, each later one a period
// after the run before it, and the run at (or after) first run + lifetime
// is the last one (lifetime 0: none is). The engine holds it as plain data
// and asks nobody for the time: the caller hands `now` in (ms of a
// monotonic clock, compared modulo 2^32).

#include <stdint.h>

namespace p2pengine {

const uint32_t kNoDeadline = 0xFFFFFFFFu;

struct Periodic {
    uint32_t due;
    uint32_t first;  // the first run's time, once it ran
    uint32_t period;
    uint32_t lifetime;
    uint8_t on;
    uint8_t ran;
};

inline void periodic_start(Periodic &p, uint32_t now, uint32_t period, uint32_t lifetime)
{
    p.due = now;
    p.first = 0;
    p.period = period;
    p.lifetime = lifetime;
    p.on = 1;
    p.ran = 0;
}

inline void periodic_stop(Periodic &p) { p.on = 0; }

inline bool periodic_due(const Periodic &p, uint32_t now) { return p.on && (int32_t)(now - p.due) >= 0; }

// Takes the run at `now`: the next is a period away. Answers true for the
// last run (the timer is off then).
inline bool periodic_run(Periodic &p, uint32_t now)
{
    if (!p.ran) {
        p.first = now;
        p.ran = 1;
    }
    p.due = now + p.period;
    const bool last = now - p.first > p.lifetime - 1u;
    if (last) p.on = 0;
    return last;
}

inline uint32_t periodic_deadline(const Periodic &p) { return p.on ? p.due : kNoDeadline; }

// The earlier of two deadlines as seen from `now`.
inline uint32_t deadline_min(uint32_t now, uint32_t a, uint32_t b)
{
    if (a == kNoDeadline) return b;
    if (b == kNoDeadline) return a;
    return (int32_t)(a - now) <= (int32_t)(b - now) ? a : b;
}

}  // namespace p2pengine

#endif
