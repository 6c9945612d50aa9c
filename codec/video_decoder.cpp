// The video decoder: one compressed packet in, one picture out, written into
// the caller's buffer as planar 4:2:0, RGB565, BGR24 or RGBA (optionally only
// the fish-eye circle).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "avsdk_handle.h"
#include "codec_ids.h"
#include "scaler.h"
#include "sonvix.h"
#include "sonvix_log.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

using sonvix::handle_from;

namespace {

constexpr int kDecoderThreads = 4;
constexpr uint8_t kCircleThreshold = 130;

// Sends one packet and takes the picture it yields, if any. Answers true with
// s->picture holding it.
bool decode_packet(avsdk *s, const uint8_t *inbuf, int insize, int *outsize)
{
    int used;
    if (insize < 0 || (insize > 0 && !inbuf)) {
        used = AVERROR(EINVAL);
    } else if (insize == 0) {
        // An empty packet would put the decoder into draining for good.
        used = 0;
    } else if ((used = av_new_packet(s->avpkt, insize)) == 0) {
        std::memcpy(s->avpkt->data, inbuf, size_t(insize));
        used = avcodec_send_packet(s->c, s->avpkt);
        av_packet_unref(s->avpkt);
        if (used == 0) used = insize;
    }
    if (outsize) *outsize = used;
    if (used <= 0) return false;

    // Frame threading is off, so a packet gives at most its own picture; drain
    // anyway so that a stray extra picture can never block the next send.
    bool got = false;
    AVFrame *tmp = av_frame_alloc();
    if (!tmp) return false;
    for (;;) {
        int r = avcodec_receive_frame(s->c, tmp);
        if (r < 0) {
            if (r != AVERROR(EAGAIN) && r != AVERROR_EOF && outsize) *outsize = r;
            break;
        }
        av_frame_unref(s->picture);
        av_frame_move_ref(s->picture, tmp);
        got = true;
    }
    av_frame_free(&tmp);
    return got;
}

// Planar output: a one-buffer 4:2:0 picture of outw x outh. The buffer is
// w x h x 3/2 bytes for the decoded size w x h, so the requested size must
// fit in it.
int write_yuv420(avsdk *s, uint8_t *outbuf, int outw, int outh)
{
    const AVFrame *p = s->picture;
    uint8_t *dst[4];
    int dst_stride[4];
    if (int64_t(outw) * outh > int64_t(p->width) * p->height ||
        !sonvix::yuv420_planes(outbuf, outw, outh, dst, dst_stride))
        return SONVIX_DEC_NO_SCALER;
    if (!sonvix::scale_frame(&s->scale, p, dst, dst_stride, AV_PIX_FMT_YUV420P, outw, outh))
        return SONVIX_DEC_NO_SCALER;
    return SONVIX_DEC_PICTURE;
}

// Packed output of outw x outh with rows linesize bytes apart; the buffer is
// linesize x outh bytes.
int write_packed(avsdk *s, uint8_t *outbuf, int linesize, AVPixelFormat df, int outw, int outh)
{
    const AVFrame *p = s->picture;
    const int bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(df)) / 8;
    if (outw <= 0 || outh <= 0 || int64_t(outw) * bpp > linesize) return SONVIX_DEC_NO_SCALER;
    uint8_t *dst[4] = {outbuf, nullptr, nullptr, nullptr};
    int dst_stride[4] = {linesize, 0, 0, 0};
    if (!sonvix::scale_frame(&s->scale, p, dst, dst_stride, df, outw, outh)) return SONVIX_DEC_NO_SCALER;
    return SONVIX_DEC_PICTURE;
}

void measure_circle(avsdk *s)
{
    TestCircRound(s->picture, &s->mCropLeft, &s->mCropRight, &s->mCropTop, &s->mCropBottom, kCircleThreshold);
    sonvix::Print("TestCircRound, left:%d, right:%d, top:%d, bottom:%d\n", s->mCropLeft, s->mCropRight, s->mCropTop,
                  s->mCropBottom);
    auto even_up = [](int64_t v) {
        v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX - 1);
        return int(v + (v & 1));
    };
    s->mCropWidth = even_up(int64_t(s->mCropRight) - s->mCropLeft);
    s->mCropHeight = even_up(int64_t(s->mCropBottom) - s->mCropTop);
    sonvix::Print("CropWidth:%d, CropHeight:%d\n", s->mCropWidth, s->mCropHeight);
}

// RGBA of only the fish-eye circle, at its own size. The box is clipped to
// the picture; the caller's buffer (linesize x *outh bytes) must hold it.
int write_fisheye(avsdk *s, uint8_t *outbuf, int linesize, int *outw, int *outh)
{
    if (s->mCropWidth == 0 && s->mCropHeight == 0) measure_circle(s);
    sonvix::Print("mCropWidth:%d, mCropHeight:%d\n", s->mCropWidth, s->mCropHeight);

    const AVFrame *p = s->picture;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(p->format));
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
        return SONVIX_DEC_NO_SCALER;
    const int left = std::clamp(s->mCropLeft, 0, p->width);
    const int top = std::clamp(s->mCropTop, 0, p->height);
    const int cw = int(std::min<int64_t>(int64_t(s->mCropLeft) + s->mCropWidth, p->width) - left);
    const int ch = int(std::min<int64_t>(int64_t(s->mCropTop) + s->mCropHeight, p->height) - top);
    if (cw <= 0 || ch <= 0 || int64_t(cw) * 4 > linesize || ch > *outh) return SONVIX_DEC_NO_SCALER;

    // A view into the decoded planes that starts at the box's corner.
    AVFrame *view = av_frame_alloc();
    if (!view || av_frame_ref(view, p) < 0) {
        av_frame_free(&view);
        return SONVIX_DEC_NO_SCALER;
    }
    bool moved[4] = {};
    for (int i = 0; i < desc->nb_components; ++i) {
        const AVComponentDescriptor &comp = desc->comp[i];
        if (moved[comp.plane]) continue;
        moved[comp.plane] = true;
        const bool chroma = (i == 1 || i == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int x = chroma ? left >> desc->log2_chroma_w : left;
        const int y = chroma ? top >> desc->log2_chroma_h : top;
        view->data[comp.plane] += ptrdiff_t(y) * view->linesize[comp.plane] + ptrdiff_t(x) * comp.step;
    }
    view->width = cw;
    view->height = ch;
    uint8_t *dst[4] = {outbuf, nullptr, nullptr, nullptr};
    int dst_stride[4] = {linesize, 0, 0, 0};
    const bool ok = sonvix::scale_frame(&s->scale, view, dst, dst_stride, AV_PIX_FMT_RGBA, cw, ch);
    av_frame_free(&view);
    if (!ok) return SONVIX_DEC_NO_SCALER;
    *outw = cw;
    *outh = ch;
    return SONVIX_DEC_PICTURE;
}

}  // namespace

SONVIX_API long CreateVideoDecoder(void) { return sonvix::handle_create(); }

SONVIX_API int VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int mCropTop, int mCropLeft,
                                int mCropWidth, int mCropHeight)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    const AVCodecID id = sonvix::codec_from_legacy(Codec);
    s->codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!s->codec || s->codec->type != AVMEDIA_TYPE_VIDEO) return -1;
    avcodec_free_context(&s->c);
    s->c = avcodec_alloc_context3(s->codec);
    if (!s->c) return -2;
    s->c->width = std::max(VideoWidth, 0);
    s->c->height = std::max(VideoHeight, 0);
    s->c->pix_fmt = AV_PIX_FMT_YUV420P;
    s->c->thread_count = kDecoderThreads;
    // Slice threads only: frame threads would hold pictures back by a packet
    // per thread, and callers count one picture per packet.
    s->c->thread_type = FF_THREAD_SLICE;
    s->mCropWidth = mCropWidth;
    s->mCropHeight = mCropHeight;
    s->mCropTop = mCropTop;
    s->mCropLeft = mCropLeft;
    if (!s->picture) s->picture = av_frame_alloc();
    if (!s->outpic) s->outpic = av_frame_alloc();
    if (!s->croppic) s->croppic = av_frame_alloc();
    if (!s->avpkt) s->avpkt = av_packet_alloc();
    s->mVideoBuffer = nullptr;
    if (!s->picture || !s->outpic || !s->croppic || !s->avpkt) return -2;
    if (avcodec_open2(s->c, s->codec, nullptr) < 0) return -2;
    return 0;
}

SONVIX_API int VideoDecoderDecode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize, int linesize,
                                  int linebytecount, int *outw, int *outh, int mCropFishEye)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    if (!s->c || !avcodec_is_open(s->c)) {
        if (outsize) *outsize = AVERROR(EINVAL);
        return SONVIX_DEC_NO_PICTURE;
    }
    if (!decode_packet(s, inbuf, insize, outsize)) return SONVIX_DEC_NO_PICTURE;

    switch (linebytecount) {
    case SONVIX_OUT_YUV420P:
    case SONVIX_OUT_RGB565LE:
    case SONVIX_OUT_BGR24:
    case SONVIX_OUT_RGBA: break;
    default: return SONVIX_DEC_PICTURE;  // decoded, nothing asked to be written
    }
    if (!outbuf || !outw || !outh) return SONVIX_DEC_NO_SCALER;
    switch (linebytecount) {
    case SONVIX_OUT_YUV420P: return write_yuv420(s, outbuf, *outw, *outh);
    case SONVIX_OUT_RGB565LE: return write_packed(s, outbuf, linesize, AV_PIX_FMT_RGB565LE, *outw, *outh);
    case SONVIX_OUT_BGR24: return write_packed(s, outbuf, linesize, AV_PIX_FMT_BGR24, *outw, *outh);
    default:
        if (mCropFishEye) return write_fisheye(s, outbuf, linesize, outw, outh);
        return write_packed(s, outbuf, linesize, AV_PIX_FMT_RGBA, *outw, *outh);
    }
}

SONVIX_API int VideoDeocderRelease(long Handle)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    sonvix::handle_release(s);
    return 0;
}
