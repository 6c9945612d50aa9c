// Fish-eye circle: measurement and correction on built pictures, and the
// decoder's crop path on encoded ones.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "sonvix.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace testsupport;

namespace {

// The fields come in the same order as the arguments of TestCircRound and DetectCircleData. The
// crop test reuses the type as left, width, top, height.
struct Box {
    int left, right, top, bottom;
    bool operator==(const Box &o) const
    {
        return left == o.left && right == o.right && top == o.top && bottom == o.bottom;
    }
};

std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << "{" << b.left << ", " << b.right << ", " << b.top << ", " << b.bottom << "}";
}

// A luma picture of w x h painted by lum(x, y), with padded rows.
struct Luma {
    AVFrame *f = av_frame_alloc();
    Luma(int w, int h, const std::function<uint8_t(int, int)> &lum)
    {
        f->format = AV_PIX_FMT_GRAY8;
        f->width = w;
        f->height = h;
        // Aligning to 64 makes linesize larger than the width for most widths, so the measurement
        // must step rows by linesize rather than by width.
        av_frame_get_buffer(f, 64);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = lum(x, y);
    }
    ~Luma() { av_frame_free(&f); }
    Box measure(uint8_t threshold = 130)
    {
        // Each field starts at -7, which shows whether the call wrote all four.
        Box b{-7, -7, -7, -7};
        TestCircRound(f, &b.left, &b.right, &b.top, &b.bottom, threshold);
        return b;
    }
};

std::function<uint8_t(int, int)> disc(int cx, int cy, int r, uint8_t in = 200)
{
    // Only pixels strictly within radius r get the value in; the rest get 16.
    return [=](int x, int y) { return std::hypot(x - cx, y - cy) < r ? in : uint8_t(16); };
}

uint8_t dark(int, int) { return 16; }

}  // namespace

// On dark pictures, the fixed boxes read as follows. 1080p and 720p keep 100 columns off each side
// and the full height. 2048x1536 gives a centred square from row 50 to row 1486 around column
// 1024, spanning columns 306 to 1742. The 720x1280 portrait gives a square spanning rows 50 to
// 1230 around column 360, which is -230 to 950. A disc of r = 500 centred at 960 measures columns
// 461 to 1459.
TEST(FisheyeMeasure, FixedBoxesAndMeasuredCircles)
{
    struct Case {
        const char *what;
        int w, h;
        std::function<uint8_t(int, int)> lum;
        Box expect;
    } cases[] = {
        {"dark 1080p", 1920, 1080, dark, {100, 1820, 0, 1079}},
        {"dark 720p", 1280, 720, dark, {100, 1180, 0, 719}},
        {"dark 2048x1536: centred square", 2048, 1536, dark, {306, 1742, 50, 1486}},
        {"dark portrait 720x1280", 720, 1280, dark, {-230, 950, 50, 1230}},
        {"bright disc r=500 stays as measured", 1920, 1080, disc(960, 540, 500), {461, 1459, 41, 1039}},
        // Under 0.7 of the height: the centred square, reaching past both sides.
        {"disc in a portrait picture", 1080, 1920, disc(540, 960, 500), {-370, 1450, 50, 1870}},
        {"full-width band 400 rows",
         1920,
         1080,
         [](int, int y) { return uint8_t(y >= 340 && y < 740 ? 200 : 16); },
         {100, 1820, 0, 1079}},
        {"columns 0-9 are not seen by the left scan",
         1920,
         1080,
         [d = disc(960, 540, 500)](int x, int y) { return x < 10 ? uint8_t(250) : d(x, y); },
         {461, 1459, 41, 1039}},
        {"luma equal to the threshold is dark", 1920, 1080, disc(960, 540, 500, 130), {100, 1820, 0, 1079}},
        {"one above the threshold is bright", 1920, 1080, disc(960, 540, 500, 131), {461, 1459, 41, 1039}},
    };
    for (auto &c : cases) {
        Luma pic(c.w, c.h, c.lum);
        EXPECT_EQ(pic.measure(), c.expect) << c.what;
    }
}

TEST(FisheyeMeasure, CorrectionRules)
{
    struct Case {
        const char *what;
        Box in;
        int h, w;
        Box expect;
    } cases[] = {
        // Too wide and narrower than the picture is high: centred square.
        {"wide, small", {0, 700, 500, 600}, 1536, 2048, {306, 1742, 50, 1486}},
        // Too wide and at least as wide as high: full height, columns kept.
        {"wide, large", {10, 1500, 100, 1200}, 1080, 1920, {10, 1500, 0, 1079}},
        {"plausible", {400, 1500, 100, 1200}, 1536, 2048, {400, 1500, 100, 1200}},
        {"too small at 720 rows", {500, 900, 200, 500}, 720, 1280, {100, 1180, 0, 719}},
        {"empty box", {5, 5, 5, 5}, 480, 640, {130, 510, 50, 430}},
        {"extreme values stay defined",
         {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
         480,
         640,
         {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX}},
    };
    for (auto c : cases) {
        // Each case is a copy, so DetectCircleData rewrites that copy's box in place while
        // c.expect stays as written.
        DetectCircleData(&c.in.left, &c.in.right, &c.in.top, &c.in.bottom, c.h, c.w);
        EXPECT_EQ(c.in, c.expect) << c.what;
    }
    // With null pointers, both calls return without touching anything.
    DetectCircleData(nullptr, nullptr, nullptr, nullptr, 10, 10);  // ignored
    TestCircRound(nullptr, nullptr, nullptr, nullptr, nullptr, 130);
}

namespace {

constexpr int kW = 1280, kH = 720;

// Two 1280x720 pictures, a disc of radius 300 then one of radius 200, so a
// box that were measured again would change.
std::string disc_clip()
{
    const std::string raw = fixture_path("discs.yuv");
    // The raw clip is built only when the file is absent, so later runs reuse it.
    if (access(raw.c_str(), R_OK) != 0) {
        Bytes frames;
        for (int r : {300, 200}) {
            // The frame is filled with 128 so that chroma stays neutral, then the disc is painted
            // over the luma plane.
            Bytes f(kW * kH * 3 / 2, 128);
            auto lum = disc(640, 360, r);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) f[y * kW + x] = lum(x, y);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(frames.data()), frames.size());
    }
    // qp 4 keeps the pictures close to the raw ones, and -bf 0 keeps one packet per picture, in
    // order.
    return make_fixture("discs.h264",
                        "-f rawvideo -pix_fmt yuv420p -s 1280x720 -i '" + raw + "' -c:v libx264 -qp 4 -bf 0 -f h264");
}

// A decoder opened with codec 28, which maps to h264, and a crop box of top, left, width, height,
// all zero by default. decode passes the crop flag as 1 unless told otherwise.
struct Crop {
    long h = CreateVideoDecoder();
    Crop(int top = 0, int left = 0, int cw = 0, int ch = 0)
    {
        EXPECT_EQ(VideoDecoderInit(h, 28, kW, kH, top, left, cw, ch), 0);
    }
    ~Crop() { VideoDeocderRelease(h); }
    int decode(const Bytes &pkt, uint8_t *out, int linesize, int *w, int *hgt, int format = SONVIX_OUT_RGBA,
               int crop = 1)
    {
        int used = 0;
        return VideoDecoderDecode(h, const_cast<uint8_t *>(pkt.data()), int(pkt.size()), out, &used, linesize, format,
                                  w, hgt, crop);
    }
};

// The full RGBA picture of each packet, for comparing crops with.
std::vector<Bytes> full_pictures(const std::vector<Bytes> &packets)
{
    Crop d;
    std::vector<Bytes> out;
    for (const auto &p : packets) {
        Bytes pic(kW * kH * 4);
        int w = kW, h = kH;
        EXPECT_EQ(d.decode(p, pic.data(), kW * 4, &w, &h, SONVIX_OUT_RGBA, 0), 0);
        out.push_back(pic);
    }
    return out;
}

// Mean difference of a crop against the same region of a full picture.
double region_psnr(const Bytes &full, const uint8_t *crop, int left, int top, int w, int h, int crop_stride)
{
    // The region at (left, top), w pixels wide, is gathered row by row from the full picture and
    // from the crop, at their own strides, into two packed buffers of equal size for psnr.
    Bytes a, b;
    for (int y = 0; y < h; ++y) {
        const uint8_t *fr = full.data() + (size_t(top + y) * kW + left) * 4;
        a.insert(a.end(), fr, fr + w * 4);
        b.insert(b.end(), crop + size_t(y) * crop_stride, crop + size_t(y) * crop_stride + w * 4);
    }
    return psnr(a.data(), b.data(), a.size());
}

}  // namespace

TEST(FisheyeCrop, MeasuresOnceWithEvenSizeAndKeepsTheBox)
{
    const auto packets = read_packets(disc_clip());
    ASSERT_EQ(packets.size(), 2u);
    const auto full = full_pictures(packets);

    // What the measurement should find on the decoded luma of picture 0.
    Box expect{};
    {
        Crop d;
        Bytes yuv(kW * kH * 3 / 2);
        int w = kW, h = kH;
        // The expected box is measured on the decoded luma, not on the raw disc, so it sees the
        // same pixels that the decoder's measurement does.
        ASSERT_EQ(d.decode(packets[0], yuv.data(), 0, &w, &h, SONVIX_OUT_YUV420P, 0), 0);
        Luma pic(kW, kH, [&](int x, int y) { return yuv[y * kW + x]; });
        expect = pic.measure();
    }
    // Clearing the low bit turns each inclusive span into an even size, e.g. a span of 601 becomes
    // 600.
    const int ew = (expect.right - expect.left + 1) & ~1, eh = (expect.bottom - expect.top + 1) & ~1;
    EXPECT_NEAR(ew, 600, 4);
    EXPECT_NEAR(eh, 600, 4);

    Crop d;
    // The buffer is 640 RGBA rows of 640 pixels, room for a crop of about 600. The h passed in
    // tells the decoder how many rows there are.
    const int linesize = 640 * 4, rows = 640;
    GuardedBuffer out(size_t(linesize) * rows);
    // Picture 1 holds a disc of radius 200, yet it must give picture 0's box: the box is measured
    // once and then kept.
    for (size_t i = 0; i < packets.size(); ++i) {
        int w = 100, h = rows;  // the width in is not used on this path
        ASSERT_EQ(d.decode(packets[i], out.data(), linesize, &w, &h), 0);
        EXPECT_EQ(w, ew) << "picture " << i;
        EXPECT_EQ(h, eh) << "picture " << i;
        EXPECT_GE(region_psnr(full[i], out.data(), expect.left, expect.top, w, h, linesize), 35.0);
    }
}

TEST(FisheyeCrop, GivenBoxIsUsedClippedAndMustFitTheBuffer)
{
    const auto packets = read_packets(disc_clip());
    const auto full = full_pictures(packets);
    struct Case {
        const char *what;
        Box init;  // left, width, top, height (as passed to the init call)
        int linesize, rows;
        int result, w, h, left, top;
    } cases[] = {
        {"inside the picture", {200, 400, 100, 300}, 400 * 4, 300, 0, 400, 300, 200, 100},
        {"over the bottom-right corner", {1000, 600, 600, 400}, 600 * 4, 400, 0, 280, 120, 1000, 600},
        {"starting left of and above the picture", {-100, 300, -50, 250}, 300 * 4, 250, 0, 200, 200, 0, 0},
        {"entirely outside", {1300, 100, 0, 100}, 100 * 4, 100, SONVIX_DEC_NO_SCALER, 0, 0, 0, 0},
        {"rows short of the box", {200, 400, 100, 300}, 400 * 4, 299, SONVIX_DEC_NO_SCALER, 0, 0, 0, 0},
        {"row length short of the box", {200, 400, 100, 300}, 400 * 4 - 4, 300, SONVIX_DEC_NO_SCALER, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The Box fields are passed in as top, left, width and height, with right holding the
        // width and bottom the height.
        Crop d(c.init.top, c.init.left, c.init.right, c.init.bottom);
        GuardedBuffer out(size_t(c.linesize) * c.rows);
        out.fill(0xEE);
        int w = 0, h = c.rows;
        // The clipped cases work out as follows. Left 1000 with width 600 leaves 1280 - 1000 = 280
        // columns, and top 600 with height 400 leaves 720 - 600 = 120 rows. Left -100 with width
        // 300 keeps 200 columns from column 0, and top -50 with height 250 keeps 200 rows from row
        // 0.
        ASSERT_EQ(d.decode(packets[0], out.data(), c.linesize, &w, &h), c.result) << c.what;
        if (c.result != 0) {
            // A refused crop leaves the 0xEE fill untouched.
            EXPECT_EQ(out.copy(), Bytes(out.size(), 0xEE)) << c.what;
            continue;
        }
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
        EXPECT_GE(region_psnr(full[0], out.data(), c.left, c.top, w, h, c.linesize), 35.0) << c.what;
    }
}

TEST(FisheyeCrop, DarkPortraitPictureCropsInsideThePicture)
{
    // The centred square of a 720x1280 picture reaches past both sides.
    const auto packets = read_packets(make_fixture(
        "portrait.h264", "-f lavfi -i color=c=black:size=720x1280 -frames:v 1 -c:v libx264 -bf 0 -f h264"));
    long d = CreateVideoDecoder();
    // The fixed box of a dark 720x1280 picture spans columns -230 to 950 and rows 50 to 1230.
    // Clipped to the picture, that is 720 columns by 1180 rows.
    ASSERT_EQ(VideoDecoderInit(d, 28, 720, 1280, 0, 0, 0, 0), 0);
    GuardedBuffer out(720 * 4 * 1280);
    int used = 0, w = 720, h = 1280;
    EXPECT_EQ(VideoDecoderDecode(d, const_cast<uint8_t *>(packets[0].data()), int(packets[0].size()), out.data(), &used,
                                 720 * 4, SONVIX_OUT_RGBA, &w, &h, 1),
              0);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 1180);
    VideoDeocderRelease(d);
}

// A bright block whose measured width is odd (1001) is cropped 1002 wide.
TEST(FisheyeCrop, OddMeasuredWidthIsRaisedToEven)
{
    const std::string raw = fixture_path("block.yuv");
    {
        Bytes f(1920 * 1080 * 3 / 2, 128);
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x) f[y * 1920 + x] = (x >= 400 && x <= 1401 && y >= 100 && y <= 900) ? 200 : 16;
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), f.size());
    }
    const auto packets = read_packets(make_fixture("block.h264", "-f rawvideo -pix_fmt yuv420p -s 1920x1080 -i '" +
                                                                     raw + "' -c:v libx264 -qp 0 -bf 0 -f h264"));
    long d = CreateVideoDecoder();
    ASSERT_EQ(VideoDecoderInit(d, 28, 1920, 1080, 0, 0, 0, 0), 0);
    // The buffer holds exactly 1002 by 800 RGBA pixels, the size the crop is expected to return.
    GuardedBuffer out(size_t(1002) * 4 * 800);
    int used = 0, w = 1002, h = 800;
    EXPECT_EQ(VideoDecoderDecode(d, const_cast<uint8_t *>(packets[0].data()), int(packets[0].size()), out.data(), &used,
                                 1002 * 4, SONVIX_OUT_RGBA, &w, &h, 1),
              0);
    EXPECT_EQ(w, 1002);
    EXPECT_EQ(h, 800);
    VideoDeocderRelease(d);
}
