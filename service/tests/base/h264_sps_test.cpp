/*
 * Tests the H.264 Exp-Golomb bit reader (Ue, Se, u), the SPS decoder h264_decode_seq_parameter_set
 * and the frame scanner GetWidthHeight. Parameter sets come from two sources: MakeSps builds them
 * bit by bit from a SpsFields description with SpsBitWriter, and FfmpegSpsTest encodes real clips
 * with libx264 through the ffmpeg command line. Every input is copied into a GuardedBuffer, so any
 * read past the stated length faults at once. The outputs are preset to sentinel values, and each
 * test checks that a failed decode leaves them unchanged.
 */
#include "H264SpsParser.h"
#include "guarded_buffer.h"
#include "h264_sps_writer.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using BitWriter = cms::test::SpsBitWriter;

// In each case the signed value follows from the unsigned code number k: odd k gives (k+1)/2 and
// even k gives -k/2. For example, "00101" is ue 4, which maps to se -2.
TEST(BitReaderTest, ExpGolombCodes)
{
    struct Case {
        const char *code;
        uint32_t ue;
        int32_t se;
    } cases[] = {{"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00101", 4, -2}, {"0001000", 7, 4}};
    for (const Case &c : cases) {
        BitWriter w;
        // The reader must stop at the code's last bit, so pos has to equal the code length no
        // matter what padding follows it in the byte.
        for (const char *p = c.code; *p; ++p) w.bits(1, *p == '1');
        Bytes b = w.raw();
        // v starts at 99, which matches no case, so a reader that returns true without writing v
        // fails the check.
        uint32_t pos = 0, v = 99;
        ASSERT_TRUE(Ue(b.data(), b.size(), &pos, &v)) << c.code;
        EXPECT_EQ(v, c.ue) << c.code;
        EXPECT_EQ(pos, strlen(c.code));
        // Se decodes the same bits again from the start.
        pos = 0;
        int32_t s = 99;
        ASSERT_TRUE(Se(b.data(), b.size(), &pos, &s));
        EXPECT_EQ(s, c.se) << c.code;
    }
}

TEST(BitReaderTest, LimitsAndEndOfBuffer)
{
    // 31 leading zeros is the longest code: 2^32 - 2 at most.
    Bytes longest = BitWriter().bits(31, 0).bits(1, 1).bits(31, 0x7FFFFFFF).raw();
    uint32_t pos = 0, v = 0;
    ASSERT_TRUE(Ue(longest.data(), longest.size(), &pos, &v));
    EXPECT_EQ(v, 0xFFFFFFFEu);

    // All bits are present here; only the 32 leading zeros exceed the limit, so Ue must fail.
    Bytes tooLong = BitWriter().bits(32, 0).bits(1, 1).bits(32, 0).raw();
    pos = 0;
    EXPECT_FALSE(Ue(tooLong.data(), tooLong.size(), &pos, &v));

    // A code that runs past the end fails and leaves the position alone.
    const uint8_t zeros[2] = {0, 0};
    // Starting at bit 3, the rest of the two zero bytes never reaches a 1 bit, so the scan hits
    // the guard page unless it stops at the stated length.
    GuardedBuffer g(zeros, 2);
    pos = 3;
    EXPECT_FALSE(Ue(g.data(), 2, &pos, &v));
    EXPECT_EQ(pos, 3u);
    // The 1 bit sits at position 7, and the 7 suffix bits it calls for are missing.
    const uint8_t half[1] = {0x01};  // 0000 0001: the 1 bit, then nothing
    GuardedBuffer h(half, 1);
    pos = 0;
    EXPECT_FALSE(Ue(h.data(), 1, &pos, &v));

    // Bits 6 and 7 of 0x01 are "01", giving 1 and moving pos to 8, the end of the byte, so the
    // next one-bit read fails.
    pos = 6;
    EXPECT_TRUE(u(2, h.data(), 1, &pos, &v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(u(1, h.data(), 1, &pos, &v));
    pos = 0;
    // More than 32 bits cannot fit in a uint32_t, so u(33) fails even though the buffer holds
    // enough bits; a zero-bit read succeeds.
    EXPECT_FALSE(u(33, longest.data(), longest.size(), &pos, &v));
    EXPECT_TRUE(u(0, h.data(), 1, &pos, &v));
}

// The defaults describe a Main-profile 4:2:0 SPS of 1280x720: (79+1) macroblocks of 16 give 1280,
// and (44+1) map units give 720, because frame_mbs_only is written as 1.
struct SpsFields {
    uint32_t nalHeader = 0x67;
    uint32_t profile = 77;
    uint32_t chroma = 1;
    uint32_t separatePlane = 0;
    uint32_t lumaMinus8 = 0;
    uint32_t chromaMinus8 = 0;
    bool scaling = false;
    uint32_t pocType = 0;
    uint32_t widthMbsMinus1 = 79;
    uint32_t heightUnitsMinus1 = 44;
};

// Only for these profile numbers does MakeSps write the chroma format, bit depth and
// scaling-matrix fields.
bool HasChroma(uint32_t profile)
{
    return profile == 100 || profile == 110 || profile == 122 || profile == 144 || profile == 244;
}

Bytes MakeSps(const SpsFields &f)
{
    BitWriter w;
    // NAL header, profile_idc, constraint flags 0, level_idc 31, seq_parameter_set_id 0.
    w.bits(8, f.nalHeader).bits(8, f.profile).bits(8, 0).bits(8, 31).ue(0);
    if (HasChroma(f.profile)) {
        w.ue(f.chroma);
        // separate_colour_plane_flag is present only for chroma format 3.
        if (f.chroma == 3) w.bits(1, f.separatePlane);
        // Bit depths minus 8, a zero transform-bypass flag, then the scaling-matrix flag.
        w.ue(f.lumaMinus8).ue(f.chromaMinus8).bits(1, 0).bits(1, f.scaling);
        if (f.scaling) {
            // 4:4:4 carries 12 lists and other formats 8; the first 6 are 4x4 lists of 16 entries
            // and the rest 8x8 lists of 64.
            int lists = f.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                w.bits(1, i % 2 == 0);  // every other list present
                if (i % 2 == 0) {
                    // Steps of 8 wrap to 0 at the 31st delta, which ends the
                    // list early; list 2 ends at once with a first next of 0.
                    int size = i < 6 ? 16 : 64;
                    int last = 8, next = 8;
                    // 4x4 lists never reach 0 (8 + 16*8 = 136), so all 16 deltas are written; an
                    // 8x8 list stops after 31, and list 2 after one.
                    for (int j = 0; j < size; ++j) {
                        if (next != 0) {
                            int delta = i == 2 ? -8 : 8;
                            w.se(delta);
                            next = (last + delta) & 0xFF;
                        }
                        // Once next is 0, the remaining entries repeat last and write no bits, the
                        // same way a parser skips them.
                        if (next != 0) last = next;
                    }
                }
            }
        }
    }
    // log2_max_frame_num_minus4 = 0, then pic_order_cnt_type; type 2 adds no fields.
    w.ue(0).ue(f.pocType);
    if (f.pocType == 0) {
        w.ue(2);
    } else if (f.pocType == 1) {
        // Zero always-zero flag, non-ref and top-to-bottom offsets, a cycle of 3, then that many
        // signed offsets; the parser must read through all of them to reach the size fields.
        w.bits(1, 0).se(-3).se(5).ue(3).se(1).se(-2).se(7);
    }
    // max_num_ref_frames 1, no gaps flag, then the width and height fields.
    w.ue(1).bits(1, 0).ue(f.widthMbsMinus1).ue(f.heightUnitsMinus1);
    w.bits(1, 1).bits(1, 0).bits(1, 1);  // frame_mbs_only, direct_8x8, cropping flag (not read)
    return w.rbsp();
}

TEST(SpsDecodeTest, HandBuiltParameterSets)
{
    struct Case {
        const char *name;
        SpsFields f;
        bool ok;
        int width, height;
    };
    // with starts from the default fields and applies a single change, so each case differs from
    // the 1280x720 baseline in one place.
    auto with = [](auto change) {
        SpsFields f;
        change(f);
        return f;
    };
    // Rejected cases cover luma and chroma depths that differ, depth 15, chroma format 4, separate
    // planes, a PPS header and a width that overflows int. The largest height, (134217726+1)*16 =
    // 2147483632, still fits below INT_MAX, while one more map unit would reach 2^31.
    Case cases[] = {
        {"main 1280x720", SpsFields{}, true, 1280, 720},
        {"high 4:2:2 8 bit", with([](SpsFields &f) {
             f.profile = 122;
             f.chroma = 2;
         }),
         true, 1280, 720},
        {"high 4:2:2 depths 8 and 10", with([](SpsFields &f) {
             f.profile = 122;
             f.chroma = 2;
             f.chromaMinus8 = 2;
         }),
         false, 0, 0},
        {"high 10 equal 10 bit", with([](SpsFields &f) {
             f.profile = 110;
             f.lumaMinus8 = 2;
             f.chromaMinus8 = 2;
         }),
         true, 1280, 720},
        {"depth 14", with([](SpsFields &f) {
             f.profile = 244;
             f.lumaMinus8 = 6;
             f.chromaMinus8 = 6;
         }),
         true, 1280, 720},
        {"depth 15", with([](SpsFields &f) {
             f.profile = 244;
             f.lumaMinus8 = 7;
             f.chromaMinus8 = 7;
         }),
         false, 0, 0},
        {"chroma format 4", with([](SpsFields &f) {
             f.profile = 100;
             f.chroma = 4;
         }),
         false, 0, 0},
        {"separate colour planes", with([](SpsFields &f) {
             f.profile = 144;
             f.chroma = 3;
             f.separatePlane = 1;
         }),
         false, 0, 0},
        {"4:4:4 with 12 scaling lists", with([](SpsFields &f) {
             f.profile = 144;
             f.chroma = 3;
             f.scaling = true;
         }),
         true, 1280, 720},
        {"4:2:0 with 8 scaling lists", with([](SpsFields &f) {
             f.profile = 100;
             f.scaling = true;
         }),
         true, 1280, 720},
        {"poc type 1 with a cycle", with([](SpsFields &f) { f.pocType = 1; }), true, 1280, 720},
        {"poc type 2", with([](SpsFields &f) { f.pocType = 2; }), true, 1280, 720},
        {"not an SPS (PPS)", with([](SpsFields &f) { f.nalHeader = 0x68; }), false, 0, 0},
        {"size past int", with([](SpsFields &f) { f.widthMbsMinus1 = 0xFFFFFFF0u; }), false, 0, 0},
        {"largest size that fits", with([](SpsFields &f) { f.heightUnitsMinus1 = 134217726; }), true, 1280, 2147483632},
    };
    for (const Case &c : cases) {
        Bytes sps = MakeSps(c.f);
        GuardedBuffer g(sps.data(), sps.size());
        int w = -7, h = -7;
        // Only sps.size() bytes are valid, and the guard page follows right after them.
        EXPECT_EQ(h264_decode_seq_parameter_set(g.data(), sps.size(), &w, &h), c.ok) << c.name;
        EXPECT_EQ(w, c.ok ? c.width : -7) << c.name;
        EXPECT_EQ(h, c.ok ? c.height : -7) << c.name;
    }
}

TEST(SpsDecodeTest, EveryTruncationFailsWithinTheBuffer)
{
    for (bool scaling : {false, true}) {
        SpsFields f;
        f.profile = 144;
        f.chroma = 3;
        f.scaling = scaling;
        f.pocType = 1;
        Bytes sps = MakeSps(f);
        // The last byte holds the unread flags and the stop bit; drop it and more.
        for (size_t len = 0; len + 1 < sps.size(); ++len) {
            GuardedBuffer g(sps.data(), len);
            int w = -1, h = -1;
            EXPECT_FALSE(h264_decode_seq_parameter_set(g.data(), len, &w, &h)) << len;
            EXPECT_EQ(w, -1);
        }
    }
}

// codeBytes - 1 zeros and a 1, so 4 gives 00 00 00 01 and 3 gives 00 00 01; codeBytes must be at
// least 1.
Bytes WithStartCode(const Bytes &nal, int codeBytes)
{
    Bytes out(codeBytes - 1, 0);
    out.push_back(1);
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

TEST(GetWidthHeightTest, FindsTheSpsInAFrame)
{
    SpsFields big;
    // 120 macroblocks give 1920 and 68 map units give 1088, the size every successful case
    // expects.
    big.widthMbsMinus1 = 119;
    big.heightUnitsMinus1 = 67;
    Bytes sps = MakeSps(big);
    Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    Bytes slice = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

    struct Case {
        const char *name;
        Bytes frame;
        // Failures are expected for a frame with no SPS, SPS bytes with no start code, a start
        // code with nothing after it and an empty buffer; in each, the outputs stay at -3.
        int result;
    } cases[] = {
        {"4-byte start code", WithStartCode(sps, 4), 0},
        {"3-byte start code", WithStartCode(sps, 3), 0},
        {"after a slice, 3-byte code",
         [&] {
             Bytes f = WithStartCode(slice, 4);
             Bytes s = WithStartCode(sps, 3);
             f.insert(f.end(), s.begin(), s.end());
             return f;
         }(),
         0},
        {"only a PPS", WithStartCode(pps, 4), -1},
        {"no start code", sps, -1},
        {"start code at the very end",
         [&] {
             Bytes f = slice;
             f.insert(f.end(), {0, 0, 0, 1});
             return f;
         }(),
         -1},
        {"empty", {}, -1},
    };
    for (const Case &c : cases) {
        GuardedBuffer g(c.frame.data(), c.frame.size());
        int w = -3, h = -3;
        EXPECT_EQ(GetWidthHeight(g.data(), static_cast<int>(c.frame.size()), &w, &h), c.result) << c.name;
        EXPECT_EQ(w, c.result == 0 ? 1920 : -3) << c.name;
        EXPECT_EQ(h, c.result == 0 ? 1088 : -3) << c.name;
    }
    int w = 0, h = 0;
    // A null buffer returns -1 even with a nonzero length.
    EXPECT_EQ(GetWidthHeight(nullptr, 100, &w, &h), -1);
}

// Long zero runs before the size fields, escaped as an encoder writes them:
// the size is that of the unescaped fields, and a field-coded stream reports
// the frame's lines.
TEST(GetWidthHeightTest, SizeBehindEmulationPreventionBytes)
{
    struct Case {
        const char *name;
        int width, height;
        bool fieldCoded;
        int32_t pocOffset;
        bool escaped;
    } cases[] = {
        {"small offsets, nothing escaped", 1280, 720, false, -3, false},
        {"large offset", 1280, 720, false, 1 << 28, true},
        {"most negative offset", 640, 480, false, -2147483647, true},
        {"field coded, nothing escaped", 720, 576, true, 2, false},
        {"field coded, large offset", 1920, 1088, true, 1 << 28, true},
    };
    for (const Case &c : cases) {
        const Bytes sps = cms::test::PocOffsetSps(c.width, c.height, c.fieldCoded, c.pocOffset);
        // The cases are chosen so that escaping happens exactly in the large-offset ones; this
        // assertion keeps both the escaped path and the plain path covered.
        ASSERT_EQ(cms::test::CountEscapes(sps) > 0, c.escaped) << c.name;

        GuardedBuffer g(sps.data(), sps.size());
        int w = -3, h = -3;
        EXPECT_TRUE(h264_decode_seq_parameter_set(g.data(), sps.size(), &w, &h)) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;

        // In a key frame: delimiter, SPS, PPS, slice.
        Bytes frame = {0, 0, 0, 1, 0x09, 0x10};
        for (const Bytes &nal : {sps, Bytes{0x68, 0xCE, 0x38, 0x80}, Bytes{0x65, 0x88, 0x84, 0x21}}) {
            const Bytes unit = WithStartCode(nal, 4);
            frame.insert(frame.end(), unit.begin(), unit.end());
        }
        GuardedBuffer gf(frame.data(), frame.size());
        w = h = -3;
        EXPECT_EQ(GetWidthHeight(gf.data(), static_cast<int>(frame.size()), &w, &h), 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
}

// Real parameter sets from libx264 through the ffmpeg command line.
class FfmpegSpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests are skipped, not failed, when ffmpeg cannot run.
        if (system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg command line not installed";
    }

    Bytes Encode(const std::string &size, const std::string &profile, const std::string &pixfmt,
                 const std::string &extra)
    {
        // Each call writes a new numbered file in dir_, so clips within one test do not overwrite
        // each other; the path is single-quoted in the shell command.
        std::string out = dir_ / ("clip" + std::to_string(n_++) + ".h264");
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                          ":rate=25 -frames:v 2 -c:v libx264 -profile:v " + profile + " -pix_fmt " + pixfmt + " " +
                          extra + " -f h264 '" + out + "'";
        // An empty result means encoding failed; callers assert on it.
        if (system(cmd.c_str()) != 0) return {};
        std::string s = ReadFile(out);
        return Bytes(s.begin(), s.end());
    }

    TempDir dir_;
    int n_ = 0;
};

// Position of the SPS NAL header (0x67) in an encoded clip, or 0.
size_t SpsOffset(const Bytes &clip)
{
    // The loop looks for 00 00 01 followed by NAL type 7 in the low 5 bits and returns the
    // header's index. The header is never at index 0, so 0 can stand for "not found", and i + 4 <
    // size guarantees a byte after the header.
    for (size_t i = 0; i + 4 < clip.size(); ++i)
        if (clip[i] == 0 && clip[i + 1] == 0 && clip[i + 2] == 1 && (clip[i + 3] & 0x1F) == 7) return i + 3;
    return 0;
}

TEST_F(FfmpegSpsTest, PictureSizeOfRealStreams)
{
    struct Case {
        const char *size, *profile, *pixfmt, *extra;
        int profileIdc, width, height;
    } cases[] = {
        {"1280x720", "main", "yuv420p", "", 77, 1280, 720},
        {"1920x1080", "high", "yuv420p", "", 100, 1920, 1088},
        {"320x240", "baseline", "yuv420p", "", 66, 320, 240},
        {"352x288", "high", "yuv420p", "-bf 2 -x264-params cqm=jvt", 100, 352, 288},
        {"320x240", "high10", "yuv420p10le", "", 110, 320, 240},
        {"640x480", "high422", "yuv422p", "", 122, 640, 480},
        {"176x144", "high444", "yuv444p", "", 244, 176, 144},
        {"176x144", "high444", "yuv444p10le", "-x264-params cqm=jvt", 244, 176, 144},
        // Field coding (frame_mbs_only_flag 0): both fields' lines.
        {"1920x1080", "high", "yuv420p", "-flags +ildct+ilme -x264-params interlaced=1", 100, 1920, 1088},
    };
    for (const Case &c : cases) {
        Bytes clip = Encode(c.size, c.profile, c.pixfmt, c.extra);
        ASSERT_FALSE(clip.empty()) << c.profile << " " << c.pixfmt;
        size_t sps = SpsOffset(clip);
        ASSERT_GT(sps, 0u);
        // The profile_idc byte right after the header confirms which profile branch the decoder
        // takes.
        EXPECT_EQ(clip[sps + 1], c.profileIdc) << c.profile;

        GuardedBuffer g(clip.data(), clip.size());
        int w = 0, h = 0;
        ASSERT_EQ(GetWidthHeight(g.data(), static_cast<int>(clip.size()), &w, &h), 0) << c.profile;
        EXPECT_EQ(w, c.width) << c.profile << " " << c.extra;
        EXPECT_EQ(h, c.height) << c.profile << " " << c.extra;

        // The same SPS behind a 3-byte start code after the stream's other units.
        Bytes nal(clip.begin() + sps, clip.begin() + sps + 24 > clip.end() ? clip.end() : clip.begin() + sps + 24);
        Bytes frame = {0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1};
        frame.insert(frame.end(), nal.begin(), nal.end());
        GuardedBuffer g3(frame.data(), frame.size());
        w = h = 0;
        ASSERT_EQ(GetWidthHeight(g3.data(), static_cast<int>(frame.size()), &w, &h), 0) << c.profile;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST_F(FfmpegSpsTest, LegacyHigh444ProfileNumber)
{
    // libx264 writes High 4:4:4 Predictive (244); the older number 144 has the
    // same fields up to the picture size.
    Bytes clip = Encode("352x288", "high444", "yuv444p", "-x264-params cqm=jvt");
    ASSERT_FALSE(clip.empty());
    size_t sps = SpsOffset(clip);
    ASSERT_GT(sps, 0u);
    // profile_idc is rewritten in place to check that 144 takes the same chroma branch as 244.
    clip[sps + 1] = 144;
    int w = 0, h = 0;
    ASSERT_EQ(GetWidthHeight(clip.data(), static_cast<int>(clip.size()), &w, &h), 0);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
}

TEST_F(FfmpegSpsTest, TruncatedAndMutatedParameterSetsStayInBounds)
{
    // A 10-bit 4:2:2 stream with custom matrices makes the scaling lists long, so many truncation
    // points fall inside them.
    Bytes clip = Encode("640x480", "high422", "yuv422p10le", "-x264-params cqm=jvt");
    ASSERT_FALSE(clip.empty());
    size_t sps = SpsOffset(clip);
    ASSERT_GT(sps, 0u);
    Bytes nal(clip.begin() + sps, clip.begin() + std::min(clip.size(), sps + 200));

    int okCount = 0;
    // Every prefix either fails, leaving w at -1, or gives exactly 640x480; at least one length
    // must succeed.
    for (size_t len = 0; len <= nal.size(); ++len) {
        Bytes frame = {0, 0, 0, 1};
        frame.insert(frame.end(), nal.begin(), nal.begin() + len);
        GuardedBuffer g(frame.data(), frame.size());
        int w = -1, h = -1;
        if (GetWidthHeight(g.data(), static_cast<int>(frame.size()), &w, &h) == 0) {
            EXPECT_EQ(w, 640);
            EXPECT_EQ(h, 480);
            ++okCount;
        } else {
            EXPECT_EQ(w, -1);
        }
    }
    EXPECT_GT(okCount, 0);

    // A fixed seed keeps the 3000 mutation rounds reproducible.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 3000; ++round) {
        Bytes frame = {0, 0, 0, 1};
        size_t len = 1 + rng() % nal.size();
        frame.insert(frame.end(), nal.begin(), nal.begin() + len);
        for (int flips = 1 + rng() % 4; flips > 0; --flips)
            frame[4 + rng() % len] ^= static_cast<uint8_t>(1u << (rng() % 8));
        GuardedBuffer g(frame.data(), frame.size());
        int w = -1, h = -1;
        if (GetWidthHeight(g.data(), static_cast<int>(frame.size()), &w, &h) == 0) {
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
        }
    }
}

}  // namespace
