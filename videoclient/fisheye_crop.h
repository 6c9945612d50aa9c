#ifndef ORVANE_FISHEYE_CROP_H
#define ORVANE_FISHEYE_CROP_H

// The fish-eye description the service sends after a header of frame type 15,
// and the crop box the decoder is given from it.
//
//   offset  field (little-endian int32)
//   0, 4    not used
//   8       circle centre X      (first fish-eye parameter set: 6 values)
//   12      circle centre Y
//   16      radius
//   20..55  rest of the first set and the second set, not used

#include <cstddef>
#include <cstdint>

namespace orvane {

struct FisheyeCircle {
    int cx = 0;
    int cy = 0;
    int radius = 0;
};

struct CropBox {
    int top = 0;
    int left = 0;
    int width = 0;
    int height = 0;
};

constexpr size_t kFisheyeDescriptionMin = 20;  // bytes up to the radius

// Reads centre and radius; answers -1 (nothing read) when size is shorter
// than kFisheyeDescriptionMin.
int DecodeFisheyeDescription(const uint8_t *data, size_t size, FisheyeCircle &out);

// The circle's bounding box clipped to a picture of width x height, each
// side raised to an even length. All zero when nothing of it lies inside.
CropBox CropFromCircle(const FisheyeCircle &c, int width, int height);

}  // namespace orvane

#endif
