/*
 * Records what a TransferSink receives so tests can wait on it and inspect it afterwards, and
 * builds the byte pattern those tests send. Both callbacks change state under one mutex and wake
 * all waiters. By default each wait gives up after kHangMs (30 s).
 */
#ifndef ZT_TRANSFER_RECORDER_H
#define ZT_TRANSFER_RECORDER_H

// A transfer sink that keeps what it hears, for the transfer tests, and the
// byte pattern they send.

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Transfer.h"

namespace zt {

class Recorder : public TransferSink {
public:
    static const int kHangMs = 30000;

    void OnPack(void *data, unsigned length) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Each pack is copied into its own string, so the caller's buffer need not outlive the
        // call.
        packs_.emplace_back(static_cast<char *>(data), length);
        cv_.notify_all();
    }
    void OnDisconnect() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++disconnects_;
        cv_.notify_all();
    }
    // Returns true once at least n packs have arrived, or false on timeout. The predicate is
    // rechecked after every wakeup, so spurious wakeups do not count.
    bool WaitPacks(size_t n, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return packs_.size() >= n; });
    }
    bool WaitDisconnect(int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return disconnects_ > 0; });
    }
    std::vector<std::string> packs()
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Returns a copy, so callers can read it without holding the lock.
        return packs_;
    }
    int disconnects()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return disconnects_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> packs_;
    int disconnects_ = 0;
};

inline std::string Pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    // The i/509 term shifts the pattern once every 509 bytes, so it does not simply repeat every
    // 256 bytes the way i*131 alone would.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + seed + i / 509);
    return s;
}

}  // namespace zt

#endif
