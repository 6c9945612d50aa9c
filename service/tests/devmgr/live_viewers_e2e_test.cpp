// Live view end to end: the simulated camera in one network namespace,
// `mirelo` in another, channels connected over HTTP, and real viewers on
// /stream inside the service's namespace: node's ws client (as the front end
// attaches, and as the video client does) and a headless Chromium. What the
// viewers get is checked against the clip the camera was given, cut into
// access units the way the camera cuts it.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "AviFile.h"
#include "browser_support.h"
#include "netns.h"
#include "service_e2e.h"
#include "clips.h"
#include "h264_sps_writer.h"
#include "subprocess.h"
#include "thread_watch.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

constexpr const char *kUid = "SIMCAMVIEW0000000001";
constexpr const char *kPassword = "view-E2e_Pa55word";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kClipSeconds = 12;
constexpr size_t kAudioChunk = 320;  // the camera's 40 ms of 8 kHz A-law
constexpr int kMessages = 300;       // 150 header/payload pairs: about 3 s of stream

using svctest::Contains;
using svctest::InNamespace;
using svctest::Sha1Hex;
using svctest::WaitFor;

// What the camera sends, as hashes in sending order (it loops over them).
struct Clip {
    std::vector<std::string> video;  // access units
    std::vector<bool> key;
    std::vector<std::string> audio;  // 320-byte chunks
};

// The camera's cut: a unit opens at a delimiter, SEI, SPS or PPS, or at a
// slice with first_mb_in_slice 0, once the current unit holds a slice; each
// NAL unit keeps its own start code (3 or 4 bytes).
void CutVideo(const std::string &s, Clip &clip)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s.data());
    const size_t n = s.size();
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= n; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::string cur;
    bool hasSlice = false, key = false;
    auto close = [&] {
        clip.video.push_back(Sha1Hex(cur.data(), cur.size()));
        clip.key.push_back(key);
        cur.clear();
    };
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t at = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        size_t hdr = at + (b[at + 2] == 1 ? 3 : 4);
        if (hdr >= end) continue;
        int type = b[hdr] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool firstSlice = slice && hdr + 1 < end && (b[hdr + 1] & 0x80);
        bool opens = (type >= 6 && type <= 9) || firstSlice;
        if (opens && hasSlice) {
            close();
            hasSlice = key = false;
        }
        cur.append(s, at, end - at);
        key = key || type == 5;
        hasSlice = hasSlice || slice;
    }
    if (hasSlice) close();
}

// One message as a viewer recorded it.
struct Msg {
    std::string kind;  // "t" header, "b" payload
    double at = 0;     // ms on the viewer's clock
    long frametype = -1, framesize = -1, width = -1, height = -1, len = -1;
    std::string enc, head, sha1, bad;
};

Msg ParseMsg(const cJSON *m)
{
    auto str = [m](const char *k) {
        const cJSON *it = cJSON_GetObjectItemCaseSensitive(m, k);
        return cJSON_IsString(it) ? std::string(it->valuestring) : std::string();
    };
    auto num = [m](const char *k) {
        const cJSON *it = cJSON_GetObjectItemCaseSensitive(m, k);
        return cJSON_IsNumber(it) ? it->valuedouble : -1.0;
    };
    Msg r;
    r.kind = str("kind");
    r.at = num("at");
    r.frametype = (long)num("frametype");
    r.framesize = (long)num("framesize");
    r.width = (long)num("width");
    r.height = (long)num("height");
    r.len = (long)num("len");
    r.enc = str("enc");
    r.head = str("head");
    r.sha1 = str("sha1");
    r.bad = str("bad");
    return r;
}

// The node viewer's output: one JSON object a line, messages carry "kind".
std::vector<Msg> NodeMessages(const std::string &out)
{
    std::vector<Msg> msgs;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        cJSON *j = cJSON_Parse(line.c_str());
        if (j && cJSON_GetObjectItemCaseSensitive(j, "kind")) msgs.push_back(ParseMsg(j));
        cJSON_Delete(j);
    }
    return msgs;
}

// The page's posted record: {"why":..,"errors":[..],"msgs":[..]}.
std::vector<Msg> PageMessages(const std::string &body, std::string *why)
{
    std::vector<Msg> msgs;
    cJSON *j = cJSON_Parse(body.c_str());
    if (!j) return msgs;
    const cJSON *w = cJSON_GetObjectItemCaseSensitive(j, "why");
    *why = cJSON_IsString(w) ? w->valuestring : "";
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(j, "errors"))
    {
        if (cJSON_IsString(e)) *why += std::string("; ") + e->valuestring;
    }
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(j, "msgs")) msgs.push_back(ParseMsg(m));
    cJSON_Delete(j);
    return msgs;
}

// Checks that seq is a contiguous run of the looping sequence all.
std::string ContiguousRun(const std::vector<std::string> &seq, const std::vector<std::string> &all, size_t *first)
{
    if (seq.empty()) return "nothing arrived";
    size_t i0 = 0;
    while (i0 < all.size() && all[i0] != seq[0]) ++i0;
    if (i0 == all.size()) return "the first payload is none the camera sent";
    for (size_t k = 1; k < seq.size(); ++k)
        if (seq[k] != all[(i0 + k) % all.size()])
            return "payload " + std::to_string(k) + " is not camera unit " + std::to_string((i0 + k) % all.size());
    *first = i0;
    return "";
}

// What every viewer must see: header/payload pairs, the header's size that
// of the payload, the video the camera's access units in order starting on a
// key frame of the stream's size, the audio its G.711A chunks, at about the
// device's pace.
void CheckViewer(const std::string &who, const std::vector<Msg> &msgs, const Clip &clip)
{
    SCOPED_TRACE(who);
    ASSERT_GE(msgs.size(), 2u);
    std::vector<std::string> video, audio;
    std::vector<const Msg *> videoHeads;
    int faults = 0;
    for (size_t k = 0; k + 1 < msgs.size() && faults < 5; k += 2) {
        const Msg &h = msgs[k], &b = msgs[k + 1];
        if (h.kind != "t" || !h.bad.empty() || b.kind != "b" || h.framesize != b.len) {
            ADD_FAILURE() << "pair " << k / 2 << ": kinds " << h.kind << b.kind << " " << h.bad << " framesize "
                          << h.framesize << " binary " << b.len;
            ++faults;
            continue;
        }
        if (h.frametype == 1 || h.frametype == 2) {
            if (h.enc != "H264" || b.head.rfind("00000001", 0) != 0) {
                ADD_FAILURE() << "video pair " << k / 2 << ": " << h.enc << " starts " << b.head;
                ++faults;
            }
            video.push_back(b.sha1);
            videoHeads.push_back(&h);
        } else if (h.frametype == 0) {
            if (h.enc != "G711A") {
                ADD_FAILURE() << "audio pair " << k / 2 << ": " << h.enc;
                ++faults;
            }
            audio.push_back(b.sha1);
        } else {
            ADD_FAILURE() << "pair " << k / 2 << ": frame type " << h.frametype;
            ++faults;
        }
    }
    ASSERT_EQ(faults, 0);

    size_t first = 0;
    EXPECT_EQ(ContiguousRun(video, clip.video, &first), "") << video.size() << " video frames";
    ASSERT_FALSE(videoHeads.empty());
    EXPECT_TRUE(clip.key[first]) << "the first video is camera unit " << first;
    EXPECT_EQ(videoHeads.front()->frametype, 1);
    EXPECT_EQ(videoHeads.front()->width, kWidth);
    EXPECT_EQ(videoHeads.front()->height, kHeight);
    size_t firstAudio = 0;
    EXPECT_EQ(ContiguousRun(audio, clip.audio, &firstAudio), "") << audio.size() << " audio frames";

    // The camera sends 25 video frames a second; loose bounds for a loaded machine.
    ASSERT_GE(videoHeads.size(), 20u);
    double span = (videoHeads.back()->at - videoHeads.front()->at) / 1000;
    ASSERT_GT(span, 0);
    double fps = (double)(videoHeads.size() - 1) / span;
    EXPECT_GT(fps, 8.0) << videoHeads.size() << " frames in " << span << " s";
    EXPECT_LT(fps, 80.0) << videoHeads.size() << " frames in " << span << " s";
}

// The IO-control types the camera logged for a session channel, in order.
std::vector<std::string> LoggedTypes(const std::string &log, int ch)
{
    std::vector<std::string> out;
    const std::string prefix = "ch=" + std::to_string(ch) + " type=";
    for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
        at += prefix.size();
        out.push_back(log.substr(at, log.find(' ', at) - at));
    }
    return out;
}

// The camera's stream on a session channel was started and then stopped:
// audio stop and video stop follow the last start.
bool StreamStopped(const std::string &log, int ch)
{
    std::vector<std::string> t = LoggedTypes(log, ch);
    size_t start = t.size();
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == "0x1FF") start = i;
    bool audioStop = false;
    for (size_t i = start; i < t.size(); ++i) {
        audioStop = audioStop || t[i] == "0x301";
        if (t[i] == "0x2FF" && audioStop) return true;
    }
    return false;
}

// How many threads of the process carry one of the names.
int NamedThreads(pid_t pid, std::initializer_list<const char *> names)
{
    int n = 0;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = ReadFile(t.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        for (const char *name : names) n += comm == name ? 1 : 0;
    }
    return n;
}

class LiveViewersE2E : public ::testing::Test {
protected:
    bool busyClip = false;
    // A variant's own video in place of the clip, and more camera options.
    void (*makeVideo)(const std::string &path) = nullptr;
    std::vector<std::string> cameraOptions;
    TempDir dir;
    std::unique_ptr<NetnsGroup> g;
    Subprocess *camera = nullptr;
    Subprocess *service = nullptr;
    Clip clip;

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        // Key frames every second, each with its parameter sets; no B frames.
        // A busy clip has large pictures of a constant size (noise at a
        // constant bit rate with filler), so that what a stalled viewer is
        // sent soon outgrows its connection and its queue.
        const std::string video = dir.File("clip.h264"), audio = dir.File("clip.alaw");
        if (makeVideo)
            ASSERT_NO_FATAL_FAILURE(makeVideo(video));
        else if (busyClip)
            ASSERT_EQ(cms::test::RunCommand(
                          {"ffmpeg",       "-nostdin",
                           "-loglevel",    "error",
                           "-f",           "lavfi",
                           "-i",           "testsrc=size=320x240:rate=25",
                           "-t",           std::to_string(kClipSeconds),
                           "-vf",          "noise=alls=60:allf=t",
                           "-c:v",         "libx264",
                           "-preset",      "ultrafast",
                           "-pix_fmt",     "yuv420p",
                           "-bf",          "0",
                           "-b:v",         "10M",
                           "-minrate",     "10M",
                           "-maxrate",     "10M",
                           "-bufsize",     "400k",
                           "-x264-params", "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:nal-hrd=cbr:filler=1",
                           "-f",           "h264",
                           video},
                          cms::test::kCommandLimitMs),
                      0);
        else
            ASSERT_TRUE(cms::test::MakeTestClip(video, "320x240", kClipSeconds));
        ASSERT_TRUE(cms::test::MakeAlawNoise(audio, kClipSeconds));
        CutVideo(ReadFile(video), clip);
        if (!makeVideo) {
            ASSERT_EQ(clip.video.size(), (size_t)kClipSeconds * 25);
            ASSERT_TRUE(clip.key[0] && clip.key[25] && !clip.key[1]);
        }
        std::string pcm = ReadFile(audio);
        for (size_t at = 0; at + kAudioChunk <= pcm.size(); at += kAudioChunk)
            clip.audio.push_back(Sha1Hex(pcm.data() + at, kAudioChunk));
        ASSERT_GE(clip.audio.size(), 100u);

        g = std::make_unique<NetnsGroup>(2);
        ASSERT_TRUE(g->ok()) << g->error();
        std::vector<std::string> cameraArgv = {SIMCAM_BIN, kUid, kPassword, "3", video, audio, dir.File("camera.log")};
        cameraArgv.insert(cameraArgv.end(), cameraOptions.begin(), cameraOptions.end());
        camera = svctest::StartReady(*g, 0, cameraArgv, dir.File("camera.out"));
        ASSERT_NE(camera, nullptr) << ReadFile(dir.File("camera.out"));

        service = svctest::StartService(*g, 1, MIRELO_PROGRAM, dir.path());
        ASSERT_NE(service, nullptr) << ReadFile(dir.File("service.out"));
    }

    void TearDown() override
    {
        if (!service) return;
        svctest::ExpectHealthyService(service, ReadFile(dir.File("service.out")));
    }

    std::string get(const std::string &path) { return svctest::CurlGet(*g, 1, path); }

    std::string post(const std::string &path, const std::string &body, int maxSeconds = 60)
    {
        return svctest::CurlPost(*g, 1, path, body, maxSeconds);
    }

    // Connects channels 1..n of the camera, main stream each.
    void connect(int n)
    {
        std::string list;
        for (int ch = 1; ch <= n; ++ch)
            list += std::string(ch > 1 ? "," : "") + "{\"ch\":\"" + std::to_string(ch) + "\",\"stream\":0}";
        std::string a = post("/connect", svctest::ConnectBody(kUid, kPassword, list));
        size_t ok = 0;
        for (size_t at = 0; (at = a.find("\"re\":\t0", at)) != std::string::npos; ++at) ++ok;
        ASSERT_EQ(ok, (size_t)n) << a;
    }

    // The recording viewer of live_viewer.js on channel ch (1-based).
    Subprocess *viewer(int ch, const char *form, int messages, int maxMs, const std::string &name)
    {
        SpawnOptions v;
        v.argv = {"/usr/bin/node",    LIVE_VIEWER_JS, "ws://127.0.0.1:53892/stream", "cam",
                  std::to_string(ch), form,           std::to_string(messages),      std::to_string(maxMs)};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        v.stdout_path = v.stderr_path = dir.File(name);
        return g->Spawn(1, v);
    }

    std::string cameraLog() { return ReadFile(dir.File("camera.log")); }

    // The service's log file (one, named by the date).
    std::string serviceLog()
    {
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(dir.File("home/cms_data/log/cmslog"), ec))
            return ReadFile(f.path().string());
        return "";
    }

    // Live receive threads and WebSocket sessions of the service.
    int liveThreads() { return NamedThreads(service->pid(), {"live-video", "live-audio"}); }
    int sessionThreads() { return NamedThreads(service->pid(), {"ws-session"}); }
};

// The same with the busy clip.
class LiveViewersBusyE2E : public LiveViewersE2E {
public:
    LiveViewersBusyE2E() { busyClip = true; }
};

// The value of the first line of an ffmpeg trace_headers dump that names a
// syntax element ("... name   bits = value"), or "".
std::string TracedValue(const std::string &trace, const std::string &name)
{
    size_t at = trace.find(" " + name + " ");
    if (at == std::string::npos) return "";
    std::string line = trace.substr(at, trace.find('\n', at) - at);
    size_t eq = line.rfind("= ");
    return eq == std::string::npos ? "" : line.substr(eq + 2);
}

// 1080i from libx264 (field coded: 34 map units of two macroblock rows).
void MakeInterlaced1080(const std::string &path)
{
    // Two seconds; the later -x264-params of the extra options wins.
    ASSERT_TRUE(cms::test::MakeTestClip(path, "1920x1080", 2, true,
                                        {"-preset", "ultrafast", "-flags", "+ildct+ilme", "-x264-params",
                                         "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1:interlaced=1:tff=1"}));
    std::string trace;
    ASSERT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-i", path, "-frames:v", "1", "-c", "copy", "-bsf:v",
                                     "trace_headers", "-f", "null", "-"},
                                    cms::test::kCommandLimitMs, &trace),
              0)
        << trace;
    ASSERT_EQ(TracedValue(trace, "frame_mbs_only_flag"), "0") << trace;
    ASSERT_EQ(TracedValue(trace, "pic_height_in_map_units_minus1"), "33") << trace;
}

// 1280x720 whose SPS has long POC offsets, escaped ahead of its size fields.
// The slices are a few bytes each: nobody decodes them on this path.
void MakeEscapedSpsStream(const std::string &path)
{
    const std::vector<uint8_t> sps = cms::test::PocOffsetSps(1280, 720, false, 1 << 28);
    ASSERT_GT(cms::test::CountEscapes(sps), 0u);
    std::string s;
    auto unit = [&s](const std::vector<uint8_t> &nal) {
        s.append("\0\0\0\1", 4);
        s.append(nal.begin(), nal.end());
    };
    for (int k = 0; k < 50; ++k) {
        const uint8_t n = static_cast<uint8_t>(k + 1);
        if (k % 25 == 0) {
            unit(sps);
            unit({0x68, 0xCE, 0x38, 0x80});
            unit({0x65, 0x88, 0x84, n});  // IDR slice, first_mb_in_slice 0
        } else {
            unit({0x41, 0x9A, 0x02, n});
        }
    }
    std::ofstream out(path, std::ios::binary);
    out << s;
    ASSERT_TRUE(out.good());
}

// A camera that sends no picture size: the service takes it from the key
// frame's SPS for the frame heads.
struct SizelessCase {
    const char *name;
    void (*make)(const std::string &path);
    long width, height;
};

void PrintTo(const SizelessCase &c, std::ostream *os) { *os << c.name; }

class LiveViewersSizelessE2E : public LiveViewersE2E, public ::testing::WithParamInterface<SizelessCase> {
public:
    LiveViewersSizelessE2E()
    {
        makeVideo = GetParam().make;
        cameraOptions = {"--no-size"};
    }
};

TEST_F(LiveViewersE2E, NodeAndBrowserViewersGetTheCameraStream)
{
    std::string chromium = browsertest::findChromium();
    if (chromium.empty()) {
        if (getenv("CI")) FAIL() << "chromium is not installed; this test must run in CI";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }
    connect(3);

    // Channel 1: the front end's attach; channel 3: the video client's.
    Subprocess *front = viewer(1, "text", kMessages, 40000, "front.out");
    Subprocess *video = viewer(3, "raw", kMessages, 40000, "video.out");
    ASSERT_NE(front, nullptr);
    ASSERT_NE(video, nullptr);

    // Channel 2: Chromium, with its page served inside the service's namespace.
    std::unique_ptr<browsertest::PageServer> pages;
    std::unique_ptr<browsertest::ChromiumRun> browser;
    ASSERT_TRUE(InNamespace(g->Name(1), [&] {
        pages = std::make_unique<browsertest::PageServer>(browsertest::readFile(STREAM_PAGE));
        if (pages->port() == 0) return;
        browser = std::make_unique<browsertest::ChromiumRun>(
            chromium, "http://127.0.0.1:" + std::to_string(pages->port()) +
                          "/?ws=53892&dev=cam&channel=2&messages=" + std::to_string(kMessages));
    }));
    ASSERT_TRUE(browser && browser->started());
    std::string body = pages->waitResult(60000);
    std::string browserLog = browser->logTail();
    browser.reset();  // the browser's connection drops with it
    pages.reset();
    ASSERT_FALSE(body.empty()) << "the page posted no result\n" << browserLog;

    ASSERT_TRUE(front->Wait(45000)) << ReadFile(dir.File("front.out"));
    ASSERT_TRUE(video->Wait(45000)) << ReadFile(dir.File("video.out"));
    std::string frontOut = ReadFile(dir.File("front.out")), videoOut = ReadFile(dir.File("video.out"));
    EXPECT_TRUE(Contains(frontOut, "\"why\":\"complete\"")) << frontOut.substr(0, 2000);
    EXPECT_TRUE(Contains(videoOut, "\"why\":\"complete\"")) << videoOut.substr(0, 2000);

    std::string why;
    std::vector<Msg> page = PageMessages(body, &why);
    EXPECT_EQ(why, "complete") << body.substr(0, 500);
    CheckViewer("node, front end's attach", NodeMessages(frontOut), clip);
    CheckViewer("node, video client's attach", NodeMessages(videoOut), clip);
    CheckViewer("chromium", page, clip);

    // Each viewer has gone (closed, or its browser ended): the service stops
    // the camera's audio and video of that channel.
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_TRUE(WaitFor([&] { return StreamStopped(cameraLog(), ch); }, 20000)) << "session channel " << ch << "\n"
                                                                                    << cameraLog();
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
}

// A viewer killed while the service is sending to it, then the camera killed
// while another viewer watches: the service goes on answering.
TEST_F(LiveViewersE2E, ServiceOutlivesAKilledViewerAndAKilledCamera)
{
    connect(2);

    // A viewer that stops reading: the service's sends to it back up.
    SpawnOptions v;
    v.argv = {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53892/stream",
              R"([{"send":"{\"dev_id\":\"cam\",\"channel\":\"1\"}"},{"pause":true},{"wait":60000}])"};
    v.env = {"NODE_PATH=/usr/share/nodejs"};
    v.stdout_path = v.stderr_path = dir.File("stalled.out");
    Subprocess *stalled = g->Spawn(1, v);
    ASSERT_NE(stalled, nullptr);
    // Bytes the service has queued for the viewer: once its receive buffer
    // is full, they pile up on the service's side of the connection.
    auto queued = [&] { return svctest::SendQueueBytes(*g, 1, 53892); };
    ASSERT_TRUE(WaitFor([&] { return queued() > 16384; }, 40000)) << ReadFile(dir.File("stalled.out")) << "\n"
                                                                  << cameraLog();
    stalled->Kill(SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return StreamStopped(cameraLog(), 0); }, 20000)) << cameraLog();
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));

    // Another channel streams; the camera dies under it.
    Subprocess *watcher = viewer(2, "text", 1000000, 60000, "watcher.out");
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(WaitFor([&] { return NodeMessages(ReadFile(dir.File("watcher.out"))).size() >= 20; }, 30000))
        << ReadFile(dir.File("watcher.out"));
    camera->Kill(SIGKILL);
    // Nothing tells the service: its stream stalls until the session times
    // out. It answers meanwhile, also once that viewer has gone too.
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
    watcher->Kill(SIGKILL);
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
}

// A viewer that stops reading (its process stopped) while
// the same channel is recorded and another channel of the camera is watched: the
// recording gets every frame as it comes, the other viewer every frame, the
// stalled viewer loses video up to a key frame and starts again with it when
// it reads again, and what waits for it stays bounded.
TEST_F(LiveViewersBusyE2E, AStalledViewerHoldsUpNeitherTheRecordingNorTheOtherChannel)
{
    connect(2);
    const std::string recFolder = dir.File("rec");
    ASSERT_EQ(mkdir(recFolder.c_str(), 0755), 0);
    EXPECT_TRUE(Contains(post("/recordconfig", "{\"savepath\":\"" + recFolder + "\"}"), "\"error\":\t0"));

    Subprocess *stalled = viewer(1, "text", 100000000, 120000, "stalled.out");
    Subprocess *other = viewer(2, "raw", 100000000, 120000, "other.out");
    ASSERT_NE(stalled, nullptr);
    ASSERT_NE(other, nullptr);
    auto messages = [&](const char *file) { return NodeMessages(ReadFile(dir.File(file))).size(); };
    ASSERT_TRUE(WaitFor([&] { return messages("stalled.out") >= 50 && messages("other.out") >= 50; }, 30000))
        << ReadFile(dir.File("stalled.out")).substr(0, 500) << ReadFile(dir.File("service.out"));

    const std::string record = R"({"dev_id":"cam","channel":"1","stream_type":0,"action":)";
    EXPECT_TRUE(Contains(post("/record", record + "0}"), "\"error\":\t0"));
    auto recStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The stall lasts until the other channel, the same clip, shows that more
    // was sent than the stalled viewer's connection holds (its unread bytes
    // and the service's unsent ones, as the kernel counts them) and the
    // service's queue can take: the service must have dropped by then.
    auto videoFrames = [&](const char *file) {
        size_t n = 0;
        for (const Msg &m : NodeMessages(ReadFile(dir.File(file))))
            n += m.kind == "b" && m.head.rfind("00000001", 0) == 0;
        return n;
    };
    auto held = [&]() -> long {
        std::string out;
        g->Run(1, {"ss", "-tnHp", "state", "established", "( dport = :53892 )"}, &out, 10000);
        for (const std::string &line : cms::test::Lines(out)) {
            if (!Contains(line, "pid=" + std::to_string(stalled->pid()) + ",")) continue;
            long recvQ = 0, sendQ = 0;
            std::string local;
            if (!(std::istringstream(line) >> recvQ >> sendQ >> local)) return -1;
            std::string port = local.substr(local.rfind(':') + 1), service;
            g->Run(1, {"ss", "-tnH", "state", "established", "( sport = :53892 and dport = :" + port + " )"}, &service,
                   10000);
            long serviceRecvQ = 0, serviceSendQ = 0;
            if (!(std::istringstream(service) >> serviceRecvQ >> serviceSendQ)) return -1;
            return recvQ + serviceSendQ;
        }
        return -1;
    };
    const size_t kFrameBytes = 10000000 / 8 / 25;  // the busy clip's constant bit rate
    const size_t otherBeforeStall = videoFrames("other.out");
    ASSERT_EQ(kill(stalled->pid(), SIGSTOP), 0);
    long holds = -1;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(service->Running() && !service->Wait(0)) << "the service ended";
        holds = held();
        ASSERT_GE(holds, 0) << "the stalled viewer's connection is gone";
        if ((videoFrames("other.out") - otherBeforeStall) * kFrameBytes > (size_t)holds + (3u << 20)) break;
    }
    printf("stalled for %zu frames; the connection held %ld bytes\n", videoFrames("other.out") - otherBeforeStall,
           holds);
    ASSERT_EQ(kill(stalled->pid(), SIGCONT), 0);
    // What the camera sent on each of its channels during the stall, as the
    // other channel's viewer saw it.
    const size_t sentDuringStall = videoFrames("other.out") - otherBeforeStall;
    // The stalled viewer's video as runs of the camera's frames in order,
    // split where frames are missing.
    auto runs = [&] {
        std::vector<std::string> video;
        for (const Msg &m : NodeMessages(ReadFile(dir.File("stalled.out"))))
            if (m.kind == "b" && m.head.rfind("00000001", 0) == 0) video.push_back(m.sha1);
        std::vector<std::vector<size_t>> out;  // camera unit numbers
        for (const std::string &h : video) {
            size_t unit = std::find(clip.video.begin(), clip.video.end(), h) - clip.video.begin();
            if (out.empty() || unit != (out.back().back() + 1) % clip.video.size()) out.emplace_back();
            out.back().push_back(unit);
        }
        return out;
    };
    // The backlog drains, then live frames follow again.
    EXPECT_TRUE(WaitFor(
        [&] {
            auto r = runs();
            return r.size() >= 2 && r.back().size() >= 100;
        },
        40000));
    EXPECT_TRUE(Contains(post("/record", record + "1}"), "\"error\":\t0"));
    const double recSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - recStart).count();
    stalled->Kill(SIGKILL);
    other->Kill(SIGKILL);

    // The other channel: every frame, in order, at the camera's pace.
    CheckViewer("the other channel's viewer", NodeMessages(ReadFile(dir.File("other.out"))), clip);

    // The stalled viewer: frames of the camera in order up to the stall;
    // video was dropped then, and each run after a gap begins with a key
    // frame; it ends up watching live again.
    auto r = runs();
    ASSERT_GE(r.size(), 2u) << "no video was dropped for the stalled viewer";
    for (const auto &run : r) ASSERT_LT(run.front(), clip.video.size()) << "a payload that is none of the camera's";
    for (size_t k = 1; k < r.size(); ++k)
        EXPECT_TRUE(clip.key[r[k].front()]) << "run " << k << " begins with camera unit " << r[k].front();
    EXPECT_GE(r.back().size(), 100u);

    // What waited for it stayed under the queue's bound (and one frame).
    ASSERT_TRUE(WaitFor([&] { return Contains(serviceLog(), "viewer fell behind"); }, 20000));
    std::string log = serviceLog();
    size_t at = log.find("at most ", log.find("viewer fell behind"));
    ASSERT_NE(at, std::string::npos);
    printf("%s\n", log.substr(log.find("viewer fell behind"), at + 40 - log.find("viewer fell behind")).c_str());
    EXPECT_LE(std::stoull(log.substr(at + 8)), (2u << 20) + 200000u) << log.substr(at - 150, 200);

    // The recording: every frame the camera sent, in order, as they came.
    std::string avi;
    std::error_code ec;
    for (const auto &f : std::filesystem::directory_iterator(recFolder, ec)) avi = f.path().string();
    ASSERT_FALSE(avi.empty());
    avi_t *file = AVI_open_input_file(avi.c_str(), 1);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> recorded;
    std::vector<char> frame(1 << 20);
    int key = 0;
    for (long n; (n = AVI_read_frame(file, frame.data(), (long)frame.size(), &key)) > 0;)
        recorded.push_back(Sha1Hex(frame.data(), (size_t)n));
    AVI_close(file);
    size_t recFirst = 0;
    EXPECT_EQ(ContiguousRun(recorded, clip.video, &recFirst), "") << recorded.size() << " frames recorded";
    // The recording began before the stall and ended after it: it holds at
    // least what the camera sent meanwhile, however fast a loaded camera went.
    EXPECT_GE(recorded.size(), sentDuringStall) << recSeconds << " s recorded";
}

// Every video frame head says the SPS's size: the frame's lines for 1080i,
// the true size when the size fields sit behind escaped zero runs.
TEST_P(LiveViewersSizelessE2E, FrameHeadsCarryTheSizeOfTheSps)
{
    connect(1);
    Subprocess *v = viewer(1, "text", 60, 40000, "viewer.out");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->Wait(45000));
    const std::string out = ReadFile(dir.File("viewer.out"));
    std::vector<std::pair<long, long>> sizes;
    size_t video = 0;
    for (const Msg &m : NodeMessages(out)) {
        if (m.kind != "t" || (m.frametype != 1 && m.frametype != 2)) continue;
        ++video;
        if (std::find(sizes.begin(), sizes.end(), std::make_pair(m.width, m.height)) == sizes.end())
            sizes.emplace_back(m.width, m.height);
    }
    // Audio alone arrives when the size is not found: the video is dropped.
    EXPECT_GE(video, 5u) << out.substr(0, 2000);
    EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{{GetParam().width, GetParam().height}}));
}

INSTANTIATE_TEST_SUITE_P(Sps, LiveViewersSizelessE2E,
                         ::testing::Values(SizelessCase{"Interlaced1080", MakeInterlaced1080, 1920, 1088},
                                           SizelessCase{"SizeBehindEscapes", MakeEscapedSpsStream, 1280, 720}),
                         [](const ::testing::TestParamInfo<SizelessCase> &p) { return std::string(p.param.name); });

// A viewer that goes, a stop and the camera's end each end the threads they
// concern at once: every thread on the way is woken by its event and none
// sleeps a fixed time (a pause in the stop, a loop that looks again every
// so often). How long that takes is printed, not asserted: a loaded machine
// stretches it; the limits below only end a hang.
TEST_F(LiveViewersE2E, AStopACameraLossAndAViewerLossEndTheirThreadsAtOnce)
{
    connect(3);
    auto watch = [&](int ch) {
        std::string out = "watch" + std::to_string(ch) + ".out";
        Subprocess *v = viewer(ch, "text", 100000000, 120000, out);
        EXPECT_NE(v, nullptr);
        EXPECT_TRUE(WaitFor([&] { return NodeMessages(ReadFile(dir.File(out))).size() >= 20; }, 30000));
        EXPECT_TRUE(WaitFor([&] { return liveThreads() == 2 && sessionThreads() == 1; }, 10000))
            << liveThreads() << " " << sessionThreads();
        return v;
    };
    // The threads of the paths from a viewer, a stop or the camera to the
    // end of a channel's threads.
    const std::vector<std::string> path = {"http-worker", "ws-session", "live-video", "live-audio"};
    // Runs cause, waits until gone holds; answers the milliseconds it took.
    auto ends = [&](const char *what, const std::function<void()> &cause, const std::function<bool()> &gone) {
        SCOPED_TRACE(what);
        cms::test::TimerSleepWatch sleeps(service->pid(), path);
        EXPECT_TRUE(WaitFor([&] { return sleeps.Looks() > 0; }, 10000));
        const auto t0 = std::chrono::steady_clock::now();
        cause();
        EXPECT_TRUE(WaitFor(gone, 20000)) << liveThreads() << " live, " << sessionThreads() << " session threads";
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(sleeps.Stop(), std::vector<std::string>()) << "asleep on a timer on the way";
        return ms;
    };
    auto allGone = [&] { return liveThreads() == 0 && sessionThreads() == 0; };

    // The viewer goes: its session ends, the channel's stream stops.
    Subprocess *v1 = watch(1);
    const long viewerLoss = ends(
        "viewer loss", [&] { v1->Kill(SIGKILL); }, allGone);

    // The channel is stopped over HTTP.
    Subprocess *v2 = watch(2);
    std::string stopped;
    const long stop = ends(
        "stop", [&] { stopped = post("/preview", R"({"dev_id":"cam","channel":"2","action":0,"param":0})"); }, allGone);
    EXPECT_TRUE(Contains(stopped, "\"error\":\t0")) << stopped;
    v2->Kill(SIGKILL);

    // The camera ends and closes its sessions.
    watch(3);
    const long cameraLoss = ends(
        "camera loss", [&] { ASSERT_EQ(kill(camera->pid(), SIGTERM), 0); }, [&] { return liveThreads() == 0; });

    printf("threads ended: viewer loss %ld ms, stop %ld ms (curl included), camera loss %ld ms\n", viewerLoss, stop,
           cameraLoss);
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
}

}  // namespace
