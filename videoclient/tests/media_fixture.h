#ifndef ORVANE_TEST_MEDIA_FIXTURE_H
#define ORVANE_TEST_MEDIA_FIXTURE_H

// A test clip made with the ffmpeg command line: H.264 of testsrc (a frame
// counter in the picture tells the frames apart), cut into access units the
// way a camera sends them, and ffmpeg's own decode of it as RGBA pictures.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "annexb_units.h"
#include "clips.h"
#include "subprocess.h"

namespace orvane_test {

struct Clip {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> units;  // access units, start codes included
    std::vector<bool> key;
    std::vector<std::vector<uint8_t>> rgba;  // ffmpeg's pictures, one per unit
    std::string path;                        // the elementary stream
};

// frames pictures of width x height at 25 frames/s, a key frame every gop.
inline bool MakeClip(const std::string &dir, int width, int height, int frames, int gop, Clip &clip,
                     const std::string &name = "clip")
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    clip.path = dir + "/" + name + ".h264";
    const std::string raw = dir + "/" + name + ".rgba";
    if (!cms::test::RunMediaCommand(
            {"ffmpeg",
             "-nostdin",
             "-loglevel",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "testsrc=size=" + size + ":rate=25",
             "-frames:v",
             std::to_string(frames),
             "-c:v",
             "libx264",
             "-pix_fmt",
             "yuv420p",
             "-bf",
             "0",
             "-x264-params",
             "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0:repeat-headers=1",
             "-f",
             "h264",
             clip.path},
            cms::test::kCommandLimitMs))
        return false;
    if (cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip.path, "-f", "rawvideo",
                               "-pix_fmt", "rgba", raw},
                              cms::test::kCommandLimitMs) != 0)
        return false;
    clip.width = width;
    clip.height = height;
    for (auto &u : tools::SplitAccessUnits(tools::ReadAll(clip.path.c_str()))) {
        clip.units.emplace_back(u.data.begin(), u.data.end());
        clip.key.push_back(u.key);
    }
    const std::string pictures = cms::test::ReadFile(raw);
    const size_t one = size_t(width) * height * 4;
    for (size_t at = 0; at + one <= pictures.size(); at += one)
        clip.rgba.emplace_back(pictures.begin() + long(at), pictures.begin() + long(at + one));
    return int(clip.units.size()) == frames && int(clip.rgba.size()) == frames;
}

// Peak signal-to-noise ratio of two RGBA pictures over the colour channels.
inline double Psnr(const uint8_t *a, const uint8_t *b, size_t pixels)
{
    double se = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
            se += d * d;
        }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(pixels * 3)));
}

// The reference picture the given one matches best, or -1.
inline int BestMatch(const Clip &clip, const std::vector<uint8_t> &picture, double *psnr = nullptr)
{
    int best = -1;
    double best_psnr = 0;
    const size_t pixels = size_t(clip.width) * clip.height;
    if (picture.size() != pixels * 4) return -1;
    for (size_t i = 0; i < clip.rgba.size(); ++i) {
        const double p = Psnr(picture.data(), clip.rgba[i].data(), pixels);
        if (p > best_psnr) {
            best_psnr = p;
            best = int(i);
        }
    }
    if (psnr) *psnr = best_psnr;
    return best;
}

}  // namespace orvane_test

#endif
