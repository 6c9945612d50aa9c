// Fan-out of the service's live view: the simulated camera with 16 channels
// (H.264 at 25 frames/s plus G.711 audio) in one network namespace, `mirelo`
// in another, one viewer per channel on /stream: a native one of this
// program (it stamps a frame when its last byte is read), or node's ws client
// with BENCH_NODE_VIEWERS=1. Figures, each next to a reference from the same
// run:
//
//  - frames/s per viewer and in total over 30 s, and the p99 delay a frame
//    picks up on its way; reference: the AV layer alone, the same 16 streams
//    of the same camera read by one avRecvFrameData2 client for 30 s before
//    the service connects, a reader thread per stream that sleeps until the
//    AV layer signals the frame's arrival (as the service's readers do).
//  - mirelo's CPU over those 30 s (/proc/<pid>/stat); reference: the CPU of
//    that raw client process.
//  - mirelo's CPU with the 16 channels connected but not watched, and with
//    64 idle WebSocket sessions on /echo on top, 10 s each; reference: its
//    CPU over 10 s with no channel and no session at all. Each idle session
//    sends one message and reads its echo first, so the service keeps it
//    past its first-message deadline; the count still open at the end is shown.
//  - an IO-control round trip through the service: curl of /ptzctrl (the
//    command and its acknowledgement) and of /preview action 1 (the stream
//    choice and the camera's answer), less a curl of /hello (curl and HTTP
//    themselves); reference: the same exchanges made by the AV layer alone.
//  - one viewer that stops reading: the other viewers' frame rate over 10 s
//    after it paused, next to their rate over the 10 s before.
//
// Delay: every stream's frame k leaves the camera at start + k * 40 ms. Each
// reader stamps arrivals on CLOCK_MONOTONIC (node: process.hrtime); the
// delay of frame k is arrival - k * 40 ms, less the smallest such value of
// its stream, i.e. what a frame waits beyond the stream's fastest frame
// (the camera's own start time is not visible to the readers). Viewers
// identify frame k by the hash of its access unit; the raw reader by the
// frame's stamp.
//
//   bench_live_fanout            (as root; about 3 minutes)

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "av_arrival.h"
#include "avapi.h"
#include "IOCtrlMessages.h"
#include "kestrix.h"
#include "sha1.h"
#include "veth_pair_run.h"

using vethbench::NowNs;
using vethbench::Quantile;

namespace {

const char *kUid = "BENCHFANOUTCAM000001";
const char *kPassword = "fanout-Pa55";
constexpr int kChannels = 16;
constexpr int kFps = 25;
constexpr int kRunSec = 30;
constexpr int kIdleSessions = 64;
constexpr int kIdleSec = 10;
constexpr int kPauseWindowSec = 10;
constexpr int kClipSec = 90;   // longer than any stream runs: every access unit is told apart
constexpr int kIoRounds = 20;  // even: channel 1 ends on its main stream
const std::string kSvc = "127.0.0.1";

std::string Fixed(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.2f", v);
    return b;
}

double Ms(uint64_t ns) { return double(ns) / 1e6; }

double CpuSecondsSelf()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds; -1 when unreadable.
double CpuSecondsOf(pid_t pid)
{
    std::string s = cms::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(s.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int ThreadsOf(pid_t pid)
{
    std::string s = cms::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("\nThreads:");
    return at == std::string::npos ? -1 : atoi(s.c_str() + at + 9);
}

// Delays beyond the stream's fastest frame, from (arrival ns, frame index).
void AddDelays(const std::vector<std::pair<uint64_t, long>> &arrivals, std::vector<double> *out)
{
    if (arrivals.empty()) return;
    std::vector<double> d;
    double best = 1e300;
    for (const auto &a : arrivals) {
        d.push_back(Ms(a.first) - double(a.second) * 1000.0 / kFps);
        best = std::min(best, d.back());
    }
    for (double v : d) out->push_back(v - best);
}

// ---- the AV layer alone (namespace 1) ---------------------------------------

int RunRawClient(int seconds)
{
    if (ZOLT_Initialize2(0) != 0) return 1;
    avInitialize(64);
    int sid = ZOLT_Connect_ByUID(kUid);
    if (sid < 0) {
        printf("RAW_CONNECT_FAILED %d\n", sid);
        return 1;
    }
    std::vector<int> av(kChannels, -1);
    for (int ch = 0; ch < kChannels; ++ch) {
        unsigned servType = 0;
        int resend = -1;
        av[ch] = avClientStart2(sid, "admin", kPassword, 10, &servType, (unsigned char)ch, &resend);
        if (av[ch] < 0) {
            printf("RAW_START_FAILED %d %d\n", ch, av[ch]);
            return 1;
        }
        uint8_t cmd[devwire::kStreamCommandSize] = {};
        avSendIOCtrl(av[ch], devwire::IOTYPE_USER_IPCAM_START, (const char *)cmd, sizeof cmd);
        avSendIOCtrl(av[ch], devwire::IOTYPE_USER_IPCAM_AUDIOSTART, (const char *)cmd, sizeof cmd);
    }
    // IO-control round trips of the AV layer alone, on channel 0.
    std::vector<double> ptz, choice;
    for (int i = 0; i < kIoRounds; ++i) {
        devwire::SPtzCommand cmd;
        cmd.code = 7;
        cmd.speed = 3;
        uint8_t p[devwire::kPtzCommandSize];
        devwire::encode(p, sizeof p, cmd);
        uint64_t t = NowNs();
        if (avSendIOCtrl(av[0], devwire::IOTYPE_USER_IPCAM_PTZ_COMMAND, (const char *)p, sizeof p) == 0)
            ptz.push_back(Ms(NowNs() - t));
        devwire::SStreamChoice c;
        c.choice = 0;
        uint8_t q[devwire::kStreamChoiceSize];
        devwire::encode(q, sizeof q, c);
        t = NowNs();
        if (avSendIOCtrl(av[0], devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ, (const char *)q, sizeof q) == 0) {
            char answer[64];
            unsigned type = 0;
            while (avRecvIOCtrl(av[0], &type, answer, sizeof answer, 5000) >= 0 &&
                   type != devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP) {}
            if (type == devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP) choice.push_back(Ms(NowNs() - t));
        }
    }
    printf("RESULT io ptz %.3f choice %.3f\n", Quantile(ptz, 0.5), Quantile(choice, 0.5));
    std::vector<std::vector<std::pair<uint64_t, long>>> arrivals(kChannels);
    std::vector<uint64_t> audio(kChannels, 0);
    const double cpu0 = CpuSecondsSelf();
    const uint64_t t0 = NowNs(), end = t0 + uint64_t(seconds) * 1000000000u;
    // One reader per channel that sleeps until the AV layer files a frame
    // (the arrival signal the service waits on as well): the library's
    // receive thread owns the socket, so this is the reader's wait on it.
    // The mark is taken before the reads, so a frame filed between the last
    // read and the wait ends the wait at once. Audio is drained at each wake.
    std::vector<std::thread> readers;
    for (int ch = 0; ch < kChannels; ++ch) {
        readers.emplace_back([&, ch] {
            std::vector<char> buf(1 << 20);
            for (uint64_t now = NowNs(); now < end; now = NowNs()) {
                const uint64_t seen = av_arrival_mark(av[ch], AV_ARRIVAL_VIDEO);
                for (;;) {
                    int actual = 0, fsize = 0, isize = 0;
                    unsigned fno = 0;
                    char info[64] = {};
                    int rc = avRecvFrameData2(av[ch], buf.data(), int(buf.size()), &actual, &fsize, info, sizeof info,
                                              &isize, &fno);
                    if (rc < 0) break;
                    uint32_t ts;
                    memcpy(&ts, info + 12, 4);
                    arrivals[ch].push_back({NowNs(), long((uint64_t(ts) * kFps + 999) / 1000)});
                }
                while (avRecvAudioData(av[ch], buf.data(), int(buf.size()), nullptr, 0, nullptr) >= 0) ++audio[ch];
                // Audio comes every 40 ms or so and is only counted: the wait's bound, not its step.
                const unsigned left = unsigned((end - now) / 1000000u) + 1;
                av_arrival_wait(av[ch], AV_ARRIVAL_VIDEO, seen, std::min(40u, left));
            }
        });
    }
    for (std::thread &t : readers) t.join();
    const double cpu = CpuSecondsSelf() - cpu0, secs = double(NowNs() - t0) / 1e9;
    std::vector<double> delays;
    uint64_t frames = 0, aud = 0;
    double minFps = 1e9;
    for (int ch = 0; ch < kChannels; ++ch) {
        frames += arrivals[ch].size();
        aud += audio[ch];
        minFps = std::min(minFps, double(arrivals[ch].size()) / secs);
        AddDelays(arrivals[ch], &delays);
    }
    printf("RESULT raw frames %llu audio %llu fps %.2f minfps %.2f p99 %.2f p95 %.2f p90 %.2f p50 %.2f cpu %.2f\n",
           (unsigned long long)frames, (unsigned long long)aud, double(frames) / secs, minFps, Quantile(delays, 0.99),
           Quantile(delays, 0.95), Quantile(delays, 0.9), Quantile(delays, 0.5), 100.0 * cpu / secs);
    for (int ch = 0; ch < kChannels; ++ch) avClientStop(av[ch]);
    ZOLT_Session_Close(sid);
    avDeInitialize();
    ZOLT_DeInitialize();
    return 0;
}

// ---- idle WebSocket sessions (namespace 1) ----------------------------------

bool ReadFull(int fd, uint8_t *p, size_t n);

int RunIdle(int count, int holdSec)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53892);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            printf("IDLE_CONNECT_FAILED %d\n", i);
            return 1;
        }
        const std::string req =
            "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:53892\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (write(fd, req.data(), req.size()) != ssize_t(req.size())) return 1;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && read(fd, &c, 1) == 1) head += c;
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
            printf("IDLE_UPGRADE_FAILED %d %s\n", i, head.substr(0, head.find('\r')).c_str());
            return 1;
        }
        // One first message (a masked text frame "hi") and its echo: the
        // service closes a session without one after its first-message
        // deadline, which would fall inside the measuring window.
        const unsigned char hi[] = {0x81, 0x82, 0x11, 0x22, 0x33, 0x44, 'h' ^ 0x11, 'i' ^ 0x22};
        if (write(fd, hi, sizeof hi) != ssize_t(sizeof hi)) return 1;
        unsigned char echo[4];
        if (!ReadFull(fd, echo, sizeof echo) || echo[0] != 0x81 || echo[1] != 2) {
            printf("IDLE_ECHO_FAILED %d\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    printf("READY %zu\n", fds.size());
    sleep(unsigned(holdSec));
    // Sessions the service kept to the end: no end of stream is waiting.
    int stayed = 0;
    for (int fd : fds) {
        char c;
        ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++stayed;
        close(fd);
    }
    printf("STAYED %d\n", stayed);
    return 0;
}

// ---- a native viewer (namespace 1) ------------------------------------------

// Reads exactly n bytes; false at the end or on an error.
bool ReadFull(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

std::string Sha1Hex(const char *data, size_t size);

// The same viewer as fanout_viewer.js, without node in the way: attaches one
// channel on /stream and prints a line per payload stamped on
// CLOCK_MONOTONIC when its last byte was read. At pause ms after the first
// video it stops reading for good.
int RunViewer(int channel, int stayMs, int pauseMs)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53892);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        printf("end connect\n");
        return 1;
    }
    const std::string req =
        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:53892\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) return 1;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && read(fd, &c, 1) == 1) head += c;
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        printf("end upgrade\n");
        return 1;
    }
    // The attach request as a masked text frame (mask 0: the text as it is).
    std::string attach = "{\"dev_id\":\"cam\",\"channel\":\"" + std::to_string(channel) + "\"}";
    std::string frame = {char(0x81), char(0x80 | attach.size()), 0, 0, 0, 0};
    frame += attach;
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return 1;
    printf("open %llu\n", (unsigned long long)NowNs());

    std::vector<uint8_t> buf;
    std::string out;
    bool nextIsVideo = false;
    uint64_t first = 0;
    for (;;) {
        uint8_t h[10];
        if (!ReadFull(fd, h, 2)) break;
        uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            if (!ReadFull(fd, h + 2, 2)) break;
            len = uint64_t(h[2]) << 8 | h[3];
        } else if (len == 127) {
            if (!ReadFull(fd, h + 2, 8)) break;
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | h[i];
        }
        if (len > (64u << 20)) break;
        buf.resize(len);
        if (!ReadFull(fd, buf.data(), len)) break;
        const uint64_t at = NowNs();
        if ((h[0] & 0x0F) == 1) {
            std::string text(buf.begin(), buf.end());
            size_t t = text.find("\"frametype\" : ");
            nextIsVideo = t != std::string::npos && text[t + 14] != '0';
            continue;
        }
        if (!nextIsVideo) {
            out += "a " + std::to_string(at) + "\n";
            continue;
        }
        out += "v " + std::to_string(at) + " " + Sha1Hex((const char *)buf.data(), buf.size()) + "\n";
        // The first one at once: the run waits for every viewer's first video.
        if (!first) first = at;
        if (out.size() > 65536 || first == at) {
            fputs(out.c_str(), stdout);
            fflush(stdout);
            out.clear();
        }
        if (pauseMs > 0 && at - first >= uint64_t(pauseMs) * 1000000u) {
            out += "pause " + std::to_string(NowNs()) + "\n";
            fputs(out.c_str(), stdout);
            fflush(stdout);
            out.clear();
            usleep(useconds_t(stayMs - pauseMs) * 1000);
            break;
        }
        if (at - first >= uint64_t(stayMs) * 1000000u) break;
    }
    out += "end done\n";
    fputs(out.c_str(), stdout);
    close(fd);
    return 0;
}

// ---- the run ----------------------------------------------------------------

std::string Sha1Hex(const char *data, size_t size)
{
    uint8_t d[20];
    sha1(d, data, size);
    char out[41];
    for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// The camera's access units in sending order, as hashes: a unit opens at a
// delimiter, SEI, SPS or PPS, or at a slice with first_mb_in_slice 0, once
// the current unit holds a slice. Each hash maps to its indices in order.
std::map<std::string, std::vector<long>> UnitIndex(const std::string &s)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s.data());
    const size_t n = s.size();
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= n; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::map<std::string, std::vector<long>> index;
    std::string cur;
    bool hasSlice = false;
    long k = 0;
    auto close = [&] {
        index[Sha1Hex(cur.data(), cur.size())].push_back(k++);
        cur.clear();
    };
    for (size_t j = 0; j < starts.size(); ++j) {
        size_t at = starts[j], end = j + 1 < starts.size() ? starts[j + 1] : n;
        size_t hdr = at + (b[at + 2] == 1 ? 3 : 4);
        if (hdr >= end) continue;
        int type = b[hdr] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool opens = (type >= 6 && type <= 9) || (slice && hdr + 1 < end && (b[hdr + 1] & 0x80));
        if (opens && hasSlice) {
            close();
            hasSlice = false;
        }
        cur.append(s, at, end - at);
        hasSlice = hasSlice || slice;
    }
    if (hasSlice) close();
    return index;
}

struct Viewer {
    cms::test::Subprocess *proc = nullptr;
    std::string out;
    std::vector<std::pair<uint64_t, long>> video;  // (arrival ns, frame index)
    uint64_t audio = 0, unknown = 0, pauseNs = 0;
    std::string end;
};

// Units with equal bytes (the test picture repeats) are told apart by order:
// the first of their indices after the previous frame's.
void ParseViewer(Viewer &v, const std::map<std::string, std::vector<long>> &index)
{
    long last = -1;
    std::istringstream in(cms::test::ReadFile(v.out));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        unsigned long long ns = 0;
        l >> tag;
        if (tag == "v") {
            std::string h;
            l >> ns >> h;
            auto it = index.find(h);
            if (it == index.end())
                ++v.unknown;
            else {
                const std::vector<long> &ks = it->second;
                auto k = std::upper_bound(ks.begin(), ks.end(), last);
                last = k == ks.end() ? ks.back() : *k;
                v.video.push_back({ns, last});
            }
        } else if (tag == "a") {
            ++v.audio;
        } else if (tag == "pause") {
            l >> ns;
            v.pauseNs = ns;
        } else if (tag == "end") {
            v.end = line.substr(4);
        }
    }
}

size_t CountIn(const Viewer &v, uint64_t from, uint64_t to)
{
    size_t n = 0;
    for (const auto &a : v.video) n += a.first >= from && a.first < to;
    return n;
}

bool WaitFor(const std::function<bool()> &cond, int ms)
{
    const uint64_t end = NowNs() + uint64_t(ms) * 1000000u;
    while (NowNs() < end) {
        if (cond()) return true;
        usleep(50000);
    }
    return cond();
}

int Fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "bench_live_fanout: %s\n%s\n", what, detail.c_str());
    return 1;
}

int RunBench()
{
    if (!vethbench::CanRun("bench_live_fanout")) return 0;
    // Native viewers by default, so the figures are the service's; node's
    // ws client on request (BENCH_NODE_VIEWERS=1), as a front end sees it.
    const bool nodeViewers = getenv("BENCH_NODE_VIEWERS") && atoi(getenv("BENCH_NODE_VIEWERS")) != 0;
    using cms::test::ReadFile;
    using cms::test::SpawnOptions;
    cms::test::TempDir dir;
    const std::string clip = dir.File("clip.h264"), alaw = dir.File("clip.alaw");
    if (cms::test::RunCommand({"ffmpeg",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=320x240:rate=25",
                               "-t",
                               std::to_string(kClipSec),
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-pix_fmt",
                               "yuv420p",
                               "-bf",
                               "0",
                               "-x264-params",
                               "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1",
                               "-f",
                               "h264",
                               clip},
                              120000) != 0 ||
        cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=8000", "-t", "10", "-ac", "1", "-ar", "8000", "-f",
                               "alaw", alaw},
                              60000) != 0)
        return Fail("ffmpeg could not make the media", "");
    const std::map<std::string, std::vector<long>> index = UnitIndex(ReadFile(clip));

    cms::test::NetnsGroup g(2);
    if (!g.ok()) return Fail("namespaces", g.error());
    SpawnOptions cam;
    cam.argv = {SIMCAM_BIN,          kUid, kPassword, std::to_string(kChannels), clip, alaw, dir.File("camera.log"),
                std::to_string(kFps)};
    cam.stdout_path = cam.stderr_path = dir.File("camera.out");
    cms::test::Subprocess *camera = g.Spawn(0, cam);
    if (!camera || !WaitFor([&] { return ReadFile(cam.stdout_path).find("READY") != std::string::npos; }, 20000))
        return Fail("camera not ready", ReadFile(cam.stdout_path));

    // The AV layer alone first, with the camera to itself.
    SpawnOptions raw;
    raw.argv = {vethbench::SelfPath(), "raw-client", std::to_string(kRunSec)};
    raw.stdout_path = raw.stderr_path = dir.File("raw.out");
    cms::test::Subprocess *rawProc = g.Spawn(1, raw);
    if (!rawProc || !rawProc->Wait((kRunSec + 30) * 1000) || rawProc->ExitCode() != 0)
        return Fail("raw client failed", ReadFile(raw.stdout_path));
    const std::string rawLine = ReadFile(raw.stdout_path);

    SpawnOptions svc;
    svc.argv = {MIRELO_PROGRAM};
    svc.env = {"MIRELO_HOME=" + dir.File("home")};
    svc.stdout_path = svc.stderr_path = dir.File("service.out");
    cms::test::Subprocess *service = g.Spawn(1, svc);
    auto curl = [&](const std::string &path, const std::string &body) {
        std::string out;
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "60"};
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://" + kSvc + ":53891" + path);
        g.Run(1, argv, &out, 70000);
        return out;
    };
    if (!service || !WaitFor([&] { return curl("/hello", "").find("re: hello") != std::string::npos; }, 30000))
        return Fail("service not up", ReadFile(svc.stdout_path));
    const pid_t pid = service->pid();
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm").find("mirelo") != 0)
        return Fail("the spawned process is not mirelo", ReadFile("/proc/" + std::to_string(pid) + "/comm"));

    // Idle reference: no session at all.
    const int noneThreads = ThreadsOf(pid);
    double c0 = CpuSecondsOf(pid);
    sleep(kIdleSec);
    const double idleNone = 100.0 * (CpuSecondsOf(pid) - c0) / kIdleSec;

    std::string list;
    for (int ch = 1; ch <= kChannels; ++ch)
        list += std::string(ch > 1 ? "," : "") + "{\"ch\":\"" + std::to_string(ch) + "\",\"stream\":0}";
    const std::string a =
        curl("/connect", std::string("{\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
                             "\",\"address_type\":1,\"port\":0,\"dev_id\":\"cam\",\"dev_type\":0,"
                             "\"channel\":[" +
                             list + "]}");
    size_t ok = 0;
    for (size_t at = 0; (at = a.find("\"re\":\t0", at)) != std::string::npos; ++at) ++ok;
    if (ok != size_t(kChannels)) return Fail("connect failed", a);

    // The channels connected, nobody watching.
    sleep(1);
    c0 = CpuSecondsOf(pid);
    sleep(kIdleSec);
    const double idleChannels = 100.0 * (CpuSecondsOf(pid) - c0) / kIdleSec;

    // IO-control round trips through the service, on the idle channel 1.
    auto timedCurl = [&](const std::string &path, const std::string &body, const std::string &want) {
        uint64_t t = NowNs();
        std::string out = curl(path, body);
        return out.find(want) == std::string::npos ? -1.0 : Ms(NowNs() - t);
    };
    std::vector<double> svcPtz, svcChoice;
    for (int i = 0; i < kIoRounds; ++i) {
        double hello = timedCurl("/hello", "", "re: hello");
        double ptz = timedCurl("/ptzctrl", R"({"dev_id":"cam","channel":"1","action":7,"speed":3})", "\"error\":\t0");
        double hello2 = timedCurl("/hello", "", "re: hello");
        // Sub stream and main stream in turn: each asks the camera and waits for its answer.
        double choice = timedCurl(
            "/preview", std::string(R"({"dev_id":"cam","channel":"1","action":1,"param":)") + (i % 2 ? "0}" : "1}"),
            "\"error\":\t0");
        if (hello < 0 || ptz < 0 || hello2 < 0 || choice < 0)
            return Fail("an IO-control route failed", ReadFile(svc.stdout_path));
        svcPtz.push_back(ptz - hello);
        svcChoice.push_back(choice - hello2);
    }

    // And 64 idle sessions on top.
    SpawnOptions idle;
    idle.argv = {vethbench::SelfPath(), "idle", std::to_string(kIdleSessions), std::to_string(kIdleSec + 5)};
    idle.stdout_path = idle.stderr_path = dir.File("idle.out");
    cms::test::Subprocess *idleProc = g.Spawn(1, idle);
    if (!idleProc || !WaitFor([&] { return ReadFile(idle.stdout_path).find("READY") != std::string::npos; }, 20000))
        return Fail("idle sessions not up", ReadFile(idle.stdout_path));
    sleep(1);
    c0 = CpuSecondsOf(pid);
    sleep(kIdleSec);
    const double idleCpu = 100.0 * (CpuSecondsOf(pid) - c0) / kIdleSec;
    const int idleThreads = ThreadsOf(pid);
    idleProc->Wait(10000);
    const std::string idleOut = ReadFile(idle.stdout_path);
    const int stayed =
        idleOut.find("STAYED ") != std::string::npos ? atoi(idleOut.c_str() + idleOut.find("STAYED ") + 7) : -1;
    WaitFor([&] { return ThreadsOf(pid) < idleThreads - kIdleSessions / 2; }, 10000);

    // Viewers: kRunSec measured, then viewer 0 stops reading for the pause
    // comparison.
    const int stayMs = (kRunSec + 2 * kPauseWindowSec + 7) * 1000;
    const uint64_t pauseAtNs = uint64_t(kRunSec + 4) * 1000000000u;  // after the measured window
    std::vector<Viewer> viewers(kChannels);
    for (int ch = 0; ch < kChannels; ++ch) {
        SpawnOptions v;
        const std::string pause = ch == 0 ? std::to_string(pauseAtNs / 1000000u) : "0";
        if (nodeViewers)
            v.argv = {"/usr/bin/node",
                      FANOUT_VIEWER_JS,
                      "ws://127.0.0.1:53892/stream",
                      "cam",
                      std::to_string(ch + 1),
                      std::to_string(stayMs),
                      pause};
        else
            v.argv = {vethbench::SelfPath(), "viewer", std::to_string(ch + 1), std::to_string(stayMs), pause};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        viewers[ch].out = v.stdout_path = v.stderr_path = dir.File("viewer" + std::to_string(ch) + ".out");
        viewers[ch].proc = g.Spawn(1, v);
        if (!viewers[ch].proc) return Fail("viewer not started", "");
    }
    // The measured window opens once every viewer has its first frame.
    if (!WaitFor(
            [&] {
                for (auto &v : viewers)
                    if (ReadFile(v.out).find("\nv ") == std::string::npos) return false;
                return true;
            },
            30000))
        return Fail("not every viewer got video", ReadFile(viewers[0].out) + ReadFile(svc.stdout_path));
    const uint64_t w0 = NowNs();
    c0 = CpuSecondsOf(pid);
    sleep(kRunSec);
    const uint64_t w1 = NowNs();
    const double liveCpu = 100.0 * (CpuSecondsOf(pid) - c0) / (double(w1 - w0) / 1e9);
    for (auto &v : viewers) v.proc->Wait(stayMs + 40000);
    for (auto &v : viewers) ParseViewer(v, index);

    // Figures of the live view.
    std::vector<double> delays, fps;
    uint64_t total = 0, unknown = 0, audio = 0;
    std::string detail;
    for (auto &v : viewers) {
        const size_t n = CountIn(v, w0, w1);
        total += n;
        fps.push_back(double(n) / (double(w1 - w0) / 1e9));
        unknown += v.unknown;
        audio += v.audio;
        std::vector<std::pair<uint64_t, long>> in;
        for (const auto &x : v.video)
            if (x.first >= w0 && x.first < w1) in.push_back(x);
        std::vector<double> own;
        AddDelays(in, &own);
        delays.insert(delays.end(), own.begin(), own.end());
        detail += " " + std::to_string(int(&v - &viewers[0]) + 1) + ":" + Fixed(fps.back()) + "/" +
                  Fixed(Quantile(own, 0.99));
    }
    const double secs = double(w1 - w0) / 1e9;
    using vethbench::Field;
    const std::string rl = rawLine.substr(rawLine.find("RESULT raw"));
    if (rl.empty()) return Fail("no raw figures", rawLine);
    const double rawFps = Field(rl, "fps"), rawP99 = Field(rl, "p99"), rawCpu = Field(rl, "cpu");

    // The paused viewer: the others' rate in the window before and after.
    const Viewer &paused = viewers[0];
    double before = 0, after = 0, minAfter = 1e9;
    if (paused.pauseNs) {
        for (int ch = 1; ch < kChannels; ++ch) {
            const uint64_t p = paused.pauseNs, win = uint64_t(kPauseWindowSec) * 1000000000u;
            before += double(CountIn(viewers[ch], p - win, p)) / kPauseWindowSec;
            double r = double(CountIn(viewers[ch], p + 1000000000u, p + 1000000000u + win)) / kPauseWindowSec;
            after += r;
            minAfter = std::min(minAfter, r);
        }
    }

    printf("Live view fan-out: simulated camera, %d channels of 320x240 H.264 at %d frames/s plus G.711 audio, "
           "%d %s viewers on /stream (one per channel), service and viewers in one namespace, camera in another; "
           "reference: the AV layer alone, one avRecvFrameData2 client reading the same %d streams of the same "
           "camera (a reader per stream woken by the frame's arrival), %d s each\n",
           kChannels, kFps, kChannels, nodeViewers ? "node" : "native", kChannels, kRunSec);
    printf("  frames/s per viewer: mean %.2f, min %.2f, max %.2f  | raw per stream %.2f (min %.2f) | ratio %.3f\n",
           double(total) / secs / kChannels, Quantile(fps, 0), Quantile(fps, 1), rawFps / kChannels,
           Field(rl, "minfps"), double(total) / secs / rawFps);
    printf("  frames/s in total:   %.1f  | raw %.1f | ratio %.3f  (audio payloads seen by viewers: %llu, raw: %.0f; "
           "unknown video payloads: %llu)\n",
           double(total) / secs, rawFps, double(total) / secs / rawFps, (unsigned long long)audio, Field(rl, "audio"),
           (unsigned long long)unknown);
    printf("  delay beyond each stream's fastest frame (CLOCK_MONOTONIC): p99 %.2f ms, p50 %.2f ms | raw p99 %.2f ms, "
           "p50 %.2f ms | p99 ratio %.2f\n",
           Quantile(delays, 0.99), Quantile(delays, 0.5), rawP99, Field(rl, "p50"),
           rawP99 > 0 ? Quantile(delays, 0.99) / rawP99 : 0);
    printf("  per viewer (channel:frames/s/p99 ms):%s\n", detail.c_str());
    printf("  delay p90 %.2f ms, p95 %.2f ms | raw p90 %.2f ms, p95 %.2f ms\n", Quantile(delays, 0.9),
           Quantile(delays, 0.95), Field(rl, "p90"), Field(rl, "p95"));
    printf("  service-added delay over the raw reader: p50 %.2f ms, p99 %.2f ms\n",
           Quantile(delays, 0.5) - Field(rl, "p50"), Quantile(delays, 0.99) - rawP99);
    printf("  CPU while streaming: mirelo %.2f %% of a core (%.2f %% per viewer) | raw client %.2f %% | ratio %.2f\n",
           liveCpu, liveCpu / kChannels, rawCpu, rawCpu > 0 ? liveCpu / rawCpu : 0);
    printf("  CPU idle: %d channels connected, nobody watching: %.2f %% of a core; with %d idle WebSocket sessions "
           "on /echo on top (%d of them still open at the end): %.2f %% | nothing connected: %.2f %% (threads %d | "
           "%d)\n",
           kChannels, idleChannels, kIdleSessions, stayed, idleCpu, idleNone, idleThreads, noneThreads);
    const std::string il = rawLine.substr(rawLine.find("RESULT io"));
    const double rawPtz = Field(il, "ptz"), rawChoice = Field(il, "choice");
    printf("  IO-control round trip, median of %d: /ptzctrl %.2f ms less /hello | AV layer alone %.2f ms | "
           "service adds %.2f ms; /preview stream choice %.2f ms less /hello | alone %.2f ms | service adds %.2f ms\n",
           kIoRounds, Quantile(svcPtz, 0.5), rawPtz, Quantile(svcPtz, 0.5) - rawPtz, Quantile(svcChoice, 0.5),
           rawChoice, Quantile(svcChoice, 0.5) - rawChoice);
    if (paused.pauseNs)
        printf("  one viewer stops reading: the other %d viewers' frames/s %.2f over %d s before | %.2f over %d s "
               "after (slowest %.2f) | ratio %.3f\n",
               kChannels - 1, before, kPauseWindowSec, after, kPauseWindowSec, minAfter,
               before > 0 ? after / before : 0);
    else
        printf("  one viewer stops reading: the viewer did not reach its pause (%s)\n", paused.end.c_str());
    service->Kill(SIGTERM, 5000);
    camera->Kill(SIGTERM, 5000);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "raw-client") == 0) return RunRawClient(atoi(argv[2]));
    if (argc >= 4 && strcmp(argv[1], "idle") == 0) return RunIdle(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 5 && strcmp(argv[1], "viewer") == 0) return RunViewer(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    return RunBench();
}
