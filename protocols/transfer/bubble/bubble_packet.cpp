/*
 * Builds and parses bubble packets. EncodePacket writes the 10-byte head, and EncodeReplayRequest
 * lays out a playback payload for it. An Assembler rebuilds packets from arbitrary stream chunks
 * inside a caller-supplied area. After each kPacket the caller feeds the rest of the chunk again,
 * and must read the packet before the next Feed overwrites the area. DecodeMedia and DecodeMessage
 * then point into the payload without copying.
 */
#include "bubble_packet.h"

#include <string.h>

namespace bubble {

uint32_t ReadBE32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t ReadLE32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void WriteLE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

int EncodePacket(uint8_t *buf, size_t size, uint8_t start, uint8_t type, uint32_t tick, const void *payload,
                 size_t length)
{
    // Keeps the length field (length + 5) below kMaxLength, which Feed rejects; a 3-byte payload
    // gives field 8 and a 13-byte packet.
    if (length > kMaxLength - 5 - 1 || size < kHeadSize + length) return -1;
    buf[0] = start;
    WriteBE32(buf + 1, static_cast<uint32_t>(length + 5));
    buf[5] = type;
    WriteBE32(buf + 6, tick);
    if (length > 0) memcpy(buf + kHeadSize, payload, length);
    return static_cast<int>(kHeadSize + length);
}

int EncodeReplayRequest(uint8_t *buf, size_t size, bool longForm, const uint32_t *words, int wordCount, int recordType,
                        int start, int end, uint32_t tick)
{
    // Zeroed and sized for the long form, so missing mask words and the long form's last word stay
    // 0.
    uint8_t payload[kReplayLongSize - kHeadSize] = {0};
    int maskWords = longForm ? 4 : 1;
    for (int i = 0; i < maskWords && i < wordCount && words != nullptr; ++i) WriteLE32(payload + 4 * i, words[i]);
    // Short form: tail at byte 4, payload 16 bytes; long form: tail at byte 16, payload 32 bytes.
    uint8_t *tail = payload + 4 * maskWords;
    WriteLE32(tail, static_cast<uint32_t>(recordType));
    WriteLE32(tail + 4, static_cast<uint32_t>(start));
    WriteLE32(tail + 8, static_cast<uint32_t>(end));
    size_t length = (longForm ? kReplayLongSize : kReplayShortSize) - kHeadSize;
    return EncodePacket(buf, size, kStartAB, longForm ? kReplayLong : kReplayShort, tick, payload, length);
}

int DecodeMedia(const uint8_t *payload, size_t size, Media &m)
{
    if (size < 6) return -1;
    uint32_t length = ReadBE32(payload);
    // Compared with size - 6 instead of adding to length, so a huge length cannot wrap.
    if (length > size - 6) return -1;
    m.length = length;
    m.frameType = payload[4];
    m.second = payload[5];
    m.data = payload + 6;
    return 0;
}

int DecodeMessage(const uint8_t *payload, size_t size, Message &m)
{
    if (size < 4) return -1;
    uint32_t length = ReadBE32(payload);
    if (length > size - 4) return -1;
    m.length = length;
    m.data = payload + 4;
    return 0;
}

uint32_t Assembler::tick() const { return ReadBE32(area_ + 1); }

Assembler::Result Assembler::Feed(const uint8_t *data, size_t size, size_t *used)
{
    size_t at = 0;
    while (at < size) {
        switch (phase_) {
        case kSkip:
            if (data[at] == kStartAA || data[at] == kStartAB) {
                phase_ = kLength;
                have_ = 0;
            }
            ++at;
            break;
        case kLength:
            lengthBytes_[have_++] = data[at++];
            if (have_ < 4) break;
            length_ = ReadBE32(lengthBytes_);
            // A length the area cannot hold ends the stream; *used still reports the bytes read so
            // far.
            if (length_ >= kMaxLength || length_ > size_) {
                phase_ = kSkip;
                *used = at;
                return kTooLong;
            }
            have_ = 0;
            phase_ = kBody;
            if (length_ == 0) {
                // Nothing follows: no type, no tick.
                ++dropped_;
                phase_ = kSkip;
            }
            break;
        case kBody: {
            // Copies only what this chunk holds; have_ keeps the progress for later feeds.
            size_t n = length_ - have_;
            if (n > size - at) n = size - at;
            memcpy(area_ + have_, data + at, n);
            have_ += n;
            at += n;
            if (have_ < length_) break;
            phase_ = kSkip;
            // A body under 5 bytes has no room for type and tick; it is counted and scanning goes
            // on in the same chunk.
            if (length_ < 5) {
                ++dropped_;
                break;
            }
            *used = at;
            return kPacket;
        }
        }
    }
    *used = at;
    return kMore;
}

}  // namespace bubble
