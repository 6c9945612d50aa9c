#include "scaler.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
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

void scale_cache_free(ScaleCache *cache) {
  sws_freeContext(cache->ctx);
  *cache = ScaleCache{};
}

namespace {

SwsContext *make_context(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int threads) {
  SwsContext *ctx = sws_alloc_context();
  if (!ctx) return nullptr;
  av_opt_set_int(ctx, "srcw", sw, 0);
  av_opt_set_int(ctx, "srch", sh, 0);
  av_opt_set_pixel_fmt(ctx, "src_format", sf, 0);
  av_opt_set_int(ctx, "dstw", dw, 0);
  av_opt_set_int(ctx, "dsth", dh, 0);
  av_opt_set_pixel_fmt(ctx, "dst_format", df, 0);
  av_opt_set_int(ctx, "sws_flags", kScaleFlags, 0);
  av_opt_set_int(ctx, "threads", threads, 0);
  if (sws_init_context(ctx, nullptr, nullptr) < 0) {
    sws_freeContext(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool scale_picture(ScaleCache *cache, const uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf, int sw,
                   int sh, uint8_t *const dst[4], const int dst_stride[4], AVPixelFormat df, int dw, int dh) {
  if (!picture_size_ok(sw, sh) || !picture_size_ok(dw, dh)) return false;
  if (!cache) {
    SwsContext *ctx = make_context(sw, sh, sf, dw, dh, df, 1);
    if (!ctx) return false;
    sws_scale(ctx, src, src_stride, 0, sh, dst, dst_stride);
    sws_freeContext(ctx);
    return true;
  }
  if (!cache->ctx || cache->sw != sw || cache->sh != sh || cache->sf != sf || cache->dw != dw || cache->dh != dh ||
      cache->df != df) {
    scale_cache_free(cache);
    cache->ctx = make_context(sw, sh, sf, dw, dh, df, kScaleThreads);
    if (!cache->ctx) return false;
    *cache = ScaleCache{cache->ctx, sw, sh, dw, dh, sf, df};
  }
  sws_scale(cache->ctx, src, src_stride, 0, sh, dst, dst_stride);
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
  SwsContext *ctx = make_context(sw, sh, sf, dw, dh, df, 1);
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
