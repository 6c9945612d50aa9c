#ifndef ZOLT_RELAY_MSG_H
#define ZOLT_RELAY_MSG_H

// Relay messages between the peers and a relay server. Pure codecs (header
// of zolt_packet_header.h; integers little-endian; addresses as in
// zolt_wire_addr.h; identity = client random ID then partial MAC).
//
//   type    dir        bytes 6-7      bytes 12-13  payload
//   0x205   0x24       security mode  0            relay request: UID (20);
//                                                  UID, identity, time-out u32 (32)
//   0x206   0x42                                   answer: UID, result s32 at 20
//                                                  (24); identity at 24 (32)
//   0x209   0x24       security mode  0            session-information request:
//                                                  UID (20); UID, identity, chosen
//                                                  u32, version u32, 16 u32, own
//                                                  NAT u32 (44)
//   0x303   0x43                                   session information: UID, relay
//                                                  session id s32 at 20, client
//                                                  address 24, device address 40
//                                                  (56); identity 56, client version
//                                                  64, device version 68, client
//                                                  protocol byte 72, device protocol
//                                                  byte 76 (80); client NAT byte 80,
//                                                  device NAT byte 84 (88)
//   0x30C   0x14 dev   security mode  relay sid    session-information answer:
//           0x24 cli                               UID, identity (28)
//   0x103   0x41                                   relay knock to a device: UID (20);
//                                                  UID, identity (28)
//   0x103   0x14       security mode  0            the device's answer: UID, result
//                                                  s32 (24); identity at 24 (32)
//
// Relayed session messages keep their bytes; the server changes the type
// and byte 10 (0x41 to the device, 0x42 to the client) from the sender's
// form to the receiver's (zolt_RelayForwardType).

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zolt_msg_types.h"
#include "zolt_packet_header.h"

enum {
    MSG_RLY_REQUEST = 0x205,
    MSG_RLY_SESSION_INFO_REQUEST = 0x209,
    MSG_RLY_SESSION_INFO_R = 0x30C,
    MSG_RLY_KNOCK_R = 0x103,

    ZOLT_RLY_REQUEST_SHORT = 20,
    ZOLT_RLY_REQUEST_LONG = 32,
    ZOLT_RLY_ANSWER_SHORT = 24,
    ZOLT_RLY_ANSWER_LONG = 32,
    ZOLT_RLY_INFO_REQUEST_SHORT = 20,
    ZOLT_RLY_INFO_REQUEST_LONG = 44,
    ZOLT_RLY_INFO_MIN = 56,
    ZOLT_RLY_INFO_LONG = 80,
    ZOLT_RLY_INFO_NAT = 88,
    ZOLT_RLY_INFO_ANSWER = 28,
    ZOLT_RLY_KNOCK_SHORT = 20,
    ZOLT_RLY_KNOCK_LONG = 28,
    ZOLT_RLY_KNOCK_R_SHORT = 24,
    ZOLT_RLY_KNOCK_R_LONG = 32,
};

// Results of a relay request answer.
enum {
    ZOLT_RLY_READY = 0,
    ZOLT_RLY_DEVICE_REFUSED = -1,
    ZOLT_RLY_SERVER_REFUSED = -2,
    ZOLT_RLY_NO_DEVICE = -3,
    ZOLT_RLY_BUSY = -4,
    ZOLT_RLY_NOT_SUPPORTED = -5,
    ZOLT_RLY_MULTI_LOGIN = -6,
    ZOLT_RLY_RECEIVED = -7,
};

struct ZoltRelayRequestMsg {
    char uid[20] = {};
    bool long_form = true;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t timeout = 0;
};
int zolt_EncodeRelayRequest(uint8_t *buf, size_t size, const ZoltRelayRequestMsg &m, uint16_t security);
int zolt_DecodeRelayRequest(const uint8_t *payload, size_t len, ZoltRelayRequestMsg &m);

// Relay request answer (0x206) and the device's relay knock answer (0x103)
// share a layout: UID, result, and an identity in the long form.
struct ZoltRelayResultMsg {
    char uid[20] = {};
    int32_t result = 0;
    bool has_identity = false;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
};
int zolt_EncodeRelayResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltRelayResultMsg &m,
                           uint16_t security);
int zolt_DecodeRelayResult(const uint8_t *payload, size_t len, ZoltRelayResultMsg &m);

struct ZoltSessionInfoRequestMsg {
    char uid[20] = {};
    bool long_form = true;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t chosen = 0;
    uint32_t version = 0;
    uint32_t value16 = 16;
    uint32_t nat = 0;
};
int zolt_EncodeSessionInfoRequest(uint8_t *buf, size_t size, const ZoltSessionInfoRequestMsg &m, uint16_t security);
int zolt_DecodeSessionInfoRequest(const uint8_t *payload, size_t len, ZoltSessionInfoRequestMsg &m);

struct ZoltSessionInfoMsg {
    int form = ZOLT_RLY_INFO_NAT;  // 56, 80 or 88 payload bytes
    char uid[20] = {};
    int32_t relay_sid = 0;
    sockaddr_in client{};
    sockaddr_in device{};
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t client_version = 0;
    uint32_t device_version = 0;
    uint8_t client_protocol = 0;
    uint8_t device_protocol = 0;
    uint8_t client_nat = 0;
    uint8_t device_nat = 0;
};
int zolt_EncodeSessionInfo(uint8_t *buf, size_t size, const ZoltSessionInfoMsg &m, uint8_t version_byte);
int zolt_DecodeSessionInfo(const uint8_t *payload, size_t len, ZoltSessionInfoMsg &m);

// Session-information answer; `device` picks byte 10.
int zolt_EncodeSessionInfoAnswer(uint8_t *buf, size_t size, const char *uid, uint32_t random_id, uint32_t partial_mac,
                                 uint16_t relay_sid, uint16_t security, bool device);

// Relay knock to a device.
struct ZoltRelayKnockMsg {
    char uid[20] = {};
    bool has_identity = false;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
};
int zolt_EncodeRelayKnock(uint8_t *buf, size_t size, const ZoltRelayKnockMsg &m);
int zolt_DecodeRelayKnock(const uint8_t *payload, size_t len, ZoltRelayKnockMsg &m);

// The type a relay server gives a relayed session message (0x504 -> 0x501,
// 0x502 -> 0x503 and likewise for close and keep-alive) and its byte 10;
// answers 0 for a type that is not relayed.
uint16_t zolt_RelayForwardType(uint16_t type, uint8_t *dir);

#endif
