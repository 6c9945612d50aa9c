/*
 * Encodes and decodes RFC 6455 frame headers in buffers the caller owns. WsHeadSize gets the
 * header length from byte 1 alone. This lets WsDecodeHead refuse a buffer that lacks the whole
 * header before it reads any extended length or key. WsParseFrame adds frame rules on top of the
 * decoder and unmasks the payload in place once all of it is present. WsEncodeHead writes the
 * shortest length form, and WsMask serves both to mask and to unmask.
 */
#include "ws_frame_codec.h"

#include "byte_io.h"

namespace cms {

size_t WsHeadSize(uint8_t byte1)
{
    const uint8_t code = byte1 & 0x7F;
    // Example: byte1 0xFE is MASK with code 126, so 2 + 2 + 4 = 8 header bytes.
    return 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((byte1 & 0x80) ? 4 : 0);
}

bool WsDecodeHead(const uint8_t *data, size_t size, WsHead &head)
{
    // size < 2 is tested first, so data[1] is read only when it exists.
    if (data == nullptr || size < 2 || size < WsHeadSize(data[1])) return false;
    WsHead h;
    h.fin = (data[0] & 0x80) != 0;
    h.rsv = data[0] & 0x70;
    h.opcode = data[0] & 0x0F;
    h.masked = (data[1] & 0x80) != 0;
    h.lengthCode = data[1] & 0x7F;
    size_t pos = 2;
    if (h.lengthCode == 126) {
        h.length = load_be16(data + 2);
        pos += 2;
    } else if (h.lengthCode == 127) {
        h.length = load_be64(data + 2);
        pos += 8;
    } else {
        h.length = h.lengthCode;
    }
    if (h.masked) {
        // The key comes after any extended length, so pos is 2, 4 or 10 here.
        for (int i = 0; i < 4; ++i) h.key[i] = data[pos + i];
        pos += 4;
    }
    h.size = pos;
    // head is written only on success; on false the caller's head is unchanged.
    head = h;
    return true;
}

int WsEncodeHead(uint8_t *buf, size_t size, uint8_t byte0, uint64_t length, const uint8_t *key)
{
    // Example: length 300 with a key needs 4 + 4 = 8 bytes; length 125 without one needs 2.
    const size_t need = (length < 126 ? 2 : length <= 0xFFFF ? 4 : 10) + (key ? 4 : 0);
    if (buf == nullptr || size < need || (length >> 63)) return -1;
    const uint8_t mask = key ? 0x80 : 0;
    buf[0] = byte0;
    size_t pos = 2;
    if (length < 126) {
        buf[1] = static_cast<uint8_t>(mask | length);
    } else if (length <= 0xFFFF) {
        buf[1] = mask | 126;
        store_be16(buf + 2, static_cast<uint16_t>(length));
        pos += 2;
    } else {
        buf[1] = mask | 127;
        store_be64(buf + 2, length);
        pos += 8;
    }
    if (key)
        for (int i = 0; i < 4; ++i) buf[pos++] = key[i];
    return static_cast<int>(pos);
}

void WsMask(uint8_t *data, size_t size, const uint8_t key[4])
{
    // i & 3 cycles through key bytes 0 to 3; XOR applied twice gives back the original bytes.
    for (size_t i = 0; i < size; ++i) data[i] ^= key[i & 3];
}

bool WsKnownOpcode(uint8_t opcode)
{
    return opcode == kWsText || opcode == kWsBinary || opcode == kWsClose || opcode == kWsPing || opcode == kWsPong;
}

WsParse WsParseFrame(uint8_t *data, size_t size, WsHead &head)
{
    if (data == nullptr || size < 2) return WsParse::kShortHead;
    // Only whole unfragmented frames are accepted: FIN must be set and the reserved bits clear.
    if ((data[0] & 0x70) != 0 || (data[0] & 0x80) == 0) return WsParse::kError;
    if (!WsKnownOpcode(data[0] & 0x0F)) return WsParse::kError;
    // data is non-null and size >= 2 here, so false can only mean the header is incomplete.
    if (!WsDecodeHead(data, size, head)) return WsParse::kShortHead;
    // A top-bit length is refused before it is compared with the bytes present.
    if (head.length >> 63) return WsParse::kError;
    // WsDecodeHead guaranteed size >= head.size, so the subtraction cannot wrap.
    if (head.length > size - head.size) return WsParse::kShortPayload;
    // Unmasking waits for the whole payload, so a kShortPayload buffer stays masked. Parsing an
    // already returned frame again would XOR it a second time.
    if (head.masked) WsMask(data + head.size, static_cast<size_t>(head.length), head.key);
    return WsParse::kFrame;
}

}  // namespace cms
