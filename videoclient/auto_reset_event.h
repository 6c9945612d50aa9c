#ifndef ORVANE_AUTO_RESET_EVENT_H
#define ORVANE_AUTO_RESET_EVENT_H

// The wake-up signal of the plug-in's worker threads: Set lets exactly one
// Wait through (now or later) and clears itself when it does.

#include <condition_variable>
#include <mutex>

namespace orvane {

class AutoResetEvent {
public:
    static constexpr int kInfinite = -1;

    void Set();
    // True when the event was set within timeout_ms (kInfinite: no limit);
    // the event is then clear again. Timed waits run on a monotonic clock.
    bool Wait(int timeout_ms = kInfinite);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace orvane

#endif
