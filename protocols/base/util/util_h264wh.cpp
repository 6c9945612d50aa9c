#include "util_h264wh.h"

#include "h264_sps.h"

namespace {

// The SDK skips emulation-prevention bytes and reports the frame height of a
// field-coded stream.
const cms::H264SizeRules kRules{true, true};

}  // namespace

bool h264_decode_seq_parameter_set(const uint8_t *nal, size_t length, int *width, int *height)
{
    return cms::H264SpsPictureSize(nal, length, kRules, width, height);
}

int GetWidthHeight(char *buf, int length, int *width, int *height)
{
    if (buf == nullptr || width == nullptr || height == nullptr || length <= 0) return -1;
    return cms::H264FramePictureSize(reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(length), kRules, width,
                                     height);
}
