// A real browser on the live server: headless Chromium opens /stream, attaches
// a device channel through the live stream device, and a live client pushes
// H.264 access units of a clip made here plus G.711A audio into the session.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "LiveStreamClient.h"
#include "WSServer.h"
#include "WSSession.h"
#include "XWebSocketSvr.h"
#include "browser_support.h"
#include "cjson/cJSON.h"
#include "sha1.h"

using namespace browsertest;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 25;
constexpr int kClipFrames = 100;     // 4 s
constexpr int kGop = 25;             // a key frame every second
constexpr int kFirstPushed = 10;     // mid-GOP: the viewer joins a running stream
constexpr size_t kAudioChunk = 320;  // 40 ms of 8 kHz A-law

struct Frame {
    uint32_t type;  // P2P frame kind
    std::vector<uint8_t> data;
    uint64_t stampMs;
};

std::string sha1Hex(const std::vector<uint8_t> &d)
{
    uint8_t dig[20];
    sha1(dig, d.data(), d.size());
    char out[41];
    for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02x", dig[i]);
    return out;
}

// Splits an Annex B stream into access units, each NAL unit behind a 4-byte
// start code. A unit ends before a parameter set, SEI or delimiter that follows
// a slice, or before a slice that starts a new picture (first_mb_in_slice 0).
std::vector<std::vector<uint8_t>> accessUnits(const std::string &es, std::vector<bool> *key, std::vector<bool> *withSps)
{
    std::vector<std::pair<size_t, size_t>> nals;  // offset, length
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= es.size()) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;  // a 4-byte start code's zero (or trailing zeros)
                nals.emplace_back(start, end - start);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < es.size()) nals.emplace_back(start, es.size() - start);

    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> cur;
    bool curVcl = false, curKey = false, curSps = false;
    auto flush = [&] {
        if (!cur.empty()) {
            aus.push_back(cur);
            key->push_back(curKey);
            withSps->push_back(curSps);
        }
        cur.clear();
        curVcl = curKey = curSps = false;
    };
    for (auto [off, len] : nals) {
        if (len == 0) continue;
        int type = es[off] & 0x1F;
        bool vcl = type == 1 || type == 5;
        bool newPicture = vcl && len > 1 && (es[off + 1] & 0x80);
        if (curVcl && (!vcl || newPicture)) flush();
        cur.insert(cur.end(), {0, 0, 0, 1});
        cur.insert(cur.end(), es.begin() + (long)off, es.begin() + (long)(off + len));
        curVcl = curVcl || vcl;
        curKey = curKey || type == 5;
        curSps = curSps || type == 7;
    }
    flush();
    return aus;
}

struct PushingClient : LiveStreamClient {
    int SetWebSocketHandle(void *s) override
    {
        session = static_cast<WSSession *>(s);
        return 0;
    }
    int liveStreamRequire(bool start) override
    {
        if (start) ++starts;
        return 0;
    }
    void SetRecordId(int) override {}

    std::atomic<WSSession *> session{nullptr};
    std::atomic<int> starts{0};
};

struct OneClientFinder : LiveStreamClientFinder {
    LiveStreamClient *FindLiveClient(const char *devId, int channel, int stream) override
    {
        // Only the main stream of channel 1 (0-based 0) of this device runs.
        if (std::string(devId) == "UID-BROWSER" && channel == 0 && stream == 0) return client;
        return nullptr;
    }
    LiveStreamClient *client = nullptr;
};

// One message the page recorded.
struct PageMsg {
    std::string kind;  // "t" header, "b" payload
    double at = 0;     // ms since the page started
    double ticket = -1;
    long frametype = -1, framesize = -1, fps = -1, width = -1, height = -1, len = -1;
    std::string enc, head, sha1, bad;
};

struct PageResult {
    bool parsed = false;
    bool opened = false;
    std::string why, errors;
    std::vector<PageMsg> msgs;
};

PageResult parseResult(const std::string &body)
{
    PageResult r;
    cJSON *j = cJSON_Parse(body.c_str());
    if (!j) return r;
    r.parsed = true;
    auto str = [](const cJSON *o, const char *k) {
        const cJSON *it = cJSON_GetObjectItemCaseSensitive(o, k);
        return cJSON_IsString(it) ? std::string(it->valuestring) : std::string();
    };
    auto num = [](const cJSON *o, const char *k, double dflt) {
        const cJSON *it = cJSON_GetObjectItemCaseSensitive(o, k);
        return cJSON_IsNumber(it) ? it->valuedouble : dflt;
    };
    r.opened = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "opened"));
    r.why = str(j, "why");
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(j, "errors"))
    {
        if (cJSON_IsString(e)) r.errors += std::string(e->valuestring) + "; ";
    }
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(j, "msgs"))
    {
        PageMsg p;
        p.kind = str(m, "kind");
        p.at = num(m, "at", 0);
        p.ticket = num(m, "ticket", -1);
        p.frametype = (long)num(m, "frametype", -1);
        p.framesize = (long)num(m, "framesize", -1);
        p.fps = (long)num(m, "fps", -1);
        p.width = (long)num(m, "width", -1);
        p.height = (long)num(m, "height", -1);
        p.len = (long)num(m, "len", -1);
        p.enc = str(m, "enc");
        p.head = str(m, "head");
        p.sha1 = str(m, "sha1");
        p.bad = str(m, "bad");
        r.msgs.push_back(p);
    }
    cJSON_Delete(j);
    return r;
}

class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/mirelo-browser-XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

TEST(LiveStreamInBrowser, PushedFramesArriveWholeInOrderAndPaced)
{
    std::string chromium = findChromium();
    if (chromium.empty()) {
        if (getenv("CI")) FAIL() << "chromium is not installed; the browser test must run in CI";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }

    // The clip: key frames every second, each with its SPS and PPS.
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::string log = tmp.path + "/ffmpeg.log";
    std::string clip = tmp.path + "/clip.h264", audio = tmp.path + "/clip.alaw";
    ASSERT_EQ(runTool({"ffmpeg",
                       "-nostdin",
                       "-v",
                       "error",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc=size=320x240:rate=25",
                       "-frames:v",
                       std::to_string(kClipFrames),
                       "-c:v",
                       "libx264",
                       "-pix_fmt",
                       "yuv420p",
                       "-g",
                       std::to_string(kGop),
                       "-bf",
                       "0",
                       "-x264-params",
                       "repeat-headers=1:scenecut=0",
                       "-f",
                       "h264",
                       clip},
                      log),
              0)
        << readFile(log);
    ASSERT_EQ(runTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "anoisesrc=r=8000:d=4:c=white:a=0.3:seed=7", "-c:a", "pcm_alaw", "-f", "alaw", audio},
                      log),
              0)
        << readFile(log);
    std::vector<bool> key, withSps;
    auto aus = accessUnits(readFile(clip), &key, &withSps);
    ASSERT_EQ(aus.size(), (size_t)kClipFrames);
    for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ((bool)key[i], i % kGop == 0) << "access unit " << i;
    for (size_t i = 0; i < aus.size(); i += kGop) ASSERT_TRUE(withSps[i]) << "key frame " << i << " has no SPS";
    std::string pcm = readFile(audio);
    ASSERT_GE(pcm.size(), kClipFrames * kAudioChunk);

    // What the push sends, and what the viewer should get: the video before
    // the first key frame has no known picture size and is dropped.
    std::vector<Frame> pushed, expected;
    for (int i = kFirstPushed; i < kClipFrames; ++i) {
        uint64_t stamp = 1000 + (uint64_t)i * 40;
        Frame v{key[i] ? 1u : 2u, aus[i], stamp};
        Frame a{
            0u,
            std::vector<uint8_t>(pcm.begin() + (long)(i * kAudioChunk), pcm.begin() + (long)((i + 1) * kAudioChunk)),
            stamp};
        pushed.push_back(v);
        pushed.push_back(a);
        if (i >= kGop) expected.push_back(v);
        expected.push_back(a);
    }

    PushingClient client;
    OneClientFinder finder;
    finder.client = &client;
    ServiceSettings settings;
    XWebSocketSvr svr(nullptr, 0, 0, settings);
    WSServer *live = svr.startPreview(&finder);
    ASSERT_NE(live, nullptr);
    ASSERT_NE(live->Port(), 0u);

    PageServer pages(readFile(STREAM_PAGE));
    ASSERT_NE(pages.port(), 0u);
    std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/?ws=" + std::to_string(live->Port()) +
                      "&dev=UID-BROWSER&channel=1&messages=" + std::to_string(2 * expected.size());
    ChromiumRun browser(chromium, url);
    ASSERT_TRUE(browser.started());

    // The page attaches; the live client then pushes in real time, as a
    // device stream would arrive: a video and an audio frame every 40 ms.
    // The video names no picture size: the session reads it from the SPS.
    int64_t end = nowMs() + 45000;
    while (client.starts.load() == 0 && nowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(client.starts.load(), 1) << "the page never attached\n" << browser.logTail();
    WSSession *session = client.session.load();
    ASSERT_NE(session, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (size_t k = 0; k < pushed.size(); k += 2) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(1000 / kFps);
        const Frame &v = pushed[k];
        const Frame &a = pushed[k + 1];
        ASSERT_EQ(session->do_WSOnStream(v.data.data(), (uint32_t)v.data.size(), v.type, v.stampMs, kFps, 0, 0, "H264",
                                         kFps, 0, 0, "UNKNOWN"),
                  0)
            << "video push " << k / 2;
        ASSERT_EQ(session->do_WSOnStream(a.data.data(), (uint32_t)a.data.size(), 0, a.stampMs, 0, 0, 0, "H264", 8000,
                                         16, 1, "G711A"),
                  0)
            << "audio push " << k / 2;
    }

    std::string body = pages.waitResult(45000);
    ASSERT_FALSE(body.empty()) << "the page posted no result\n" << browser.logTail();

    // Once the viewer has gone, the live client's pushes fail, so it can let go.
    browser.stop();
    const Frame &a = pushed.back();
    int sent = 0;
    end = nowMs() + 10000;
    while (nowMs() < end && (sent = session->do_WSOnStream(a.data.data(), (uint32_t)a.data.size(), 0, a.stampMs, 0, 0,
                                                           0, "H264", 8000, 16, 1, "G711A")) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(sent, -1);
    PageResult r = parseResult(body);
    ASSERT_TRUE(r.parsed) << body.substr(0, 500);
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.why, "complete") << r.errors;
    EXPECT_EQ(r.errors, "");

    // Header and payload pairs, in push order, each whole.
    ASSERT_EQ(r.msgs.size(), 2 * expected.size()) << r.why << " " << r.errors;
    std::vector<std::string> faults;  // the first few frames that differ
    for (size_t k = 0; k < expected.size() && faults.size() < 5; ++k) {
        const Frame &f = expected[k];
        const PageMsg &h = r.msgs[2 * k];
        const PageMsg &b = r.msgs[2 * k + 1];
        bool audio = f.type == 0;
        std::string want = sha1Hex(f.data);
        std::ostringstream got;
        got << "kinds " << h.kind << b.kind << h.bad << ", type " << h.frametype << ", framesize " << h.framesize
            << ", binary " << b.len << ", ticket " << (uint64_t)h.ticket << ", " << h.enc << " " << h.fps << " "
            << h.width << "x" << h.height << ", starts " << b.head << ", sha1 " << b.sha1;
        bool ok = h.kind == "t" && b.kind == "b" && h.framesize == b.len && b.len == (long)f.data.size() &&
                  b.sha1 == want && h.frametype == (long)f.type && h.ticket == (double)f.stampMs * 1000;
        if (audio)
            ok = ok && h.enc == "G711A" && h.fps == 8000 && h.width == 16 && h.height == 1;
        else
            ok = ok && h.enc == "H264" && h.fps == kFps && h.width == kWidth && h.height == kHeight &&
                 b.head.rfind("00000001", 0) == 0;
        if (!ok)
            faults.push_back("frame " + std::to_string(k) + " (type " + std::to_string(f.type) + ", " +
                             std::to_string(f.data.size()) + " bytes, sha1 " + want + ", stamp " +
                             std::to_string(f.stampMs) + "): " + got.str());
    }
    for (const std::string &fault : faults) ADD_FAILURE() << fault;

    // The viewer starts on a key frame with the stream's size, and the video
    // comes at about the device's pace.
    std::vector<const PageMsg *> video;
    std::string firstPayload;
    for (size_t k = 0; k + 1 < r.msgs.size(); k += 2)
        if (r.msgs[k].frametype == 1 || r.msgs[k].frametype == 2) {
            if (video.empty()) firstPayload = r.msgs[k + 1].head;
            video.push_back(&r.msgs[k]);
        }
    ASSERT_EQ(video.size(), (size_t)(kClipFrames - kGop));
    EXPECT_EQ(video.front()->frametype, 1);
    EXPECT_EQ(video.front()->width, kWidth);
    EXPECT_EQ(video.front()->height, kHeight);
    EXPECT_EQ(firstPayload, "0000000167");  // starts with its SPS
    double stampSpan = (video.back()->ticket - video.front()->ticket) / 1e6;
    EXPECT_NEAR((double)(video.size() - 1) / stampSpan, (double)kFps, 0.01);
    double arrivalSpan = (video.back()->at - video.front()->at) / 1000;
    ASSERT_GT(arrivalSpan, 0);
    double arrivalFps = (double)(video.size() - 1) / arrivalSpan;
    EXPECT_GT(arrivalFps, 8.0) << "span " << arrivalSpan << " s";
    EXPECT_LT(arrivalFps, 80.0) << "span " << arrivalSpan << " s";
}

}  // namespace
