#ifndef ORVANE_TEST_BACK_PLAY_HOST_H
#define ORVANE_TEST_BACK_PLAY_HOST_H

// A host of the backwards player for the tests: it records the status
// values and copies every picture out of the user's buffer during the call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "orvane.h"

namespace orvane_test {

using Clock = std::chrono::steady_clock;

// What the backwards player hands the host.
struct Shown {
    int user, cw, ch, vw, vh;
    std::vector<uint8_t> picture;
    Clock::time_point at;
    size_t statuses_before;  // statuses recorded before this picture
};

struct BackPlayHost {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> statuses;  // (user, status)
    std::vector<Shown> shown;
    std::map<int, std::pair<uint8_t *, size_t>> outs;  // each user's buffer

    static BackPlayHost &Get()
    {
        static BackPlayHost *h = new BackPlayHost;
        return *h;
    }
    // Forgets everything (a new test).
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mu);
        statuses.clear();
        shown.clear();
        outs.clear();
    }
    void SetOut(int user, uint8_t *out, size_t size)
    {
        std::lock_guard<std::mutex> lock(mu);
        outs[user] = {out, size};
    }

    static void OnStatus(OrvaneHandle, int user, int status)
    {
        auto &h = Get();
        std::lock_guard<std::mutex> lock(h.mu);
        h.statuses.emplace_back(user, status);
        h.cv.notify_all();
    }
    static void OnDecode(OrvaneHandle, int user, int cw, int ch, int vw, int vh)
    {
        auto &h = Get();
        std::lock_guard<std::mutex> lock(h.mu);
        Shown s{user, cw, ch, vw, vh, {}, Clock::now(), h.statuses.size()};
        const auto out = h.outs[user];
        if (out.first && size_t(cw) * ch * 4 <= out.second)
            s.picture.assign(out.first, out.first + size_t(cw) * ch * 4);
        h.shown.push_back(std::move(s));
        h.cv.notify_all();
    }
    bool Wait(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    std::vector<int> Statuses(int user)
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<int> s;
        for (auto &p : statuses)
            if (p.first == user) s.push_back(p.second);
        return s;
    }
    // Status 3 count of user; for waits under the lock.
    size_t ErrorsLocked(int user)
    {
        size_t n = 0;
        for (auto &p : statuses) n += p.first == user && p.second == 3;
        return n;
    }
};

}  // namespace orvane_test

#endif
