#ifndef MIRELO_P2P_FRAME_HEAD_H
#define MIRELO_P2P_FRAME_HEAD_H

#include <cstdint>

// One media frame's description, filled by the stream devices and the live
// push and rendered as the JSON header text frame that precedes the payload
// on the WebSocket. It never goes on the wire in binary form.
//
//   field       video                      audio
//   magic       0x50325000                 same
//   version     0x10000000                 same
//   headType    0                          0
//   frameType   1 key, 2 other             0        (4: end of a playback)
//   frameSize   payload bytes              same
//   timeStamp   live: device stamp * 1000; played: the stored stamp
//   codec       "H264", "MJPEG", ...       "G711A", "AAC", ...  (NUL-terminated)
//   rate        frames per second          sample rate in Hz
//   width       picture width              sample width in bits
//   height      picture height             channel count
//   compress    0                          2.0
struct P2PFrameHead {
    uint32_t magic;
    uint32_t version;
    uint32_t headType;
    uint32_t frameType;
    uint32_t frameSize;
    uint64_t timeStamp;
    char codec[8];
    uint32_t rate;
    uint32_t width;
    uint32_t height;
    float compress;
};

constexpr uint32_t P2P_FRAME_HEAD_MAGIC = 0x50325000;
constexpr uint32_t P2P_FRAME_HEAD_VERSION = 0x10000000;

enum P2PFrameKind : uint32_t {
    P2P_FRAME_AUDIO = 0,
    P2P_FRAME_VIDEO_KEY = 1,
    P2P_FRAME_VIDEO = 2,
    P2P_FRAME_END = 4,
};

// Clears the head and sets magic, version and head type 0.
void initFrameHead(P2PFrameHead *head);
// Copies at most 7 characters of the name and terminates it.
void setFrameHeadCodec(P2PFrameHead *head, const char *name);

#endif
