/*
 * Records what a client reports through its sink and lets a test wait for those reports, and gives
 * each test freshly installed fakes. Every Recorder callback appends under one mutex and wakes all
 * waiters on one condition variable, so WaitEvent and WaitOutcome recheck the whole log after any
 * report. FakeFixture resets and installs the protocol bench and the services before each test.
 * After the test it releases held threads before uninstalling them.
 */
#ifndef ZENTOA_EVENT_RECORDER_H
#define ZENTOA_EVENT_RECORDER_H

// An IClientSink that keeps what the client reported and wakes the test on
// each report, and the fixture that gives every test fresh fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IClient.h"
#include "fake_protocol.h"

namespace zentoa {
namespace fake {

// Kinds passed by int to Bench calls; the order matches the step names ConnectStepStr indexes by
// protocol type.
enum { BUBBLE = 0, HOLE = 1, TURN = 2, STCP = 3, WS = 4 };

// Lets a ClientPtr end its client through DestroyClient instead of delete.
struct ClientDeleter {
    void operator()(IClient *c) const { DestroyClient(c); }
};
typedef std::unique_ptr<IClient, ClientDeleter> ClientPtr;

// Bound of every wait of these tests: ends a hang, far above any loaded machine's need.
const int kHangMs = 30000;

class Recorder : public IClientSink {
public:
    // The code and arg go in events_ and the arrival time in times_ at the same index, which
    // TimeOf relies on.
    void OnConnectStatusChange(int code, int arg) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.emplace_back(code, arg);
        times_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
    }
    // Only the frame's type and length are kept, as the pair (type, length).
    void OnStreamEx(void *, unsigned length, unsigned type, unsigned long long, unsigned, unsigned, char *, unsigned,
                    unsigned, unsigned, char *) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.emplace_back(type, length);
        cv_.notify_all();
    }
    void OnVconRecv(int id, void *, unsigned long length) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        vcons_.emplace_back(id, length);
        cv_.notify_all();
    }

    // Waits until `code` was reported `count` times; false at the hang bound.
    bool WaitEvent(int code, int count = 1, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate counts under the lock, so reports that arrived before the wait still
        // count; a count of 0 returns true at once.
        return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return countLocked(code) >= count; });
    }
    // The first of the race's final events (1 or 2) and its arg.
    bool WaitOutcome(int *code, int *arg, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock_);
        bool ok = cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (auto &e : events_)
                if (e.first == 1 || e.first == 2) return true;
            return false;
        });
        // The scan runs from the front, so the earliest code 1 or 2 wins. On timeout code and arg
        // are left untouched and false is returned.
        for (auto &e : events_) {
            if (e.first == 1 || e.first == 2) {
                *code = e.first;
                *arg = e.second;
                break;
            }
        }
        return ok;
    }
    // Time of the first report of code; a default-constructed time point when it was never
    // reported.
    std::chrono::steady_clock::time_point TimeOf(int code)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i].first == code) return times_[i];
        return std::chrono::steady_clock::time_point();
    }
    int Count(int code)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return countLocked(code);
    }
    std::vector<std::pair<int, int>> Events()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    std::vector<std::pair<unsigned, unsigned>> Frames()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return frames_;
    }
    std::vector<std::pair<int, unsigned long>> Vcons()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return vcons_;
    }

private:
    // Caller must hold lock_.
    int countLocked(int code)
    {
        int n = 0;
        for (auto &e : events_) n += e.first == code;
        return n;
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::pair<int, int>> events_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<std::pair<unsigned, unsigned>> frames_;
    std::vector<std::pair<int, unsigned long>> vcons_;
};

// Fresh fakes and services for each test; every route fails unless scripted.
class FakeFixture : public ::testing::Test {
protected:
    // Reset comes before Install, so the first fake made sees default scripts, under which every
    // connect fails with -1.
    void SetUp() override
    {
        Bench::Reset();
        Services::Reset();
        Bench::Install();
        Services::Install();
    }
    // Held threads are released first, so none stays parked in the services once they are
    // uninstalled. The last Bench::Reset drops the pointers to fakes without deleting them.
    void TearDown() override
    {
        Services::ReleaseHeldThreads();
        Services::Uninstall();
        Bench::Uninstall();
        Bench::Reset();
    }
    // A script whose connect succeeds after delayMs; Fails and Held below change only the connect
    // fields likewise.
    static Script Connects(int delayMs = 0)
    {
        Script s;
        s.connectResult = 0;
        s.connectDelayMs = delayMs;
        return s;
    }
    static Script Fails(int code = -1)
    {
        Script s;
        s.connectResult = code;
        return s;
    }
    static Script Held()
    {
        Script s;
        s.connectHeld = true;
        return s;
    }
};

}  // namespace fake
}  // namespace zentoa

#endif
