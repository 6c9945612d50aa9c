/*
 * Encodes and decodes the LAN search and answer payloads whose layout zolt_lan_codec.h gives. Each
 * encoder first writes the header through the local helper, which fills a ZoltPacketHeader and
 * calls zolt_EncodeMessageHeader; that call also zeroes the whole payload, so only non-zero fields
 * are then stored at their fixed offsets. Decoders take the bytes after the header, reset the
 * message to its defaults, and choose the form from the type or from the payload length.
 */
#include "zolt_lan_codec.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_msg_types.h"
#include "zolt_packet_header.h"

using cms::load_le32;
using cms::store_le32;

namespace {

// Answers the total message length or -1. `mode` goes to header bytes 6-7 and `extra` to byte 15.
int header(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len, uint8_t extra, uint8_t flag_byte,
           uint16_t mode)
{
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    h.extra = extra;
    h.flag_byte = flag_byte;
    h.number = mode;
    return zolt_EncodeMessageHeader(buf, size, h);
}

}  // namespace

int zolt_EncodeLanSearch(uint8_t *buf, size_t size, const ZoltLanSearchMsg &m)
{
    // Only a plain search (connect flag 0) with a broadcast index uses 0x603. A connect request
    // with bcast_index 5 still goes out in 52 bytes, and the index is not sent.
    bool long_form = m.connect_flag == ZOLT_LAN_FLAG_SEARCH && m.bcast_index != 0;
    size_t len = long_form ? ZOLT_LAN_SEARCH3_LEN : ZOLT_LAN_SEARCH_LEN;
    // The header call has already zeroed the payload, so bytes 20-35, and 56-71 in the long form,
    // stay zero without being written.
    if (header(buf, size, long_form ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, ZOLT_LAN_DIR_SEARCH, len, m.search_flag, 0,
               m.mode) < 0)
        return -1;
    uint8_t *p = buf + ZOLT_HEADER_SIZE;
    memcpy(p, m.uid, sizeof m.uid);
    store_le32(p + 36, m.version);
    store_le32(p + 40, m.random_id);
    store_le32(p + 44, m.partial_mac);
    store_le32(p + 48, m.connect_flag);
    if (long_form) store_le32(p + 52, m.bcast_index);
    return (int)(ZOLT_HEADER_SIZE + len);
}

int zolt_DecodeLanSearch(const uint8_t *payload, size_t len, uint16_t type, uint8_t search_flag, ZoltLanSearchMsg &m)
{
    size_t need = type == MSG_LAN_SEARCH3 ? ZOLT_LAN_SEARCH3_LEN : ZOLT_LAN_SEARCH_LEN;
    if (!payload || len < need) return -1;
    // Resetting first leaves bcast_index 0 in the short form. `mode` is not set here because it is
    // read from the header, not the payload.
    m = ZoltLanSearchMsg();
    m.search_flag = search_flag;
    memcpy(m.uid, payload, sizeof m.uid);
    m.version = load_le32(payload + 36);
    m.random_id = load_le32(payload + 40);
    m.partial_mac = load_le32(payload + 44);
    m.connect_flag = load_le32(payload + 48);
    m.long_form = type == MSG_LAN_SEARCH3;
    if (m.long_form) m.bcast_index = load_le32(payload + 52);
    return 0;
}

int zolt_EncodeLanAnswer(uint8_t *buf, size_t size, const ZoltLanAnswerMsg &m, int form, uint8_t flag_byte)
{
    // The form is also the payload length. Any value other than the three listed answers -1 before
    // anything is written.
    if (form != ZOLT_LAN_ANSWER_LEN && form != ZOLT_LAN_ANSWER_SHORT_LEN && form != ZOLT_LAN_ANSWER_NONAME_LEN)
        return -1;
    if (header(buf, size, MSG_LAN_SEARCH_R, ZOLT_LAN_DIR_ANSWER, (size_t)form, 0, flag_byte, m.mode) < 0) return -1;
    uint8_t *p = buf + ZOLT_HEADER_SIZE;
    memcpy(p, m.uid, sizeof m.uid);
    // The local copy forces sin_family to AF_INET, then sends the 16 bytes of the struct as they
    // lie in memory, with port and address in network order.
    sockaddr_in seen = m.seen;
    seen.sin_family = AF_INET;
    memcpy(p + 20, &seen, 16);
    if (form >= ZOLT_LAN_ANSWER_SHORT_LEN) {
        // Capping at 128 bytes keeps at least one zero byte of the 129-byte field from the zeroed
        // payload.
        size_t n = strnlen(m.name, ZOLT_LAN_NAME_LEN - 1);
        memcpy(p + 36, m.name, n);
    }
    if (form == ZOLT_LAN_ANSWER_LEN) {
        store_le32(p + 168, m.version);
        store_le32(p + 172, m.random_id);
        store_le32(p + 176, m.partial_mac);
        store_le32(p + 180, m.result);
    }
    return ZOLT_HEADER_SIZE + form;
}

int zolt_DecodeLanAnswer(const uint8_t *payload, size_t len, ZoltLanAnswerMsg &m)
{
    if (!payload || len < ZOLT_LAN_ANSWER_NONAME_LEN) return -1;
    m = ZoltLanAnswerMsg();
    memcpy(m.uid, payload, sizeof m.uid);
    memcpy(&m.seen, payload + 20, 16);
    if (len >= ZOLT_LAN_ANSWER_SHORT_LEN) {
        // This copies 131 bytes, which ends before offset 168. The terminator is then forced,
        // since the wire bytes may hold none.
        memcpy(m.name, payload + 36, sizeof m.name - 1);
        m.name[sizeof m.name - 1] = '\0';
        m.has_name = true;
    }
    if (len >= ZOLT_LAN_ANSWER_LEN) {
        m.current = true;
        m.version = load_le32(payload + 168);
        m.random_id = load_le32(payload + 172);
        m.partial_mac = load_le32(payload + 176);
        m.result = load_le32(payload + 180);
    }
    return 0;
}
