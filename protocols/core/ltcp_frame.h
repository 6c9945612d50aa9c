#ifndef ZENTOA_LTCP_FRAME_H
#define ZENTOA_LTCP_FRAME_H

// LTCP: whole messages over a byte stream (TCP, or an RDT channel).
//
//   offset  size  field
//   0       4     mark "LTCP" (0x4C544350 read big-endian)
//   4       4     payload length n, unsigned, big-endian, at most 1048576
//   8       n     payload: one message of the protocol above
//
// There is no resynchronisation: a bad head ends the stream.

#include <stddef.h>
#include <stdint.h>

#include "communication.h"

namespace zentoa {
namespace ltcp {

enum {
    kHeadSize = 8,
    kMaxPayload = 1048576,
    kMark = 0x4C544350,
};

// Decoded head of a frame.
struct Head {
    uint32_t mark = 0;
    uint32_t length = 0;
};

// Writes the head of a payload of `length` bytes; 8, or -1 when size is
// under 8 or length is 0 or above kMaxPayload.
int EncodeHead(uint8_t *buf, size_t size, unsigned long length);

// Reads a head: 0, or -1 when fewer than 8 bytes are given. The mark and the
// length are not judged here (see Judge).
int DecodeHead(const uint8_t *data, size_t size, Head &head);

enum Verdict { kHeadOk = 0, kBadMark = -1, kTooLong = -2 };
Verdict Judge(const Head &head);

// How reading one frame from a connection ended.
enum ReadResult {
    kFrame = 0,          // a whole frame is in the buffer
    kShortHead = -1,     // the stream ended or failed inside (or before) a head
    kWrongMark = -2,     // the head does not begin with "LTCP"
    kOversized = -3,     // the stated length is above kMaxPayload
    kShortPayload = -4,  // the stream ended or failed inside the payload
};

// Reads exactly one frame with the connection's read operation into buf,
// which holds kMaxPayload bytes; *head gets the head that was read (also
// when it was refused).
ReadResult ReadFrame(_Communication *c, uint8_t *buf, Head *head);

}  // namespace ltcp
}  // namespace zentoa

#endif
