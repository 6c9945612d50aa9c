#ifndef ZOLT_LAN_CODEC_H
#define ZOLT_LAN_CODEC_H

// Wire forms of the LAN search messages (after the 16-byte header; all
// integers little-endian).
//
// Search, 0x601 (52 bytes) or 0x603 (72 bytes), direction 0x21, header
// byte 15 = search flag (1 search call, 0 local connect):
//   0  20  UID looked for (zero for a general search)
//   20 16  zero
//   36 u32 library version
//   40 u32 client random ID (0 for a general search)
//   44 u32 partial MAC
//   48 u32 connect flag: 0 search, 1 connect request, 2 confirmation
//   52 u32 broadcast index 1..15            (0x603 only)
//   56 16  zero                              (0x603 only)
//
// Answer, 0x602, direction 0x12:
//   0  20  device UID
//   20 16  the searcher's address as the device saw it (sockaddr_in)
//   36 129 device name, NUL-terminated, then 3 zero bytes
//   168 u32 library version      current form only (184 bytes);
//   172 u32 client random ID     the short form stops at 168, or at 36
//   176 u32 partial MAC          without a name
//   180 u32 result
//
// A local connect request or confirmation, and an answer that accepts
// one, carry the sender's security mode in header bytes 6-7 (0 elsewhere).
//
// Every call takes the buffer and its size; encoders answer the message
// length (header included) or -1, decoders 0 or -1.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

enum {
    ZOLT_LAN_SEARCH_LEN = 52,
    ZOLT_LAN_SEARCH3_LEN = 72,
    ZOLT_LAN_ANSWER_LEN = 184,
    ZOLT_LAN_ANSWER_SHORT_LEN = 168,
    ZOLT_LAN_ANSWER_NONAME_LEN = 36,
    ZOLT_LAN_NAME_LEN = 129,
    ZOLT_LAN_DIR_SEARCH = 0x21,
    ZOLT_LAN_DIR_ANSWER = 0x12,
};

// Connect flags of a search and results of an answer.
enum { ZOLT_LAN_FLAG_SEARCH = 0, ZOLT_LAN_FLAG_CONNECT = 1, ZOLT_LAN_FLAG_CONFIRM = 2 };
enum { ZOLT_LAN_RESULT_SEARCH = 0, ZOLT_LAN_RESULT_ACCEPT = 1, ZOLT_LAN_RESULT_FULL = 3 };

struct ZoltLanSearchMsg {
    uint8_t search_flag = 0;  // header byte 15
    char uid[20] = {};
    uint32_t version = 0;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t connect_flag = 0;
    uint32_t bcast_index = 0;  // non-zero only in the long form
    bool long_form = false;    // 0x603
    uint16_t mode = 0;         // header bytes 6-7: security mode
};

struct ZoltLanAnswerMsg {
    char uid[20] = {};
    sockaddr_in seen{};   // searcher's address as the device saw it
    char name[132] = {};  // at most 131 characters, NUL-terminated after decode
    bool has_name = false;
    bool current = false;  // current form (184 bytes)
    uint32_t version = 0;
    uint32_t random_id = 0;
    uint32_t partial_mac = 0;
    uint32_t result = 0;
    uint16_t mode = 0;  // header bytes 6-7: security mode
};

// A search with connect flag 0 and a non-zero broadcast index goes out in
// the long form, every other one in the short form.
int zolt_EncodeLanSearch(uint8_t *buf, size_t size, const ZoltLanSearchMsg &m);
// payload/len: the bytes after the header; type: 0x601 or 0x603.
int zolt_DecodeLanSearch(const uint8_t *payload, size_t len, uint16_t type, uint8_t search_flag, ZoltLanSearchMsg &m);

// form: ZOLT_LAN_ANSWER_LEN, ZOLT_LAN_ANSWER_SHORT_LEN or ZOLT_LAN_ANSWER_NONAME_LEN.
int zolt_EncodeLanAnswer(uint8_t *buf, size_t size, const ZoltLanAnswerMsg &m, int form, uint8_t flag_byte);
// Picks the form by the payload length; shorter than 36 bytes is refused.
int zolt_DecodeLanAnswer(const uint8_t *payload, size_t len, ZoltLanAnswerMsg &m);

#endif
