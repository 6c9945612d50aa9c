// Finds the bright picture circle of a fish-eye camera by a luma threshold and
// replaces implausible boxes with fixed ones.
#include <cstdint>

#include "sonvix.h"

extern "C" {
#include <libavutil/frame.h>
}

SONVIX_API void DetectCircleData(int *left, int *right, int *top, int *bottom, int height, int width)
{
    if (!left || !right || !top || !bottom) return;
    // Widths are taken in 64 bits so that any box a host passes is defined.
    const float mw = float(int64_t(*right) - int64_t(*left));
    const float mh = float(int64_t(*bottom) - int64_t(*top));
    const float r = mw / mh;
    const int half = width / 2 - height / 2;
    auto centred_square = [&] {
        *left = half + 50;
        *right = width - half - 50;
        *top = 50;
        *bottom = height - 50;
    };
    if (double(r) > 1.3) {
        if (mw < float(height)) {
            centred_square();
        } else {
            *top = 0;
            *bottom = height - 1;
        }
    }
    if (double(mw) < 0.7 * height || double(mh) < 0.7 * height) {
        if (height == 720 || height == 1080) {
            *top = 0;
            *bottom = height - 1;
            *left = 100;
            *right = width - 100;
        } else {
            centred_square();
        }
    }
}

SONVIX_API void TestCircRound(AVFrame *f, int *left, int *right, int *top, int *bottom, uint8_t opt)
{
    if (!f || !f->data[0] || !left || !right || !top || !bottom) return;
    const int w = f->width, h = f->height;
    const int stride = f->linesize[0];
    if (w <= 0 || h <= 0 || stride < w) return;
    const uint8_t *luma = f->data[0];
    // A pixel is bright when its luma is strictly above the threshold; the
    // picture is tested in place rather than through a separate bit map.
    auto bright = [&](int x, int y) { return luma[size_t(y) * size_t(stride) + size_t(x)] > opt; };

    int l = w - 1, r = 0, t = h, b = 0;
    for (int y = h / 3; y < (2 * h) / 3; ++y) {
        for (int x = 10; x < w; ++x)  // columns 0 to 9 are never examined
            if (bright(x, y)) {
                if (x < l) l = x;
                break;
            }
        for (int x = w - 1; x >= 0; --x)
            if (bright(x, y)) {
                if (x > r) r = x;
                break;
            }
    }
    for (int x = w / 3; x < w / 2; ++x) {
        for (int y = 0; y < h; ++y)
            if (bright(x, y)) {
                if (y < t) t = y;
                break;
            }
        for (int y = h - 1; y >= 1; --y)  // row 0 is never examined
            if (bright(x, y)) {
                if (y > b) b = y;
                break;
            }
    }
    *left = l;
    *right = r;
    *top = t;
    *bottom = b;
    DetectCircleData(left, right, top, bottom, h, w);
}
