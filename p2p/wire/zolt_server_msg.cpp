/*
 * Encodes and decodes the payloads of the library's exchanges with master and P2P servers, each
 * placed after the packet header. Encoders call zolt_BeginMessage for the header and a payload
 * pointer, fill the payload, and answer zolt_MessageLength of the payload size. The CMS_LAYOUT
 * blocks give one fixed-offset description per message, walked in both directions:
 * zolt_EncodeFields stores through it, while DecodeFixed and zolt_DecodeForms load through it.
 * IO::kStores tells a layout which direction it runs in, so a field can be written only under a
 * condition and still always be read.
 */
#include "zolt_server_msg.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_packet_header.h"
#include "zolt_wire_walk.h"

using cms::load_le16;
using cms::load_le32;
using cms::store_le16;
using cms::store_le32;
using cms::walk::DecodeFixed;

const uint8_t kZoltKeepNat[ZOLT_KEEP_NAT_LEN] = {0xCC, 0xAA, 0xAB, 0xAB};

namespace {

// Copies at most 20 bytes, stopping at the UID's terminator, and writes no terminator of its own.
// Bytes after a shorter UID keep what the destination held, which is zero in every caller here
// that clears the area first.
void putUid(uint8_t *p, const char *uid) { memcpy(p, uid, strnlen(uid, 20)); }

}  // namespace

// Payload layouts.
CMS_LAYOUT(ZoltUidResultMsg, m)
{
    io.bytes(0, m.uid, 20);
    io.u32(20, m.result);
}

CMS_LAYOUT(ZoltQueryMsg, m)
{
    io.bytes(0, m.uid, 20);
    io.u32(20, m.value);
}

CMS_LAYOUT(ZoltHelloAnswerMsg, m)
{
    // The address fills bytes 0-15. The two words at 16 and 20 are walked only in the long form;
    // on decoding, zolt_DecodeForms sets long_form from the length before the walk, so a 16-byte
    // answer never reads past its end.
    Walk(io, m.seen);
    if (m.long_form) {
        io.u32(16, m.serial);
        io.u32(20, m.instance);
    }
}

CMS_LAYOUT(ZoltPrecheckAnswerMsg, m)
{
    io.bytes(0, m.uid, 20);
    // Bytes 20-35 are not part of the layout: they stay zero when encoding and are ignored when
    // decoding.
    io.u32(36, m.nat);
    io.u32(40, m.version);
}

CMS_LAYOUT(ZoltLoginMsg, m)
{
    io.bytes(0, m.uid, 20);
    Walk(io.at(20), m.local);
    io.u32(36, m.nat);
    io.u32(40, m.version);
    // Slot i's address sits at 44 + 16 i and its flag word at 172 + 4 i, so the eight addresses
    // end exactly where the flag words start (44 + 128 = 172) and the flags end at 204.
    for (int i = 0; i < ZOLT_WAN_SLOTS; ++i) {
        // An empty slot is sent as zeros, without the address's length and family.
        if (!IO::kStores || !zolt_WireAddrEmpty(m.wan[i])) Walk(io.at(44 + 16 * i), m.wan[i]);
        io.u32(172 + 4 * i, m.wan_flags[i]);
    }
    io.u32(220, m.serial);
    io.u16(224, m.instance);
    io.u16(226, m.period);
    io.u8(228, m.lan_known);
    // The MAC is written only when lan_known is set, but a decode always reads all six bytes at
    // 230.
    if (!IO::kStores || m.lan_known) io.bytes(230, m.mac, 6);
}

CMS_LAYOUT(ZoltLoginAnswerMsg, m)
{
    io.bytes(0, m.uid, 20);
    Walk(io.at(20), m.seen);
    if (m.long_form) {
        io.u32(220, m.serial);
        io.u16(224, m.instance);
        io.u16(226, m.period);
    }
}

int zolt_EncodeBare(uint8_t *buf, size_t size, uint16_t type, uint8_t dir)
{
    return zolt_BeginMessage(buf, size, type, dir, 0) ? zolt_MessageLength(0) : -1;
}

int zolt_EncodeUid(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const char *uid)
{
    uint8_t *p = zolt_BeginMessage(buf, size, type, dir, 20);
    // A null UID fails after the header has already been written into buf.
    if (!p || !uid) return -1;
    putUid(p, uid);
    return zolt_MessageLength(20);
}

// Exactly 20 bytes are copied and nothing is terminated, so a UID that fills the field leaves uid
// without a NUL.
int zolt_DecodeUid(const uint8_t *payload, size_t len, char uid[20])
{
    if (!payload || len < 20) return -1;
    memcpy(uid, payload, 20);
    return 0;
}

int zolt_EncodeUidResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltUidResultMsg &m)
{
    return zolt_EncodeFields(buf, size, type, dir, 24, m);
}

int zolt_DecodeUidResult(const uint8_t *payload, size_t len, ZoltUidResultMsg &m)
{
    return DecodeFixed(payload, len, m, 24);
}

int zolt_EncodeQuery(uint8_t *buf, size_t size, const ZoltQueryMsg &m)
{
    return zolt_EncodeFields(buf, size, MSG_QUREY_DEVICE2, ZOLT_DIR_QUERY, 24, m);
}

int zolt_DecodeQuery(const uint8_t *payload, size_t len, ZoltQueryMsg &m) { return DecodeFixed(payload, len, m, 24); }

void zolt_MakeDeviceRecord(uint8_t record[ZOLT_DEVICE_RECORD_SIZE], const char *uid, const uint16_t ids[3],
                           uint16_t count)
{
    // Zeroing first leaves the UID padding, bytes 20-67 and 76-83 at zero.
    memset(record, 0, ZOLT_DEVICE_RECORD_SIZE);
    if (uid) putUid(record, uid);
    for (int i = 0; i < 3; ++i) store_le16(record + 68 + 2 * i, ids[i]);
    store_le16(record + 74, count);
}

void zolt_DeviceRecordIds(const uint8_t *record, uint16_t ids[3])
{
    for (int i = 0; i < 3; ++i) ids[i] = load_le16(record + 68 + 2 * i);
}

int zolt_EncodeQueryAnswer(uint8_t *buf, size_t size, const ZoltQueryAnswerMsg &m)
{
    // The payload is 92 bytes plus 16 per server; for example, 3 servers give 92 + 48 = 140.
    if (m.count < 0 || m.count > ZOLT_LIST_MAX_SERVERS) return -1;
    size_t len = ZOLT_QUERY_R_MIN + 16u * (size_t)m.count;
    uint8_t *p = zolt_BeginMessage(buf, size, MSG_QUREY_DEVICE2_R, ZOLT_DIR_MASTER_TO_PEER, len);
    if (!p) return -1;
    // The record goes out as it is, so the count word at 74 is the record's own and is not taken
    // from m.count.
    memcpy(p, m.record, ZOLT_DEVICE_RECORD_SIZE);
    // The own address at 76-91 overwrites the record's last 8 bytes. Only the record's first 76
    // bytes therefore reach the wire unchanged.
    zolt_PutWireAddr(p + 76, m.seen);
    for (int i = 0; i < m.count; ++i) zolt_PutWireAddr(p + ZOLT_QUERY_R_MIN + 16 * i, m.servers[i]);
    return zolt_MessageLength(len);
}

int zolt_DecodeQueryAnswer(const uint8_t *payload, size_t len, ZoltQueryAnswerMsg &m)
{
    if (!payload || len < ZOLT_QUERY_R_MIN) return -1;
    memcpy(m.record, payload, ZOLT_DEVICE_RECORD_SIZE);
    m.seen = zolt_GetWireAddr(payload + 76);
    m.declared = load_le16(payload + 74);
    // Never more servers than arrived, nor than a list holds.
    size_t fit = (len - ZOLT_QUERY_R_MIN) / 16;
    // For example, len 140 with declared 5 leaves fit 3, so n becomes 3; a declared 40 in a large
    // datagram is cut to 32.
    size_t n = m.declared < fit ? m.declared : fit;
    if (n > ZOLT_LIST_MAX_SERVERS) n = ZOLT_LIST_MAX_SERVERS;
    m.count = (int)n;
    for (size_t i = 0; i < n; ++i) m.servers[i] = zolt_GetWireAddr(payload + ZOLT_QUERY_R_MIN + 16 * i);
    return 0;
}

int zolt_EncodeHelloAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltHelloAnswerMsg &m)
{
    size_t len = m.long_form ? ZOLT_HELLO_R_LONG : ZOLT_HELLO_R_MIN;
    return zolt_EncodeFields(buf, size, type, ZOLT_DIR_SERVER_TO_PEER, len, m);
}

int zolt_DecodeHelloAnswer(const uint8_t *payload, size_t len, ZoltHelloAnswerMsg &m)
{
    // With fresh false, a short answer keeps whatever serial and instance m already held.
    return zolt_DecodeForms(payload, len, ZOLT_HELLO_R_MIN, ZOLT_HELLO_R_LONG, &ZoltHelloAnswerMsg::long_form, false,
                            m);
}

int zolt_EncodePrecheckAnswer(uint8_t *buf, size_t size, const ZoltPrecheckAnswerMsg &m)
{
    return zolt_EncodeFields(buf, size, MSG_P2P_PRECHECK1_R, ZOLT_DIR_SERVER_TO_CLIENT, ZOLT_PRECHECK_R_LEN, m);
}

int zolt_DecodePrecheckAnswer(const uint8_t *payload, size_t len, ZoltPrecheckAnswerMsg &m)
{
    return DecodeFixed(payload, len, m, ZOLT_PRECHECK_R_LEN);
}

int zolt_EncodeQueryTest(uint8_t *buf, size_t size, const char *uid, uint32_t version, const sockaddr_in masters[5],
                         const sockaddr_in *servers, int n)
{
    // A negative n fails, and so does a null server array when n is above 0.
    if (n < 0 || (n > 0 && !servers)) return -1;
    size_t len = ZOLT_QUERY_TEST_BASE + 16u * (size_t)n;
    if (len > ZOLT_MAX_PAYLOAD) return -1;
    // The header's length field stays 0: the endpoint reads the bytes.
    uint8_t *p = zolt_BeginMessage(buf, size, MSG_QUREY_DEVICE_TEST, ZOLT_DIR_QUERY, 0);
    // zolt_BeginMessage was given length 0, so it checked room for the header alone; the payload's
    // room is checked here.
    if (!p || size < ZOLT_HEADER_SIZE + len) return -1;
    memset(p, 0, len);
    if (uid) putUid(p, uid);
    store_le32(p + 20, version);
    // Master i goes at 24 + 16 i, so the five masters fill 24-103 and the servers start at 104. A
    // zero or all-ones address is skipped and stays zero from the memset.
    for (int i = 0; i < 5; ++i) {
        const sockaddr_in &a = masters[i];
        if (a.sin_addr.s_addr != 0 && a.sin_addr.s_addr != 0xFFFFFFFFu) zolt_PutWireAddr(p + 24 + 16 * i, a);
    }
    for (int i = 0; i < n; ++i) zolt_PutWireAddr(p + ZOLT_QUERY_TEST_BASE + 16 * i, servers[i]);
    return zolt_MessageLength(len);
}

int zolt_EncodeLogin(uint8_t *buf, size_t size, const ZoltLoginMsg &m)
{
    return zolt_EncodeFields(buf, size, MSG_DEVICE_LOGIN1, ZOLT_DIR_DEVICE, ZOLT_LOGIN_LEN, m);
}

int zolt_DecodeLogin(const uint8_t *payload, size_t len, ZoltLoginMsg &m)
{
    return DecodeFixed(payload, len, m, ZOLT_LOGIN_LEN);
}

int zolt_EncodeLoginAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltLoginAnswerMsg &m)
{
    size_t len = m.long_form ? ZOLT_LOGIN_R_LONG : ZOLT_LOGIN_R_MIN;
    return zolt_EncodeFields(buf, size, type, ZOLT_DIR_SERVER_TO_DEVICE, len, m);
}

int zolt_DecodeLoginAnswer(const uint8_t *payload, size_t len, ZoltLoginAnswerMsg &m)
{
    return zolt_DecodeForms(payload, len, ZOLT_LOGIN_R_MIN, ZOLT_LOGIN_R_LONG, &ZoltLoginAnswerMsg::long_form, false,
                            m);
}

int zolt_EncodePingAnswer(uint8_t *buf, size_t size, const uint8_t *ping, size_t ping_len, uint32_t now_ms)
{
    // The ping must hold 28 bytes because the answer copies its bytes 0-27.
    if (!ping || ping_len < ZOLT_PING_MIN) return -1;
    uint8_t *p = zolt_BeginMessage(buf, size, DIAG_PING_MODULE_ACK, ZOLT_DIR_DEVICE, ZOLT_PING_R_LEN);
    if (!p) return -1;
    memcpy(p, ping, 20);
    // Bytes 21-23 keep what zolt_BeginMessage left in them.
    p[20] = 16;
    memcpy(p + 24, ping + 20, 8);
    // The same millisecond time is written at both 32 and 36.
    store_le32(p + 32, now_ms);
    store_le32(p + 36, now_ms);
    return zolt_MessageLength(ZOLT_PING_R_LEN);
}
