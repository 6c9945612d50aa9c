// The plug-in's stream clients, loaded as a host loads them, against a
// scripted stand-in of the service's stream server: pictures decoded into
// the host's buffers and checked against ffmpeg's own decode, audio
// payloads, captures, fish-eye crops, the host's hold on the output buffer,
// buffer changes, the pool, and every way a session can fail.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_recorder.h"
#include "media_fixture.h"
#include "plugin_loader.h"
#include "scripted_service.h"

using namespace orvane_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 320, kH = 240, kFrames = 50;
constexpr size_t kAudioBytes = 320;
const char kRequest[] = "{\"dev_id\":\"cam\",\"channel\":\"1\"}";

Bytes AudioPayload(int k)
{
    Bytes b(kAudioBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0xD5 ^ (i + size_t(k)));
    return b;
}

long MsSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class LiveStream : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new cms::test::TempDir;
        clip_ = new Clip;
        small_ = new Clip;
        ASSERT_TRUE(MakeClip(dir_->path(), kW, kH, kFrames, 25, *clip_));
        ASSERT_TRUE(MakeClip(dir_->path(), 160, 120, 25, 25, *small_, "small"));
    }
    static void TearDownTestSuite()
    {
        delete small_;
        delete clip_;
        delete dir_;
    }

    void SetUp() override
    {
        ASSERT_NE(clip_, nullptr);
        Recorder::Get().Clear();
        ASSERT_TRUE(plugin.Load(ORVANE_LIBRARY, with_codec ? SONVIX_LIBRARY : "")) << dlerror();
    }

    void Init(const std::string &remote_port = "")
    {
        plugin.Init("127.0.0.1", service.ws_port_text().c_str(),
                    remote_port.empty() ? service.ws_port_text().c_str() : remote_port.c_str(), &Recorder::OnStatus,
                    &Recorder::OnDecode, &Recorder::OnAudio, &Recorder::OnCapture);
    }

    // Sends units [from, to) of the clip, each after its header, with an
    // audio frame behind each; false when the peer has gone.
    static bool SendUnits(WsConn &c, int from, int to, int pace_ms = 0, const Clip *clip = nullptr)
    {
        if (!clip) clip = clip_;
        for (int k = from; k < to; ++k) {
            const int type = clip->key[size_t(k)] ? 1 : 2;
            if (!c.SendMedia(type, clip->units[size_t(k)], "H264", clip->width, clip->height)) return false;
            if (!c.SendMedia(0, AudioPayload(k), "G711A", 16, 1)) return false;
            if (pace_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
        }
        return true;
    }

    // Waits for the first status of user's session (the end notice the
    // script sends last), stops the stream and waits for its end.
    bool StopAfterFirstStatus(OrvaneHandle h, int user)
    {
        auto &rec = Recorder::Get();
        const bool told = rec.WaitFor([&] { return !rec.Statuses(user).empty(); }, 60000);
        plugin.StopStream(h);
        return Ended(user) && told;
    }

    // Waits for the session of user to end (status 1).
    bool Ended(int user, int ms = 20000)
    {
        return Recorder::Get().WaitFor(
            [&] {
                for (int s : Recorder::Get().Statuses(user))
                    if (s == ORVANE_STATUS_ENDED) return true;
                return false;
            },
            ms);
    }

    bool with_codec = true;
    Plugin plugin;
    ScriptedService service;
    static cms::test::TempDir *dir_;
    static Clip *clip_;
    static Clip *small_;
};

cms::test::TempDir *LiveStream::dir_ = nullptr;
Clip *LiveStream::clip_ = nullptr;
Clip *LiveStream::small_ = nullptr;

class LiveStreamWithoutCodec : public LiveStream {
protected:
    LiveStreamWithoutCodec() { with_codec = false; }
};

TEST_F(LiveStream, PicturesAudioAndStatusReachTheHost)
{
    std::atomic<int> conns{0};
    std::mutex mu;
    std::vector<std::string> heads, firsts;
    service.SetScript([&](WsConn &c) {
        ++conns;
        if (!c.Handshake()) return;
        const std::string first = c.ReadFirstMessage();
        {
            std::lock_guard<std::mutex> lock(mu);
            heads.push_back(c.request_head());
            firsts.push_back(first);
        }
        // A binary frame before any video header is dropped, audio too.
        c.SendBinary(AudioPayload(999));
        SendUnits(c, 0, kFrames);
        // The end of a recording: status 4, and its notice is no audio.
        const std::string end("BackPlayEnd", 12);
        c.SendMedia(4, Bytes(end.begin(), end.end()), "BackPla", 0, 0);
        c.WaitPeerClosed(20000);
    });
    Init();

    // One stream at picture size, one scaled to a canvas.
    GuardedBuffer full(size_t(kW) * kH * 4), small(160 * 120 * 4), audio0(kAudioBytes), audio1(kAudioBytes);
    Recorder::Get().SetBuffers(1, {full.data(), nullptr, nullptr, audio0.data()});
    Recorder::Get().SetBuffers(2, {small.data(), nullptr, nullptr, audio1.data()});
    const OrvaneHandle a = plugin.Stream(0, 0, 0, kRequest, full.data(), audio0.data(), nullptr, 0, 1);
    const OrvaneHandle b = plugin.Stream(0, 160, 120, kRequest, small.data(), audio1.data(), nullptr, 1, 2);
    // A recorded stream goes to the remote-play port and route.
    const OrvaneHandle r = plugin.Stream(1, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 3);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);

    auto &rec = Recorder::Get();
    for (int user : {1, 2}) {
        ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(user).empty(); }, 30000)) << user;
        EXPECT_EQ(rec.Statuses(user), std::vector<int>{ORVANE_STATUS_RECORDING_END}) << user;
        ASSERT_EQ(rec.Count(user, Event::kDecode), size_t(kFrames)) << user;
    }
    plugin.StopStream(a);
    plugin.StopStream(b);
    plugin.StopStream(r);
    ASSERT_TRUE(Ended(1));
    ASSERT_TRUE(Ended(2));
    ASSERT_TRUE(Ended(3));
    EXPECT_EQ(rec.Statuses(1), (std::vector<int>{ORVANE_STATUS_RECORDING_END, ORVANE_STATUS_ENDED}));

    // The service saw the upgrades and the host's request as one unmasked
    // binary frame ending in a NUL.
    ASSERT_EQ(heads.size(), 3u);
    size_t live = 0, recorded = 0;
    for (const std::string &head : heads) {
        live += head.rfind("GET /stream HTTP/1.1\r\n", 0) == 0;
        recorded += head.rfind("GET /remoteplay HTTP/1.1\r\n", 0) == 0;
        EXPECT_NE(head.find("Host: 127.0.0.1:" + service.ws_port_text() + "\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(std::make_pair(live, recorded), std::make_pair(size_t(2), size_t(1)));
    for (const std::string &first : firsts) EXPECT_EQ(first, std::string(kRequest) + '\0');

    // Every unit became its picture: at picture size as ffmpeg decodes it.
    const auto pictures = rec.Events(1, Event::kDecode);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Event &e = pictures[i];
        EXPECT_EQ(e.handle, a);
        ASSERT_EQ(std::vector<int>({e.a, e.b, e.c, e.d, e.e}), std::vector<int>({kW, kH, kW, kH, 0})) << i;
        EXPECT_GT(Psnr(e.data.data(), clip_->rgba[i].data(), size_t(kW) * kH), 40.0) << "picture " << i;
    }
    // Scaled to the canvas; the picture size and play mode are passed on.
    Clip scaled;
    ASSERT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip_->path, "-vf",
                                     "scale=160:120:flags=bicubic", "-f", "rawvideo", "-pix_fmt", "rgba",
                                     dir_->File("small.rgba")}),
              0);
    const std::string ref = cms::test::ReadFile(dir_->File("small.rgba"));
    const auto scaled_pictures = rec.Events(2, Event::kDecode);
    for (size_t i = 0; i < scaled_pictures.size(); ++i) {
        const Event &e = scaled_pictures[i];
        ASSERT_EQ(std::vector<int>({e.a, e.b, e.c, e.d, e.e}), std::vector<int>({160, 120, kW, kH, 1})) << i;
        const auto *r = reinterpret_cast<const uint8_t *>(ref.data()) + i * 160 * 120 * 4;
        EXPECT_GT(Psnr(e.data.data(), r, 160 * 120), 30.0) << "picture " << i;
    }
    // Audio: each payload as sent, format values 0, the end notice not among them.
    const auto sounds = rec.Events(1, Event::kAudio);
    ASSERT_EQ(sounds.size(), size_t(kFrames));
    for (size_t k = 0; k < sounds.size(); ++k) {
        EXPECT_EQ(std::vector<int>({sounds[k].a, sounds[k].b, sounds[k].c, sounds[k].d}),
                  std::vector<int>({0, 0, 0, int(kAudioBytes)}));
        EXPECT_EQ(sounds[k].data, AudioPayload(int(k))) << k;
    }
}

// Each row is one session that fails in its own way.
TEST_F(LiveStream, FailedSessionsReportTheErrorThenEnd)
{
    struct Row {
        const char *what;
        std::function<void(WsConn &)> script;
        int error;  // expected before status 1; 0: none; -1: any error
    };
    const std::vector<Row> rows = {
        {"handshake without its blank line", [](WsConn &c) { c.Handshake(false), c.WaitPeerClosed(15000); }, ETIMEDOUT},
        {"reset in the middle of a payload",
         [](WsConn &c) {
             c.Handshake();
             c.ReadFirstMessage();
             SendUnits(c, 0, 3);
             c.SendText(MediaHeader(2, 1000, "H264", kW, kH));
             const uint8_t head[4] = {0x82, 126, 0x03, 0xE8};
             c.SendRaw(head, 4);
             const Bytes half(500, 0x42);
             c.SendRaw(half.data(), half.size());
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             c.Reset();
         },
         ECONNRESET},
        {"payload above the 10 MiB cap",
         [](WsConn &c) {
             c.Handshake();
             c.ReadFirstMessage();
             const uint8_t head[10] = {0x82, 127, 0, 0, 0, 0, 0, 0xA0, 0x00, 0x01};
             c.SendRaw(head, sizeof head);
             c.WaitPeerClosed(10000);
         },
         EMSGSIZE},
        {"close frame", [](WsConn &c) { c.Handshake(), c.ReadFirstMessage(), c.SendFrame(8, "", 0); }, 0},
        {"ping frame", [](WsConn &c) { c.Handshake(), c.ReadFirstMessage(), c.SendFrame(9, "x", 1); }, 0},
        // The first message goes to a peer that has already reset: no SIGPIPE.
        {"reset right after the handshake", [](WsConn &c) { c.Handshake(), c.Reset(); }, -1},
    };
    std::atomic<size_t> next{0};
    service.SetScript([&](WsConn &c) {
        const size_t row = next++;
        if (row < rows.size()) rows[row].script(c);
    });
    Init();
    auto &rec = Recorder::Get();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const int user = 10 + int(i);
        const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, user);
        ASSERT_NE(h, 0);
        ASSERT_TRUE(Ended(user));
        const std::vector<int> st = rec.Statuses(user);
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.back(), ORVANE_STATUS_ENDED);
        if (rows[i].error == 0) {
            EXPECT_EQ(st.size(), 1u);
        } else {
            ASSERT_EQ(st.size(), 2u);
            if (rows[i].error > 0) {
                EXPECT_EQ(st[0], rows[i].error) << strerror(st[0]);
            } else {
                EXPECT_NE(st[0], 0);
            }
        }
        // Sessions run one after the other on the same pooled client.
        EXPECT_EQ(rec.Events(user, Event::kStatus).front().handle, rec.Events(10, Event::kStatus).front().handle);
    }
}

TEST_F(LiveStream, ServiceDownAndStopDuringConnect)
{
    // A listener whose backlog is full: a connect to it hangs.
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), len);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Init(std::to_string(ntohs(a.sin_port)));

    auto &rec = Recorder::Get();
    const OrvaneHandle h = plugin.Stream(1, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 20);
    ASSERT_NE(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(rec.Statuses(20).empty()) << "the connect did not hang";
    const auto t0 = Clock::now();
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(20));
    // Well inside the 20 s connect time-out.
    EXPECT_LT(MsSince(t0), 15000);
    EXPECT_EQ(rec.Statuses(20).back(), ORVANE_STATUS_ENDED);

    // A stop that lands before the client has begun to connect is not lost.
    const OrvaneHandle again = plugin.Stream(1, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 21);
    plugin.StopStream(again);
    ASSERT_TRUE(Ended(21));
    EXPECT_EQ(again, h);
    for (int f : fillers) close(f);
    close(lfd);

    // The service is down: the refusal, then the end, on the same pooled client.
    const OrvaneHandle down = plugin.Stream(1, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 22);
    ASSERT_TRUE(Ended(22));
    EXPECT_EQ(down, h);
    EXPECT_EQ(rec.Statuses(22), (std::vector<int>{ECONNREFUSED, ORVANE_STATUS_ENDED}));
}

// A host stop that cuts a payload read short ends the session quietly: the
// read's failure is the stop itself, so only status 1 is reported.
TEST_F(LiveStream, StopDuringAPayloadReadReportsOnlyTheEnd)
{
    // Shared, not a local: the script thread outlives the test body.
    auto release = std::make_shared<std::atomic<bool>>(false);
    service.SetScript([release](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        const uint8_t head[4] = {0x82, 126, 0x03, 0xE8};  // binary, 1000 bytes
        const uint8_t part[10] = {};
        c.SendRaw(head, sizeof head);
        c.SendRaw(part, sizeof part);
        for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    Init();
    auto &rec = Recorder::Get();
    const OrvaneHandle h = plugin.Stream(1, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 30);
    ASSERT_NE(h, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(30));
    *release = true;
    EXPECT_EQ(rec.Statuses(30), std::vector<int>{ORVANE_STATUS_ENDED});
}

// A header that is not JSON releases the decoder; the frames behind it are
// dropped until the next key frame's header makes a new one.
TEST_F(LiveStream, BrokenHeaderReleasesTheDecoderUntilTheNextKeyFrame)
{
    service.SetScript([](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 5);
        c.SendText("this is not JSON");
        c.SendBinary(clip_->units[5]);
        c.SendText("{\"Live\":{\"frameHead\":{\"frametype\":1,\"av\":{\"width\":\"wide\"}}}}");
        c.SendBinary(clip_->units[6]);
        SendUnits(c, 7, 25);  // no key frame among them: dropped
        SendUnits(c, 25, 30);
        c.SendMedia(4, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(size_t(kW) * kH * 4), audio(kAudioBytes);
    Recorder::Get().SetBuffers(1, {out.data(), nullptr, nullptr, audio.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, out.data(), audio.data(), nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty(); }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const auto pictures = rec.Events(1, Event::kDecode);
    std::vector<int> shown;
    for (const Event &e : pictures) {
        double psnr = 0;
        shown.push_back(BestMatch(*clip_, e.data, &psnr));
        EXPECT_GT(psnr, 40.0);
    }
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 25, 26, 27, 28, 29}));
    // Audio without a decoder is dropped too.
    EXPECT_EQ(rec.Count(1, Event::kAudio), 10u);
}

// OrvaneLockDec holds the decoder off the output buffer: nothing writes it
// until OrvaneUnLockDec, the host still hears of every frame, and the units
// that arrive meanwhile are decoded all the same, so the pictures after the
// hold are whole.
TEST_F(LiveStream, LockDecKeepsTheDecoderOffTheBuffer)
{
    std::atomic<bool> go_on{false};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 8, 2);
        for (int i = 0; i < 500 && !go_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 8, 25, 2);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(size_t(kW) * kH * 4);
    Recorder::Get().SetBuffers(1, {out.data(), nullptr, nullptr, nullptr, false});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, out.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 8, 30000));

    // Held while a stream of frames is being decoded.
    plugin.LockDec(h);
    std::memset(out.data(), 0x5A, out.size());
    go_on = true;
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 25, 30000));
    size_t changed = 0;
    for (size_t i = 0; i < out.size(); ++i) changed += out.data()[i] != 0x5A;
    EXPECT_EQ(changed, 0u) << "the buffer was written while the host held it";
    // Frames held off report the size of the last picture.
    for (const Event &e : rec.Events(1, Event::kDecode)) EXPECT_EQ(std::make_pair(e.a, e.b), std::make_pair(kW, kH));
    plugin.UnLockDec(h);

    // Many short holds against a busy decoder: none of them sees a write.
    std::atomic<bool> looping{true};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        for (int round = 0; looping && round < 200; ++round)
            if (!SendUnits(c, 0, kFrames)) return;
    });
    Recorder::Get().SetBuffers(2, {out.data(), nullptr, nullptr, nullptr, false});
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const OrvaneHandle busy = plugin.Stream(0, 0, 0, kRequest, out.data(), nullptr, nullptr, 0, 2);
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, 10, 30000));
    int held_off = 0;
    for (int k = 0; k < 40; ++k) {
        plugin.LockDec(busy);
        std::memset(out.data(), 0xA5, out.size());
        const size_t before = rec.Count(2, Event::kDecode);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        held_off += rec.Count(2, Event::kDecode) > before;
        size_t touched = 0;
        for (size_t i = 0; i < out.size(); ++i) touched += out.data()[i] != 0xA5;
        plugin.UnLockDec(busy);
        ASSERT_EQ(touched, 0u) << "hold " << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(held_off, 0) << "no frame arrived while the buffer was held";
    looping = false;
    plugin.StopStream(busy);
    ASSERT_TRUE(Ended(2));
}

TEST_F(LiveStream, PicturesAfterAHoldAreWhole)
{
    std::atomic<bool> go_on{false};
    std::atomic<int> step{0};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 5);
        for (int i = 0; i < 500 && !go_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 5, 15);
        for (int i = 0; i < 500 && step < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 15, 25);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(size_t(kW) * kH * 4);
    Recorder::Get().SetBuffers(1, {out.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, out.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 5, 30000));
    plugin.LockDec(h);
    go_on = true;
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 15, 30000));
    plugin.UnLockDec(h);
    step = 2;
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty(); }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), 25u);
    // Units 15 to 24 refer back to the ones decoded during the hold.
    for (size_t i = 15; i < 25; ++i)
        EXPECT_GT(Psnr(pictures[i].data.data(), clip_->rgba[i].data(), size_t(kW) * kH), 40.0) << i;
}

// Captures: nothing before CMSCaptureInit; after it each request gives one
// picture at picture size, and the display pictures stay those of ffmpeg
// (each unit decoded once).
TEST_F(LiveStream, CapturesUseThePictureOfTheirUnit)
{
    std::atomic<bool> go_on{false};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 3);
        for (int i = 0; i < 500 && !go_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 3, kFrames, 5);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(160 * 120 * 4), capture(size_t(kW) * kH * 4);
    Recorder::Get().SetBuffers(1, {out.data(), nullptr, capture.data()});
    const OrvaneHandle h = plugin.Stream(0, 160, 120, kRequest, out.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 3, 30000));
    plugin.CaptureImage(h);  // not enabled yet: ignored
    plugin.CaptureInit(h, capture.data());
    for (int i = 0; i < 3; ++i) plugin.CaptureImage(h);
    go_on = true;
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty(); }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));

    const auto captures = rec.Events(1, Event::kCapture);
    ASSERT_EQ(captures.size(), 3u);
    std::vector<int> matched;
    for (const Event &e : captures) {
        EXPECT_EQ(std::vector<int>({e.a, e.b, e.c}), std::vector<int>({1, kW, kH}));
        double psnr = 0;
        matched.push_back(BestMatch(*clip_, e.data, &psnr));
        EXPECT_GT(psnr, 40.0);
    }
    // The three frames after the requests, in order.
    EXPECT_EQ(matched, (std::vector<int>{3, 4, 5}));
    ASSERT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip_->path, "-vf",
                                     "scale=160:120:flags=bicubic", "-f", "rawvideo", "-pix_fmt", "rgba",
                                     dir_->File("small_capture.rgba")}),
              0);
    const std::string small = cms::test::ReadFile(dir_->File("small_capture.rgba"));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), size_t(kFrames));
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto *r = reinterpret_cast<const uint8_t *>(small.data()) + i * 160 * 120 * 4;
        EXPECT_GT(Psnr(pictures[i].data.data(), r, 160 * 120), 28.0) << "picture " << i;
    }
}

// A fish-eye description before the first video header sets the decoder's
// crop box; in cut mode only that box is decoded, into the cut buffer, and
// its size is reported as the canvas. Play mode 7 acts as 3.
TEST_F(LiveStream, CutModeDecodesTheFisheyeCircle)
{
    service.SetScript([](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        Bytes desc(56, 0);
        const int32_t circle[3] = {160, 120, 100};
        std::memcpy(desc.data() + 8, circle, sizeof circle);
        c.SendText(MediaHeader(15, desc.size(), "H264", 0, 0));
        c.SendBinary(desc);
        SendUnits(c, 0, 25);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(size_t(kW) * kH * 4), cut(200 * 200 * 4);
    Recorder::Get().SetBuffers(1, {out.data(), cut.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, out.data(), nullptr, cut.data(), 7, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty(); }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), 25u);
    std::vector<uint8_t> box(200 * 200 * 4);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Event &e = pictures[i];
        ASSERT_EQ(std::vector<int>({e.a, e.b, e.c, e.d, e.e}), std::vector<int>({200, 200, kW, kH, 7})) << i;
        // Left 60, top 20 of the picture.
        for (int y = 0; y < 200; ++y)
            std::memcpy(box.data() + y * 800, clip_->rgba[i].data() + ((20 + y) * kW + 60) * 4, 800);
        EXPECT_GT(Psnr(e.data.data(), box.data(), 200 * 200), 40.0) << "picture " << i;
    }
}

// Buffers and canvas sizes travel together: a host that swaps them all the
// time never sees a picture written past a buffer (each ends at a guard page).
TEST_F(LiveStream, ChangeSwapsCanvasAndBufferTogether)
{
    std::atomic<bool> looping{true};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        for (int round = 0; looping && round < 400; ++round)
            if (!SendUnits(c, 0, kFrames)) return;
    });
    Init();
    GuardedBuffer big(size_t(kW) * kH * 4), tiny(64 * 48 * 4);
    Recorder::Get().SetBuffers(1, {nullptr, nullptr, nullptr, nullptr, false});
    const OrvaneHandle h = plugin.Stream(0, kW, kH, kRequest, big.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 5, 30000));
    const auto t0 = Clock::now();
    for (int k = 0; MsSince(t0) < 1500; ++k) {
        if (k % 2)
            plugin.Change(h, kW, kH, big.data());
        else
            plugin.Change(h, 64, 48, tiny.data());
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    plugin.Change(h, 64, 48, tiny.data());
    const size_t seen = rec.Count(1, Event::kDecode);
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, seen + 5, 30000));
    looping = false;
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    size_t small = 0;
    for (const Event &e : rec.Events(1, Event::kDecode)) {
        const bool known = (e.a == kW && e.b == kH) || (e.a == 64 && e.b == 48);
        EXPECT_TRUE(known) << e.a << "x" << e.b;
        small += e.a == 64;
    }
    EXPECT_GT(small, 0u);
    const Event last = rec.Events(1, Event::kDecode).back();
    EXPECT_EQ(std::make_pair(last.a, last.b), std::make_pair(64, 48));
}

// With a canvas of 0 the output takes the picture size of the first picture
// and keeps it until OrvaneChange: a later, larger picture is scaled into the
// buffer the host made for the size it was told.
TEST_F(LiveStream, PictureSizeStaysTheReportedOneUntilChange)
{
    std::atomic<int> step{0};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 10, 0, small_);
        SendUnits(c, 0, 10);  // the decoder is made again at 320 x 240
        for (int i = 0; i < 1000 && step < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 10, 20);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer small(160 * 120 * 4), full(size_t(kW) * kH * 4);
    Recorder::Get().SetBuffers(1, {small.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, small.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 20, 30000));
    Recorder::Get().SetBuffers(1, {full.data()});
    plugin.Change(h, 0, 0, full.data());
    step = 1;
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.Statuses(1).empty(); }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), 30u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Event &e = pictures[i];
        const std::vector<int> expect = i < 10   ? std::vector<int>{160, 120, 160, 120}
                                        : i < 20 ? std::vector<int>{160, 120, kW, kH}
                                                 : std::vector<int>{kW, kH, kW, kH};
        EXPECT_EQ(std::vector<int>({e.a, e.b, e.c, e.d}), expect) << i;
    }
    EXPECT_GT(Psnr(pictures[5].data.data(), small_->rgba[5].data(), 160 * 120), 40.0);
    EXPECT_GT(Psnr(pictures[25].data.data(), clip_->rgba[15].data(), size_t(kW) * kH), 40.0);
}

// Sends units [from, to) of the clip under headers that announce width x
// height instead of the clip's size; false when the peer has gone.
bool SendAnnounced(WsConn &c, const Clip &clip, int from, int to, int width, int height)
{
    for (int k = from; k < to; ++k)
        if (!c.SendMedia(clip.key[size_t(k)] ? 1 : 2, clip.units[size_t(k)], "H264", width, height)) return false;
    return true;
}

// The announced picture size is the camera's word, relayed as it stands: it
// never makes a picture larger than the buffer the host set up. A canvas of
// 0 with a buffer for the largest picture written at picture size, and a
// canvas of the host's own.
TEST_F(LiveStream, AnnouncedSizesNeverOverrunTheOutputBuffer)
{
    constexpr int64_t kLimit = ORVANE_MAX_PICTURE_PIXELS;
    struct Case {
        const char *name;
        int announced_w, announced_h;
        int canvas_w, canvas_h;
    } cases[] = {
        {"a little over the largest picture", 3900, 2200, 0, 0},
        {"8000 x 8000", 8000, 8000, 0, 0},
        {"8000 x 8000 onto a canvas", 8000, 8000, kW, kH},
        {"a tall strip", 1000, 100000, 0, 0},
    };
    int user = 40;
    for (const Case &c : cases) {
        ++user;
        service.SetScript([&](WsConn &conn) {
            conn.Handshake();
            conn.ReadFirstMessage();
            SendAnnounced(conn, *clip_, 0, 5, c.announced_w, c.announced_h);
            conn.SendMedia(4, Bytes{1});
            conn.WaitPeerClosed(20000);
        });
        Init();
        const size_t bytes = c.canvas_w ? size_t(c.canvas_w) * c.canvas_h * 4 : size_t(kLimit) * 4;
        GuardedBuffer out(bytes);
        Recorder::Get().SetBuffers(user, {out.data(), nullptr, nullptr, nullptr, false});
        const OrvaneHandle h =
            plugin.Stream(0, c.canvas_w, c.canvas_h, kRequest, out.data(), nullptr, nullptr, 0, user);
        ASSERT_TRUE(StopAfterFirstStatus(h, user)) << c.name;
        auto &rec = Recorder::Get();
        const auto pictures = rec.Events(user, Event::kDecode);
        ASSERT_EQ(pictures.size(), 5u) << c.name;
        for (const Event &e : pictures) {
            // The picture size is passed on as announced.
            EXPECT_EQ(std::make_pair(e.c, e.d), std::make_pair(c.announced_w, c.announced_h)) << c.name;
            EXPECT_LE(int64_t(e.a) * e.b * 4, int64_t(bytes)) << c.name << ": " << e.a << "x" << e.b;
            if (c.canvas_w) {
                EXPECT_EQ(std::make_pair(e.a, e.b), std::make_pair(c.canvas_w, c.canvas_h)) << c.name;
            } else {
                // Scaled down into the limit, keeping the picture's shape.
                EXPECT_GT(int64_t(e.a) * e.b, kLimit * 99 / 100) << c.name << ": " << e.a << "x" << e.b;
                EXPECT_NEAR(double(e.a) / e.b, double(c.announced_w) / c.announced_h,
                            0.01 * c.announced_w / c.announced_h)
                    << c.name << ": " << e.a << "x" << e.b;
            }
        }
    }
}

// A host sizes the buffers it passes later (OrvaneChange with a canvas of 0,
// the capture buffer) from the picture size it was told. A larger size
// announced after that is scaled into them, not written past them.
TEST_F(LiveStream, LaterAnnouncedSizesFitTheBuffersTheHostMadeSince)
{
    std::atomic<bool> go_on{false};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendAnnounced(c, *small_, 0, 10, 160, 120);
        for (int i = 0; i < 2000 && !go_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendAnnounced(c, *clip_, 0, 10, kW, kH);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer first(160 * 120 * 4), later(160 * 120 * 4), capture(160 * 120 * 4);
    Recorder::Get().SetBuffers(1, {first.data(), nullptr, capture.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, first.data(), nullptr, nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 10, 30000));
    const Event told = rec.Events(1, Event::kDecode).back();
    ASSERT_EQ(std::make_pair(told.c, told.d), std::make_pair(160, 120));
    Recorder::Get().SetBuffers(1, {later.data(), nullptr, capture.data()});
    plugin.Change(h, 0, 0, later.data());
    plugin.CaptureInit(h, capture.data());
    plugin.CaptureImage(h);
    go_on = true;
    ASSERT_TRUE(StopAfterFirstStatus(h, 1));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), 20u);
    for (size_t i = 10; i < pictures.size(); ++i) {
        const Event &e = pictures[i];
        EXPECT_EQ(std::vector<int>({e.a, e.b, e.c, e.d}), std::vector<int>({160, 120, kW, kH})) << i;
    }
    const auto captures = rec.Events(1, Event::kCapture);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(std::vector<int>({captures[0].a, captures[0].b, captures[0].c}), std::vector<int>({1, 160, 120}));
}

// Audio payloads go into a buffer of one device audio frame: a larger one is
// dropped, and the stream goes on.
TEST_F(LiveStream, AudioLargerThanAnAudioFrameIsDropped)
{
    const std::vector<size_t> sizes = {320, ORVANE_MAX_AUDIO_PAYLOAD, ORVANE_MAX_AUDIO_PAYLOAD + 1, 200000, 1, 320};
    auto payload = [](size_t n, size_t k) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + k);
        return b;
    };
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        c.SendMedia(1, clip_->units[0], "H264", kW, kH);  // audio needs a decoder
        for (size_t k = 0; k < sizes.size(); ++k) c.SendMedia(0, payload(sizes[k], k), "G711A", 16, 1);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer audio(ORVANE_MAX_AUDIO_PAYLOAD);
    Recorder::Get().SetBuffers(1, {nullptr, nullptr, nullptr, audio.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, nullptr, audio.data(), nullptr, 0, 1);
    ASSERT_TRUE(StopAfterFirstStatus(h, 1));
    std::vector<int> got;
    for (const Event &e : Recorder::Get().Events(1, Event::kAudio)) {
        got.push_back(e.d);
        size_t k = 0;
        while (k < sizes.size() && (sizes[k] != size_t(e.d) || payload(sizes[k], k) != e.data)) ++k;
        EXPECT_LT(k, sizes.size()) << "payload of " << e.d << " bytes differs from what was sent";
    }
    EXPECT_EQ(got, (std::vector<int>{320, ORVANE_MAX_AUDIO_PAYLOAD, 1, 320}));
}

// The pool: handles, their reuse, the play mode, a second OrvaneInit, calls
// before OrvaneInit and after OrvaneUnInit.
TEST_F(LiveStream, PoolHandlesAndItsEnd)
{
    EXPECT_EQ(plugin.Stream(0, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 1), 0);
    EXPECT_EQ(plugin.Play(nullptr, "1", "2", "cam", 1, "2026-12-10", "10:00:00", "10:00:30", 0, 0, nullptr, nullptr, 0),
              0);
    plugin.StopStream(1);  // no plug-in yet: nothing happens
    plugin.UnInit();

    std::atomic<bool> looping{true};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        // Streams until the test is done with it: a session that ended by
        // itself would pass for one the stops touched (400 rounds, about
        // 40 s, were not always enough on a loaded machine).
        const auto until = Clock::now() + std::chrono::minutes(10);
        for (int round = 0; looping && round < 100000 && Clock::now() < until; ++round)
            if (!SendUnits(c, 0, kFrames, 2)) return;
    });
    Init();
    // A second initialisation keeps the first address and callbacks.
    plugin.Init("127.0.0.1", "1", "1", nullptr, nullptr, nullptr, nullptr);

    GuardedBuffer out1(160 * 120 * 4), out2(160 * 120 * 4);
    Recorder::Get().SetBuffers(1, {nullptr, nullptr, nullptr, nullptr, false});
    Recorder::Get().SetBuffers(2, {nullptr, nullptr, nullptr, nullptr, false});
    Recorder::Get().SetBuffers(3, {nullptr, nullptr, nullptr, nullptr, false});
    const OrvaneHandle a = plugin.Stream(0, 160, 120, kRequest, out1.data(), nullptr, nullptr, 0, 1);
    const OrvaneHandle b = plugin.Stream(0, 160, 120, kRequest, out2.data(), nullptr, nullptr, 1, 2);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitCount(1, Event::kDecode, 3, 30000));
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, 3, 30000));

    // Calls with a handle the pool does not know do nothing.
    for (OrvaneHandle bogus : {OrvaneHandle(0), a + 8, OrvaneHandle(0x1234)}) {
        plugin.StopStream(bogus);
        plugin.SetPlayMode(bogus, 2);
        plugin.LockDec(bogus);
    }
    // A mode outside 0..3 becomes 0.
    plugin.SetPlayMode(b, 7);
    size_t n = rec.Count(2, Event::kDecode);
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, n + 5, 30000));
    EXPECT_EQ(rec.Events(2, Event::kDecode).back().e, 0);
    plugin.SetPlayMode(b, 1);
    n = rec.Count(2, Event::kDecode);
    ASSERT_TRUE(rec.WaitCount(2, Event::kDecode, n + 5, 30000));
    EXPECT_EQ(rec.Events(2, Event::kDecode).back().e, 1);

    // A stopped stream's handle comes back for the next stream.
    plugin.StopStream(a);
    ASSERT_TRUE(Ended(1));
    EXPECT_EQ(rec.Statuses(1), std::vector<int>{ORVANE_STATUS_ENDED});
    const OrvaneHandle c = plugin.Stream(0, 160, 120, kRequest, out1.data(), nullptr, nullptr, 0, 3);
    EXPECT_EQ(c, a);
    ASSERT_TRUE(rec.WaitCount(3, Event::kDecode, 3, 30000));
    EXPECT_TRUE(rec.Statuses(2).empty()) << "the stops touched the other stream";

    // The end of the pool ends the running sessions too, and is final.
    plugin.UnInit();
    EXPECT_TRUE(Ended(2));
    EXPECT_TRUE(Ended(3));
    const size_t after = rec.Count(2, Event::kDecode) + rec.Count(3, Event::kDecode);
    looping = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.Count(2, Event::kDecode) + rec.Count(3, Event::kDecode), after);
    EXPECT_EQ(plugin.Stream(0, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 4), 0);
    plugin.StopStream(b);
    plugin.Init("127.0.0.1", service.ws_port_text().c_str(), service.ws_port_text().c_str(), &Recorder::OnStatus,
                &Recorder::OnDecode, &Recorder::OnAudio, &Recorder::OnCapture);
    EXPECT_EQ(plugin.Stream(0, 0, 0, kRequest, nullptr, nullptr, nullptr, 0, 4), 0);
    // The backwards player is not part of the pool.
    EXPECT_NE(plugin.Play(nullptr, service.http_port_text().c_str(), service.ws_port_text().c_str(), "cam", 1,
                          "2026-12-10", "10:00:00", "10:00:30", 0, 0, nullptr, nullptr, 0),
              0);
    plugin.Stop();
}

// Without the codec wrapper beside the plug-in, streams run and nothing is
// decoded (frames and audio are dropped); once it is put in place, the next
// video header loads it.
TEST_F(LiveStreamWithoutCodec, CodecLoadedOnceItAppears)
{
    std::atomic<int> step{0};
    service.SetScript([&](WsConn &c) {
        c.Handshake();
        c.ReadFirstMessage();
        SendUnits(c, 0, 25);
        c.SendMedia(4, Bytes{1});
        for (int i = 0; i < 1000 && step < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendUnits(c, 25, kFrames);
        c.SendMedia(4, Bytes{1});
        c.WaitPeerClosed(20000);
    });
    Init();
    GuardedBuffer out(size_t(kW) * kH * 4), audio(kAudioBytes);
    Recorder::Get().SetBuffers(1, {out.data(), nullptr, nullptr, audio.data()});
    const OrvaneHandle h = plugin.Stream(0, 0, 0, kRequest, out.data(), audio.data(), nullptr, 0, 1);
    auto &rec = Recorder::Get();
    ASSERT_TRUE(rec.WaitFor([&] { return rec.Statuses(1).size() == 1; }, 30000));
    EXPECT_EQ(rec.Count(1, Event::kDecode), 0u);
    EXPECT_EQ(rec.Count(1, Event::kAudio), 0u);

    ASSERT_TRUE(CopyFile(SONVIX_LIBRARY, plugin.dir.File("libsonvix.so")));
    step = 1;
    ASSERT_TRUE(rec.WaitFor([&] { return rec.Statuses(1).size() == 2; }, 30000));
    plugin.StopStream(h);
    ASSERT_TRUE(Ended(1));
    const auto pictures = rec.Events(1, Event::kDecode);
    ASSERT_EQ(pictures.size(), 25u);
    EXPECT_GT(Psnr(pictures[0].data.data(), clip_->rgba[25].data(), size_t(kW) * kH), 40.0);
    EXPECT_EQ(rec.Count(1, Event::kAudio), 25u);
}

}  // namespace
