#include "ws_frame.h"

#include "byte_io.h"

namespace orvane {

size_t WsHeadSize(uint8_t /*byte0*/, uint8_t byte1)
{
    const uint8_t len7 = byte1 & 0x7F;
    size_t size = 2;
    if (len7 == 126)
        size += 2;
    else if (len7 == 127)
        size += 8;
    if (byte1 & 0x80) size += 4;
    return size;
}

int DecodeWsHead(const uint8_t *data, size_t size, WsHead &head)
{
    if (size < 2 || size < WsHeadSize(data[0], data[1])) return -1;
    WsHead h;
    h.opcode = data[0] & 0x0F;
    h.masked = (data[1] & 0x80) != 0;
    const uint8_t len7 = data[1] & 0x7F;
    size_t pos = 2;
    if (len7 < 126) {
        h.length = len7;
    } else {
        const size_t n = len7 == 126 ? 2 : 8;
        h.length = n == 2 ? cms::load_be16(data + pos) : cms::load_be64(data + pos);
        pos += n;
        if (h.length >> 63) return -1;
    }
    if (h.masked)
        for (size_t i = 0; i < 4; ++i) h.mask_key[i] = data[pos + i];
    head = h;
    return 0;
}

int EncodeWsHead(uint8_t *buf, size_t size, uint64_t payload_length)
{
    const size_t need = payload_length < 126 ? 2 : payload_length <= 0xFFFF ? 4 : 10;
    if (!buf || size < need || (payload_length >> 63)) return -1;
    buf[0] = 0x80 | kWsBinary;
    if (need == 2) {
        buf[1] = uint8_t(payload_length);
    } else {
        buf[1] = need == 4 ? 126 : 127;
        for (size_t i = 0; i < need - 2; ++i) buf[need - 1 - i] = uint8_t(payload_length >> (8 * i));
    }
    return int(need);
}

}  // namespace orvane
