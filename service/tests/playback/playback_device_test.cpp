// The playback stream device over a fake playback client whose writer fills
// real media buffers: attach and detach, pacing, frame heads, stalls, and a
// node ws client on /remoteplay of a real WebSocket server.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "CLog.h"
#include "MediaBuffer.h"
#include "PlayBackP2PDevice.h"
#include "WSServer.h"
#include "ws_test_support.h"

using namespace wstest;

namespace {

// A playback client as the device sees it: up to four channels, each with a
// media buffer, and a writer that fills them the way the client's frame
// callback does.
class FakePlayback : public PlaybackStreamSource {
public:
    explicit FakePlayback(std::vector<int> channels)
    {
        for (size_t i = 0; i < channels.size() && i < 4; ++i) {
            entries[i].deviceChannel = (uint32_t)channels[i];
            entries[i].buffer = InitMediaBuffer(kMediaBufferChannelSize);
            ++count;
        }
    }
    ~FakePlayback() override
    {
        for (PlaybackChannel &e : entries) ReleaseBuffer(e.buffer);
    }

    unsigned AddRef() override { return ++refs; }
    unsigned Release() override { return --refs; }
    int getPlayStatus() override { return status; }
    int getManualAction() override { return action; }
    int getPlayMode() override { return mode; }
    int getPlaySpeed() override { return speed; }

    PlaybackChannel *lockChannel(int ch) override
    {
        std::unique_lock<std::mutex> g(lock);
        for (int i = 0; i < count; ++i)
            if ((int)entries[i].deviceChannel == ch) {
                g.release();
                return &entries[i];
            }
        return nullptr;
    }
    void unlockChannel(PlaybackChannel *) override { lock.unlock(); }

    // Video and end frames carry (0, width, height, channels, progress) and
    // set the reported rate to 20; audio (0, sample width, sample rate,
    // channels, progress).
    void video(int ch, int type, uint64_t ts, const std::string &payload, const char *codec = "H264")
    {
        std::lock_guard<std::mutex> g(lock);
        PlaybackChannel *e = find(ch);
        ASSERT_EQ(WriteBuffer(e->buffer, (const uint8_t *)payload.data(), (unsigned)payload.size(), type, ts, 0, 704,
                              576, 1, 50, codec),
                  0);
        e->frameRate = 20;
    }
    void audio(int ch, uint64_t ts, const std::string &payload)
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(WriteBuffer(find(ch)->buffer, (const uint8_t *)payload.data(), (unsigned)payload.size(), 0, ts, 0, 16,
                              8000, 1, 50, "G711"),
                  0);
    }
    PlaybackChannel snapshot(int ch)
    {
        std::lock_guard<std::mutex> g(lock);
        return *find(ch);
    }

    std::atomic<unsigned> refs{1};
    std::atomic<int> status{1}, action{0}, mode{0}, speed{100};

private:
    PlaybackChannel *find(int ch)
    {
        for (int i = 0; i < count; ++i)
            if ((int)entries[i].deviceChannel == ch) return &entries[i];
        return nullptr;
    }
    std::mutex lock;
    PlaybackChannel entries[4];
    int count = 0;
};

class FakeFinder : public PlaybackClientFinder {
public:
    PlaybackStreamSource *FindPlayback(const char *devId, int channel, int recordId, int mode) override
    {
        std::lock_guard<std::mutex> g(lock);
        lookups.push_back({devId, channel, recordId, mode});
        auto it = clients.find(devId);
        if (it == clients.end()) return nullptr;
        it->second->AddRef();
        return it->second;
    }
    int SetWSHandleForMSG(void *handle) override
    {
        msgSession = handle;
        return -1;
    }
    void add(const std::string &devId, FakePlayback *p)
    {
        std::lock_guard<std::mutex> g(lock);
        clients[devId] = p;
    }
    size_t lookupCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return lookups.size();
    }

    struct Lookup {
        std::string devId;
        int channel, recordId, mode;
    };
    std::mutex lock;
    std::map<std::string, FakePlayback *> clients;
    std::vector<Lookup> lookups;
    std::atomic<void *> msgSession{nullptr};
};

StreamAttachContext remoteContext(const char *devId, void *session)
{
    return StreamAttachContext{STREAM_ATTACH_REMOTEPLAY, (void *)devId, session, nullptr};
}

class PlaybackDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/mirelo_play_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        g_pLog = new CLog((dir_ + "/play.log").c_str(), LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        server_.reset();
        device_.reset();
        delete g_pLog;
        g_pLog = nullptr;
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool logged(const std::string &text)
    {
        std::ifstream in(dir_ + "/play.log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str().find(text) != std::string::npos;
    }
    void serve()
    {
        ServiceSettings s;
        s.listenAddress = "127.0.0.1";
        server_ = std::make_unique<WSServer>(s);
        ASSERT_TRUE(server_->WSInit(device_.get(), 0));
        ASSERT_NE(server_->Port(), 0u);
    }
    std::string url(const std::string &path) { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + path; }

    std::string dir_;
    FakeFinder finder_;
    std::unique_ptr<PlayBackP2PDevice> device_ = std::make_unique<PlayBackP2PDevice>(&finder_);
    std::unique_ptr<WSServer> server_;
};

struct Pulled {
    int result;
    P2PFrameHead head;
    std::string payload;
};

Pulled pull(PlayBackP2PDevice &dev, void *stream)
{
    Pulled p{};
    uint8_t *data = nullptr;
    memset(&p.head, 0, sizeof p.head);
    p.result = dev.OnReadFrame(stream, &p.head, &data, WSSession::kPullLimit);
    if (p.result > 0) p.payload.assign((const char *)data, (size_t)p.result);
    return p;
}

// Pulls until a frame comes (bounded).
Pulled pullFrame(PlayBackP2PDevice &dev, void *stream)
{
    for (int i = 0; i < 400; ++i) {
        Pulled p = pull(dev, stream);
        if (p.result != 0) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Pulled{};
}

TEST_F(PlaybackDeviceTest, AttachFindsThePlayAndDetachGivesEverythingBack)
{
    FakePlayback play({0, 2});
    finder_.add("UID-P", &play);
    PlayBackP2PDevice &dev = *device_;
    WSSession sessionA, sessionB;  // never started: only their identity counts

    // Routing by context: none, message socket, live kind, local play.
    EXPECT_EQ(dev.OnAttachStream(nullptr, 1, 0), nullptr);
    EXPECT_EQ(dev.OnAttachStream(&sessionA, kMsgSocketAttach, kMsgSocketAttach), nullptr);
    EXPECT_EQ(finder_.msgSession.load(), &sessionA);
    StreamAttachContext live{STREAM_ATTACH_LIVE, (void *)"UID-P", &sessionA, nullptr};
    EXPECT_EQ(dev.OnAttachStream(&live, 1, 0), nullptr);
    StreamAttachContext local{STREAM_ATTACH_LOCALPLAY, (void *)"2024-01-02", (void *)"00:00:00", (void *)"01:00:00"};
    void *localStream = dev.OnAttachStream(&local, 3, 0);
    ASSERT_NE(localStream, nullptr);
    EXPECT_EQ(dev.PlayKind(), 1);
    EXPECT_EQ(pull(dev, localStream).result, 0);
    EXPECT_EQ(dev.OnDetachStream(localStream), 0);
    EXPECT_EQ(finder_.lookupCount(), 0u);

    // Unknown device, and a channel the play does not have: nothing attached,
    // no reference kept.
    StreamAttachContext other = remoteContext("UID-X", &sessionA);
    EXPECT_EQ(dev.OnAttachStream(&other, 1, 0), nullptr);
    EXPECT_TRUE(logged("not found RemotePlayback!"));
    StreamAttachContext ctxA = remoteContext("UID-P", &sessionA);
    EXPECT_EQ(dev.OnAttachStream(&ctxA, 2, 0), nullptr);  // device channel 1
    EXPECT_EQ(play.refs.load(), 1u);

    // Channel 3 is device channel 2: one reader claimed, one reference held.
    void *a = dev.OnAttachStream(&ctxA, 3, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dev.PlayKind(), 2);
    EXPECT_EQ(play.refs.load(), 2u);
    {
        std::lock_guard<std::mutex> g(finder_.lock);
        const FakeFinder::Lookup &l = finder_.lookups.back();
        EXPECT_EQ(l.channel, 2);
        EXPECT_EQ(l.recordId, 0);
        EXPECT_EQ(l.mode, 0);
    }
    EXPECT_EQ(play.snapshot(2).readerIndex, 0);
    EXPECT_EQ(play.snapshot(2).session, &sessionA);

    // The same session attaches again: its first handle is dropped here (the
    // session only replaces its handle), so one reference stays.
    void *a2 = dev.OnAttachStream(&ctxA, 3, 1);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(play.refs.load(), 2u);

    // A second session takes the channel over; the earlier reader goes back
    // and the earlier session's detach leaves the newer one's reader alone.
    StreamAttachContext ctxB = remoteContext("UID-P", &sessionB);
    void *b = dev.OnAttachStream(&ctxB, 3, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(play.refs.load(), 3u);
    int readerB = play.snapshot(2).readerIndex;
    EXPECT_EQ(readerB, 0);
    EXPECT_EQ(dev.OnDetachStream(a2), 0);
    EXPECT_EQ(play.snapshot(2).readerIndex, readerB);
    EXPECT_EQ(play.refs.load(), 2u);
    EXPECT_EQ(dev.OnDetachStream(b), 0);
    EXPECT_EQ(play.refs.load(), 1u);
    EXPECT_EQ(play.snapshot(2).readerIndex, -1);
    PlaybackChannel e = play.snapshot(2);
    EXPECT_EQ(GetReadIndex(e.buffer), 0);  // every reader slot is free again
}

// The play's viewer came before its first frame and reads only after two
// groups of pictures were written: it still sees the first group.
TEST_F(PlaybackDeviceTest, ViewerThatCameBeforeTheFirstFrameSeesThePlayFromItsStart)
{
    FakePlayback play({0});
    play.mode = 1;  // unpaced
    finder_.add("UID-P", &play);
    StreamAttachContext ctx = remoteContext("UID-P", nullptr);
    void *s = device_->OnAttachStream(&ctx, 1, 0);
    ASSERT_NE(s, nullptr);
    const char *frames[] = {"key-0", "p-1", "key-2", "p-3"};
    for (int i = 0; i < 4; ++i) play.video(0, i % 2 == 0 ? 1 : 2, 40 * (i + 1), frames[i]);
    for (const char *want : frames) EXPECT_EQ(pullFrame(*device_, s).payload, want);
    EXPECT_EQ(device_->OnDetachStream(s), 0);
}

TEST_F(PlaybackDeviceTest, FramesArePacedByTimeStampsScaledBySpeed)
{
    struct Case {
        int speed, mode;
        uint64_t gap;  // between the three frames
        int minMs;     // the least the two gaps may take
        int maxMs;     // generous: only catches a wait that should not be
    } cases[] = {
        {100, 0, 40, 70, 5000},   // 2 x 40 ms
        {200, 0, 40, 140, 5000},  // 2 x 80 ms
        {50, 0, 40, 35, 5000},    // 2 x 20 ms
        {100, 0, 5000, 0, 5000},  // gaps above a second are not waited for (10 s if they were)
        {800, 1, 1000, 0, 8000},  // backwards play is not paced (16 s if it were)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed) + " mode " + std::to_string(c.mode) + " gap " +
                     std::to_string(c.gap));
        FakePlayback play({0});
        play.speed = c.speed;
        play.mode = c.mode;
        finder_.add("UID-P", &play);
        // No session: nothing can cut the pacing short.
        StreamAttachContext ctx = remoteContext("UID-P", nullptr);
        void *s = device_->OnAttachStream(&ctx, 1, c.mode);
        ASSERT_NE(s, nullptr);
        const uint64_t t0 = 1700000000000ull;
        play.video(0, 1, t0, "key");
        play.video(0, 2, t0 + c.gap, "p1");
        play.video(0, 2, t0 + 2 * c.gap, "p2");

        Pulled f0 = pullFrame(*device_, s);
        int64_t start = nowMs();
        Pulled f1 = pullFrame(*device_, s);
        Pulled f2 = pullFrame(*device_, s);
        int64_t took = nowMs() - start;
        ASSERT_EQ(f0.payload, "key");
        ASSERT_EQ(f1.payload, "p1");
        ASSERT_EQ(f2.payload, "p2");
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        EXPECT_EQ(f2.head.timeStamp, t0 + 2 * c.gap);  // the stored value, not scaled
        // The reported rate follows the speed: 20 * 100 / speed.
        EXPECT_EQ(f0.head.rate, (uint32_t)(2000 / c.speed));
        EXPECT_EQ(device_->OnDetachStream(s), 0);
        finder_.clients.clear();
    }
}

// Audio leaves the device's audio reader about a second behind the pictures;
// its stamps neither wait nor stop the pictures from being paced.
TEST_F(PlaybackDeviceTest, AudioBehindTheVideoDoesNotUndoThePacing)
{
    FakePlayback play({0});
    finder_.add("UID-P", &play);
    StreamAttachContext ctx = remoteContext("UID-P", nullptr);
    void *s = device_->OnAttachStream(&ctx, 1, 0);
    ASSERT_NE(s, nullptr);
    const uint64_t t0 = 1700000000000ull;
    play.video(0, 1, t0, "key");
    play.audio(0, t0 - 1160, "a0");
    play.video(0, 2, t0 + 40, "p1");
    play.audio(0, t0 - 1120, "a1");
    play.video(0, 2, t0 + 80, "p2");
    ASSERT_EQ(pullFrame(*device_, s).payload, "key");
    int64_t start = nowMs();
    for (const char *want : {"a0", "p1", "a1", "p2"}) ASSERT_EQ(pullFrame(*device_, s).payload, want);
    EXPECT_GE(nowMs() - start, 70);  // the two 40 ms gaps of the pictures
    EXPECT_EQ(device_->OnDetachStream(s), 0);
}

TEST_F(PlaybackDeviceTest, HeadsPauseStopAndTheResetAfterTheEnd)
{
    FakePlayback play({1});
    finder_.add("UID-P", &play);
    StreamAttachContext ctx = remoteContext("UID-P", nullptr);
    void *s = device_->OnAttachStream(&ctx, 2, 0);
    ASSERT_NE(s, nullptr);

    // No rate reported yet (no video written): nothing, not even audio.
    play.audio(1, 5, "aa");
    EXPECT_EQ(pull(*device_, s).result, 0);

    play.video(1, 1, 10, std::string(3000, 'k'));
    play.audio(1, 12, "pcm-bytes");
    const char end[] = "BackPlayEnd";
    play.video(1, 4, 0, std::string(end, sizeof end), end);

    Pulled v = pullFrame(*device_, s);
    ASSERT_EQ(v.result, 3000);
    EXPECT_EQ(v.head.magic, P2P_FRAME_HEAD_MAGIC);
    EXPECT_EQ(v.head.version, P2P_FRAME_HEAD_VERSION);
    EXPECT_EQ(v.head.frameType, 1u);
    EXPECT_EQ(v.head.frameSize, 3000u);
    EXPECT_EQ(v.head.width, 704u);
    EXPECT_EQ(v.head.height, 576u);
    EXPECT_EQ(v.head.rate, 20u);
    EXPECT_STREQ(v.head.codec, "H264");
    EXPECT_EQ(v.head.compress, 0.0f);

    Pulled a = pullFrame(*device_, s);
    ASSERT_EQ(a.payload, "pcm-bytes");
    EXPECT_EQ(a.head.frameType, 0u);
    EXPECT_EQ(a.head.rate, 8000u);
    EXPECT_EQ(a.head.width, 16u);
    EXPECT_EQ(a.head.height, 1u);
    EXPECT_EQ(a.head.compress, 2.0f);
    EXPECT_STREQ(a.head.codec, "G711");

    Pulled e = pullFrame(*device_, s);
    EXPECT_EQ(e.head.frameType, 4u);
    EXPECT_EQ(e.result, (int)sizeof end);
    EXPECT_EQ(e.payload, std::string(end, sizeof end));

    // Paused through /playaction: nothing, even with a frame waiting.
    play.video(1, 2, 60, "p");
    play.action = 1;
    EXPECT_EQ(pull(*device_, s).result, 0);
    play.action = 0;
    EXPECT_EQ(pullFrame(*device_, s).payload, "p");

    // The end marker stays pending (the audio frame above, counted as read
    // but not as written, evens out the first one); after 102 empty polls the
    // buffer is reset.
    play.video(1, 4, 0, std::string(8, '\0'), "");
    EXPECT_EQ(pullFrame(*device_, s).head.frameType, 4u);
    PlaybackChannel ch = play.snapshot(1);
    EXPECT_EQ(GetWriteCount(ch.buffer) - GetReadCount(ch.buffer, ch.readerIndex), 1);
    int polls = 0;
    while (GetWriteCount(ch.buffer) != 0 && polls < 200) {
        EXPECT_EQ(pull(*device_, s).result, 0);
        ++polls;
    }
    EXPECT_EQ(polls, 102);
    EXPECT_TRUE(logged("play back ResetMediaBuffer!"));
    // Frames written after the reset are read as they come.
    play.video(1, 2, 100, "after");
    EXPECT_EQ(pullFrame(*device_, s).payload, "after");

    // A stopped playback ends the session at its next read.
    play.status = 3;
    EXPECT_LT(pull(*device_, s).result, 0);
    EXPECT_EQ(device_->OnDetachStream(s), 0);
    EXPECT_EQ(play.refs.load(), 1u);
}

// The header text frame's numeric member, or -1.
long headerNumber(const std::string &text, const std::string &key)
{
    size_t p = text.find("\"" + key + "\" : ");
    if (p == std::string::npos) return -1;
    return strtol(text.c_str() + p + key.size() + 5, nullptr, 10);
}

TEST_F(PlaybackDeviceTest, RemotePlaySessionEndToEnd)
{
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    serve();
    FakePlayback play({0});
    const std::string attach = R"({\"dev_id\":\"UID-P\",\"channel\":\"1\",\"mode\":0})";
    // The first attach comes before the playback exists; the second finds it.
    NodeClient c({"steps", url("/remoteplay"),
                  "[{\"send\":\"" + attach + "\"},{\"wait\":1500},{\"send\":\"" + attach +
                      "\"},{\"expect\":10,\"timeout\":20000},{\"close\":1000},{\"waitclose\":5000}]"});
    ASSERT_TRUE(waitFor([&] { return finder_.lookupCount() >= 1; }));
    finder_.add("UID-P", &play);
    ASSERT_TRUE(waitFor([&] { return play.snapshot(0).readerIndex >= 0; }));

    const uint64_t t0 = 1700000000000ull;
    std::string keyFrame("\x00\x00\x00\x01\x67", 5);
    keyFrame += std::string(70000, 'K');  // past the 16-bit frame length form
    play.video(0, 1, t0, keyFrame);
    play.video(0, 2, t0 + 40, std::string("\x00\x00\x00\x01\x41", 5));
    play.audio(0, t0 + 50, "ulaw");
    play.video(0, 2, t0 + 80, std::string("\x00\x00\x00\x01\x41", 5));
    play.video(0, 4, 0, std::string(8, '\0'), "");

    std::vector<NodeEvent> evs = c.finish();
    std::vector<NodeEvent> m;
    for (const NodeEvent &e : evs)
        if (e.ev == "msg") m.push_back(e);
    ASSERT_EQ(m.size(), 10u);
    const struct {
        long type, size, fps;
        const char *enc;
        const char *hex;
    } want[] = {
        {1, 70005, 20, "H264", "0000000167"}, {2, 5, 20, "H264", "0000000141"},   {0, 4, 8000, "G711", "756c6177"},
        {2, 5, 20, "H264", "0000000141"},     {4, 8, 20, "", "0000000000000000"},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const NodeEvent &h = m[2 * i], &p = m[2 * i + 1];
        ASSERT_FALSE(h.binary);
        EXPECT_EQ(headerNumber(h.text, "frametype"), want[i].type);
        EXPECT_EQ(headerNumber(h.text, "framesize"), want[i].size);
        EXPECT_EQ(headerNumber(h.text, "fps"), want[i].fps);
        EXPECT_NE(h.text.find(std::string("\"enc\" : \"") + want[i].enc + "\""), std::string::npos);
        ASSERT_TRUE(p.binary);
        EXPECT_EQ(p.len, want[i].size);
        EXPECT_EQ(p.hex.substr(0, strlen(want[i].hex)), want[i].hex);
    }
    EXPECT_EQ(headerNumber(m[0].text, "ticket"), (long)t0);

    // The close detaches: reference and reader given back.
    EXPECT_TRUE(waitFor([&] { return play.refs.load() == 1u; }));
    EXPECT_EQ(play.snapshot(0).readerIndex, -1);
    server_.reset();
}

TEST_F(PlaybackDeviceTest, StopWakesASessionWaitingBetweenFrames)
{
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    serve();
    FakePlayback play({0});
    play.speed = 8000;  // a one-second gap is waited for 80 seconds
    finder_.add("UID-P", &play);
    NodeClient c({"steps", url("/remoteplay"),
                  R"([{"send":"{\"dev_id\":\"UID-P\",\"channel\":\"1\",\"mode\":0}"},{"waitclose":30000}])"});
    ASSERT_TRUE(waitFor([&] { return play.snapshot(0).readerIndex >= 0; }));
    play.video(0, 1, 1000, "key");
    play.video(0, 2, 2000, "next");
    ASSERT_TRUE(c.waitOutput("\"binary\":true"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
    auto *session = static_cast<WSSession *>(play.snapshot(0).session);
    ASSERT_NE(session, nullptr);
    session->Stop();
    // Woken by the stop: the wait's own end is a minute later.
    ASSERT_TRUE(waitFor([&] { return play.refs.load() == 1u; }, 20000));
    EXPECT_TRUE(c.waitOutput("\"ev\":\"close\"", 10000));
}

TEST_F(PlaybackDeviceTest, MessageSocketRegistersTheSession)
{
    serve();
    RawClient c(server_->Port());
    ASSERT_TRUE(c.ok());
    c.sendBytes(upgradeRequest("/msgsocket"));
    ASSERT_EQ(c.readAnswer().rfind("HTTP/1.1 101", 0), 0u);
    c.sendBytes(clientFrame(1, R"({"msgsocket":"1"})"));
    ASSERT_TRUE(waitFor([&] { return finder_.msgSession.load() != nullptr; }));
    auto *session = static_cast<WSSession *>(finder_.msgSession.load());
    EXPECT_EQ(session->PathKind(), WS_STYPE_MSGSOCKET);
    const char event[] = "{\"msgtype\":\"backup_progress\"}";
    EXPECT_EQ(session->do_WSOnSendMSG(event, sizeof event - 1), 0);
    int op = 0;
    std::string payload;
    ASSERT_TRUE(c.readFrame(&op, &payload));
    EXPECT_EQ(payload, event);
}

}  // namespace
