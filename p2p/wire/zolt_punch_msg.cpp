/*
 * Encodes and decodes the hole-punching payloads: P2P request, punch, knock and opening. Every
 * encoder builds a header with the local helper, and begin() writes it and zeroes the payload, so
 * empty addresses and unused slots stay zero without being stored. The forms nest: a longer form
 * keeps the shorter form's bytes at the same offsets and appends fields. Decoders therefore pick
 * the longest form the payload length covers and read only its fields, clamping the punch NAT
 * types with zolt_NatFromWire.
 */
#include "zolt_punch_msg.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_nat_wire.h"
#include "zolt_wire_addr.h"

using cms::load_le32;
using cms::store_le32;

namespace {

uint8_t *begin(uint8_t *buf, size_t size, const ZoltPacketHeader &h)
{
    // Answers the payload start, or null when the header cannot be written because the buffer is
    // too small or the length is above 1400.
    return zolt_EncodeMessageHeader(buf, size, h) < 0 ? nullptr : buf + ZOLT_HEADER_SIZE;
}

ZoltPacketHeader header(uint16_t type, uint8_t dir, size_t len)
{
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    return h;
}

}  // namespace

int zolt_EncodeP2PRequest(uint8_t *buf, size_t size, const ZoltP2PRequestMsg &m, bool bare_local)
{
    const int form = m.form;
    // The form doubles as the payload length, and any other value answers -1.
    if (form != ZOLT_P2P_REQUEST_SHORT && form != ZOLT_P2P_REQUEST_MID && form != ZOLT_P2P_REQUEST_LONG) return -1;
    uint8_t *p = begin(buf, size, header(MSG_P2P_REQUEST, ZOLT_DIR_P2P_REQUEST, (size_t)form));
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    if (form >= ZOLT_P2P_REQUEST_MID) {
        for (int i = 0; i < 4; ++i)
            if (!zolt_WireAddrEmpty(m.local[i])) zolt_PutWireAddr(p + 20 + 16 * i, m.local[i], bare_local);
        store_le32(p + 84, m.random_id);
        store_le32(p + 88, m.partial_mac);
        store_le32(p + 92, m.nat);
    }
    if (form == ZOLT_P2P_REQUEST_LONG) {
        for (int i = 0; i < 8; ++i) {
            if (!zolt_WireAddrEmpty(m.wan[i])) zolt_PutWireAddr(p + 96 + 16 * i, m.wan[i]);
            store_le32(p + 224 + 4 * i, m.wan_params[i]);
        }
    }
    return ZOLT_HEADER_SIZE + form;
}

int zolt_DecodeP2PRequest(const uint8_t *payload, size_t len, ZoltP2PRequestMsg &m)
{
    if (!payload || len < ZOLT_P2P_REQUEST_SHORT) return -1;
    m = ZoltP2PRequestMsg();
    // Trailing bytes beyond a form are ignored. A payload longer than the mid form but shorter
    // than the long one decodes as mid, with the WAN slots left empty.
    m.form = len >= ZOLT_P2P_REQUEST_LONG  ? ZOLT_P2P_REQUEST_LONG
             : len >= ZOLT_P2P_REQUEST_MID ? ZOLT_P2P_REQUEST_MID
                                           : ZOLT_P2P_REQUEST_SHORT;
    memcpy(m.uid, payload, 20);
    if (m.form >= ZOLT_P2P_REQUEST_MID) {
        for (int i = 0; i < 4; ++i) m.local[i] = zolt_GetWireAddr(payload + 20 + 16 * i);
        m.random_id = load_le32(payload + 84);
        m.partial_mac = load_le32(payload + 88);
        m.nat = load_le32(payload + 92);
    }
    if (m.form == ZOLT_P2P_REQUEST_LONG) {
        for (int i = 0; i < 8; ++i) {
            m.wan[i] = zolt_GetWireAddr(payload + 96 + 16 * i);
            m.wan_params[i] = load_le32(payload + 224 + 4 * i);
        }
    }
    return 0;
}

int zolt_EncodePunch(uint8_t *buf, size_t size, const ZoltPunchMsg &m, uint8_t dir)
{
    // The length is picked before the form is checked. A form of 0 or 4 selects the short length
    // but answers -1 on the next line, before anything is written.
    size_t len = m.form == 3 ? ZOLT_PUNCH_THIRD : m.form == 2 ? ZOLT_PUNCH_SECOND : ZOLT_PUNCH_SHORT;
    if (m.form < 1 || m.form > 3) return -1;
    uint8_t *p = begin(buf, size, header(MSG_P2P_PUNCH_TO, dir, len));
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutWireAddr(p + 20, m.target);
    if (m.form >= 2) {
        for (int i = 0; i < 4; ++i)
            if (!zolt_WireAddrEmpty(m.local[i])) zolt_PutWireAddr(p + 36 + 16 * i, m.local[i]);
        store_le32(p + 100, m.random_id);
        store_le32(p + 104, m.partial_mac);
        store_le32(p + 108, m.client_nat);
        store_le32(p + 112, m.device_nat);
    }
    if (m.form == 3) {
        for (int i = 0; i < 8; ++i)
            if (!zolt_WireAddrEmpty(m.extra[i])) zolt_PutWireAddr(p + 116 + 16 * i, m.extra[i]);
        memcpy(p + 244, m.params, ZOLT_PUNCH_PARAMS);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int zolt_DecodePunch(const uint8_t *payload, size_t len, ZoltPunchMsg &m)
{
    if (!payload || len < ZOLT_PUNCH_SHORT) return -1;
    m = ZoltPunchMsg();
    // Any length of at least ZOLT_PUNCH_SHORT is accepted, and the form is the largest one the
    // length covers.
    m.form = len >= ZOLT_PUNCH_THIRD ? 3 : len >= ZOLT_PUNCH_SECOND ? 2 : 1;
    memcpy(m.uid, payload, 20);
    m.target = zolt_GetWireAddr(payload + 20);
    if (m.form >= 2) {
        for (int i = 0; i < 4; ++i) m.local[i] = zolt_GetWireAddr(payload + 36 + 16 * i);
        m.random_id = load_le32(payload + 100);
        m.partial_mac = load_le32(payload + 104);
        // Values above 255 read as 255, so a hostile or garbled word cannot widen the NAT type.
        m.client_nat = zolt_NatFromWire(load_le32(payload + 108));
        m.device_nat = zolt_NatFromWire(load_le32(payload + 112));
    }
    if (m.form == 3) {
        for (int i = 0; i < 8; ++i) m.extra[i] = zolt_GetWireAddr(payload + 116 + 16 * i);
        memcpy(m.params, payload + 244, ZOLT_PUNCH_PARAMS);
    }
    return 0;
}

int zolt_EncodeKnock(uint8_t *buf, size_t size, uint16_t type, const ZoltKnockMsg &m, uint16_t word, uint8_t flag_byte,
                     uint8_t mark)
{
    size_t len = m.long_form ? ZOLT_KNOCK_LONG : ZOLT_KNOCK_SHORT;
    ZoltPacketHeader h = header(type, ZOLT_DIR_KNOCK, len);
    // A knock carries `word` in header bytes 6-7 and `mark` in byte 15. The long form adds the
    // partial MAC at offset 24.
    h.number = word;
    h.flag_byte = flag_byte;
    h.extra = mark;
    uint8_t *p = begin(buf, size, h);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le32(p + 20, m.random_id);
    if (m.long_form) store_le32(p + 24, m.partial_mac);
    return (int)(ZOLT_HEADER_SIZE + len);
}

int zolt_DecodeKnock(const uint8_t *payload, size_t len, ZoltKnockMsg &m)
{
    if (!payload || len < ZOLT_KNOCK_SHORT) return -1;
    m = ZoltKnockMsg();
    memcpy(m.uid, payload, 20);
    m.random_id = load_le32(payload + 20);
    m.long_form = len >= ZOLT_KNOCK_LONG;
    if (m.long_form) m.partial_mac = load_le32(payload + 24);
    return 0;
}

int zolt_EncodeOpening(uint8_t *buf, size_t size, const char *uid, uint32_t random_id, uint16_t word, uint8_t flag_byte)
{
    ZoltPacketHeader h = header(MSG_P2P_OPENING, ZOLT_DIR_KNOCK, ZOLT_OPENING_LEN);
    h.number = word;
    h.flag_byte = flag_byte;
    uint8_t *p = begin(buf, size, h);
    // The uid is checked only after begin() has run, so a null uid answers -1 with the header and
    // zeroed payload already in the buffer.
    if (!p || !uid) return -1;
    // At most 20 bytes are copied, and a shorter UID leaves zero padding from the cleared payload.
    memcpy(p, uid, strnlen(uid, 20));
    store_le32(p + 20, random_id);
    return ZOLT_HEADER_SIZE + ZOLT_OPENING_LEN;
}
