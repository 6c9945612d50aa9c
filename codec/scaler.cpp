#include "scaler.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace sonvix {

bool picture_size_ok(int w, int h) { return w > 0 && h > 0 && av_image_check_size(unsigned(w), unsigned(h), 0, nullptr) == 0; }

bool yuv420_planes(uint8_t *buf, int w, int h, uint8_t *data[4], int linesize[4]) {
  if (!buf || !picture_size_ok(w, h) || (w & 1) || (h & 1)) return false;
  const size_t luma = size_t(w) * size_t(h);
  data[0] = buf;
  data[1] = buf + luma;
  data[2] = buf + luma + luma / 4;
  data[3] = nullptr;
  linesize[0] = w;
  linesize[1] = w / 2;
  linesize[2] = w / 2;
  linesize[3] = 0;
  return true;
}

bool scale_picture(SwsContext **cache, const uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf,
                   int sw, int sh, uint8_t *const dst[4], const int dst_stride[4], AVPixelFormat df, int dw,
                   int dh) {
  if (!picture_size_ok(sw, sh) || !picture_size_ok(dw, dh)) return false;
  SwsContext *ctx = cache ? sws_getCachedContext(*cache, sw, sh, sf, dw, dh, df, kScaleFlags, nullptr, nullptr, nullptr)
                          : sws_getContext(sw, sh, sf, dw, dh, df, kScaleFlags, nullptr, nullptr, nullptr);
  if (cache) *cache = ctx;  // on failure the old context is already freed
  if (!ctx) return false;
  sws_scale(ctx, src, src_stride, 0, sh, dst, dst_stride);
  if (!cache) sws_freeContext(ctx);
  return true;
}

}  // namespace sonvix
