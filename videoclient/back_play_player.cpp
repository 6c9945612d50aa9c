/*
 * Runs the player thread. It takes picture lists, presents those whose session is not stopped, and
 * reports loading and play status as the flow stops and starts again. The wait between pictures
 * reads the shared speed for each picture, so Control takes effect within a list. The wait is a
 * condition-variable wait that a stop ends early.
 */
#include "back_play_player.h"

#include <cmath>
#include <cstring>

#include "worker_thread.h"

namespace orvane {

double NextSpeedFactor(double factor, int type)
{
    // Type 1 goes 1 to 0.5 to 0.25 and then stays there. Type 2 goes 1 to 2 to 4 and then stays
    // there.
    if (type == 1) return factor > 0.25 ? factor / 2 : factor;
    if (type == 2) return factor < 4 ? factor * 2 : factor;
    return 1.0;
}

// At factor 0.25 the interval is 50 ms; at 4 it is 800 ms.
int PresentIntervalMs(double factor) { return int(std::lround(200.0 * factor)); }

bool BackPlayPlayer::Launch()
{
    return StartDetachedThread([this] { Run(); });
}

void BackPlayPlayer::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    lists_.Wake();
}

void BackPlayPlayer::Run()
{
    // The first two takes time out after 40 ms each. Loading is reported once, at the second
    // time-out, and later takes wait with no time-out.
    int idle_rounds = 0;
    for (;;) {
        PictureList list;
        // Past the second idle round nothing more happens until a list comes.
        if (!lists_.Take(list, idle_rounds < 2 ? kIdleRoundMs : -1)) {
            if (++idle_rounds == 2) shared_.ReportStatus(ORVANE_BP_LOADING);
            continue;
        }
        if (!shared_.Stopped(list.session)) {
            // Play is reported only when at least one empty round came before this list.
            if (idle_rounds > 0) shared_.ReportStatus(ORVANE_BP_PLAY);
            idle_rounds = 0;
            Present(list);
        }
        list.pictures.clear();
        lists_.Done();
    }
}

void BackPlayPlayer::SleepUntil(std::chrono::steady_clock::time_point deadline, uint64_t session)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again on each notify. Wake takes mu_ before notifying, so a stop
    // cannot slip in between the check and the wait.
    cv_.wait_until(lock, deadline, [&] { return shared_.Stopped(session); });
}

void BackPlayPlayer::Present(PictureList &list)
{
    bool first = true;
    for (size_t k = list.pictures.size(); k-- > 0;) {
        if (shared_.Stopped(list.session)) break;
        PlayBuf &p = list.pictures[k];
        // The time is taken before the copy and callback, so their cost is part of the interval
        // rather than added to it.
        const auto shown = std::chrono::steady_clock::now();
        const BackPlayOutput o = shared_.Output();
        // Pictures made for earlier output settings never go into a buffer
        // that BP_Play has replaced since.
        if (o.out && p.generation == o.generation) {
            std::memcpy(o.out, p.data.data(), p.data.size());
            if (o.decode) o.decode(shared_.handle(), o.user_data, p.out_width, p.out_height, p.width, p.height);
        }
        p.data = std::vector<uint8_t>();
        const int wait = first ? kFirstPictureWaitMs : PresentIntervalMs(shared_.speed.load());
        first = false;
        SleepUntil(shown + std::chrono::milliseconds(wait), list.session);
    }
}

}  // namespace orvane
