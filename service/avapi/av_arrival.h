#ifndef AV_ARRIVAL_H
#define AV_ARRIVAL_H

// Arrival signals of one AV channel record: a waiting reader sleeps until
// something it may take has come in (a video frame, an audio frame, an
// IO-control message or answer), until the channel ends, or until its own
// time-out, instead of sleeping a fixed step and looking again.
//
// Use: take a mark, try the read, and when it found nothing wait for the mark
// to move. Anything that arrives between the mark and the wait ends the wait
// at once, so no arrival is missed.
//
//   uint64_t seen = av_arrival_mark(av, AV_ARRIVAL_VIDEO);
//   int rc = avRecvFrameData2(av, ...);
//   if (rc == AV_ER_DATA_NOT_READY) av_arrival_wait(av, AV_ARRIVAL_VIDEO, seen, 1000);

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum AvArrivalKind { AV_ARRIVAL_VIDEO = 0, AV_ARRIVAL_AUDIO = 1, AV_ARRIVAL_CONTROL = 2 };
constexpr int kAvArrivalKinds = 3;

// One per channel record, for the life of the record's table.
struct AvArrival {
    std::mutex lock;
    std::condition_variable changed[kAvArrivalKinds];
    uint64_t count[kAvArrivalKinds] = {};  // under lock
    uint32_t last_video_frame = 0;         // under the record's lock (receive callback)
    bool any_video = false;
};

struct AvChannelInfo;

// The current mark of one kind; 0 for an index out of range or a layer that
// is not initialised (a wait on it then only sleeps its time-out).
uint64_t av_arrival_mark(int avIndex, int kind);
// Waits until the mark of the kind differs from seen, or timeoutMs passed.
// A video wait is cut to the layer's resend step while the channel has
// resend work pending, so that repeats keep their pace. Answers 1 when the
// mark moved, 0 on time-out, or a negative layer code.
int av_arrival_wait(int avIndex, int kind, uint64_t seen, unsigned int timeoutMs);
// Wakes every waiter of the channel (a stop of its readers, the channel's end).
void av_arrival_wake(int avIndex);

// Inside the layer.
void av_arrival_notify(AvChannelInfo &r, int kind);
void av_arrival_notify_all(AvChannelInfo &r);
// After a video packet was filed: wakes the reader when frame f is whole or
// when it is a newer frame than the last one seen.
void av_arrival_video_filed(AvChannelInfo &r, uint32_t f, bool frame_whole);
// The current mark of one kind of a record.
uint64_t av_arrival_count(AvChannelInfo &r, int kind);
// A control wait of the layer's own calls: until the mark moves past seen or
// the deadline (monotonic ms of av_now_ms) passes.
void av_arrival_wait_control(AvChannelInfo &r, uint64_t seen, uint32_t deadline_ms);
uint32_t av_now_ms();

// Waits until done() holds or the deadline passes; true when done() held.
// Everything done() reads must notify the control kind when it changes.
template <class Done>
bool av_arrival_control_until(AvChannelInfo &r, uint32_t deadline_ms, Done done)
{
    for (;;) {
        const uint64_t seen = av_arrival_count(r, AV_ARRIVAL_CONTROL);
        if (done()) return true;
        if (static_cast<int32_t>(deadline_ms - av_now_ms()) <= 0) return false;
        av_arrival_wait_control(r, seen, deadline_ms);
    }
}

#endif
