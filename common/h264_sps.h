#ifndef CMS_H264_SPS_H
#define CMS_H264_SPS_H

// The coded picture size announced by an H.264 sequence parameter set (ITU-T
// H.264 7.3.2.1.1), read up to the size and no further: width = 16 x
// macroblocks wide, height = 16 x map units high, no cropping (1080 lines
// report 1088). The one parser of the tree; its two users, the SDK and the
// service, both read with the rules below set.

#include <stddef.h>
#include <stdint.h>

namespace cms {

struct H264SizeRules {
    // Skip emulation-prevention bytes (00 00 03) instead of reading the
    // NAL unit as it stands.
    bool unescape = false;
    // Read frame_mbs_only_flag as well and report the frame height of a
    // field-coded stream (twice its map units) instead of one field's.
    bool frameHeight = false;
};

// nal: the NAL unit from its header byte on. True when it is an SPS that
// decodes up to the picture size; the outputs are written only then.
bool H264SpsPictureSize(const uint8_t *nal, size_t size, const H264SizeRules &rules, int *width, int *height);

// The size from the first SPS behind a 4-byte or 3-byte start code in a frame:
// 0, or -1 with the outputs untouched.
int H264FramePictureSize(const uint8_t *frame, size_t length, const H264SizeRules &rules, int *width, int *height);

}  // namespace cms

#endif
