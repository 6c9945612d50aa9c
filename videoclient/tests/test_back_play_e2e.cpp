// Backwards play end to end: the simulated recorder in one network
// namespace, `mirelo` in another, and the plug-in in the service's
// namespace. The host searches the recordings the way the front end does
// (mode 1); BP_Play then asks the service to play the range backwards and
// shows it: every fifth picture of each group of pictures, from the end of
// the range to its start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "back_play_host.h"
#include "clips.h"
#include "guarded_buffer.h"
#include "plugin_loader.h"
#include "service_e2e_fixture.h"

using namespace orvane_test;
using cms::test::ReadFile;

namespace {

constexpr const char *kUid = "ORVANEBACKPLAY000001";
constexpr const char *kPassword = "back-E2e_Pa55word";
constexpr int kW = 176, kH = 144;  // the size the recorder reports
constexpr int kClipFrames = 200;   // 8 s; recording frame k is clip unit k mod 200

std::string Tail(const std::string &text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

const char *StatusName(int status)
{
    switch (status) {
    case ORVANE_BP_LOADING: return "loading";
    case ORVANE_BP_PLAY: return "play";
    case ORVANE_BP_ERROR: return "error";
    default: return "?";
    }
}

// What the host was handed, in order: each picture's clip unit, its match and
// when it came, among the statuses. A failure reads from this alone where
// the play left the expected order, stopped or stalled.
struct Seen {
    std::vector<int> units;
    std::vector<std::vector<int>> sizes;  // canvas and picture size of each picture
    double worst = 99;
    std::vector<int> before_first;  // statuses before the first picture
    std::string timeline;
};

Seen Look(BackPlayHost &host, const Clip &clip, const std::vector<int> &expected, Clock::time_point played)
{
    std::vector<std::pair<int, int>> statuses;
    std::vector<Shown> shown;
    {
        std::lock_guard<std::mutex> lock(host.mu);
        statuses = host.statuses;
        shown = host.shown;
    }
    Seen seen;
    std::ostringstream t;
    size_t next_status = 0;
    auto statusesUpTo = [&](size_t end) {
        for (; next_status < end && next_status < statuses.size(); ++next_status)
            t << "  status " << StatusName(statuses[next_status].second) << " (user " << statuses[next_status].first
              << ")\n";
    };
    size_t first_wrong = SIZE_MAX;
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown &s = shown[i];
        statusesUpTo(s.statuses_before);
        double psnr = 0;
        const int unit = BestMatch(clip, s.picture, &psnr);
        seen.units.push_back(unit);
        seen.sizes.push_back({s.cw, s.ch, s.vw, s.vh});
        seen.worst = std::min(seen.worst, psnr);
        const int want = i < expected.size() ? expected[i] : -1;
        if (unit != want && first_wrong == SIZE_MAX) first_wrong = i;
        char line[160];
        snprintf(line, sizeof line, "  picture %zu: unit %d (expected %d) psnr %.1f, %dx%d of %dx%d, at %lld ms%s\n", i,
                 unit, want, psnr, s.vw, s.vh, s.cw, s.ch,
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(s.at - played).count(),
                 unit == want ? "" : "  <-");
        t << line;
    }
    statusesUpTo(statuses.size());
    const size_t cut = shown.empty() ? statuses.size() : shown.front().statuses_before;
    for (size_t i = 0; i < cut && i < statuses.size(); ++i)
        if (statuses[i].first == 1) seen.before_first.push_back(statuses[i].second);

    std::ostringstream head;
    head << shown.size() << " of " << expected.size() << " pictures shown";
    if (first_wrong != SIZE_MAX)
        head << "; the first out of order is picture " << first_wrong;
    else if (!shown.empty() && shown.size() < expected.size())
        head << "; stopped after unit " << seen.units.back() << ", next expected " << expected[shown.size()];
    head << " (times from BP_Play):\n";
    seen.timeline = head.str() + t.str();
    return seen;
}

class PluginBackPlayE2E : public ServiceE2E {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(MakeClip(dir.path(), kW, kH, kClipFrames, 25, clip));
        const std::string alaw = dir.File("clip.alaw");
        ASSERT_TRUE(cms::test::MakeAlawNoise(alaw, 8));
        {
            FILE *f = fopen(dir.File("records.txt").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("0 2026-12-10 10:00:00 20 0\n", f);
            fclose(f);
        }
        ASSERT_NO_FATAL_FAILURE(
            StartDevice("recorder", {PLAYDEV_BIN, kUid, kPassword, clip.path, alaw, dir.File("recorder.log"), "auto",
                                     "--records", dir.File("records.txt")}));
        ASSERT_NO_FATAL_FAILURE(StartService());
    }
    void TearDown() override
    {
        // PLAYTEST_KEEP=<folder> keeps the test's files (service and recorder logs) there.
        if (const char *keep = getenv("PLAYTEST_KEEP")) {
            const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
            cms::test::RunCommand({"cp", "-r", dir.path(), std::string(keep) + "/" + t->name()}, 60000);
        }
        ServiceE2E::TearDown();
    }
};

TEST_F(PluginBackPlayE2E, RangeIsShownFromItsEndToItsStart)
{
    // The front end's record search, in the backwards play's mode.
    const std::string found = Curl(
        "/remotevideo", std::string("{\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
                            "\",\"address_type\":1,\"port\":0,\"dev_id\":\"nvr\",\"dev_type\":0,\"channel\":[\"1\"],"
                            "\"date\":\"2026-12-10\",\"type\":15,\"mode\":1,\"index\":0}");
    ASSERT_TRUE(Contains(found, "2026-12-10 10:00:00")) << found;

    InNamespace ns(g->Name(1));
    ASSERT_TRUE(ns.entered());
    Plugin plugin;
    ASSERT_TRUE(plugin.Load(ORVANE_LIBRARY, SONVIX_LIBRARY));
    plugin.Init("127.0.0.1", "53892", "53893", nullptr, nullptr, nullptr, nullptr);
    auto &host = BackPlayHost::Get();
    host.Clear();
    GuardedBuffer out(size_t(kW) * kH * 4);
    host.SetOut(1, out.data(), out.size());
    const Clock::time_point played = Clock::now();
    const OrvaneHandle h = plugin.Play(out.data(), "53891", "53893", "nvr", 1, "2026-12-10", "10:00:00", "10:00:20", 0,
                                       0, &BackPlayHost::OnStatus, &BackPlayHost::OnDecode, 1);
    ASSERT_NE(h, 0);
    plugin.PlayControl(h, 1);
    plugin.PlayControl(h, 1);  // 50 ms a picture

    // Windows [5 s, 20 s) and [0 s, 5 s): 15 and 5 groups of 25 frames.
    std::vector<int> expected;
    for (int window_end : {500, 125})
        for (int group = window_end - 25; group >= (window_end == 500 ? 125 : 0); group -= 25)
            for (int pos = 24; pos >= 4; pos -= 5) expected.push_back((group + pos) % kClipFrames);
    // Everything the host saw, the service's windows and the recorder's plays.
    auto story = [&](const Seen &seen) {
        return seen.timeline + "service:\n" + Tail(ReadFile(dir.File("service.out")), 6000) + "\nrecorder:\n" +
               Tail(ReadFile(dir.File("recorder.log")), 3000);
    };
    const bool all = host.Wait([&] { return host.shown.size() >= expected.size(); }, 120000);
    if (!all) {
        ADD_FAILURE() << story(Look(host, clip, expected, played));
        plugin.Stop();
        return;
    }
    plugin.Stop();
    // The stop ends the stream: an error status.
    const bool ended = host.Wait([&] { return host.ErrorsLocked(1) >= 1; }, 30000);
    const Seen seen = Look(host, clip, expected, played);
    ASSERT_TRUE(ended) << "no error status after the stop\n" << story(seen);

    EXPECT_EQ(seen.units, expected);
    EXPECT_GT(seen.worst, 40.0);
    for (const std::vector<int> &size : seen.sizes) EXPECT_EQ(size, std::vector<int>({kW, kH, kW, kH}));
    // Play comes with the first pictures. The player reports loading at its
    // second idle round after the plug-in's start, which may come after
    // BP_Play has set the callbacks: a leading loading belongs to that.
    std::vector<int> before = seen.before_first;
    if (!before.empty() && before.front() == ORVANE_BP_LOADING) before.erase(before.begin());
    EXPECT_EQ(before, std::vector<int>({ORVANE_BP_PLAY}));
    if (HasFailure()) ADD_FAILURE() << "what the host saw:\n" << story(seen);
    EXPECT_TRUE(Contains(Curl("/hello", ""), "re: hello"));
}

}  // namespace
