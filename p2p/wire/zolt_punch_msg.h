#ifndef ZOLT_PUNCH_MSG_H
#define ZOLT_PUNCH_MSG_H

// Hole-punching messages: the P2P request to a server, the server's punch
// message to both peers, and the knocks the peers exchange. Pure codecs
// (header of zolt_packet_header.h; integers little-endian; addresses as in
// zolt_wire_addr.h; identity = client random ID then partial MAC).
//
//   type    dir   bytes 6-7       payload
//   0x203   0x34  0               P2P request, three forms:
//                                   36: UID 20, 16 zero
//                                   96: UID, 4 local addresses at 20,
//                                       identity at 84, own NAT u32 at 92
//                                  272: the 96, 8 public addresses at 96,
//                                       8 parameters u32 at 224, 16 zero
//   0x301   0x21  0               punch, by length:
//                                   <116: UID, target's public address 20
//                                  <292: + 4 local addresses at 36, client
//                                        random ID 100, partial MAC 104,
//                                        client NAT 108, device NAT 112
//                                  292+: + 8 more public addresses at 116,
//                                        32 parameter bytes at 244
//   0xFFFF  0x33  as the next     opening datagram: UID, client random ID
//                 message         (24)
//   0x401   0x33  security mode   knock: UID, identity (28; 24 without
//                                 the partial MAC in the older form)
//   0x402   0x33  0               knock answer (28 / 24)
//   0x404   0x33  security word   confirmation (28 / 24)
//
// Byte 11 of the knock family is 0x02 from a device with no free session;
// byte 15 of a knock is the sender's mark.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "zolt_msg_types.h"
#include "zolt_packet_header.h"

enum {
    MSG_P2P_REQUEST = 0x203,
    MSG_P2P_OPENING = 0xFFFF,

    ZOLT_DIR_P2P_REQUEST = 0x34,
    ZOLT_DIR_PUNCH = 0x21,
    ZOLT_DIR_KNOCK = 0x33,

    ZOLT_P2P_REQUEST_SHORT = 36,
    ZOLT_P2P_REQUEST_MID = 96,
    ZOLT_P2P_REQUEST_LONG = 272,
    ZOLT_PUNCH_SHORT = 36,
    ZOLT_PUNCH_SECOND = 116,
    ZOLT_PUNCH_THIRD = 292,
    ZOLT_KNOCK_LONG = 28,
    ZOLT_KNOCK_SHORT = 24,
    ZOLT_OPENING_LEN = 24,
    ZOLT_PUNCH_PARAMS = 32,
    ZOLT_NO_FREE_SESSION_FLAG = 0x02,  // byte 11 (bit 0x200 of bytes 10-11)
};

struct ZoltP2PRequestMsg {
    int form = ZOLT_P2P_REQUEST_MID;  // 36, 96 or 272
    char uid[20] = {};
    sockaddr_in local[4]{};
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t nat = 0;
    sockaddr_in wan[8]{};
    uint32_t wan_params[8] = {};
};
// `bare_local`: the local addresses go out with bytes 0-1 zero.
int zolt_EncodeP2PRequest(uint8_t *buf, size_t size, const ZoltP2PRequestMsg &m, bool bare_local = true);
int zolt_DecodeP2PRequest(const uint8_t *payload, size_t len, ZoltP2PRequestMsg &m);

struct ZoltPunchMsg {
    int form = 1;  // 1 short, 2 second, 3 third
    char uid[20] = {};
    sockaddr_in target{};
    sockaddr_in local[4]{};
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t client_nat = 0;
    uint32_t device_nat = 0;
    sockaddr_in extra[8]{};
    uint8_t params[ZOLT_PUNCH_PARAMS] = {};
};
// dir: 0x21 from a client (local connect), a server's own otherwise.
int zolt_EncodePunch(uint8_t *buf, size_t size, const ZoltPunchMsg &m, uint8_t dir = ZOLT_DIR_PUNCH);
// The form follows the payload length; below 36 bytes is refused.
int zolt_DecodePunch(const uint8_t *payload, size_t len, ZoltPunchMsg &m);

// Knock, knock answer and confirmation (type 0x401, 0x402, 0x404).
struct ZoltKnockMsg {
    char uid[20] = {};
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    bool long_form = true;  // 28 bytes with the partial MAC
};
// word: header bytes 6-7; flag_byte: byte 11; mark: byte 15.
int zolt_EncodeKnock(uint8_t *buf, size_t size, uint16_t type, const ZoltKnockMsg &m, uint16_t word, uint8_t flag_byte,
                     uint8_t mark);
// 28 bytes and more: long form; 24 to 27: short form; less is refused.
int zolt_DecodeKnock(const uint8_t *payload, size_t len, ZoltKnockMsg &m);

// The opening datagram sent before a knock.
int zolt_EncodeOpening(uint8_t *buf, size_t size, const char *uid, uint32_t random_id, uint16_t word,
                       uint8_t flag_byte);

#endif
