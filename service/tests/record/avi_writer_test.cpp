// The AVI writer: header and chunk layout byte by byte, refusals, and the
// finishing of a file whose index cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AviFile.h"
#include "subprocess.h"

using cms::test::ReadFile;
using cms::test::TempDir;

namespace {

// Reads a little-endian 32-bit value. An offset past the end yields a marker value, so the
// expectation fails instead of reading outside the string.
uint32_t u32(const std::string &f, size_t at)
{
    if (at + 4 > f.size()) return 0xDEADBEEF;
    // The top byte is widened to uint32_t before the shift by 24, because a byte of 0x80 or more
    // shifted in int would overflow the signed range.
    return (uint8_t)f[at] | (uint8_t)f[at + 1] << 8 | (uint8_t)f[at + 2] << 16 | (uint32_t)(uint8_t)f[at + 3] << 24;
}

uint16_t u16(const std::string &f, size_t at) { return (uint16_t)((uint8_t)f[at] | (uint8_t)f[at + 1] << 8); }

std::string cc(const std::string &f, size_t at) { return f.substr(at, 4); }

class AviWriterTest : public ::testing::Test {
protected:
    std::string path(const char *name = "out.avi") { return dir_.File(name); }
    TempDir dir_;
};

TEST_F(AviWriterTest, EmptyVideoFileHasTheFinalHeaderAndAnEmptyIndex)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 1280, 720, 20.0, "X264"), 0);
    ASSERT_EQ(AVI_close(avi), 0);

    std::string f = ReadFile(path());
    // The file is the 2048-byte header area plus an 8-byte idx1 head with no entries.
    ASSERT_EQ(f.size(), 2056u);
    EXPECT_EQ(cc(f, 0), "RIFF");
    // The RIFF size counts everything after its own 8-byte head: 2056 - 8.
    EXPECT_EQ(u32(f, 4), 2048u);
    EXPECT_EQ(cc(f, 8), "AVI ");
    EXPECT_EQ(cc(f, 12), "LIST");
    EXPECT_EQ(u32(f, 16), 192u);  // hdrl up to the end of the video stream list
    EXPECT_EQ(cc(f, 20), "hdrl");
    EXPECT_EQ(cc(f, 24), "avih");
    // 1,000,000 microseconds divided by 20 frames per second gives 50000.
    EXPECT_EQ(u32(f, 32), 50000u);  // microseconds per frame
    EXPECT_EQ(u32(f, 44), 0x110u);  // interleaved, has index
    EXPECT_EQ(u32(f, 48), 0u);      // frames
    EXPECT_EQ(u32(f, 56), 1u);      // streams
    EXPECT_EQ(u32(f, 64), 1280u);
    EXPECT_EQ(u32(f, 68), 720u);
    EXPECT_EQ(cc(f, 88), "LIST");
    EXPECT_EQ(u32(f, 92), 116u);
    EXPECT_EQ(cc(f, 108), "vids");
    EXPECT_EQ(cc(f, 112), "X264");
    EXPECT_EQ(u32(f, 128), 1000000u);   // scale
    // rate / scale = 20000000 / 1000000 = 20 frames per second.
    EXPECT_EQ(u32(f, 132), 20000000u);  // rate
    EXPECT_EQ(u32(f, 148), 0xFFFFFFFFu);
    EXPECT_EQ(cc(f, 164), "strf");
    EXPECT_EQ(u32(f, 176), 1280u);
    EXPECT_EQ(u16(f, 184), 1u);
    EXPECT_EQ(u16(f, 186), 24u);
    EXPECT_EQ(cc(f, 188), "X264");
    // The image size is width × height × 3 bytes at 24 bits per pixel: 2,764,800.
    EXPECT_EQ(u32(f, 192), 1280u * 720u * 3u);
    // INFO list, then the filler up to the movi list.
    EXPECT_EQ(cc(f, 212), "LIST");
    EXPECT_EQ(u32(f, 216), 76u);
    EXPECT_EQ(cc(f, 220), "INFO");
    EXPECT_EQ(cc(f, 224), "ISFT");
    EXPECT_EQ(u32(f, 228), 64u);
    EXPECT_EQ(cc(f, 296), "JUNK");
    // The JUNK payload is 1732 bytes, so 296 + 8 + 1732 = 2036 is where the movi list begins.
    EXPECT_EQ(u32(f, 300), 2028u - 296u);
    EXPECT_EQ(cc(f, 2036), "LIST");
    // A movi list of size 4 holds only its "movi" type and no chunks.
    EXPECT_EQ(u32(f, 2040), 4u);
    EXPECT_EQ(cc(f, 2044), "movi");
    EXPECT_EQ(cc(f, 2048), "idx1");
    EXPECT_EQ(u32(f, 2052), 0u);
}

TEST_F(AviWriterTest, ChunksAreEvenAndIndexedByAbsoluteOffset)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 16, 8, 25.0, "H264"), 0);
    ASSERT_EQ(AVI_set_audio(avi, 1, 8000, 16, 6, 64), 0);
    ASSERT_EQ(AVI_write_frame(avi, "abcde", 5, 1), 0);
    ASSERT_EQ(AVI_write_audio(avi, "0123", 4), 0);
    ASSERT_EQ(AVI_write_frame(avi, "xyz", 3, 0), 0);
    ASSERT_EQ(AVI_write_audio(avi, "56", 2), 0);
    // The chunks take 14 (8 + 5 + pad), 12, 12 (8 + 3 + pad) and 10 bytes. The four 16-byte index
    // entries still to be written are counted too, but the idx1 head is not.
    EXPECT_EQ(AVI_bytes_written(avi), 2048 + 14 + 12 + 12 + 10 + 8 + 4 * 16);
    EXPECT_EQ(AVI_bytes_remain(avi), (long)AVI_max_size() - AVI_bytes_written(avi));
    ASSERT_EQ(AVI_close(avi), 0);

    std::string f = ReadFile(path());
    // One audio track: the stream lists end at 312, INFO follows, JUNK at 396.
    EXPECT_EQ(u32(f, 16), 292u);
    EXPECT_EQ(u32(f, 48), 2u);
    EXPECT_EQ(u32(f, 56), 2u);
    EXPECT_EQ(u32(f, 140), 2u);  // video length
    EXPECT_EQ(cc(f, 232), "auds");
    EXPECT_EQ(u32(f, 252), 1u);     // scale S/4
    EXPECT_EQ(u32(f, 256), 8000u);  // bytes per second
    EXPECT_EQ(u32(f, 264), 6u);     // length: audio bytes
    EXPECT_EQ(u32(f, 276), 1u);     // sample size
    EXPECT_EQ(u16(f, 296), 6u);     // A-law
    EXPECT_EQ(u16(f, 298), 1u);
    EXPECT_EQ(u32(f, 300), 8000u);
    EXPECT_EQ(u32(f, 304), 8000u);
    EXPECT_EQ(u16(f, 308), 1u);
    EXPECT_EQ(u16(f, 310), 16u);
    EXPECT_EQ(cc(f, 396), "JUNK");
    // 396 + 8 + 1632 = 2036, the start of the movi list, as in the video-only file.
    EXPECT_EQ(u32(f, 400), 1632u);

    // The data chunks, each starting at an even offset.
    EXPECT_EQ(f.substr(2048, 14), std::string("00db\5\0\0\0abcde\0", 14));
    EXPECT_EQ(f.substr(2062, 12), std::string("01wb\4\0\0\0"
                                              "0123",
                                              12));
    EXPECT_EQ(f.substr(2074, 12), std::string("00db\3\0\0\0xyz\0", 12));
    EXPECT_EQ(f.substr(2086, 10), std::string("01wb\2\0\0\0"
                                              "56",
                                              10));
    const size_t movi_end = 2096;
    // The movi size counts from the "movi" type at 2044 to the end of the last chunk: 52 bytes.
    EXPECT_EQ(u32(f, 2040), movi_end - 2044);
    EXPECT_EQ(cc(f, movi_end), "idx1");
    EXPECT_EQ(u32(f, movi_end + 4), 64u);
    const struct {
        const char *id;
        uint32_t flags, pos, len;
    } index[] = {{"00db", 0x10, 2048, 5}, {"01wb", 0, 2062, 4}, {"00db", 0, 2074, 3}, {"01wb", 0, 2086, 2}};
    for (size_t i = 0; i < 4; ++i) {
        size_t at = movi_end + 8 + 16 * i;
        EXPECT_EQ(cc(f, at), index[i].id) << i;
        EXPECT_EQ(u32(f, at + 4), index[i].flags) << i;
        EXPECT_EQ(u32(f, at + 8), index[i].pos) << i;
        EXPECT_EQ(u32(f, at + 12), index[i].len) << i;
    }
    EXPECT_EQ(f.size(), movi_end + 8 + 64);
    // After closing, the RIFF size matches the real file size minus its 8-byte head.
    EXPECT_EQ(u32(f, 4), f.size() - 8);
}

TEST_F(AviWriterTest, AnOpenFileCarriesTheProvisionalHeader)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    std::string f = ReadFile(path());
    // Right after opening, the file holds only the 2048 zero bytes reserved for the header.
    EXPECT_EQ(f, std::string(2048, '\0'));

    ASSERT_EQ(AVI_set_video(avi, 320, 240, 0.0005, "RGB"), 0);
    // The arguments are channels 2, rate 44100, bits 16, format 1 and mp3 rate 1411. The write
    // below goes to this first track before a second is added.
    ASSERT_EQ(AVI_set_audio(avi, 2, 44100, 16, 1, 1411), 0);
    ASSERT_EQ(AVI_write_audio(avi, "abcdefgh", 8), 0);
    ASSERT_EQ(AVI_set_audio(avi, 1, 8000, 8, 6, 64), 0);  // a second track rewrites the header
    f = ReadFile(path());
    // While the file is open, the RIFF size holds a provisional value, and the movi list size
    // holds the same value below.
    EXPECT_EQ(u32(f, 4), 0xFEFFF003u);
    EXPECT_EQ(u32(f, 32), 0u);  // below 0.001 frames per second
    EXPECT_EQ(u32(f, 44), 0x110u);
    EXPECT_EQ(u32(f, 48), 0u);
    // Three streams: the video and the two audio tracks.
    EXPECT_EQ(u32(f, 56), 3u);
    EXPECT_EQ(u32(f, 112), 0u);  // "RGB": no compressor
    EXPECT_EQ(u32(f, 132), 0u);
    EXPECT_EQ(u32(f, 264), 8u);     // the first track's audio so far: 4 * 8 / S, S = 4
    EXPECT_EQ(cc(f, 412), "JUNK");  // two audio lists, no INFO list
    // With no INFO list the JUNK follows the second audio list directly and still ends at 2036.
    EXPECT_EQ(u32(f, 416), 2028u - 412u);
    EXPECT_EQ(u32(f, 2040), 0xFEFFF003u);
    EXPECT_EQ(AVI_close(avi), 0);
}

TEST_F(AviWriterTest, RefusalsLeaveTheHandleUsable)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 16, 16, 20.0, "X264"), 0);
    // Each call adds one audio track until AVI_MAX_TRACKS is reached.
    for (int i = 0; i < AVI_MAX_TRACKS; ++i) ASSERT_EQ(AVI_set_audio(avi, 1, 8000, 16, 6, 64), 0);
    EXPECT_EQ(AVI_set_audio(avi, 1, 8000, 16, 6, 64), -1);  // a ninth track
    // Valid track numbers run from 0 to AVI_MAX_TRACKS - 1, so both ends are refused.
    EXPECT_EQ(AVI_set_audio_track(avi, AVI_MAX_TRACKS), -1);
    EXPECT_EQ(AVI_set_audio_track(avi, -1), -1);
    ASSERT_EQ(AVI_set_audio_track(avi, 2), 0);
    EXPECT_EQ(AVI_get_audio_track(avi), 2);
    ASSERT_EQ(AVI_write_audio(avi, "ab", 2), 0);  // track 3: "03wb"

    // Near the size limit a chunk is refused and nothing moves.
    const int64_t pos = avi->pos;
    // The position is placed 100 bytes below the size limit, so a 200-byte frame would pass it.
    avi->pos = (int64_t)AVI_max_size() - 100;
    AVI_errno = 0;
    EXPECT_EQ(AVI_write_frame(avi, std::string(200, 'x').data(), 200, 1), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_SIZELIM);
    // The only entry is still the audio chunk written above, so the refused frame left no index
    // entry.
    EXPECT_EQ(avi->idx.size(), 1u);
    // The real position is restored so the next frame lands right after the audio chunk.
    avi->pos = pos;
    EXPECT_EQ(AVI_write_frame(avi, "k", 1, 1), 0);
    // Null data with a nonzero length is refused, and so is a negative length.
    EXPECT_EQ(AVI_write_frame(avi, nullptr, 4, 0), -1);
    EXPECT_EQ(AVI_write_frame(avi, "k", -1, 0), -1);
    ASSERT_EQ(AVI_close(avi), 0);
    std::string f = ReadFile(path());
    EXPECT_EQ(f.substr(2048, 4), "03wb");
    // Nine streams: the video and eight audio tracks.
    EXPECT_EQ(u32(f, 56), 9u);

    // A reading handle refuses writes.
    avi_t reader;
    reader.mode = AVI_MODE_READ;
    AVI_errno = 0;
    EXPECT_EQ(AVI_write_frame(&reader, "a", 1, 1), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(AVI_write_audio(&reader, "a", 1), -1);
    EXPECT_EQ(AVI_dup_frame(&reader), -1);
    EXPECT_EQ(AVI_bytes_written(&reader), 0);

    // A folder that does not exist.
    EXPECT_EQ(AVI_open_output_file(dir_.File("no/such/folder.avi").c_str()), nullptr);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
    EXPECT_NE(std::string(AVI_strerror()).find("avilib - Error opening AVI file - "), std::string::npos);
    AVI_errno = 99;
    // An error number the table does not know gives this fixed text, spelled as the code prints
    // it.
    EXPECT_STREQ(AVI_strerror(), "avilib - Unkown Error");
}

TEST_F(AviWriterTest, DuplicatedFramesAndAppendedAudio)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 16, 16, 20.0, "X264"), 0);
    // With no frame written, the duplicate call succeeds but adds no frame.
    EXPECT_EQ(AVI_dup_frame(avi), 0);  // nothing to repeat yet
    EXPECT_EQ(avi->video_frames, 0);
    ASSERT_EQ(AVI_set_audio(avi, 1, 8000, 16, 6, 64), 0);
    ASSERT_EQ(AVI_write_frame(avi, "abc", 3, 0), 0);
    ASSERT_EQ(AVI_write_audio(avi, "123", 3), 0);
    ASSERT_EQ(AVI_append_audio(avi, "45", 2), 0);  // 3 + 2: the pad byte goes
    ASSERT_EQ(AVI_append_audio(avi, "6", 1), 0);   // 6: even again
    ASSERT_EQ(AVI_dup_frame(avi), 0);
    // The last index entry now points back at the video chunk: it cannot grow.
    EXPECT_EQ(AVI_append_audio(avi, "7", 1), -1);
    ASSERT_EQ(AVI_close(avi), 0);

    std::string f = ReadFile(path());
    EXPECT_EQ(u32(f, 44), 0x130u);  // must use the index
    EXPECT_EQ(u32(f, 48), 2u);
    // The audio length is 3 + 2 + 1 = 6 bytes, all in one chunk.
    EXPECT_EQ(u32(f, 264), 6u);
    // The 3-byte frame keeps its pad byte, so the audio chunk starts at 2060.
    EXPECT_EQ(f.substr(2048, 12), std::string("00db\3\0\0\0abc\0", 12));
    // The appended bytes made the chunk grow in place to 6 bytes, and its length field was
    // rewritten.
    EXPECT_EQ(f.substr(2060, 14), std::string("01wb\6\0\0\0"
                                              "123456",
                                              14));
    const size_t idx = 2074;
    EXPECT_EQ(cc(f, idx), "idx1");
    // Three entries of 16 bytes: the frame, the audio chunk and the duplicate.
    EXPECT_EQ(u32(f, idx + 4), 48u);
    EXPECT_EQ(u32(f, idx + 8 + 16 + 12), 6u);  // the grown audio entry
    // The duplicate entry repeats the first frame's offset 2048 and length 3 with flag 0x10, and
    // no new chunk is written.
    EXPECT_EQ(cc(f, idx + 8 + 32), "00db");    // the duplicate
    EXPECT_EQ(u32(f, idx + 8 + 32 + 4), 0x10u);
    EXPECT_EQ(u32(f, idx + 8 + 32 + 8), 2048u);
    EXPECT_EQ(u32(f, idx + 8 + 32 + 12), 3u);
}

TEST_F(AviWriterTest, AnOlderLongerFileIsCutToTheNewEnd)
{
    {
        std::FILE *old = std::fopen(path().c_str(), "wb");
        ASSERT_NE(old, nullptr);
        std::string junk(10000, 'J');
        std::fwrite(junk.data(), 1, junk.size(), old);
        std::fclose(old);
    }
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 16, 16, 20.0, "X264"), 0);
    ASSERT_EQ(AVI_write_frame(avi, "ab", 2, 1), 0);
    ASSERT_EQ(AVI_close(avi), 0);
    // The new file is the header, one 10-byte chunk (8 + 2), the idx1 head and one entry: 2082
    // bytes. This is shorter than the 10000 bytes that were there before.
    EXPECT_EQ(ReadFile(path()).size(), 2048u + 10 + 8 + 16);
}

TEST_F(AviWriterTest, AnIndexThatCannotBeWrittenStillGetsAFinalHeader)
{
    avi_t *avi = AVI_open_output_file(path().c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video(avi, 16, 16, 20.0, "X264"), 0);
    ASSERT_EQ(AVI_write_frame(avi, "abcd", 4, 1), 0);

    // The file may not grow past its data: the index write fails.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    // The limit allows the header and the single 12-byte chunk (8 + 4) and nothing more, so no
    // index entry fits.
    lim.rlim_cur = 2048 + 12;
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    AVI_errno = 0;
    int rc = AVI_close(avi);
    int err = AVI_errno;
    // The old limit and handler are restored before any assertion, so a failing check cannot leave
    // them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, AVI_ERR_WRITE_INDEX);
    std::string f = ReadFile(path());
    ASSERT_EQ(f.size(), 2060u);
    // Even though the index write failed, the RIFF size was finished as 2060 - 8.
    EXPECT_EQ(u32(f, 4), 2052u);
    EXPECT_EQ(u32(f, 44), 0x100u);  // no has-index flag
    EXPECT_EQ(u32(f, 48), 1u);
    // The movi size is 4 for its type plus the one 12-byte chunk.
    EXPECT_EQ(u32(f, 2040), 16u);
}

}  // namespace
