#include <string.h>

#include "byte_io.h"
#include "websocket.h"

namespace {

size_t makeFrame(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength, wsFrameType type,
                 bool masked)
{
    size_t pos = 0;
    out[pos++] = static_cast<unsigned char>(0x80 | (type & 0x0F));
    unsigned char mask = masked ? 0x80 : 0x00;
    if (length <= 125) {
        out[pos++] = static_cast<unsigned char>(mask | length);
    } else if (length <= 0xFFFF) {
        out[pos++] = static_cast<unsigned char>(mask | 126);
        cms::store_be16(out + pos, static_cast<uint16_t>(length));
        pos += 2;
    } else {
        out[pos++] = static_cast<unsigned char>(mask | 127);
        cms::store_be64(out + pos, static_cast<uint64_t>(length));
        pos += 8;
    }
    if (masked) {
        memset(out + pos, 0, 4);  // a zero key leaves the payload as it is
        pos += 4;
    }
    if (length > 0 && data != nullptr) memcpy(out + pos, data, length);
    pos += length;
    if (outLength != nullptr) *outLength = pos;
    return pos;
}

bool knownOpcode(unsigned op) { return op == 1 || op == 2 || op == 8 || op == 9 || op == 10; }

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
    if (data == nullptr || count < 2) return false;
    unsigned len7 = data[1] & 0x7F;
    unsigned need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((data[1] & 0x80) ? 4 : 0);
    if (count < need) return false;
    unsigned long long payload = len7;
    if (len7 == 126) payload = cms::load_be16(data + 2);
    if (len7 == 127) payload = cms::load_be64(data + 2);
    if (type != nullptr) *type = static_cast<wsFrameType>(data[0] & 0x0F);
    if (headerLength != nullptr) *headerLength = need;
    if (payloadLength != nullptr) *payloadLength = payload;
    return true;
}

wsFrameType wsParseInputFrame(unsigned char *data, size_t count, unsigned char **payload, size_t *payloadLength)
{
    if (data == nullptr || count == 0) return WS_ERROR_FRAME;
    if (count < 2) return WS_INCOMPLETE_FRAME;
    if ((data[0] & 0x70) != 0 || (data[0] & 0x80) == 0) return WS_ERROR_FRAME;
    wsFrameType op;
    unsigned headerLength = 0;
    unsigned long long length = 0;
    if (!wsParseWebSocketHdr(data, count, &op, &headerLength, &length)) return WS_ERROR_FRAME;
    if (!knownOpcode(op)) return WS_ERROR_FRAME;
    if (length >> 63) return WS_ERROR_FRAME;  // the top bit must be clear
    if (length > count - headerLength) return WS_INCOMPLETE_FRAME;
    if (length != 0) {
        unsigned char *p = data + headerLength;
        if (data[1] & 0x80) {
            const unsigned char *key = data + headerLength - 4;
            for (size_t i = 0; i < length; ++i) p[i] ^= key[i & 3];
        }
        if (payload != nullptr) *payload = p;
        if (payloadLength != nullptr) *payloadLength = static_cast<size_t>(length);
    }
    return op;
}
