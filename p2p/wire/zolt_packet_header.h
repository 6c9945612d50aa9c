#ifndef ZOLT_PACKET_HEADER_H
#define ZOLT_PACKET_HEADER_H

// The 16-byte header that starts every datagram (little-endian fields).
//
//   byte  0-1  magic          0x0204 (04 02 on the wire)
//   byte  2    version        16 in everything we send
//   byte  3    flags          bit0 partial scrambling, bit1 set on every send,
//                             bit2 reliable packet, bit3 identity trailer
//   byte  4-5  payload length bytes after the header, at most 1400
//   byte  6-7  number         packet number or security mode
//   byte  8-9  type           message type
//   byte 10    direction      per-message constant; bits 0 and 1 not both 0
//   byte 11    flag byte      0x02 device has no free session, 0x40 secure relay
//   byte 12-13 session word   random-ID low bits or relay session id
//   byte 14    channel        0..31
//   byte 15    extra          keyed exchange marker / key byte / search flag

#include <stddef.h>
#include <stdint.h>

enum {
    ZOLT_HEADER_SIZE = 16,
    ZOLT_MAX_PAYLOAD = 1400,
    ZOLT_MAX_DATAGRAM = ZOLT_HEADER_SIZE + ZOLT_MAX_PAYLOAD,  // 1416
    ZOLT_MAGIC = 0x0204,
    ZOLT_PROTOCOL_VERSION = 16,
    ZOLT_MAX_CHANNEL = 31,
};

enum {
    ZOLT_FLAG_PARTIAL = 0x01,
    ZOLT_FLAG_SENT = 0x02,
    ZOLT_FLAG_RELIABLE = 0x04,
    ZOLT_FLAG_IDENTITY = 0x08,
};

struct ZoltPacketHeader {
    uint16_t magic = ZOLT_MAGIC;
    uint8_t version = ZOLT_PROTOCOL_VERSION;
    uint8_t flags = 0;
    uint16_t length = 0;
    uint16_t number = 0;
    uint16_t type = 0;
    uint8_t direction = 0;
    uint8_t flag_byte = 0;
    uint16_t session_word = 0;
    uint8_t channel = 0;
    uint8_t extra = 0;
};

// Writes the 16 header bytes; answers 16, or -1 when size is below 16.
int zolt_EncodeHeader(uint8_t *buf, size_t size, const ZoltPacketHeader &h);
// Writes the header and zeroes the h.length payload bytes after it;
// answers 16 + h.length, or -1 when the buffer is too small or h.length is
// above 1400.
int zolt_EncodeMessageHeader(uint8_t *buf, size_t size, const ZoltPacketHeader &h);
// Header (type, byte 10, number, session word) and zeroed payload of a
// message of len payload bytes; answers the payload, or null when the
// buffer is too small or len is above 1400.
uint8_t *zolt_BeginMessage(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len, uint16_t number = 0,
                           uint16_t word = 0);
inline int zolt_MessageLength(size_t len) { return (int)(ZOLT_HEADER_SIZE + len); }
// True when a header (unscrambled) could be a message as it stands: the
// magic, a payload length within bounds and a direction. An enciphered
// header passes only by chance, and then the magic alone is not enough.
bool zolt_HeaderPlausible(const uint8_t *header);
// Reads the 16 header bytes; answers 0, or -1 when size is below 16.
// No field is judged here: see zolt_CheckMessage.
int zolt_DecodeHeader(const uint8_t *data, size_t size, ZoltPacketHeader &h);

// Why a received message is dropped.
enum ZoltDropReason {
    ZOLT_DROP_NONE = 0,
    ZOLT_DROP_SHORT,      // fewer than 16 bytes
    ZOLT_DROP_MAGIC,      // magic is not 0x0204
    ZOLT_DROP_LENGTH,     // length field disagrees with the bytes, or above 1400
    ZOLT_DROP_DIRECTION,  // direction bits 0 and 1 both clear
    ZOLT_DROP_CHANNEL,    // channel byte above 31 in a channel message
};

// The checks every received message passes before dispatch: answers
// ZOLT_DROP_NONE and fills h, or the reason to drop it.
ZoltDropReason zolt_CheckMessage(const uint8_t *msg, size_t nread, ZoltPacketHeader &h);

#endif
