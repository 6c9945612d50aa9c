// Video decoder: pictures against ffmpeg's own decode of the same files,
// output formats, buffer bounds and the answers to bad input.
#include <gtest/gtest.h>

#include <thread>

#include "sonvix.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr int kH264 = 28, kHevc = 174;

std::string h264_clip()
{
    return make_fixture("clip.h264",
                        "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -g 25 -bf 0 -f h264");
}

std::string hevc_clip()
{
    return make_fixture("clip.hevc", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -c:v libx265 "
                                     "-x265-params bframes=0:keyint=25:log-level=none -f hevc");
}

// 4:2:2 pictures: the planar output converts from the picture's own format.
std::string h264_422_clip()
{
    return make_fixture("clip422.h264",
                        "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 10 -pix_fmt yuv422p -c:v libx264 "
                        "-profile:v high422 -bf 0 -f h264");
}

std::string hd_clip()
{
    return make_fixture("hd.h264",
                        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 3 -c:v libx264 -g 25 -bf 0 -f h264");
}

struct Decoder {
    long h = CreateVideoDecoder();
    explicit Decoder(int codec, int w = 0, int hgt = 0, int top = 0, int left = 0, int cw = 0, int ch = 0)
    {
        init_result = VideoDecoderInit(h, codec, w, hgt, top, left, cw, ch);
    }
    ~Decoder() { VideoDeocderRelease(h); }
    int decode(const Bytes &pkt, uint8_t *out, int linesize, int format, int *w, int *hgt, int crop = 0)
    {
        return VideoDecoderDecode(h, const_cast<uint8_t *>(pkt.data()), int(pkt.size()), out, &used, linesize, format,
                                  w, hgt, crop);
    }
    int init_result;
    int used = 0;
};

// Reads an ffmpeg rawvideo rendering of a file.
Bytes ffmpeg_raw(const std::string &in, const std::string &filter, const std::string &name)
{
    const std::string out = fixture_path(name);
    run("ffmpeg -nostdin -y -loglevel error -i '" + in + "' -vf " + filter + " -f rawvideo '" + out + "'");
    return read_file(out);
}

}  // namespace

// Every packet of a stream without B-frames gives its own picture at once,
// and the planar output is bit-exact with ffmpeg's decode (for 4:2:2 input,
// with ffmpeg's own conversion to 4:2:0).
struct Stream {
    const char *name;
    int codec;
    std::string (*clip)();
};

class DecodeMatchesFfmpeg : public ::testing::TestWithParam<Stream> {};

TEST_P(DecodeMatchesFfmpeg, PlanarPicturesEqualFrameMd5)
{
    const std::string clip = GetParam().clip();
    const auto packets = read_packets(clip);
    const auto sums = framemd5(clip);
    ASSERT_EQ(packets.size(), sums.size());

    Decoder d(GetParam().codec, 320, 240);
    ASSERT_EQ(d.init_result, 0);
    GuardedBuffer out(320 * 240 * 3 / 2);
    for (size_t i = 0; i < packets.size(); ++i) {
        int w = 320, h = 240;
        ASSERT_EQ(d.decode(packets[i], out.data(), 320, SONVIX_OUT_YUV420P, &w, &h), SONVIX_DEC_PICTURE)
            << "packet " << i;
        EXPECT_EQ(d.used, int(packets[i].size()));
        EXPECT_EQ(md5_hex(out.data(), out.size()), sums[i]) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeMatchesFfmpeg,
                         ::testing::Values(Stream{"H264", kH264, h264_clip}, Stream{"HEVC", kHevc, hevc_clip},
                                           Stream{"H264_422", kH264, h264_422_clip}),
                         [](const auto &info) { return std::string(info.param.name); });

// RGBA at the native size and scaled to a canvas, next to ffmpeg's bicubic
// scale filter. The buffer is exactly linesize x height bytes.
TEST(VideoDecoderRgba, NativeAndScaledMatchFfmpegScaler)
{
    struct Case {
        int w, h;
    } cases[] = {{1920, 1080}, {704, 408}, {333, 187}};
    const std::string clip = hd_clip();
    const auto packets = read_packets(clip);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bytes ref =
            ffmpeg_raw(clip, "scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) + ":flags=bicubic,format=rgba",
                       "rgba.raw");
        const size_t frame = size_t(c.w) * c.h * 4;
        ASSERT_EQ(ref.size(), frame * packets.size());
        Decoder d(kH264, 1920, 1080);
        GuardedBuffer out(frame);
        for (size_t i = 0; i < packets.size(); ++i) {
            int w = c.w, h = c.h;
            ASSERT_EQ(d.decode(packets[i], out.data(), c.w * 4, SONVIX_OUT_RGBA, &w, &h), SONVIX_DEC_PICTURE);
            EXPECT_GE(psnr(out.data(), ref.data() + i * frame, frame), 40.0) << "picture " << i;
        }
    }
}

// A solid colour shows the byte order of each packed output. The width is
// not a multiple of the scaler's vector width, and rows are packed tight.
TEST(VideoDecoderFormats, ChannelOrderOfPackedOutputs)
{
    const std::string clip =
        make_fixture("red72.h264", "-f lavfi -i color=c=0xFF0000:size=72x40 -frames:v 1 -c:v libx264 -bf 0 -f h264");
    const auto packets = read_packets(clip);
    ASSERT_EQ(packets.size(), 1u);
    struct Case {
        int format, bpp;
        int hi, lo1, lo2;  // byte index of red, and of green and blue
    } cases[] = {{SONVIX_OUT_RGBA, 4, 0, 1, 2}, {SONVIX_OUT_BGR24, 3, 2, 1, 0}};
    for (const auto &c : cases) {
        Decoder d(kH264);
        GuardedBuffer out(72 * 40 * c.bpp);
        int w = 72, h = 40;
        ASSERT_EQ(d.decode(packets[0], out.data(), 72 * c.bpp, c.format, &w, &h), SONVIX_DEC_PICTURE);
        const uint8_t *px = out.data() + (20 * 72 + 36) * c.bpp;
        EXPECT_GT(px[c.hi], 230) << "format " << c.format;
        EXPECT_LT(px[c.lo1], 25);
        EXPECT_LT(px[c.lo2], 25);
        if (c.format == SONVIX_OUT_RGBA) {
            EXPECT_EQ(px[3], 255);
        }
    }
    // RGB565 little-endian: red is the top five bits of the 16-bit value.
    Decoder d(kH264);
    GuardedBuffer out(72 * 40 * 2);
    int w = 72, h = 40;
    ASSERT_EQ(d.decode(packets[0], out.data(), 144, SONVIX_OUT_RGB565LE, &w, &h), SONVIX_DEC_PICTURE);
    const uint16_t v = uint16_t(out.data()[0] | out.data()[1] << 8);
    EXPECT_GE(v >> 11, 29);
    EXPECT_LE((v >> 5) & 0x3F, 4);
    EXPECT_LE(v & 0x1F, 2);
}

// Sizes the caller's buffer cannot hold are refused before anything is
// written; formats that ask for no output decode and answer 0.
TEST(VideoDecoderFormats, RefusesOutputsThatDoNotFitAndIgnoresUnknownFormats)
{
    const auto packets = read_packets(h264_clip());
    struct Case {
        const char *what;
        int format, linesize, w, h, expect;
    } cases[] = {
        {"row shorter than the picture", SONVIX_OUT_RGBA, 320 * 4 - 1, 320, 240, SONVIX_DEC_NO_SCALER},
        {"zero width", SONVIX_OUT_RGBA, 320 * 4, 0, 240, SONVIX_DEC_NO_SCALER},
        {"negative height", SONVIX_OUT_BGR24, 320 * 3, 320, -2, SONVIX_DEC_NO_SCALER},
        {"odd planar size", SONVIX_OUT_YUV420P, 0, 319, 239, SONVIX_DEC_NO_SCALER},
        {"planar larger than the decoded picture", SONVIX_OUT_YUV420P, 0, 640, 480, SONVIX_DEC_NO_SCALER},
        {"format 1", 1, 320 * 4, 320, 240, SONVIX_DEC_PICTURE},
        {"format 5", 5, 320 * 4, 320, 240, SONVIX_DEC_PICTURE},
    };
    for (const auto &c : cases) {
        Decoder d(kH264);
        Bytes out(320 * 240 * 4, 0xAB);
        int w = c.w, h = c.h;
        EXPECT_EQ(d.decode(packets[0], out.data(), c.linesize, c.format, &w, &h), c.expect) << c.what;
        EXPECT_EQ(out, Bytes(out.size(), 0xAB)) << c.what;
    }
    // A smaller planar picture is laid out for its own size.
    Decoder d(kH264);
    GuardedBuffer out(160 * 120 * 3 / 2);
    int w = 160, h = 120;
    EXPECT_EQ(d.decode(packets[0], out.data(), 0, SONVIX_OUT_YUV420P, &w, &h), SONVIX_DEC_PICTURE);
}

// Packets before the first key frame and corrupt packets give no picture;
// decoding is whole again from the next key frame on.
TEST(VideoDecoderErrors, RecoversAtNextKeyFrame)
{
    const std::string clip = h264_clip();
    const auto packets = read_packets(clip);
    const auto sums = framemd5(clip);
    Decoder d(kH264);
    GuardedBuffer out(320 * 240 * 3 / 2);
    int w = 320, h = 240;

    // A P picture without parameter sets.
    EXPECT_EQ(d.decode(packets[1], out.data(), 320, SONVIX_OUT_YUV420P, &w, &h), SONVIX_DEC_NO_PICTURE);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(d.decode(packets[i], out.data(), 320, 0, &w, &h), SONVIX_DEC_PICTURE);

    Bytes junk(3000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 151 + 7);
    out.fill(0x5A);
    EXPECT_EQ(d.decode(junk, out.data(), 320, SONVIX_OUT_YUV420P, &w, &h), SONVIX_DEC_NO_PICTURE);
    EXPECT_EQ(out.copy(), Bytes(out.size(), 0x5A)) << "no picture leaves the buffer alone";
    // Damaged P pictures up to the next key frame: whatever they give, no crash.
    for (int i = 11; i < 25; ++i) {
        Bytes cut(packets[i].begin(), packets[i].begin() + packets[i].size() / 2);
        for (size_t k = 8; k < cut.size(); k += 7) cut[k] ^= 0x55;
        d.decode(cut, out.data(), 320, SONVIX_OUT_YUV420P, &w, &h);
    }
    for (int i = 25; i < 30; ++i) {
        ASSERT_EQ(d.decode(packets[i], out.data(), 320, SONVIX_OUT_YUV420P, &w, &h), SONVIX_DEC_PICTURE);
        EXPECT_EQ(md5_hex(out.data(), out.size()), sums[i]) << "picture " << i;
    }
}

TEST(VideoDecoderErrors, HandleCodecAndLengthChecks)
{
    uint8_t byte = 0;
    int used = 7, w = 16, h = 16;
    EXPECT_EQ(VideoDecoderInit(0, kH264, 0, 0, 0, 0, 0, 0), -3);
    EXPECT_EQ(VideoDecoderDecode(0, &byte, 1, &byte, &used, 64, 4, &w, &h, 0), -3);
    EXPECT_EQ(VideoDeocderRelease(0), -3);
    EXPECT_EQ(used, 7) << "a null handle touches nothing";

    // Unmapped numbers, the installed enum's own H.264 number and an audio codec.
    for (int codec : {27, 173, 9999, -1, 86018}) {
        long dec = CreateVideoDecoder();
        ASSERT_NE(dec, 0);
        EXPECT_EQ(VideoDecoderInit(dec, codec, 0, 0, 0, 0, 0, 0), -1) << codec;
        EXPECT_EQ(VideoDeocderRelease(dec), 0);
    }

    Decoder d(kH264);
    Bytes out(64);
    EXPECT_EQ(VideoDecoderDecode(d.h, nullptr, 100, out.data(), &used, 64, 4, &w, &h, 0), SONVIX_DEC_NO_PICTURE);
    EXPECT_LT(used, 0);
    EXPECT_EQ(VideoDecoderDecode(d.h, out.data(), -5, out.data(), &used, 64, 4, &w, &h, 0), SONVIX_DEC_NO_PICTURE);
    EXPECT_LT(used, 0);
    // An empty packet neither ends the stream nor yields anything.
    EXPECT_EQ(VideoDecoderDecode(d.h, out.data(), 0, out.data(), &used, 64, 4, &w, &h, 0), SONVIX_DEC_NO_PICTURE);
    const auto packets = read_packets(h264_clip());
    Bytes pic(320 * 240 * 4);
    w = 320, h = 240;
    EXPECT_EQ(d.decode(packets[0], pic.data(), 320 * 4, SONVIX_OUT_RGBA, &w, &h), SONVIX_DEC_PICTURE);
}

// Decoders share nothing: two streams decoded at the same time on two
// threads give the same pictures as ffmpeg.
TEST(VideoDecoderThreads, HandlesAreIndependent)
{
    const std::string clip = h264_clip();
    const auto packets = read_packets(clip);
    const auto sums = framemd5(clip);
    auto worker = [&](std::vector<std::string> *got) {
        Decoder d(kH264);
        Bytes out(320 * 240 * 3 / 2);
        for (const auto &p : packets) {
            int w = 320, h = 240;
            if (d.decode(p, out.data(), 320, SONVIX_OUT_YUV420P, &w, &h) == SONVIX_DEC_PICTURE)
                got->push_back(md5_hex(out.data(), out.size()));
        }
    };
    std::vector<std::string> a, b;
    std::thread ta(worker, &a), tb(worker, &b);
    ta.join();
    tb.join();
    EXPECT_EQ(a, sums);
    EXPECT_EQ(b, sums);
}
