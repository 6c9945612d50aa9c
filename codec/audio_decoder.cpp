// The audio decoder: one packet in, the first plane of the decoded frame out.
#include <cstdio>
#include <cstring>

#include "avsdk_handle.h"
#include "codec_ids.h"
#include "sonvix.h"
#include "sonvix_log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using sonvix::handle_from;

namespace {

// Raw telephone audio carries no header to learn its format from.
bool needs_format_default(AVCodecID id)
{
    return id == AV_CODEC_ID_PCM_ALAW || id == AV_CODEC_ID_PCM_MULAW || id == AV_CODEC_ID_PCM_S16LE;
}

}  // namespace

SONVIX_API long CreateAudioDecoder(void) { return sonvix::handle_create(); }

SONVIX_API int AudioDecoderInit(long Handle, int Codec, uint8_t *Extra, int ExtraSize)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    const AVCodecID id = sonvix::codec_from_legacy(Codec);
    s->codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!s->codec || s->codec->type != AVMEDIA_TYPE_AUDIO) return -1;
    avcodec_free_context(&s->c);
    s->c = avcodec_alloc_context3(s->codec);
    if (!s->outpic) s->outpic = av_frame_alloc();
    if (!s->avpkt) s->avpkt = av_packet_alloc();
    if (!s->c || !s->outpic || !s->avpkt) return -2;
    if (needs_format_default(id)) {
        s->c->sample_rate = 8000;
        av_channel_layout_default(&s->c->ch_layout, 1);
    }
    if (ExtraSize > 0) {
        if (!Extra) return -2;
        // The context frees its extradata and decoders read padding past its
        // end, so it gets a padded copy of the caller's bytes.
        s->c->extradata = static_cast<uint8_t *>(av_mallocz(size_t(ExtraSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!s->c->extradata) return -2;
        std::memcpy(s->c->extradata, Extra, size_t(ExtraSize));
        s->c->extradata_size = ExtraSize;
    }
    if (avcodec_open2(s->c, s->codec, nullptr) < 0) return -2;
    sonvix::Print("open decodec!\n");
    return 0;
}

SONVIX_API int AudioDecoderDecode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    sonvix::Print("audiodecoderdecode!\n");
    if (!outsize) return -1;
    const int capacity = *outsize;
    *outsize = 0;
    if (!s->c || !avcodec_is_open(s->c) || !inbuf || insize <= 0 || !outbuf) return -1;
    // Copied, because decoders read padding bytes past the end of a packet.
    if (av_new_packet(s->avpkt, insize) < 0) return -1;
    std::memcpy(s->avpkt->data, inbuf, size_t(insize));
    AVFrame *f = s->outpic;
    av_frame_unref(f);
    int r = avcodec_send_packet(s->c, s->avpkt);
    bool got = false;
    if (r == AVERROR(EAGAIN)) {
        // A frame of an earlier packet is still waiting: hand it out, then queue
        // this packet behind it.
        got = avcodec_receive_frame(s->c, f) == 0;
        r = avcodec_send_packet(s->c, s->avpkt);
    }
    av_packet_unref(s->avpkt);
    if (!got && (r < 0 || avcodec_receive_frame(s->c, f) < 0)) return -1;
    // The samples of the first plane only: a planar format gives the first
    // channel. The plane's line size may include alignment padding.
    const int planes_channels = av_sample_fmt_is_planar(AVSampleFormat(f->format)) ? 1 : f->ch_layout.nb_channels;
    const int bytes = av_samples_get_buffer_size(nullptr, planes_channels, f->nb_samples, AVSampleFormat(f->format), 1);
    if (bytes > 0 && bytes <= capacity) {
        std::memcpy(outbuf, f->data[0], size_t(bytes));
        *outsize = bytes;
    }
    av_frame_unref(f);
    return *outsize > 0 ? 0 : -1;
}

SONVIX_API int AudioDecoderRelease(long Handle)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    sonvix::handle_release(s);
    return 0;
}
