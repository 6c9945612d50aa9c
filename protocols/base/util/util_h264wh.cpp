#include "util_h264wh.h"

#include "util_bitreader.h"

namespace {

const int kMaxSide = 0x7FFFFFFF;

// Zig-zag order does not matter here: only the bits consumed do.
bool decode_scaling_list(zentoa::NalBitReader &br, int size)
{
    if (br.u(1) == 0) return br.ok();  // fallback list
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            // delta_scale belongs in -128..127, but a hostile one reaches
            // 2^31 - 1: wide arithmetic keeps the sum defined.
            const int64_t delta = br.se();
            next = static_cast<int>((last + delta + 256) % 256);
            if (j == 0 && next == 0) break;  // default list
        }
        last = next == 0 ? last : next;
    }
    return br.ok();
}

bool carriesChromaFields(uint32_t profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144: return true;
    default: return false;
    }
}

}  // namespace

bool h264_decode_seq_parameter_set(const uint8_t *nal, size_t length, int *width, int *height)
{
    zentoa::NalBitReader br(nal, length);
    br.u(1);  // forbidden_zero_bit
    br.u(2);  // nal_ref_idc
    if (br.u(5) != 7 || !br.ok()) return false;
    uint32_t profile = br.u(8);
    br.u(8);  // constraint flags and reserved bits
    br.u(8);  // level_idc
    br.ue();  // seq_parameter_set_id
    if (carriesChromaFields(profile)) {
        uint32_t chroma = br.ue();
        if (chroma > 3) return false;
        if (chroma == 3 && br.u(1) != 0) return false;  // separate_colour_plane_flag
        uint32_t lumaDepth = br.ue() + 8, chromaDepth = br.ue() + 8;
        if (lumaDepth > 14 || chromaDepth > 14 || lumaDepth != chromaDepth) return false;
        br.u(1);  // qpprime_y_zero_transform_bypass_flag
        if (br.u(1)) {
            int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists && br.ok(); ++i) decode_scaling_list(br, i < 6 ? 16 : 64);
        }
    }
    br.ue();  // log2_max_frame_num_minus4
    uint32_t pocType = br.ue();
    if (pocType == 0) {
        br.ue();
    } else if (pocType == 1) {
        br.u(1);
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    }
    br.ue();  // max_num_ref_frames
    br.u(1);  // gaps_in_frame_num_value_allowed_flag
    uint64_t mbsWide = static_cast<uint64_t>(br.ue()) + 1;
    uint64_t mapUnitsHigh = static_cast<uint64_t>(br.ue()) + 1;
    uint32_t frameMbsOnly = br.u(1);
    if (!br.ok()) return false;
    uint64_t w = mbsWide * 16;
    uint64_t h = mapUnitsHigh * 16 * (2 - frameMbsOnly);
    if (w > kMaxSide || h > kMaxSide) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

int GetWidthHeight(char *buf, int length, int *width, int *height)
{
    if (buf == nullptr || width == nullptr || height == nullptr || length <= 0) return -1;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
    size_t n = static_cast<size_t>(length);
    for (size_t i = 0; i + 4 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0) continue;
        if (p[i + 2] == 0 && p[i + 3] == 1 && h264_decode_seq_parameter_set(p + i + 4, n - i - 4, width, height))
            return 0;
        if (p[i + 2] == 1 && h264_decode_seq_parameter_set(p + i + 3, n - i - 3, width, height)) return 0;
    }
    return -1;
}
