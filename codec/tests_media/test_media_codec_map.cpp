// Codec numbers as hosts pass them (FFmpeg 3.x) against the installed enum.
#include <gtest/gtest.h>

#include "codec_ids.h"

namespace {

TEST(MediaCodecMap, LegacyNumbersReachTheInstalledCodecs)
{
    const struct {
        int legacy;
        AVCodecID want;
    } cases[] = {
        {28, AV_CODEC_ID_H264},
        {174, AV_CODEC_ID_HEVC},
        {13, AV_CODEC_ID_MPEG4},
        {8, AV_CODEC_ID_MJPEG},
        {1, AV_CODEC_ID_MPEG1VIDEO},
        {2, AV_CODEC_ID_MPEG2VIDEO},
        {5, AV_CODEC_ID_H263},
        {140, AV_CODEC_ID_VP8},
        {168, AV_CODEC_ID_VP9},
        {0x15002, AV_CODEC_ID_AAC},
        {0x15001, AV_CODEC_ID_MP3},
        {0x10007, AV_CODEC_ID_PCM_ALAW},
        {0x10006, AV_CODEC_ID_PCM_MULAW},
        {0x1100B, AV_CODEC_ID_ADPCM_G726},
        // No codec, an id that 3.x had and the installed FFmpeg dropped, and
        // numbers nobody gave out.
        {0, AV_CODEC_ID_NONE},
        {3, AV_CODEC_ID_NONE},
        {-1, AV_CODEC_ID_NONE},
        {99999, AV_CODEC_ID_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sonvix::codec_from_legacy(c.legacy), c.want) << c.legacy;
    }
    // The two numbers the video client passes really moved.
    EXPECT_EQ(static_cast<int>(AV_CODEC_ID_H264), 27);
    EXPECT_EQ(static_cast<int>(AV_CODEC_ID_HEVC), 173);
}

}  // namespace
