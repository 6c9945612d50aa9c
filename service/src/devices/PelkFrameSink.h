#ifndef MIRELO_PELK_FRAME_SINK_H
#define MIRELO_PELK_FRAME_SINK_H

#include <cstdint>

// The owner of a live client (its StreamTransfer): it takes every frame the
// receive threads read and learns when the client closes.
class IPelkFrameSink {
public:
    virtual ~IPelkFrameSink() = default;

    // One frame, called on a receive thread. The payload stays valid only
    // during the call (the owner copies what it keeps). frameType: 0 audio,
    // 1 key video frame, 2 other video frame. timestamp: the device's 32-bit
    // stamp. Video passes width, height, the video codec name and rate = frame
    // rate, with sampleBits 0, channels 0 and audioCodec "UNKNOWN"; audio
    // passes width 0, height 0, videoCodec "UNKNOWN", rate = samples per
    // second, sampleBits and channels. The owner may stop the stream from
    // here (liveStreamRequire(false)); the thread then leaves its loop.
    virtual void inputRecordFrame(const uint8_t *data, uint32_t length, int frameType, uint64_t timestamp, int width,
                                  int height, const char *videoCodec, int rate, int sampleBits, int channels,
                                  const char *audioCodec) = 0;

    // End of the stream: the client is closing. The owner marks itself
    // closed and drops its WebSocket session.
    virtual void closeWebSocket() = 0;
};

#endif
