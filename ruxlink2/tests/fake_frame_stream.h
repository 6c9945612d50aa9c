#ifndef RUXLINK2_TESTS_FAKE_FRAME_STREAM_H
#define RUXLINK2_TESTS_FAKE_FRAME_STREAM_H

// A stream stand-in for the media push: connected or not, full or not,
// refusing a number of sends; it keeps what it was given.

#include <string>
#include <vector>

#include "media/media_push.h"

namespace rux2test {

struct FakeFrameStream : RUX2::IFrameStream {
    int connected = 1;
    int full = 0;
    int refuse = 0;
    std::vector<std::string> sent;
    std::vector<std::vector<int>> events;  // (value, kind, count) of blocked passes
    int IsConnected() override { return connected; }
    int IsFullBuffs(int) override { return full; }
    int SendBuff(unsigned char *d, int n) override
    {
        if (refuse > 0) {
            --refuse;
            return 0;
        }
        sent.emplace_back(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        return 1;
    }
    void OnMediaPushFrameEvent(int ev, int kind, int count) override { events.push_back({ev, kind, count}); }
    // The frame bytes behind the 5-byte head of each record sent.
    std::vector<std::string> Bodies() const
    {
        std::vector<std::string> b;
        for (const std::string &s : sent) b.push_back(s.substr(5));
        return b;
    }
};

}  // namespace rux2test

#endif
