/*
 * Reads and writes the 20-byte packet head and the SACK2 payload in caller buffers, little-endian
 * and without state. EncodeSack2 builds its head through EncodeHead, and DecodeSack2Runs reads a
 * whole packet, head included, so its offsets count from the packet start.
 */
#include "rdt_packet.h"

#include <string.h>

#include "byte_io.h"

namespace rdt {

int EncodeHead(uint8_t *buf, size_t size, const Head &h)
{
    if (size < kHeadSize) return -1;
    // Zeroing first leaves bytes 16, 18 and 19 at zero, as the layout asks.
    memset(buf, 0, kHeadSize);
    cms::store_le32(buf, kMark);
    buf[4] = h.type;
    buf[5] = h.version;
    cms::store_le16(buf + 6, h.length);
    cms::store_le32(buf + 8, static_cast<uint32_t>(h.seq));
    cms::store_le32(buf + 12, static_cast<uint32_t>(h.seq >> 32));
    buf[17] = h.index;
    return static_cast<int>(kHeadSize);
}

int DecodeHead(const uint8_t *data, size_t size, Head *h)
{
    // Only the mark is checked; type, length and seq are taken as they come, and seq stays in wire
    // form.
    if (data == nullptr || size < kHeadSize || cms::load_le32(data) != kMark) return -1;
    h->type = data[4];
    h->version = data[5];
    h->length = cms::load_le16(data + 6);
    h->seq = static_cast<uint64_t>(cms::load_le32(data + 8)) | (static_cast<uint64_t>(cms::load_le32(data + 12)) << 32);
    h->index = data[17];
    return 0;
}

int EncodeSack2(uint8_t *buf, size_t size, const Head &h, const SackRun &run)
{
    const size_t total = kHeadSize + kSackPayload;
    if (size < total) return -1;
    Head head = h;
    head.type = kDataSack2;
    head.length = static_cast<uint16_t>(kSackPayload);
    EncodeHead(buf, size, head);
    memset(buf + kHeadSize, 0, kSackPayload);
    // The count sits after the zero u32 at offset 20; the three unused slots stay zero from the
    // memset.
    cms::store_le32(buf + 24, 1);
    cms::store_le64(buf + 28, run.first);
    cms::store_le64(buf + 36, run.last);
    return static_cast<int>(total);
}

size_t DecodeSack2Runs(const uint8_t *packet, size_t size, SackRun runs[kSackRunSlots])
{
    if (size < 28) return 0;
    uint32_t count = cms::load_le32(packet + 24);
    // Example: a 92-byte packet fits (92-28)/16 = 4 slots, while a 60-byte one fits 2 even when
    // its count says 4.
    size_t fit = (size - 28) / 16;
    size_t n = count;
    if (n > kSackRunSlots) n = kSackRunSlots;
    if (n > fit) n = fit;
    for (size_t i = 0; i < n; ++i) {
        runs[i].first = cms::load_le64(packet + 28 + 16 * i);
        runs[i].last = cms::load_le64(packet + 36 + 16 * i);
    }
    return n;
}

}  // namespace rdt
