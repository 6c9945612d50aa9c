#ifndef ZENTOA_BUBBLE_PACKET_H
#define ZENTOA_BUBBLE_PACKET_H

// Packets of the legacy bubble protocol (header fields big-endian):
//
//   0  start   1  0xAA, or 0xAB
//   1  length  4  bytes after this field (type + tick + payload)
//   5  type    1
//   6  tick    4  sender's millisecond clock
//  10  payload length - 5
//
// Payloads the client reads:
//   type 0 (command message): u32 message length (big-endian), message
//   type 1 (media): u32 media length (big-endian), frame type, one byte,
//                   media from payload byte 6

#include <stddef.h>
#include <stdint.h>

namespace bubble {

enum {
    kHeadSize = 10,
    kMaxLength = 0x80000,  // a length this large or larger ends the connection
    kStartAA = 0xAA,
    kStartAB = 0xAB,
};

// The whole packet into buf; its size, or -1 when buf is too small.
int EncodePacket(uint8_t *buf, size_t size, uint8_t start, uint8_t type, uint32_t tick, const void *payload,
                 size_t length);

// Playback request (start byte 0xAB); payload fields little-endian:
//   type 5, 26 bytes (bubble 1.0): mask word 0 (channels 0-31), record type,
//                                  start, end
//   type 8, 42 bytes (bubble 1.1): mask words 0-3 (channels 0-127), record
//                                  type, start, end, 0
enum { kReplayShort = 5, kReplayLong = 8, kReplayShortSize = 26, kReplayLongSize = 42 };
// words: wordCount channel-mask words, the missing ones taken as 0. The
// packet's size, or -1 when buf is too small.
int EncodeReplayRequest(uint8_t *buf, size_t size, bool longForm, const uint32_t *words, int wordCount, int recordType,
                        int start, int end, uint32_t tick);

struct Media {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    uint8_t frameType = 0;
    uint8_t second = 0;
};
// 0, or -1 when the payload is too short for its head or its media length.
int DecodeMedia(const uint8_t *payload, size_t size, Media &m);

struct Message {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
};
// 0, or -1 when the message length goes beyond the payload.
int DecodeMessage(const uint8_t *payload, size_t size, Message &m);

// Assembles packets from a byte stream: bytes outside a packet are skipped
// up to a start byte; a packet may span any number of feeds.
class Assembler {
public:
    enum Result { kMore = 0, kPacket = 1, kTooLong = -1 };
    // area: where packets are assembled (kMaxLength bytes at least).
    Assembler(uint8_t *area, size_t size) : area_(area), size_(size) {}
    // Consumes bytes of data[0..size) up to the end of the next packet;
    // *used tells how many. kPacket: type(), tick(), payload() are valid until
    // the next call. kTooLong: the stream cannot go on.
    Result Feed(const uint8_t *data, size_t size, size_t *used);
    uint8_t type() const { return area_[0]; }
    uint32_t tick() const;
    const uint8_t *payload() const { return area_ + 5; }
    size_t payloadSize() const { return length_ - 5; }
    // Packets too short to hold a type and a tick: dropped.
    unsigned dropped() const { return dropped_; }

private:
    enum Phase { kSkip, kLength, kBody };
    uint8_t *area_;
    size_t size_;
    Phase phase_ = kSkip;
    uint8_t lengthBytes_[4] = {0, 0, 0, 0};
    size_t have_ = 0;
    uint32_t length_ = 0;
    unsigned dropped_ = 0;
};

uint32_t ReadBE32(const uint8_t *p);
void WriteBE32(uint8_t *p, uint32_t v);
uint32_t ReadLE32(const uint8_t *p);
void WriteLE32(uint8_t *p, uint32_t v);

}  // namespace bubble

#endif
