// Playback through the service: the simulated recorder (playdev) and the
// service program (mirelo) in two network namespaces joined by a veth pair,
// driven over HTTP with curl and read on /remoteplay by a WebSocket client
// in this process, next to references measured in the same run:
//
//  - pacing: the gaps between the pictures a player receives at 1/4x, 1x and
//    4x against the recorded 40 ms scaled by the speed (mean and p95 of the
//    error); reference: the same frames sent over a TCP connection in the
//    same namespace by a loop that waits for each frame's due time the same
//    way (previous frame out + scaled gap).
//  - memory: the service's resident size before a play of four channels,
//    with their recordings held in the media buffers, and after the stop;
//    reference: the bytes the recorder sent for that play.
//  - backup: MB/s of a backup into an AVI file, once in this process through
//    the playback client over a device that hands its frames over as fast
//    as they are asked for (the service's own work), once end to end (the
//    recorder sending a frame every 2 ms, 20 times the recorded pace);
//    reference: `ffmpeg -c copy` of the same packets (H.264 stream and A-law
//    audio) into an AVI file.
//
// The recorder sends every 2 ms: sent back to back, the bursts of a 6 Mbit/s
// recording sometimes left the device link waiting for a lost packet.
//
//   bench_playback            (as root; about a minute)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RemotePlayback.h"
#include "annexb_units.h"
#include "scripted_recorder.h"
#include "netns.h"
#include "service_e2e.h"
#include "subprocess.h"
#include "ws_test_support.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

// Serves both as the recorder's UID on its command line and as the device address in every request
// body built by Keys, so the service reaches the simulated recorder by it.
constexpr const char *kUid = "BENCHPLAYDEV00000001";
constexpr const char *kPassword = "bench-Pa55";
// The recorded frame spacing in ms, matching the 25 frames a second of the generated clip; Pacing
// scales it by the play speed.
constexpr int kGapMs = 40;
// With Stats dropping the first three arrivals, 60 pictures give at most 57 measured gaps per
// speed.
constexpr int kPacedFrames = 60;
// Length of the backup record written to records.txt; 60 s at 25 frames a second makes the 1500
// video frames and audio chunks both backup paths and the ffmpeg reference use.
constexpr int kBackupSeconds = 60;

// Steady clock, so arrival gaps and durations are not disturbed by wall-clock changes.
int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using svctest::InNamespace;
using svctest::WaitFor;

// Absolute gap errors in ms; n is how many gaps went into them, zero when too few arrivals came.
struct ErrorStats {
    double mean = 0, p95 = 0;
    size_t n = 0;
};

// Turns arrival times into the absolute difference between each gap and the expected one, skipping
// the gaps before the fourth arrival; with four arrivals or fewer it answers all zeros.
ErrorStats Stats(const std::vector<int64_t> &arrivalsUs, double expectMs)
{
    std::vector<double> err;
    // The first gaps follow the attach; the steady ones count.
    for (size_t i = 3; i < arrivalsUs.size(); ++i)
        err.push_back(std::fabs((arrivalsUs[i] - arrivalsUs[i - 1]) / 1000.0 - expectMs));
    ErrorStats s;
    s.n = err.size();
    if (err.empty()) return s;
    for (double e : err) s.mean += e;
    s.mean /= err.size();
    std::sort(err.begin(), err.end());
    // Nearest-rank p95: for 57 errors, ceil(57 × 0.95) = 55, so index 54 of the sorted list; err
    // is not empty here, so the subtraction cannot wrap.
    s.p95 = err[std::min(err.size() - 1, (size_t)std::ceil(err.size() * 0.95) - 1)];
    return s;
}

// Shared state for the whole run: namespace 0 holds the recorder and namespace 1 the service and
// every client; units and alaw hold the generated media that all measurements reuse, so Setup must
// succeed before any other method.
class Bench {
public:
    TempDir dir;
    std::unique_ptr<NetnsGroup> g;
    Subprocess *service = nullptr;
    std::vector<std::string> units;
    std::string alaw;

    // Makes an 8 s 640x480 H.264 clip at 6 Mbit/s without B-frames, with a key frame every 25
    // frames and headers repeated, plus 8 s of A-law noise, then starts the recorder and waits for
    // it before starting the service.
    bool Setup()
    {
        const std::string video = dir.File("clip.h264"), audio = dir.File("clip.alaw");
        if (cms::test::RunCommand(
                {"ffmpeg", "-nostdin", "-loglevel",    "error",
                 "-f",     "lavfi",    "-i",           "testsrc2=size=640x480:rate=25",
                 "-t",     "8",        "-c:v",         "libx264",
                 "-b:v",   "6M",       "-pix_fmt",     "yuv420p",
                 "-bf",    "0",        "-x264-params", "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1",
                 "-f",     "h264",     video},
                120000) != 0 ||
            cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "anoisesrc=r=8000:c=white:a=0.3:d=8", "-c:a", "pcm_alaw", "-f", "alaw", audio},
                                  60000) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            return false;
        }
        std::string raw = ReadFile(video);
        for (const tools::AccessUnit &u : tools::SplitAccessUnits(std::vector<char>(raw.begin(), raw.end())))
            units.emplace_back(u.data.begin(), u.data.end());
        alaw = ReadFile(audio);
        {
            std::ofstream r(dir.File("records.txt"));
            // Four 8-second records on channels 0 to 3 at 10:00 for Pacing and Memory, and one
            // kBackupSeconds record on channel 0 at 11:00 for the backups.
            for (int ch = 0; ch < 4; ++ch) r << ch << " 2026-12-10 10:00:00 8 0\n";
            r << "0 2026-12-10 11:00:00 " << kBackupSeconds << " 0\n";
        }
        g = std::make_unique<NetnsGroup>(2);
        if (!g->ok()) {
            fprintf(stderr, "namespaces: %s\n", g->error().c_str());
            return false;
        }
        SpawnOptions rec;
        rec.argv = {PLAYDEV_BIN, kUid,        kPassword,
                    video,       audio,       dir.File("recorder.log"),
                    "auto",      "--records", dir.File("records.txt"),
                    "--gap-ms",  "2"};
        // Both streams go to one file, whose READY line marks start-up and whose PLAYED lines
        // Memory counts.
        rec.stdout_path = rec.stderr_path = dir.File("recorder.out");
        if (!g->Spawn(0, rec) ||
            !WaitFor([&] { return ReadFile(dir.File("recorder.out")).find("READY") != std::string::npos; }, 20000))
            return false;
        service = svctest::StartService(*g, 1, MIRELO_PROGRAM, dir.path());
        return service != nullptr;
    }

    // Runs curl inside the service's namespace and answers the response text, which callers search
    // for a tab followed by 0 as success.
    std::string Post(const std::string &path, const std::string &body, int maxSeconds = 120)
    {
        return svctest::CurlPost(*g, 1, path, body, maxSeconds);
    }

    // The login and device fields shared by every request that makes the service talk to the
    // recorder; dev_id "b" is also how Action and Read name that device.
    static std::string Keys()
    {
        return std::string("\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
               "\",\"address_type\":1,\"port\":0,\"dev_id\":\"b\",\"dev_type\":0";
    }

    // channels is a JSON array literal such as ["1"]; the play asks from start until 12:00:00 on
    // the records' date.
    bool Play(const std::string &channels, const char *start)
    {
        return Post("/remoteplay", "{" + Keys() + ",\"channel\":" + channels + ",\"date\":\"2026-12-10\",\"start\":\"" +
                                       start + "\",\"end\":\"12:00:00\",\"mode\":0}")
                   .find("\t0") != std::string::npos;
    }

    // Always acts on channel 1; Pacing uses action 4 with speed 4 for 1/4x and action 3 with speed
    // 1 or 4 for 1x and 4x, and action 2 with speed 1 stops the play after a measurement.
    void Action(int action, int speed)
    {
        Post("/playaction", "{\"dev_id\":\"b\",\"channel\":[\"1\"],\"action\":" + std::to_string(action) +
                                ",\"speed\":" + std::to_string(speed) + ",\"mode\":0}");
    }

    // Reads `pictures` video frames of channel ch; answers their arrival
    // times (us). Stops early at the end frame.
    std::vector<int64_t> Read(int ch, int pictures, int maxMs)
    {
        // Filled inside the namespace lambda, so an early return there still answers the arrivals
        // gathered so far.
        std::vector<int64_t> at;
        InNamespace(g->Name(1), [&] {
            // Connects to the service's WebSocket port inside namespace 1.
            wstest::RawClient c(53893);
            if (!c.ok()) return;
            c.sendBytes(wstest::upgradeRequest("/remoteplay"));
            // A reply without 101 means the upgrade was refused; the caller then gets no arrivals
            // and Stats answers zeros.
            if (c.readAnswer().find("101") == std::string::npos) return;
            c.sendBytes(
                wstest::clientFrame(1, "{\"dev_id\":\"b\",\"channel\":\"" + std::to_string(ch) + "\",\"mode\":0}"));
            const int64_t end = NowUs() + (int64_t)maxMs * 1000;
            while ((int)at.size() < pictures && NowUs() < end) {
                int op = 0;
                std::string head, payload;
                // Each media message is a header frame followed by a payload frame; the time is
                // taken once both are in, and a 5 s silence on either ends the read.
                if (!c.readFrame(&op, &head, 5000) || !c.readFrame(&op, &payload, 5000)) return;
                const int64_t now = NowUs();
                // The header text is matched with the spaces around the colon, so a header written
                // without them would never match.
                if (head.find("\"frametype\" : 4") != std::string::npos) return;
                // Only frame types 1 and 2 count as pictures; audio or other headers are read and
                // dropped without a timestamp.
                if (head.find("\"frametype\" : 1") != std::string::npos ||
                    head.find("\"frametype\" : 2") != std::string::npos)
                    at.push_back(now);
            }
        });
        return at;
    }

    // The reference: the same frames paced by the same rule over TCP.
    std::vector<int64_t> Reference(double gapMs, int pictures)
    {
        std::vector<int64_t> at;
        InNamespace(g->Name(1), [&] {
            // Port 0 in the address lets the kernel pick a free port, which getsockname then
            // writes back into a for connect.
            int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 1) != 0 ||
                getsockname(ls, (sockaddr *)&a, &len) != 0)
                return;
            std::thread sender([&] {
                int s = accept(ls, nullptr, nullptr);
                auto last = std::chrono::steady_clock::now();
                for (int i = 0; i < pictures; ++i) {
                    const std::string &u = units[(size_t)i % units.size()];
                    // The due time counts from when the previous frame actually went out, not from
                    // a fixed schedule, so a late wake-up shifts every later frame, the same rule
                    // the service is held to.
                    auto due = last + std::chrono::microseconds((int64_t)(gapMs * 1000));
                    if (i > 0) std::this_thread::sleep_until(due);
                    last = std::chrono::steady_clock::now();
                    // Each frame goes as a 4-byte length in host byte order followed by the unit,
                    // which the receiving loop reads back in the same order.
                    uint32_t n = (uint32_t)u.size();
                    send(s, &n, 4, MSG_NOSIGNAL);
                    send(s, u.data(), u.size(), MSG_NOSIGNAL);
                }
                close(s);
            });
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c, (sockaddr *)&a, sizeof a);
            // 4 MiB buffer; a frame longer than that ends the reading loop, like a short read
            // does.
            std::vector<char> buf(1 << 22);
            for (int i = 0; i < pictures; ++i) {
                uint32_t n = 0;
                if (recv(c, &n, 4, MSG_WAITALL) != 4 || n > buf.size() ||
                    recv(c, buf.data(), n, MSG_WAITALL) != (ssize_t)n)
                    break;
                at.push_back(NowUs());
            }
            // Joined before the sockets close so the sender never writes to a closed descriptor.
            sender.join();
            close(c);
            close(ls);
        });
        return at;
    }

    // VmRSS in /proc status is given in kB; -1 when the line is missing, for example after the
    // service has exited.
    long RssKiB()
    {
        std::ifstream f("/proc/" + std::to_string(service->pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

    // For each speed the service run and the reference run happen one after another, so both see
    // the same machine load; at 1/4x the gap is 160 ms and 60 pictures take about 9.6 s, at 4x it
    // is 10 ms.
    void Pacing()
    {
        printf("pacing: gap error of the pictures (ms), %d pictures a speed\n", kPacedFrames);
        struct Speed {
            const char *name;
            int action, speed;
            double gapMs;
        } speeds[] = {{"1/4x", 4, 4, kGapMs * 4.0}, {"1x", 3, 1, kGapMs}, {"4x", 3, 4, kGapMs / 4.0}};
        for (const Speed &s : speeds) {
            // A failed start skips only that speed; the others still run.
            if (!Play("[\"1\"]", "10:00:00")) {
                printf("  %s: the play did not start\n", s.name);
                continue;
            }
            Action(s.action, s.speed);
            ErrorStats svc = Stats(Read(1, kPacedFrames, 60000), s.gapMs);
            // Stops the play before the reference so the service does not load the machine while
            // the reference runs.
            Action(2, 1);
            ErrorStats ref = Stats(Reference(s.gapMs, kPacedFrames), s.gapMs);
            printf("  %-5s gap %6.1f ms: service mean %.2f p95 %.2f (%zu gaps); reference mean %.2f p95 %.2f;"
                   " p95 ratio %.2f\n",
                   s.name, s.gapMs, svc.mean, svc.p95, svc.n, ref.mean, ref.p95, ref.p95 > 0 ? svc.p95 / ref.p95 : 0.0);
        }
    }

    void Memory()
    {
        // A type 15 query on channel 1 before the baseline, followed by a 500 ms pause, so that
        // work and its memory are in the before figure.
        Post("/remotevideo", "{" + Keys() +
                                 ",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"type\":15,\"mode\":0,"
                                 "\"index\":0}");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long before = RssKiB();
        auto played = [&] {
            std::string out = ReadFile(dir.File("recorder.out"));
            size_t n = 0;
            // Counts every PLAYED in the recorder's output; the count before the play is the
            // baseline, since earlier plays also left lines there.
            for (size_t at = 0; (at = out.find("PLAYED", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        const size_t playedBefore = played();
        if (!Play("[\"1\",\"2\",\"3\",\"4\"]", "10:00:00")) {
            printf("memory: the play did not start\n");
            return;
        }
        // The recorder sends the four recordings at once; wait until it is done.
        WaitFor([&] { return played() >= playedBefore + 4; }, 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long during = RssKiB();
        Action(2, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long after = RssKiB();
        double media = 0;
        // Reads the first 200 access units, so units must hold at least 200; each adds 320 bytes
        // of audio. If those units average 30000 bytes, 200 × 30320 × 4 channels / 1024 is about
        // 23688 KiB.
        for (size_t k = 0; k < 200; ++k) media += units[k].size() + 320;
        media = 4 * media / 1024;
        std::string svc = ReadFile(dir.File("service.out"));
        size_t lost = 0;
        // Counts the service's log lines reporting a lost video frame during the run so far.
        for (size_t at = 0; (at = svc.find("Lost video frame", at)) != std::string::npos; ++at) ++lost;
        printf("memory: %zu video frames lost on the way\n", lost);
        printf("memory: service RSS %ld KiB before, %ld KiB playing 4 channels (+%ld KiB), %ld KiB after the stop"
               " (+%ld KiB over before); reference: the play's media %.0f KiB; growth / media %.2f\n",
               before, during, during - before, after, after - before, media, (during - before) / media);
    }

    // The backup of the same recording through the playback client in this
    // process, the device side scripted: frames as fast as asked for.
    void BackupInProcess(const std::string &refLine)
    {
        // The scripted recorder is a single shared object; Reset clears what an earlier use
        // queued.
        ScriptedRecorder &rec = ScriptedRecorder::Get();
        rec.Reset();
        std::vector<uint8_t> answer(12, 0);
        answer[4] = 1;
        rec.playAnswer = answer;
        const size_t frames = (size_t)kBackupSeconds * 25;
        for (size_t k = 0; k < frames; ++k) {
            const std::string &u = units[k % units.size()];
            // Every 25th frame is flagged as a key frame, matching the clip's keyint of 25; the
            // size is packed as width in the high 16 bits and height in the low, and timestamps
            // step by 40 ms.
            ScriptedFrame v = VideoFrame(0, 78, (k % 25) == 0 ? 1 : 0, (640u << 16) | 480u, (uint32_t)(k * 40));
            v.data.assign(u.begin(), u.end());
            rec.QueueVideo(v);
            ScriptedFrame a = AudioFrame(0, 138, 0, (uint32_t)(k * 40));
            // 320 A-law bytes are 40 ms at 8000 samples a second, one chunk per video frame; the
            // index wraps over the whole chunks, so with 64000 bytes of audio frame 250 takes
            // chunk 50, bytes 16000 to 16319.
            size_t chunk = (k % (alaw.size() / 320)) * 320;
            a.data.assign(alaw.begin() + (long)chunk, alaw.begin() + (long)chunk + 320);
            rec.QueueAudio(a);
        }
        // The end frame is queued after all media so the backup ends once every frame has been
        // handed over.
        rec.QueueVideo(PlayEndFrame());
        auto *client = new RemotePlayback();
        client->init("bench", 0, 1, 2, nullptr);
        client->setDeviceHostInfo("", 0, "BENCHSCRIPTED0000001");
        client->setUserVerifyInfo("admin", "x");
        const std::string folder = dir.File("inprocess");
        // Only BackUpEx is timed; queuing the frames above is not counted.
        const int64_t t0 = NowUs();
        int rc = client->BackUpEx(folder.c_str(), "[{\"channelnum\":1,\"types\":0,\"start\":\"2026-12-10 11:00:00\","
                                                  "\"end\":\"2026-12-10 11:01:00\"}]");
        const double took = (NowUs() - t0) / 1e6;
        client->Release();
        // Clears the device API handle once the client is released, after the backup has finished.
        PelkSetDeviceApi(nullptr);
        std::string list;
        // Sums the sizes of every AVI file the backup left in the folder.
        cms::test::RunCommand({"sh", "-c", "cat '" + folder + "'/*.avi | wc -c"}, 10000, &list);
        const double mb = atof(list.c_str()) / 1e6;
        printf("backup in process: %s, %.1f MB AVI in %.2f s = %.1f MB/s; %s; ratio %.2f\n", rc == 0 ? "ok" : "FAILED",
               mb, took, took > 0 ? mb / took : 0, refLine.c_str(), took > 0 ? (mb / took) / m_refMbps : 0);
    }

    // Stays 1 when no reference was measured, so a ratio then reads as plain MB/s; Backup sets it
    // before BackupInProcess prints a ratio.
    double m_refMbps = 1;

    // Runs the ffmpeg reference first because both backup ratios divide by its rate.
    void Backup()
    {
        const std::string folder = dir.File("backup");
        const std::string files = "[{\"channelnum\":1,\"types\":0,\"start\":\"2026-12-10 11:00:00\",\"end\":"
                                  "\"2026-12-10 11:01:00\"}]";
        // The reference first: the same packets for ffmpeg, the recording's
        // video and its audio.
        {
            std::ofstream v(dir.File("backup.h264"), std::ios::binary);
            std::ofstream a(dir.File("backup.alaw"), std::ios::binary);
            // The same 1500 video units and 320-byte audio chunks, in the same wrap-around order,
            // as BackupInProcess queues.
            for (size_t k = 0; k < (size_t)kBackupSeconds * 25; ++k) {
                v << units[k % units.size()];
                size_t chunk = (k % (alaw.size() / 320)) * 320;
                a << alaw.substr(chunk, 320);
            }
        }
        const int64_t t1 = NowUs();
        std::string out;
        int rc = cms::test::RunCommand({"ffmpeg",
                                        "-nostdin",
                                        "-loglevel",
                                        "error",
                                        "-y",
                                        "-f",
                                        "h264",
                                        "-r",
                                        "25",
                                        "-i",
                                        dir.File("backup.h264"),
                                        "-f",
                                        "alaw",
                                        "-ar",
                                        "8000",
                                        "-ac",
                                        "1",
                                        "-i",
                                        dir.File("backup.alaw"),
                                        "-c",
                                        "copy",
                                        dir.File("copy.avi")},
                                       120000, &out);
        const double refTook = (NowUs() - t1) / 1e6;
        // Opening at the end makes tellg the file size; a missing file gives 0 MB and leaves the
        // rate at 1.
        std::ifstream r(dir.File("copy.avi"), std::ios::binary | std::ios::ate);
        const double refMb = r ? (double)r.tellg() / 1e6 : 0;
        m_refMbps = refTook > 0 && refMb > 0 ? refMb / refTook : 1;
        // snprintf truncates the line to fit the 160 bytes rather than overrun them.
        char refLine[160];
        snprintf(refLine, sizeof refLine, "reference ffmpeg -c copy %.1f MB in %.2f s = %.1f MB/s%s", refMb, refTook,
                 m_refMbps, rc == 0 ? "" : " (ffmpeg failed)");
        BackupInProcess(refLine);

        const int64_t t0 = NowUs();
        // The time covers the whole request, recorder to file, and curl gives up after Post's
        // default 120 s.
        std::string answer = Post("/remotebackup", "{" + Keys() +
                                                       ",\"channel\":[\"1\"],\"record_id\":1,"
                                                       "\"savepath\":\"" +
                                                       folder + "\",\"files\":" + files + ",\"mode\":2}");
        const double took = (NowUs() - t0) / 1e6;
        std::string avi;
        std::string list;
        // Lists the folder from inside namespace 1 and takes the first name listed as the AVI to
        // measure.
        g->Run(1, {"sh", "-c", "ls '" + folder + "'"}, &list, 10000);
        if (!list.empty()) avi = folder + "/" + list.substr(0, list.find('\n'));
        std::ifstream f(avi, std::ios::binary | std::ios::ate);
        const double mb = f ? (double)f.tellg() / 1e6 : 0;

        printf("backup end to end: %s, %.1f MB AVI in %.2f s = %.1f MB/s (recorder to file over the namespaces);"
               " %s; ratio %.2f\n",
               answer.find("\t0") != std::string::npos ? "ok" : "FAILED", mb, took, took > 0 ? mb / took : 0, refLine,
               took > 0 ? (mb / took) / m_refMbps : 0);
    }
};

}  // namespace

int main()
{
    // Line-buffered so each result appears as it is printed, even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_playback: skipped (%s)\n", why.c_str());
        // A machine without network namespaces counts as a skip, not a failure.
        return 0;
    }
    Bench b;
    if (!b.Setup()) {
        // On failure the service's log is printed, since set-up problems usually show there.
        printf("bench_playback: set-up failed\n%s\n", ReadFile(b.dir.File("service.out")).c_str());
        return 1;
    }
    // Memory and Backup run after Pacing on the same service and recorder.
    b.Pacing();
    b.Memory();
    b.Backup();
    return 0;
}
