// The AVI reader: our own files read back, a file from the ffmpeg muxer
// (index offsets relative to the movi list), an unclosed file, refusals, and
// damaged files that must not lead it outside the bytes it has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AviFile.h"
#include "subprocess.h"

using cms::test::ReadFile;
using cms::test::RunCommand;
using cms::test::TempDir;

namespace {

// An ASSERT inside a void helper returns only from this helper, so a failed open ends the write
// here and the calling test carries on.
void writeFile(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Frame i is 7 + 3i bytes of one letter, so the lengths run 7, 10, 13, 16, 19 and 22. Frame 2 is
// 13 bytes and frame 5 is the largest at 22, which the reader checks below.
std::string frameBytes(int i) { return std::string((size_t)(7 + i * 3), (char)('a' + i % 26)); }
// Chunk i is 5 + i bytes of one digit, so the lengths run 5 through 10 and total 45. The odd
// lengths 5, 7 and 9 make the writer add pad bytes.
std::string audioBytes(int i) { return std::string((size_t)(5 + i), (char)('0' + i % 10)); }

// Six video frames (key every third) and six audio chunks, odd lengths among them.
void writeSample(const std::string &path, bool close = true)
{
    // AVI_set_audio gets channels 1, rate 8000, bits 16, format 6 and mp3 rate 64, in the order
    // the reader test reads them back. Frames 0 and 3 are written as key frames.
    avi_t *avi = AVI_open_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 352, 288, 12.5, "X264"), 0);
    ASSERT_EQ(AVI_set_audio(avi, 1, 8000, 16, 6, 64), 0);
    for (int i = 0; i < 6; ++i) {
        std::string v = frameBytes(i), a = audioBytes(i);
        ASSERT_EQ(AVI_write_frame(avi, v.data(), (long)v.size(), i % 3 == 0), 0);
        ASSERT_EQ(AVI_write_audio(avi, a.data(), (long)a.size()), 0);
    }
    if (close) {
        ASSERT_EQ(AVI_close(avi), 0);
    } else {
        // Leave the file as a crash would: provisional header, no index.
        ::close(avi->fdes);
        delete avi;
    }
}

class AviReaderTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(AviReaderTest, ReadsBackWhatTheWriterWrote)
{
    const std::string path = dir_.File("sample.avi");
    writeSample(path);
    // The second argument 1 asks the reader to load an index. The next test opens with 0 and gets
    // no frame positions.
    avi_t *avi = AVI_open_input_file(path.c_str(), 1);
    ASSERT_NE(avi, nullptr) << AVI_strerror();
    EXPECT_EQ(AVI_video_frames(avi), 6);
    EXPECT_EQ(AVI_video_width(avi), 352);
    EXPECT_EQ(AVI_video_height(avi), 288);
    EXPECT_DOUBLE_EQ(AVI_frame_rate(avi), 12.5);
    EXPECT_EQ(std::string(AVI_video_compressor(avi), 4), "X264");
    EXPECT_EQ(AVI_max_video_chunk(avi), 22);
    // 172 is where the video strf payload starts: the strf head is at 164 and the width lies at
    // 176 in the writer's layout.
    EXPECT_EQ(AVI_video_codech_offset(avi), 108);
    EXPECT_EQ(AVI_video_codecf_offset(avi), 172);
    EXPECT_EQ(AVI_audio_tracks(avi), 1);
    EXPECT_EQ(AVI_audio_format(avi), 6);
    EXPECT_EQ(AVI_audio_channels(avi), 1);
    EXPECT_EQ(AVI_audio_rate(avi), 8000);
    EXPECT_EQ(AVI_audio_bits(avi), 16);
    EXPECT_EQ(AVI_audio_mp3rate(avi), 64);
    EXPECT_EQ(AVI_audio_chunks(avi), 6);
    EXPECT_EQ(AVI_audio_bytes(avi), 5 + 6 + 7 + 8 + 9 + 10);
    // 296 is where the audio strf payload starts, at the format tag, when the file has one audio
    // track.
    EXPECT_EQ(AVI_audio_codecf_offset(avi), 296);

    EXPECT_EQ(AVI_frame_size(avi, 2), 13);
    // Frame numbers run 0 to 5, so position 6 is past the end and yields size 0.
    EXPECT_EQ(AVI_frame_size(avi, 6), 0);
    // The movi data begins at 2048, and the first frame's bytes follow its 8-byte chunk head.
    EXPECT_EQ(AVI_get_video_position(avi, 0), 2048 + 8);
    char buf[64];
    int key = -1;
    for (int i = 0; i < 6; ++i) {
        long n = AVI_read_frame(avi, buf, sizeof buf, &key);
        ASSERT_EQ(n, (long)frameBytes(i).size()) << i;
        EXPECT_EQ(std::string(buf, n), frameBytes(i));
        EXPECT_EQ(key, i % 3 == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(AVI_read_frame(avi, buf, sizeof buf, &key), -1);  // past the end
    ASSERT_EQ(AVI_set_video_position(avi, 5), 0);
    // The refused read leaves the position where it was, so the next call still reads frame 5 in
    // full.
    EXPECT_EQ(AVI_read_frame(avi, buf, 10, &key), -1);  // 22 bytes do not fit in 10
    EXPECT_EQ(AVI_read_frame(avi, buf, sizeof buf, &key), 22);

    // Audio across chunk borders, from a byte position, and chunk by chunk.
    std::string all;
    for (int i = 0; i < 6; ++i) all += audioBytes(i);
    // Byte 9 lies 4 bytes into chunk 1, which holds bytes 5 to 10. Ten bytes come from chunk 1
    // (2), chunk 2 (7) and chunk 3 (1), so the read crosses two chunk borders.
    ASSERT_EQ(AVI_set_audio_position(avi, 9), 0);
    char abuf[64];
    ASSERT_EQ(AVI_read_audio(avi, abuf, 10), 10);
    EXPECT_EQ(std::string(abuf, 10), all.substr(9, 10));
    ASSERT_EQ(AVI_set_audio_position(avi, 0), 0);
    // The call asks for 64 bytes and gets 45 because the read stops at the end of the audio.
    ASSERT_EQ(AVI_read_audio(avi, abuf, sizeof abuf), (long)all.size());
    EXPECT_EQ(std::string(abuf, all.size()), all);
    ASSERT_EQ(AVI_set_audio_position(avi, 0), 0);
    EXPECT_EQ(AVI_read_audio_chunk(avi, abuf, sizeof abuf), 5);
    // A chunk that does not fit is refused without advancing, so the next call returns chunk 1
    // with its 6 bytes.
    EXPECT_EQ(AVI_read_audio_chunk(avi, abuf, 3), -1);
    EXPECT_EQ(AVI_read_audio_chunk(avi, abuf, sizeof abuf), 6);
    EXPECT_EQ(AVI_audio_size(avi, 5), 10);

    // Chunk after chunk in file order.
    ASSERT_EQ(AVI_seek_start(avi), 0);
    long len = 0;
    std::string kinds;
    // A return of 1 means a video chunk and any other positive value means audio. The order
    // matches the write loop, which puts each frame before its audio chunk.
    for (int r; (r = AVI_read_data(avi, buf, sizeof buf, abuf, sizeof abuf, &len)) > 0;) kinds += r == 1 ? 'v' : 'a';
    EXPECT_EQ(kinds, "vavavavavava");

    // A reading handle refuses writes, and a writing handle reads.
    EXPECT_EQ(AVI_write_frame(avi, "x", 1, 1), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(AVI_set_audio_bitrate(avi, 32), -1);
    EXPECT_EQ(AVI_close(avi), 0);

    avi_t *out = AVI_open_output_file(dir_.File("w.avi").c_str());
    ASSERT_NE(out, nullptr);
    // On an output handle this query returns -1 and sets AVI_ERR_NOT_PERM.
    EXPECT_EQ(AVI_video_frames(out), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(AVI_read_frame(out, buf, sizeof buf, &key), -1);
    EXPECT_EQ(AVI_close(out), 0);
}

TEST_F(AviReaderTest, WithoutAnIndexFramePositionsAreRefused)
{
    const std::string path = dir_.File("sample.avi");
    writeSample(path);
    avi_t *avi = AVI_open_input_file(path.c_str(), 0);
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(AVI_video_frames(avi), 6);  // from the header
    EXPECT_EQ(AVI_frame_size(avi, 0), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
    char buf[64];
    int key;
    EXPECT_EQ(AVI_read_frame(avi, buf, sizeof buf, &key), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
    // Sequential reading needs none.
    long len = 0;
    // Sequential reading returns frame 0 (type 1) with its 7-byte length, even though no index was
    // loaded.
    EXPECT_EQ(AVI_read_data(avi, buf, sizeof buf, buf, sizeof buf, &len), 1);
    EXPECT_EQ(len, 7);
    AVI_close(avi);
}

TEST_F(AviReaderTest, AnUnclosedFileIsIndexedByWalkingItsData)
{
    const std::string path = dir_.File("crashed.avi");
    writeSample(path, false);
    avi_t *avi = AVI_open_input_file(path.c_str(), 1);
    ASSERT_NE(avi, nullptr) << AVI_strerror();
    EXPECT_EQ(AVI_video_frames(avi), 6);
    EXPECT_EQ(AVI_audio_chunks(avi), 6);
    char buf[64];
    int key;
    // Positioning works only because the index was rebuilt from the chunks. Frame 4 is 19 bytes of
    // 'e'.
    ASSERT_EQ(AVI_set_video_position(avi, 4), 0);
    long n = AVI_read_frame(avi, buf, sizeof buf, &key);
    ASSERT_EQ(n, (long)frameBytes(4).size());
    EXPECT_EQ(std::string(buf, n), frameBytes(4));
    AVI_close(avi);
}

TEST_F(AviReaderTest, ReadsTheFfmpegMuxersFiles)
{
    const std::string path = dir_.File("ff.avi");
    std::string out;
    ASSERT_EQ(RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f",
                          "lavfi", "-i", "sine=sample_rate=8000", "-t", "2", "-c:v", "mjpeg", "-c:a", "pcm_alaw", path},
                         cms::test::kCommandLimitMs, &out),
              0)
        << out;
    avi_t *avi = AVI_open_input_file(path.c_str(), 1);
    ASSERT_NE(avi, nullptr) << AVI_strerror();
    // Two seconds at 10 frames per second give 20 frames. A-law at 8000 Hz stores one byte per
    // sample, so two seconds give 16000 bytes, and its format tag is 6.
    EXPECT_EQ(AVI_video_frames(avi), 20);
    EXPECT_EQ(AVI_video_width(avi), 160);
    EXPECT_EQ(AVI_video_height(avi), 120);
    EXPECT_EQ(AVI_audio_format(avi), 6);
    EXPECT_EQ(AVI_audio_bytes(avi), 16000);
    // The buffer is sized to the largest video chunk, so any frame fits.
    std::vector<char> buf((size_t)AVI_max_video_chunk(avi));
    int key = 0;
    long n = AVI_read_frame(avi, buf.data(), (long)buf.size(), &key);
    ASSERT_GT(n, 2);
    EXPECT_EQ((uint8_t)buf[0], 0xFF);  // a JPEG picture starts with SOI
    EXPECT_EQ((uint8_t)buf[1], 0xD8);
    EXPECT_EQ(key, 1);
    AVI_close(avi);
}

TEST_F(AviReaderTest, RefusesWhatIsNotAPlayableAvi)
{
    const std::string sample = dir_.File("sample.avi");
    writeSample(sample);
    const std::string good = ReadFile(sample);
    // Returns a copy of the good file with 4 bytes replaced at the given offset.
    auto with = [&](size_t at, const char *four) {
        std::string s = good;
        memcpy(&s[at], four, 4);
        return s;
    };
    const struct {
        const char *what;
        std::string bytes;
        int err;
    } cases[] = {
        {"text", "hello, this is no video at all", AVI_ERR_NO_AVI},
        {"too short", "RIFF", AVI_ERR_NO_AVI},
        {"WAVE", with(8, "WAVE"), AVI_ERR_NO_AVI},
        {"no header list", with(20, "hdrX"), AVI_ERR_NO_HDRL},
        {"no movi list", with(2044, "movX"), AVI_ERR_NO_MOVI},
        {"audio only", with(108, "auds"), AVI_ERR_NO_VIDS},
    };
    for (const auto &c : cases) {
        const std::string path = dir_.File("bad.avi");
        writeFile(path, c.bytes);
        // The error number is cleared so a value left by an earlier case cannot pass the check.
        AVI_errno = 0;
        EXPECT_EQ(AVI_open_input_file(path.c_str(), 1), nullptr) << c.what;
        EXPECT_EQ(AVI_errno, c.err) << c.what;
    }
    EXPECT_EQ(AVI_open_input_file(dir_.File("missing.avi").c_str(), 1), nullptr);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
}

// Cut and scrambled files: every read stays inside the file and the
// caller's buffer (the sanitizers watch), whatever the sizes claim.
TEST_F(AviReaderTest, DamagedFilesAreReadOnlyWithinTheirBytes)
{
    const std::string sample = dir_.File("sample.avi");
    writeSample(sample);
    const std::string good = ReadFile(sample);
    const std::string path = dir_.File("damaged.avi");
    // A fixed seed makes the 400 damaged files the same on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        std::string s = good;
        if (round < 100) {
            // In rounds 0 to 99 the file is cut to a random length shorter than the whole.
            s.resize(rng() % good.size());
        } else {
            int flips = 1 + (int)(rng() % 8);
            for (int i = 0; i < flips; ++i) {
                // Mostly the header, the chunk heads and the index.
                size_t at = rng() % 3 == 0 ? rng() % s.size() : (rng() % 2 ? rng() % 400 : s.size() - 1 - rng() % 200);
                s[at] = (char)(rng() % 2 ? 0xFF : rng());
            }
        }
        writeFile(path, s);
        // Even rounds open with an index and odd rounds without one, so both paths see damaged
        // input.
        avi_t *avi = AVI_open_input_file(path.c_str(), (int)(round & 1) ^ 1);
        // A file the reader refuses is skipped.
        if (!avi) continue;
        char buf[64], abuf[64];
        int key;
        long len;
        // Ten reads pass the six frames the file holds. The results are ignored, because only
        // where memory is touched matters here.
        for (int i = 0; i < 10; ++i) AVI_read_frame(avi, buf, sizeof buf, &key);
        AVI_set_audio_position(avi, (long)(rng() % 64));
        AVI_read_audio(avi, abuf, sizeof abuf);
        AVI_read_audio_chunk(avi, abuf, sizeof abuf);
        // The loop is capped at 40 chunks so that damaged chunk sizes cannot keep it going
        // forever.
        for (int i = 0; i < 40 && AVI_read_data(avi, buf, sizeof buf, abuf, sizeof abuf, &len) > 0; ++i) {}
        AVI_close(avi);
    }
}

}  // namespace
