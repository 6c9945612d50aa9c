#ifndef ZOLT_LOGIN_CODEC_H
#define ZOLT_LOGIN_CODEC_H

// Codecs of the device login and of the answers that masters and servers
// give to queries, hellos and logins (the library decodes those answers in
// zolt_message_codec.h; the encoders serve the test servers). Offsets count
// from the first payload byte; integers little-endian, address blocks as
// zolt_address.h lays them out.

#include <stddef.h>
#include <stdint.h>

namespace zolt2 {

// Device login 0x105 (route 0x14, 272):
//    0 UID 20            | 20 address block of the local address
//   36 u32 local NAT     | 40 u32 library version 0x03010200
//   44 8 x 16 WAN blocks | 172 8 x u32 their flags
//  220 u32 login serial  | 224 u16 instance id | 226 u16 login period (s)
//  228 u16 1 when the MAC follows | 230 6 bytes MAC of the first interface
struct DeviceLogin1 {
    char uid[20] = {};
    uint32_t local_ip = 0;  // network order
    uint16_t local_port = 0;
    uint32_t nat = 0;
    uint32_t version = 0;
    uint8_t wan[8][16] = {};
    uint32_t wan_flags[8] = {};
    uint32_t serial = 0;
    uint16_t instance = 0;
    uint16_t period = 0;
    bool has_mac = false;
    uint8_t mac[6] = {};
};
enum { DEVICE_LOGIN1_LEN = 272 };
int EncodeDeviceLogin1(uint8_t *buf, size_t size, const DeviceLogin1 &m);
int DecodeDeviceLogin1(const uint8_t *p, size_t len, DeviceLogin1 &m);

// Wake-up 0x228 (route 0x24, 32): 0 UID | 20 "WakeUpMsg!!!".
int EncodeWakeUp(uint8_t *buf, size_t size, const char *uid);

// ---- answers of masters and servers (header version given: the server's)

// A UID and the address block the server saw (0x102, 0x106; 36).
int EncodeUidSeen(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid, uint32_t ip_n,
                  uint16_t port_n);
// A UID alone (0x00A, 0x109, 0x10A, 0x227, 0x229; 20).
int EncodeUidOnly(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid);
// Hello answer 0x8004 / 0xA02 (16): 0 the address block the server saw.
int EncodeHelloR(uint8_t *buf, size_t size, uint16_t type, uint8_t version, uint32_t ip_n, uint16_t port_n);
// Header only (the "other" answers).
int EncodeBareAnswer(uint8_t *buf, size_t size, uint16_t type, uint8_t version);
// Pre-check answer 0x212 (44): 0 UID | 36 u8 the device's NAT type |
// 40 u32 its library version.
int EncodePrecheckR(uint8_t *buf, size_t size, uint8_t version, const char *uid, uint8_t nat, uint32_t lib_version);
// A UID and an i32 result at 20 (0x213; 24).
int EncodeUidResult(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid, int32_t result);
// Relay request answer 0x206 (24; 32 with the random ID): 0 UID |
// 20 i32 result | 24 u32, 28 u32.
int EncodeRlyRequestR(uint8_t *buf, size_t size, uint8_t version, const char *uid, int32_t result, const uint32_t *id);
// Relay knock 0x103 to a device (20; 28 with the random ID): 0 UID |
// 20 u32, 24 u32.
int EncodeRlyKnock(uint8_t *buf, size_t size, uint8_t version, const char *uid, const uint32_t *id);
// Relay session information 0x303 to one end; m.at24 (and in the long form
// m.at40) is the other end's address record, of which 16 bytes go out.
//   short (44): 0 UID | 20 u16 relay session id | 24 record
//   long (88):  ... | 40 record | 56 u32, 60 u32 random ID | the other
//               end's address word (read as its library version),
//               protocol version and NAT type at 64, 72, 80 for a
//               device, at 68, 76, 84 for a client
enum { RLY_SESSION_INFO_SHORT_LEN = 44, RLY_SESSION_INFO_LONG_LEN = 88 };
struct RlySessionInfo;
int EncodeRlySessionInfo(uint8_t *buf, size_t size, uint8_t version, bool device, const RlySessionInfo &m);

// Query-5 answer 0x1008: 0 UID | 36 address block seen | 54 u16 entries (2) |
// 56 kind 1, 0, u16 6, the three ids as u16 | 66 kind 2, 0, u16 16 x n,
// the servers as address blocks.
int EncodeQueryDevice5R(uint8_t *buf, size_t size, uint8_t version, const char *uid, uint32_t ip_n, uint16_t port_n,
                        const uint16_t ids[3], const uint32_t *server_ip_n, const uint16_t *server_port_n, int count);

}  // namespace zolt2

#endif
