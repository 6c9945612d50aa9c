// The stream clients' pure parts: the service's frame header, the fish-eye
// crop, the backwards player's speed and request texts, and the scaling of
// a picture already decoded.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "back_play_client.h"
#include "back_play_player.h"
#include "fisheye_crop.h"
#include "http_post.h"
#include "live_header.h"
#include "rgba_scale.h"

using namespace orvane;

namespace {

// Passes every byte of the text to the parser, including any after an embedded zero.
bool Parse(const std::string &text, LiveHeader &h)
{
    return ParseLiveHeader(reinterpret_cast<const uint8_t *>(text.data()), text.size(), h);
}

TEST(LiveHeader, ReadsWhatEachFrameTypeNeeds)
{
    // Holds one expected parse per header text. Type, size, codec and ticket flag are checked only
    // when ok is true.
    struct Row {
        std::string text;
        bool ok;
        int type, width, height;
        std::string enc;
        bool has_ticket;
    };
    const std::string key =
        "{\"Live\":{\"cmd\":\"data\",\"ticket\":1234000,\"frameHead\":{\"frametype\":1,\"framesize\":9,"
        "\"av\":{\"enc\":\"H264\",\"fps\":25,\"width\":1920,\"height\":1080}}}}";
    // Frametype 0 parses with no av block at all. A width of 2e10 is read as INT_MAX, while a
    // quoted frametype, a missing frameHead or a text that is not JSON is refused.
    const std::vector<Row> rows = {
        {key, true, 1, 1920, 1080, "H264", true},
        // The text ends at its first zero byte; what follows is not read.
        {key + std::string("\0garbage", 8), true, 1, 1920, 1080, "H264", true},
        {"{\"Live\":{\"frameHead\":{\"frametype\":0}}}", true, 0, 0, 0, "", false},
        {"{\"Live\":{\"frameHead\":{\"frametype\":4,\"av\":{}}}}", true, 4, 0, 0, "", false},
        {"{\"Live\":{\"frameHead\":{\"frametype\":1,\"av\":{\"enc\":\"h265\",\"width\":2e10,\"height\":5}}}}", true, 1,
         INT_MAX, 5, "h265", false},
        {"not json", false, -1, 0, 0, "", false},
        {"{\"Live\":{}}", false, -1, 0, 0, "", false},
        {"{\"Live\":{\"frameHead\":{\"frametype\":\"1\"}}}", false, -1, 0, 0, "", false},
        // A key frame needs its picture size and codec.
        {"{\"Live\":{\"frameHead\":{\"frametype\":1,\"av\":{\"enc\":\"H264\",\"width\":1920}}}}", false, 1, 0, 0, "",
         false},
        {"{\"Live\":{\"frameHead\":{\"frametype\":1,\"av\":{\"enc\":\"H264\",\"width\":-4,\"height\":8}}}}", false, 1,
         0, 0, "", false},
        {"{\"Live\":{\"frameHead\":{\"frametype\":1,\"av\":{\"enc\":7,\"width\":4,\"height\":8}}}}", false, 1, 0, 0, "",
         false},
    };
    for (const Row &r : rows) {
        LiveHeader h;
        EXPECT_EQ(Parse(r.text, h), r.ok) << r.text;
        // The fields of a refused header are not checked, so the parser may leave them in any
        // state.
        if (!r.ok) continue;
        EXPECT_EQ(h.frametype, r.type) << r.text;
        EXPECT_EQ(h.width, r.width) << r.text;
        EXPECT_EQ(h.height, r.height) << r.text;
        EXPECT_EQ(h.enc, r.enc) << r.text;
        EXPECT_EQ(h.has_ticket, r.has_ticket) << r.text;
    }
    LiveHeader h;
    ASSERT_TRUE(Parse(key, h));
    // Only the full key text carries a ticket, 1234000.
    EXPECT_EQ(h.ticket, 1234000u);
}

TEST(LiveHeader, CodecAndPictureSizeRules)
{
    // Codec names match in any case. The reversed spelling 462h gives the same value as h264, and
    // H265 and HEVC share one value.
    EXPECT_EQ(LiveCodecFor("h264"), 28);
    EXPECT_EQ(LiveCodecFor("462h"), 28);
    EXPECT_EQ(LiveCodecFor("H265"), 174);
    EXPECT_EQ(LiveCodecFor("HEVC"), 174);
    EXPECT_EQ(BackPlayCodecFor("h264"), 28);
    // BackPlayCodecFor maps 462H to 174, the value H265 gets, not to the h264 value.
    EXPECT_EQ(BackPlayCodecFor("462H"), 174);

    // Each row gives the input width and height, then the expected result. A width over 10000000
    // or a height over 1000000 turns into 704 × 408, while exactly 10000000 × 1000000 is kept.
    const int sizes[][4] = {{10000001, 1080, 704, 408},
                            {1920, 1000001, 704, 408},
                            {10000000, 1000000, 10000000, 1000000},
                            {1920, 1080, 1920, 1080}};
    for (const auto &s : sizes) {
        int w = s[0], h = s[1];
        ClampPictureSize(w, h);
        EXPECT_EQ(w, s[2]);
        EXPECT_EQ(h, s[3]);
    }
}

TEST(FisheyeCrop, BoxIsClippedAndEven)
{
    struct Row {
        FisheyeCircle c;
        int w, h;
        CropBox box;
    };
    // Each row gives the circle's centre and radius, the picture size, and the expected top, left,
    // width and height. In the second row, left 300 - 301 = -1 clips to 0, top is 540 - 301 = 239,
    // and the 602 side is kept.
    const std::vector<Row> rows = {
        {{960, 540, 540}, 1920, 1080, {0, 420, 1080, 1080}},
        {{300, 540, 301}, 1920, 1080, {239, 0, 602, 602}},
        {{5000, 540, 10}, 1920, 1080, {0, 0, 0, 0}},  // outside the picture
        {{INT_MAX, INT_MAX, INT_MAX}, 1920, 1080, {0, 0, 1920, 1080}},
    };
    for (const Row &r : rows) {
        const CropBox b = CropFromCircle(r.c, r.w, r.h);
        EXPECT_EQ(std::vector<int>({b.top, b.left, b.width, b.height}),
                  std::vector<int>({r.box.top, r.box.left, r.box.width, r.box.height}))
            << r.c.cx << "," << r.c.cy << " r " << r.c.radius;
    }

    // A 56-byte zeroed description carries the centre x, the centre y and the radius as three
    // native-endian int32 values starting at offset 8.
    uint8_t desc[56] = {};
    const int32_t v[3] = {960, 540, 530};
    std::memcpy(desc + 8, v, sizeof v);
    FisheyeCircle c;
    ASSERT_EQ(DecodeFisheyeDescription(desc, sizeof desc, c), 0);
    EXPECT_EQ(std::vector<int>({c.cx, c.cy, c.radius}), std::vector<int>({960, 540, 530}));
    // Nothing is read past a short payload.
    EXPECT_EQ(DecodeFisheyeDescription(desc, 19, c), -1);
    EXPECT_EQ(DecodeFisheyeDescription(desc, 20, c), 0);
}

TEST(BackPlayParts, SpeedFactorSteps)
{
    double f = 1.0;
    std::vector<double> faster, slower;
    // Mode 1 halves the factor down to a floor of 0.25, and mode 2 doubles it up to a ceiling of
    // 4. Mode 0 and unknown modes reset it to 1.
    for (int i = 0; i < 3; ++i) faster.push_back(f = NextSpeedFactor(f, 1));
    EXPECT_EQ(faster, (std::vector<double>{0.5, 0.25, 0.25}));
    f = 1.0;
    for (int i = 0; i < 3; ++i) slower.push_back(f = NextSpeedFactor(f, 2));
    EXPECT_EQ(slower, (std::vector<double>{2, 4, 4}));
    EXPECT_EQ(NextSpeedFactor(4, 0), 1.0);
    EXPECT_EQ(NextSpeedFactor(0.25, 7), 1.0);
    // The interval is 200 ms times the factor: 0.25 gives 50 and 4 gives 800.
    EXPECT_EQ(PresentIntervalMs(0.25), 50);
    EXPECT_EQ(PresentIntervalMs(1), 200);
    EXPECT_EQ(PresentIntervalMs(4), 800);
}

TEST(BackPlayParts, RequestTexts)
{
    BackPlayRequest r;
    r.dev_id = "cam-7";
    r.channel = 3;
    r.date = "2026-12-10";
    r.start = "10:00:00";
    r.end = "10:30:00";
    // The channel is sent as a quoted number inside an array. The body ends with a colon after its
    // closing brace, and the test pins that exact text.
    EXPECT_EQ(RemotePlayBody(r),
              "{\"dev_id\":\"cam-7\",\"channel\":[\"3\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\","
              "\"end\":\"10:30:00\",\"mode\":1,\"user\":\"\",\"pwd\":\"\",\"address\":\"\",\"address_type\":0,"
              "\"port\":0,\"dev_type\":0}:");
    EXPECT_EQ(StartBody(r), "{\"dev_id\":\"cam-7\",\"channel\":[\"3\"],\"action\":5,\"speed\":2,\"mode\":1}");
    // Unlike the other bodies, this one has spaces after its colons and sends the channel as a
    // bare string, not an array.
    EXPECT_EQ(StreamBody(r), "{\"dev_id\": \"cam-7\", \"channel\": \"3\", \"mode\":1}");
    EXPECT_EQ(StopBody(r), "{\"dev_id\":\"cam-7\",\"channel\":[\"3\"],\"action\":2,\"speed\":2, \"mode\":1}");
    // Content-Length comes from the argument, 42 here, not from measuring any body.
    EXPECT_EQ(HttpPostHead("playaction", 42),
              "POST /playaction HTTP/1.1\r\nAccept: */*\r\nUser-Agent:QuOr\r\n"
              "Content-Type:Application/x-www-form-urlencoded\r\nContent-Length: 42\r\nHost:127.0.0.1:8088\r\n\r\n");

    // Success needs an error key, matched in any case, with the number 0. A string "0", another
    // key, non-JSON text, an empty text or an array all fail.
    EXPECT_TRUE(ReplySucceeded("{\"error\":0}"));
    EXPECT_TRUE(ReplySucceeded("{\"ERROR\":0, \"x\":1}"));
    for (const char *bad :
         {"{\"error\":-1}", "{\"error\":\"0\"}", "{\"Result\":0}", "<P>server running error!", "", "[0]"})
        EXPECT_FALSE(ReplySucceeded(bad)) << bad;
}

TEST(RgbaScale, KeepsEqualSizesAndAveragesDown)
{
    std::vector<uint8_t> src(4 * 4 * 4);
    // Byte i holds i * 7 mod 256, so copying at equal sizes must keep each byte unchanged.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
    std::vector<uint8_t> same(src.size());
    ScaleRgba(src.data(), 4, 4, same.data(), 4, 4);
    EXPECT_EQ(same, src);

    // A 2 x 2 picture of four flat colours halves to their mean.
    const uint8_t quad[16] = {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 100, 100, 100, 255};
    uint8_t one[4] = {};
    ScaleRgba(quad, 2, 2, one, 1, 1);
    EXPECT_EQ(std::vector<int>(one, one + 4), (std::vector<int>{100, 100, 100, 255}));
    // Upscaling a flat picture stays flat and writes exactly the target.
    std::vector<uint8_t> flat(3 * 3 * 4, 77), big(7 * 5 * 4 + 4, 1);
    ScaleRgba(flat.data(), 3, 3, big.data(), 7, 5);
    for (size_t i = 0; i < 7 * 5 * 4; ++i) ASSERT_EQ(big[i], 77) << i;
    EXPECT_EQ(std::vector<int>(big.end() - 4, big.end()), (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
