// Reader calls against files made by the ffmpeg command line, checked with
// ffprobe and ffmpeg's own decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "media_test_support.h"
#include "sonvix_media.h"

using namespace media_test;

namespace {

// Picture size every fixture is made with.
constexpr int kW = 320, kH = 240;

class MediaReader : public ::testing::Test {
protected:
    // Fixtures are built once for the whole suite: a 4-second clip with video and AAC audio,
    // video-only and B-frame variants, audio only, uncompressed 4:2:0 and BGR pictures, MJPEG in
    // AVI and a Matroska clip; -g 25 at 25 fps puts a key packet at every whole second, and -bf 0
    // keeps decode order equal to display order.
    static void SetUpTestSuite()
    {
        // dir_ lives from here until TearDownTestSuite, so every test sees the same files and may
        // add its own.
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->ok());
        const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25 ";
        ASSERT_TRUE(ffmpeg(src +
                           "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "
                           "-c:v libx264 -g 25 -bf 0 -c:a aac " +
                           f("clip.mp4")));
        ASSERT_TRUE(ffmpeg(src + "-t 1 -c:v libx264 -g 25 -bf 0 " + f("video_only.mp4")));
        ASSERT_TRUE(ffmpeg(src + "-t 1 -c:v libx264 -g 25 -bf 2 " + f("bframes.mp4")));
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -c:a aac " + f("audio_only.m4a")));
        ASSERT_TRUE(ffmpeg(src + "-t 1 -c:v rawvideo -pix_fmt yuv420p " + f("raw420.nut")));
        ASSERT_TRUE(ffmpeg(src + "-t 1 -c:v rawvideo -pix_fmt bgr24 " + f("rawbgr.nut")));
        ASSERT_TRUE(ffmpeg(src + "-t 1 -c:v mjpeg " + f("mjpeg.avi")));
        ASSERT_TRUE(ffmpeg(src + "-f lavfi -i sine -t 2 -c:v libx264 -g 25 -bf 0 -c:a aac " + f("clip.mkv")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string f(const std::string &name) { return dir_->file(name); }

    // Opens a file with throwaway outputs for everything but width and height; the answer is the
    // handle or the failure code.
    static long open(const std::string &name, int *w = nullptr, int *h = nullptr)
    {
        int ww = 0, hh = 0, sample = 0, ch = 0, ba = 0, sf = 0, rate = 0;
        int64_t dur = 0;
        const long hd = sonvix_OpenFile(name.c_str(), &ww, &hh, &sample, &ch, &ba, &sf, &dur, &rate);
        if (w) *w = ww;
        if (h) *h = hh;
        return hd;
    }

    static TempDir *dir_;
};

TempDir *MediaReader::dir_ = nullptr;

TEST_F(MediaReader, OpenReportsStreamFactsAsFfprobeSeesThem)
{
    int w = 0, h = 0, sample = 0, ch = 0, ba = -7, sf = 0, rate = 0;
    int64_t dur = 0;
    const long hd = sonvix_OpenFile(f("clip.mp4").c_str(), &w, &h, &sample, &ch, &ba, &sf, &dur, &rate);
    ASSERT_GT(hd, 0);
    const auto fmt = probe("-show_entries format=duration,bit_rate '" + f("clip.mp4") + "'");
    ASSERT_EQ(fmt.size(), 1u);
    // The duration is in milliseconds: ffprobe's seconds times 1000, truncated, so 4.000000 gives
    // 4000.
    EXPECT_EQ(dur, static_cast<int64_t>(std::stod(fmt[0].at("duration")) * 1000));
    EXPECT_EQ(dur, 4000);
    EXPECT_EQ(rate, std::stoi(fmt[0].at("bit_rate")));
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(sample, 44100);
    // The sine source is mono at 44100 Hz.
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(sf, AV_RESAMPLE_FMT);
    EXPECT_EQ(sonvix_closefile(hd), 0);
}

TEST_F(MediaReader, OpenWithoutAudioLeavesAudioOutputsAlone)
{
    // The -7 values show that a file without audio leaves every audio output unwritten.
    int w = 0, h = 0, sample = -7, ch = -7, ba = -7, sf = -7, rate = 0;
    int64_t dur = 0;
    const long hd = sonvix_OpenFile(f("video_only.mp4").c_str(), &w, &h, &sample, &ch, &ba, &sf, &dur, &rate);
    ASSERT_GT(hd, 0);
    EXPECT_EQ(dur, 1000);
    EXPECT_EQ(sample, -7);
    EXPECT_EQ(ch, -7);
    EXPECT_EQ(ba, -7);
    EXPECT_EQ(sf, -7);
    sonvix_closefile(hd);
}

TEST_F(MediaReader, OpenAnswersItsFailureCodes)
{
    // Random bytes; an MP4 cut before its index; an AVI whose video FourCC no
    // decoder knows.
    std::vector<uint8_t> noise(4096);
    // A fixed seed keeps the noise the same on every run.
    std::mt19937 rng(7);
    for (auto &b : noise) b = static_cast<uint8_t>(rng());
    write_file(f("noise.bin"), noise);
    std::vector<uint8_t> clip = read_file(f("clip.mp4"));
    clip.resize(clip.size() / 2);
    write_file(f("cut.mp4"), clip);
    std::vector<uint8_t> avi = read_file(f("mjpeg.avi"));
    // Every copy of the tag, upper or lower case, is overwritten so none remains in the file.
    for (size_t i = 0; i + 4 <= avi.size(); i++) {
        if (!memcmp(&avi[i], "MJPG", 4) || !memcmp(&avi[i], "mjpg", 4)) memcpy(&avi[i], "ZZZZ", 4);
    }
    write_file(f("unknown_codec.avi"), avi);

    const struct {
        const char *name;
        long want;
    } cases[] = {
        {"missing.mp4", -1}, {"noise.bin", -1}, {"cut.mp4", -1}, {"audio_only.m4a", -3}, {"unknown_codec.avi", -4},
    };
    // -1 covers missing, unreadable and cut files; -3 a file with no video; -4 a video stream
    // whose codec cannot be opened.
    for (const auto &c : cases) {
        EXPECT_EQ(open(f(c.name)), c.want) << c.name;
    }
    // A null name answers -1 even with every output pointer null.
    EXPECT_EQ(sonvix_OpenFile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(MediaReader, EveryCallAnswersMinusTwoWithoutAHandle)
{
    uint8_t buf[16];
    int a = 0, b = 0;
    // Both 0 and -1 count as no handle for each call.
    for (long hd : {0L, -1L}) {
        EXPECT_EQ(sonvix_getframe(hd, 64, buf, sizeof buf, &a, &b), -2);
        EXPECT_EQ(sonvix_getrawframe(hd, buf, &a, &b), -2);
        EXPECT_EQ(sonvix_getcapframe(hd, buf, &a), -2);
        EXPECT_EQ(sonvix_seek_file(hd, 0), -2);
        EXPECT_EQ(sonvix_get_playPos(hd), -2);
        EXPECT_EQ(sonvix_closefile(hd), -2);
    }
    // GetNextFrame answers -2 for a null handle pointer.
    EXPECT_EQ(GetNextFrame(nullptr, &a, &b), -2);
}

// Every picture and every audio frame of the clip comes out, into a buffer of
// exactly the size asked for, and the first picture is ffmpeg's own.
TEST_F(MediaReader, GetFrameDeliversEveryPictureAndAudioFrame)
{
    const long hd = open(f("clip.mp4"));
    ASSERT_GT(hd, 0);
    // RGBA rows of 320 pixels are 1280 bytes; the buffer is exactly 1280 * 240 = 307200 bytes, so
    // one extra byte written faults.
    const unsigned linesize = kW * 4;
    GuardedBuffer buf(static_cast<size_t>(linesize) * kH);

    ASSERT_TRUE(ffmpeg("-i '" + f("clip.mp4") + "' -frames:v 1 -pix_fmt rgba -f rawvideo '" + f("first.rgba") + "'"));
    const std::vector<uint8_t> first = read_file(f("first.rgba"));
    ASSERT_EQ(first.size(), buf.size());

    ASSERT_TRUE(ffmpeg("-i '" + f("clip.mp4") + "' -map 0:a -c:a pcm_s16le -f s16le '" + f("clip.s16") + "'"));
    const std::vector<uint8_t> ref_audio = read_file(f("clip.s16"));
    ASSERT_FALSE(ref_audio.empty());

    int video = 0;
    std::vector<uint8_t> audio_bytes;
    // 2000 calls is a ceiling so a reader that never answers -4 cannot hang the test.
    for (int i = 0; i < 2000; i++) {
        int duration = -1, audio = -1;
        const int r = sonvix_getframe(hd, linesize, buf.data(), buf.isize(), &duration, &audio);
        if (r == -4) break;
        if (r == -1) continue;  // the AAC priming packet gives no frame
        ASSERT_EQ(r, 0);
        if (audio == 0) {
            // At 25 fps each picture lasts 40 ms.
            EXPECT_EQ(duration, 40);
            if (video == 0) {
                double diff = 0;
                for (size_t k = 0; k < first.size(); k++) diff += std::abs(first[k] - buf.data()[k]);
                // A mean absolute difference below 3 per byte accepts small conversion differences
                // from ffmpeg's own RGBA output.
                EXPECT_LT(diff / first.size(), 3.0) << "first picture differs from ffmpeg's";
            }
            video++;
        } else {
            EXPECT_EQ(audio, 1024 * 1 * 2);  // one AAC frame, mono, 16-bit
            // Audio bytes are gathered in call order for comparison with ffmpeg's decoding.
            audio_bytes.insert(audio_bytes.end(), buf.data(), buf.data() + audio);
        }
    }
    // 4 seconds at 25 fps is 100 pictures.
    EXPECT_EQ(video, 100);
    // The samples are ffmpeg's own decoding, byte for byte.
    EXPECT_TRUE(audio_bytes == ref_audio) << audio_bytes.size() << " vs " << ref_audio.size();
    // Past the end the call keeps answering -4, and null out-pointers are accepted.
    EXPECT_EQ(sonvix_getframe(hd, linesize, buf.data(), buf.isize(), nullptr, nullptr), -4);
    sonvix_closefile(hd);
}

// A picture smaller than an audio frame: the audio must not spill past the
// buffer sized for the picture.
TEST_F(MediaReader, GetFrameRefusesAudioLargerThanTheBuffer)
{
    // A 16x16 RGBA picture is 1024 bytes, while one mono AAC frame of 16-bit samples is 1024 * 2 =
    // 2048 bytes.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=16x16:rate=25 -f lavfi -i sine=sample_rate=44100 "
                       "-t 1 -c:v libx264 -bf 0 -c:a aac '" +
                       f("tiny.mkv") + "'"));
    int w = 0, h = 0;
    const long hd = open(f("tiny.mkv"), &w, &h);
    ASSERT_GT(hd, 0);
    // Checks the arithmetic the test rests on: 16 * 16 * 4 = 1024.
    ASSERT_EQ(w * h * 4, 1024);
    GuardedBuffer buf(1024);
    int pictures = 0, refused = 0, r = 0;
    for (int i = 0; i < 500 && r != -4; i++) {
        int d = 0, a = -9;
        r = sonvix_getframe(hd, 16 * 4, buf.data(), buf.isize(), &d, &a);
        if (r == 0) {
            EXPECT_EQ(a, 0);
            pictures++;
        } else if (r == -3) {
            EXPECT_EQ(a, -1);
            refused++;
        }
    }
    // One second of video is 25 pictures; 44100 / 1024 gives about 43 audio frames a second, so
    // more than 30 refusals are expected.
    EXPECT_EQ(pictures, 25);
    EXPECT_GT(refused, 30);
    sonvix_closefile(hd);
}

TEST_F(MediaReader, GetFrameKeepsRowsApartByLinesizeAndRefusesSmallBuffers)
{
    const long hd = open(f("video_only.mp4"));
    ASSERT_GT(hd, 0);
    int d, a;
    uint8_t one[4];
    // The size is one byte short of 1280 * 240, so the call answers -3 before touching one, which
    // holds only 4 bytes.
    EXPECT_EQ(sonvix_getframe(hd, kW * 4, one, kW * 4 * kH - 1, &d, &a), -3);
    // A linesize of 1279 is below one RGBA row of 320 pixels, refused even with a 1 MiB size.
    EXPECT_EQ(sonvix_getframe(hd, kW * 4 - 1, one, 1 << 20, &d, &a), -3);
    // A null buffer is refused with -3.
    EXPECT_EQ(sonvix_getframe(hd, kW * 4, nullptr, kW * 4 * kH, &d, &a), -3);

    // No frame threads: the first packet gives its picture at once.
    const unsigned padded = kW * 4 + 64;
    GuardedBuffer wide(static_cast<size_t>(padded) * kH);
    memset(wide.data(), 0xAB, wide.size());
    ASSERT_EQ(sonvix_getframe(hd, padded, wide.data(), wide.isize(), &d, &a), 0);
    ASSERT_EQ(a, 0);
    ASSERT_TRUE(
        ffmpeg("-i '" + f("video_only.mp4") + "' -frames:v 1 -pix_fmt rgba -f rawvideo '" + f("vo_first.rgba") + "'"));
    const std::vector<uint8_t> ref = read_file(f("vo_first.rgba"));
    ASSERT_EQ(ref.size(), static_cast<size_t>(kW) * 4 * kH);
    double diff = 0;
    for (int y = 0; y < kH; y++) {
        // The reference is packed at 1280 bytes per row while the output is read at the padded
        // stride.
        for (int x = 0; x < kW * 4; x++) diff += std::abs(ref[y * kW * 4 + x] - wide.data()[y * padded + x]);
        // Padding bytes must keep their fill.
        for (unsigned x = kW * 4; x < padded; x++) ASSERT_EQ(wide.data()[y * padded + x], 0xAB);
    }
    EXPECT_LT(diff / ref.size(), 3.0);
    sonvix_closefile(hd);
}

// With B-frames the decoder holds pictures back; the last ones come out at
// the end of input instead of being lost.
TEST_F(MediaReader, PicturesHeldByTheDecoderComeOutAtTheEnd)
{
    const long hd = open(f("bframes.mp4"));
    ASSERT_GT(hd, 0);
    GuardedBuffer buf(kW * 4 * kH);
    int pictures = 0, r = 0;
    // 200 calls bound the loop; the -4 check below shows it ended on end of input, not on this
    // bound.
    for (int i = 0; i < 200 && r != -4; i++) {
        int d = 0, a = -1;
        r = sonvix_getframe(hd, kW * 4, buf.data(), buf.isize(), &d, &a);
        if (r == 0 && a == 0) pictures++;
    }
    EXPECT_EQ(r, -4);
    // bframes.mp4 lasts 1 second at 25 fps, so all 25 pictures must come out, including those
    // released only at the end.
    EXPECT_EQ(pictures, 25);
    sonvix_closefile(hd);
}

// Stored packets come out as they are in the file, in a buffer of exactly
// their size; a buffer too small keeps the packet for the next call.
TEST_F(MediaReader, RawFramesAreTheStoredPackets)
{
    const auto packets = probe_video_packets(f("clip.mp4"));
    ASSERT_EQ(packets.size(), 100u);
    const long hd = open(f("clip.mp4"));
    ASSERT_GT(hd, 0);

    for (size_t i = 0; i < packets.size(); i++) {
        const int want = std::stoi(packets[i].at("size"));
        // size starts one short; after -3 it holds the size the packet needs.
        int size = want - 1, type = -1;
        {
            // The small buffer is unmapped at the end of this block; the refused packet stays
            // pending, and the hash check below proves the next call returns that same packet.
            GuardedBuffer small(static_cast<size_t>(want - 1));
            ASSERT_EQ(sonvix_getrawframe(hd, small.data(), &size, &type), -3) << i;
            ASSERT_EQ(size, want);
        }
        GuardedBuffer exact(static_cast<size_t>(want));
        size = want;
        ASSERT_EQ(sonvix_getrawframe(hd, exact.data(), &size, &type), 0) << i;
        ASSERT_EQ(size, want);
        EXPECT_EQ(md5_hex(exact.data(), size), packets[i].at("data_hash")) << i;
        // ffprobe flags begin with K on key packets, which the reader reports as type 1.
        EXPECT_EQ(type, packets[i].at("flags")[0] == 'K' ? 1 : 0) << i;
    }
    std::vector<uint8_t> big(1 << 20);
    int size = static_cast<int>(big.size()), type = 0;
    // Once the 100 video packets are read the call answers -1, even with a 1 MiB buffer.
    EXPECT_EQ(sonvix_getrawframe(hd, big.data(), &size, &type), -1);
    sonvix_closefile(hd);
}

// Uncompressed pictures come out as planar 4:2:0 without decoding.
TEST_F(MediaReader, CaptureFramesConvertStoredPicturesToPlanar420)
{
    // ffmpeg's own conversion of both files to planar 4:2:0 is the reference.
    ASSERT_TRUE(ffmpeg("-i '" + f("raw420.nut") + "' -f rawvideo -pix_fmt yuv420p '" + f("raw420.yuv") + "'"));
    ASSERT_TRUE(ffmpeg("-i '" + f("rawbgr.nut") + "' -f rawvideo -pix_fmt yuv420p '" + f("rawbgr.yuv") + "'"));
    // One 320x240 planar 4:2:0 picture is 115200 bytes.
    const size_t frame = kW * kH * 3 / 2;
    for (const char *name : {"raw420", "rawbgr"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> ref = read_file(f(std::string(name) + ".yuv"));
        // 1 second at 25 fps is 25 pictures.
        ASSERT_EQ(ref.size(), frame * 25);
        const long hd = open(f(std::string(name) + ".nut"));
        ASSERT_GT(hd, 0);

        int size = static_cast<int>(frame) - 1;
        uint8_t tiny[8];
        // A size one short is refused with -3 and the needed 115200 written back, without touching
        // the 8-byte buffer.
        EXPECT_EQ(sonvix_getcapframe(hd, tiny, &size), -3);
        EXPECT_EQ(size, static_cast<int>(frame));

        GuardedBuffer buf(frame);
        int n = 0;
        for (; n < 100; n++) {
            size = buf.isize();
            const int r = sonvix_getcapframe(hd, buf.data(), &size);
            // -1 ends the file; 25 pictures must have come out by then.
            if (r == -1) break;
            ASSERT_EQ(r, 0);
            ASSERT_EQ(size, static_cast<int>(frame));
            double diff = 0;
            for (size_t k = 0; k < frame; k++) diff += std::abs(ref[n * frame + k] - buf.data()[k]);
            // raw420 needs no conversion and must match byte for byte; bgr24 goes through colour
            // conversion, so only a mean difference below 3 is asked.
            if (std::string(name) == "raw420")
                ASSERT_EQ(diff, 0) << "frame " << n;
            else
                ASSERT_LT(diff / frame, 3.0) << "frame " << n;
        }
        EXPECT_EQ(n, 25);
        sonvix_closefile(hd);
    }
}

TEST_F(MediaReader, CaptureFrameRefusesCompressedPackets)
{
    const long hd = open(f("clip.mp4"));
    ASSERT_GT(hd, 0);
    GuardedBuffer buf(kW * kH * 3 / 2);
    int size = buf.isize();
    // An H.264 packet is not a stored uncompressed picture, so the call answers -4.
    EXPECT_EQ(sonvix_getcapframe(hd, buf.data(), &size), -4);
    sonvix_closefile(hd);
}

// Seeking lands on the packet ffprobe shows at that time, and the play
// position is that packet's byte position.
TEST_F(MediaReader, SeekAndPlayPositionFollowFfprobe)
{
    const auto packets = probe_video_packets(f("clip.mp4"));
    ASSERT_EQ(packets.size(), 100u);
    // Byte position of the packet whose pts_time is within 1 ms of t; -100 makes a missed lookup
    // fail the comparison.
    auto pos_at = [&](double t) -> int64_t {
        for (const auto &p : packets)
            if (std::fabs(std::stod(p.at("pts_time")) - t) < 0.001) return std::stoll(p.at("pos"));
        return -100;
    };

    const long hd = open(f("clip.mp4"));
    ASSERT_GT(hd, 0);
    // Before any picture has been read the play position is -1.
    EXPECT_EQ(sonvix_get_playPos(hd), -1);
    GuardedBuffer buf(kW * 4 * kH);
    auto next_picture = [&]() {
        for (int i = 0; i < 1000; i++) {
            int d = 0, a = -1;
            const int r = sonvix_getframe(hd, kW * 4, buf.data(), buf.isize(), &d, &a);
            if (r == 0 && a == 0) return true;
            if (r == -4) return false;
        }
        return false;
    };
    ASSERT_TRUE(next_picture());
    // The first picture comes from the packet at 0.0 s, and the play position is that packet's
    // byte offset.
    EXPECT_EQ(sonvix_get_playPos(hd), pos_at(0.0));
    ASSERT_TRUE(next_picture());
    // The second picture's packet is the one at 40 ms.
    EXPECT_EQ(sonvix_get_playPos(hd), pos_at(0.04));

    // Forward, back, then forward again; with a key packet every second each target lands on one,
    // such as packet 50 for 2000 ms.
    for (int ms : {2000, 1000, 3000}) {
        SCOPED_TRACE(ms);
        EXPECT_GE(sonvix_seek_file(hd, ms), 0);
        ASSERT_TRUE(next_picture());
        EXPECT_EQ(sonvix_get_playPos(hd), pos_at(ms / 1000.0));
    }

    // The raw path lands on the same packet.
    EXPECT_GE(sonvix_seek_file(hd, 2000), 0);
    std::vector<uint8_t> raw(1 << 20);
    int size = static_cast<int>(raw.size()), type = 0;
    ASSERT_EQ(sonvix_getrawframe(hd, raw.data(), &size, &type), 0);
    std::string hash_at_2s;
    // Hash of the packet stored at the 2 s position.
    for (const auto &p : packets) {
        if (std::stoll(p.at("pos")) == pos_at(2.0)) hash_at_2s = p.at("data_hash");
    }
    EXPECT_EQ(md5_hex(raw.data(), size), hash_at_2s);
    EXPECT_EQ(type, 1);

    // Reading to the end and seeking back still decodes.
    while (next_picture()) {}
    EXPECT_EQ(sonvix_getframe(hd, kW * 4, buf.data(), buf.isize(), nullptr, nullptr), -4);
    // A seek after the end resumes decoding at 1 s.
    EXPECT_GE(sonvix_seek_file(hd, 1000), 0);
    ASSERT_TRUE(next_picture());
    EXPECT_EQ(sonvix_get_playPos(hd), pos_at(1.0));
    sonvix_closefile(hd);
}

// Damaged input never makes a call write outside the caller's buffer or
// read forever; reading ends with -4.
TEST_F(MediaReader, DamagedInputEndsCleanly)
{
    std::vector<uint8_t> mkv = read_file(f("clip.mkv"));
    ASSERT_GT(mkv.size(), 4096u);
    std::mt19937 rng(11);
    int opened = 0;
    for (int variant = 0; variant < 4; variant++) {
        SCOPED_TRACE(variant);
        std::vector<uint8_t> bad = mkv;
        if (variant == 0) {
            // Variant 0 keeps only the first half; variants 1 to 3 change 40, 80 and 120 bytes
            // past the first 1024, each XOR value being 1 to 255 so a byte hit once always
            // changes.
            bad.resize(bad.size() / 2);
        } else {
            // Flip bytes past the header, more with each variant.
            for (int k = 0; k < 40 * variant; k++)
                bad[1024 + rng() % (bad.size() - 1024)] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        const std::string name = f("bad" + std::to_string(variant) + ".mkv");
        write_file(name, bad);
        int w = 0, h = 0;
        const long hd = open(name, &w, &h);
        // A file that no longer opens is skipped; at least three of the four variants must open
        // and be read to the end.
        if (hd <= 0) continue;
        opened++;
        // A file that opens still reports the picture size of the undamaged clip.
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);
        GuardedBuffer buf(kW * 4 * kH);
        int r = 0, i = 0;
        for (; i < 5000; i++) {
            int d, a;
            r = sonvix_getframe(hd, kW * 4, buf.data(), buf.isize(), &d, &a);
            if (r == -4) break;
            // Before the end only 0, -1 (a packet with no frame) and -3 (a frame that does not
            // fit) are allowed.
            EXPECT_TRUE(r == 0 || r == -1 || r == -3) << r;
        }
        EXPECT_EQ(r, -4);
        sonvix_closefile(hd);
    }
    EXPECT_GE(opened, 3);
}

}  // namespace
