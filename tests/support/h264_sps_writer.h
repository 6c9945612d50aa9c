#ifndef CMS_TEST_H264_SPS_WRITER_H
#define CMS_TEST_H264_SPS_WRITER_H

// Hand-built H.264 sequence parameter sets for the picture-size tests: the
// fields are written most significant bit first, then the NAL unit is escaped
// as an encoder must escape it.

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace cms {
namespace test {

class SpsBitWriter {
public:
    SpsBitWriter &bits(int n, uint64_t v)
    {
        for (int i = n; i-- > 0;) bit((v >> i) & 1);
        return *this;
    }
    SpsBitWriter &ue(uint64_t v)
    {
        int len = 0;
        while (((v + 1) >> (len + 1)) != 0) ++len;
        bits(len, 0);
        return bits(len + 1, v + 1);
    }
    SpsBitWriter &se(int64_t v) { return ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : static_cast<uint64_t>(-2 * v)); }
    // rbsp_stop_one_bit and the alignment after it.
    std::vector<uint8_t> rbsp()
    {
        bit(1);
        while (count_ % 8) bit(0);
        return out_;
    }
    // The bits so far, the last byte padded with zeros.
    const std::vector<uint8_t> &raw() const { return out_; }

private:
    void bit(uint64_t b)
    {
        if (count_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> out_;
    size_t count_ = 0;
};

// 03 after every 00 00 that a byte 00..03 follows.
inline std::vector<uint8_t> EscapeNal(const std::vector<uint8_t> &rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// How many 00 00 03 a NAL unit holds.
inline size_t CountEscapes(const std::vector<uint8_t> &nal)
{
    size_t n = 0;
    for (size_t i = 0; i + 2 < nal.size(); ++i)
        if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) ++n;
    return n;
}

// A Main-profile SPS NAL unit (header 0x67, escaped) of width x height pixels,
// field coded (frame_mbs_only_flag 0, so height counts both fields) or not.
// pic_order_cnt_type 1 with offset_for_non_ref_pic and the one
// offset_for_ref_frame both pocOffset: a large offset is a long run of zero
// bits, escaped ahead of the size fields, the last escape just before them.
inline std::vector<uint8_t> PocOffsetSps(int width, int height, bool fieldCoded, int32_t pocOffset)
{
    SpsBitWriter w;
    w.bits(8, 0x67).bits(8, 77).bits(8, 0x40).bits(8, 40).ue(0);  // constraint_set1, level 4.0, sps id 0
    w.ue(0).ue(1);                                                // log2_max_frame_num_minus4, pic_order_cnt_type
    w.bits(1, 0).se(pocOffset).se(0).ue(1).se(pocOffset);
    w.ue(1).bits(1, 0);  // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
    w.ue(static_cast<uint64_t>(width / 16 - 1)).ue(static_cast<uint64_t>(height / (fieldCoded ? 32 : 16) - 1));
    w.bits(1, fieldCoded ? 0 : 1);
    if (fieldCoded) w.bits(1, 0);        // mb_adaptive_frame_field_flag
    w.bits(1, 1).bits(1, 0).bits(1, 0);  // direct_8x8_inference, no cropping, no VUI
    return EscapeNal(w.rbsp());
}

}  // namespace test
}  // namespace cms

#endif
