// Sixteen session pairs of four AV channels each: every server sends video
// and answers IO-control while its client reads both, channels stop and
// start again and sessions close meanwhile, and the layer is released under
// the running traffic. Every frame must arrive whole and in order, every
// thread must end, and under ThreadSanitizer nothing may be reported.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "avapi.h"
#include "av_fake_session.h"

namespace {

constexpr int kPairs = 16;
constexpr int kChannels = 4;
constexpr size_t kMostQueued = 128;  // datagrams on their way, all channels

int check_login(const char *, const char *) { return 1; }

// Frame n of a channel: its size and bytes follow from n and the channel.
void fill(uint32_t n, int tag, std::vector<char> &v)
{
    v.resize(200 + (n * 977 + static_cast<uint32_t>(tag) * 131) % 3000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(n * 31 + i * 7 + static_cast<size_t>(tag));
}

struct Channel {
    int pair = 0, ch = 0;
    std::atomic<int> server{-1}, client{-1};
    std::atomic<uint32_t> frames{0}, ioctls{0}, bad{0};
    // Frame numbers 0 to reused - 1 were also sent by an earlier run of the
    // channel (each run numbers its frames from 0).
    std::atomic<uint32_t> reused{0};
    std::atomic<uint32_t> runs{0};  // runs started, counted before server is set
};

std::atomic<bool> gStop{false};

void serve(Channel &c)
{
    std::vector<char> frame;
    uint32_t n = 0;
    uint32_t run = 0;
    uint32_t run_frames = 0;  // frame numbers this run has used, the one under way included
    while (!gStop) {
        int idx = c.server.load();
        if (idx < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (const uint32_t started = c.runs.load(); started != run) {
            if (run_frames > c.reused.load()) c.reused = run_frames;
            run = started;
            run_frames = 0;
        }
        // The in-process session delivers on one thread: writers that
        // outran it (a sanitizer build on a loaded machine) queued the
        // restarts' logins behind seconds of frames, and every restart ran
        // out its time. They wait while the queue is long, as a full send
        // buffer would hold them.
        while (!gStop && avfake::queued() > kMostQueued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fill(n, c.pair * kChannels + c.ch, frame);
        ++run_frames;  // a frame cut short by a stop has used its number too
        int rc = avSendFrameData(idx, frame.data(), static_cast<int>(frame.size()), &n, 4);
        if (rc == 0) ++n;
        unsigned type = 0;
        char buf[64];
        int got = avRecvIOCtrl(idx, &type, buf, sizeof buf, 0);
        if (got >= 0) avSendIOCtrl(idx, type, buf, got);
        // 20 frames a second a channel: the in-process session delivers on
        // one thread, and a queue that grows (sanitizer builds) would starve
        // the logins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void read(Channel &c)
{
    std::vector<char> buf(8192), want;
    uint32_t last = 0;
    bool any = false;
    while (!gStop) {
        int idx = c.client.load();
        if (idx < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        uint32_t info = 0;
        int rc = avRecvFrameData2(idx, buf.data(), static_cast<int>(buf.size()), &actual, &fsize,
                                  reinterpret_cast<char *>(&info), 4, &isize, &fno);
        if (rc >= 0) {
            fill(info, c.pair * kChannels + c.ch, want);
            // Frames go up in order. A restarted channel (3) numbers its
            // frames from 0 again, at epoch 0 again, so datagrams of its last
            // run still on the way may fill a number of the new one: there
            // only the content counts, and where that run's frame was cut
            // short by its stop, the new run's datagrams complete it with
            // their bytes. Such a frame is not counted; any other is checked.
            const bool out_of_order = c.ch != 3 && any && info <= last;
            const bool intact =
                rc == static_cast<int>(want.size()) && memcmp(buf.data(), want.data(), want.size()) == 0;
            const bool two_runs = !intact && c.ch == 3 && fno < c.reused.load();
            if (two_runs) {
                // not counted
            } else if (!intact || out_of_order) {
                ++c.bad;
            } else {
                ++c.frames;
            }
            last = info;
            any = true;
        }
        if (c.ch == 0) {
            unsigned type = 0x1234;
            char ping[8] = "ping";
            if (avSendIOCtrl(idx, type, ping, sizeof ping) == 0) {
                char back[64];
                if (avRecvIOCtrl(idx, &type, back, sizeof back, 200) > 0) ++c.ioctls;
            }
        }
        if (rc < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts both ends of one channel; true when both came up.
bool start(Channel &c)
{
    int server_resend = 0, client_resend = 0;
    unsigned type = 0;
    std::atomic<int> server{-1};
    std::thread s([&] {
        server = avServStart3(2 * c.pair + 1, check_login, 10, 1, static_cast<unsigned char>(c.ch), &server_resend);
    });
    int client = avClientStart2(2 * c.pair, "admin", "x", 10, &type, static_cast<unsigned char>(c.ch), &client_resend);
    if (client < 0) avServExit(2 * c.pair + 1, static_cast<unsigned char>(c.ch));
    s.join();
    if (client < 0 || server < 0) {
        if (client >= 0) avClientStop(client);
        if (server >= 0) avServStop(server);
        return false;
    }
    ++c.runs;
    c.server = server.load();
    c.client = client;
    return true;
}

TEST(AvStress, SixteenSessionsOfFourChannelsWithRestartsClosesAndRelease)
{
    avfake::install(2, 9, 0x02010003u);
    ASSERT_EQ(avInitialize(2 * kPairs * kChannels + 16), 2 * kPairs * kChannels + 16);
    std::vector<Channel> channels(kPairs * kChannels);
    for (int p = 0; p < kPairs; ++p)
        for (int ch = 0; ch < kChannels; ++ch) {
            Channel &c = channels[p * kChannels + ch];
            c.pair = p;
            c.ch = ch;
        }
    // The channels start at once, a thread each.
    std::vector<std::thread> starts;
    std::atomic<int> started{0};
    for (Channel &c : channels) starts.emplace_back([&c, &started] { started += start(c) ? 1 : 0; });
    for (auto &t : starts) t.join();
    ASSERT_EQ(kPairs * kChannels, started.load());

    std::vector<std::thread> traffic;
    for (Channel &c : channels) {
        traffic.emplace_back(serve, std::ref(c));
        traffic.emplace_back(read, std::ref(c));
    }
    // Channel 3 of each pair stops and starts again, over and over; the last
    // pair's session closes.
    // The first round always runs whole; more follow while time is left.
    std::atomic<int> restarts{0};
    const auto churn_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::thread churn([&] {
        for (int round = 0; round < 3 && (round == 0 || std::chrono::steady_clock::now() < churn_end); ++round) {
            for (int p = 0; p < kPairs - 1; ++p) {
                Channel &c = channels[p * kChannels + 3];
                int client = c.client.exchange(-1), server = c.server.exchange(-1);
                avClientStop(client);
                avServStop(server);
                if (start(c)) ++restarts;
            }
        }
        avfake::close_session(2 * (kPairs - 1));
    });
    // Traffic runs until every channel of the open sessions has carried
    // frames (and channel 0 IO-control), at least 3 s and at most 60 s.
    auto progressed = [&] {
        for (const Channel &c : channels)
            if (c.pair < kPairs - 1 && (c.frames.load() == 0 || (c.ch == 0 && c.ioctls.load() == 0))) return false;
        return true;
    };
    const auto start_time = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start_time < std::chrono::seconds(60) &&
           (std::chrono::steady_clock::now() - start_time < std::chrono::seconds(3) || !progressed()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    churn.join();
    // Released under the running traffic: every call answers an error from
    // then on, and the threads end.
    EXPECT_EQ(0, avDeInitialize());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gStop = true;
    for (auto &t : traffic) t.join();
    avfake::uninstall();

    EXPECT_GT(restarts.load(), 0);
    for (const Channel &c : channels) {
        EXPECT_EQ(0u, c.bad.load()) << "pair " << c.pair << " channel " << c.ch;
        if (c.pair == kPairs - 1) {
            continue;  // its session closed
        }
        EXPECT_GT(c.frames.load(), 0u) << "pair " << c.pair << " channel " << c.ch;
        if (c.ch == 0) {
            EXPECT_GT(c.ioctls.load(), 0u) << "pair " << c.pair;
        }
    }
}

}  // namespace
