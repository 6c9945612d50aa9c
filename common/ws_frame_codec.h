#ifndef CMS_WS_FRAME_CODEC_H
#define CMS_WS_FRAME_CODEC_H

// RFC 6455 frame headers: the one codec of the tree's WebSocket servers and
// clients. Pure functions over caller buffers; the callers keep their own
// rules (which lengths they take, what an incomplete header means to them).
//
//   byte 0      FIN (0x80) | RSV1-3 (0x70) | opcode (0x0F)
//   byte 1      MASK (0x80) | length code (0x7F)
//   code <126   the payload length itself               header 2 bytes
//   code 126    + 16-bit big-endian length              header 4 bytes
//   code 127    + 64-bit big-endian length (top bit 0)  header 10 bytes
//   MASK set    + 4-byte masking key                    header + 4 bytes
//
// The writer's role decides the mask: a client's frames carry MASK and a
// key, a server's carry neither.

#include <stddef.h>
#include <stdint.h>

namespace cms {

// Longest header: 2 + 8 length bytes + 4 key bytes.
constexpr size_t kWsMaxHeadSize = 14;

enum WsOpcode : uint8_t {
    kWsContinuation = 0,
    kWsText = 1,
    kWsBinary = 2,
    kWsClose = 8,
    kWsPing = 9,
    kWsPong = 10,
};

struct WsHead {
    bool fin = false;
    uint8_t rsv = 0;  // the three reserved bits, in place (0x70)
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t lengthCode = 0;  // the 7-bit length field
    uint64_t length = 0;     // may have its top bit set: the caller decides
    uint8_t key[4] = {0, 0, 0, 0};
    size_t size = 0;  // header bytes
};

// Size of the header whose second byte is byte1 (2 to 14).
size_t WsHeadSize(uint8_t byte1);

// Decodes the header at the start of data: true with head filled, false while
// fewer than its size are there.
bool WsDecodeHead(const uint8_t *data, size_t size, WsHead &head);

// Writes a header with byte 0 as given (FIN | opcode) and the shortest length
// form; key null writes no MASK (a server's frame), else MASK and the key (a
// client's). Answers the header length, or -1 when buf is null or smaller, or
// the length has its top bit set.
int WsEncodeHead(uint8_t *buf, size_t size, uint8_t byte0, uint64_t length, const uint8_t *key);

// XORs data with the key, starting at key byte 0: masks and unmasks.
void WsMask(uint8_t *data, size_t size, const uint8_t key[4]);

// The known opcodes: text, binary, close, ping, pong.
bool WsKnownOpcode(uint8_t opcode);

enum class WsParse {
    kFrame,         // one whole frame; a masked payload is unmasked in place
    kShortHead,     // fewer bytes than the header
    kShortPayload,  // a whole header, not yet the whole payload
    kError,         // a fragment (FIN clear), a reserved bit, an unknown opcode, a length with its top bit set
};

// Parses the single unfragmented frame at the start of data. head is filled
// once the header is whole (kShortPayload and kFrame).
WsParse WsParseFrame(uint8_t *data, size_t size, WsHead &head);

}  // namespace cms

#endif
