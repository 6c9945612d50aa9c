#ifndef ORVANE_BACK_PLAY_PLAYER_H
#define ORVANE_BACK_PLAY_PLAYER_H

// TPlayer: presents each picture list it is handed from its last picture to
// its first, copying each into the host's buffer and calling the decode
// callback, one picture every round(200 x speed factor) ms (200 ms after the
// first of a list). Idle, it reports "loading" (1) at its second empty round
// of 40 ms; it reports "play" (2) when a list starts after an idle round.

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "back_play_shared.h"
#include "hand_over.h"
#include "play_buf.h"

namespace orvane {

// Speed factor after BP_PlayControl(type): 1 halves it down to 0.25, 2
// doubles it up to 4, anything else is normal speed.
double NextSpeedFactor(double factor, int type);
// Milliseconds between two pictures at a factor.
int PresentIntervalMs(double factor);

constexpr int kIdleRoundMs = 40;
constexpr int kFirstPictureWaitMs = 200;

class BackPlayPlayer {
public:
    explicit BackPlayPlayer(BackPlayShared &shared) : shared_(shared) {}
    bool Launch();

    // Hands a list over, waiting while the previous one is presented.
    bool Put(PictureList &&list, const std::function<bool()> &cancelled)
    {
        return lists_.Put(std::move(list), cancelled);
    }
    // A stop: waits end early.
    void Wake();

private:
    void Run();
    void Present(PictureList &list);
    // Waits until deadline unless the session is stopped first.
    void SleepUntil(std::chrono::steady_clock::time_point deadline, uint64_t session);

    BackPlayShared &shared_;
    HandOver<PictureList> lists_;
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace orvane

#endif
