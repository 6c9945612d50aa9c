#ifndef ORVANE_RGBA_SCALE_H
#define ORVANE_RGBA_SCALE_H

// Bilinear scaling of a packed RGBA picture (rows of width x 4 bytes). Used
// where a picture already decoded at one size must also be shown at another,
// so the access unit is not decoded twice.

#include <cstdint>

namespace orvane {

void ScaleRgba(const uint8_t *src, int src_w, int src_h, uint8_t *dst, int dst_w, int dst_h);

}  // namespace orvane

#endif
