#include "clips.h"

#include <stdio.h>
#include <unistd.h>

#include "subprocess.h"

namespace cms {
namespace test {

bool MakeTestClip(const std::string &path, const std::string &size, int seconds, bool repeat_headers,
                  const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{
        "ffmpeg",
        "-nostdin",
        "-loglevel",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=" + size + ":rate=25",
        "-t",
        std::to_string(seconds),
        "-c:v",
        "libx264",
        "-pix_fmt",
        "yuv420p",
        "-bf",
        "0",
        "-x264-params",
        std::string("keyint=25:min-keyint=25:scenecut=0") + (repeat_headers ? ":repeat-headers=1" : "")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", "h264", path});
    return RunCommand(argv, cms::test::kCommandLimitMs) == 0;
}

bool SharedTestClip(const std::string &path)
{
    if (access(path.c_str(), R_OK) == 0) return true;
    std::string fresh = path + "." + std::to_string(getpid());
    bool made = MakeTestClip(fresh, "320x240", 1) && rename(fresh.c_str(), path.c_str()) == 0;
    unlink(fresh.c_str());
    return made;
}

bool MakeAlawTone(const std::string &path, int seconds)
{
    return RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=8000", "-t", std::to_string(seconds), "-ac", "1", "-ar", "8000",
                       "-f", "alaw", path},
                      60000) == 0;
}

bool MakeAlawNoise(const std::string &path, int seconds)
{
    return RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                       "anoisesrc=r=8000:c=white:a=0.3:seed=7:d=" + std::to_string(seconds), "-c:a", "pcm_alaw", "-f",
                       "alaw", path},
                      60000) == 0;
}

}  // namespace test
}  // namespace cms
