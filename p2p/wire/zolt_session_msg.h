#ifndef ZOLT_SESSION_MSG_H
#define ZOLT_SESSION_MSG_H

// Wire forms of the messages a connected session exchanges: data, close and
// keep-alive. Pure functions over buffers; no sockets, no session table.
//
// Data message (one write):
//
//   [header 16]                      type by path and role (table below)
//   [inner header 16]                secure session on a relay path only
//   [identity extension 12]          full ID kind only: u32 12, u32 random ID,
//                                    u32 partial MAC (little-endian); counted
//                                    in the last header's length, flag bit 3
//   [payload 0..1388]
//
//   path    role    type   byte 10  bytes 12-13
//   0, 1    client  0x407  0x21     low 16 bits of the client random ID
//   0, 1    device  0x408  0x12     low 16 bits of the client random ID
//   2, 3    client  0x504  0x24     relay session id
//   2, 3    device  0x502  0x14     relay session id
//
// Close and keep-alive (packet number 0, channel 0):
//
//   kind   path  role    type   byte 10  bytes 12-13
//   alive  0, 1  client  0x427  0x21     0
//   alive  0, 1  device  0x428  0x12     0
//   alive  2, 3  client  0x524  0x24     relay session id
//   alive  2, 3  device  0x522  0x14     relay session id
//   close  0, 1  client  0x417  0x21     low 16 bits of the random ID (short kind), else 0
//   close  0, 1  device  0x418  0x12     as above
//   close  2, 3  client  0x514  0x24     relay session id
//   close  2, 3  device  0x512  0x14     relay session id
//
//   Payload: none for the short ID kind; for the full kind the random ID and
//   partial MAC (u32 each), length 8, flag bit 3. A secure session on a relay
//   path sends an outer relay header (byte 11 0x40, length 16, 24 with the
//   identity) and an inner header (the relayed type, byte 10 | 0x42 device or
//   0x41 client, length 0, 8 with the identity). The outer header of a data
//   message counts the inner header, the extension and the payload.

#include <stddef.h>
#include <stdint.h>

#include "zolt_msg_types.h"
#include "zolt_packet_header.h"

enum {
    ZOLT_MAX_WRITE = 1388,        // payload bytes of one write
    ZOLT_IDENTITY_EXT_SIZE = 12,  // length word, random ID, partial MAC
    ZOLT_IDENTITY_SIZE = 8,       // random ID, partial MAC
};

// What the wire form of a session message depends on.
struct ZoltSessionWire {
    int path = 0;          // 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay
    uint8_t role = 0;      // 1 device, 0 client
    uint32_t id_kind = 1;  // 0 full, 1 short
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint16_t relay_sid = 0;
    bool secure = false;
    bool partial = false;  // scramble the first 64 bytes only
};

// Where a built message keeps the header that a secure session enciphers.
struct ZoltBuiltMessage {
    int length = 0;       // whole datagram
    int last_header = 0;  // offset of the last (inner) header
    int payload = 0;      // offset of the payload
};

// Builds one data message. Answers the datagram length, or -1 when the
// buffer is too small or the payload is longer than ZOLT_MAX_WRITE.
int zolt_EncodeDataMessage(uint8_t *buf, size_t size, const ZoltSessionWire &w, uint16_t number, uint8_t channel,
                           const uint8_t *payload, uint16_t length, ZoltBuiltMessage *out = nullptr);

enum ZoltControlKind { ZOLT_CONTROL_ALIVE = 0, ZOLT_CONTROL_CLOSE = 1 };

// Builds one keep-alive or close message. Answers its length or -1.
int zolt_EncodeControlMessage(uint8_t *buf, size_t size, ZoltControlKind kind, const ZoltSessionWire &w,
                              ZoltBuiltMessage *out = nullptr);

// The payload of a received data message: with the identity flag the
// extension is skipped by its first word, which must cover the identity and
// stay inside the payload. Answers 0, or -1 for a malformed extension.
struct ZoltDataView {
    bool has_identity = false;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    const uint8_t *data = nullptr;
    uint16_t length = 0;
};
int zolt_DecodeDataPayload(const ZoltPacketHeader &h, const uint8_t *payload, ZoltDataView &v);

// The identity of a received close or keep-alive message (flag bit 3):
// answers 0 and fills both words, 1 when the message carries none, -1 when
// the flag is set but fewer than 8 payload bytes follow.
int zolt_DecodeControlIdentity(const ZoltPacketHeader &h, const uint8_t *payload, uint32_t *random_id,
                               uint32_t *partial_mac);

#endif
