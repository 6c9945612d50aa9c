/*
 * Encodes and decodes the 8-byte LTCP head as two big-endian words and judges it. ReadFrame uses
 * the connection's read callback to fetch a head, then exactly as many payload bytes as the head
 * states. A short read, a wrong mark or an oversized length each end the frame with its own code.
 */
#include "ltcp_frame.h"

#include "byte_io.h"

namespace zentoa {
namespace ltcp {

int EncodeHead(uint8_t *buf, size_t size, unsigned long length)
{
    // Example: length 1048576 passes and 1048577 fails; length 0 fails as well.
    if (buf == nullptr || size < kHeadSize || length == 0 || length > kMaxPayload) return -1;
    cms::store_be32(buf, kMark);
    cms::store_be32(buf + 4, static_cast<uint32_t>(length));
    return kHeadSize;
}

int DecodeHead(const uint8_t *data, size_t size, Head &head)
{
    if (data == nullptr || size < kHeadSize) return -1;
    head.mark = cms::load_be32(data);
    head.length = cms::load_be32(data + 4);
    return 0;
}

Verdict Judge(const Head &head)
{
    if (head.mark != kMark) return kBadMark;
    if (head.length > kMaxPayload) return kTooLong;
    return kHeadOk;
}

ReadResult ReadFrame(_Communication *c, uint8_t *buf, Head *head)
{
    uint8_t raw[kHeadSize];
    // A read that returns fewer than 8 bytes, including a partial head, counts as the end of the
    // stream.
    if (c->read(c, reinterpret_cast<char *>(raw), kHeadSize) != kHeadSize) return kShortHead;
    DecodeHead(raw, sizeof raw, *head);
    switch (Judge(*head)) {
    case kBadMark: return kWrongMark;
    case kTooLong: return kOversized;
    case kHeadOk: break;
    }
    // After Judge, length is at most 1048576, so it fits in an int and in buf.
    int n = static_cast<int>(head->length);
    if (c->read(c, reinterpret_cast<char *>(buf), n) != n) return kShortPayload;
    return kFrame;
}

}  // namespace ltcp
}  // namespace zentoa
