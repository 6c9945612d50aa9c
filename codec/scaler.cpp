#include "scaler.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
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

bool scale_unpadded_source(const uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf, int sw, int sh,
                           uint8_t *const dst[4], const int dst_stride[4], AVPixelFormat df, int dw, int dh) {
  // Bytes a row read may run past the row's end, with room to spare.
  constexpr int kOverread = 64;
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(sf);
  const int planes = av_pix_fmt_count_planes(sf);
  if (!desc || planes <= 0 || !picture_size_ok(sw, sh) || !picture_size_ok(dw, dh)) return false;
  auto plane_shift = [&](int p) {
    return (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB) ? desc->log2_chroma_h : 0;
  };
  // Rows of plane p that hold luma rows [0, y).
  auto plane_rows = [&](int p, int y) { return -((-y) >> plane_shift(p)); };

  // Enough tail rows that every plane keeps kOverread bytes after the part
  // converted in place; an even count keeps 4:2:0 chroma rows whole.
  int tail = 2;
  for (;;) {
    bool enough = true;
    for (int p = 0; p < planes; ++p)
      if (int64_t(plane_rows(p, tail)) * src_stride[p] < kOverread) enough = false;
    if (enough || tail >= sh) break;
    tail += 2;
  }
  tail = std::min(tail, sh);
  const int head = sh - tail;

  size_t offset[4] = {}, total = 0;
  for (int p = 0; p < planes; ++p) {
    offset[p] = total;
    total += size_t(plane_rows(p, sh) - (head >> plane_shift(p))) * size_t(src_stride[p]) + kOverread;
  }
  uint8_t *copy = static_cast<uint8_t *>(av_mallocz(total));
  SwsContext *ctx = sws_getContext(sw, sh, sf, dw, dh, df, kScaleFlags, nullptr, nullptr, nullptr);
  if (!copy || !ctx) {
    av_free(copy);
    sws_freeContext(ctx);
    return false;
  }
  const uint8_t *tail_src[4] = {};
  for (int p = 0; p < planes; ++p) {
    const int first = head >> plane_shift(p);
    const size_t bytes = size_t(plane_rows(p, sh) - first) * size_t(src_stride[p]);
    std::memcpy(copy + offset[p], src[p] + size_t(first) * src_stride[p], bytes);
    tail_src[p] = copy + offset[p];
  }
  // Slices in order from the top; the scaler keeps the rows it still needs.
  if (head > 0) sws_scale(ctx, src, src_stride, 0, head, dst, dst_stride);
  sws_scale(ctx, tail_src, src_stride, head, tail, dst, dst_stride);
  sws_freeContext(ctx);
  av_free(copy);
  return true;
}

}  // namespace sonvix
