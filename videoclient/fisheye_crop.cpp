/*
 * Turns the service's fish-eye description into the crop box the decoder is given.
 * DecodeFisheyeDescription reads the circle's centre and radius, and CropFromCircle clips the
 * circle's bounding square to the picture.
 */
#include "fisheye_crop.h"

#include <algorithm>

#include "byte_io.h"

namespace orvane {

int DecodeFisheyeDescription(const uint8_t *data, size_t size, FisheyeCircle &out)
{
    if (!data || size < kFisheyeDescriptionMin) return -1;
    out.cx = int32_t(cms::load_le32(data + 8));
    out.cy = int32_t(cms::load_le32(data + 12));
    out.radius = int32_t(cms::load_le32(data + 16));
    return 0;
}

CropBox CropFromCircle(const FisheyeCircle &c, int width, int height)
{
    // The sums run in 64 bits, so a centre near INT_MAX plus the radius cannot overflow.
    const int64_t left = std::max<int64_t>(0, int64_t(c.cx) - c.radius);
    const int64_t top = std::max<int64_t>(0, int64_t(c.cy) - c.radius);
    const int64_t right = std::min<int64_t>(width, int64_t(c.cx) + c.radius);
    const int64_t bottom = std::min<int64_t>(height, int64_t(c.cy) + c.radius);
    if (right <= left || bottom <= top) return CropBox();
    CropBox box;
    box.left = int(left);
    box.top = int(top);
    box.width = int(right - left);
    box.height = int(bottom - top);
    // Adding the low bit rounds an odd side up. For example, cx 100 and radius 50 on a picture 125
    // wide give left 50, right 125 and a width of 75, which becomes 76.
    box.width += box.width & 1;
    box.height += box.height & 1;
    return box;
}

}  // namespace orvane
