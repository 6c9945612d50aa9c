#ifndef ZOLT_RELIABLE_MSG_H
#define ZOLT_RELIABLE_MSG_H

// The extension of a reliable packet, between the session data header (flag
// bit 2; bit 3 marks the long form) and the payload; the header's length
// counts both. Little-endian:
//
//   0  u32 packet id
//   4  u32 client random ID of the session
//   8  u8  0
//   9  u8  kind: 0 data, 1 acknowledgement (no payload)
//   10 2   zero
//   12 u32 partial MAC                          long form only (16 bytes)

#include <stddef.h>
#include <stdint.h>

enum {
    ZOLT_RELIABLE_SHORT_EXT = 12,
    ZOLT_RELIABLE_LONG_EXT = 16,
    ZOLT_RELIABLE_MAX_WRITE = 1384,
    ZOLT_RELIABLE_DATA = 0,
    ZOLT_RELIABLE_ACK = 1,
};

struct ZoltReliableExt {
    uint32_t packet_id = 0;
    uint32_t random_id = 0;
    uint8_t kind = 0;
    uint32_t partial_mac = 0;
};

// Writes the extension (12 or 16 bytes by long_form); answers its length or -1.
int zolt_EncodeReliableExt(uint8_t *buf, size_t size, const ZoltReliableExt &e, bool long_form);
// Reads the extension of a packet whose payload (header length) is `length`
// bytes; answers the extension length, or -1 when the payload is shorter.
int zolt_DecodeReliableExt(const uint8_t *payload, size_t length, bool long_form, ZoltReliableExt &e);

#endif
