/*
 * Finds the first H.265 sequence parameter set in a start-code-delimited byte stream and reads its
 * luma width and height. H265GetWidthHeight scans for start codes with avpriv_find_start_code and
 * checks each NAL header's type. It hands at most 256 bytes of the SPS payload to sps_d, which
 * steps over the fields before the picture size with profile_tier_level and accepts only chroma
 * format 1.
 */
#include "util_h265wh.h"

#include "nal_bit_reader.h"

namespace {

const size_t kSpsWindow = 256;
const int kMaxSide = 0x7FFFFFFF;

bool profile_tier_level(cms::NalBitReader &br, unsigned subLayers)
{
    br.skip(96);  // general profile, tier and level
    bool profilePresent[8] = {false};
    bool levelPresent[8] = {false};
    // With 3 sub-layers this reads two flag pairs (4 bits), and the reserved loop skips 2 bits for
    // i = 2..7 (12 bits), 16 bits in all. Only then come any sub-layer profiles (88 bits) or
    // levels (8 bits).
    for (unsigned i = 0; i + 1 < subLayers; ++i) {
        profilePresent[i] = br.u(1) != 0;
        levelPresent[i] = br.u(1) != 0;
    }
    if (subLayers > 1) {
        for (unsigned i = subLayers - 1; i < 8; ++i) br.skip(2);
    }
    for (unsigned i = 0; i + 1 < subLayers; ++i) {
        if (profilePresent[i]) br.skip(88);
        if (levelPresent[i]) br.skip(8);
    }
    return br.ok();
}

}  // namespace

const uint8_t *avpriv_find_start_code(const uint8_t *from, const uint8_t *end, uint32_t *state)
{
    while (from < end) {
        *state = (*state << 8) | *from++;
        // Matches when the three bytes before the one just read are 00 00 01, so the pointer
        // returned is one past the NAL header's first byte.
        if ((*state & 0xFFFFFF00u) == 0x100u) return from;
    }
    return end;
}

bool sps_d(const uint8_t *rbsp, size_t length, int *width, int *height)
{
    cms::NalBitReader br(rbsp, length, true);
    br.u(4);  // sps_video_parameter_set_id
    unsigned subLayers = br.u(3) + 1;
    if (subLayers == 8) return false;
    br.u(1);  // sps_temporal_id_nesting_flag
    if (!br.ok() || !profile_tier_level(br, subLayers)) return false;
    // sps_seq_parameter_set_id must be below 32. Then chroma_format_idc must be 1, so no
    // separate_colour_plane_flag bit sits before the width.
    if (br.ue() >= 32) return false;
    if (br.ue() != 1) return false;  // only 4:2:0
    uint32_t w = br.ue();
    uint32_t h = br.ue();
    // The bound keeps both values representable as int.
    if (!br.ok() || w > static_cast<uint32_t>(kMaxSide) || h > static_cast<uint32_t>(kMaxSide)) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

int H265GetWidthHeight(char *buf, int length, int *width, int *height)
{
    if (buf == nullptr || width == nullptr || height == nullptr || length <= 0) return -1;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
    const uint8_t *end = p + length - 1;  // the search considers the bytes before the last
    const uint8_t *from = p;
    for (;;) {
        // Reset for every search so bytes left in the state from an earlier NAL cannot complete a
        // start code.
        uint32_t state = 0xFFFFFFFFu;
        const uint8_t *next = avpriv_find_start_code(from, end, &state);
        if ((state & 0xFFFFFF00u) != 0x100u) return -1;
        const uint8_t *header = next - 1;
        // Needs the two NAL header bytes and at least one more before end.
        if (end - header < 3) return -1;
        if (((header[0] >> 1) & 0x3F) == 33) {
            // Bytes from the NAL header to the real buffer end, at least 4 here, so window - 2
            // stays positive.
            size_t window = static_cast<size_t>(p + length - header);
            if (window > kSpsWindow) window = kSpsWindow;
            return sps_d(header + 2, window - 2, width, height) ? 0 : -1;
        }
        // Resuming at the header byte still finds a start code that begins right after it.
        from = header;
    }
}
