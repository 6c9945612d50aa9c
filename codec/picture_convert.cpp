// Stand-alone picture conversions between the interface's one-buffer
// layouts. Each call makes and frees its own bicubic scaling context.
#include "scaler.h"
#include "sonvix.h"

namespace {

// One packed plane of w pixels a row.
struct Packed {
    uint8_t *data[4] = {};
    int stride[4] = {};
    // Only plane 0 is filled in; the other pointers stay null with stride 0, which swscale takes
    // as a one-plane packed picture whose rows are exactly w pixels long.
    Packed(uint8_t *buf, int w, int bytes_per_pixel)
    {
        data[0] = buf;
        stride[0] = w * bytes_per_pixel;
    }
};

// Checks only the pointer and the size; the caller must supply w x h x bytes-per-pixel bytes,
// since no buffer length is passed in.
bool packed_ok(const uint8_t *buf, int w, int h) { return buf && sonvix::picture_size_ok(w, h); }

int convert(uint8_t *const src[4], const int src_stride[4], AVPixelFormat sf, int sw, int sh, uint8_t *const dst[4],
            const int dst_stride[4], AVPixelFormat df, int dw, int dh)
{
    // Turns the scaler's success flag into the interface's 0 or -1.
    return sonvix::scale_unpadded_source(src, src_stride, sf, sw, sh, dst, dst_stride, df, dw, dh) ? 0 : -1;
}

}  // namespace

SONVIX_API int YV12ToRGBXX(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh, int XX, int rgb)
{
    uint8_t *src[4];
    int src_stride[4];
    if (!sonvix::yuv420_planes(inbuf, vw, vh, src, src_stride) || !packed_ok(outbuf, vw, vh)) return -1;
    AVPixelFormat df;
    int bpp;
    // XX picks the packed output layout, matching the SONVIX_OUT_* numbers. For example, XX 4 with
    // rgb 0 gives BGRA, and any other XX, such as 0 or 1, gives RGB24.
    switch (XX) {
    case 2: df = AV_PIX_FMT_RGB565LE, bpp = 2; break;
    case 3: df = AV_PIX_FMT_BGR24, bpp = 3; break;
    case 4: df = rgb ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, bpp = 4; break;
    default: df = AV_PIX_FMT_RGB24, bpp = 3; break;
    }
    Packed out(outbuf, vw, bpp);
    return convert(src, src_stride, AV_PIX_FMT_YUV420P, vw, vh, out.data, out.stride, df, vw, vh);
}

SONVIX_API int RGB24toYV12(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh)
{
    uint8_t *dst[4];
    int dst_stride[4];
    // outbuf must hold vw x vh x 3/2 bytes; odd sizes are refused because the one-buffer 4:2:0
    // layout cannot hold their chroma.
    if (!packed_ok(inbuf, vw, vh) || !sonvix::yuv420_planes(outbuf, vw, vh, dst, dst_stride)) return -1;
    Packed in(inbuf, vw, 3);
    return convert(in.data, in.stride, AV_PIX_FMT_RGB24, vw, vh, dst, dst_stride, AV_PIX_FMT_YUV420P, vw, vh);
}

SONVIX_API int ResizeYV12(uint8_t *inbuf, uint8_t *outbuf, int svw, int svh, int dvw, int dvh)
{
    uint8_t *src[4], *dst[4];
    int src_stride[4], dst_stride[4];
    if (!sonvix::yuv420_planes(inbuf, svw, svh, src, src_stride) ||
        !sonvix::yuv420_planes(outbuf, dvw, dvh, dst, dst_stride))
        return -1;
    // Both the source and the destination size must be even, for the same reason.
    return convert(src, src_stride, AV_PIX_FMT_YUV420P, svw, svh, dst, dst_stride, AV_PIX_FMT_YUV420P, dvw, dvh);
}

SONVIX_API int ResizeRGB24(uint8_t *inbuf, uint8_t *outbuf, int svw, int svh, int dvw, int dvh)
{
    if (!packed_ok(inbuf, svw, svh) || !packed_ok(outbuf, dvw, dvh)) return -1;
    Packed in(inbuf, svw, 3), out(outbuf, dvw, 3);
    return convert(in.data, in.stride, AV_PIX_FMT_RGB24, svw, svh, out.data, out.stride, AV_PIX_FMT_RGB24, dvw, dvh);
}

SONVIX_API int YUYVToRGB24(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh)
{
    // Packed 4:2:2 pairs two pixels per U Y V Y group, so the width is even.
    if (!packed_ok(inbuf, vw, vh) || !packed_ok(outbuf, vw, vh) || (vw & 1)) return -1;
    // The input is read as UYVY422, so each row is 2 x vw bytes.
    Packed in(inbuf, vw, 2), out(outbuf, vw, 3);
    return convert(in.data, in.stride, AV_PIX_FMT_UYVY422, vw, vh, out.data, out.stride, AV_PIX_FMT_RGB24, vw, vh);
}
