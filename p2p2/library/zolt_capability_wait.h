#ifndef ZOLT_CAPABILITY_WAIT_H
#define ZOLT_CAPABILITY_WAIT_H

// A capability answer arrived (uid null for an answer of an old peer, whose
// count is -2); a waiting ZOLT_Get_Capability ends its wait.
#include <stdint.h>

void zolt_CapabilityAnswered(const char *uid, int32_t count, const uint8_t *caps);

struct ZoltSessionCapability;
struct ZoltCapabilityRecord;
// Reset a capability record: all zero but its seven capability bytes.
void setCapability(ZoltSessionCapability *record, uint8_t value);
void setCapability2(ZoltCapabilityRecord *record, uint8_t value);

#endif
