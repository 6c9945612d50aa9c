// The first generation's media push: the audio limit of 200, one pass per
// family that stops on a full stream and reports it, signed source ids.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_frame_stream.h"
#include "media/media_push.h"
#include "rux1_runtime.h"

using namespace RUX2;

using RUX2::CMediaPush;
using rux2test::FakeFrameStream;

namespace {

struct Gen1MediaPush : ::testing::Test {
    IRuxlink *keep = RUX1::CreateEngine();  // the library's pools live while an engine does
    FakeFrameStream s;
    CMediaPush *mp = nullptr;
    void SetUp() override
    {
        mp = new CMediaPush(&RUX1::Rux1Library());
        mp->SetRuxTcp(&s);
    }
    void TearDown() override
    {
        delete mp;
        keep->Destroy();
    }
    void Frame(unsigned sid, const std::string &bytes, int kind)
    {
        mp->SendFrame(sid, reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())),
                      static_cast<int>(bytes.size()), kind, 0);
    }
};

TEST_F(Gen1MediaPush, ABlockedStreamKeepsTheTwoHundredAndOneNewestAudioFrames)
{
    s.full = 1;
    for (int i = 0; i < 300; ++i) Frame(7, "a" + std::to_string(i), RUX2::kFrameAudio);
    EXPECT_EQ(mp->GetAGroup(7)->GetFrameCount(), 201);
    // Each blocked cycle reported the audio pass (kind 0) with the audio count.
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back(), (std::vector<int>{0, 0, 201}));
    s.full = 0;
    mp->SendFrames();
    auto b = s.Bodies();
    ASSERT_EQ(b.size(), 201u);  // one pass empties the queue as far as the stream takes it
    EXPECT_EQ(b.front(), "a99");
    EXPECT_EQ(b.back(), "a299");
}

TEST_F(Gen1MediaPush, ABlockedVideoPassIsReportedABlockedDataPassIsNot)
{
    Frame(1, "k", RUX2::kFrameKey);  // sent at once
    Frame(1, "a", RUX2::kFrameAudio);
    ASSERT_EQ(s.sent.size(), 2u);
    s.events.clear();
    // The stream takes one more record, then refuses: audio passes, video stops.
    s.refuse = 0;
    Frame(2, "a2", RUX2::kFrameAudio);
    s.refuse = 1;
    Frame(1, "v", RUX2::kFrameVideo);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], (std::vector<int>{0, 1, 0}));  // video kind, no audio queued
    s.events.clear();
    s.full = 1;
    Frame(9, "d", RUX2::kFrameData);
    EXPECT_TRUE(s.events.empty());
}

TEST_F(Gen1MediaPush, SourceIdsAreServedInSignedOrder)
{
    s.full = 1;
    Frame(2, "two", RUX2::kFrameAudio);
    Frame(static_cast<unsigned>(-1), "minus one", RUX2::kFrameAudio);
    s.full = 0;
    mp->SendFrames();
    EXPECT_EQ(s.Bodies(), (std::vector<std::string>{"minus one", "two"}));
}

}  // namespace
