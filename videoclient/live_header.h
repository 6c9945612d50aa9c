#ifndef ORVANE_LIVE_HEADER_H
#define ORVANE_LIVE_HEADER_H

// The JSON text frame the service sends before every media payload:
//
//   {"Live":{"cmd":"data","ticket":<u64>,
//            "frameHead":{"frametype":<int>,"framesize":<u32>,
//                         "av":{"enc":"H264","fps":<int>,"width":<int>,"height":<int>}, ...}}}
//
// Frame types: 0 audio, 1 key video, 2 other video, 4 end of a recording or
// of a backwards window, 15 a fish-eye description follows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

enum LiveFrameType {
    kFrameAudio = 0,
    kFrameKey = 1,
    kFrameVideo = 2,
    kFrameEnd = 4,
    kFrameFisheye = 15,
};

struct LiveHeader {
    int frametype = -1;
    // Only for key frames (type 1); a width or height the int cannot hold
    // is kept as INT32_MAX.
    int width = 0;
    int height = 0;
    std::string enc;
    bool has_ticket = false;
    uint64_t ticket = 0;
};

// Parses the text up to the first zero byte of data (or its end). Answers
// false when it is not a JSON object with Live.frameHead.frametype, or, for a
// key frame, lacks av.width, av.height (positive numbers) or av.enc (text).
bool ParseLiveHeader(const uint8_t *data, size_t size, LiveHeader &out);

// Codec of the live client: H.264 for "H264" or "462H" in any case, else HEVC.
int LiveCodecFor(const std::string &enc);
// Codec of the backwards player: H.264 for "H264" in any case, else HEVC.
int BackPlayCodecFor(const std::string &enc);

// Picture sizes the service may announce; anything from these on stands for
// a broken header and the size becomes 704 x 408.
constexpr int kWidthLimit = 10000001;
constexpr int kHeightLimit = 1000001;
void ClampPictureSize(int &width, int &height);

// Scales width x height down, keeping its shape, to at most
// ORVANE_MAX_PICTURE_PIXELS pixels; a smaller size stays as it is.
void FitPictureLimit(int &width, int &height);

}  // namespace orvane

#endif
