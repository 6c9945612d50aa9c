/*
 * Test frame sink that keeps a copy of every frame passed to inputRecordFrame, under a mutex, and
 * counts closeWebSocket calls. Tests read the results through Count, VideoCount or Snapshot, and
 * poll with WaitFor; onFrame, if set, runs after each frame is stored.
 */
#ifndef MIRELO_TEST_RECORDING_SINK_H
#define MIRELO_TEST_RECORDING_SINK_H

// Frame owner for tests: keeps a copy of every frame handed over.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PelkFrameSink.h"

struct RecordedFrame {
    std::vector<uint8_t> data;
    int type;
    uint64_t timestamp;
    int width, height;
    std::string videoCodec;
    int rate, bits, channels;
    std::string audioCodec;
};

class RecordingSink : public IPelkFrameSink {
public:
    void inputRecordFrame(const uint8_t *data, uint32_t length, int frameType, uint64_t timestamp, int width,
                          int height, const char *videoCodec, int rate, int sampleBits, int channels,
                          const char *audioCodec) override
    {
        {
            std::lock_guard<std::mutex> g(mu);
            // Copies length bytes and both codec strings, so the caller's buffers need not outlive
            // the call.
            frames.push_back(RecordedFrame{std::vector<uint8_t>(data, data + length), frameType, timestamp, width,
                                           height, videoCodec, rate, sampleBits, channels, audioCodec});
        }
        // Runs after the lock is released, so onFrame may call Count or Snapshot without
        // deadlocking on mu.
        if (onFrame) onFrame();
    }
    void closeWebSocket() override { ++closes; }

    size_t Count(int type = -1)
    {
        std::lock_guard<std::mutex> g(mu);
        // A negative type counts every frame; otherwise only that type, e.g. Count(0) over types
        // {1,0,2,0} gives 2.
        if (type < 0) return frames.size();
        size_t n = 0;
        for (const RecordedFrame &f : frames) n += f.type == type ? 1 : 0;
        return n;
    }
    size_t VideoCount() { return Count(1) + Count(2); }
    std::vector<RecordedFrame> Snapshot()
    {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }
    // Bounded wait for a condition on the sink.
    bool WaitFor(const std::function<bool()> &cond, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check after the deadline, so a condition met during the final sleep still
        // returns true; a timeout of zero or less checks once.
        return cond();
    }

    std::mutex mu;
    std::vector<RecordedFrame> frames;
    std::atomic<int> closes{0};
    std::function<void()> onFrame;
};

#endif
