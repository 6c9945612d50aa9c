#ifndef ZOLT_PUNCH_TARGET_H
#define ZOLT_PUNCH_TARGET_H

// A punch-to message (short or long form) as the connect engine's punch
// target: one conversion for the library and for whatever else drives the
// engine with this generation's messages.

#include <stddef.h>
#include <stdint.h>

#include "connect_engine.h"

// `p`/`len`: the payload. Fills `t` with the form, the addresses, the
// random ID and the deciding NAT type; t.uid points at the UID the message
// names (inside `p`, 20 bytes, not terminated). Answers 0, or -1 when the
// payload is shorter than its form needs.
int zolt2_PunchTargetOf(const uint8_t *p, size_t len, p2pconn::PunchTarget &t);

#endif
