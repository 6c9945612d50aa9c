// Recording throughput: 32 KiB video frames with a 320-byte audio frame after
// each, through RecordToAVI into an AVI file, against the same payload bytes
// written with plain write() calls into a file in the same folder, same run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "RecordToAVI.h"

namespace {

constexpr size_t kVideo = 32 * 1024;
constexpr size_t kAudio = 320;
constexpr int kFrames = 8000;  // about 250 MiB

// Elapsed seconds since `since` on the steady clock, so wall-clock adjustments during a run do not
// skew the timing.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double recordRun(const std::string &dir, const std::vector<char> &video, const std::vector<char> &audio)
{
    RecordToAVI r;
    // A failed start answers 0 s, which main treats as a failed run and leaves out of the best
    // time.
    if (r.startRecord("bench", 0, 0, dir.c_str()) != 0) return 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        r.inputFrame(video.data(), (uint32_t)video.size(), i % 25 == 0 ? 1 : 2, 0, 1920, 1080, "H264", 25, 0, 0,
                     "UNKNOWN");
        r.inputFrame(audio.data(), (uint32_t)audio.size(), 0, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "G711A");
    }
    // The timer stops after stopRecord, so whatever the recorder writes or closes when it stops is
    // part of the measured time.
    r.stopRecord();
    return seconds(t0);
}

double plainRun(const std::string &path, const std::vector<char> &video, const std::vector<char> &audio)
{
    // Opening with O_TRUNC means each run starts the reference file empty, even if the cleanup
    // before it failed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        if (write(fd, video.data(), video.size()) != (ssize_t)video.size() ||
            write(fd, audio.data(), audio.size()) != (ssize_t)audio.size())
            break;
    }
    close(fd);
    return seconds(t0);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/bench_avi_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::vector<char> video(kVideo, 'v'), audio(kAudio, 'a');
    // Payload size for both paths: 8000 × (32768 + 320) = 264,704,000 bytes, about 252.4 MiB.
    const double mib = (double)kFrames * (kVideo + kAudio) / (1024.0 * 1024.0);

    double best = 0, bestPlain = 0;
    for (int run = 0; run < 3; ++run) {
        double t = recordRun(dir, video, audio);
        double p = plainRun(dir + "/plain.bin", video, audio);
        // Emptying the folder between runs keeps each run from writing beside the previous run's
        // files.
        std::string cleanup = "rm -f -- " + dir + "/*";
        if (system(cleanup.c_str()) != 0) fprintf(stderr, "cleanup failed\n");
        // Zero stands for "no successful run yet", so the first nonzero time sets the best.
        if (t > 0 && (best == 0 || t < best)) best = t;
        if (p > 0 && (bestPlain == 0 || p < bestPlain)) bestPlain = p;
    }
    rmdir(dir.c_str());
    if (best == 0 || bestPlain == 0) {
        fprintf(stderr, "a run failed\n");
        return 1;
    }
    printf("bench_avi_record: %.0f MiB in %d video + %d audio frames, best of 3\n", mib, kFrames, kFrames);
    printf("  RecordToAVI   %8.0f MiB/s\n", mib / best);
    printf("  plain write() %8.0f MiB/s (reference)\n", mib / bestPlain);
    // Plain time over record time equals RecordToAVI's rate over plain write()'s; for example,
    // plain 0.5 s and record 1.0 s print 0.50.
    printf("  ratio         %8.2f\n", bestPlain / best);
    return 0;
}
