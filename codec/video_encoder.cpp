// The video encoder: one planar 4:2:0 picture in, at most one packet out.
#include <cstring>

#include "avsdk_handle.h"
#include "codec_ids.h"
#include "codec_io.h"
#include "scaler.h"
#include "sonvix.h"

using sonvix::handle_from;

SONVIX_API long CreateVideoEncoder(void) { return sonvix::handle_create(); }

// Returns -1 when the legacy id maps to no video encoder, and -2 when allocation, the size check
// or opening fails. Any earlier context on the handle is freed first, while the frame and packet
// are reused.
SONVIX_API int VideoEncoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int Bitrate, int Interval)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    const AVCodecID id = sonvix::codec_from_legacy(Codec);
    s->codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!s->codec || s->codec->type != AVMEDIA_TYPE_VIDEO) return -1;
    avcodec_free_context(&s->c);
    s->c = avcodec_alloc_context3(s->codec);
    if (!s->picture) s->picture = av_frame_alloc();
    if (!s->avpkt) s->avpkt = av_packet_alloc();
    if (!s->c || !s->picture || !s->avpkt) return -2;
    s->c->bit_rate = Bitrate;
    s->c->bit_rate_tolerance = 32000000;
    s->c->width = VideoWidth;
    s->c->height = VideoHeight;
    // With pts advanced by one per picture, each picture lasts one tick of 1/25 s.
    s->c->time_base = AVRational{1, 25};
    s->c->framerate = AVRational{25, 1};
    s->c->gop_size = Interval;
    s->c->max_b_frames = 0;
    s->c->pix_fmt = AV_PIX_FMT_YUV420P;
    // The input layout has no room for the chroma of an odd size.
    if ((VideoWidth & 1) || (VideoHeight & 1) || !sonvix::picture_size_ok(VideoWidth, VideoHeight)) return -2;
    if (avcodec_open2(s->c, s->codec, nullptr) < 0) return -2;
    s->next_pts = 0;
    return 0;
}

// *outsize carries the buffer capacity in, and the packet size or a negative code out. Answers 0
// only when a packet was copied, and 1 in every other case.
SONVIX_API int VideoEncoderEncode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize,
                                  int *frametype)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    if (!outsize) return 1;
    const int capacity = *outsize;
    *outsize = 0;
    if (!s->c || !avcodec_is_open(s->c) || !inbuf || !outbuf) return 1;
    const int w = s->c->width, h = s->c->height;
    // The input must hold a full 4:2:0 picture, for example 640 x 480 x 3 / 2 = 460800 bytes; the
    // product is taken in 64 bits so large sizes cannot overflow.
    if (int64_t(insize) < int64_t(w) * h * 3 / 2) return 1;

    AVFrame *pic = s->picture;
    av_frame_unref(pic);
    if (!sonvix::yuv420_planes(inbuf, w, h, pic->data, pic->linesize)) return 1;
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = w;
    pic->height = h;
    pic->pts = s->next_pts++;
    int r = sonvix::encode_one(s->c, pic, s->avpkt);
    // The frame only pointed at the caller's buffer.
    std::memset(pic->data, 0, sizeof(pic->data));
    if (r <= 0) {
        *outsize = r;
        return 1;
    }
    // A packet larger than the capacity is reported as ENOSPC and then released below, so it is
    // dropped and frametype is left untouched.
    if (s->avpkt->size > capacity) {
        *outsize = AVERROR(ENOSPC);
    } else {
        std::memcpy(outbuf, s->avpkt->data, size_t(s->avpkt->size));
        *outsize = s->avpkt->size;
        if (frametype) *frametype = (s->avpkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    }
    av_packet_unref(s->avpkt);
    return *outsize > 0 ? 0 : 1;
}

SONVIX_API int VideoEncoderRelease(long Handle)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    sonvix::handle_release(s);
    return 0;
}

// For example 00 00 01 B6 45 gives coding type 0x45 >> 6 = 1 and so answers 0; any start code not
// listed below answers -1.
SONVIX_API int check_video_frame_type(uint8_t *data, int len)
{
    // Up to five bytes are read; a shorter buffer cannot be classified.
    if (!data || len < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1) return -1;
    switch (data[3]) {
    case 0x00:  // video object start code
    case 0xB3:  // sequence header
        return 1;
    case 0xB6:  // video object plane: top two bits are the coding type
        if (len < 5) return -1;
        switch (data[4] >> 6) {
        case 0: return 1;
        case 1: return 0;
        default: return -1;
        }
    default: return -1;
    }
}
