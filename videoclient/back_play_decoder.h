#ifndef ORVANE_BACK_PLAY_DECODER_H
#define ORVANE_BACK_PLAY_DECODER_H

// TDecoder: turns one received window around. It walks the window from its
// last frame towards its first; at each key frame it decodes that group of
// pictures forward, keeps every fifth picture (the key frame counting as the
// first) and hands the group's pictures to the player. So the groups come
// out last to first, and the player shows each group last to first.
//
// The decoder lives across windows and playbacks and is made again when the
// picture size changes.

#include <cstdint>
#include <functional>
#include <vector>

#include "back_play_player.h"
#include "back_play_shared.h"
#include "hand_over.h"
#include "play_buf.h"

namespace orvane {

constexpr int kKeepEveryNth = 5;

class BackPlayDecoder {
public:
    BackPlayDecoder(BackPlayShared &shared, BackPlayPlayer &player) : shared_(shared), player_(player) {}
    bool Launch();

    // Hands a window over, waiting while the previous one is decoded.
    bool Put(WindowList &&window, const std::function<bool()> &cancelled)
    {
        return windows_.Put(std::move(window), cancelled);
    }
    void Wake() { windows_.Wake(); }

private:
    void Run();
    void Decode(WindowList &window);
    void DecodeFrame(PlayBuf &frame, int position, PictureList &kept);
    void ReleaseDecoder();

    BackPlayShared &shared_;
    BackPlayPlayer &player_;
    HandOver<WindowList> windows_;

    long decoder_ = 0;
    bool initialised_ = false;
    int last_width_ = -1, last_height_ = -1;
    std::vector<uint8_t> picture_;
    // A canvas side of 0 takes the picture's, fixed from the first picture
    // of each BP_Play, so every picture fits the host's buffer.
    uint64_t fixed_generation_ = UINT64_MAX;
    int fixed_width_ = 0, fixed_height_ = 0;
};

}  // namespace orvane

#endif
