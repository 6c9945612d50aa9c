#include "zolt_relay_msg.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_server_msg.h"
#include "zolt_wire_addr.h"

using cms::load_le32;
using cms::store_le32;

namespace {

uint8_t *begin(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len, uint16_t number = 0,
               uint16_t word = 0) {
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    h.number = number;
    h.session_word = word;
    return zolt_EncodeMessageHeader(buf, size, h) < 0 ? nullptr : buf + ZOLT_HEADER_SIZE;
}

int total(size_t len) { return (int)(ZOLT_HEADER_SIZE + len); }

}  // namespace

int zolt_EncodeRelayRequest(uint8_t *buf, size_t size, const ZoltRelayRequestMsg &m, uint16_t security) {
    size_t len = m.long_form ? ZOLT_RLY_REQUEST_LONG : ZOLT_RLY_REQUEST_SHORT;
    uint8_t *p = begin(buf, size, MSG_RLY_REQUEST, ZOLT_DIR_CLIENT, len, security);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    if (m.long_form) {
        store_le32(p + 20, m.random_id);
        store_le32(p + 24, m.partial_mac);
        store_le32(p + 28, m.timeout);
    }
    return total(len);
}

int zolt_DecodeRelayRequest(const uint8_t *payload, size_t len, ZoltRelayRequestMsg &m) {
    if (!payload || len < ZOLT_RLY_REQUEST_SHORT) return -1;
    m = ZoltRelayRequestMsg();
    memcpy(m.uid, payload, 20);
    m.long_form = len >= ZOLT_RLY_REQUEST_LONG;
    if (m.long_form) {
        m.random_id = load_le32(payload + 20);
        m.partial_mac = load_le32(payload + 24);
        m.timeout = load_le32(payload + 28);
    }
    return 0;
}

int zolt_EncodeRelayResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltRelayResultMsg &m,
                           uint16_t security) {
    size_t len = m.has_identity ? ZOLT_RLY_ANSWER_LONG : ZOLT_RLY_ANSWER_SHORT;
    uint8_t *p = begin(buf, size, type, dir, len, security);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le32(p + 20, (uint32_t)m.result);
    if (m.has_identity) {
        store_le32(p + 24, m.random_id);
        store_le32(p + 28, m.partial_mac);
    }
    return total(len);
}

int zolt_DecodeRelayResult(const uint8_t *payload, size_t len, ZoltRelayResultMsg &m) {
    if (!payload || len < ZOLT_RLY_ANSWER_SHORT) return -1;
    m = ZoltRelayResultMsg();
    memcpy(m.uid, payload, 20);
    m.result = (int32_t)load_le32(payload + 20);
    m.has_identity = len >= ZOLT_RLY_ANSWER_LONG;
    if (m.has_identity) {
        m.random_id = load_le32(payload + 24);
        m.partial_mac = load_le32(payload + 28);
    }
    return 0;
}

int zolt_EncodeSessionInfoRequest(uint8_t *buf, size_t size, const ZoltSessionInfoRequestMsg &m,
                                  uint16_t security) {
    size_t len = m.long_form ? ZOLT_RLY_INFO_REQUEST_LONG : ZOLT_RLY_INFO_REQUEST_SHORT;
    uint8_t *p = begin(buf, size, MSG_RLY_SESSION_INFO_REQUEST, ZOLT_DIR_CLIENT, len, security);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    if (m.long_form) {
        store_le32(p + 20, m.random_id);
        store_le32(p + 24, m.partial_mac);
        store_le32(p + 28, m.chosen);
        store_le32(p + 32, m.version);
        store_le32(p + 36, m.value16);
        store_le32(p + 40, m.nat);
    }
    return total(len);
}

int zolt_DecodeSessionInfoRequest(const uint8_t *payload, size_t len, ZoltSessionInfoRequestMsg &m) {
    if (!payload || len < ZOLT_RLY_INFO_REQUEST_SHORT) return -1;
    m = ZoltSessionInfoRequestMsg();
    memcpy(m.uid, payload, 20);
    m.long_form = len >= ZOLT_RLY_INFO_REQUEST_LONG;
    if (m.long_form) {
        m.random_id = load_le32(payload + 20);
        m.partial_mac = load_le32(payload + 24);
        m.chosen = load_le32(payload + 28);
        m.version = load_le32(payload + 32);
        m.value16 = load_le32(payload + 36);
        m.nat = load_le32(payload + 40);
    }
    return 0;
}

int zolt_EncodeSessionInfo(uint8_t *buf, size_t size, const ZoltSessionInfoMsg &m, uint8_t version_byte) {
    if (m.form != ZOLT_RLY_INFO_MIN && m.form != ZOLT_RLY_INFO_LONG && m.form != ZOLT_RLY_INFO_NAT) return -1;
    uint8_t *p = begin(buf, size, MSG_RLY_SESSION_INFO, ZOLT_DIR_SERVER_TO_PEER, (size_t)m.form);
    if (!p) return -1;
    buf[2] = version_byte;
    memcpy(p, m.uid, 20);
    store_le32(p + 20, (uint32_t)m.relay_sid);
    zolt_PutWireAddr(p + 24, m.client);
    zolt_PutWireAddr(p + 40, m.device);
    if (m.form >= ZOLT_RLY_INFO_LONG) {
        store_le32(p + 56, m.random_id);
        store_le32(p + 60, m.partial_mac);
        store_le32(p + 64, m.client_version);
        store_le32(p + 68, m.device_version);
        p[72] = m.client_protocol;
        p[76] = m.device_protocol;
    }
    if (m.form >= ZOLT_RLY_INFO_NAT) {
        p[80] = m.client_nat;
        p[84] = m.device_nat;
    }
    return total((size_t)m.form);
}

int zolt_DecodeSessionInfo(const uint8_t *payload, size_t len, ZoltSessionInfoMsg &m) {
    if (!payload || len < ZOLT_RLY_INFO_MIN) return -1;
    m = ZoltSessionInfoMsg();
    m.form = len >= ZOLT_RLY_INFO_NAT ? ZOLT_RLY_INFO_NAT : len >= ZOLT_RLY_INFO_LONG ? ZOLT_RLY_INFO_LONG
                                                                                      : ZOLT_RLY_INFO_MIN;
    memcpy(m.uid, payload, 20);
    m.relay_sid = (int32_t)load_le32(payload + 20);
    m.client = zolt_GetWireAddr(payload + 24);
    m.device = zolt_GetWireAddr(payload + 40);
    if (m.form >= ZOLT_RLY_INFO_LONG) {
        m.random_id = load_le32(payload + 56);
        m.partial_mac = load_le32(payload + 60);
        m.client_version = load_le32(payload + 64);
        m.device_version = load_le32(payload + 68);
        m.client_protocol = payload[72];
        m.device_protocol = payload[76];
    }
    if (m.form >= ZOLT_RLY_INFO_NAT) {
        m.client_nat = payload[80];
        m.device_nat = payload[84];
    }
    return 0;
}

int zolt_EncodeSessionInfoAnswer(uint8_t *buf, size_t size, const char *uid, uint32_t random_id,
                                 uint32_t partial_mac, uint16_t relay_sid, uint16_t security, bool device) {
    uint8_t *p = begin(buf, size, MSG_RLY_SESSION_INFO_R, device ? ZOLT_DIR_DEVICE : ZOLT_DIR_CLIENT,
                       ZOLT_RLY_INFO_ANSWER, security, relay_sid);
    if (!p || !uid) return -1;
    memcpy(p, uid, strnlen(uid, 20));
    store_le32(p + 20, random_id);
    store_le32(p + 24, partial_mac);
    return total(ZOLT_RLY_INFO_ANSWER);
}

int zolt_EncodeRelayKnock(uint8_t *buf, size_t size, const ZoltRelayKnockMsg &m) {
    size_t len = m.has_identity ? ZOLT_RLY_KNOCK_LONG : ZOLT_RLY_KNOCK_SHORT;
    uint8_t *p = begin(buf, size, MSG_RLY_KNOCK, ZOLT_DIR_SERVER_TO_DEVICE, len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    if (m.has_identity) {
        store_le32(p + 20, m.random_id);
        store_le32(p + 24, m.partial_mac);
    }
    return total(len);
}

int zolt_DecodeRelayKnock(const uint8_t *payload, size_t len, ZoltRelayKnockMsg &m) {
    if (!payload || len < ZOLT_RLY_KNOCK_SHORT) return -1;
    m = ZoltRelayKnockMsg();
    memcpy(m.uid, payload, 20);
    m.has_identity = len >= ZOLT_RLY_KNOCK_LONG;
    if (m.has_identity) {
        m.random_id = load_le32(payload + 20);
        m.partial_mac = load_le32(payload + 24);
    }
    return 0;
}

uint16_t zolt_RelayForwardType(uint16_t type, uint8_t *dir) {
    struct Map {
        uint16_t from, to;
        uint8_t dir;
    };
    static const Map kMap[] = {
        {MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_PACKET_D2S, MSG_RLY_PACKET_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
        {MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_CLOSE_D2S, MSG_RLY_CLOSE_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
        {MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_ALIVE_D2S, MSG_RLY_ALIVE_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
    };
    for (const Map &e : kMap) {
        if (e.from != type) continue;
        if (dir) *dir = e.dir;
        return e.to;
    }
    return 0;
}
