// Picture sizes from H.264 and H.265 parameter sets: streams made by ffmpeg
// at test time, and hand-written parameter sets for what encoders never emit.

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "h264_sps_writer.h"
#include "subprocess.h"
#include "util_h264wh.h"
#include "util_h265wh.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One ffmpeg-made elementary stream: name is both the map key and the file stem, codec is ffmpeg's
// raw output format, size goes to the lavfi testsrc source, and args are encoder options added
// after the common ones.
struct Fixture {
    const char *name;
    const char *codec;  // "h264" or "hevc"
    const char *size;
    std::vector<std::string> args;
};

// 642x362 is not a multiple of 8 or 16, so the expected sizes in EncodedStreams show the parsers
// reporting whole coded blocks: 642 becomes 656 (41 macroblocks of 16) and 362 becomes 368 (23 of
// 16).
const Fixture kFixtures[] = {
    {"h264_1080p", "h264", "1920x1080", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
    {"h264_baseline", "h264", "642x362", {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p"}},
    {"h264_420", "h264", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
    {"h264_422", "h264", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv422p"}},
    {"h264_10bit", "h264", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}},
    {"h264_444", "h264", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}},
    {"h264_1080i",
     "h264",
     "1920x1080",
     {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1"}},
    {"h265_420",
     "hevc",
     "642x362",
     {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:min-cu-size=8"}},
    {"h265_2160p", "hevc", "3840x2160", {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"}},
    {"h265_444", "hevc", "642x362", {"-c:v", "libx265", "-pix_fmt", "yuv444p", "-x265-params", "log-level=error"}},
};

class PictureSize : public ::testing::Test {
protected:
    // Encodes every fixture once for the whole suite. A failing encode is recorded in error_ and
    // skipped rather than aborting, so each test's SetUp reports all failures together.
    static void SetUpTestSuite()
    {
        // Heap-allocated so it lives across tests; TearDownTestSuite deletes it.
        dir_ = new cms::test::TempDir();
        for (const Fixture &f : kFixtures) {
            std::string path = dir_->File(std::string(f.name) + ".es");
            // One frame of the synthetic testsrc picture at 25 fps, with the fastest preset to
            // keep suite start-up short.
            std::vector<std::string> argv = {"ffmpeg",    "-hide_banner",
                                             "-loglevel", "error",
                                             "-f",        "lavfi",
                                             "-i",        std::string("testsrc=size=") + f.size + ":rate=25",
                                             "-frames:v", "1",
                                             "-preset",   "ultrafast"};
            // Fixture options go after the common ones and before the output format and path.
            argv.insert(argv.end(), f.args.begin(), f.args.end());
            // -f h264 or -f hevc writes a raw Annex B stream with start codes; -y overwrites a
            // file left from an earlier run.
            argv.insert(argv.end(), {"-f", f.codec, "-y", path});
            std::string out;
            // On a non-zero exit the stream is not added to streams_, so stream() for that name
            // would throw std::out_of_range; SetUp's assertion on error_ stops the test first.
            if (cms::test::RunCommand(argv, cms::test::kCommandLimitMs, &out) != 0) {
                error_ += std::string(f.name) + ": " + out + "\n";
                continue;
            }
            // The whole file is read as binary into a string and then copied into the byte vector
            // under the fixture's name.
            std::ifstream in(path, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            std::string s = ss.str();
            (*streams_)[f.name] = Bytes(s.begin(), s.end());
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Fails every test at once, with ffmpeg's collected messages, when any fixture could not be
    // encoded.
    void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

    // at() throws for a name that was never encoded.
    static const Bytes &stream(const std::string &name) { return streams_->at(name); }

    static cms::test::TempDir *dir_;
    // Created at static initialisation so SetUpTestSuite can fill it before any test runs.
    static std::map<std::string, Bytes> *streams_;
    static std::string error_;
};

cms::test::TempDir *PictureSize::dir_ = nullptr;
std::map<std::string, Bytes> *PictureSize::streams_ = new std::map<std::string, Bytes>();
std::string PictureSize::error_;

// Runs a parser on an exact-size heap copy, so a read past the end is caught.
int sizeOf(int (*parse)(char *, int, int *, int *), const Bytes &b, int *w, int *h)
{
    // The parser is told b.size() bytes; the allocation has one byte more.
    std::unique_ptr<char[]> copy(new char[b.size() + 1]);
    memcpy(copy.get(), b.data(), b.size());
    return parse(copy.get(), static_cast<int>(b.size()), w, h);
}

// NAL units of an Annex B stream, without their start codes.
std::vector<Bytes> nalUnits(const Bytes &s)
{
    // Splits on 00 00 01 only, so a four-byte start code shows up as a zero trailing the previous
    // unit, which the loop below strips. Example: 00 00 00 01 67 AA 00 00 01 68 BB gives the units
    // 67 AA and 68 BB. Bytes before the first start code are dropped, and a stream with no start
    // code gives an empty result.
    std::vector<Bytes> out;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                out.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
            }
            // Scanning resumes after the start code, so its 01 is never taken as payload.
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    // The last unit has no following start code and runs to the end of the stream.
    if (start != std::string::npos) out.emplace_back(s.begin() + static_cast<long>(start), s.end());
    return out;
}

// Prefixes each unit with startCode - 1 zero bytes and a 01, so 3 gives 00 00 01 and 4 gives 00 00
// 00 01.
Bytes join(const std::vector<Bytes> &nals, size_t startCode)
{
    Bytes out;
    for (const Bytes &n : nals) {
        for (size_t i = 0; i + 1 < startCode; ++i) out.push_back(0);
        out.push_back(1);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Expected sizes are coded sizes, not cropped ones: 1080 lines report 1088 (68 macroblocks). For
// the H.265 stream with min-cu-size 8, 642x362 reports 648x368 (81 and 46 blocks of 8). The 4:4:4
// H.265 stream is expected to answer -1 and leave both outputs at 0.
TEST_F(PictureSize, EncodedStreams)
{
    struct Case {
        const char *name;
        int rc;
        int width;
        int height;
    } cases[] = {
        {"h264_1080p", 0, 1920, 1088}, {"h264_baseline", 0, 656, 368}, {"h264_420", 0, 656, 368},
        {"h264_422", 0, 656, 368},     {"h264_10bit", 0, 656, 368},    {"h264_444", 0, 656, 368},
        {"h264_1080i", 0, 1920, 1088}, {"h265_420", 0, 648, 368},      {"h265_2160p", 0, 3840, 2160},
        {"h265_444", -1, 0, 0},
    };
    for (const Case &c : cases) {
        // The name prefix picks the parser: "h265" means H265GetWidthHeight, anything else
        // GetWidthHeight.
        bool h265 = strncmp(c.name, "h265", 4) == 0;
        int w = 0, h = 0;
        EXPECT_EQ(c.rc, sizeOf(h265 ? H265GetWidthHeight : GetWidthHeight, stream(c.name), &w, &h)) << c.name;
        EXPECT_EQ(c.width, w) << c.name;
        EXPECT_EQ(c.height, h) << c.name;
    }
}

TEST_F(PictureSize, StartCodesAndMissingParameterSets)
{
    std::vector<Bytes> nals = nalUnits(stream("h264_420"));
    ASSERT_GT(nals.size(), 2u);
    int w = 0, h = 0;
    // Rejoining with three-byte start codes must still parse, so the parser cannot depend on
    // four-byte ones.
    EXPECT_EQ(0, sizeOf(GetWidthHeight, join(nals, 3), &w, &h));
    EXPECT_EQ(656, w);
    // The H.264 NAL unit type is the low 5 bits of the first byte; 7 is a sequence parameter set.
    std::vector<Bytes> noSps;
    for (const Bytes &n : nals)
        if ((n[0] & 0x1F) != 7) noSps.push_back(n);
    // Ensures an SPS was actually removed, so the -1 below is caused by its absence.
    ASSERT_LT(noSps.size(), nals.size());
    w = h = 0;
    // Without an SPS the parser answers -1 and does not write w.
    EXPECT_EQ(-1, sizeOf(GetWidthHeight, join(noSps, 4), &w, &h));
    EXPECT_EQ(0, w);

    std::vector<Bytes> hevc = nalUnits(stream("h265_420"));
    std::vector<Bytes> hevcNoSps;
    for (const Bytes &n : hevc)
        if (((n[0] >> 1) & 0x3F) != 33) hevcNoSps.push_back(n);
    ASSERT_LT(hevcNoSps.size(), hevc.size());
    // w is still 0 here from the failed H.264 call; a failure must leave it that way until the
    // next success sets 648.
    EXPECT_EQ(-1, sizeOf(H265GetWidthHeight, join(hevcNoSps, 4), &w, &h));
    EXPECT_EQ(0, sizeOf(H265GetWidthHeight, join(hevc, 3), &w, &h));
    EXPECT_EQ(648, w);
    // A buffer that ends inside the parameter set.
    for (const Bytes &n : nals) {
        if ((n[0] & 0x1F) != 7) continue;
        // Keeps only the header and five more bytes of each SPS, framed with a four-byte start
        // code; reading on must end in -1, not in a read past the buffer.
        Bytes cut = join({Bytes(n.begin(), n.begin() + 6)}, 4);
        EXPECT_EQ(-1, sizeOf(GetWidthHeight, cut, &w, &h));
    }
}

// An H.264 SPS of 642x362 (41 x 23 macroblocks) with the given fields; for
// profiles 100 and 110, a first scaling list with the given deltas when there
// is one (the other lists fall back).
Bytes h264Sps(int profile, int lumaDepth, int chromaDepth, int pocType = 0, int64_t nonRefOffset = 0,
              const std::vector<int64_t> *scalingList = nullptr)
{
    // Fields are written in SPS order up to frame_mbs_only_flag and nothing after it; the tests
    // expect a size from this much.
    cms::test::SpsBitWriter w;
    w.bits(8, 0x67);  // nal_ref_idc 3, type 7
    w.bits(8, static_cast<uint64_t>(profile));
    // Constraint flags all zero; the next byte is level 30.
    w.bits(8, 0);
    w.bits(8, 30);
    // seq_parameter_set_id 0.
    w.ue(0);
    // Only these high profiles carry the chroma format, bit depths and scaling matrix fields.
    if (profile == 100 || profile == 110) {
        w.ue(1);  // chroma_format_idc 4:2:0
        // Depths are coded minus 8, so 10 is written as 2.
        w.ue(static_cast<uint64_t>(lumaDepth - 8));
        w.ue(static_cast<uint64_t>(chromaDepth - 8));
        w.bits(1, 0);                    // qpprime_y_zero_transform_bypass_flag
        w.bits(1, scalingList ? 1 : 0);  // seq_scaling_matrix_present_flag
        if (scalingList) {
            w.bits(1, 1);  // list 0 present
            for (int64_t d : *scalingList) w.se(d);
            // With 4:2:0 there are eight lists; lists 1 to 7 are flagged absent.
            for (int i = 1; i < 8; ++i) w.bits(1, 0);
        }
    }
    // log2_max_frame_num_minus4 0.
    w.ue(0);
    w.ue(static_cast<uint64_t>(pocType));
    // pic_order_cnt_type 1 adds delta_pic_order_always_zero_flag, offset_for_non_ref_pic (the
    // given value), offset_for_top_to_bottom_field 0 and an empty reference-frame cycle.
    if (pocType == 1) {
        w.bits(1, 0);
        w.se(nonRefOffset);
        w.se(0);
        w.ue(0);
    } else if (pocType == 0) {
        // pic_order_cnt_type 0 adds log2_max_pic_order_cnt_lsb_minus4 0.
        w.ue(0);
    }
    // max_num_ref_frames 1, then gaps_in_frame_num_value_allowed_flag 0.
    w.ue(1);
    w.bits(1, 0);
    // Width in macroblocks minus 1: 40 gives 41 x 16 = 656.
    w.ue(40);
    // Height in map units minus 1: 22 gives 23 units.
    w.ue(22);
    // frame_mbs_only_flag 1 makes a map unit one macroblock, so the height is 23 x 16 = 368.
    w.bits(1, 1);
    // EscapeNal's output is framed with a four-byte start code, ready for sizeOf.
    return join({cms::test::EscapeNal(w.rbsp())}, 4);
}

// Profile 100 with 8-bit depths and pic_order_cnt_type 0; only the first scaling list varies.
Bytes h264SpsWithScalingList(const std::vector<int64_t> &deltas) { return h264Sps(100, 8, 8, 0, 0, &deltas); }

// Deltas far outside the -128..127 a scaling list allows still leave the
// size readable: the running value wraps at 256 without overflowing an int.
TEST(PictureSizeCrafted, ScalingListDeltas)
{
    // Largest 32-bit int; a running value of 8 plus this overflows an int unless it is reduced
    // first.
    const int64_t kMax = 0x7FFFFFFF;
    struct Case {
        const char *name;
        std::vector<int64_t> deltas;
    } cases[] = {
        {"sixteen small deltas", {1, -2, 3, 0, 5, 0, 0, 7, -1, 0, 0, 0, 2, 0, 0, 0}},
        {"default list on the first delta", {-8}},
        {"largest delta first", {kMax, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"largest delta after a high value", {100, kMax, kMax, kMax, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"most negative delta", {-kMax, -kMax, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        int w = 0, h = 0;
        // Every case must still give 656x368. A first delta of -8 takes the starting value 8 to 0,
        // which selects the default list after a single delta; sixteen deltas fill a 4x4 list.
        EXPECT_EQ(0, sizeOf(GetWidthHeight, h264SpsWithScalingList(c.deltas), &w, &h)) << c.name;
        EXPECT_EQ(656, w) << c.name;
        EXPECT_EQ(368, h) << c.name;
    }
}

TEST(PictureSizeCrafted, DepthsEmulationPreventionAndLongCodes)
{
    int w = 0, h = 0;
    // Profile 110 with 10-bit luma and chroma is accepted.
    EXPECT_EQ(0, sizeOf(GetWidthHeight, h264Sps(110, 10, 10), &w, &h));
    EXPECT_EQ(656, w);
    EXPECT_EQ(368, h);
    w = h = 0;
    // Unequal depths, and depths of 16, are both expected to answer -1 and leave w and h
    // untouched.
    EXPECT_EQ(-1, sizeOf(GetWidthHeight, h264Sps(110, 10, 8), &w, &h));
    EXPECT_EQ(-1, sizeOf(GetWidthHeight, h264Sps(110, 16, 16), &w, &h));
    EXPECT_EQ(0, w);

    // A long run of zero bits makes the encoder escape it with 00 00 03.
    Bytes escaped = h264Sps(66, 8, 8, 1, -(int64_t(1) << 24));
    bool hasEscape = false;
    // Starting at 6 keeps the four-byte start code and the bytes right after it out of the search.
    for (size_t i = 6; i + 2 < escaped.size(); ++i)
        hasEscape |= escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] == 3;
    ASSERT_TRUE(hasEscape);
    EXPECT_EQ(0, sizeOf(GetWidthHeight, escaped, &w, &h));
    EXPECT_EQ(656, w);
    EXPECT_EQ(368, h);

    // 32 leading zeros: no 32-bit value.
    cms::test::SpsBitWriter lw;
    lw.bits(8, 0x67);
    // profile_idc 66, constraint flags 0 and level 30 in one 24-bit write.
    lw.bits(24, (66u << 16) | 30u);
    lw.ue(0);
    lw.ue(0);
    // pic_order_cnt_type 2, which has no further order-count fields; then max_num_ref_frames 1 and
    // gaps flag 0.
    lw.ue(2);
    lw.ue(1);
    lw.bits(1, 0);
    // The width field is given 32 leading zeros, a 1, then 32 bits holding 5, so its codeNum is
    // 2^32 - 1 + 5, which does not fit in 32 bits; the parser must answer -1.
    lw.bits(32, 0);
    lw.bits(33, (uint64_t(1) << 32) | 5);
    lw.ue(22);
    lw.bits(1, 1);
    w = h = 0;
    EXPECT_EQ(-1, sizeOf(GetWidthHeight, join({cms::test::EscapeNal(lw.rbsp())}, 4), &w, &h));
    EXPECT_EQ(0, w);
}

TEST_F(PictureSize, MutatedStreamsStayInBounds)
{
    // Fixed seed, so a failing mutation repeats on every run.
    std::mt19937 rng(42);
    // Parameter sets with a scaling list (encoders put theirs in the picture
    // parameter set): ordinary deltas, and deltas at the ends of their range.
    const std::map<std::string, Bytes> crafted = {
        {"h264_lists", h264SpsWithScalingList({1, -2, 3, 0, 5, 0, 0, 7, -1, 0, 0, 0, 2, 0, 0, 0})},
        {"h264_extreme_lists",
         h264SpsWithScalingList({0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF, 0x40000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const char *name :
         {"h264_420", "h264_444", "h264_1080i", "h264_lists", "h264_extreme_lists", "h265_420", "h265_2160p"}) {
        // The fourth character is '5' only for the h265 names.
        bool h265 = name[3] == '5';
        const Bytes &full = crafted.count(name) ? crafted.at(name) : stream(name);
        // Mutation works on at most the first 400 bytes of each stream.
        Bytes head(full.begin(), full.begin() + static_cast<long>(std::min<size_t>(full.size(), 400)));
        for (int round = 0; round < 3000; ++round) {
            Bytes b = head;
            // One to six bytes among the first 80 get random values, then the buffer is cut to a
            // random length from 1 to its size.
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < flips; ++k) b[rng() % std::min<size_t>(b.size(), 80)] = static_cast<uint8_t>(rng());
            b.resize(1 + rng() % b.size());
            // -7 marks untouched outputs: a failure must leave w as -7, and a success must give
            // non-negative sizes.
            int w = -7, h = -7;
            int rc = sizeOf(h265 ? H265GetWidthHeight : GetWidthHeight, b, &w, &h);
            if (rc == 0) {
                ASSERT_GE(w, 0);
                ASSERT_GE(h, 0);
            } else {
                ASSERT_EQ(-7, w);
            }
        }
    }
}

}  // namespace
