// The live device client (PelkClient) against the simulated camera, between
// two network namespaces joined by a veth pair, next to the AV layer below it
// in the same run:
//
//  - connect to first frame: PelkClient::Connect + liveStreamRequire(true)
//    until the first video frame reaches the sink, a fresh client each time
//    (the camera stays up); reference: ZOLT_Connect_ByUID + avClientStart2 +
//    the first avRecvFrameData2 of a device that sends from its serve start.
//  - sustained stream: 200000-byte H.264 access units at 30 frames/s for
//    kSustainSec; frames counted and their sequence checked (from the
//    stamps), the largest gap between two frames, and the CPU time of the
//    client process per second of stream; reference: the same frames through
//    avSendFrameData -> avRecvFrameData2.
//
// The raw reader polls every kRawPollMs; the client's own video loop waits
// 40 ms whenever no frame is ready.
//
//   bench_live_client            (as root; about 65 s)

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avapi.h"
#include "PelkClient.h"
#include "kestrix.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

// UID the simulated camera is started with in RunBench and that each PelkClient connects to;
// kRawUid is the one the raw device logs in under and the raw client connects to, and both ends
// use kPassword with the user "admin".
const char *kCamUid = "BENCHLIVECAM00000001";
const char *kRawUid = "BENCHLIVERAW00000001";
const char *kPassword = "bench-Pa55";
// Used by the camera's and ServeRaw's pacing, and to map a camera timestamp back to a frame index.
constexpr int kFps = 30;
// Every access unit has this size: LoadFrames cuts the clip by it and Sequence counts any other
// size as wrongSize.
constexpr uint32_t kFrameBytes = 200000;
constexpr int kConnects = 10;
constexpr int kSustainSec = 20;
constexpr int kRawPollMs = 1;
constexpr int kFirstFrameWaitMs = 5000;
constexpr int kStopPauseMs = 500;  // liveStreamRequire(false) waits this long

// User plus system CPU time of the whole process, all threads included; only differences between
// two calls are used.
double CpuSeconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sequence bookkeeping of one stream: frame k of the sender is expected
// after frame k-1; whatever is skipped counts as missing.
struct Sequence {
    // frames counts every arrival; missing sums the indices skipped over; disorder counts arrivals
    // at or below the highest index seen; wrongSize counts sizes other than kFrameBytes.
    uint64_t frames = 0, missing = 0, disorder = 0, bytes = 0, wrongSize = 0;
    // first stays -1 until the first arrival, which is what the callers test; last is the highest
    // index seen so far.
    long first = -1, last = -1;
    // Arrival times in CLOCK_MONOTONIC ns; maxGapNs is the largest interval between two
    // consecutive arrivals, whatever their indices.
    uint64_t firstNs = 0, lastNs = 0, maxGapNs = 0;

    void take(long k, uint32_t size, uint64_t now)
    {
        // Example with last = 5: k = 6 is in order, k = 8 adds 2 to missing (6 and 7), and k = 4
        // or a repeated 5 adds 1 to disorder.
        if (first < 0) {
            first = k;
            firstNs = now;
        } else if (k == last + 1) {
        } else if (k > last + 1) {
            missing += uint64_t(k - last - 1);
        } else {
            ++disorder;  // repeated or out of order
        }
        // Skipped on the first arrival, while lastNs is still 0.
        if (lastNs && now - lastNs > maxGapNs) maxGapNs = now - lastNs;
        // last only grows, so a late frame does not lower the index the next one is checked
        // against.
        if (k > last) last = k;
        lastNs = now;
        ++frames;
        bytes += size;
        if (size != kFrameBytes) ++wrongSize;
    }
    void print(const char *tag, double cpu) const
    {
        // Rates span first to latest arrival: n frames over n-1 intervals, so 601 frames in 20 s
        // give fps 30.00; cpu is a percentage of one core, e.g. 2 CPU seconds over 20 s print
        // 10.00. With no arrivals every rate prints 0.
        double secs = double(lastNs - firstNs) / 1e9;
        // "key value" pairs after "RESULT tag" are what Field and Line read back in RunBench.
        printf("RESULT %s frames %llu expected %ld missing %llu disorder %llu wrongsize %llu fps %.2f maxgap %.1f "
               "cpu %.2f avgsize %.0f\n",
               tag, (unsigned long long)frames, first < 0 ? 0 : last - first + 1, (unsigned long long)missing,
               (unsigned long long)disorder, (unsigned long long)wrongSize, secs > 0 ? double(frames - 1) / secs : 0,
               double(maxGapNs) / 1e6, secs > 0 ? 100.0 * cpu / secs : 0, frames ? double(bytes) / double(frames) : 0);
    }
};

// Median, min and max come from Quantile at 0.5, 0 and 1 of the sorted samples; an empty list
// prints zeros.
void PrintConnects(const char *tag, const std::vector<double> &ms)
{
    // Each sample with one decimal after the word "all"; RunBench prints whatever follows " all".
    std::string all;
    for (double v : ms) {
        char b[24];
        snprintf(b, sizeof b, " %.1f", v);
        all += b;
    }
    printf("RESULT %s count %zu median %.2f min %.2f max %.2f all%s\n", tag, ms.size(), vethbench::Quantile(ms, 0.5),
           vethbench::Quantile(ms, 0), vethbench::Quantile(ms, 1), all.c_str());
}

// Medians of the three steps: session, start, first frame.
void PrintSteps(const char *tag, const std::vector<double> *steps)
{
    // steps[0], steps[1] and steps[2] hold the session, start and first-frame durations in ms.
    printf("RESULT %s_steps session %.2f start %.2f first %.2f\n", tag, vethbench::Quantile(steps[0], 0.5),
           vethbench::Quantile(steps[1], 0.5), vethbench::Quantile(steps[2], 0.5));
}

void StopLibraries()
{
    // The AV layer is stopped before the session layer it runs on.
    avDeInitialize();
    ZOLT_DeInitialize();
}

// ---- the live client (namespace 1) ------------------------------------------

class CountingSink : public IPelkFrameSink {
public:
    void inputRecordFrame(const uint8_t *, uint32_t length, int frameType, uint64_t timestamp, int, int, const char *,
                          int, int, int, const char *) override
    {
        // frameType 0 is counted as audio only and kept out of the video sequence.
        if (frameType == 0) {
            ++audio;
            return;
        }
        // The arrival time is taken before waiting for the lock, so contention does not inflate
        // it.
        const uint64_t now = NowNs();
        // seq and cpuAtFirst are shared with RunLiveClient, which prints them under the same lock.
        std::lock_guard<std::mutex> g(lock);
        // Set once, so it marks the first video frame for the connect timing; the index below
        // rounds the stamp up: frame 1 is stamped 33 ms, (33*30+999)/1000 = 1, and frame 2 at 66
        // ms gives 2.
        if (!firstVideoNs) firstVideoNs = now;
        // The camera stamps frame k with k * 1000 / fps milliseconds, rounded down.
        seq.take(long((timestamp * kFps + 999) / 1000), length, now);
        // CPU is measured from the first video frame, so the sustained figure excludes connecting.
        if (cpuAtFirst < 0) cpuAtFirst = CpuSeconds();
    }
    void closeWebSocket() override {}

    // Atomic so AwaitFirst can poll it without the lock.
    std::atomic<uint64_t> firstVideoNs{0};
    std::atomic<uint64_t> audio{0};
    std::mutex lock;
    Sequence seq;
    double cpuAtFirst = -1;
};

// Polls every 200 µs until a video frame arrived or ms elapsed; true when one arrived.
bool AwaitFirst(CountingSink &s, int ms)
{
    const uint64_t end = NowNs() + uint64_t(ms) * 1000000u;
    while (!s.firstVideoNs && NowNs() < end) usleep(200);
    return s.firstVideoNs != 0;
}

int RunLiveClient()
{
    // Only trials that reach a first frame add samples, so the four vectors stay the same length.
    std::vector<double> connects, steps[3];
    for (int i = 0; i < kConnects; ++i) {
        // A fresh sink and client per trial, so each firstVideoNs starts at 0 while the camera
        // stays up.
        CountingSink sink;
        PelkClient c(&sink);
        c.init(kCamUid, "admin", kPassword, 0, &sink);
        // t0..t1 is Connect, t1..t2 is liveStreamRequire(true), t2 to the sink's first frame is
        // the wait for video.
        const uint64_t t0 = NowNs();
        int rc = c.Connect();
        const uint64_t t1 = NowNs();
        if (rc == 0) rc = c.liveStreamRequire(true);
        const uint64_t t2 = NowNs();
        if (rc == 0 && AwaitFirst(sink, kFirstFrameWaitMs)) {
            connects.push_back(double(sink.firstVideoNs - t0) / 1e6);
            steps[0].push_back(double(t1 - t0) / 1e6);
            steps[1].push_back(double(t2 - t1) / 1e6);
            // The signed cast keeps the difference negative, not a huge unsigned number, when the
            // first frame is recorded before liveStreamRequire returns.
            steps[2].push_back(double(int64_t(sink.firstVideoNs - t2)) / 1e6);
        } else
            printf("CONNECT_FAILED %d %d\n", i, rc);
        c.Close();
        // After Close, a non-zero PelkDeviceCount is reported with the trial index.
        if (PelkDeviceCount() != 0) printf("DEVICE_ENTRY_LEFT %d\n", i);
    }
    PrintConnects("live_connect", connects);
    PrintSteps("live", steps);

    // Sustained phase: one more client that streams for kSustainSec while the sink counts.
    CountingSink sink;
    PelkClient c(&sink);
    c.init(kCamUid, "admin", kPassword, 0, &sink);
    if (c.Connect() != 0 || c.liveStreamRequire(true) != 0 || !AwaitFirst(sink, kFirstFrameWaitMs)) {
        printf("STREAM_FAILED\n");
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(kSustainSec));
        // Holding the lock keeps the callback from changing seq while it is printed.
        std::lock_guard<std::mutex> g(sink.lock);
        sink.seq.print("live_stream", CpuSeconds() - sink.cpuAtFirst);
        printf("RESULT live_audio frames %llu\n", (unsigned long long)sink.audio.load());
    }
    c.Close();
    // BYE is printed last, after both libraries are down.
    StopLibraries();
    printf("BYE\n");
    return 0;
}

// ---- the AV layer alone ------------------------------------------------------

// Cuts the clip into kFrameBytes pieces: the same sizes and bytes the camera
// sends, without its parser.
std::vector<std::vector<char>> LoadFrames(const char *path)
{
    // Only whole kFrameBytes chunks are kept; a trailing partial chunk is dropped, and a missing
    // or too short file gives an empty list that RunRawDevice reports.
    std::vector<std::vector<char>> frames;
    FILE *f = fopen(path, "rb");
    if (!f) return frames;
    std::vector<char> b(kFrameBytes);
    while (fread(b.data(), 1, b.size(), f) == b.size()) frames.push_back(b);
    fclose(f);
    return frames;
}

// Returns 1 for every name and password it is given.
int acceptAll(const char *, const char *) { return 1; }

// Streams from the serve start until the session ends (or 40 s pass).
void ServeRaw(int sid, const std::vector<std::vector<char>> *frames)
{
    int resend = 0;
    // A failed start still closes the session below.
    int av = avServStart3(sid, acceptAll, 20, 0, 0, &resend);
    if (av >= 0) {
        avServSetResendSize(av, 4096);  // as the camera does
        const uint64_t start = NowNs();
        // Frame k is due at start + k/kFps s (k = 3 at 100 ms); absolute sleeps keep a late send
        // from shifting later frames; the loop ends after 40 s.
        for (uint32_t k = 0; NowNs() - start < 40000000000ull; ++k) {
            vethbench::SleepUntilNs(start + uint64_t(k) * 1000000000u / kFps);
            // Bytes 12..15 of the frame info carry k in host byte order; RawFrame reads them back
            // as the sequence number.
            char info[16] = {};
            memcpy(info + 12, &k, 4);
            // The clip is replayed in a loop: a 60-frame clip sends piece k % 60.
            const std::vector<char> &fr = (*frames)[k % frames->size()];
            // AV_ER_TOO_LARGE is retried every 5 ms up to 200 times (about 1 s); if it persists
            // that frame is skipped and streaming goes on.
            int rc = AV_ER_TOO_LARGE;
            for (int tries = 0; tries < 200 && rc == AV_ER_TOO_LARGE; ++tries) {
                rc = avSendFrameData(av, fr.data(), int(fr.size()), info, sizeof info);
                if (rc == AV_ER_TOO_LARGE) usleep(5000);
            }
            // Any other error ends this session's stream.
            if (rc != 0 && rc != AV_ER_TOO_LARGE) {
                printf("SESSION_END %d %u %d\n", sid, k, rc);
                break;
            }
        }
        avServStop(av);
    }
    ZOLT_Session_Close(sid);
}

int RunRawDevice(const char *clip)
{
    // Static, so the frames outlive this call for the detached ServeRaw threads holding their
    // address.
    static std::vector<std::vector<char>> frames = LoadFrames(clip);
    if (frames.empty()) {
        printf("DEVICE_ERROR clip\n");
        return 1;
    }
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0 ||
        ZOLT_Device_Login(kRawUid, nullptr, nullptr) != 0) {
        printf("DEVICE_ERROR login\n");
        return 1;
    }
    avInitialize(64);
    // The line RunPhase waits for before starting the client.
    printf("READY\n");
    // Ended by the runner's signal; the bound only guards against a lost one.
    for (const uint64_t end = NowNs() + 120000000000ull; NowNs() < end;) {
        // Each accepted session is served on its own detached thread; the 1000 ms listen bound
        // keeps the end time checked.
        int sid = ZOLT_Listen(1000);
        if (sid >= 0) std::thread(ServeRaw, sid, &frames).detach();
    }
    return 0;
}

// Connects and starts the AV channel; the index or -1 (session closed).
int RawStart(int *sid, uint64_t *connected = nullptr)
{
    *sid = ZOLT_Connect_ByUID(kRawUid);
    // Stamped right after the connect attempt, successful or not, to split the session step from
    // the AV start.
    if (connected) *connected = NowNs();
    if (*sid < 0) return -1;
    unsigned servType = 0;
    int resend = -1;
    int av = avClientStart2(*sid, "admin", kPassword, 10, &servType, 0, &resend);
    if (av < 0) {
        // On AV failure the session is closed here, so callers close only when an index came back.
        ZOLT_Session_Close(*sid);
        return -1;
    }
    return av;
}

void RawStop(int av, int sid)
{
    // The AV channel goes before its session.
    avClientStop(av);
    ZOLT_Session_Close(sid);
}

// One frame, waiting up to ms; its sequence number or -1.
long RawFrame(int av, std::vector<char> &buf, uint32_t *size, int ms)
{
    const uint64_t end = NowNs() + uint64_t(ms) * 1000000u;
    while (NowNs() < end) {
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        char info[16] = {};
        // A positive rc is the frame's byte count; buf must hold a whole frame.
        int rc = avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &fsize, info, sizeof info, &isize, &fno);
        if (rc > 0) {
            uint32_t k;
            memcpy(&k, info + 12, 4);
            *size = uint32_t(rc);
            return long(k);
        }
        // Not ready, incomplete and lost frames are retried, the last two logged; any other code
        // gives -1 at once.
        if (rc != AV_ER_DATA_NOT_READY && rc != AV_ER_INCOMPLETE_FRAME && rc != AV_ER_LOSED_THIS_FRAME) {
            printf("RAW_RECV_ERROR %d\n", rc);
            return -1;
        }
        if (rc != AV_ER_DATA_NOT_READY) printf("RAW_RECV %d\n", rc);
        // kRawPollMs between polls is the reader rhythm the summary reports.
        usleep(kRawPollMs * 1000);
    }
    // -1 as well when no frame arrived within ms.
    return -1;
}

// kConnects fresh sessions, each until its first frame. Paused: each session
// stays open kStopPauseMs after its first frame, as a client's stop keeps it
// before it closes; the session layer's connect time depends on that rhythm.
void RawConnects(std::vector<char> &buf, bool paused)
{
    std::vector<double> connects, steps[3];
    uint32_t size = 0;
    for (int i = 0; i < kConnects; ++i) {
        // t0..t1 ZOLT_Connect_ByUID, t1..t2 avClientStart2, t2..t3 the first frame, as in the live
        // trials.
        const uint64_t t0 = NowNs();
        int sid = -1;
        uint64_t t1 = 0;
        int av = RawStart(&sid, &t1);
        const uint64_t t2 = NowNs();
        if (av >= 0 && RawFrame(av, buf, &size, kFirstFrameWaitMs) >= 0) {
            const uint64_t t3 = NowNs();
            connects.push_back(double(t3 - t0) / 1e6);
            steps[0].push_back(double(t1 - t0) / 1e6);
            steps[1].push_back(double(t2 - t1) / 1e6);
            steps[2].push_back(double(t3 - t2) / 1e6);
        } else {
            printf("CONNECT_FAILED %d\n", i);
        }
        // The pause is taken even after a failed trial, keeping the rhythm between connects.
        if (paused) std::this_thread::sleep_for(std::chrono::milliseconds(kStopPauseMs));
        if (av >= 0) RawStop(av, sid);
    }
    PrintConnects(paused ? "raw_connect_paused" : "raw_connect", connects);
    PrintSteps(paused ? "raw_paused" : "raw", steps);
}

int RunRawClient()
{
    if (ZOLT_Initialize2(0) != 0) return 1;
    // The AV layer is sized with the same channel count the client library uses.
    avInitialize(kPelkMaxChannels);
    std::vector<char> buf(kPelkFrameBufferSize);
    uint32_t size = 0;
    // Back-to-back trials run before paused ones; the sustained stream comes last.
    RawConnects(buf, false);
    RawConnects(buf, true);

    int sid = -1;
    int av = RawStart(&sid);
    Sequence seq;
    double cpu0 = 0;
    // One extra second bounds a stream that never spans kSustainSec.
    const uint64_t end = NowNs() + uint64_t(kSustainSec + 1) * 1000000000u;
    while (av >= 0 && NowNs() < end) {
        // A frame that does not come within 2 s ends the stream.
        long k = RawFrame(av, buf, &size, 2000);
        if (k < 0) break;
        if (seq.first < 0) cpu0 = CpuSeconds();
        seq.take(k, size, NowNs());
        // Stops once arrivals span kSustainSec, matching the live client's measured window.
        if (seq.lastNs - seq.firstNs >= uint64_t(kSustainSec) * 1000000000u) break;
    }
    // Printed even when no frame came, so RunBench finds the line with zeros.
    seq.print("raw_stream", CpuSeconds() - cpu0);
    if (av >= 0) RawStop(av, sid);
    StopLibraries();
    printf("BYE\n");
    return 0;
}

// ---- the run -----------------------------------------------------------------

// Starts the device in namespace 0, waits for its READY, runs the client in
// namespace 1 and ends the device; the client's output or "" with why set.
std::string RunPhase(cms::test::NetnsGroup &g, cms::test::TempDir &dir, const std::string &name,
                     const std::vector<std::string> &device, const std::vector<std::string> &client, int timeout_ms,
                     std::string *why)
{
    using cms::test::ReadFile;
    // Device stdout and stderr share one file, where READY and the results are read.
    cms::test::SpawnOptions dev;
    dev.argv = device;
    dev.stdout_path = dir.File(name + "-device.txt");
    dev.stderr_path = dev.stdout_path;
    cms::test::Subprocess *d = g.Spawn(0, dev, why);
    if (!d) return "";
    const uint64_t ready_end = NowNs() + 20000000000ull;
    // Polled every 20 ms for up to 20 s; a device that exits first fails at once.
    while (ReadFile(dev.stdout_path).find("READY") == std::string::npos) {
        if (NowNs() > ready_end || !d->Running()) {
            *why = name + " device not ready: " + ReadFile(dev.stdout_path);
            d->Kill(SIGKILL, 1000);
            return "";
        }
        usleep(20000);
    }
    cms::test::SpawnOptions cli;
    cli.argv = client;
    cli.stdout_path = dir.File(name + "-client.txt");
    cli.stderr_path = cli.stdout_path;
    cms::test::Subprocess *c = g.Spawn(1, cli, why);
    std::string out;
    if (c) {
        // Output counts only when the client exits within timeout_ms with code 0.
        if (c->Wait(timeout_ms) && c->ExitCode() == 0)
            out = ReadFile(cli.stdout_path);
        else
            *why = name + " client did not finish: " + ReadFile(cli.stdout_path);
        c->Kill(SIGKILL, 1000);
    }
    // The device ends on SIGTERM; the 3000 ms bound is passed to Kill along with it.
    d->Kill(SIGTERM, 3000);
    return out;
}

std::string Line(const std::string &out, const std::string &tag)
{
    // The trailing space keeps "raw_connect" from matching "RESULT raw_connect_paused".
    const std::string key = "RESULT " + tag + " ";
    size_t at = out.find(key);
    // The line without its newline; the rest of the text when none follows, "" when the tag is
    // absent.
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

int RunBench()
{
    // A skip prints its reason and counts as success.
    if (!vethbench::CanRun("bench_live_client")) return 0;
    cms::test::TempDir dir;
    const std::string clip = dir.File("clip.h264"), audio = dir.File("clip.alaw");
    // Two seconds of noisy 720p at constant bit rate: with filler data every
    // access unit is 200000 bytes (48 Mbit/s at 30 frames/s).
    if (cms::test::RunCommand({"ffmpeg",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=1280x720:rate=30",
                               "-t",
                               "2",
                               "-vf",
                               "noise=alls=40:allf=t",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-pix_fmt",
                               "yuv420p",
                               "-bf",
                               "0",
                               "-b:v",
                               "48M",
                               "-minrate",
                               "48M",
                               "-maxrate",
                               "48M",
                               "-bufsize",
                               "1600k",
                               "-x264-params",
                               "keyint=30:min-keyint=30:scenecut=0:repeat-headers=1:nal-hrd=cbr:filler=1",
                               "-f",
                               "h264",
                               clip},
                              60000) != 0 ||
        cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=8000", "-t", "4", "-ac", "1", "-ar", "8000", "-f",
                               "alaw", audio},
                              30000) != 0) {
        fprintf(stderr, "bench_live_client: ffmpeg could not make the media\n");
        return 1;
    }
    cms::test::NetnsGroup g(2);
    if (!g.ok()) {
        fprintf(stderr, "bench_live_client: %s\n", g.error().c_str());
        return 1;
    }
    const std::string self = vethbench::SelfPath();
    std::string why;
    // The live phase runs only after a raw phase produced output, sharing namespaces and media.
    const std::string raw = RunPhase(g, dir, "raw", {self, "raw-device", clip}, {self, "raw-client"}, 40000, &why);
    const std::string live =
        raw.empty()
            ? ""
            : RunPhase(g, dir, "live",
                       {SIMCAM_BIN, kCamUid, kPassword, "1", clip, audio, dir.File("camera.log"), std::to_string(kFps)},
                       {self, "live-client"}, 42000, &why);
    // Tags beginning with 'r' are looked up in the raw output, the rest in the live output; any
    // absent one fails the run with both outputs shown.
    const char *tags[] = {"raw_connect", "raw_connect_paused", "raw_stream", "live_connect", "live_stream"};
    for (const char *t : tags) {
        if (Line(t[0] == 'r' ? raw : live, t).empty()) {
            fprintf(stderr, "bench_live_client: run failed (%s): %s\n--- raw\n%s--- live\n%s", t, why.c_str(),
                    raw.c_str(), live.c_str());
            return 1;
        }
    }
    using vethbench::Field;
    const std::string lc = Line(live, "live_connect"), rc = Line(raw, "raw_connect"),
                      rp = Line(raw, "raw_connect_paused");
    const std::string rs = Line(raw, "raw_stream"), ls = Line(live, "live_stream");
    const std::string lsteps = Line(live, "live_steps"), rsteps = Line(raw, "raw_steps"),
                      psteps = Line(raw, "raw_paused_steps");
    printf("Live client over a veth pair: simulated camera, 1280x720 H.264 of %u-byte access units at %d frames/s "
           "(plus G.711 audio); reference: the AV layer alone in the same run (a device that sends the same frames "
           "from its serve start; reader polls every %d ms)\n",
           kFrameBytes, kFps, kRawPollMs);
    printf("  connect to first video frame, median of %d (min, max):\n", kConnects);
    printf("    client Connect + liveStreamRequire(true)  %7.2f ms (%.2f, %.2f): Connect %.2f, start %.2f, "
           "first frame %.2f\n",
           Field(lc, "median"), Field(lc, "min"), Field(lc, "max"), Field(lsteps, "session"), Field(lsteps, "start"),
           Field(lsteps, "first"));
    // The ratio is the live median over this raw median; above 1 the client is slower than the AV
    // layer alone.
    auto rawLine = [&](const char *what, const std::string &l, const std::string &st) {
        printf("    %-41s %7.2f ms (%.2f, %.2f): ZOLT_Connect_ByUID %.2f, avClientStart2 %.2f, first frame %.2f"
               " | ratio %.2f\n",
               what, Field(l, "median"), Field(l, "min"), Field(l, "max"), Field(st, "session"), Field(st, "start"),
               Field(st, "first"), Field(lc, "median") / Field(l, "median"));
    };
    rawLine("raw, sessions kept 500 ms as the client's", rp, psteps);
    rawLine("raw, back to back", rc, rsteps);
    // Safe to slice: the checks above ensure these lines exist, and PrintConnects always writes "
    // all".
    printf("    samples: client%s | raw kept%s | raw back to back%s\n", lc.substr(lc.find(" all") + 4).c_str(),
           rp.substr(rp.find(" all") + 4).c_str(), rc.substr(rc.find(" all") + 4).c_str());
    auto stream = [&](const char *who, const std::string &l) {
        printf("  %-6s %5.0f frames of %5.0f expected, %3.0f missing, %3.0f out of order, %3.0f of another size, "
               "%.2f frames/s, largest gap %.1f ms, CPU %.2f %% of a core\n",
               who, Field(l, "frames"), Field(l, "expected"), Field(l, "missing"), Field(l, "disorder"),
               Field(l, "wrongsize"), Field(l, "fps"), Field(l, "maxgap"), Field(l, "cpu"));
    };
    printf("  sustained %d s:\n", kSustainSec);
    stream("client", ls);
    stream("raw", rs);
    printf("  CPU ratio %.2f; largest-gap ratio %.2f\n", Field(ls, "cpu") / Field(rs, "cpu"),
           Field(ls, "maxgap") / Field(rs, "maxgap"));
    // Any gap, disorder or wrong size, or fewer than kFps*(kSustainSec-1) = 570 frames, is
    // flagged; the exit code stays 0.
    const bool drops = Field(ls, "missing") != 0 || Field(ls, "disorder") != 0 || Field(ls, "wrongsize") != 0 ||
                       Field(ls, "frames") < kFps * (kSustainSec - 1);
    if (drops) printf("  CLIENT LOST OR DAMAGED FRAMES\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Line buffering writes each line as printed, so READY and RESULT lines reach the output files
    // the runner reads while the process is alive.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // raw-device needs the clip path as its second argument; anything unrecognised runs the whole
    // benchmark.
    if (argc >= 3 && strcmp(argv[1], "raw-device") == 0) return RunRawDevice(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "raw-client") == 0) return RunRawClient();
    if (argc >= 2 && strcmp(argv[1], "live-client") == 0) return RunLiveClient();
    return RunBench();
}
