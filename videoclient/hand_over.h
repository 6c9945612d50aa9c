#ifndef ORVANE_HAND_OVER_H
#define ORVANE_HAND_OVER_H

// One-item hand-over between two threads of the backwards player. The taker
// keeps the slot occupied until it has finished with the item (Done), so a
// giver waits while the previous item is still being worked on: reading,
// decoding and presenting run at the pace of the slowest. Every wait ends
// when its cancel test turns true after a Wake.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace orvane {

template <typename T>
class HandOver {
public:
    // Waits until the slot is free, then hands item over; false (item kept
    // by the caller) when cancelled() turned true first.
    bool Put(T &&item, const std::function<bool()> &cancelled)
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !full_ || cancelled(); });
        if (full_) return false;
        item_ = std::move(item);
        full_ = ready_ = true;
        cv_.notify_all();
        return true;
    }

    // Waits up to timeout_ms (negative: without limit) for an item; the
    // slot stays occupied until Done.
    bool Take(T &out, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        auto has = [this] { return ready_; };
        if (timeout_ms < 0)
            cv_.wait(lock, has);
        else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), has))
            return false;
        out = std::move(item_);
        item_ = T();
        ready_ = false;
        return true;
    }

    void Done()
    {
        std::lock_guard<std::mutex> lock(mu_);
        full_ = false;
        cv_.notify_all();
    }

    // Lets waiters look at their cancel test again.
    void Wake()
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    T item_{};
    bool full_ = false;   // occupied from Put to Done
    bool ready_ = false;  // put, not yet taken
};

}  // namespace orvane

#endif
