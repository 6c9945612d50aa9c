// Live view end to end: the simulated camera in one network namespace,
// `mirelo` in another, channels connected over HTTP, and the plug-in in the
// service's namespace, loaded as a host loads it (in this process, and in
// the small host program that writes PNG files). Pictures are checked
// against ffmpeg's decode of the clip the camera was given, audio against
// its A-law chunks.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "guarded_buffer.h"
#include "host_recorder.h"
#include "plugin_loader.h"
#include "service_e2e_fixture.h"

using namespace orvane_test;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;

namespace {

constexpr const char *kUid = "SIMCAMORVANE00000001";
constexpr const char *kPassword = "orvane-E2e_Pa55word";
constexpr int kW = 320, kH = 240;
constexpr int kClipFrames = 100;  // the camera loops over 4 s
constexpr size_t kAudioChunk = 320;

class PluginLiveE2E : public ServiceE2E {
protected:
    std::vector<std::vector<uint8_t>> audio;  // the camera's chunks

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(MakeClip(dir.path(), kW, kH, kClipFrames, 25, clip));
        const std::string alaw = dir.File("clip.alaw");
        ASSERT_TRUE(cms::test::MakeAlawNoise(alaw, 4));
        const std::string pcm = ReadFile(alaw);
        for (size_t at = 0; at + kAudioChunk <= pcm.size(); at += kAudioChunk)
            audio.emplace_back(pcm.begin() + long(at), pcm.begin() + long(at + kAudioChunk));

        ASSERT_NO_FATAL_FAILURE(
            StartDevice("camera", {SIMCAM_BIN, kUid, kPassword, "2", clip.path, alaw, dir.File("camera.log")}));
        ASSERT_NO_FATAL_FAILURE(StartService());
        const std::string a =
            Curl("/connect", std::string("{\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
                                 "\",\"address_type\":1,\"port\":0,\"dev_id\":\"cam\",\"dev_type\":0,\"channel\":["
                                 "{\"ch\":\"1\",\"stream\":0},{\"ch\":\"2\",\"stream\":0}]}");
        size_t ok = 0;
        for (size_t at = 0; (at = a.find("\"re\":\t0", at)) != std::string::npos; ++at) ++ok;
        ASSERT_EQ(ok, 2u) << a;
    }

    // Every picture is one of the clip's, and they follow each other in the
    // clip's (looping) order.
    void CheckPictures(const std::vector<Event> &pictures)
    {
        ASSERT_GE(pictures.size(), 10u);
        int previous = -1;
        for (size_t i = 0; i < pictures.size(); ++i) {
            double psnr = 0;
            const int unit = BestMatch(clip, pictures[i].data, &psnr);
            EXPECT_GT(psnr, 40.0) << "picture " << i;
            if (previous >= 0) {
                EXPECT_EQ(unit, (previous + 1) % kClipFrames) << "picture " << i;
            }
            previous = unit;
        }
    }
};

TEST_F(PluginLiveE2E, PluginShowsTheCameraThroughTheService)
{
    InNamespace ns(g->Name(1));
    ASSERT_TRUE(ns.entered());
    Plugin plugin;
    ASSERT_TRUE(plugin.Load(ORVANE_LIBRARY, SONVIX_LIBRARY));
    auto &rec = Recorder::Get();
    plugin.Init("127.0.0.1", "53892", "53893", &Recorder::OnStatus, &Recorder::OnDecode, &Recorder::OnAudio,
                &Recorder::OnCapture);

    GuardedBuffer out1(size_t(kW) * kH * 4), out2(160 * 120 * 4), tiny(64 * 48 * 4), capture(size_t(kW) * kH * 4),
        audio1(4096), audio2(4096);
    rec.SetBuffers(1, {out1.data(), nullptr, capture.data(), audio1.data()});
    rec.SetBuffers(2, {nullptr, nullptr, nullptr, audio2.data(), false});
    const OrvaneHandle one =
        plugin.Stream(0, 0, 0, "{\"dev_id\":\"cam\",\"channel\":\"1\"}", out1.data(), audio1.data(), nullptr, 0, 1);
    const OrvaneHandle two =
        plugin.Stream(0, 160, 120, "{\"dev_id\":\"cam\",\"channel\":\"2\"}", out2.data(), audio2.data(), nullptr, 0, 2);
    ASSERT_NE(one, 0);
    ASSERT_NE(two, 0);
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 40, 60000)) << ReadFile(dir.File("service.out"));
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, 10, 60000));

    plugin.CaptureInit(one, capture.data());
    plugin.CaptureImage(one);
    plugin.Change(two, 64, 48, tiny.data());
    ASSERT_TRUE(rec.WaitCount(1, Event::kCapture, 1, 30000));
    const size_t seen = rec.Count(2, Event::kDecode);
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, seen + 10, 30000));
    plugin.StopStream(one);
    plugin.StopStream(two);
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty() && !rec.Statuses(2).empty(); }, 30000));
    EXPECT_EQ(rec.Statuses(1), std::vector<int>{ORVANE_STATUS_ENDED});
    EXPECT_EQ(rec.Statuses(2), std::vector<int>{ORVANE_STATUS_ENDED});

    // Channel 1 at picture size: the camera's pictures, one after the other.
    const auto pictures = rec.Events(1, Event::kDecode);
    for (const Event &e : pictures)
        ASSERT_EQ(std::vector<int>({e.a, e.b, e.c, e.d}), std::vector<int>({kW, kH, kW, kH}));
    CheckPictures(pictures);
    // The capture is a picture of the stream at picture size.
    const Event cap = rec.Events(1, Event::kCapture).front();
    EXPECT_EQ(std::vector<int>({cap.a, cap.b, cap.c}), std::vector<int>({1, kW, kH}));
    double psnr = 0;
    BestMatch(clip, cap.data, &psnr);
    EXPECT_GT(psnr, 40.0);
    // Channel 2 on its canvas, then on the one OrvaneChange gave it.
    const auto scaled = rec.Events(2, Event::kDecode);
    EXPECT_EQ(std::make_pair(scaled.front().a, scaled.front().b), std::make_pair(160, 120));
    EXPECT_EQ(std::make_pair(scaled.back().a, scaled.back().b), std::make_pair(64, 48));
    // Audio: the camera's A-law chunks, each as one payload, in order.
    const auto sounds = rec.Events(1, Event::kAudio);
    ASSERT_GE(sounds.size(), 10u);
    size_t first = 0;
    while (first < audio.size() && audio[first] != sounds[0].data) ++first;
    ASSERT_LT(first, audio.size()) << "the first payload is none the camera sent";
    for (size_t k = 0; k < sounds.size(); ++k) {
        EXPECT_EQ(sounds[k].d, int(kAudioChunk));
        EXPECT_EQ(sounds[k].data, audio[(first + k) % audio.size()]) << "payload " << k;
    }
    plugin.UnInit();
    EXPECT_TRUE(Contains(Curl("/hello", ""), "re: hello"));
}

// The host program shows a channel for 10 s and writes every 25th picture
// as a PNG: each is the camera's test pattern.
TEST_F(PluginLiveE2E, HostProgramWritesTheCamerasPictures)
{
    ASSERT_TRUE(CopyFile(ORVANE_LIBRARY, dir.File("liborvane.so")));
    ASSERT_TRUE(CopyFile(SONVIX_LIBRARY, dir.File("libsonvix.so")));
    const std::string pngs = dir.File("pngs");
    ASSERT_EQ(cms::test::RunCommand({"mkdir", "-p", pngs}), 0);
    SpawnOptions host;
    host.argv = {ORVANE_HOST_BIN,
                 dir.File("liborvane.so"),
                 "127.0.0.1",
                 "53892",
                 "{\"dev_id\":\"cam\",\"channel\":\"1\"}",
                 "10",
                 pngs,
                 "25"};
    host.stdout_path = host.stderr_path = dir.File("host.out");
    Subprocess *p = g->Spawn(1, host);
    ASSERT_NE(p, nullptr);
    int status = 0;
    ASSERT_TRUE(p->Wait(60000, &status)) << ReadFile(dir.File("host.out"));
    const std::string out = ReadFile(dir.File("host.out"));
    EXPECT_EQ(p->ExitCode(), 0) << out;

    std::istringstream lines(out);
    std::vector<std::string> files;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("PNG ", 0) == 0) files.push_back(line.substr(4, line.find(' ', 4) - 4));
    // About 25 pictures a second for 10 s: loose for a loaded machine.
    EXPECT_GE(files.size(), 4u) << out;
    for (const std::string &f : files) {
        const std::string raw = dir.File(f + ".rgba");
        ASSERT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", pngs + "/" + f, "-f",
                                         "rawvideo", "-pix_fmt", "rgba", raw}),
                  0)
            << f;
        const std::string bytes = ReadFile(raw);
        double psnr = 0;
        BestMatch(clip, std::vector<uint8_t>(bytes.begin(), bytes.end()), &psnr);
        EXPECT_GT(psnr, 40.0) << f;
    }
    EXPECT_TRUE(Contains(out, "STATUS 1")) << out;
}

}  // namespace
