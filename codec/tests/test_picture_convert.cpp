// Picture conversions against ffmpeg's scaler on the same pictures, channel
// order, and buffer bounds (inputs and outputs end at an inaccessible page).
#include <gtest/gtest.h>

#include <functional>

#include "sonvix.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// One 320x240 testsrc picture in the given pixel format, made by ffmpeg.
Bytes picture(const std::string &pix_fmt, int w = 320, int h = 240)
{
    // The name carries format and size, so make_fixture reuses one generated file per format and
    // size within the program, e.g. "pic_yuv420p_330x240.raw".
    const std::string name = "pic_" + pix_fmt + "_" + std::to_string(w) + "x" + std::to_string(h) + ".raw";
    // ffmpeg runs only when the file is absent, and the raw frame has no header, so a 320x240
    // yuv420p picture reads back as 320*240*3/2 = 115200 bytes.
    return read_file(make_fixture(name, "-f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                            " -frames:v 1 -pix_fmt " + pix_fmt + " -f rawvideo"));
}

// ffmpeg's rendering of a raw picture through a filter chain.
Bytes ffmpeg_convert(const Bytes &in, const std::string &in_fmt, int w, int h, const std::string &filter,
                     const std::string &out_fmt)
{
    // Both paths have fixed names, so each call overwrites the previous call's files and must be
    // read before the next call.
    const std::string src = fixture_path("convert_in.raw"), dst = fixture_path("convert_out.raw");
    // The temporary stream flushes and closes at the end of this statement, so the input file is
    // complete before ffmpeg runs.
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()), in.size());
    // Raw input has no header, so the pixel format and size must come before -i. run throws when
    // ffmpeg fails, which ends the test.
    run("ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt " + in_fmt + " -s " + std::to_string(w) + "x" +
        std::to_string(h) + " -i '" + src + "' -vf " + filter + " -pix_fmt " + out_fmt + " -f rawvideo '" + dst + "'");
    return read_file(dst);
}

using Convert = std::function<int(uint8_t *in, uint8_t *out)>;

}  // namespace

// Each case converts one picture with the library and with ffmpeg's bicubic scaler from the same
// bytes, then compares the two by PSNR rather than byte for byte.
TEST(PictureConvert, MatchesFfmpegScaler)
{
    struct Case {
        const char *what;
        std::string in_fmt;
        int w, h;
        std::string filter, out_fmt;
        // This is the expected output length. It is checked against ffmpeg's output before it
        // sizes the guarded buffer, e.g. 4:2:0 at 176x144 gives 176*144*3/2 = 38016 bytes.
        size_t out_size;
        // The lambda fixes the sizes itself, so they must agree with w and h of the same case.
        Convert call;
    } cases[] = {
        {"YV12 to RGBA", "yuv420p", 320, 240, "scale=flags=bicubic", "rgba", 320 * 240 * 4,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 320, 240, 4, 1); }},
        {"YV12 to BGRA", "yuv420p", 320, 240, "scale=flags=bicubic", "bgra", 320 * 240 * 4,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 320, 240, 4, 0); }},
        {"YV12 to BGR24", "yuv420p", 320, 240, "scale=flags=bicubic", "bgr24", 320 * 240 * 3,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 320, 240, 3, 1); }},
        {"YV12 to RGB24 (other values)", "yuv420p", 320, 240, "scale=flags=bicubic", "rgb24", 320 * 240 * 3,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 320, 240, 5, 1); }},
        {"YV12 to RGB565", "yuv420p", 320, 240, "scale=flags=bicubic", "rgb565le", 320 * 240 * 2,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 320, 240, 2, 1); }},
        {"RGB24 to YV12", "rgb24", 320, 240, "scale=flags=bicubic", "yuv420p", 320 * 240 * 3 / 2,
         [](uint8_t *i, uint8_t *o) { return RGB24toYV12(i, o, 320, 240); }},
        {"YV12 down to 176x144", "yuv420p", 320, 240, "scale=176:144:flags=bicubic", "yuv420p", 176 * 144 * 3 / 2,
         [](uint8_t *i, uint8_t *o) { return ResizeYV12(i, o, 320, 240, 176, 144); }},
        {"YV12 up to 642x362", "yuv420p", 320, 240, "scale=642:362:flags=bicubic", "yuv420p", 642 * 362 * 3 / 2,
         [](uint8_t *i, uint8_t *o) { return ResizeYV12(i, o, 320, 240, 642, 362); }},
        {"RGB24 to 161x99", "rgb24", 320, 240, "scale=161:99:flags=bicubic", "rgb24", 161 * 99 * 3,
         [](uint8_t *i, uint8_t *o) { return ResizeRGB24(i, o, 320, 240, 161, 99); }},
        // Widths that are no multiple of the scaler's vector width.
        {"YV12 to RGBA, 330 wide", "yuv420p", 330, 240, "scale=flags=bicubic", "rgba", 330 * 240 * 4,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 330, 240, 4, 1); }},
        {"YV12 to RGB565, 330 wide", "yuv420p", 330, 240, "scale=flags=bicubic", "rgb565le", 330 * 240 * 2,
         [](uint8_t *i, uint8_t *o) { return YV12ToRGBXX(i, o, 330, 240, 2, 1); }},
        {"RGB24 to YV12, 330 wide", "rgb24", 330, 240, "scale=flags=bicubic", "yuv420p", 330 * 240 * 3 / 2,
         [](uint8_t *i, uint8_t *o) { return RGB24toYV12(i, o, 330, 240); }},
        {"UYVY to RGB24, 330 wide", "uyvy422", 330, 240, "scale=flags=bicubic", "rgb24", 330 * 240 * 3,
         [](uint8_t *i, uint8_t *o) { return YUYVToRGB24(i, o, 330, 240); }},
        {"UYVY to RGB24", "uyvy422", 320, 240, "scale=flags=bicubic", "rgb24", 320 * 240 * 3,
         [](uint8_t *i, uint8_t *o) { return YUYVToRGB24(i, o, 320, 240); }},
    };
    for (const auto &c : cases) {
        const Bytes src = picture(c.in_fmt, c.w, c.h);
        const Bytes ref = ffmpeg_convert(src, c.in_fmt, c.w, c.h, c.filter, c.out_fmt);
        // A wrong size formula fails here, before any buffer is made with it.
        ASSERT_EQ(ref.size(), c.out_size) << c.what;
        // Both buffers end right before an inaccessible page, so a read past the input or a write
        // past the output faults and crashes the test.
        GuardedBuffer in(src.size()), out(c.out_size);
        std::memcpy(in.data(), src.data(), src.size());
        ASSERT_EQ(c.call(in.data(), out.data()), 0) << c.what;
        // With psnr's formula, 40 dB allows a mean squared error of up to 255*255/10000, about 6.5
        // per byte.
        EXPECT_GE(psnr(out.data(), ref.data(), ref.size()), 40.0) << c.what;
    }
}

// A solid red picture shows where each output puts red.
TEST(PictureConvert, ChannelOrder)
{
    // BT.601 limited-range red.
    Bytes red(64 * 64 * 3 / 2);
    // The luma plane comes first at 64*64 bytes, then U at offset 4096 and V at offset 5120, each
    // 32*32 at 4:2:0.
    std::memset(red.data(), 81, 64 * 64);
    std::memset(red.data() + 64 * 64, 90, 32 * 32);
    std::memset(red.data() + 64 * 64 + 32 * 32, 240, 32 * 32);
    struct Case {
        // xx and rgb go in as the last two arguments, bpp is the output bytes per pixel, and
        // red_at is the byte index where red is expected.
        int xx, rgb, bpp, red_at;
    } cases[] = {{4, 1, 4, 0}, {4, 0, 4, 2}, {3, 0, 3, 2}, {5, 0, 3, 0}, {0, 0, 3, 0}};
    for (const auto &c : cases) {
        Bytes out(64 * 64 * c.bpp);
        ASSERT_EQ(YV12ToRGBXX(red.data(), out.data(), 64, 64, c.xx, c.rgb), 0);
        // The centre pixel is at row 32, column 32, which is byte offset (32*64+32)*bpp, e.g. 8224
        // at four bytes per pixel.
        const uint8_t *px = out.data() + (32 * 64 + 32) * c.bpp;
        EXPECT_GT(px[c.red_at], 230) << "XX " << c.xx << " rgb " << c.rgb;
        EXPECT_LT(px[1], 25) << "XX " << c.xx << " rgb " << c.rgb;
        // 2 - red_at picks the opposite end channel (0 becomes 2, 2 becomes 0). Green is always at
        // index 1.
        EXPECT_LT(px[2 - c.red_at], 25) << "XX " << c.xx << " rgb " << c.rgb;
    }
}

// Each call passes a size or pointer that no layout can hold and must return -1 without writing.
TEST(PictureConvert, RefusesSizesTheLayoutsCannotHold)
{
    // These buffers are far larger than any valid call here needs, so a refusal shows up in the
    // return value and the 0xCC pattern, not as a fault.
    Bytes in(1 << 20, 0x10), out(1 << 20, 0xCC);
    struct Case {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"odd YV12 width", [&] { return YV12ToRGBXX(in.data(), out.data(), 63, 64, 4, 1); }},
        {"odd YV12 height", [&] { return RGB24toYV12(in.data(), out.data(), 64, 63); }},
        {"odd resize target", [&] { return ResizeYV12(in.data(), out.data(), 64, 64, 33, 32); }},
        {"zero size", [&] { return ResizeRGB24(in.data(), out.data(), 0, 64, 32, 32); }},
        {"negative size", [&] { return ResizeRGB24(in.data(), out.data(), 64, 64, -32, 32); }},
        {"odd UYVY width", [&] { return YUYVToRGB24(in.data(), out.data(), 63, 64); }},
        {"null input", [&] { return YV12ToRGBXX(nullptr, out.data(), 64, 64, 4, 1); }},
        {"null output", [&] { return ResizeYV12(in.data(), nullptr, 64, 64, 32, 32); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        // out is shared by all cases, so a stray write in one case also fails the check in every
        // later case.
        EXPECT_EQ(out, Bytes(out.size(), 0xCC)) << c.what;
    }
}
