#ifndef SONVIX_SCALER_H
#define SONVIX_SCALER_H
// Picture layouts of the interface and conversions over swscale that stay
// inside the caller's buffers: rows without room for swscale's vector writes
// are converted into a padded picture and copied out.
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace sonvix {

// Every scaling context of the library uses the bicubic scaler.
constexpr int kScaleFlags = SWS_BICUBIC;

// True when w x h is a picture size FFmpeg accepts (positive, not absurd).
bool picture_size_ok(int w, int h);

// Planes of a one-buffer 4:2:0 picture: Y (w x h), then U and V (w/2 x h/2).
// Refuses odd sizes, whose chroma planes this layout cannot hold.
bool yuv420_planes(uint8_t *buf, int w, int h, uint8_t *data[4], int linesize[4]);

// A decoder's scaling context, kept while the conversion stays the same.
// Plain data: a zeroed record is an empty cache.
struct ScaleCache {
    SwsContext *ctx;
    int sw, sh, dw, dh;
    AVPixelFormat sf, df;
};
void scale_cache_free(ScaleCache *cache);

// Threads of a cached context: the decoder's own count, so that a picture's
// conversion keeps pace with its decoding.
constexpr int kScaleThreads = 4;

// Converts a reference-counted frame (a decoded picture, or a view into one)
// into the caller's planes through the cache's threaded context. Only the
// frame API spreads a conversion over the context's threads.
bool scale_frame(ScaleCache *cache, const AVFrame *src, uint8_t *const dst[4], const int dst_stride[4],
                 AVPixelFormat df, int dw, int dh);

// Converts with a single-threaded context made for the call, from a source
// in the caller's memory with nothing readable past its end: swscale's vector
// loads read a few bytes beyond the last pixel of a row, so the last rows are
// converted from a padded copy.
bool scale_unpadded_source(const uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf, int sw, int sh,
                           uint8_t *const dst[4], const int dst_stride[4], AVPixelFormat df, int dw, int dh);

}  // namespace sonvix

#endif
