/*
 * Makes test media with the ffmpeg command line through RunCommand and keeps each output in the
 * CMS_TEST_MEDIA_CACHE directory, keyed by every argument but the output path. A later identical
 * request only copies the kept file to the new path. Outputs are made under a process-suffixed
 * name, then renamed into place.
 */
#include "clips.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "subprocess.h"

namespace cms {
namespace test {

namespace {

// True only when both streams are still good after the copy; an empty source leaves nothing to
// insert, which sets failbit on out and gives false.
bool copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out.good();
}

}  // namespace

bool RunMediaCommand(const std::vector<std::string> &argv, int limit_ms)
{
    if (argv.empty()) return false;
    const std::string &path = argv.back();
    std::string key;
    // The output path is left out of the key, so the same command aimed at different paths shares
    // one kept file.
    for (size_t i = 0; i + 1 < argv.size(); ++i) key += argv[i] + '\n';
    const std::string dir = CMS_TEST_MEDIA_CACHE;
    mkdir(dir.c_str(), 0755);
    const std::string kept = dir + "/" + std::to_string(std::hash<std::string>()(key)) + ".media";
    // A kept file is reused whenever it is readable.
    if (access(kept.c_str(), R_OK) != 0) {
        // Made aside, then renamed into place: a parallel test never reads half a file.
        std::vector<std::string> made = argv;
        made.back() = kept + "." + std::to_string(getpid());
        // On failure the partly made file is removed, and nothing is kept under the cache name.
        if (RunCommand(made, limit_ms) != 0 || rename(made.back().c_str(), kept.c_str()) != 0) {
            unlink(made.back().c_str());
            return false;
        }
    }
    return copyFile(kept, path);
}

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
    // Raw H.264 output; the path stays last, as RunMediaCommand requires.
    argv.insert(argv.end(), {"-f", "h264", path});
    return RunMediaCommand(argv, cms::test::kCommandLimitMs);
}

bool SharedTestClip(const std::string &path)
{
    // An existing file counts as made, whatever its content.
    if (access(path.c_str(), R_OK) == 0) return true;
    std::string fresh = path + "." + std::to_string(getpid());
    bool made = MakeTestClip(fresh, "320x240", 1) && rename(fresh.c_str(), path.c_str()) == 0;
    // After a successful rename the temporary name no longer exists, so this unlink only clears a
    // leftover.
    unlink(fresh.c_str());
    return made;
}

bool MakeAlawTone(const std::string &path, int seconds)
{
    // The tone gets 60 seconds of run time.
    return RunMediaCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=8000", "-t", std::to_string(seconds), "-ac", "1", "-ar",
                            "8000", "-f", "alaw", path},
                           60000);
}

bool MakeAlawNoise(const std::string &path, int seconds)
{
    return RunMediaCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "anoisesrc=r=8000:c=white:a=0.3:seed=7:d=" + std::to_string(seconds), "-c:a", "pcm_alaw",
                            "-f", "alaw", path},
                           60000);
}

}  // namespace test
}  // namespace cms
