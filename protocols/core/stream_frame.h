#ifndef ZENTOA_STREAM_FRAME_H
#define ZENTOA_STREAM_FRAME_H

// Device stream frame: live audio and video from a SOUP device, one whole
// transfer message each. Every field is little-endian.
//
//   offset  size  field
//   0       4     magic 0x534F55FF (bytes FF 55 4F 53)
//   4       4     not read
//   8       4     type: 0 audio, 1 video key frame, 2 other video frame
//   12      4     payload size
//   16      4     time stamp, microseconds part (signed)
//   20      4     time stamp, seconds part
//   24      4     n: 32-bit words between the head and the payload
//   28      4     video: width;  audio: sample rate
//   32      4     video: height; audio: bits per sample
//   36      4     codec name, NUL-padded, not terminated
//   40      4n    skipped
//   40+4n   size  payload

#include <stddef.h>
#include <stdint.h>

#include "Protocol.h"

namespace zentoa {

enum { kStreamMagic = 0x534F55FF, kStreamHeadSize = 40 };

struct StreamFrame {
    uint32_t type = 0;
    uint32_t size = 0;
    unsigned long long timeMs = 0;
    uint32_t word28 = 0;  // width or sample rate
    uint32_t word32 = 0;  // height or sample width
    char codec[8] = {0};  // terminated; audio gets 'A' in its fifth byte
    uint8_t *payload = nullptr;
};

// True when the message begins with the stream magic; anything else is SOUP.
bool IsStreamFrame(const void *data, size_t length);

enum StreamVerdict {
    kStreamWhole = 0,     // the message is exactly the frame
    kStreamTrailing = 1,  // bytes follow the frame; they are ignored
    kStreamShort = -1,    // the message ends before the frame it declares
};

// Reads a frame in place: the payload points into data.
StreamVerdict DecodeStreamFrame(uint8_t *data, size_t length, StreamFrame &f);

// Hands a decoded frame to a sink: OnIFrame first for a key frame, then
// OnStream and OnStreamEx with the video or the audio fields (audio always
// with one channel); other types go up without media fields.
void DeliverStreamFrame(const StreamFrame &f, ProtocolSink &sink);

}  // namespace zentoa

#endif
