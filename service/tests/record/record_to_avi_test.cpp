// Recording a stream into AVI files: H.264 access units and G.711 audio made
// with ffmpeg at test time, the files checked with ffprobe and decoded with
// ffmpeg.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "AviFile.h"
#include "RecordToAVI.h"
#include "SafeFileName.h"
#include "subprocess.h"

using cms::test::ReadFile;
using cms::test::RunCommand;
using cms::test::TempDir;

namespace {

// Same bounded little-endian reader as in the writer test.
uint32_t u32(const std::string &f, size_t at)
{
    if (at + 4 > f.size()) return 0xDEADBEEF;
    return (uint8_t)f[at] | (uint8_t)f[at + 1] << 8 | (uint8_t)f[at + 2] << 16 | (uint32_t)(uint8_t)f[at + 3] << 24;
}

struct AccessUnit {
    std::string bytes;  // Annex B, start codes included, as a device delivers them
    // Set when the unit holds an IDR slice (NAL type 5).
    bool key = false;
};

// Splits an Annex B stream into access units: a new unit starts at a
// parameter set, SEI or delimiter after a slice, or at a slice whose first
// macroblock is 0 after a slice.
std::vector<AccessUnit> splitAccessUnits(const std::string &s)
{
    std::vector<size_t> starts;  // offsets of the start codes
    // The scan finds 3-byte (00 00 01) and 4-byte (00 00 00 01) start codes and records where each
    // begins.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && (s[i + 2] == 1 || (s[i + 2] == 0 && s[i + 3] == 1))) {
            starts.push_back(i);
            // Skipping two bytes, plus the loop's own step, moves past the start code so its zeros
            // are not matched again.
            i += 2;
        }
    }
    std::vector<AccessUnit> units;
    bool lastWasSlice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        // hdr points at the NAL header byte that follows the start code.
        size_t hdr = begin + (s[begin + 2] == 1 ? 3 : 4);
        // A NAL needs its header byte and at least one more for the first-macroblock test, so
        // shorter ones are dropped.
        if (hdr + 1 >= end) continue;
        int type = s[hdr] & 0x1F;
        bool slice = type == 1 || type == 5;
        // first_mb_in_slice is Exp-Golomb coded, and the value 0 is the single bit 1, so a set top
        // bit means the slice begins a picture.
        bool firstMb0 = slice && ((uint8_t)s[hdr + 1] & 0x80);
        // Types 6 to 9 are SEI, SPS, PPS and the access unit delimiter. For example, SPS, PPS, IDR
        // then a slice whose first bit is set gives two units.
        if (units.empty() || (lastWasSlice && ((type >= 6 && type <= 9) || firstMb0))) units.emplace_back();
        units.back().bytes.append(s, begin, end - begin);
        if (type == 5) units.back().key = true;
        lastWasSlice = slice;
    }
    return units;
}

std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            // Names starting with '.' are skipped, which leaves out "." and "..". A folder that
            // cannot be opened gives an empty list.
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Every index entry names a chunk with its id and length at that offset.
void expectIndexMatchesChunks(const std::string &f, size_t *videoEntries, size_t *audioEntries)
{
    *videoEntries = *audioEntries = 0;
    // The movi payload starts at 2044, so adding the list size stored at 2040 gives the offset of
    // idx1.
    size_t idx = 2044 + u32(f, 2040);
    ASSERT_LT(idx + 8, f.size() + 1);
    ASSERT_EQ(f.substr(idx, 4), "idx1");
    size_t n = u32(f, idx + 4) / 16;
    // The index must end exactly at the end of the file.
    ASSERT_EQ(idx + 8 + 16 * n, f.size());
    for (size_t i = 0; i < n; ++i) {
        size_t e = idx + 8 + 16 * i;
        std::string id = f.substr(e, 4);
        uint32_t pos = u32(f, e + 8), len = u32(f, e + 12);
        // Entry offsets are from the start of the file and point at the chunk head.
        ASSERT_EQ(f.substr(pos, 4), id) << "entry " << i;
        ASSERT_EQ(u32(f, pos + 4), len) << "entry " << i;
        (id == "00db" ? *videoEntries : *audioEntries) += 1;
    }
}

class RecordToAviTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new TempDir;
        std::string out;
        // This runs once per suite. It makes 50 frames at 25 fps with a key frame every 25 and no
        // B-frames, written as a raw Annex B stream.
        ASSERT_EQ(RunCommand({"ffmpeg",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=25",
                              "-frames:v",
                              "50",
                              "-c:v",
                              "libx264",
                              "-g",
                              "25",
                              "-bf",
                              "0",
                              "-pix_fmt",
                              "yuv420p",
                              "-f",
                              "h264",
                              media_->File("clip.h264")},
                             cms::test::kCommandLimitMs, &out),
                  0)
            << out;
        // Three seconds of A-law at 8000 samples per second give 24000 bytes, which SetUp
        // requires.
        ASSERT_EQ(RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                              "-t", "3", "-c:a", "pcm_alaw", "-f", "alaw", media_->File("tone.alaw")},
                             cms::test::kCommandLimitMs, &out),
                  0)
            << out;
    }
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }
    void SetUp() override
    {
        units_ = splitAccessUnits(ReadFile(media_->File("clip.h264")));
        audio_ = ReadFile(media_->File("tone.alaw"));
        // The splitter must find the 50 frames, with IDR units at 0 and 25 only.
        ASSERT_EQ(units_.size(), 50u);
        ASSERT_TRUE(units_[0].key);
        ASSERT_TRUE(units_[25].key);
        ASSERT_FALSE(units_[1].key);
        ASSERT_GE(audio_.size(), 24000u);
    }

    void video(RecordToAVI &r, const AccessUnit &u, const char *codec = "H264")
    {
        // Key units go in as frame type 1 and the others as type 2. Audio uses type 0.
        r.inputFrame(u.bytes.data(), (uint32_t)u.bytes.size(), u.key ? 1 : 2, 0, 320, 240, codec, 25, 0, 0, "UNKNOWN");
    }
    void audio(RecordToAVI &r, size_t at, size_t len)
    {
        r.inputFrame(audio_.data() + at, (uint32_t)len, 0, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "G711A");
    }

    static TempDir *media_;
    std::vector<AccessUnit> units_;
    std::string audio_;
    TempDir out_;
};
TempDir *RecordToAviTest::media_ = nullptr;

TEST_F(RecordToAviTest, RecordsH264AndG711ThatFfmpegReadsBack)
{
    const std::string folder = out_.File("rec");
    RecordToAVI r;
    // The second argument appears in the file name plus one, and a third argument of 0 gives the
    // REC_ prefix.
    ASSERT_EQ(r.startRecord("dev1", 0, 0, folder.c_str()), 0);
    // Before the first key frame nothing is written, audio included.
    audio(r, 0, 320);
    video(r, units_[1]);
    EXPECT_TRUE(filesIn(folder).empty());

    const size_t chunk = 320;  // 40 ms of 8000 samples/s, one byte each
    for (size_t i = 0; i < units_.size(); ++i) {
        video(r, units_[i]);
        audio(r, i * chunk, chunk);
    }
    ASSERT_EQ(r.stopRecord(), 0);
    EXPECT_EQ(r.stopRecord(), 0);  // nothing left to close

    std::vector<std::string> files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("REC_dev1_1_", 0), 0u) << files[0];
    const std::string path = folder + "/" + files[0];

    std::string f = ReadFile(path);
    EXPECT_EQ(u32(f, 44) & 0x10, 0x10u);  // has an index
    size_t v = 0, a = 0;
    expectIndexMatchesChunks(f, &v, &a);
    EXPECT_EQ(v, 50u);
    EXPECT_EQ(a, 50u);

    std::string probe;
    ASSERT_EQ(RunCommand({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_type,codec_name,width,height,avg_frame_rate,nb_read_frames,sample_rate:"
                          "format=nb_streams,duration",
                          "-of", "default=nw=1", path},
                         cms::test::kCommandLimitMs, &probe),
              0)
        << probe;
    // The header gives 20 frames per second, so 50 frames last 2.5 s. The 16000 audio bytes last
    // only 2 s.
    EXPECT_EQ(probe, "codec_name=h264\ncodec_type=video\nwidth=320\nheight=240\navg_frame_rate=20/1\n"
                     "nb_read_frames=50\n"
                     "codec_name=pcm_alaw\ncodec_type=audio\nsample_rate=8000\navg_frame_rate=0/0\n"
                     "nb_read_frames=50\n"
                     "nb_streams=2\nduration=2.500000\n");

    std::string decode;
    EXPECT_EQ(RunCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, cms::test::kCommandLimitMs, &decode),
              0);
    // With errors-only logging, an empty output means ffmpeg decoded the file without errors.
    EXPECT_EQ(decode, "");
}

TEST_F(RecordToAviTest, AFileStillBeingWrittenPlays)
{
    const std::string path = out_.File("open.avi");
    avi_t *avi = AVI_open_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 320, 240, 20.0, "X264"), 0);
    // No AVI_close comes before the probe, so the file keeps its provisional header.
    for (const AccessUnit &u : units_) ASSERT_EQ(AVI_write_frame(avi, u.bytes.data(), (long)u.bytes.size(), u.key), 0);

    // No index and no counts yet: players walk the movi list.
    std::string probe;
    EXPECT_EQ(RunCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                          "stream=codec_name,nb_read_frames", "-of", "default=nw=1", path},
                         cms::test::kCommandLimitMs, &probe),
              0);
    EXPECT_EQ(probe, "codec_name=h264\nnb_read_frames=50\n");
    EXPECT_EQ(AVI_close(avi), 0);
}

TEST_F(RecordToAviTest, VideoAndAudioThreadsAtOnceKeepEveryChunkWhole)
{
    RecordToAVI r;
    // Channel 3 becomes 4 in the name, and the third argument 1 selects the PB_ prefix.
    ASSERT_EQ(r.startRecord("dev2", 3, 1, out_.path().c_str()), 0);
    // The recording starts at this key frame, so every later call is kept.
    video(r, units_[0]);
    std::thread audioThread([&] {
        // The offsets stay below 59 × 333 + 333 = 19980, inside the 24000-byte tone.
        for (int i = 0; i < 400; ++i) audio(r, (size_t)(i % 60) * 333, 333);  // odd lengths: pad bytes too
    });
    // Units 1 to 24 are all non-key. With the first key frame this makes 401 video chunks.
    for (int i = 0; i < 400; ++i) video(r, units_[1 + i % 24]);
    audioThread.join();
    r.stopRecord();

    std::vector<std::string> files = filesIn(out_.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("PB_dev2_4_", 0), 0u) << files[0];
    std::string f = ReadFile(out_.File(files[0]));
    size_t v = 0, a = 0;
    expectIndexMatchesChunks(f, &v, &a);
    EXPECT_EQ(v, 401u);
    EXPECT_EQ(a, 400u);
}

TEST_F(RecordToAviTest, OtherCodecsAreWrittenWithoutVideoParameters)
{
    RecordToAVI r;
    ASSERT_EQ(r.startRecord("cam", 0, 0, out_.path().c_str()), 0);
    video(r, units_[0], "MJPEG");
    video(r, units_[1], "MJPEG");
    r.inputFrame("x", 1, 7, 0, 0, 0, "UNKNOWN", 0, 0, 0, "UNKNOWN");  // unknown type: dropped
    r.stopRecord();
    std::vector<std::string> files = filesIn(out_.path());
    ASSERT_EQ(files.size(), 1u);
    std::string f = ReadFile(out_.File(files[0]));
    // Both MJPEG frames are counted, but width, height and FourCC stay 0.
    EXPECT_EQ(u32(f, 48), 2u);   // frames
    EXPECT_EQ(u32(f, 64), 0u);   // width
    EXPECT_EQ(u32(f, 68), 0u);   // height
    EXPECT_EQ(u32(f, 112), 0u);  // FourCC
    EXPECT_EQ(u32(f, 56), 1u);   // no audio stream
}

TEST_F(RecordToAviTest, StartChecksItsDeviceAndFolder)
{
    RecordToAVI idle;
    // A null device is refused, and the recorder stays idle.
    EXPECT_EQ(idle.startRecord(nullptr, 0, 0, out_.path().c_str()), -1);
    video(idle, units_[0]);  // not recording: ignored
    EXPECT_TRUE(filesIn(out_.path()).empty());

    // Both missing folders are made.
    const std::string nested = out_.File("a/b");
    RecordToAVI r;
    ASSERT_EQ(r.startRecord("d", 0, 0, nested.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A folder under a plain file cannot be made: the recorder stays idle.
    std::FILE *plain = std::fopen(out_.File("plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    RecordToAVI bad;
    EXPECT_EQ(bad.startRecord("d", 0, 0, out_.File("plain/sub").c_str()), -1);
    video(bad, units_[0]);
    bad.stopRecord();
    EXPECT_EQ(filesIn(out_.path()).size(), 2u);  // "a" and "plain" only
}

TEST(RecordFileName, DateStampAndSafeDeviceText)
{
    struct tm t {};
    // mktime reads these fields as local time, and tm_isdst of -1 lets it decide daylight saving.
    // Month index 2 is March, so the stamp reads 2024-03-05_070809.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    const struct {
        const char *dev;
        int channel;
        bool playback;
        // The channel is printed plus one. In the device text, '/', '\\', '.' and newline become
        // '_', and an empty device leaves an empty field between underscores.
        const char *name;
    } cases[] = {
        {"dev1", 0, false, "REC_dev1_1_2024-03-05_070809.avi"},
        {"dev1", 0, true, "PB_dev1_1_2024-03-05_070809.avi"},
        {"ABCD-123456-ABCDE", 15, false, "REC_ABCD-123456-ABCDE_16_2024-03-05_070809.avi"},
        {"../../etc/x", 0, false, "REC_______etc_x_1_2024-03-05_070809.avi"},
        {"a\\b\nc", 1, true, "PB_a_b_c_2_2024-03-05_070809.avi"},
        {"", 0, false, "REC___1_2024-03-05_070809.avi"},
    };
    for (const auto &c : cases) EXPECT_EQ(RecordToAVI::FileName(c.dev, c.channel, c.playback, when), c.name) << c.dev;
    EXPECT_EQ(SafePathComponent("v1.2"), "v1.2");
    // Dots inside a component are kept, but a component made only of dots has each one replaced.
    EXPECT_EQ(SafePathComponent("..."), "___");
}

}  // namespace
