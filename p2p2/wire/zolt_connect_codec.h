#ifndef ZOLT_CONNECT_CODEC_H
#define ZOLT_CONNECT_CODEC_H

// Pure codecs of the messages a client's connect sends, and of the long
// punch-to forms a server sends both ends. Offsets count from the first
// payload byte; integers little-endian; address blocks as in zolt_address.h.

#include <stddef.h>
#include <stdint.h>

namespace zolt2 {

// A message whose payload is the UID alone (pre-check 0x211, route 0x24: 20).
int EncodeUidRequest(uint8_t *buf, size_t size, uint16_t type, uint8_t route, const char *uid);

// P2P request 0x203 (route 0x34):
//   0 UID | 20 four local address blocks | 84 u32, 88 u32 random ID |
//   92 u32 own NAT type (96) | 96 eight WAN address blocks | 224 eight u32
//   flags (272). A peer below level 10 gets the UID alone (36).
struct P2PRequest {
    char uid[20] = {};
    int length = 36;  // 36, 96 or 272
    uint32_t local_ip[4] = {};
    uint16_t local_port[4] = {};
    uint32_t w0 = 0, w1 = 0;
    uint32_t nat = 0;
    uint32_t wan_ip[8] = {};
    uint16_t wan_port[8] = {};
    uint32_t wan_flags[8] = {};
};
enum { P2P_REQUEST_SHORT = 36, P2P_REQUEST_MID = 96, P2P_REQUEST_LONG = 272 };
// The form for a peer level and a server version.
int P2PRequestLength(uint8_t peer_level, uint8_t server_version);
int EncodeP2PRequest(uint8_t *buf, size_t size, const P2PRequest &m);
// 36 and more; the fields of the longer forms only as far as they arrived.
int DecodeP2PRequest(const uint8_t *p, size_t len, P2PRequest &m);

// Relay request 0x205 (route 0x24): 0 UID (20) | 20 u32, 24 u32 random ID |
// 28 u32 60000 (32).
int EncodeRlyRequest(uint8_t *buf, size_t size, const char *uid, bool long_form, uint32_t w0, uint32_t w1);
struct RlyRequest {
    char uid[20] = {};
    bool long_form = false;
    uint32_t w0 = 0, w1 = 0;
};
// 20 bytes: the short form; 32 and more: with the random ID.
int DecodeRlyRequest(const uint8_t *p, size_t len, RlyRequest &m);

// What a server reads of the outcome a client tells it:
//   connect success 0x801 (40): 0 UID | 20 send-path address (16) |
//     36 u8 peer NAT | 37 u8 own NAT | 38 u8 connection mode
//   connect report 0x804 (528): as far as 38, then 40 i32 result |
//     52 u32, 56 u32 random ID | 524 u32 ms since the connect started
struct ConnectOutcome {
    char uid[20] = {};
    int8_t mode = 0;
    int32_t result = 0;
    uint32_t w0 = 0, w1 = 0;
    uint32_t ms = 0;
};
enum { CONNECT_SUCCESS_LEN = 40, CONNECT_REPORT_LEN = 528 };
int DecodeConnectOutcome(uint16_t type, const uint8_t *p, size_t len, ConnectOutcome &m);

// Long punch-to 0x301 (route 0x21):
//   0 UID | 20 WAN address block | 36 four LAN address blocks |
//   100 u32, 104 u32 random ID | 108 u32 NAT type | 112 u32 deciding NAT
//   type (116: mode 2) | 116 eight further WAN blocks | 244 two more
//   address blocks (276: mode 3).
struct PunchToLong {
    char uid[20] = {};
    uint32_t wan_ip = 0;
    uint16_t wan_port = 0;
    uint32_t lan_ip[4] = {};
    uint16_t lan_port[4] = {};
    uint32_t w0 = 0, w1 = 0;
    uint32_t nat = 0;
    uint32_t decision_nat = 0;
    uint32_t more_ip[8] = {};
    uint16_t more_port[8] = {};
    uint8_t extra[2][16] = {};
};
enum { PUNCH_TO_MODE2_LEN = 116, PUNCH_TO_MODE3_LEN = 276 };
// The form of a received punch-to by its payload length: 1 short, 2, 3.
int PunchToMode(size_t payload_len);
int EncodePunchToLong(uint8_t *buf, size_t size, int mode, const PunchToLong &m);
// mode 2 needs 116 bytes, mode 3 276; -1 when fewer arrived.
int DecodePunchToLong(const uint8_t *p, size_t len, int mode, PunchToLong &m);

}  // namespace zolt2

#endif
