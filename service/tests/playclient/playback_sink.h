/*
 * Collects frames from a playback client's callback into a list guarded by a mutex, and lets a
 * test thread block on a condition over that list or poll any condition with Eventually. The
 * client thread calls Callback with the sink as user data. Each call appends a copy, wakes the
 * waiters and then runs onFrame. Test threads read copies through Frames or OfType, so they never
 * hold the lock while they check.
 */
#ifndef MIRELO_TEST_PLAYBACK_SINK_H
#define MIRELO_TEST_PLAYBACK_SINK_H

// Collects what a playback client hands to its frame callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PlayedFrame {
    std::vector<uint8_t> data;
    int type;
    int width, height;
    std::string codec;
    int rate, bits, channels, channel;
    uint64_t timestamp;
    uint32_t progress;
};

class PlaybackSink {
public:
    static void Callback(const uint8_t *data, int length, int frameType, int width, int height, const char *codec,
                         int rate, int bits, int channels, int channel, uint64_t timestamp, uint32_t progress,
                         void *user)
    {
        auto *self = static_cast<PlaybackSink *>(user);
        // A zero or negative length gives empty data, and a null codec is stored as "(null)".
        PlayedFrame f{std::vector<uint8_t>(data, data + (length > 0 ? length : 0)),
                      frameType,
                      width,
                      height,
                      codec ? codec : "(null)",
                      rate,
                      bits,
                      channels,
                      channel,
                      timestamp,
                      progress};
        std::function<void(const PlayedFrame &)> hook;
        {
            std::lock_guard<std::mutex> g(self->mu_);
            self->frames_.push_back(f);
            hook = self->onFrame;
        }
        // The hook runs after the lock is released, so it may call Frames or WaitFor on the same
        // sink without blocking on mu_.
        self->cv_.notify_all();
        if (hook) hook(f);
    }

    std::function<void(const PlayedFrame &)> onFrame;  // set before the play

    std::vector<PlayedFrame> Frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    std::vector<PlayedFrame> OfType(int type)
    {
        std::vector<PlayedFrame> out;
        for (const PlayedFrame &f : Frames())
            if (f.type == type) out.push_back(f);
        return out;
    }
    bool WaitFor(const std::function<bool(const std::vector<PlayedFrame> &)> &pred, int ms)
    {
        std::unique_lock<std::mutex> g(mu_);
        // The predicate runs under mu_ on the live list, once at the start and again after each
        // wake. On timeout the result is the predicate's last value.
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(frames_); });
    }
    bool WaitForEnd(int ms)
    {
        return WaitFor([](const std::vector<PlayedFrame> &v) { return !v.empty() && v.back().type == 4; }, ms);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PlayedFrame> frames_;
};

// Bounded polling for a condition another thread brings about.
inline bool Eventually(const std::function<bool()> &pred, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline lets a condition that turned true during the final sleep
    // still count. With ms 0 the predicate runs exactly once.
    return pred();
}

#endif
