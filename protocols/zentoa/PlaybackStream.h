#ifndef ZENTOA_PLAYBACK_STREAM_H
#define ZENTOA_PLAYBACK_STREAM_H

// What comes back on a playback's virtual connection: first the HTTP reply
// to the stream request, then bubble packets (0xAB, big-endian body length,
// body) of which those of type 1 are media frames:
//
//   body 0     packet type (1)          M+14  width, LE        M+70  time stamp (us), LE64
//   body 1..4  not read                 M+18  height, LE       M+78  stamp, LE
//   body 5     M: L, BE32 (head from    M+26  sample rate, LE  M+82  codec text when M+126 is "BRS "
//              M+6 plus the data)       M+38  sample width, LE M+134 video data (L - 128)
//   M+4        frame type (0 audio)     M+5   extra            M+138 audio data (L - 132)

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

struct PlaybackFrame {
    const uint8_t *data;
    uint32_t size;
    uint32_t frameType;
    uint32_t width, height;
    const char *codec;
    uint32_t sampleRate, sampleWidth, channels;
    int extra;
    uint64_t timestampMs;
    uint32_t stamp;
};

class PlaybackStream {
public:
    enum { kBufferSize = 1 << 20, kMinReply = 1024, kVersionSize = 16 };
    enum Reply { kReplyPending, kReplyAccepted, kReplyTooLong };

    // Forgets everything held (a new playback starts).
    void Reset();
    // Stream reply bytes. When accepted, version holds the bubble version
    // ("" when the reply named none).
    Reply AddReply(const void *data, size_t length, char version[kVersionSize]);
    // Stream bytes; each whole media frame is handed to deliver, which
    // answers false to stop at once (the playback was released).
    void AddFrames(const void *data, size_t length, const std::function<bool(const PlaybackFrame &)> &deliver);

private:
    bool mediaFrame(const uint8_t *body, size_t length, PlaybackFrame &f, char *codec, size_t codecSize);

    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    size_t frameLength_ = 0;
    int lengthBytes_ = 0;
    bool inFrame_ = false;
    bool lengthComplete_ = false;
};

#endif
