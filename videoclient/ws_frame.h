#ifndef ORVANE_WS_FRAME_H
#define ORVANE_WS_FRAME_H

// WebSocket frame header (RFC 6455), as far as the stream clients use it.
//
//   byte 0      FIN, RSV1-3, opcode (low 4 bits)
//   byte 1      MASK (bit 7), length7 (low 7 bits)
//   length7 0..125   the payload length itself
//   length7 126      then 2 bytes, big-endian 16-bit length
//   length7 127      then 8 bytes, big-endian 64-bit length (top bit 0)
//   MASK set         then 4 bytes of masking key
//
// Frames we write are always 0x82 (FIN, binary), unmasked, with the shortest
// length form. FIN and RSV bits of frames we read are not examined.

#include <cstddef>
#include <cstdint>

#include "ws_frame_codec.h"

namespace orvane {

using cms::kWsBinary;
using cms::kWsClose;
using cms::kWsContinuation;
using cms::kWsMaxHeadSize;
using cms::kWsPing;
using cms::kWsPong;
using cms::kWsText;
using cms::WsOpcode;

// Largest payload a frame from the service may announce: the service sends
// nothing larger than its 10 MiB media buffer; anything larger is a broken
// or hostile peer.
constexpr uint64_t kWsMaxPayload = 0xA00000;

struct WsHead {
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;
    uint8_t mask_key[4] = {0, 0, 0, 0};
};

// Size of the whole header that begins with these two bytes (2 to 14).
size_t WsHeadSize(uint8_t byte0, uint8_t byte1);

// Decodes a complete header of WsHeadSize bytes. Answers 0, or -1 when size
// is short or the 64-bit length has its top bit set.
int DecodeWsHead(const uint8_t *data, size_t size, WsHead &head);

// Writes the header of an unmasked binary frame with the given payload
// length. Answers the header length (2, 4 or 10), or -1 when buf is too small.
int EncodeWsHead(uint8_t *buf, size_t size, uint64_t payload_length);

}  // namespace orvane

#endif
