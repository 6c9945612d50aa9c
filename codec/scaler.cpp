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

bool picture_size_ok(int w, int h)
{
    return w > 0 && h > 0 && av_image_check_size(unsigned(w), unsigned(h), 0, nullptr) == 0;
}

bool yuv420_planes(uint8_t *buf, int w, int h, uint8_t *data[4], int linesize[4])
{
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

void scale_cache_free(ScaleCache *cache)
{
    sws_freeContext(cache->ctx);
    *cache = ScaleCache{};
}

namespace {

SwsContext *make_context(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int threads)
{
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

bool cache_context(ScaleCache *cache, int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df)
{
    if (cache->ctx && cache->sw == sw && cache->sh == sh && cache->sf == sf && cache->dw == dw && cache->dh == dh &&
        cache->df == df)
        return true;
    scale_cache_free(cache);
    SwsContext *ctx = make_context(sw, sh, sf, dw, dh, df, kScaleThreads);
    if (!ctx) return false;
    *cache = ScaleCache{ctx, sw, sh, dw, dh, sf, df};
    return true;
}

// The caller owns the memory the destination frame points into.
void keep_caller_memory(void *, uint8_t *) {}

// swscale's vector writers may run up to 15 pixels past the end of a row
// (and its 2-byte writers a pixel past an odd width). Rows of a width that is
// a multiple of 32 pixels, or rows with room for that width, are written
// exactly; otherwise the last row of the caller's buffer would be overrun,
// and with slice threads one row's overrun could race with the next row.
constexpr int kRowAlign = 32;

int align_up(int v, int a) { return (v + a - 1) / a * a; }

bool rows_have_room(AVPixelFormat df, int dw, const int dst_stride[4])
{
    int need[4];
    if (av_image_fill_linesizes(need, df, align_up(dw, kRowAlign)) < 0) return false;
    for (int p = 0; p < av_pix_fmt_count_planes(df); ++p)
        if (dst_stride[p] < need[p]) return false;
    return true;
}

// A picture with room after every row and below the last, for conversions
// whose destination has none; copied out row by row afterwards.
AVFrame *roomy_frame(AVPixelFormat df, int dw, int dh)
{
    AVFrame *f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = df;
    f->width = align_up(dw, kRowAlign) + kRowAlign;
    f->height = dh + 2;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    f->width = dw;
    f->height = dh;
    return f;
}

void copy_out(const AVFrame *f, uint8_t *const dst[4], const int dst_stride[4])
{
    av_image_copy(const_cast<uint8_t **>(dst), const_cast<int *>(dst_stride), const_cast<const uint8_t **>(f->data),
                  f->linesize, AVPixelFormat(f->format), f->width, f->height);
}

}  // namespace

bool scale_frame(ScaleCache *cache, const AVFrame *src, uint8_t *const dst[4], const int dst_stride[4],
                 AVPixelFormat df, int dw, int dh)
{
    const AVPixelFormat sf = AVPixelFormat(src->format);
    if (!picture_size_ok(src->width, src->height) || !picture_size_ok(dw, dh) ||
        !cache_context(cache, src->width, src->height, sf, dw, dh, df))
        return false;
    if (!rows_have_room(df, dw, dst_stride)) {
        AVFrame *tmp = roomy_frame(df, dw, dh);
        const bool ok = tmp && sws_scale_frame(cache->ctx, tmp, src) >= 0;
        if (ok) copy_out(tmp, dst, dst_stride);
        av_frame_free(&tmp);
        return ok;
    }
    AVFrame *out = av_frame_alloc();
    if (!out) return false;
    // A buffer reference that frees nothing marks the planes as ours to
    // write, so the scaler allocates no picture of its own.
    out->buf[0] = av_buffer_create(dst[0], 1, keep_caller_memory, nullptr, 0);
    out->format = df;
    out->width = dw;
    out->height = dh;
    for (int i = 0; i < 4; ++i) {
        out->data[i] = dst[i];
        out->linesize[i] = dst_stride[i];
    }
    const bool ok = out->buf[0] && sws_scale_frame(cache->ctx, out, src) >= 0;
    av_frame_free(&out);
    return ok;
}

bool scale_unpadded_source(const uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf, int sw, int sh,
                           uint8_t *const dst[4], const int dst_stride[4], AVPixelFormat df, int dw, int dh)
{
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
    AVFrame *roomy = rows_have_room(df, dw, dst_stride) ? nullptr : roomy_frame(df, dw, dh);
    const bool ok = rows_have_room(df, dw, dst_stride) || roomy;
    if (ok) {
        uint8_t *const *out = roomy ? roomy->data : dst;
        const int *out_stride = roomy ? roomy->linesize : dst_stride;
        // Slices in order from the top; the scaler keeps the rows it still needs.
        if (head > 0) sws_scale(ctx, src, src_stride, 0, head, out, out_stride);
        sws_scale(ctx, tail_src, src_stride, head, tail, out, out_stride);
        if (roomy) copy_out(roomy, dst, dst_stride);
    }
    av_frame_free(&roomy);
    sws_freeContext(ctx);
    av_free(copy);
    return ok;
}

}  // namespace sonvix
