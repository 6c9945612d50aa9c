// Writer calls: files written from the packets of ffmpeg-made sources, read
// back with ffprobe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media_test_support.h"
#include "sonvix_media.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace media_test;

namespace {

// Legacy codec numbers, as mapped in the codec-map test: H.264, HEVC, MPEG-4, AAC and A-law.
constexpr int kH264 = 28, kHevc = 174, kMpeg4 = 13, kAac = 0x15002, kAlaw = 0x10007;

// A stored video packet and whether the container marked it as a key packet.
struct Packet {
    std::vector<uint8_t> data;
    bool key = false;
};

// Codec data of the first video stream together with its packets in file order.
struct Source {
    std::vector<uint8_t> extradata;
    std::vector<Packet> packets;
};

// The first video stream's packets and codec data, read with libavformat.
Source read_source(const std::string &file)
{
    Source src;
    AVFormatContext *fc = nullptr;
    // A file that does not open gives an empty Source, which the packet-count checks then reject.
    if (avformat_open_input(&fc, file.c_str(), nullptr, nullptr) < 0) return src;
    if (avformat_find_stream_info(fc, nullptr) >= 0) {
        const int vs = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vs >= 0) {
            const AVCodecParameters *par = fc->streams[vs]->codecpar;
            src.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket *pkt = av_packet_alloc();
            while (av_read_frame(fc, pkt) >= 0) {
                // Packets of other streams are dropped.
                if (pkt->stream_index == vs)
                    src.packets.push_back(
                        {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
                // Each packet is released before the next read reuses it.
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    // Reached both when a video stream was found and when none was.
    avformat_close_input(&fc);
    return src;
}

class MediaWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->ok());
        // 2 seconds at 25 fps: 50 video packets per source.
        const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 ";
        ASSERT_TRUE(ffmpeg(src + "-c:v libx264 -g 25 -bf 0 " + f("src.mp4")));
        // The same video as a bare H.264 stream, for the case without codec data.
        ASSERT_TRUE(ffmpeg(src + "-c:v libx264 -g 25 -bf 0 -f h264 " + f("src.h264")));
        ASSERT_TRUE(ffmpeg(src + "-c:v libx265 -x265-params log-level=error -g 25 -bf 0 " + f("src_hevc.mkv")));
        ASSERT_TRUE(ffmpeg(src + "-c:v mpeg4 -g 25 -bf 0 " + f("src_mpeg4.avi")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string f(const std::string &name) { return dir_->file(name); }

    // Writes every packet of `src` through the writer; each packet and the
    // codec data sit in buffers that end at a guard page.
    static void write_all(const std::string &out, int codec, const Source &src, bool with_extra)
    {
        // Codec data goes in a guarded buffer only when asked for and present; otherwise null and
        // size 0 are passed.
        std::unique_ptr<GuardedBuffer> extra;
        if (with_extra && !src.extradata.empty()) {
            extra.reset(new GuardedBuffer(src.extradata.size()));
            memcpy(extra->data(), src.extradata.data(), src.extradata.size());
        }
        const long hd = sonvix_createfile(out.c_str(), codec, 0, 320, 240, 0, 0, 0, extra ? extra->data() : nullptr,
                                          extra ? extra->isize() : 0);
        ASSERT_GT(hd, 0) << out;
        for (const Packet &p : src.packets) {
            // Each packet gets its own guard page, so a read past its length faults.
            GuardedBuffer b(p.data.size());
            memcpy(b.data(), p.data.data(), p.data.size());
            // Type 1 is the video type, and the key flag is the source's own.
            ASSERT_EQ(sonvix_write_frame(hd, b.data(), b.isize(), 1, p.key ? 1 : 0), 0);
        }
        // Closing must also succeed; an ASSERT here leaves only this helper, which is why callers
        // wrap it.
        ASSERT_EQ(sonvix_closewritefile(hd), 0);
    }

    static TempDir *dir_;
};

TempDir *MediaWriter::dir_ = nullptr;

// The written file holds the source's packets byte for byte, with their key
// flags, in the container the name asks for.
TEST_F(MediaWriter, WrittenPacketsMatchTheSource)
{
    // Each case writes one source into a container chosen by the output name; the name with an
    // unknown extension is expected to come out as ASF, and the AVI case feeds start-code H.264
    // without codec data.
    const struct {
        const char *source, *out, *format, *codec_name;
        int codec;
        bool extra;
    } cases[] = {
        {"src.mp4", "out.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", kH264, true},
        {"src.mp4", "out.mkv", "matroska,webm", "h264", kH264, true},
        // AVI takes H.264 only with start codes.
        {"src.h264", "annexb.avi", "avi", "h264", kH264, false},
        {"src_hevc.mkv", "hevc.mkv", "matroska,webm", "hevc", kHevc, true},
        {"src_hevc.mkv", "hevc.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "hevc", kHevc, true},
        {"src_mpeg4.avi", "mpeg4.avi", "avi", "mpeg4", kMpeg4, true},
        {"src.mp4", "unknown_ext.zzz", "asf", "h264", kH264, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const Source src = read_source(f(c.source));
        ASSERT_EQ(src.packets.size(), 50u);
        // ASSERT_NO_FATAL_FAILURE stops this test when an assertion inside write_all fails.
        ASSERT_NO_FATAL_FAILURE(write_all(f(c.out), c.codec, src, c.extra));

        const auto fmt = probe("-show_entries format=format_name '" + f(c.out) + "'");
        ASSERT_EQ(fmt.size(), 1u);
        // Format names are ffprobe's lists, for example mov,mp4,m4a,3gp,3g2,mj2 for MP4.
        EXPECT_EQ(fmt[0].at("format_name"), c.format);
        const auto st = probe("-select_streams v:0 -show_entries stream=codec_name,width,height '" + f(c.out) + "'");
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].at("codec_name"), c.codec_name);
        EXPECT_EQ(st[0].at("width"), "320");
        EXPECT_EQ(st[0].at("height"), "240");

        const auto back = probe_video_packets(f(c.out));
        ASSERT_EQ(back.size(), src.packets.size());
        for (size_t i = 0; i < back.size(); i++) {
            const Packet &p = src.packets[i];
            // Size, hash and key flag of each packet must survive the container unchanged.
            EXPECT_EQ(std::stoul(back[i].at("size")), p.data.size()) << i;
            EXPECT_EQ(back[i].at("data_hash"), md5_hex(p.data.data(), p.data.size())) << i;
            EXPECT_EQ(back[i].at("flags")[0] == 'K', p.key) << i;
        }
        // The file plays: ffmpeg decodes every picture.
        const auto frames = probe("-count_frames -select_streams v:0 "
                                  "-show_entries stream=nb_read_frames '" +
                                  f(c.out) + "'");
        ASSERT_EQ(frames.size(), 1u);
        // All 50 pictures decode.
        EXPECT_EQ(frames[0].at("nb_read_frames"), "50");
    }
}

TEST_F(MediaWriter, OnlyVideoFramesAreWritten)
{
    const Source src = read_source(f("src.mp4"));
    ASSERT_FALSE(src.packets.empty());
    const std::string out = f("with_audio.mkv");
    // An AAC stream at 44100 Hz with 2 channels is declared, though no audio packet is ever
    // written.
    const long hd = sonvix_createfile(out.c_str(), kH264, kAac, 320, 240, 44100, 2, 16, src.extradata.data(),
                                      static_cast<int>(src.extradata.size()));
    ASSERT_GT(hd, 0);
    const std::vector<uint8_t> &key = src.packets[0].data;
    // One key video packet, type 1.
    EXPECT_EQ(sonvix_write_frame(hd, key.data(), static_cast<int>(key.size()), 1, 1), 0);
    // Types 0, 2 and 4 answer 0 but write nothing, which the single packet on stream 0 below
    // confirms.
    for (int type : {0, 2, 4}) EXPECT_EQ(sonvix_write_frame(hd, key.data(), static_cast<int>(key.size()), type, 1), 0);
    EXPECT_EQ(sonvix_closewritefile(hd), 0);

    const auto streams = probe("-show_entries stream=codec_type,codec_name,sample_rate,channels '" + out + "'");
    // Both declared streams are in the file with the declared audio settings.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "44100");
    EXPECT_EQ(streams[1].at("channels"), "2");
    const auto packets = probe("-show_entries packet=stream_index '" + out + "'");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].at("stream_index"), "0");
}

// Creation failures come back as codes; the process lives on.
TEST_F(MediaWriter, CreateAnswersFailureCodes)
{
    // Four bytes only to pair with sizes that do not match them.
    const uint8_t extra[4] = {1, 2, 3, 4};
    const struct {
        const char *what;
        const char *name;
        int video, audio, w, h, rate, channels;
        const uint8_t *extra;
        int extra_size;
        long want;
    } cases[] = {
        {"no name", nullptr, kH264, 0, 320, 240, 0, 0, nullptr, 0, -1},
        {"negative codec data size", "fail.mkv", kH264, 0, 320, 240, 0, 0, extra, -1, -1},
        {"codec data size without bytes", "fail.mkv", kH264, 0, 320, 240, 0, 0, nullptr, 4, -1},
        {"no picture size", "fail.mkv", kH264, 0, 0, 240, 0, 0, nullptr, 0, -1},
        {"no sample rate", "fail.mkv", 0, kAac, 0, 0, 0, 2, nullptr, 0, -1},
        {"unknown video codec", "fail.mkv", 99999, 0, 320, 240, 0, 0, nullptr, 0, -3},
        {"id dropped from the enum", "fail.mkv", 3, 0, 320, 240, 0, 0, nullptr, 0, -3},
        {"audio codec as video", "fail.mkv", kAac, 0, 320, 240, 0, 0, nullptr, 0, -3},
        {"video codec as audio", "fail.mkv", 0, kH264, 0, 0, 44100, 2, nullptr, 0, -3},
        {"folder missing", "/nonexistent-folder/x.mkv", kH264, 0, 320, 240, 0, 0, nullptr, 0, -4},
        // MP4 has no tag for G.726.
        {"container refuses", "bad.mp4", 0, 0x1100B, 0, 0, 8000, 1, nullptr, 0, -5},
    };
    // Codes: -1 for bad arguments, -3 for a codec number that is unknown, dropped or of the wrong
    // kind, -4 when the file cannot be created, -5 when the container takes no such stream.
    for (const auto &c : cases) {
        // Names are relative to the test folder unless absolute.
        const std::string name = !c.name ? "" : c.name[0] == '/' ? c.name : f(c.name);
        EXPECT_EQ(sonvix_createfile(c.name ? name.c_str() : nullptr, c.video, c.audio, c.w, c.h, c.rate, c.channels, 16,
                                    c.extra, c.extra_size),
                  c.want)
            << c.what;
    }
}

TEST_F(MediaWriter, WriteAndCloseCheckTheirArguments)
{
    const uint8_t data[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
    // 0 and -1 are both refused as handles with -2.
    for (long hd : {0L, -1L}) {
        EXPECT_EQ(sonvix_write_frame(hd, data, sizeof data, 1, 1), -2);
        EXPECT_EQ(sonvix_closewritefile(hd), -2);
    }

    // An AVI writer for H.264 without codec data; it is closed with no packet written and still
    // answers 0.
    const long hd = sonvix_createfile(f("args.avi").c_str(), kH264, 0, 320, 240, 0, 0, 0, nullptr, 0);
    ASSERT_GT(hd, 0);
    // Zero or negative size and null data are refused with -1.
    EXPECT_EQ(sonvix_write_frame(hd, data, 0, 1, 1), -1);
    EXPECT_EQ(sonvix_write_frame(hd, data, -5, 1, 1), -1);
    EXPECT_EQ(sonvix_write_frame(hd, nullptr, 8, 1, 1), -1);
    EXPECT_EQ(sonvix_closewritefile(hd), 0);

    // A writer with audio only has nowhere to put video.
    const long ha = sonvix_createfile(f("audio.avi").c_str(), 0, kAlaw, 0, 0, 8000, 1, 8, nullptr, 0);
    ASSERT_GT(ha, 0);
    // A video frame has no stream here and is refused with -1, while type 0 answers 0, as the
    // non-video types did above.
    EXPECT_EQ(sonvix_write_frame(ha, data, sizeof data, 1, 1), -1);
    EXPECT_EQ(sonvix_write_frame(ha, data, sizeof data, 0, 0), 0);
    EXPECT_EQ(sonvix_closewritefile(ha), 0);
}

}  // namespace
