// Legacy codec and pixel-format numbers against the installed FFmpeg's names.
#include <gtest/gtest.h>

#include "codec_ids.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace sonvix;

TEST(CodecIds, LegacyNumbersNameTheRightCodecs)
{
    // The legacy numbers written out, not through the enum, so a slip in the
    // table's constants shows too.
    struct Case {
        int legacy;
        const char *name;
    } cases[] = {{28, "h264"},         {174, "hevc"},    {13, "mpeg4"},  {1, "mpeg1video"},    {2, "mpeg2video"},
                 {8, "mjpeg"},         {14, "rawvideo"}, {5, "h263"},    {65542, "pcm_mulaw"}, {65543, "pcm_alaw"},
                 {65536, "pcm_s16le"}, {86016, "mp2"},   {86017, "mp3"}, {86018, "aac"}};
    for (const auto &c : cases) {
        const AVCodecID id = codec_from_legacy(c.legacy);
        ASSERT_NE(id, AV_CODEC_ID_NONE) << c.legacy;
        EXPECT_STREQ(avcodec_get_name(id), c.name) << c.legacy;
        EXPECT_EQ(codec_to_legacy(id), c.legacy);
    }
}

TEST(CodecIds, UnmappedNumbersAreRefused)
{
    // 27 and 173 are H.264 and HEVC only in the installed enum.
    for (int legacy : {0, 3, 27, 173, 175, -1, 100000})
        EXPECT_EQ(codec_from_legacy(legacy), AV_CODEC_ID_NONE) << legacy;
    EXPECT_EQ(codec_to_legacy(AV_CODEC_ID_NONE), 0);
    EXPECT_EQ(codec_to_legacy(AV_CODEC_ID_AV1), -1);
}

TEST(CodecIds, PixelFormatsByName)
{
    struct Case {
        int legacy;
        AVPixelFormat fmt;
    } cases[] = {{0, AV_PIX_FMT_YUV420P}, {2, AV_PIX_FMT_RGB24}, {3, AV_PIX_FMT_BGR24},    {17, AV_PIX_FMT_UYVY422},
                 {28, AV_PIX_FMT_RGBA},   {30, AV_PIX_FMT_BGRA}, {44, AV_PIX_FMT_RGB565LE}};
    for (const auto &c : cases) {
        EXPECT_EQ(pixfmt_from_legacy(c.legacy), c.fmt) << c.legacy;
        EXPECT_EQ(pixfmt_to_legacy(c.fmt), c.legacy);
    }
    EXPECT_EQ(pixfmt_from_legacy(26), AV_PIX_FMT_NONE);
    EXPECT_EQ(pixfmt_to_legacy(AV_PIX_FMT_NV12), -1);
}
