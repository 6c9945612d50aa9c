/*
 * Packs and unpacks the 16-byte datagram header field by field in little-endian order, and uses
 * that to start messages and to judge received ones. zolt_EncodeMessageHeader and
 * zolt_BeginMessage zero the payload, so callers write only the fields they need.
 * zolt_CheckMessage decodes the header first, then applies its checks in a fixed order, so the
 * first failing check names the drop reason.
 */
#include "zolt_packet_header.h"

#include <string.h>

#include "byte_io.h"

using cms::load_le16;
using cms::store_le16;

int zolt_EncodeHeader(uint8_t *buf, size_t size, const ZoltPacketHeader &h)
{
    if (!buf || size < ZOLT_HEADER_SIZE) return -1;
    store_le16(buf + 0, h.magic);
    buf[2] = h.version;
    buf[3] = h.flags;
    store_le16(buf + 4, h.length);
    store_le16(buf + 6, h.number);
    store_le16(buf + 8, h.type);
    buf[10] = h.direction;
    buf[11] = h.flag_byte;
    store_le16(buf + 12, h.session_word);
    buf[14] = h.channel;
    buf[15] = h.extra;
    return ZOLT_HEADER_SIZE;
}

int zolt_EncodeMessageHeader(uint8_t *buf, size_t size, const ZoltPacketHeader &h)
{
    const size_t total = (size_t)ZOLT_HEADER_SIZE + h.length;
    if (!buf || h.length > ZOLT_MAX_PAYLOAD || size < total) return -1;
    // Header and payload are zeroed together, and the header bytes written next overwrite the
    // first 16 zeros.
    memset(buf, 0, total);
    zolt_EncodeHeader(buf, size, h);
    return (int)total;
}

uint8_t *zolt_BeginMessage(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len, uint16_t number,
                           uint16_t word)
{
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    h.number = number;
    h.session_word = word;
    // `len` is checked before the uint16 cast can hide it. A `len` of 65537 would become 1 in
    // h.length and would otherwise pass.
    if (len > ZOLT_MAX_PAYLOAD || zolt_EncodeMessageHeader(buf, size, h) < 0) return nullptr;
    return buf + ZOLT_HEADER_SIZE;
}

bool zolt_HeaderPlausible(const uint8_t *h)
{
    // Reads bytes 0-10 without a size, so the caller must pass at least a full header.
    return load_le16(h) == ZOLT_MAGIC && load_le16(h + 4) <= ZOLT_MAX_PAYLOAD && (h[10] & 3);
}

int zolt_DecodeHeader(const uint8_t *data, size_t size, ZoltPacketHeader &h)
{
    if (!data || size < ZOLT_HEADER_SIZE) return -1;
    h.magic = load_le16(data + 0);
    h.version = data[2];
    h.flags = data[3];
    h.length = load_le16(data + 4);
    h.number = load_le16(data + 6);
    h.type = load_le16(data + 8);
    h.direction = data[10];
    h.flag_byte = data[11];
    h.session_word = load_le16(data + 12);
    h.channel = data[14];
    h.extra = data[15];
    return 0;
}

ZoltDropReason zolt_CheckMessage(const uint8_t *msg, size_t nread, ZoltPacketHeader &h)
{
    if (zolt_DecodeHeader(msg, nread, h) != 0) return ZOLT_DROP_SHORT;
    if (h.magic != ZOLT_MAGIC) return ZOLT_DROP_MAGIC;
    // The length must match exactly. A 30-byte datagram needs length 14, so both trailing and
    // missing bytes are dropped. Decode has ensured nread is at least 16, so the subtraction
    // cannot wrap.
    if (h.length > ZOLT_MAX_PAYLOAD || (size_t)h.length != nread - ZOLT_HEADER_SIZE) return ZOLT_DROP_LENGTH;
    if ((h.direction & 0x03) == 0) return ZOLT_DROP_DIRECTION;
    return ZOLT_DROP_NONE;
}
