#include "H264SpsParser.h"

#include "h264_sps.h"
#include "nal_bit_reader.h"

namespace {

// Read as the SDK reads it, so the page sizes its picture by the frame: the
// escaped zero runs are skipped, and a field-coded stream reports its frame's
// lines (1080i is 1920x1088, not one field's 544).
const cms::H264SizeRules kRules{true, true};

// Runs one read from *pos; on success stores the value and the new place.
template <typename T, typename Read>
bool readAt(const uint8_t *buf, uint32_t len, uint32_t *pos, T *value, Read read)
{
    if (!pos || !value || (!buf && len)) return false;
    cms::NalBitReader r(buf, len, false, *pos);
    const T v = read(r);
    if (!r.ok()) return false;
    *pos = static_cast<uint32_t>(r.bitPos());
    *value = v;
    return true;
}

}  // namespace

bool u(uint32_t bitCount, const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value)
{
    if (bitCount > 32) return false;
    return readAt(buf, len, pos, value, [bitCount](cms::NalBitReader &r) { return r.u(static_cast<int>(bitCount)); });
}

bool Ue(const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value)
{
    return readAt(buf, len, pos, value, [](cms::NalBitReader &r) { return r.ue(); });
}

bool Se(const uint8_t *buf, uint32_t len, uint32_t *pos, int32_t *value)
{
    return readAt(buf, len, pos, value, [](cms::NalBitReader &r) { return r.se(); });
}

bool h264_decode_seq_parameter_set(const uint8_t *buf, uint32_t len, int *width, int *height)
{
    return cms::H264SpsPictureSize(buf, len, kRules, width, height);
}

int GetWidthHeight(const uint8_t *frame, int length, int *width, int *height)
{
    if (!frame || length <= 4) return -1;
    return cms::H264FramePictureSize(frame, static_cast<size_t>(length), kRules, width, height);
}
