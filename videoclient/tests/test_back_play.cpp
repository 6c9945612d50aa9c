// The backwards player, loaded as a host loads the plug-in, against a
// scripted stand-in of the service's control routes and playback WebSocket:
// the requests it makes, the order of the pictures it shows, its status
// values, its speed, its stop, and its failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "back_play_host.h"
#include "guarded_buffer.h"
#include "media_fixture.h"
#include "plugin_loader.h"
#include "scripted_service.h"

using namespace orvane_test;

namespace {

constexpr int kW = 320, kH = 240;

const std::string kEnd("BackPlayEnd", 12);

class BackPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new cms::test::TempDir;
        clip_ = new Clip;
        ASSERT_TRUE(MakeClip(dir_->path(), kW, kH, 75, 25, *clip_));
    }
    static void TearDownTestSuite()
    {
        delete clip_;
        delete dir_;
    }

    void SetUp() override
    {
        ASSERT_NE(clip_, nullptr);
        BackPlayHost::Get().Clear();
        ASSERT_TRUE(plugin.Load(ORVANE_LIBRARY, SONVIX_LIBRARY));
        plugin.Init("127.0.0.1", "1", "1", nullptr, nullptr, nullptr, nullptr);
        // The player reports "loading" at its second idle round after it
        // starts: let that pass before a host's callbacks are set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    OrvaneHandle Play(uint8_t *out, int cw, int ch, int user, const char *dev = "cam", const std::string &ws_port = "")
    {
        BackPlayHost::Get().SetOut(user, out, size_t(cw ? cw : kW) * size_t(ch ? ch : kH) * 4);
        return plugin.Play(out, service.http_port_text().c_str(),
                           (ws_port.empty() ? service.ws_port_text() : ws_port).c_str(), dev, 1, "2026-12-10",
                           "10:00:00", "10:00:45", cw, ch, &BackPlayHost::OnStatus, &BackPlayHost::OnDecode, user);
    }

    // Sends units [from, to) as the service sends a played stretch, with an
    // audio frame now and then, and closes the window.
    static bool SendWindow(WsConn &c, int from, int to)
    {
        for (int k = from; k < to; ++k) {
            if (!c.SendMedia(clip_->key[size_t(k)] ? 1 : 2, clip_->units[size_t(k)], "H264", kW, kH,
                             1000u * uint64_t(k)))
                return false;
            if (k % 10 == 0 && !c.SendMedia(0, Bytes(320, 0xD5), "G711", 16, 1)) return false;
        }
        return c.SendMedia(4, Bytes(kEnd.begin(), kEnd.end()), "BackPla", 0, 0);
    }

    // The statuses of user's play. The player reports "loading" at its second
    // idle round after it starts; on a loaded host that round can come after
    // the first play has set the host's callbacks, as a leading "loading".
    static std::vector<int> PlayStatuses(int user)
    {
        std::vector<int> st = BackPlayHost::Get().Statuses(user);
        if (!st.empty() && st.front() == ORVANE_BP_LOADING) st.erase(st.begin());
        return st;
    }

    // The clip unit each shown picture is.
    std::vector<int> ShownUnits(int user, double *worst = nullptr)
    {
        auto &h = BackPlayHost::Get();
        std::lock_guard<std::mutex> lock(h.mu);
        std::vector<int> units;
        double low = 99;
        for (const Shown &s : h.shown) {
            if (s.user != user) continue;
            double psnr = 0;
            units.push_back(BestMatch(*clip_, s.picture, &psnr));
            low = std::min(low, psnr);
        }
        if (worst) *worst = low;
        return units;
    }

    Plugin plugin;
    ScriptedService service;
    static cms::test::TempDir *dir_;
    static Clip *clip_;
};

cms::test::TempDir *BackPlay::dir_ = nullptr;
Clip *BackPlay::clip_ = nullptr;

// Two windows, the later stretch first: every fifth picture of each group of
// pictures, the groups last to first, each group's pictures last to first.
TEST_F(BackPlay, WindowsAreShownBackwards)
{
    std::mutex mu;
    std::string ws_head, first;
    service.SetScript([&](WsConn &c) {
        if (!c.Handshake()) return;
        {
            std::lock_guard<std::mutex> lock(mu);
            ws_head = c.request_head();
            first = c.ReadFirstMessage();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SendWindow(c, 25, 75);
        SendWindow(c, 0, 25);
        c.SendFrame(8, "", 0);
    });
    GuardedBuffer out(size_t(kW) * kH * 4);
    const OrvaneHandle h = Play(out.data(), 0, 0, 1);
    ASSERT_NE(h, 0);
    plugin.PlayControl(h, 1);
    plugin.PlayControl(0, 1);  // the handle is not read: 0.25, 50 ms a picture
    auto &host = BackPlayHost::Get();
    ASSERT_TRUE(host.Wait(
        [&] {
            return host.shown.size() >= 15 && host.ErrorsLocked(1) > 0 && !host.statuses.empty() &&
                   host.statuses.back().second == ORVANE_BP_LOADING;
        },
        60000))
        << host.shown.size();

    // The requests, in order, and the stream's first message.
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].route, "playaction");
    EXPECT_EQ(reqs[0].body, "{\"dev_id\":\"cam\",\"channel\":[\"1\"],\"action\":5,\"speed\":2,\"mode\":1}");
    EXPECT_EQ(reqs[1].route, "remoteplay");
    EXPECT_EQ(reqs[1].body,
              "{\"dev_id\":\"cam\",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\","
              "\"end\":\"10:00:45\",\"mode\":1,\"user\":\"\",\"pwd\":\"\",\"address\":\"\",\"address_type\":0,"
              "\"port\":0,\"dev_type\":0}:");
    EXPECT_NE(reqs[0].head.find("User-Agent:QuOr\r\n"), std::string::npos) << reqs[0].head;
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(ws_head.rfind("GET /remoteplay HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(first, std::string("{\"dev_id\": \"cam\", \"channel\": \"1\", \"mode\":1}") + '\0');
    }

    double worst = 0;
    EXPECT_EQ(ShownUnits(1, &worst), (std::vector<int>{74, 69, 64, 59, 54, 49, 44, 39, 34, 29, 24, 19, 14, 9, 4}));
    EXPECT_GT(worst, 40.0);
    {
        std::lock_guard<std::mutex> lock(host.mu);
        for (const Shown &s : host.shown)
            EXPECT_EQ(std::vector<int>({s.cw, s.ch, s.vw, s.vh}), std::vector<int>({kW, kH, kW, kH}));
    }
    // Play when the first list starts, error when the stream has ended,
    // loading once the player runs dry. A loaded host may decode the second
    // list after an idle round of the player: its start is a play again.
    std::vector<int> st = PlayStatuses(1);
    ASSERT_GE(st.size(), 3u);
    EXPECT_EQ(st.front(), ORVANE_BP_PLAY);
    EXPECT_EQ(st.back(), ORVANE_BP_LOADING);
    EXPECT_EQ(std::count(st.begin(), st.end(), ORVANE_BP_ERROR), 1);
    EXPECT_EQ(std::count(st.begin(), st.end(), ORVANE_BP_LOADING), 1);
    EXPECT_LE(st.size(), 4u) << "at most one play more, for the second list";
}

// A canvas scales every picture; the slowest speed shows one every 800 ms.
TEST_F(BackPlay, CanvasAndSlowSpeed)
{
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendWindow(c, 0, 25);
        c.WaitPeerClosed(30000);
    });
    GuardedBuffer out(160 * 120 * 4);
    const OrvaneHandle h = Play(out.data(), 160, 120, 1);
    plugin.PlayControl(h, 2);
    plugin.PlayControl(h, 2);
    auto &host = BackPlayHost::Get();
    ASSERT_TRUE(host.Wait([&] { return host.shown.size() >= 5; }, 60000));
    plugin.Stop();
    std::lock_guard<std::mutex> lock(host.mu);
    for (size_t i = 0; i < host.shown.size(); ++i) {
        const Shown &s = host.shown[i];
        EXPECT_EQ(std::vector<int>({s.cw, s.ch, s.vw, s.vh}), std::vector<int>({160, 120, kW, kH}));
        // 200 ms after a list's first picture, 800 ms after the others. The
        // host sees a picture after its copy: on a loaded host a late one
        // shortens the gap after it, never the pace over several.
        if (i >= 2) {
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - host.shown[i - 1].at).count(), 600)
                << i;
        }
    }
    const size_t last = host.shown.size() - 1;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(host.shown[last].at - host.shown[1].at).count(),
              800 * long(last - 1) - 100);
}

// With a canvas of 0 the pictures take the announced size, which is the
// camera's word: one beyond the limit is scaled down into it, so a buffer
// made for the limit is never overrun.
TEST_F(BackPlay, AnnouncedSizeBeyondTheLimitIsScaledDown)
{
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        for (int k = 0; k < 10; ++k)
            c.SendMedia(clip_->key[size_t(k)] ? 1 : 2, clip_->units[size_t(k)], "H264", 8000, 8000,
                        1000u * uint64_t(k));
        c.SendMedia(4, Bytes(kEnd.begin(), kEnd.end()), "BackPla", 0, 0);
        c.WaitPeerClosed(30000);
    });
    GuardedBuffer out(size_t(ORVANE_MAX_PICTURE_PIXELS) * 4);
    Play(out.data(), 0, 0, 1);
    auto &host = BackPlayHost::Get();
    ASSERT_TRUE(host.Wait([&] { return host.shown.size() >= 2; }, 60000));
    plugin.Stop();
    std::lock_guard<std::mutex> lock(host.mu);
    for (const Shown &s : host.shown)
        EXPECT_EQ(std::vector<int>({s.cw, s.ch, s.vw, s.vh}), std::vector<int>({2880, 2880, 8000, 8000}));
}

// Each row fails one playback attempt in its own way: status 3 each time,
// and the player goes back to waiting for the next BP_Play.
TEST_F(BackPlay, FailedAttemptsReportError)
{
    // A port nobody listens on.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string closed = std::to_string(ntohs(a.sin_port));
    close(fd);

    service.SetScript([](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        c.SendText("{\"Live\":{\"frameHead\":{\"frametype\":1}}}");  // no ticket, no picture size
        c.WaitPeerClosed(10000);
    });
    struct Row {
        const char *what;
        std::string playaction, remoteplay, ws_port;
        size_t requests;  // control requests the attempt makes
        int ws;           // WebSocket connections it makes
    };
    const std::string ok = ScriptedService::JsonReply("{\"error\":0}");
    const std::string page =
        "HTTP/1.0 503 REQUEST FAIL\r\nAccess-Control-Allow-Origin: *\r\nContent-type: text/html\r\n\r\n"
        "<P>server running error!\r\n";
    const std::vector<Row> rows = {
        {"playaction refused", ScriptedService::JsonReply("{\"error\":-1}"), ok, "", 1, 0},
        {"playaction empty", ScriptedService::JsonReply(""), ok, "", 1, 0},
        {"remoteplay error page", ok, page, "", 2, 0},
        {"remoteplay not an object", ok, ScriptedService::JsonReply("[0]"), "", 2, 0},
        {"playback server down", ok, ok, closed, 2, 0},
        {"header without its members", ok, ok, "", 2, 1},
    };
    auto &host = BackPlayHost::Get();
    size_t requests = 0;
    int ws = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        service.SetHttpReply("playaction", rows[i].playaction);
        service.SetHttpReply("remoteplay", rows[i].remoteplay);
        const int user = 10 + int(i);
        Play(nullptr, 0, 0, user, "cam", rows[i].ws_port);
        ASSERT_TRUE(host.Wait([&] { return host.ErrorsLocked(user) >= 1; }, 30000));
        requests += rows[i].requests;
        ws += rows[i].ws;
        ASSERT_TRUE(service.WaitRequests(requests, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(service.requests().size(), requests);
        EXPECT_EQ(service.ws_connections(), ws);
        EXPECT_EQ(PlayStatuses(user), std::vector<int>{ORVANE_BP_ERROR});
    }
    // The HTTP port down too: still status 3.
    plugin.Play(nullptr, closed.c_str(), closed.c_str(), "cam", 1, "2026-12-10", "10:00:00", "10:00:45", 0, 0,
                &BackPlayHost::OnStatus, &BackPlayHost::OnDecode, 99);
    ASSERT_TRUE(host.Wait([&] { return host.ErrorsLocked(99) >= 1; }, 30000));
}

// BP_Stop ends the stream (the service sees its connection close), tells the
// service to stop, and nothing more of that playback reaches the host.
TEST_F(BackPlay, StopEndsThePlayback)
{
    std::atomic<bool> closed{false};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendWindow(c, 25, 75);
        SendWindow(c, 0, 25);
        closed = c.WaitPeerClosed(30000);
    });
    GuardedBuffer out(size_t(kW) * kH * 4);
    Play(out.data(), 0, 0, 1);
    auto &host = BackPlayHost::Get();
    ASSERT_TRUE(host.Wait([&] { return host.shown.size() >= 2; }, 60000));
    plugin.Stop();
    ASSERT_TRUE(host.Wait([&] { return host.ErrorsLocked(1) >= 1; }, 10000));
    size_t shown;
    {
        std::lock_guard<std::mutex> lock(host.mu);
        shown = host.shown.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    {
        std::lock_guard<std::mutex> lock(host.mu);
        EXPECT_EQ(host.shown.size(), shown) << "pictures after the stop";
    }
    EXPECT_LE(shown, 3u);
    for (int i = 0; i < 400 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(service.WaitRequests(3, 20000));
    const auto reqs = service.requests();
    EXPECT_EQ(reqs[2].route, "playaction");
    EXPECT_EQ(reqs[2].body, "{\"dev_id\":\"cam\",\"channel\":[\"1\"],\"action\":2,\"speed\":2, \"mode\":1}");
}

// A BP_Play while a playback runs takes effect once that stream has ended;
// pictures made for the first call's buffer never go into the second's.
TEST_F(BackPlay, PlayWhileOneRunsWaitsForItsEnd)
{
    std::atomic<int> streams{0};
    std::atomic<bool> finish{false};
    service.SetScript([&](WsConn &c) {
        const int n = ++streams;
        c.Handshake();
        c.ReadFirstMessage();
        SendWindow(c, 25, 50);
        if (n == 1)
            for (int i = 0; i < 1000 && !finish; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.SendFrame(8, "", 0);
    });
    GuardedBuffer first(size_t(kW) * kH * 4), second(160 * 120 * 4);
    Play(first.data(), 0, 0, 1);
    auto &host = BackPlayHost::Get();
    ASSERT_TRUE(host.Wait([&] { return !host.shown.empty(); }, 60000));
    Play(second.data(), 160, 120, 2, "cam-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(service.requests().size(), 2u) << "the second play began before the first stream ended";
    finish = true;
    ASSERT_TRUE(host.Wait([&] { return host.ErrorsLocked(2) >= 2; }, 60000));
    ASSERT_TRUE(host.Wait(
        [&] {
            size_t n = 0;
            for (const Shown &s : host.shown) n += s.user == 2;
            return n >= 5;
        },
        60000));
    const auto reqs = service.requests();
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_NE(reqs[2].body.find("\"cam-2\""), std::string::npos);
    std::lock_guard<std::mutex> lock(host.mu);
    bool second_started = false;
    for (const Shown &s : host.shown) {
        // Once the second call is in, pictures are only of its size.
        if (s.user == 2) second_started = true;
        if (second_started) {
            EXPECT_EQ(std::make_pair(s.cw, s.ch), std::make_pair(160, 120));
        } else {
            EXPECT_EQ(std::make_pair(s.cw, s.ch), std::make_pair(kW, kH));
        }
    }
}

}  // namespace
