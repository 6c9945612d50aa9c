/*
 * Extracts a picture size from an H.264 byte stream. GetWidthHeight scans for start codes and
 * hands the bytes after each one to h264_decode_seq_parameter_set. That parser reads fields most
 * significant bit first through u, Ue and Se, wrapped in a Reader that keeps the bit position and
 * a sticky failure flag. Width and height come out as 16 times the two decoded unit counts.
 */
#include "H264SpsParser.h"

#include <climits>

// Reads bitCount bits at *pos into *value and advances *pos; on failure neither changes. Bit p
// comes from byte p/8 at shift 7-(p%8), so p=10 reads bit 5 of buf[1].
bool u(uint32_t bitCount, const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value)
{
    if (bitCount > 32 || !pos || !value || (!buf && len)) return false;
    uint64_t available = static_cast<uint64_t>(len) * 8;
    // Checked in 64 bits so len*8 cannot wrap; a bitCount of 0 succeeds with value 0.
    if (*pos > available || bitCount > available - *pos) return false;
    uint32_t result = 0;
    uint32_t p = *pos;
    for (uint32_t i = 0; i < bitCount; ++i, ++p) {
        result <<= 1;
        result |= (buf[p >> 3] >> (7 - (p & 7))) & 1u;
    }
    *pos = p;
    *value = result;
    return true;
}

// Exp-Golomb decode: counts the zero bits before the first 1, then reads that many more bits. For
// 00101, zeros=2 and rest=1, so the value is (1<<2)-1+1=4.
bool Ue(const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value)
{
    if (!pos || !value) return false;
    uint32_t p = *pos;
    uint32_t zeros = 0;
    for (;;) {
        uint32_t bit;
        if (!u(1, buf, len, &p, &bit)) return false;
        if (bit) break;
        if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!u(zeros, buf, len, &p, &rest)) return false;
    // zeros <= 31, so the largest value 2^32 - 2 still fits.
    *value = static_cast<uint32_t>((1ull << zeros) - 1 + rest);
    *pos = p;
    return true;
}

bool Se(const uint8_t *buf, uint32_t len, uint32_t *pos, int32_t *value)
{
    uint32_t k;
    if (!value || !Ue(buf, len, pos, &k)) return false;
    // Odd codes map to positives and even codes to negatives: k=3 gives +2 and k=4 gives -2. The
    // sum is done in 64 bits because k+1 overflows for k=2^32-1.
    int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    *value = static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
    return true;
}

namespace {

// Keeps the reader's place and remembers a failed read, so the parse below
// reads like the syntax table and checks once per step.
struct Reader {
    const uint8_t *buf;
    uint32_t len;
    uint32_t pos = 0;
    bool ok = true;

    uint32_t bits(uint32_t n)
    {
        uint32_t v = 0;
        // Once a read fails, later reads return 0 and leave pos where it was.
        if (ok && !u(n, buf, len, &pos, &v)) ok = false;
        return ok ? v : 0;
    }
    uint32_t ue()
    {
        uint32_t v = 0;
        if (ok && !Ue(buf, len, &pos, &v)) ok = false;
        return ok ? v : 0;
    }
    int32_t se()
    {
        int32_t v = 0;
        if (ok && !Se(buf, len, &pos, &v)) ok = false;
        return ok ? v : 0;
    }
};

bool SkipScalingList(Reader &r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok; ++j) {
        if (next != 0) {
            int32_t delta = r.se();
            // The sum is formed in 64 bits and only its low byte is kept, so a negative sum wraps
            // into 0..255. From last 8, a delta of -8 gives next 0, and no more deltas are read
            // for this list.
            next = static_cast<int>((static_cast<int64_t>(last) + delta) & 0xFF);
        }
        if (next != 0) last = next;
    }
    return r.ok;
}

// Profiles whose SPS carries the chroma format, bit depths and scaling
// matrices (ITU-T H.264 7.3.2.1.1).
bool HasChromaFormatFields(uint32_t profile)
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

bool h264_decode_seq_parameter_set(const uint8_t *buf, uint32_t len, int *width, int *height)
{
    if (!buf || !width || !height) return false;
    Reader r{buf, len};

    r.bits(1);  // forbidden_zero_bit
    r.bits(2);  // nal_ref_idc
    // The first header byte must give NAL type 7; any other type is not a sequence parameter set.
    if (r.bits(5) != 7 || !r.ok) return false;

    uint32_t profile = r.bits(8);
    r.bits(6);  // constraint_set0..5_flag
    r.bits(2);  // reserved_zero_2bits
    r.bits(8);  // level_idc
    r.ue();     // seq_parameter_set_id
    if (!r.ok) return false;

    if (HasChromaFormatFields(profile)) {
        uint32_t chroma = r.ue();
        if (!r.ok || chroma > 3) return false;
        if (chroma == 3 && r.bits(1) != 0)  // separate_colour_plane_flag
            return false;
        uint32_t lumaMinus8 = r.ue();
        uint32_t chromaMinus8 = r.ue();
        if (!r.ok || lumaMinus8 > 6 || chromaMinus8 > 6 || lumaMinus8 != chromaMinus8) return false;
        r.bits(1);        // qpprime_y_zero_transform_bypass_flag
        if (r.bits(1)) {  // seq_scaling_matrix_present_flag
            // Chroma format 3 carries 12 lists and the others carry 8; the first 6 are 4x4 lists
            // of 16 entries and the rest are 8x8 lists of 64.
            int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && r.ok; ++i) {
                if (r.bits(1) && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
            }
        }
        if (!r.ok) return false;
    }

    r.ue();  // log2_max_frame_num_minus4
    uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.bits(1);  // delta_pic_order_always_zero_flag
        r.se();     // offset_for_non_ref_pic
        r.se();     // offset_for_top_to_bottom_field
        uint32_t cycle = r.ue();
        // Each offset takes at least one bit, so a failed read ends a long
        // count at the end of the buffer.
        for (uint32_t i = 0; i < cycle && r.ok; ++i) r.se();
    }
    r.ue();     // max_num_ref_frames
    r.bits(1);  // gaps_in_frame_num_value_allowed_flag
    // Adding 1 in 64 bits keeps a ue of 2^32-1 from wrapping; for example, 119 gives 120 units and
    // a size of 1920.
    uint64_t mbsWide = static_cast<uint64_t>(r.ue()) + 1;
    uint64_t unitsHigh = static_cast<uint64_t>(r.ue()) + 1;
    if (!r.ok) return false;
    uint64_t w = 16 * mbsWide, h = 16 * unitsHigh;
    if (w > INT_MAX || h > INT_MAX) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

// Returns 0 at the first 4- or 3-byte start code whose following bytes parse as a sequence
// parameter set, and -1 otherwise.
int GetWidthHeight(const uint8_t *frame, int length, int *width, int *height)
{
    if (!frame || length <= 4) return -1;
    for (int i = 0; i < length - 4; ++i) {
        const uint8_t *p = frame + i;
        uint32_t rest = static_cast<uint32_t>(length - i);
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 &&
            h264_decode_seq_parameter_set(p + 4, rest - 4, width, height))
            return 0;
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && h264_decode_seq_parameter_set(p + 3, rest - 3, width, height))
            return 0;
    }
    return -1;
}
