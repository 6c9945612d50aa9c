#include "zolt_server_msg.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_packet_header.h"
#include "zolt_wire_addr.h"

using cms::load_le16;
using cms::load_le32;
using cms::store_le16;
using cms::store_le32;

const uint8_t kZoltKeepNat[ZOLT_KEEP_NAT_LEN] = {0xCC, 0xAA, 0xAB, 0xAB};

namespace {

// Header and zeroed payload; answers the payload pointer or null.
uint8_t *begin(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len) {
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    if (len > ZOLT_MAX_PAYLOAD || zolt_EncodeMessageHeader(buf, size, h) < 0) return nullptr;
    return buf + ZOLT_HEADER_SIZE;
}

int total(size_t len) { return (int)(ZOLT_HEADER_SIZE + len); }

void putUid(uint8_t *p, const char *uid) { memcpy(p, uid, strnlen(uid, 20)); }

}  // namespace

int zolt_EncodeBare(uint8_t *buf, size_t size, uint16_t type, uint8_t dir) {
    return begin(buf, size, type, dir, 0) ? total(0) : -1;
}

int zolt_EncodeUid(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const char *uid) {
    uint8_t *p = begin(buf, size, type, dir, 20);
    if (!p || !uid) return -1;
    putUid(p, uid);
    return total(20);
}

int zolt_DecodeUid(const uint8_t *payload, size_t len, char uid[20]) {
    if (!payload || len < 20) return -1;
    memcpy(uid, payload, 20);
    return 0;
}

int zolt_EncodeUidResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltUidResultMsg &m) {
    uint8_t *p = begin(buf, size, type, dir, 24);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le32(p + 20, (uint32_t)m.result);
    return total(24);
}

int zolt_DecodeUidResult(const uint8_t *payload, size_t len, ZoltUidResultMsg &m) {
    if (!payload || len < 24) return -1;
    memcpy(m.uid, payload, 20);
    m.result = (int32_t)load_le32(payload + 20);
    return 0;
}

int zolt_EncodeQuery(uint8_t *buf, size_t size, const ZoltQueryMsg &m) {
    uint8_t *p = begin(buf, size, MSG_QUREY_DEVICE2, ZOLT_DIR_QUERY, 24);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le32(p + 20, m.value);
    return total(24);
}

int zolt_DecodeQuery(const uint8_t *payload, size_t len, ZoltQueryMsg &m) {
    if (!payload || len < 24) return -1;
    memcpy(m.uid, payload, 20);
    m.value = load_le32(payload + 20);
    return 0;
}

void zolt_MakeDeviceRecord(uint8_t record[ZOLT_DEVICE_RECORD_SIZE], const char *uid, const uint16_t ids[3],
                           uint16_t count) {
    memset(record, 0, ZOLT_DEVICE_RECORD_SIZE);
    if (uid) putUid(record, uid);
    for (int i = 0; i < 3; ++i) store_le16(record + 68 + 2 * i, ids[i]);
    store_le16(record + 74, count);
}

void zolt_DeviceRecordIds(const uint8_t *record, uint16_t ids[3]) {
    for (int i = 0; i < 3; ++i) ids[i] = load_le16(record + 68 + 2 * i);
}

int zolt_EncodeQueryAnswer(uint8_t *buf, size_t size, const ZoltQueryAnswerMsg &m) {
    if (m.count < 0 || m.count > ZOLT_LIST_MAX_SERVERS) return -1;
    size_t len = ZOLT_QUERY_R_MIN + 16u * (size_t)m.count;
    uint8_t *p = begin(buf, size, MSG_QUREY_DEVICE2_R, ZOLT_DIR_MASTER_TO_PEER, len);
    if (!p) return -1;
    memcpy(p, m.record, ZOLT_DEVICE_RECORD_SIZE);
    zolt_PutWireAddr(p + 76, m.seen);
    for (int i = 0; i < m.count; ++i) zolt_PutWireAddr(p + ZOLT_QUERY_R_MIN + 16 * i, m.servers[i]);
    return total(len);
}

int zolt_DecodeQueryAnswer(const uint8_t *payload, size_t len, ZoltQueryAnswerMsg &m) {
    if (!payload || len < ZOLT_QUERY_R_MIN) return -1;
    memcpy(m.record, payload, ZOLT_DEVICE_RECORD_SIZE);
    m.seen = zolt_GetWireAddr(payload + 76);
    m.declared = load_le16(payload + 74);
    // Never more servers than arrived, nor than a list holds.
    size_t fit = (len - ZOLT_QUERY_R_MIN) / 16;
    size_t n = m.declared < fit ? m.declared : fit;
    if (n > ZOLT_LIST_MAX_SERVERS) n = ZOLT_LIST_MAX_SERVERS;
    m.count = (int)n;
    for (size_t i = 0; i < n; ++i) m.servers[i] = zolt_GetWireAddr(payload + ZOLT_QUERY_R_MIN + 16 * i);
    return 0;
}

int zolt_EncodeHelloAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltHelloAnswerMsg &m) {
    size_t len = m.long_form ? ZOLT_HELLO_R_LONG : ZOLT_HELLO_R_MIN;
    uint8_t *p = begin(buf, size, type, ZOLT_DIR_SERVER_TO_PEER, len);
    if (!p) return -1;
    zolt_PutWireAddr(p, m.seen);
    if (m.long_form) {
        store_le32(p + 16, m.serial);
        store_le32(p + 20, m.instance);
    }
    return total(len);
}

int zolt_DecodeHelloAnswer(const uint8_t *payload, size_t len, ZoltHelloAnswerMsg &m) {
    if (!payload || len < ZOLT_HELLO_R_MIN) return -1;
    m.seen = zolt_GetWireAddr(payload);
    m.long_form = len >= ZOLT_HELLO_R_LONG;
    if (m.long_form) {
        m.serial = load_le32(payload + 16);
        m.instance = (uint16_t)load_le32(payload + 20);
    }
    return 0;
}

int zolt_EncodePrecheckAnswer(uint8_t *buf, size_t size, const ZoltPrecheckAnswerMsg &m) {
    uint8_t *p = begin(buf, size, MSG_P2P_PRECHECK1_R, ZOLT_DIR_SERVER_TO_CLIENT, ZOLT_PRECHECK_R_LEN);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le32(p + 36, m.nat);
    store_le32(p + 40, m.version);
    return total(ZOLT_PRECHECK_R_LEN);
}

int zolt_DecodePrecheckAnswer(const uint8_t *payload, size_t len, ZoltPrecheckAnswerMsg &m) {
    if (!payload || len < ZOLT_PRECHECK_R_LEN) return -1;
    memcpy(m.uid, payload, 20);
    m.nat = load_le32(payload + 36);
    m.version = load_le32(payload + 40);
    return 0;
}

int zolt_EncodeQueryTest(uint8_t *buf, size_t size, const char *uid, uint32_t version,
                         const sockaddr_in masters[5], const sockaddr_in *servers, int n) {
    if (n < 0 || (n > 0 && !servers)) return -1;
    size_t len = ZOLT_QUERY_TEST_BASE + 16u * (size_t)n;
    if (len > ZOLT_MAX_PAYLOAD) return -1;
    // The header's length field stays 0: the endpoint reads the bytes.
    uint8_t *p = begin(buf, size, MSG_QUREY_DEVICE_TEST, ZOLT_DIR_QUERY, 0);
    if (!p || size < ZOLT_HEADER_SIZE + len) return -1;
    memset(p, 0, len);
    if (uid) putUid(p, uid);
    store_le32(p + 20, version);
    for (int i = 0; i < 5; ++i) {
        const sockaddr_in &a = masters[i];
        if (a.sin_addr.s_addr != 0 && a.sin_addr.s_addr != 0xFFFFFFFFu) zolt_PutWireAddr(p + 24 + 16 * i, a);
    }
    for (int i = 0; i < n; ++i) zolt_PutWireAddr(p + ZOLT_QUERY_TEST_BASE + 16 * i, servers[i]);
    return total(len);
}

int zolt_EncodeLogin(uint8_t *buf, size_t size, const ZoltLoginMsg &m) {
    uint8_t *p = begin(buf, size, MSG_DEVICE_LOGIN1, ZOLT_DIR_DEVICE, ZOLT_LOGIN_LEN);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutWireAddr(p + 20, m.local);
    store_le32(p + 36, m.nat);
    store_le32(p + 40, m.version);
    for (int i = 0; i < ZOLT_WAN_SLOTS; ++i) {
        if (!zolt_WireAddrEmpty(m.wan[i])) zolt_PutWireAddr(p + 44 + 16 * i, m.wan[i]);
        store_le32(p + 172 + 4 * i, m.wan_flags[i]);
    }
    store_le32(p + 220, m.serial);
    store_le16(p + 224, m.instance);
    store_le16(p + 226, m.period);
    p[228] = m.lan_known;
    if (m.lan_known) memcpy(p + 230, m.mac, 6);
    return total(ZOLT_LOGIN_LEN);
}

int zolt_DecodeLogin(const uint8_t *payload, size_t len, ZoltLoginMsg &m) {
    if (!payload || len < ZOLT_LOGIN_LEN) return -1;
    memcpy(m.uid, payload, 20);
    m.local = zolt_GetWireAddr(payload + 20);
    m.nat = load_le32(payload + 36);
    m.version = load_le32(payload + 40);
    for (int i = 0; i < ZOLT_WAN_SLOTS; ++i) {
        m.wan[i] = zolt_GetWireAddr(payload + 44 + 16 * i);
        m.wan_flags[i] = load_le32(payload + 172 + 4 * i);
    }
    m.serial = load_le32(payload + 220);
    m.instance = load_le16(payload + 224);
    m.period = load_le16(payload + 226);
    m.lan_known = payload[228];
    memcpy(m.mac, payload + 230, 6);
    return 0;
}

int zolt_EncodeLoginAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltLoginAnswerMsg &m) {
    size_t len = m.long_form ? ZOLT_LOGIN_R_LONG : ZOLT_LOGIN_R_MIN;
    uint8_t *p = begin(buf, size, type, ZOLT_DIR_SERVER_TO_DEVICE, len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutWireAddr(p + 20, m.seen);
    if (m.long_form) {
        store_le32(p + 220, m.serial);
        store_le16(p + 224, m.instance);
        store_le16(p + 226, m.period);
    }
    return total(len);
}

int zolt_DecodeLoginAnswer(const uint8_t *payload, size_t len, ZoltLoginAnswerMsg &m) {
    if (!payload || len < ZOLT_LOGIN_R_MIN) return -1;
    memcpy(m.uid, payload, 20);
    m.seen = zolt_GetWireAddr(payload + 20);
    m.long_form = len >= ZOLT_LOGIN_R_LONG;
    if (m.long_form) {
        m.serial = load_le32(payload + 220);
        m.instance = load_le16(payload + 224);
        m.period = load_le16(payload + 226);
    }
    return 0;
}

int zolt_EncodePingAnswer(uint8_t *buf, size_t size, const uint8_t *ping, size_t ping_len, uint32_t now_ms) {
    if (!ping || ping_len < ZOLT_PING_MIN) return -1;
    uint8_t *p = begin(buf, size, DIAG_PING_MODULE_ACK, ZOLT_DIR_DEVICE, ZOLT_PING_R_LEN);
    if (!p) return -1;
    memcpy(p, ping, 20);
    p[20] = 16;
    memcpy(p + 24, ping + 20, 8);
    store_le32(p + 32, now_ms);
    store_le32(p + 36, now_ms);
    return total(ZOLT_PING_R_LEN);
}
