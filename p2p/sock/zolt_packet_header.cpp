/*
 * Converts the fixed 16-byte message header to and from its little-endian wire form.
 * zolt_CheckMessage decodes the header and then rejects a message with a bad magic word, length or
 * direction, in that order.
 */
#include "zolt_packet_header.h"

namespace {
// Byte 0 is the low byte, whatever the host byte order.
inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
}  // namespace

// The layout is: magic at 0, version 2, flags 3, length 4, number 6, type 8, direction 10, flag
// byte 11, session word 12, channel 14, extra 15. The function returns the byte count written.
int zolt_EncodeHeader(uint8_t *buf, size_t size, const ZoltPacketHeader &h) {
    if (!buf || size < ZOLT_HEADER_SIZE) return -1;
    put16(buf + 0, h.magic);
    buf[2] = h.version;
    buf[3] = h.flags;
    put16(buf + 4, h.length);
    put16(buf + 6, h.number);
    put16(buf + 8, h.type);
    buf[10] = h.direction;
    buf[11] = h.flag_byte;
    put16(buf + 12, h.session_word);
    buf[14] = h.channel;
    buf[15] = h.extra;
    return ZOLT_HEADER_SIZE;
}

int zolt_DecodeHeader(const uint8_t *data, size_t size, ZoltPacketHeader &h) {
    if (!data || size < ZOLT_HEADER_SIZE) return -1;
    h.magic = get16(data + 0);
    h.version = data[2];
    h.flags = data[3];
    h.length = get16(data + 4);
    h.number = get16(data + 6);
    h.type = get16(data + 8);
    h.direction = data[10];
    h.flag_byte = data[11];
    h.session_word = get16(data + 12);
    h.channel = data[14];
    h.extra = data[15];
    return 0;
}

ZoltDropReason zolt_CheckMessage(const uint8_t *msg, size_t nread, ZoltPacketHeader &h) {
    if (zolt_DecodeHeader(msg, nread, h) != 0) return ZOLT_DROP_SHORT;
    if (h.magic != ZOLT_MAGIC) return ZOLT_DROP_MAGIC;
    // The length must equal the bytes after the header exactly: a 40-byte read needs length 24.
    // The subtraction runs only after decoding has shown nread is at least 16.
    if (h.length > ZOLT_MAX_PAYLOAD || (size_t)h.length != nread - ZOLT_HEADER_SIZE)
        return ZOLT_DROP_LENGTH;
    // A message is dropped when both of the two low direction bits are zero.
    if ((h.direction & 0x03) == 0) return ZOLT_DROP_DIRECTION;
    return ZOLT_DROP_NONE;
}
