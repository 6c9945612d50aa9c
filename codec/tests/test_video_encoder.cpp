// Video encoder: pictures encoded here come back through the decoder, and
// the MPEG-4 frame-type probe.
#include <gtest/gtest.h>

#include <algorithm>

#include "sonvix.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr int kW = 320, kH = 240, kFrames = 30;
// One yuv420p picture: a 320x240 luma plane plus two quarter-size chroma planes, 76800 + 19200 +
// 19200 = 115200 bytes.
constexpr size_t kPicture = kW * kH * 3 / 2;

// Reads the 30 fixture pictures as one run of raw bytes, with picture i starting at i * kPicture.
Bytes source_pictures()
{
    const std::string raw =
        make_fixture("src.yuv", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv420p -f rawvideo");
    return read_file(raw);
}

// One packet the encoder gave, with the frame type it reported; the checks below expect 1 for key
// packets and 0 for the rest.
struct Packet {
    Bytes data;
    int frametype;
};

}  // namespace

class EncoderRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(EncoderRoundTrip, PicturesComeBackThroughTheDecoder)
{
    const Bytes src = source_pictures();
    // 30 pictures of 115200 bytes make 3456000; a short fixture stops the test here instead of the
    // loop reading past it.
    ASSERT_EQ(src.size(), kPicture * kFrames);

    long enc = CreateVideoEncoder();
    // The key pattern checked below, a key packet at every tenth position, matches the last
    // argument passed here.
    ASSERT_EQ(VideoEncoderInit(enc, GetParam(), kW, kH, 2000000, 10), 0);
    std::vector<Packet> packets;
    // Capacity for one packet; each call is told this size and writes back the packet's length.
    Bytes out(200000);
    GuardedBuffer in(kPicture);  // nothing past the picture is read
    for (int i = 0; i < kFrames; ++i) {
        // Each picture is copied into the guarded buffer so that a read past its end faults.
        std::memcpy(in.data(), src.data() + i * kPicture, kPicture);
        // type starts at -1 so a call that never sets it fails the frame-type checks.
        int size = int(out.size()), type = -1;
        const int r = VideoEncoderEncode(enc, in.data(), int(kPicture), out.data(), &size, &type);
        if (r == 0) {
            ASSERT_GT(size, 0);
            packets.push_back({Bytes(out.begin(), out.begin() + size), type});
        } else {
            // 1 is the only other answer allowed; here it means the picture was kept and no packet
            // came out yet.
            ASSERT_EQ(r, 1);
            EXPECT_EQ(size, 0) << "a held-back picture writes nothing";
        }
    }
    EXPECT_EQ(VideoEncoderRelease(enc), 0);
    // The encoder may hold some pictures back; those it gave are in order.
    ASSERT_GE(packets.size(), 5u);
    EXPECT_EQ(packets[0].frametype, 1);
    int keys = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        keys += packets[i].frametype;
        // Packets are in input order, so packets 0, 10 and 20 must be key packets and every other
        // one predicted.
        EXPECT_EQ(packets[i].frametype, i % 10 == 0 ? 1 : 0) << "packet " << i;
    }

    long dec = CreateVideoDecoder();
    // The decoder is opened with the same codec number the encoder used.
    ASSERT_EQ(VideoDecoderInit(dec, GetParam(), kW, kH, 0, 0, 0, 0), 0);
    GuardedBuffer pic(kPicture);
    for (size_t i = 0; i < packets.size(); ++i) {
        int used = 0, w = kW, h = kH;
        ASSERT_EQ(VideoDecoderDecode(dec, packets[i].data.data(), int(packets[i].data.size()), pic.data(), &used, kW,
                                     SONVIX_OUT_YUV420P, &w, &h, 0),
                  0)
            << "packet " << i;
        // Packet i is compared with source picture i, which holds only because the packets given
        // are the leading pictures in order; each must reach 30 dB.
        EXPECT_GE(psnr(pic.data(), src.data() + i * kPicture, kPicture), 30.0) << "picture " << i;
    }
    VideoDeocderRelease(dec);
}

// Runs the round trip for legacy number 28, named H264, and 13, named MPEG4.
INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRoundTrip, ::testing::Values(28, 13),
                         [](const auto &info) { return info.param == 28 ? "H264" : "MPEG4"; });

TEST(VideoEncoder, MpegFourPacketsClassifyAsTheirFrameType)
{
    const Bytes src = source_pictures();
    long enc = CreateVideoEncoder();
    ASSERT_EQ(VideoEncoderInit(enc, 13, kW, kH, 1000000, 5), 0);
    Bytes out(200000);
    // Each of the 12 calls must give a packet at once; a held-back picture fails this test.
    for (int i = 0; i < 12; ++i) {
        int size = int(out.size()), type = -1;
        ASSERT_EQ(VideoEncoderEncode(enc, const_cast<uint8_t *>(src.data() + i * kPicture), int(kPicture), out.data(),
                                     &size, &type),
                  0);
        // Predicted packets open with their VOP; key packets open with the
        // stream headers, and the VOP behind them is an intra one.
        const uint8_t vop[] = {0, 0, 1, 0xB6};
        // Finds the first VOP start code; in key packets stream headers come before it.
        const uint8_t *at = std::search(out.data(), out.data() + size, vop, vop + 4);
        ASSERT_NE(at, out.data() + size) << "packet " << i;
        if (type == 0) {
            // A predicted packet starts exactly at its VOP, so the whole packet is classified.
            EXPECT_EQ(at, out.data());
            EXPECT_EQ(check_video_frame_type(out.data(), size), 0) << "packet " << i;
        } else {
            // For a key packet only the bytes from the VOP on are classified, since the headers
            // ahead of it are not a VOP.
            EXPECT_EQ(check_video_frame_type(const_cast<uint8_t *>(at), int(out.data() + size - at)), 1)
                << "packet " << i;
        }
    }
    VideoEncoderRelease(enc);
}

TEST(VideoEncoder, RefusesBadArgumentsAndSmallBuffers)
{
    // Handle 0 is refused with -3 by init, encode and release alike.
    EXPECT_EQ(VideoEncoderInit(0, 28, kW, kH, 1000000, 10), -3);
    int size = 10, type = 0;
    uint8_t b[16] = {};
    EXPECT_EQ(VideoEncoderEncode(0, b, 16, b, &size, &type), -3);
    EXPECT_EQ(VideoEncoderRelease(0), -3);

    struct Case {
        const char *what;
        int codec, w, h, expect;
    } cases[] = {{"unmapped number", 27, kW, kH, -1},
                 {"audio codec", 86018, kW, kH, -1},
                 {"odd width", 13, 321, kH, -2},
                 {"zero size", 13, 0, 0, -2}};
    for (const auto &c : cases) {
        long enc = CreateVideoEncoder();
        // Each bad setting gets a fresh encoder; -1 marks a codec number the encoder cannot use
        // and -2 a picture size it rejects, such as the odd width 321 or 0x0.
        EXPECT_EQ(VideoEncoderInit(enc, c.codec, c.w, c.h, 1000000, 10), c.expect) << c.what;
        // Release still answers 0 after a failed init.
        EXPECT_EQ(VideoEncoderRelease(enc), 0);
    }

    const Bytes src = source_pictures();
    long enc = CreateVideoEncoder();
    ASSERT_EQ(VideoEncoderInit(enc, 13, kW, kH, 1000000, 10), 0);
    // An input shorter than one picture is refused, not read past its end.
    GuardedBuffer in(kPicture - 1);
    std::memcpy(in.data(), src.data(), in.size());
    Bytes out(200000);
    size = int(out.size());
    // 115199 bytes is one short of a picture: the call answers 1, the same code as a held-back
    // picture, and reads nothing past the guard.
    EXPECT_EQ(VideoEncoderEncode(enc, in.data(), int(in.size()), out.data(), &size, &type), 1);
    // A packet larger than the capacity is an error, and nothing is written.
    GuardedBuffer small(16);
    small.fill(0x77);
    size = 16;
    // A 16-byte capacity cannot hold the packet: the answer is 1 with a negative size, and the
    // intact 0x77 fill shows no byte was written.
    EXPECT_EQ(VideoEncoderEncode(enc, const_cast<uint8_t *>(src.data()), int(kPicture), small.data(), &size, &type), 1);
    EXPECT_LT(size, 0);
    EXPECT_EQ(small.copy(), Bytes(16, 0x77));
    VideoEncoderRelease(enc);
}

TEST(VideoEncoder, CheckVideoFrameType)
{
    // The first four inputs differ only in the byte after the 00 00 01 B6 code, and the expected
    // answer follows that byte; inputs that stop at or before that byte, and the four-byte start
    // code, give -1.
    struct Case {
        Bytes data;
        int expect;
    } cases[] = {
        {{0, 0, 1, 0xB6, 0x40, 0}, 0},  {{0, 0, 1, 0xB6, 0x00, 0}, 1}, {{0, 0, 1, 0xB6, 0x80, 0}, -1},
        {{0, 0, 1, 0xB6, 0xC0, 0}, -1}, {{0, 0, 1, 0x00, 0x00}, 1},    {{0, 0, 1, 0xB3, 0x00}, 1},
        {{0, 0, 0, 1, 0x65}, -1},       {{0, 0, 1, 0xB6}, -1},         {{0, 0, 1}, -1},
    };
    for (const auto &c : cases) {
        GuardedBuffer b(c.data.size());  // nothing past the given length is read
        std::memcpy(b.data(), c.data.data(), c.data.size());
        EXPECT_EQ(check_video_frame_type(b.data(), int(b.size())), c.expect);
    }
    // A null pointer answers -1.
    EXPECT_EQ(check_video_frame_type(nullptr, 5), -1);
}
