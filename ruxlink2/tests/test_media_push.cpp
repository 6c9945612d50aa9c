// Media push: queue rules, the key-frame gate, the order of a send cycle and
// the record bytes, against a stream stand-in that can be blocked or refuse;
// and one frame between real engines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fake_frame_stream.h"
#include "media/media_push.h"
#include "rux2_runtime.h"

using namespace RUX2;
using namespace rux2test;

namespace {

using FakeStream = rux2test::FakeFrameStream;

struct MediaPushTest : ::testing::Test {
    FakeStream s;
    CMediaPush mp{&Rux2Library()};
    void SetUp() override { mp.SetRuxTcp(&s); }
    void Frame(unsigned sid, const std::string &bytes, int kind, int value = 0)
    {
        mp.SendFrame(sid, reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())),
                     static_cast<int>(bytes.size()), kind, value);
    }
    using V = std::vector<std::string>;
};

TEST_F(MediaPushTest, VideoWaitsForAKeyFrameAudioAndDataDoNot)
{
    Frame(1, "v0", kFrameVideo);
    Frame(1, "a0", kFrameAudio);
    Frame(1, "d0", kFrameData);
    Frame(1, "x0", 9);  // no kind: dropped at the gate
    Frame(1, "k1", kFrameKey);
    Frame(1, "v1", kFrameVideo);
    EXPECT_EQ(s.Bodies(), (V{"a0", "d0", "k1", "v1"}));
    mp.Clear();  // a stream reset or close keeps the gate open
    Frame(1, "v2", kFrameVideo);
    mp.Reset();  // the media push's own reset closes it again
    Frame(1, "v3", kFrameVideo);
    EXPECT_EQ(s.Bodies(), (V{"a0", "d0", "k1", "v1", "v2"}));
    s.connected = 0;
    Frame(1, "d1", kFrameData);  // not connected: dropped
    s.connected = 1;
    mp.SendFrames();
    EXPECT_EQ(s.sent.size(), 5u);
}

TEST_F(MediaPushTest, KeyFrameFlushesOlderVideoOfItsSourceOnly)
{
    Frame(1, "k1", kFrameKey);
    s.full = 1;
    Frame(1, "v1a", kFrameVideo);
    Frame(2, "v2a", kFrameVideo);
    Frame(1, "k1b", kFrameKey);
    s.full = 0;
    mp.SendFrames();
    EXPECT_EQ(s.Bodies(), (V{"k1", "k1b", "v2a"}));
}

TEST_F(MediaPushTest, BlockedAudioKeepsTheNewestAboveTheLimit)
{
    s.full = 1;
    for (int i = 0; i < 600; ++i) Frame(4, "a" + std::to_string(i), kFrameAudio);
    s.full = 0;
    mp.SendFrames();
    ASSERT_EQ(s.sent.size(), 501u);
    EXPECT_EQ(s.Bodies().front(), "a99");
    EXPECT_EQ(s.Bodies().back(), "a599");
    mp.SetAudioFrameMaxCount(10);
    EXPECT_EQ(mp.GetAudioMaxCount(), 50);
    mp.SetAudioFrameMaxCount(70);
    EXPECT_EQ(mp.GetAudioMaxCount(), 70);
}

TEST_F(MediaPushTest, DataGoesFirstThenAudioAndVideoByTurnsInSourceOrder)
{
    Frame(1, "k", kFrameKey);
    Frame(1, "d", kFrameData);
    Frame(1, "a", kFrameAudio);  // each family's cursor now stands on source 1
    s.sent.clear();
    s.full = 1;
    Frame(1, "a1", kFrameAudio);
    Frame(1, "a2", kFrameAudio);
    Frame(1, "v1", kFrameVideo);
    Frame(1, "v2", kFrameVideo);
    Frame(7, "d7", kFrameData);
    Frame(3, "d3", kFrameData);
    s.full = 0;
    mp.SendFrames();
    // One frame per source and pass: data (source 3 before 7), then audio and video alternating.
    EXPECT_EQ(s.Bodies(), (V{"d3", "d7", "a1", "v1", "a2", "v2"}));
}

TEST_F(MediaPushTest, ARefusedFrameLeadsTheNextCycle)
{
    s.refuse = 1;
    Frame(1, "A", kFrameData);
    EXPECT_TRUE(s.sent.empty());
    Frame(1, "B", kFrameData);
    EXPECT_EQ(s.Bodies(), (V{"A", "B"}));
}

TEST_F(MediaPushTest, RecordCarriesSourceKindAndValue)
{
    struct {
        unsigned sid;
        int kind, value;
        std::string bytes, head;
    } cases[] = {
        {0x01020304u, kFrameData, 63, "xyz", std::string("\x01\x02\x03\x04\xFF", 5)},
        {0xFFFFFFFEu, kFrameData, 0x41, "",
         std::string("\xFF\xFF\xFF\xFE\x07", 5)},  // value keeps 6 bits; 0 bytes travel
        {5, kFrameAudio, 2, "a", std::string("\x00\x00\x00\x05\x08", 5)},
    };
    for (auto &c : cases) {
        s.sent.clear();
        Frame(c.sid, c.bytes, c.kind, c.value);
        ASSERT_EQ(s.sent.size(), 1u);
        EXPECT_EQ(s.sent[0], c.head + c.bytes);
    }
    s.sent.clear();
    unsigned char b[4] = {1, 2, 3, 4};
    mp.SendFrame(1, b, -1, kFrameData, 0);  // a negative length is no frame
    EXPECT_TRUE(s.sent.empty());
}

TEST(MediaPushStream, AFrameReachesThePeerAsOneRecord)
{
    Events ea, eb;
    uint16_t pb = 0;
    IRuxlink *a = StartEngine(&ea, nullptr);
    IRuxlink *b = StartEngine(&eb, &pb);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    IRuxTcp *t = a->Connect(const_cast<char *>("127.0.0.1"), pb, 1, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_EQ(t->IsConnected(), 1);
    ASSERT_TRUE(eb.WaitFor([&] { return !eb.connects.empty(); }, 5000));
    IMediaPush *mp = t->GetMediaPush();
    ASSERT_NE(mp, nullptr);
    std::string frame(3000, 'f');
    mp->SendFrame(0x0A0B0C0D, reinterpret_cast<unsigned char *>(&frame[0]), 3000, kFrameKey, 5);
    ASSERT_TRUE(eb.WaitFor([&] { return eb.bytesRead >= 3005; }, 5000));
    std::vector<std::string> got = eb.Locked([&] { return eb.reads.begin()->second; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string("\x0A\x0B\x0C\x0D\x15", 5) + frame);
    a->Destroy();
    b->Destroy();
}

}  // namespace
