#include "decode_lock.h"

namespace orvane {

void DecodeLock::HostLock()
{
    std::unique_lock<std::mutex> lock(mu_);
    // A write in progress is one decode and conversion: it ends on its own.
    cv_.wait(lock, [this] { return holder_ != kClient; });
    holder_ = kHost;
}

void DecodeLock::HostUnlock()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (holder_ == kHost) holder_ = kFree;
}

void DecodeLock::Reset() { HostUnlock(); }

bool DecodeLock::TryClientLock()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (holder_ != kFree) return false;
    holder_ = kClient;
    return true;
}

void DecodeLock::ClientUnlock()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (holder_ == kClient) holder_ = kFree;
    cv_.notify_all();
}

}  // namespace orvane
