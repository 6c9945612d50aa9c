#ifndef ZOLT_EVENTS_H
#define ZOLT_EVENTS_H

// A process-wide "something arrived" signal: the receive thread pulses it
// when a server answer changes what a waiting call looks at (device query,
// hello, login answers), and the blocking calls of the device login wait on
// it up to their next step instead of sleeping the whole step.
//
//   uint64_t seen = zolt_ServerEventGen();
//   ... look at the state ...
//   zolt_ServerEventWait(seen, step_ms);   // returns at once if pulsed since
//
// or, for the whole loop, zolt_ServerEventWaitUntil(deadline, done).

#include <stdint.h>

#include <functional>

void zolt_ServerEventPulse(void);
uint64_t zolt_ServerEventGen(void);
// Waits until the generation moves past `seen` or `ms` have passed.
void zolt_ServerEventWait(uint64_t seen, uint32_t ms);
// Looks at `done` now and after every pulse until it says true (returns true)
// or the platform clock passes `deadline_ms` (returns false).
bool zolt_ServerEventWaitUntil(uint32_t deadline_ms, const std::function<bool()> &done);

#endif
