/*
 * Bilinear RGBA scaling. For each destination column and row it finds the source position of the
 * pixel centre in 16.16 fixed point, then blends the four neighbouring source pixels channel by
 * channel. A same-size picture is copied as it is, and null buffers or sizes of zero or below
 * leave dst untouched.
 */
#include "rgba_scale.h"

#include <cstring>
#include <vector>

namespace orvane {

void ScaleRgba(const uint8_t *src, int src_w, int src_h, uint8_t *dst, int dst_w, int dst_h)
{
    if (!src || !dst || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return;
    const size_t src_row = size_t(src_w) * 4, dst_row = size_t(dst_w) * 4;
    if (src_w == dst_w && src_h == dst_h) {
        std::memcpy(dst, src, dst_row * size_t(dst_h));
        return;
    }
    // Source positions of pixel centres in 16.16 fixed point.
    auto positions = [](int src_n, int dst_n) {
        std::vector<int64_t> pos(static_cast<size_t>(dst_n));
        for (int i = 0; i < dst_n; ++i) {
            // For example, src_n 4 and dst_n 2 with i 0 give 4*65536/4 - 32768 = 32768, which is
            // source position 0.5, halfway between pixels 0 and 1.
            int64_t p = ((2 * int64_t(i) + 1) * src_n * 65536) / (2 * int64_t(dst_n)) - 32768;
            // Clamping makes edge centres of an enlarged picture read the border pixel and keeps
            // x0 and y0 inside the source.
            if (p < 0) p = 0;
            if (p > int64_t(src_n - 1) * 65536) p = int64_t(src_n - 1) * 65536;
            pos[size_t(i)] = p;
        }
        return pos;
    };
    const std::vector<int64_t> xs = positions(src_w, dst_w), ys = positions(src_h, dst_h);
    for (int y = 0; y < dst_h; ++y) {
        const int64_t py = ys[size_t(y)];
        // On the last source row y1 repeats y0, so no row past the source is read; x1 does the
        // same for columns.
        const int y0 = int(py >> 16), y1 = y0 + 1 < src_h ? y0 + 1 : y0;
        const uint32_t fy = uint32_t(py & 0xFFFF);
        const uint8_t *r0 = src + size_t(y0) * src_row, *r1 = src + size_t(y1) * src_row;
        uint8_t *out = dst + size_t(y) * dst_row;
        for (int x = 0; x < dst_w; ++x) {
            const int64_t px = xs[size_t(x)];
            const int x0 = int(px >> 16), x1 = x0 + 1 < src_w ? x0 + 1 : x0;
            const uint32_t fx = uint32_t(px & 0xFFFF);
            for (int c = 0; c < 4; ++c) {
                const uint64_t a = r0[x0 * 4 + c], b = r0[x1 * 4 + c], d = r1[x0 * 4 + c], e = r1[x1 * 4 + c];
                const uint64_t top = a * (65536 - fx) + b * fx, bottom = d * (65536 - fx) + e * fx;
                // The four weights sum to 2^32, so adding 2^31 before the shift rounds to nearest.
                // 64-bit sums hold 255 x 2^32 without overflow.
                out[x * 4 + c] = uint8_t((top * (65536 - fy) + bottom * fy + (uint64_t(1) << 31)) >> 32);
            }
        }
    }
}

}  // namespace orvane
