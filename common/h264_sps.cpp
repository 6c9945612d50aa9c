/*
 * Reads the coded picture size from an H.264 SPS. H264SpsPictureSize walks the SPS fields in
 * bitstream order with one NalBitReader, skips every field before the size, and refuses the unit
 * on a failed read or an out-of-range value. H264FramePictureSize scans a frame for start codes
 * and hands each following unit to it until one parses. The reader's failure flag is checked after
 * groups of reads rather than after each one; this works because a failed read sticks and returns
 * 0.
 */
#include "h264_sps.h"

#include "nal_bit_reader.h"

namespace {

// The largest side that still fits an int; larger sizes are refused so the casts to int stay
// defined.
const uint64_t kMaxSide = 0x7FFFFFFF;

// Only the bits a scaling list takes matter here, not its values.
bool skipScalingList(cms::NalBitReader &br, int size)
{
    // Both start at 8. A list whose first next value is 0 ends at once (the default list). Once
    // next becomes 0, no more deltas are read and the remaining entries repeat last.
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            // delta_scale belongs in -128..127, but a hostile one reaches
            // 2^31 - 1: wide arithmetic keeps the sum defined.
            next = (last + br.se()) & 0xFF;
            if (j == 0 && next == 0) break;  // the default list
        }
        if (next != 0) last = next;
    }
    return br.ok();
}

// Profiles whose SPS carries the chroma format, bit depths and scaling
// matrices.
bool carriesChromaFields(uint32_t profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 144:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

}  // namespace

namespace cms {

bool H264SpsPictureSize(const uint8_t *nal, size_t size, const H264SizeRules &rules, int *width, int *height)
{
    if (nal == nullptr || width == nullptr || height == nullptr) return false;
    // Without unescape, an emulation-prevention 03 is read as data and shifts every later field.
    NalBitReader br(nal, size, rules.unescape);
    br.u(1);  // forbidden_zero_bit
    br.u(2);  // nal_ref_idc
    // nal_unit_type 7 is an SPS; any other type, or a unit too short for the header, is refused.
    if (br.u(5) != 7 || !br.ok()) return false;

    const uint32_t profile = br.u(8);
    br.u(6);  // constraint_set0..5_flag
    br.u(2);  // reserved_zero_2bits
    br.u(8);  // level_idc
    br.ue();  // seq_parameter_set_id
    if (!br.ok()) return false;

    if (carriesChromaFields(profile)) {
        const uint32_t chroma = br.ue();
        if (!br.ok() || chroma > 3) return false;
        // A stream with separately coded colour planes is refused outright.
        if (chroma == 3 && br.u(1) != 0) return false;  // separate_colour_plane_flag
        const uint32_t lumaMinus8 = br.ue(), chromaMinus8 = br.ue();
        // Luma and chroma bit depths that differ are refused as well.
        if (!br.ok() || lumaMinus8 > 6 || chromaMinus8 > 6 || lumaMinus8 != chromaMinus8) return false;
        br.u(1);        // qpprime_y_zero_transform_bypass_flag
        if (br.u(1)) {  // seq_scaling_matrix_present_flag
            // chroma_format_idc 3 carries 12 lists, the others 8; the first six lists have 16
            // entries, the rest 64. A failed read inside a list is caught by the ok() check after
            // the loop.
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && br.ok(); ++i)
                if (br.u(1)) skipScalingList(br, i < 6 ? 16 : 64);
        }
        if (!br.ok()) return false;
    }

    br.ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = br.ue();
    if (pocType == 0) {
        br.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        br.u(1);  // delta_pic_order_always_zero_flag
        br.se();  // offset_for_non_ref_pic
        br.se();  // offset_for_top_to_bottom_field
        const uint32_t cycle = br.ue();
        if (cycle > 255) return false;  // num_ref_frames_in_pic_order_cnt_cycle is 0..255
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    }
    br.ue();  // max_num_ref_frames
    br.u(1);  // gaps_in_frame_num_value_allowed_flag
    // ue() can reach 2^32 - 1, so the +1 is done in 64 bits; for example, 119 gives 120
    // macroblocks, a width of 1920.
    const uint64_t mbsWide = static_cast<uint64_t>(br.ue()) + 1;
    const uint64_t unitsHigh = static_cast<uint64_t>(br.ue()) + 1;
    // With frameHeight set, a flag of 1 (frames only) gives 1 and a flag of 0 gives 2. Without it
    // the flag stays unread and the height is one field's.
    const uint64_t fields = rules.frameHeight ? 2 - br.u(1) : 1;  // frame_mbs_only_flag
    if (!br.ok()) return false;
    // Example: 33 map units and a flag of 0 give 16 x 34 x 2 = 1088. The product is at most 16 x
    // 2^32 x 2, so it cannot overflow 64 bits.
    const uint64_t w = 16 * mbsWide, h = 16 * unitsHigh * fields;
    if (w > kMaxSide || h > kMaxSide) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

int H264FramePictureSize(const uint8_t *frame, size_t length, const H264SizeRules &rules, int *width, int *height)
{
    if (frame == nullptr) return -1;
    // The bound keeps p[0..3] inside the buffer and leaves at least one byte after a 4-byte start
    // code. A candidate that fails leaves the outputs untouched and the scan moves on, so non-SPS
    // units and broken SPSs are passed over.
    for (size_t i = 0; i + 4 < length; ++i) {
        const uint8_t *p = frame + i;
        if (p[0] != 0 || p[1] != 0) continue;
        if (p[2] == 0 && p[3] == 1 && H264SpsPictureSize(p + 4, length - i - 4, rules, width, height)) return 0;
        // 00 00 00 01 also matches here one byte later as 00 00 01, so a unit rejected after the
        // 4-byte code is tried again from the same header byte.
        if (p[2] == 1 && H264SpsPictureSize(p + 3, length - i - 3, rules, width, height)) return 0;
    }
    return -1;
}

}  // namespace cms
