#ifndef ZOLT_SERVER_MSG_H
#define ZOLT_SERVER_MSG_H

// Messages between the library and its master and P2P servers: the device
// query, hello, pre-check, the device login and the servers' answers.
// Pure codecs over buffers (header of zolt_packet_header.h first; integers
// little-endian; addresses as in zolt_wire_addr.h).
//
//   type    dir   payload
//   0x00B   0x18  query: UID 20, u32 value                              (24)
//   0x00C   0x83  query answer: device record 84 (UID 0, VPG ids u16 at
//                 68/70/72, server count u16 at 74), own address as the
//                 master saw it at 76-91, servers 16 each from 92
//   0x8003  0x3F  hello (0xA01 diagnostic hello), no payload
//   0x8004  0x43  hello answer (also 0xA02): own address 0-15; from 24
//                 bytes on serial u32 at 16, instance (low 16 bits) at 20
//   0x211   0x24  pre-check: UID                                        (20)
//   0x212   0x42  pre-check answer: UID, NAT type u32 at 36, device
//                 version word u32 at 40                               (44)
//   0x227, 0x00A, 0x109, 0x10A   UID (20), byte 10 as the sender chooses: device not logged in, no TCP
//                 support, login flag set / clear
//   0x213   0x42  UID, result s32 at 20 (-6 multi-login)               (24)
//   0x1001  0x18  query test: header length 0; UID 20, version u32, five
//                 master addresses, n server addresses (104 + 16 n)
//   0x105   0x14  device login (272):
//                   0 UID 20 | 20 local address | 36 NAT u32 | 40 version
//                   u32 | 44 8 WAN addresses | 172 8 WAN flag words |
//                   204 16 zero | 220 serial u32 | 224 instance u16 |
//                   226 period u16 | 228 LAN known u8 | 229 0 |
//                   230 MAC 6 | 236 36 zero
//   0x106   0x41  login answer: UID, own address at 20 (36); from 228
//                 bytes on serial u32 at 220, instance u16 at 224, period
//                 u16 at 226 (0x102, the older answer: UID and address)
//   0xA07         diagnostic ping: UID 20, 8 bytes at 20-27
//   0xA08   0x14  ping answer (40): the ping's UID, 16 at 20, the ping's
//                 bytes 20-27 at 24, time in ms twice at 32 and 36
//   0x8001  0x3F  TCP server hello, no payload
//   keep-NAT      4 raw bytes CC AA AB AB, no header, not scrambled
//
// Encoders answer the datagram length or -1; decoders take the payload
// (after the header) and its length and answer 0 or -1.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zolt_msg_types.h"

enum {
    MSG_HELLO1_DIAG = 0xA01,
    MSG_DEVICE_LOGIN1 = 0x105,
    MSG_P2P_PRECHECK1 = 0x211,
    MSG_QUREY_DEVICE_TEST = 0x1001,
    MSG_TCP_SERVER_HELLO = 0x8001,

    // Byte 10: the sender's kind in the high nibble, the receiver's in the
    // low one (1 device, 2 client, 3 either peer, 4 server, 8 master, F
    // any). A peer takes only messages whose low nibble names a peer.
    ZOLT_DIR_QUERY = 0x18,
    ZOLT_DIR_HELLO = 0x3F,
    ZOLT_DIR_CLIENT = 0x24,  // client to server
    ZOLT_DIR_DEVICE = 0x14,  // device to server
    ZOLT_DIR_SERVER_TO_DEVICE = 0x41,
    ZOLT_DIR_SERVER_TO_CLIENT = 0x42,
    ZOLT_DIR_SERVER_TO_PEER = 0x43,
    ZOLT_DIR_MASTER_TO_PEER = 0x83,

    ZOLT_DEVICE_RECORD_SIZE = 84,
    ZOLT_QUERY_R_MIN = 92,       // record and own address
    ZOLT_LIST_MAX_SERVERS = 32,  // servers of one list we keep
    ZOLT_HELLO_R_MIN = 16,
    ZOLT_HELLO_R_LONG = 24,
    ZOLT_PRECHECK_R_LEN = 44,
    ZOLT_LOGIN_LEN = 272,
    ZOLT_LOGIN_R_MIN = 36,
    ZOLT_LOGIN_R_LONG = 228,
    ZOLT_PING_MIN = 28,
    ZOLT_PING_R_LEN = 40,
    ZOLT_QUERY_TEST_BASE = 104,
    ZOLT_WAN_SLOTS = 8,
    ZOLT_KEEP_NAT_LEN = 4,
};

// The keep-NAT datagram (sent raw).
extern const uint8_t kZoltKeepNat[ZOLT_KEEP_NAT_LEN];

// A message of the header alone (hello, diagnostic hello, TCP server hello).
int zolt_EncodeBare(uint8_t *buf, size_t size, uint16_t type, uint8_t dir);

// A message of one UID (pre-check, not logged in, no TCP support, login flags).
int zolt_EncodeUid(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const char *uid);
int zolt_DecodeUid(const uint8_t *payload, size_t len, char uid[20]);

// UID and a signed result word at 20 (multi-login answer).
struct ZoltUidResultMsg {
    char uid[20] = {};
    int32_t result = 0;
};
int zolt_EncodeUidResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltUidResultMsg &m);
int zolt_DecodeUidResult(const uint8_t *payload, size_t len, ZoltUidResultMsg &m);

// Device query.
struct ZoltQueryMsg {
    char uid[20] = {};
    uint32_t value = 0;
};
int zolt_EncodeQuery(uint8_t *buf, size_t size, const ZoltQueryMsg &m);
int zolt_DecodeQuery(const uint8_t *payload, size_t len, ZoltQueryMsg &m);

// Device query answer. Decoding bounds the server count by the bytes that
// arrived and by ZOLT_LIST_MAX_SERVERS; `declared` keeps the master's count.
struct ZoltQueryAnswerMsg {
    uint8_t record[ZOLT_DEVICE_RECORD_SIZE] = {};
    sockaddr_in seen{};
    uint16_t declared = 0;
    int count = 0;
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS]{};
};
// Fills a record's UID, VPG identifiers and server count.
void zolt_MakeDeviceRecord(uint8_t record[ZOLT_DEVICE_RECORD_SIZE], const char *uid, const uint16_t ids[3],
                           uint16_t count);
void zolt_DeviceRecordIds(const uint8_t *record, uint16_t ids[3]);
int zolt_EncodeQueryAnswer(uint8_t *buf, size_t size, const ZoltQueryAnswerMsg &m);
int zolt_DecodeQueryAnswer(const uint8_t *payload, size_t len, ZoltQueryAnswerMsg &m);

// Hello answer (0x8004 / 0xA02). long_form adds serial and instance.
struct ZoltHelloAnswerMsg {
    sockaddr_in seen{};
    bool long_form = false;
    uint32_t serial = 0;
    uint16_t instance = 0;
};
int zolt_EncodeHelloAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltHelloAnswerMsg &m);
int zolt_DecodeHelloAnswer(const uint8_t *payload, size_t len, ZoltHelloAnswerMsg &m);

// Pre-check answer.
struct ZoltPrecheckAnswerMsg {
    char uid[20] = {};
    uint32_t nat = 0;
    uint32_t version = 0;
};
int zolt_EncodePrecheckAnswer(uint8_t *buf, size_t size, const ZoltPrecheckAnswerMsg &m);
int zolt_DecodePrecheckAnswer(const uint8_t *payload, size_t len, ZoltPrecheckAnswerMsg &m);

// Device-query test to the diagnostic endpoint: `masters` holds five
// addresses (a zero one stays zero), `servers` n of them.
int zolt_EncodeQueryTest(uint8_t *buf, size_t size, const char *uid, uint32_t version, const sockaddr_in masters[5],
                         const sockaddr_in *servers, int n);

// Device login.
struct ZoltLoginMsg {
    char uid[20] = {};
    sockaddr_in local{};
    uint32_t nat = 0;
    uint32_t version = 0;
    sockaddr_in wan[ZOLT_WAN_SLOTS]{};
    uint32_t wan_flags[ZOLT_WAN_SLOTS] = {};
    uint32_t serial = 0;
    uint16_t instance = 0;
    uint16_t period = 0;
    uint8_t lan_known = 0;
    uint8_t mac[6] = {};
};
int zolt_EncodeLogin(uint8_t *buf, size_t size, const ZoltLoginMsg &m);
int zolt_DecodeLogin(const uint8_t *payload, size_t len, ZoltLoginMsg &m);

// Login answer (0x106, or 0x102 in the short form).
struct ZoltLoginAnswerMsg {
    char uid[20] = {};
    sockaddr_in seen{};
    bool long_form = false;
    uint32_t serial = 0;
    uint16_t instance = 0;
    uint16_t period = 0;
};
int zolt_EncodeLoginAnswer(uint8_t *buf, size_t size, uint16_t type, const ZoltLoginAnswerMsg &m);
int zolt_DecodeLoginAnswer(const uint8_t *payload, size_t len, ZoltLoginAnswerMsg &m);

// Answer to a diagnostic ping; -1 for a ping shorter than 28 bytes.
int zolt_EncodePingAnswer(uint8_t *buf, size_t size, const uint8_t *ping, size_t ping_len, uint32_t now_ms);

#endif
