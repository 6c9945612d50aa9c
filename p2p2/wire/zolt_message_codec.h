#ifndef ZOLT_MESSAGE_CODEC_H
#define ZOLT_MESSAGE_CODEC_H

// Pure codecs of the second-generation messages: header, reception checks,
// and each payload layout. No sockets, no session table.
//
// Offsets in the tables below count from the first payload byte (the
// message offset minus 16). Integers are little-endian; IPv4 address blocks
// (16 bytes) and ZoltNetAddr records are those of zolt_address.h.
//
// Encoders take the buffer and its size and answer the message length
// (header included) or -1; decoders take the payload and its length and
// answer 0 or -1 (payload shorter than the fields they must read).

#include <stddef.h>
#include <stdint.h>

#include "zolt_address.h"
#include "zolt_message_types.h"
#include "zolt_packet_header.h"

// ---- header and reception

// Header (version 0x11, the given type, route and payload length) and a
// zeroed payload; answers the payload, or null when the buffer is too small
// or the payload is longer than 1400 bytes.
uint8_t *zolt_BeginMessageV2(uint8_t *buf, size_t size, uint16_t type, uint8_t route, size_t payload_len);

// Why a received datagram or frame is dropped.
enum ZoltRxDrop {
    ZOLT_RX_OK = 0,
    ZOLT_RX_SHORT,   // fewer than 16 bytes
    ZOLT_RX_MAGIC,   // magic is not 0x0204
    ZOLT_RX_LENGTH,  // fewer bytes than 16 plus the payload length
};
// Unscrambles a received message in place, header first and then only as
// much payload as its flags say, after checking that the bytes hold the
// header and the payload it announces. On ZOLT_RX_OK h is filled and the
// message is nread bytes long or more (extra bytes are not part of it).
ZoltRxDrop zolt_ReceiveMessage(uint8_t *msg, size_t nread, ZoltPacketHeader &h);
// The payload bytes that a received message of these flags had scrambled.
size_t zolt_ScrambledPayload(uint8_t flags, size_t payload_len);

// Scrambled copy of a message for sending (64 bytes in partial mode).
void zolt_ScrambleForSend(const uint8_t *msg, uint8_t *out, size_t length);

// ---- payload layouts

namespace zolt2 {

// Knock family 0x401, 0x402, 0x404 (route 0x33; 0x0233 when busy):
//   0 UID 20 | 20 u32 random-ID word 0 | 24 u32 word 1 (28; 24 old form)
struct Knock {
    char uid[20] = {};
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    bool long_form = true;
};
// word: header 6; busy: byte 11 = 0x02; mark: byte 15.
int EncodeKnock(uint8_t *buf, size_t size, uint16_t type, const Knock &m, uint16_t word, bool busy, uint8_t mark);
int DecodeKnock(const uint8_t *p, size_t len, Knock &m);

// Punch-to 0x301 (route 0x21), short form: 0 UID | 20 address block (36).
struct PunchTo {
    char uid[20] = {};
    uint32_t ip_n = 0;
    uint16_t port_n = 0;
};
int EncodePunchTo(uint8_t *buf, size_t size, const PunchTo &m);
int DecodePunchTo(const uint8_t *p, size_t len, PunchTo &m);

// Hello 0x8003 / diagnostic hello 0xA01 (route 0x3F, 8):
//   0 u32 serial | 4 u16 instance id | 6 u8 value
struct Hello {
    uint32_t serial = 0;
    uint16_t instance = 0;
    uint8_t value = 0;
};
int EncodeHello(uint8_t *buf, size_t size, uint16_t type, const Hello &m);
int DecodeHello(const uint8_t *p, size_t len, Hello &m);

// A payload that starts with an address block (hello answers: at 0).
int DecodeAddrBlockAt(const uint8_t *p, size_t len, size_t off, uint32_t *ip_n, uint16_t *port_n);

// Device query 5, 0x1007 (route 0x18, 38): 0 UID | 36 u8 6 | 37 u8 own-list flag
// Device query 2, 0x00B  (route 0x18, 24): 0 UID | 20 u8 value
int EncodeQueryDevice5(uint8_t *buf, size_t size, const char *uid, uint8_t flag);
int EncodeQueryDevice2(uint8_t *buf, size_t size, const char *uid, uint8_t value);

// Answer of query 2, 0x00C (108 and more):
//   0 device record 84 (UID first; ids u16 at 68, 70, 72) | 74 u16 server
//   count | 76 address block seen | 92 servers, 16 bytes each
struct QueryDevice2R {
    uint8_t record[84] = {};
    uint16_t count = 0;
    uint32_t seen_ip = 0;
    uint16_t seen_port = 0;
    const uint8_t *servers = nullptr;
    int servers_in_payload = 0;  // whole entries that arrived, at most count
};
int DecodeQueryDevice2R(const uint8_t *p, size_t len, QueryDevice2R &m);

// Answer of query 4, 0x1005 (60 and more):
//   0 UID | 20 three u16 ids | 26 u16 count | 28 address block | 44 seven
//   capability bytes | 60 servers, 16 bytes each
struct QueryDevice4R {
    char uid[20] = {};
    uint16_t ids[3] = {};
    uint16_t count = 0;
    uint32_t seen_ip = 0;
    uint16_t seen_port = 0;
    uint8_t caps[7] = {};
    const uint8_t *servers = nullptr;
    int servers_in_payload = 0;
};
int DecodeQueryDevice4R(const uint8_t *p, size_t len, QueryDevice4R &m);

// Answer of query 5, 0x1008 (56 and more): 0 UID | 36 address block |
// 54 u16 entry count | 56 entries: u8 kind, u8 0, u16 length, data.
// Kind 1: server-list key at data 0, 2, 4; kind 2: 16-byte servers.
struct QueryDevice5R {
    char uid[20] = {};
    uint32_t seen_ip = 0;
    uint16_t seen_port = 0;
    bool has_key = false;
    uint16_t ids[3] = {};
    const uint8_t *servers = nullptr;
    int server_count = 0;
};
// Walks the entries as far as they lie wholly inside the payload.
int DecodeQueryDevice5R(const uint8_t *p, size_t len, QueryDevice5R &m);

// UID first (0x00A, 0x109, 0x10A, 0x227, 0x229, and the rest): 0 UID.
int DecodeUid(const uint8_t *p, size_t len, char uid[20]);
// UID and an address block at 20 (login answers 0x102, 0x106; 36).
int DecodeUidAddr(const uint8_t *p, size_t len, char uid[20], uint32_t *ip_n, uint16_t *port_n);
// UID and an i32 result at 20 (0x213; 24).
int DecodeUidResult(const uint8_t *p, size_t len, char uid[20], int32_t *result);

// Relay knock 0x103 from a server (20 or 28): 0 UID | 20 u32, 24 u32 random ID.
struct RlyKnock {
    char uid[20] = {};
    bool has_id = false;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
};
int DecodeRlyKnock(const uint8_t *p, size_t len, RlyKnock &m);
// Its answer 0x103 (route 0x14; 24, or 32 with the ID): 0 UID | 20 i32 result | 24 u32, 28 u32.
int EncodeRlyKnockR(uint8_t *buf, size_t size, const char *uid, int32_t result, const uint32_t *id);

// Relay request answer 0x206 (24 and more): 0 UID | 20 i32 result | 24 u32, 28 u32 (32).
struct RlyRequestR {
    char uid[20] = {};
    int32_t result = 0;
    bool has_id = false;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
};
int DecodeRlyRequestR(const uint8_t *p, size_t len, RlyRequestR &m);
// A device's relay knock answer 0x103 has the same layout (24 or 32).
inline int DecodeRlyKnockR(const uint8_t *p, size_t len, RlyRequestR &m) { return DecodeRlyRequestR(p, len, m); }

// Relay session information request 0x209 (route 0x24): 0 UID (20); with the
// ID (44): 20 u32, 24 u32 | 28 u32 flag | 32 u32 library version | 36 u32 17 | 40 u32 NAT type.
struct RlySessionInfoRequest {
    char uid[20] = {};
    bool long_form = true;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint32_t flag = 0;
    uint32_t nat = 0;
    uint32_t lib_version = 0;  // read only: the encoder writes this library's
};
int EncodeRlySessionInfoRequest(uint8_t *buf, size_t size, const RlySessionInfoRequest &m);
// 20 bytes: the short form; 44 and more: the long form.
int DecodeRlySessionInfoRequest(const uint8_t *p, size_t len, RlySessionInfoRequest &m);

// Pre-check answer 0x212 (44 and more): 0 UID | 36 u8 NAT type | 40 u32 library version.
struct PrecheckR {
    char uid[20] = {};
    uint8_t nat = 0;
    uint32_t version = 0;
};
int DecodePrecheckR(const uint8_t *p, size_t len, PrecheckR &m);

// Relay session information 0x303 (44 and more): 0 UID | 20 u16 relay
// session id | 24 ZoltNetAddr; long form (80 and more): 40 ZoltNetAddr of
// the other end, 56 u32, 60 u32 random ID, then for a device 64 u32 address
// word, 72 u8 version, 80 u8 NAT type; for a client 68, 76, 84 (the NAT
// type only in payloads over 87).
struct RlySessionInfo {
    char uid[20] = {};
    uint16_t relay_sid = 0;
    bool long_form = false;
    ZoltNetAddr at24{};
    bool has40 = false;
    ZoltNetAddr at40{};
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint32_t addr_word = 0;
    uint8_t version = 0;
    bool has_nat = false;
    uint8_t nat = 0;
};
enum { RLY_SESSION_INFO_LONG = 80 };
// device: read the device-side fields of the long form.
int DecodeRlySessionInfo(const uint8_t *p, size_t len, bool device, RlySessionInfo &m);
// Its answer 0x30C (28): header 12 relay session id; 0 UID | 20 u32, 24 u32.
int EncodeRlySessionInfoR(uint8_t *buf, size_t size, uint8_t route, uint16_t relay_sid, const char *uid, uint32_t w0,
                          uint32_t w1);

// LAN search 0x601 (route 0x21, 52) / 0x603 (72): header 15 mark; 0 UID
// (zero: any) | 36 u32 library version | 40 u32, 44 u32 random ID | 48 u32
// kind (0 search, 1 connect, 2 connected) | 52 u32 round (0x603).
struct LanSearch {
    char uid[20] = {};
    uint32_t version = 0;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint32_t kind = 0;
    uint32_t round = 0;
    bool short_form = false;  // an older searcher's message under 36 bytes of payload
};
enum { LAN_SEARCH_LEN = 52, LAN_SEARCH3_LEN = 72, LAN_SEARCH_OLD_MAX = 36 };
int EncodeLanSearch(uint8_t *buf, size_t size, uint16_t type, const LanSearch &m, uint8_t mark);
int DecodeLanSearch(const uint8_t *p, size_t len, uint16_t type, LanSearch &m);

// LAN search answer 0x602 (route 0x12). 168 form: 0 UID | 20 address
// block of the searcher | 36 device name (129). 184 form: 0 UID | 36 name |
// 168 u32 library version | 172 u32, 176 u32 the searcher's random ID |
// 180 u32 kind (0 search, 1 accepted, 3 no free slot).
struct LanSearchR {
    char uid[20] = {};
    bool long_form = true;
    uint32_t seen_ip = 0;
    uint16_t seen_port = 0;
    char name[129] = {};
    uint32_t version = 0;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint32_t kind = 0;
};
enum { LAN_ANSWER_SHORT = 168, LAN_ANSWER_LONG = 184, LAN_NAME_LEN = 129 };
int EncodeLanSearchR(uint8_t *buf, size_t size, const LanSearchR &m);
// 184 bytes and more: long form; 36 to 183: short form (the name only when
// its bytes arrived; its last byte is always cleared).
int DecodeLanSearchR(const uint8_t *p, size_t len, LanSearchR &m);

// Capability query 0x802 (route 0x21, 28): 0 UID padded to 28.
int EncodeQueryCapability(uint8_t *buf, size_t size, const char *uid);
int DecodeQueryCapability(const uint8_t *p, size_t len, char uid[28]);
// Its answer 0x803 (route 0x12, 48): 0 own UID buffer 28 | 28 i32 count |
// 32 seven capability bytes.
struct CapabilityR {
    char uid[28] = {};
    int32_t count = 0;
    uint8_t caps[7] = {};
};
int EncodeCapabilityR(uint8_t *buf, size_t size, const CapabilityR &m);
int DecodeCapabilityR(const uint8_t *p, size_t len, CapabilityR &m);

// Diagnostic ping 0xA07 (28 and more): 0 UID text 20 | 20 u32, 24 u32.
// Its answer 0xA08 (route 0x14, 40): 0 UID 20 | 20 u8 17 | 24 u32, 28 u32
// echoed | 32 u32, 36 u32 time of day in ms, taken twice.
int EncodePingModuleAck(uint8_t *buf, size_t size, const uint8_t *ping, size_t ping_len, uint32_t now_ms);

// Session close and alive (0x417/0x418, 0x427/0x428, relay 0x5x2/0x5x4):
// no payload in the 16-bit form; 8 bytes (flags bit 3) in the two-word form:
// 0 u32 word 0 | 4 u32 word 1.
int EncodeSessionControl(uint8_t *buf, size_t size, uint16_t type, uint8_t route, uint16_t word12, const uint32_t *id);
// 0 and the words when the message carries the two-word ID (flags bit 3,
// 8 bytes or more), 1 when it does not, -1 for bit 3 over a short payload.
int DecodeSessionControl(const ZoltPacketHeader &h, const uint8_t *p, uint32_t *w0, uint32_t *w1);

// Session data (0x407/0x408, relay 0x502/0x504): with flags bit 3 an
// extended head first: 0 u32 head length (12) | 4 u32, 8 u32 random ID; the
// data at the head length.
struct SessionData {
    int path_kind = 0;  // 0, 1 direct; 2, 3 relay
    int role = 0;       // 1 device
    uint16_t word12 = 0;
    uint16_t seq = 0;
    uint8_t channel = 0;
    bool partial = false;
    bool extended = false;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
};
enum { SESSION_EXT_HEAD = 12, SESSION_MAX_WRITE = 1388 };
int EncodeSessionData(uint8_t *buf, size_t size, const SessionData &m, const uint8_t *data, size_t len);
// Data view of a received data message; -1 for an extended head whose
// length is below 12 or beyond the payload.
struct DataView {
    bool extended = false;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    const uint8_t *data = nullptr;
    size_t length = 0;
};
int DecodeSessionData(const ZoltPacketHeader &h, const uint8_t *p, DataView &v);

// Reliable message (session data types with flags bit 2):
//   0 u32 reliable sequence | 4 u32 random-ID word 0 | 8 u8 0 | 9 u8 kind
//   (0 data, 1 ack) | 10 u16 0 | 12 u32 word 1 (peer version 11 and more) |
//   data from 12 (version 10 and less) or 16.
struct Reliable {
    uint32_t seq = 0;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint8_t kind = 0;
    bool wide = true;  // peer version 11 and more: word 1 and the extended flag
};
enum { RELIABLE_HEAD_NARROW = 12, RELIABLE_HEAD_WIDE = 16, RELIABLE_MAX = 1384 };
struct ReliableHeader {
    uint16_t type = 0;
    uint8_t route = 0;
    uint16_t word12 = 0;
    uint16_t seq = 0;  // channel sent count
    uint8_t channel = 0;
    bool partial = false;
};
int EncodeReliable(uint8_t *buf, size_t size, const ReliableHeader &h, const Reliable &m, const uint8_t *data,
                   size_t len);
// wide: the receiving session's peer version is 11 or more. The data view
// is empty for acknowledgements.
int DecodeReliable(const uint8_t *p, size_t len, bool wide, Reliable &m, const uint8_t **data, size_t *data_len);

}  // namespace zolt2

#endif
