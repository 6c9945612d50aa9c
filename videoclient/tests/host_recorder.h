#ifndef ORVANE_TEST_HOST_RECORDER_H
#define ORVANE_TEST_HOST_RECORDER_H

// A host for the tests: the callbacks record what they are told, and the
// decode, audio and capture callbacks copy what the plug-in put into the
// buffers of the stream (found by its user data), the way a host reads them
// during the call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "guarded_buffer.h"
#include "orvane.h"

namespace orvane_test {

struct HostBuffers {
    uint8_t *out = nullptr;
    uint8_t *cut = nullptr;
    uint8_t *capture = nullptr;
    uint8_t *audio = nullptr;
    bool keep_pictures = true;
};

struct Event {
    enum Kind { kStatus, kDecode, kAudio, kCapture } kind;
    OrvaneHandle handle = 0;
    int user = 0;
    int a = 0, b = 0, c = 0, d = 0, e = 0;  // the callback's values in order
    std::vector<uint8_t> data{};            // the picture or payload, when kept
};

class Recorder {
public:
    static Recorder &Get()
    {
        static Recorder *r = new Recorder;  // callbacks may come while the process exits
        return *r;
    }

    // Forgets every event and buffer (a new test).
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
        buffers_.clear();
    }

    void SetBuffers(int user, HostBuffers b)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (size_t(user) >= buffers_.size()) buffers_.resize(size_t(user) + 1);
        buffers_[size_t(user)] = b;
    }

    std::vector<Event> Events(int user, Event::Kind kind)
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Event> out;
        for (const Event &e : events_)
            if (e.user == user && e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<int> Statuses(int user)
    {
        std::vector<int> s;
        for (const Event &e : Events(user, Event::kStatus)) s.push_back(e.a);
        return s;
    }
    size_t Count(int user, Event::Kind kind) { return Events(user, kind).size(); }

    // Waits up to ms until pred holds over the events. pred takes the lock
    // itself; an event added while it runs is seen by the version count.
    bool WaitFor(const std::function<bool()> &pred, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            const uint64_t seen = version_;
            lock.unlock();
            if (pred()) return true;
            lock.lock();
            if (version_ == seen && !cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
                lock.unlock();
                return pred();
            }
        }
    }
    bool WaitCount(int user, Event::Kind kind, size_t n, int ms)
    {
        return WaitFor([&] { return Count(user, kind) >= n; }, ms);
    }

    static void OnStatus(OrvaneHandle h, int error, int user) { Get().Add(Event{Event::kStatus, h, user, error}); }
    static void OnDecode(OrvaneHandle h, int cw, int ch, int user, int vw, int vh, int mode)
    {
        Event e{Event::kDecode, h, user, cw, ch, vw, vh, mode};
        const HostBuffers b = Get().Buffers(user);
        uint8_t *src = (mode & ORVANE_MODE_CUT) ? b.cut : b.out;
        if (b.keep_pictures && src && cw > 0 && ch > 0) e.data.assign(src, src + size_t(cw) * ch * 4);
        Get().Add(std::move(e));
    }
    static void OnAudio(OrvaneHandle h, int rate, int channels, int width, int size, int user)
    {
        Event e{Event::kAudio, h, user, rate, channels, width, size};
        const HostBuffers b = Get().Buffers(user);
        if (b.audio && size > 0) e.data.assign(b.audio, b.audio + size);
        Get().Add(std::move(e));
    }
    static void OnCapture(OrvaneHandle h, int result, int user, int w, int hh)
    {
        Event e{Event::kCapture, h, user, result, w, hh};
        const HostBuffers b = Get().Buffers(user);
        if (b.capture && result == 1) e.data.assign(b.capture, b.capture + size_t(w) * hh * 4);
        Get().Add(std::move(e));
    }

private:
    HostBuffers Buffers(int user)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return size_t(user) < buffers_.size() ? buffers_[size_t(user)] : HostBuffers();
    }
    void Add(Event e)
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(e));
        ++version_;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<HostBuffers> buffers_;
    uint64_t version_ = 0;
};

}  // namespace orvane_test

#endif
