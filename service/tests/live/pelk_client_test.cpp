// The live device client against a scripted device: registry sharing, the
// stream sequences, the frame hand-over and the receive loops' codes.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "ConnectCancel.h"
#include "FrameInfo.h"
#include "IOCtrlMessages.h"
#include "PelkClient.h"
#include "fake_device.h"
#include "recording_sink.h"

namespace {

constexpr const char *kUid = "ABCDEFGHJKLMNPRSTUVW";

// The client registry is process-wide, so each test has to close every client it made for
// TearDown's empty-registry check to hold.
class PelkClientTest : public ::testing::Test {
protected:
    FakeDevice &dev = FakeDevice::Get();
    RecordingSink sink;

    // Reset without an argument scripts a device with one stream.
    void SetUp() override { dev.Reset(); }
    void TearDown() override
    {
        // Every test gives its entries back; a left-over would leak into the next.
        EXPECT_EQ(PelkDeviceCount(), 0);
        // Uninstalls the call table so nothing after the test calls into the fake.
        PelkSetDeviceApi(nullptr);
    }

    // init failing is recorded as a test failure, but the client is still returned.
    std::unique_ptr<PelkClient> Client(int channel, const char *password = "pw")
    {
        auto c = std::make_unique<PelkClient>(&sink);
        EXPECT_EQ(c->init(kUid, "admin", password, channel, &sink), 0);
        return c;
    }
};

TEST_F(PelkClientTest, ClientsOfOneUidShareTheSession)
{
    // With three streams the first connect starts AV channels 0, 1 and 2, so b's Connect opens
    // nothing new.
    dev.Reset(3);
    auto a = Client(0);
    auto b = Client(1);
    ASSERT_EQ(a->Connect(), 0);
    ASSERT_EQ(b->Connect(), 0);
    EXPECT_EQ(dev.getSessionCalls, 1);
    EXPECT_EQ(dev.connectCalls, 1);
    // One supported-stream exchange; entries 1 and 2 get AV channels of their own.
    EXPECT_EQ(dev.SentTypes(-1), std::vector<unsigned int>{devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ});
    EXPECT_EQ(dev.clientStartChannels, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a->avIndex(), 0);
    EXPECT_EQ(b->avIndex(), 1);
    EXPECT_EQ(b->streamChannel(), 1);
    EXPECT_EQ(PelkDeviceUseCount(kUid), 2);

    // Closing a gives up only its use; the session and the AV channels stay until the last user
    // closes.
    a->Close();
    EXPECT_TRUE(dev.closedSessions.empty());
    EXPECT_TRUE(dev.stoppedAv.empty());
    EXPECT_EQ(PelkDeviceUseCount(kUid), 1);
    b->Close();
    EXPECT_EQ(dev.closedSessions, std::vector<int>{0});
    EXPECT_EQ(dev.stoppedAv, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(dev.connectStopCalls, 1);
    // -1 means the registry holds no entry for the UID any more.
    EXPECT_EQ(PelkDeviceUseCount(kUid), -1);
    EXPECT_EQ(sink.closes, 2);
}

TEST_F(PelkClientTest, SharedClientWithoutStreamSlotGivesEntryBack)
{
    auto a = Client(0);
    // The default device lists one stream, so channel 5 has no AV channel. b's failure must drop
    // its use again.
    auto b = Client(5);
    ASSERT_EQ(a->Connect(), 0);
    EXPECT_EQ(b->Connect(), -1);
    EXPECT_FALSE(b->connected());
    EXPECT_EQ(PelkDeviceUseCount(kUid), 1);
    a->Close();
}

TEST_F(PelkClientTest, ChannelBeyondStreamsIsRefusedLikeAJoiningOne)
{
    // The device lists fewer streams: whether the client connects the device
    // itself or joins it, the channel is refused and nothing is kept.
    auto a = Client(3);
    EXPECT_EQ(a->Connect(), kPelkNoSuchChannel);
    EXPECT_FALSE(a->connected());
    EXPECT_EQ(a->liveStreamRequire(true), -1);
    EXPECT_EQ(PelkDeviceCount(), 0);
    // The session the client opened itself is closed once.
    EXPECT_EQ(dev.closedSessions.size(), 1u);
    a->Close();
}

TEST_F(PelkClientTest, StreamListOfAnotherTypeLeavesTheMainStreamOnly)
{
    dev.Reset(3);
    // An answer of another type is not taken as a stream list, so only stream 0 is started and
    // channel 1 is refused.
    dev.streamListType = devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP;
    auto a = Client(0);
    auto b = Client(1);
    ASSERT_EQ(a->Connect(), 0);
    EXPECT_EQ(a->avIndex(), 0);
    EXPECT_EQ(dev.clientStartChannels, std::vector<int>{0});
    EXPECT_EQ(b->Connect(), -1);
    a->Close();
}

TEST_F(PelkClientTest, ChannelOutsideSlotsIsRefused)
{
    // The values include both int extremes. Refusal comes before any slot is reserved, so
    // getSessionCalls stays 0.
    for (int channel : {-1, 64, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(channel);
        auto c = Client(channel);
        EXPECT_EQ(c->Connect(), -1);
        EXPECT_EQ(c->liveStreamRequire(true), -1);
        c->Close();
    }
    EXPECT_EQ(dev.getSessionCalls, 0);
    EXPECT_EQ(PelkDeviceCount(), 0);
}

TEST_F(PelkClientTest, FailedConnectsLeaveNoSessionSlotBehind)
{
    // Early refusals leave the reserved slot to the caller; later failures
    // release it inside the library, where a second close could hit a slot
    // already handed to someone else.
    const int codes[] = {-10, -12, -14, -27, -24, -13};
    size_t early = 0;
    for (int i = 0; i < 200; ++i) {
        int code = codes[i % 6];
        // Each early refusal closes its slot twice, once after Connect and once after
        // GetDeviceChannels' own attempt. In 200 rounds -10 and -12 come 34 times and -14 33
        // times, so 101 rounds give 202 closes.
        early += (code == -10 || code == -12 || code == -14) ? 2 : 0;
        dev.connectCode = code;
        auto c = Client(0);
        ASSERT_EQ(c->Connect(), kPelkDeviceFailed) << code;
        ASSERT_EQ(GetDeviceChannels(kUid, "admin", "pw"), -1) << code;
    }
    // Later failures release the slot inside Connect, so the client must not close it; either way
    // no slot is left.
    EXPECT_TRUE(dev.reservedSlots.empty());
    EXPECT_EQ(dev.closedSessions.size(), early);
    for (int sid : dev.closedSessions) EXPECT_GE(sid, 0);
    EXPECT_EQ(PelkDeviceCount(), 0);
}

// One client connects the device at a time; the others wait for its outcome.
// Those that waited share a failure (an absent device costs one connect, not
// one per channel), but not a cancel: then the next waiter connects itself.
TEST_F(PelkClientTest, WaitersShareAFailedConnectButNotACancelledOne)
{
    // Polls the fake's count of connects blocked by holdConnects.
    auto connectsWaiting = [&](int n) {
        return sink.WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(dev.mu);
                return dev.connectsWaiting == n;
            },
            10000);
    };
    // Polls the registry use count until all clients of the UID have joined.
    auto joined = [&](int n) { return sink.WaitFor([&] { return PelkDeviceUseCount(kUid) == n; }, 10000); };

    dev.Reset(2);
    dev.holdConnects = true;
    // -90 is not one of the early codes, so the fake frees the slot itself when the connect fails.
    dev.connectCode = -90;
    auto a = Client(0), b = Client(1), c = Client(1);
    int ra = 1, rb = 1, rc = 1;
    std::thread ta([&] { ra = a->Connect(); });
    ASSERT_TRUE(connectsWaiting(1));
    std::thread tb([&] { rb = b->Connect(); });
    std::thread tc([&] { rc = c->Connect(); });
    // All three hold a use before the release, so b and c wait on a's connect instead of making
    // their own.
    ASSERT_TRUE(joined(3));
    dev.ReleaseConnects();
    ta.join();
    tb.join();
    tc.join();
    EXPECT_EQ(ra, kPelkDeviceFailed);
    EXPECT_EQ(rb, kPelkDeviceFailed);
    EXPECT_EQ(rc, kPelkDeviceFailed);
    // One device connect served all three failures.
    EXPECT_EQ(dev.connectCalls, 1);
    EXPECT_EQ(PelkDeviceCount(), 0);

    dev.Reset(2);
    dev.holdConnects = true;
    // Cancelling stops the slot through ConnectStopBySid, so d's held connect answers -27 at once.
    ConnectCancel cancel;
    auto d = Client(0), e = Client(1);
    int rd = 1, re = 1;
    std::thread td([&] { rd = d->Connect(&cancel); });
    ASSERT_TRUE(connectsWaiting(1));
    std::thread te([&] { re = e->Connect(); });
    ASSERT_TRUE(joined(2));
    cancel.Cancel();
    td.join();  // the cancel stopped the connect of its slot
    EXPECT_EQ(rd, kPelkConnectCancelled);
    EXPECT_EQ(dev.stoppedConnects.size(), 1u);
    // e now runs its own connect, which is held like d's was.
    ASSERT_TRUE(connectsWaiting(1)) << "the waiter did not connect after the cancel";
    dev.ReleaseConnects();
    te.join();
    EXPECT_EQ(re, 0);
    // Two connects in all: d's cancelled one and e's.
    EXPECT_EQ(dev.connectCalls, 2);
    // With two streams e's connect starts AV channels 0 and 1, and channel 1 gets index 1.
    EXPECT_EQ(e->avIndex(), 1);
    e->Close();
}

TEST_F(PelkClientTest, StreamStartsAndStopsInOrder)
{
    dev.Reset(2);
    auto c = Client(1);
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_EQ(c->liveStreamRequire(false), 0);
    const int av = c->avIndex();
    // The stop undoes the start in reverse: audio stop before video stop.
    EXPECT_EQ(dev.SentTypes(av),
              (std::vector<unsigned int>{devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ, devwire::IOTYPE_USER_IPCAM_START,
                                         devwire::IOTYPE_USER_IPCAM_AUDIOSTART, devwire::IOTYPE_USER_IPCAM_AUDIOSTOP,
                                         devwire::IOTYPE_USER_IPCAM_STOP}));
    {
        std::lock_guard<std::mutex> g(dev.mu);
        for (const FakeMessage &m : dev.sent) {
            if (m.av != av) continue;
            // The stream choice carries channel 1 and stream 1 in its first two bytes. The start
            // and stop requests carry the channel in byte 0 of eight bytes.
            if (m.type == devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ)
                EXPECT_EQ(m.payload, (std::vector<uint8_t>{1, 1, 0, 0}));
            else
                EXPECT_EQ(m.payload, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
    c->Close();
}

// A start on a channel whose stream runs (a second client, or another
// viewer of the same client) neither asks the device again nor empties the
// frames the running stream has queued.
TEST_F(PelkClientTest, SecondClientOfAChannelSendsNothingOfItsOwn)
{
    auto a = Client(0);
    // Two clients of channel 0 use one AV channel and one running stream.
    auto b = Client(0);
    ASSERT_EQ(a->Connect(), 0);
    ASSERT_EQ(b->Connect(), 0);
    ASSERT_EQ(a->liveStreamRequire(true), 0);
    size_t before = dev.SentTypes(-1).size();
    int cleans = 0;
    {
        std::lock_guard<std::mutex> g(dev.mu);
        cleans = dev.cleanCalls;
    }
    EXPECT_GE(cleans, 1) << "the first start empties the channel";
    EXPECT_EQ(b->liveStreamRequire(true), 0);
    EXPECT_EQ(a->liveStreamRequire(true), 0);
    // Neither the second client's start nor a's repeated start sends anything.
    EXPECT_EQ(dev.SentTypes(-1).size(), before);
    {
        std::lock_guard<std::mutex> g(dev.mu);
        EXPECT_EQ(dev.cleanCalls, cleans);
    }
    a->Close();
    b->Close();
}

TEST_F(PelkClientTest, StreamStartWaitsForItsOwnAnswer)
{
    // The fake queues these two answers ahead of the real answer to the stream choice.
    dev.unrelatedBeforeChoiceAnswer = {devwire::IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP,
                                       devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP};
    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    {
        std::lock_guard<std::mutex> g(dev.mu);
        // The last six events are the choice being sent, the two unrelated answers and the real
        // answer being read, then two more requests being sent.
        std::vector<std::string> tail(dev.events.end() - 6, dev.events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"send 0x5B6", "recv 0x5A5", "recv 0x329", "recv 0x5B7", "send 0x1FF",
                                                  "send 0x300"}));
    }
    // Nothing is left over for the next request to take as its answer.
    EXPECT_EQ(dev.PendingAnswers(), 0u);
    c->Close();
}

TEST_F(PelkClientTest, FramesReachTheOwnerAsTheDeviceSentThem)
{
    // A key frame, a no-frame code, a frame of unknown codec and an inter frame whose timestamp is
    // near the 32-bit limit. Only the two H264 frames may reach the sink.
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x65, 9};
    const std::vector<uint8_t> inter = {0, 0, 0, 1, 0x41, 5, 6};
    // picture packs width 1280 into the high 16 bits and height 720 into the low 16.
    dev.QueueVideo(MakeFrame(key, devwire::MEDIA_CODEC_VIDEO_H264, 1, 25, (1280u << 16) | 720, 1000));
    dev.QueueVideo(MakeCode(-20012));
    dev.QueueVideo(MakeFrame({1, 2}, 99, 0, 25, 0, 1020));  // unknown codec: dropped
    dev.QueueVideo(MakeFrame(inter, devwire::MEDIA_CODEC_VIDEO_H264, 0, 25, (1280u << 16) | 720, 0xFFFFFFF0u));
    std::vector<uint8_t> alaw(320);
    for (size_t i = 0; i < alaw.size(); ++i) alaw[i] = static_cast<uint8_t>(i * 7);
    dev.QueueAudio(MakeFrame(alaw, devwire::MEDIA_CODEC_AUDIO_G711A, 0x0E, 0, 0, 40));
    dev.QueueAudio(MakeFrame(alaw, 200, 0, 0, 0, 80));  // unknown codec: dropped
    dev.QueueAudio(MakeFrame({1, 2, 3}, devwire::MEDIA_CODEC_AUDIO_G711A, 0x01, 0, 0, 120));

    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.Count(0) >= 2 && sink.VideoCount() >= 2; }, 10000));
    c->Close();

    std::vector<RecordedFrame> video, audio;
    // Type 0 marks audio. The video frames come through as type 1 for the key frame and 2 for the
    // inter frame.
    for (const RecordedFrame &f : sink.Snapshot()) (f.type == 0 ? audio : video).push_back(f);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].data, key);
    EXPECT_EQ(video[0].type, 1);
    EXPECT_EQ(video[0].timestamp, 1000u);
    EXPECT_EQ(video[0].width, 1280);
    EXPECT_EQ(video[0].height, 720);
    EXPECT_EQ(video[0].videoCodec, "H264");
    EXPECT_EQ(video[0].rate, 25);
    EXPECT_EQ(video[0].audioCodec, "UNKNOWN");
    EXPECT_EQ(video[1].data, inter);
    EXPECT_EQ(video[1].type, 2);
    // The timestamp passes through unchanged even near wrap-around.
    EXPECT_EQ(video[1].timestamp, 0xFFFFFFF0u);

    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].data, alaw);
    EXPECT_EQ(audio[0].audioCodec, "G711A");
    EXPECT_EQ(audio[0].videoCodec, "UNKNOWN");
    // As these expectations show, flags 0x0E read as 16000 Hz, 16 bits and one channel, and flags
    // 0x01 as 8000 Hz, 8 bits and two channels.
    EXPECT_EQ(audio[0].rate, 16000);
    EXPECT_EQ(audio[0].bits, 16);
    EXPECT_EQ(audio[0].channels, 1);
    EXPECT_EQ(audio[0].width, 0);
    EXPECT_EQ(audio[0].timestamp, 40u);
    EXPECT_EQ(audio[1].rate, 8000);
    EXPECT_EQ(audio[1].bits, 8);
    EXPECT_EQ(audio[1].channels, 2);
}

TEST_F(PelkClientTest, NothingArrivesAfterStopReturns)
{
    std::atomic<uint32_t> stamp{0};
    // The sources serve frames forever at about 1 ms apart, so only the stop can end the loops.
    dev.videoSource = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return MakeFrame({0, 0, 0, 1, 0x41}, devwire::MEDIA_CODEC_VIDEO_H264, 0, 25, 0, stamp++);
    };
    dev.audioSource = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return MakeFrame({1, 2, 3}, devwire::MEDIA_CODEC_AUDIO_G711A, 0, 0, 0, stamp++);
    };
    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.Count(0) > 10 && sink.VideoCount() > 10; }, 10000));
    ASSERT_EQ(c->liveStreamRequire(false), 0);
    const size_t frames = sink.Count();
    const int videoCalls = dev.recvFrameCalls, audioCalls = dev.recvAudioCalls;
    // For 300 ms after stop returns, neither the sink nor the device's read counters may grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.Count(), frames);
    EXPECT_EQ(dev.recvFrameCalls, videoCalls);
    EXPECT_EQ(dev.recvAudioCalls, audioCalls);
    c->Close();
}

// Loops waiting for their next frame are woken by the stop: no wait ends at
// its time-out. The device's waits last 30 s here, so a stop that did not
// wake them would show as time-out rounds.
TEST_F(PelkClientTest, AStopWakesTheLoopsWaitingForTheirNextFrame)
{
    dev.stretchWaits = true;
    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    // Nothing to read: each loop waits once.
    ASSERT_TRUE(sink.WaitFor([&] { return dev.arrivalWaits >= 2; }, 10000));
    ASSERT_EQ(c->liveStreamRequire(false), 0);
    // The stop woke both loops; none reached its 30 s time-out.
    EXPECT_EQ(dev.arrivalTimeouts, 0);
    EXPECT_GE(dev.wakeCalls, 1);
    c->Close();
}

TEST_F(PelkClientTest, OwnerMayStopFromTheFrameHandOver)
{
    std::atomic<uint32_t> stamp{0};
    dev.videoSource = [&] { return MakeFrame({0, 0, 0, 1, 0x41}, devwire::MEDIA_CODEC_VIDEO_H264, 0, 25, 0, stamp++); };
    auto c = Client(0);
    PelkClient *raw = c.get();
    std::atomic<int> seen{0}, returned{0};
    // The third hand-over stops the stream from inside the video loop's own thread, and the stop
    // has to return there.
    sink.onFrame = [&] {
        if (++seen == 3) {
            raw->liveStreamRequire(false);
            ++returned;
        }
    };
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_TRUE(sink.WaitFor([&] { return returned == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No fourth frame is delivered after the self-stop.
    EXPECT_EQ(sink.VideoCount(), 3u);
    // A new start after the self-stop runs fresh threads.
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.VideoCount() > 5; }, 10000));
    c->Close();
}

TEST_F(PelkClientTest, StopFromHandOverDuringStartStopsTheWholeStart)
{
    std::atomic<uint32_t> stamp{0};
    dev.videoSource = [&] { return MakeFrame({0, 0, 0, 1, 0x41}, devwire::MEDIA_CODEC_VIDEO_H264, 0, 25, 0, stamp++); };
    auto c = Client(0);
    PelkClient *raw = c.get();
    std::atomic<int> seen{0}, returned{0};
    sink.onFrame = [&] {
        if (++seen == 3) {
            raw->liveStreamRequire(false);
            ++returned;
        }
    };
    // The start is held before its audio part until the video loop has
    // asked for the stop: the stop must neither wait for the audio loop that
    // the start goes on to run, nor be half undone by it.
    dev.beforeSend = [&](unsigned int type) {
        // Blocks the thread running the start just before the audio start, until the third frame
        // has triggered the stop.
        if (type == devwire::IOTYPE_USER_IPCAM_AUDIOSTART && seen < 3) sink.WaitFor([&] { return seen >= 3; }, 20000);
    };
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    ASSERT_TRUE(sink.WaitFor([&] { return returned == 1; }, 10000));
    auto count = [&](unsigned int type) {
        std::vector<unsigned int> sent = dev.SentTypes(-1);
        return std::count(sent.begin(), sent.end(), type);
    };
    // Each request went out exactly once: the stop undid both parts although the audio part
    // started after it was asked for.
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_START), 1);
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_STOP), 1);
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_AUDIOSTART), 1);
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_AUDIOSTOP), 1);
    // Nothing is left marked on: the next start starts both again.
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    // Both requests are sent again, so no part was left marked as running.
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_START), 2);
    EXPECT_EQ(count(devwire::IOTYPE_USER_IPCAM_AUDIOSTART), 2);
    ASSERT_TRUE(sink.WaitFor([&] { return sink.VideoCount() > 5; }, 10000));
    c->Close();
}

TEST_F(PelkClientTest, BothLoopsStoppingAtOnceDoNotWaitForEachOther)
{
    std::atomic<uint32_t> stamp{0};
    dev.videoSource = [&] { return MakeFrame({0, 0, 0, 1, 0x41}, devwire::MEDIA_CODEC_VIDEO_H264, 0, 25, 0, stamp++); };
    dev.audioSource = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return MakeFrame({1, 2, 3}, devwire::MEDIA_CODEC_AUDIO_G711A, 0, 0, 0, stamp++);
    };
    auto c = Client(0);
    PelkClient *raw = c.get();
    std::atomic<int> inside{0}, returned{0};
    sink.onFrame = [&] {
        // Hold each loop here until the other one has arrived too, then both
        // stop the stream.
        if (++inside > 2) return;
        sink.WaitFor([&] { return inside >= 2; }, 20000);
        raw->liveStreamRequire(false);
        ++returned;
    };
    ASSERT_EQ(c->Connect(), 0);
    ASSERT_EQ(c->liveStreamRequire(true), 0);
    // Both stops returned, so neither loop's stop waited for the other loop to end.
    ASSERT_TRUE(sink.WaitFor([&] { return returned >= 2; }, 20000));
    c->Close();
}

TEST_F(PelkClientTest, ClosedSessionEndsTheReceiveLoops)
{
    for (int code : {-20015, -20016, -14, -22, -23}) {
        SCOPED_TRACE(code);
        dev.Reset();
        // One key frame, then the ending code for video; audio gets the same code as its first
        // read.
        dev.QueueVideo(MakeFrame({0, 0, 0, 1, 0x65}, devwire::MEDIA_CODEC_VIDEO_H264, 1, 25, 0, 1));
        dev.QueueVideo(MakeCode(code));
        dev.QueueAudio(MakeCode(code));
        RecordingSink local;
        PelkClient c(&local);
        ASSERT_EQ(c.init(kUid, "admin", "pw", 0, &local), 0);
        ASSERT_EQ(c.Connect(), 0);
        ASSERT_EQ(c.liveStreamRequire(true), 0);
        ASSERT_TRUE(local.WaitFor([&] { return dev.videoEnded.load(); }, 10000));
        ASSERT_TRUE(local.WaitFor([&] { return dev.recvAudioCalls >= 1; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // After the ending code the video loop reads no more, and the audio loop reads only once.
        EXPECT_EQ(dev.callsAfterEnd, 0);
        EXPECT_EQ(dev.recvAudioCalls, 1);
        EXPECT_EQ(local.VideoCount(), 1u);
        c.Close();
    }
}

TEST_F(PelkClientTest, FailingReadsDoNotSpin)
{
    // Each of these carries no frame; the loop waits before asking again.
    for (int code : {-20012, -20013, -20014, -20010, -20001}) {
        SCOPED_TRACE(code);
        dev.Reset();
        dev.videoSource = [code] { return MakeCode(code); };
        // The audio side gets -20000 in place of -20014, while every other code is the same for
        // both loops.
        dev.audioSource = [code] { return MakeCode(code == -20014 ? -20000 : code); };
        auto c = Client(0);
        ASSERT_EQ(c->Connect(), 0);
        ASSERT_EQ(c->liveStreamRequire(true), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        c->Close();
        // About 25 rounds a second; a spinning loop makes millions.
        EXPECT_LT(dev.recvFrameCalls, 60);
        EXPECT_LT(dev.recvAudioCalls, 60);
        // The sink is shared across rounds, so this checks that no round delivered any frame.
        EXPECT_EQ(sink.Count(), 0u);
    }
}

TEST_F(PelkClientTest, StreamChoiceAndPtzPayloads)
{
    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    struct Case {
        int param;
        uint8_t byte;
    };
    // param 1 puts 1 in byte 1; both 0 and 2 put 0 there.
    for (Case k : {Case{1, 1}, Case{0, 0}, Case{2, 0}}) {
        ASSERT_EQ(c->preview_ctrl(1, k.param), 0);
        std::lock_guard<std::mutex> g(dev.mu);
        EXPECT_EQ(dev.sent.back().type, devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ);
        EXPECT_EQ(dev.sent.back().payload, (std::vector<uint8_t>{0, k.byte, 0, 0}));
    }
    size_t before = dev.SentTypes(-1).size();
    // Action 5 sends nothing, though the call still returns 0.
    EXPECT_EQ(c->preview_ctrl(5, 1), 0);
    EXPECT_EQ(dev.SentTypes(-1).size(), before);

    ASSERT_EQ(c->ptzCtrl(11, 3, 7), 0);
    ASSERT_EQ(c->ptzCtrl(5, 2, 4), 0);
    {
        std::lock_guard<std::mutex> g(dev.mu);
        size_t n = dev.sent.size();
        // The second argument lands at byte 5 and the third at byte 1. The first becomes byte 0:
        // 11 gives 0 and 5 gives 26.
        EXPECT_EQ(dev.sent[n - 2].payload, (std::vector<uint8_t>{0, 7, 0, 0, 0, 3, 0, 0}));
        EXPECT_EQ(dev.sent[n - 1].payload, (std::vector<uint8_t>{26, 4, 0, 0, 0, 2, 0, 0}));
    }
    c->Close();
    PelkClient unconnected(&sink);
    // Without a connect ptzCtrl refuses with -1.
    EXPECT_EQ(unconnected.ptzCtrl(1, 0, 1), -1);
}

TEST_F(PelkClientTest, ChannelCountFromRegistryOrOwnSession)
{
    dev.Reset(3);
    dev.channelCount = 9;
    // With no client registered, GetDeviceChannels opens and closes its own session and returns
    // the device's answer of 9, stopping one AV channel.
    EXPECT_EQ(GetDeviceChannels(kUid, "admin", "pw"), 9);
    EXPECT_EQ(dev.closedSessions, std::vector<int>{0});
    EXPECT_EQ(dev.stoppedAv.size(), 1u);
    EXPECT_TRUE(dev.reservedSlots.empty());

    auto c = Client(0);
    ASSERT_EQ(c->Connect(), 0);
    const int sessions = dev.getSessionCalls;
    const size_t sent = dev.SentTypes(-1).size();
    // With a client connected the registry answers 3, the stream count, without a new session or
    // request.
    EXPECT_EQ(GetDeviceChannels(kUid, "admin", "pw"), 3);
    EXPECT_EQ(dev.getSessionCalls, sessions);
    EXPECT_EQ(dev.SentTypes(-1).size(), sent);

    // Once the library reports the session closed the registry no longer answers.
    onSessionStatusCB(0, -22);
    EXPECT_EQ(GetDeviceChannels(kUid, "admin", "pw"), 9);
    c->Close();
}

TEST_F(PelkClientTest, DeviceSearchJson)
{
    char *none = searchPelkLanDev();
    ASSERT_NE(none, nullptr);
    // No found devices gives num 0 and an empty list, in cJSON's formatted print.
    EXPECT_STREQ(none, "{\n\t\"Result\":\t{\n\t\t\"num\":\t0,\n\t\t\"Devices\":\t[]\n\t}\n}");
    free(none);

    PelkFoundDevice d;
    snprintf(d.uid, sizeof(d.uid), "%s", kUid);
    snprintf(d.ip, sizeof(d.ip), "10.1.2.3");
    d.port = 32761;
    // Quotes in the name check that the text is escaped in the JSON.
    snprintf(d.name, sizeof(d.name), "cam \"one\"");
    d.isNew = 1;
    dev.found = {d};
    char *text = searchPelkLanDev();
    ASSERT_NE(text, nullptr);
    cJSON *root = cJSON_Parse(text);
    ASSERT_NE(root, nullptr) << text;
    cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "Result");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(result, "num")->valueint, 1);
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(result, "Devices"), 0);
    ASSERT_NE(first, nullptr);
    const char *keys[] = {"UID", "IP", "port", "DeviceName", "nNew"};
    int i = 0;
    // The keys must come in this order, and exactly five of them.
    for (cJSON *item = first->child; item; item = item->next, ++i) EXPECT_STREQ(item->string, keys[i]);
    EXPECT_EQ(i, 5);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(first, "DeviceName")->valuestring, "cam \"one\"");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(first, "port")->valueint, 32761);
    cJSON_Delete(root);
    free(text);
}

TEST_F(PelkClientTest, PasswordNeverReachesTheLog)
{
    const char *secret = "Zq7-secret-Pw";
    // Codec 99 is unknown, so the frame is dropped but the start still runs its requests.
    dev.QueueVideo(MakeFrame({0, 0, 0, 1, 0x65}, 99, 1, 25, 0, 1));
    ::testing::internal::CaptureStdout();
    {
        auto c = Client(0, secret);
        c->Connect();
        c->liveStreamRequire(true);
        c->preview_ctrl(1, 1);
        c->Close();
        // The second client's connect fails with -24, so the failure path's logging is checked
        // too.
        dev.connectCode = -24;
        auto d = Client(0, secret);
        d->Connect();
        GetDeviceChannels(kUid, "admin", secret);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Shows that output was captured at all, so the absence check below means something.
    EXPECT_NE(out.find("connecting to dev!"), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
}

}  // namespace
