/*
 * Builds outgoing frames and reads incoming ones through the cms frame codec. makeFrame serves
 * both the masked client builder and the unmasked server builder. wsParseWebSocketHdr reports a
 * header's opcode and sizes without needing its payload, and wsParseInputFrame checks a whole
 * frame and points at its payload.
 */
#include <string.h>

#include "websocket.h"
#include "ws_frame_codec.h"

namespace {

// Example: a 5-byte masked payload gets 2 header bytes plus the 4-byte key, so *outLength is 11.
// When WsEncodeHead fails, 0 is returned and no payload is copied.
size_t makeFrame(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength, wsFrameType type,
                 bool masked)
{
    // A zero key leaves the payload as it is.
    static const uint8_t kZeroKey[4] = {0, 0, 0, 0};
    // FIN is always set and only the low four bits of type reach the opcode.
    const int head = cms::WsEncodeHead(out, cms::kWsMaxHeadSize, static_cast<uint8_t>(0x80 | (type & 0x0F)), length,
                                       masked ? kZeroKey : nullptr);
    size_t pos = head < 0 ? 0 : static_cast<size_t>(head);
    if (head >= 0) {
        if (length > 0 && data != nullptr) memcpy(out + pos, data, length);
        pos += length;
    }
    if (outLength != nullptr) *outLength = pos;
    return pos;
}

}  // namespace

size_t wsMakeFrame2(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength, wsFrameType type)
{
    return makeFrame(data, length, out, outLength, type, true);
}

size_t wsMakeFrame(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength, wsFrameType type)
{
    return makeFrame(data, length, out, outLength, type, false);
}

bool wsParseWebSocketHdr(const unsigned char *data, size_t count, wsFrameType *type, unsigned *headerLength,
                         unsigned long long *payloadLength)
{
    cms::WsHead head;
    if (!cms::WsDecodeHead(data, count, head)) return false;
    if (type != nullptr) *type = static_cast<wsFrameType>(head.opcode);
    if (headerLength != nullptr) *headerLength = static_cast<unsigned>(head.size);
    if (payloadLength != nullptr) *payloadLength = head.length;
    return true;
}

wsFrameType wsParseInputFrame(unsigned char *data, size_t count, unsigned char **payload, size_t *payloadLength)
{
    if (data == nullptr || count == 0) return WS_ERROR_FRAME;
    if (count < 2) return WS_INCOMPLETE_FRAME;
    cms::WsHead head;
    switch (cms::WsParseFrame(data, count, head)) {
    case cms::WsParse::kFrame: break;
    case cms::WsParse::kShortPayload: return WS_INCOMPLETE_FRAME;
    default: return WS_ERROR_FRAME;  // a header cut short is refused as well
    }
    // payload and payloadLength are set only for a non-empty payload; otherwise the caller's
    // values stay.
    if (head.length != 0) {
        if (payload != nullptr) *payload = data + head.size;
        if (payloadLength != nullptr) *payloadLength = static_cast<size_t>(head.length);
    }
    return static_cast<wsFrameType>(head.opcode);
}
