#ifndef KX_WIRE_CAPTURE_H
#define KX_WIRE_CAPTURE_H

// Reading what kx_wire_tap recorded: the datagrams that carry kx_client's
// echo stream as it was written.

#include <stdint.h>
#include <string.h>

#include <string>

namespace kxcap {

// The echo stream's byte at offset i (the client's pattern).
inline uint8_t Pattern(uint64_t i) { return (uint8_t)((i * 2654435761u) >> 13); }

// How many captured datagrams carry a chunk of the echo stream as it was
// written: its 8-byte index followed by 16 bytes of the stream.
inline int PlainDatagrams(const std::string &capture)
{
    int found = 0;
    for (size_t at = 0; at + 2 <= capture.size();) {
        uint16_t len;
        memcpy(&len, capture.data() + at, 2);
        if (at + 2 + len > capture.size()) break;  // cut short by the tap's end
        const uint8_t *d = reinterpret_cast<const uint8_t *>(capture.data() + at + 2);
        at += 2 + len;
        for (size_t p = 0; p + 24 <= len && p < 64; ++p) {
            uint64_t c;
            memcpy(&c, d + p, 8);
            if (c >= 1024) continue;
            bool same = true;
            for (int i = 0; i < 16 && same; ++i) same = d[p + 8 + i] == Pattern(c * 1024 + (uint64_t)i);
            if (same) {
                ++found;
                break;
            }
        }
    }
    return found;
}

}  // namespace kxcap

#endif
