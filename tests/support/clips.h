#ifndef CMS_TEST_CLIPS_H
#define CMS_TEST_CLIPS_H

// Test media made with the ffmpeg command line, each run bounded in time.

#include <string>
#include <vector>

namespace cms {
namespace test {

// Runs a media command whose one output file is its last argument, `path`, or
// copies what the same command made before in this build: test media come
// out the same every time, and the suite asks for the same clips hundreds of
// times. An output made by a command that names a per-test input is not
// worth keeping; use RunCommand for those. True when `path` holds the output.
bool RunMediaCommand(const std::vector<std::string> &argv, int limit_ms);

// H.264 (Annex B) of ffmpeg's test pattern at 25 frames/s, size "WxH": no
// B-frames, a key frame every second (with its parameter sets when
// repeat_headers), then the caller's extra encoder options. True when made.
bool MakeTestClip(const std::string &path, const std::string &size, int seconds, bool repeat_headers = true,
                  const std::vector<std::string> &extra = {});

// One second of MakeTestClip's 320x240 video at `path`, made once for every
// test that names the same path (made aside, then renamed into place, so a
// parallel test never reads half a file). True when it is there.
bool SharedTestClip(const std::string &path);

// 8 kHz mono G.711 A-law: a 440 Hz tone, or seeded white noise.
bool MakeAlawTone(const std::string &path, int seconds);
bool MakeAlawNoise(const std::string &path, int seconds);

}  // namespace test
}  // namespace cms

#endif
