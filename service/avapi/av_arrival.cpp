// Arrival signals of the channel records: who waits for what, and who wakes them.

#include "av_arrival.h"

#include <chrono>

#include "avapi.h"
#include "av_channel.h"

namespace {

// The pace of the reader's periodic resend work while anything is pending.
constexpr unsigned kResendStepMs = 40;

bool resend_work_pending(AvChannelInfo &r)
{
    // The record stays held while sid and the three FIFOs are read.
    AvChannelHold hold(r);
    // A channel with a negative sid or with resending off has no pending work.
    if (r.sid.load() < 0 || !r.resend_on) return false;
    return (r.video && pelk_block_FifoCount(r.video) > 0) || (r.resend && pelk_block_FifoCount(r.resend) > 0) ||
           (r.done && pelk_block_FifoCount(r.done) > 0);
}

bool wait_on(AvArrival &a, int kind, uint64_t seen, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> l(a.lock);
    // The predicate compares against seen, so an arrival between the mark and this call returns at
    // once; the result is true when the count moved, false on time-out.
    return a.changed[kind].wait_until(l, until, [&] { return a.count[kind] != seen; });
}

}  // namespace

void av_arrival_notify(AvChannelInfo &r, int kind)
{
    {
        std::lock_guard<std::mutex> l(r.arrival.lock);
        // The count changes under the lock so a waiter testing its predicate cannot miss it;
        // waiters are woken after the lock is released.
        ++r.arrival.count[kind];
    }
    r.arrival.changed[kind].notify_all();
}

void av_arrival_notify_all(AvChannelInfo &r)
{
    for (int k = 0; k < kAvArrivalKinds; ++k) av_arrival_notify(r, k);
}

void av_arrival_video_filed(AvChannelInfo &r, uint32_t f, bool frame_whole)
{
    AvArrival &a = r.arrival;
    // The signed difference copes with wrap-around: last 0xFFFFFFFF and f 0 give 1, so frame 0
    // counts as newer.
    const bool newer = !a.any_video || static_cast<int32_t>(f - a.last_video_frame) > 0;
    if (newer) {
        a.last_video_frame = f;
        a.any_video = true;
    }
    // Packets in the middle of a frame make nothing readable.
    if (newer || frame_whole) av_arrival_notify(r, AV_ARRIVAL_VIDEO);
}

uint64_t av_arrival_count(AvChannelInfo &r, int kind)
{
    std::lock_guard<std::mutex> l(r.arrival.lock);
    return r.arrival.count[kind];
}

void av_arrival_wait_control(AvChannelInfo &r, uint64_t seen, uint32_t deadline_ms)
{
    // Signed difference of the unsigned milliseconds, so a deadline past a wrap still works:
    // deadline 5 and now 0xFFFFFFFE leave 7 ms.
    const int32_t left = static_cast<int32_t>(deadline_ms - av_now_ms());
    if (left <= 0) return;
    wait_on(r.arrival, AV_ARRIVAL_CONTROL, seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(left));
}

uint64_t av_arrival_mark(int avIndex, int kind)
{
    // The kind indexes the count and condition arrays, so it is checked before any use.
    if (kind < 0 || kind >= kAvArrivalKinds) return 0;
    AvApiEnter enter;
    AvChannelInfo *r = av_slot(avIndex);
    return r ? av_arrival_count(*r, kind) : 0;
}

int av_arrival_wait(int avIndex, int kind, uint64_t seen, unsigned int timeoutMs)
{
    if (kind < 0 || kind >= kAvArrivalKinds) return AV_ER_INVALID_ARG;
    AvApiEnter enter;  // the table stays while this waits
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    AvChannelInfo *rp = av_slot(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    unsigned ms = timeoutMs;
    // With resend work pending, a 1000 ms wait is cut to 40 ms and then answers 0, handing control
    // back for the resend step.
    if (kind == AV_ARRIVAL_VIDEO && ms > kResendStepMs && resend_work_pending(*rp)) ms = kResendStepMs;
    return wait_on(rp->arrival, kind, seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) ? 1 : 0;
}

void av_arrival_wake(int avIndex)
{
    AvApiEnter enter;
    if (AvChannelInfo *r = av_slot(avIndex)) av_arrival_notify_all(*r);
}
