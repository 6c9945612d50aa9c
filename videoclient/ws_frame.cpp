/*
 * Adapts the cms frame codec to the WsHead form. Sizing and decoding delegate to cms and copy its
 * fields; encoding always builds a final, unmasked binary header.
 */
#include "ws_frame.h"

namespace orvane {

size_t WsHeadSize(uint8_t /*byte0*/, uint8_t byte1) { return cms::WsHeadSize(byte1); }

int DecodeWsHead(const uint8_t *data, size_t size, WsHead &head)
{
    cms::WsHead h;
    // A length with bit 63 set is refused even when cms accepts the header.
    if (!cms::WsDecodeHead(data, size, h) || (h.length >> 63)) return -1;
    head.opcode = h.opcode;
    head.masked = h.masked;
    head.length = h.length;
    for (int i = 0; i < 4; ++i) head.mask_key[i] = h.key[i];
    return 0;
}

int EncodeWsHead(uint8_t *buf, size_t size, uint64_t payload_length)
{
    return cms::WsEncodeHead(buf, size, 0x80 | kWsBinary, payload_length, nullptr);
}

}  // namespace orvane
