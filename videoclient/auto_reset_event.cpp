#include "auto_reset_event.h"

#include <chrono>

namespace orvane {

void AutoResetEvent::Set()
{
    // Notified under the lock: a waiter that returns may destroy the event
    // at once, so Set must not touch it after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_one();
}

bool AutoResetEvent::Wait(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms < 0) {
        cv_.wait(lock, [this] { return set_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; })) {
        return false;
    }
    set_ = false;
    return true;
}

}  // namespace orvane
