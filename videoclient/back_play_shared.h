#ifndef ORVANE_BACK_PLAY_SHARED_H
#define ORVANE_BACK_PLAY_SHARED_H

// What the backwards player's three threads share: the host's output (buffer,
// canvas, callbacks), published as a whole by BP_Play, the speed, and which
// playbacks have been stopped. Each playback the client starts is a session
// with a number; BP_Stop marks every session up to the current one stopped,
// and windows and pictures of a stopped session are dropped wherever they
// are, so nothing of it reaches the host after the stop.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "orvane.h"

namespace orvane {

struct BackPlayOutput {
    uint8_t *out = nullptr;
    int canvas_width = 0;
    int canvas_height = 0;
    uint64_t generation = 0;  // counts BP_Play
    TBackPlayCallBack status = nullptr;
    TBackPlayDecodeCallBack decode = nullptr;
    int user_data = 0;
};

class BackPlayShared {
public:
    explicit BackPlayShared(OrvaneHandle handle) : handle_(handle) {}

    OrvaneHandle handle() const { return handle_; }

    BackPlayOutput Output()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return output_;
    }
    void Publish(uint8_t *out, int canvas_width, int canvas_height, TBackPlayCallBack status,
                 TBackPlayDecodeCallBack decode, int user_data)
    {
        std::lock_guard<std::mutex> lock(mu_);
        output_.out = out;
        output_.canvas_width = canvas_width;
        output_.canvas_height = canvas_height;
        ++output_.generation;
        output_.status = status;
        output_.decode = decode;
        output_.user_data = user_data;
    }
    void ReportStatus(int status)
    {
        const BackPlayOutput o = Output();
        if (o.status) o.status(handle_, o.user_data, status);
    }

    uint64_t NewSession() { return ++session_; }
    void StopCurrent()
    {
        const uint64_t now = session_.load();
        uint64_t was = stopped_.load();
        while (was < now && !stopped_.compare_exchange_weak(was, now)) {}
    }
    bool Stopped(uint64_t session) const { return session <= stopped_.load(); }

    std::atomic<double> speed{1.0};

private:
    const OrvaneHandle handle_;
    std::mutex mu_;
    BackPlayOutput output_;
    std::atomic<uint64_t> session_{0};
    std::atomic<uint64_t> stopped_{0};
};

}  // namespace orvane

#endif
