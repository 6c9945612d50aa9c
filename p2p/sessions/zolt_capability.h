#ifndef ZOLT_CAPABILITY_H
#define ZOLT_CAPABILITY_H

// The capability query of a device on the same host, and the capability
// records.
//
// Query 0x802 (direction 0x21): the UID asked for, NUL-padded to 28 bytes.
// Answer 0x803 (direction 0x12), 48 bytes, the layout of the record:
//   0  28 UID of the answering device
//   28 s32 result: 1 the UID asked for is the device's own, -1 it is not
//   32 7  the capability bytes
//   39 9  zero

#include <stdint.h>

enum { ZOLT_CAPABILITY_RECORD = 48, ZOLT_CAPABILITY_QUERY = 28 };

// Fill a 48-byte capability record with one value: setCapability zeroes
// bytes 0 to 43 and sets 44 to 47; setCapability2 zeroes 0 to 31 and 39 to
// 47 and sets the seven capability bytes 32 to 38.
void setCapability(uint8_t *record, uint8_t value);
void setCapability2(uint8_t *record, uint8_t value);

#endif
