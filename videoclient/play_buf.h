#ifndef ORVANE_PLAY_BUF_H
#define ORVANE_PLAY_BUF_H

// TPlayBuf: one received frame of a backwards window, or one decoded picture
// on its way to the player.

#include <cstdint>
#include <vector>

namespace orvane {

struct PlayBuf {
    std::vector<uint8_t> data;  // payload, or RGBA of out_width x out_height
    int frame_type = 0;
    int width = 0;  // picture size
    int height = 0;
    int out_width = 0;
    int out_height = 0;
    int codec = 0;
    int64_t index = 0;  // running index within the playback
    uint64_t ticket = 0;
    uint64_t generation = 0;  // output settings a picture was made for
    bool consumed = false;
};

// The frames of one window, from the header that closes it.
struct WindowList {
    uint64_t session = 0;
    std::vector<PlayBuf> frames;
};

// The kept pictures of one group of pictures, in decoding order.
struct PictureList {
    uint64_t session = 0;
    std::vector<PlayBuf> pictures;
};

}  // namespace orvane

#endif
