// Backwards play end to end: the simulated recorder in one network
// namespace, `mirelo` in another, and the plug-in in the service's
// namespace. The host searches the recordings the way the front end does
// (mode 1); BP_Play then asks the service to play the range backwards and
// shows it: every fifth picture of each group of pictures, from the end of
// the range to its start.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the player's first idle rounds
    auto &host = BackPlayHost::Get();
    host.Clear();
    GuardedBuffer out(size_t(kW) * kH * 4);
    host.SetOut(1, out.data(), out.size());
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
    // The clip units of the pictures shown so far, and the worst match.
    double worst = 99;
    auto shownUnits = [&] {
        std::vector<int> units;
        std::lock_guard<std::mutex> lock(host.mu);
        for (const Shown &s : host.shown) {
            EXPECT_EQ(std::vector<int>({s.cw, s.ch, s.vw, s.vh}), std::vector<int>({kW, kH, kW, kH}));
            double psnr = 0;
            units.push_back(BestMatch(clip, s.picture, &psnr));
            worst = std::min(worst, psnr);
        }
        return units;
    };
    // A short play shows which pictures are missing and the end of the
    // service's log, where the window's start says why.
    ASSERT_TRUE(host.Wait([&] { return host.shown.size() >= expected.size(); }, 120000))
        << ::testing::PrintToString(shownUnits()) << "\n"
        << Tail(ReadFile(dir.File("service.out")), 6000);
    plugin.Stop();
    ASSERT_TRUE(host.Wait([&] { return host.ErrorsLocked(1) >= 1; }, 30000));

    EXPECT_EQ(shownUnits(), expected);
    EXPECT_GT(worst, 40.0);
    // Play when the first pictures came; the stop ends the stream.
    const std::vector<int> st = host.Statuses(1);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.front(), ORVANE_BP_PLAY);
    EXPECT_NE(std::find(st.begin(), st.end(), ORVANE_BP_ERROR), st.end());
    EXPECT_TRUE(Contains(Curl("/hello", ""), "re: hello"));
}

}  // namespace
