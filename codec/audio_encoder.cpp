// The audio encoder: one frame of samples in the codec's own sample format
// in, at most one packet out.
#include <cstdlib>
#include <cstring>

#include "avsdk_handle.h"
#include "codec_ids.h"
#include "codec_io.h"
#include "sonvix.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using sonvix::handle_from;

SONVIX_API long CreateAudioEncoder(void) { return sonvix::handle_create(); }

// Looks up an audio encoder by its legacy codec number and opens a context with the given rate,
// channel count and bitrate. It answers the samples per channel each call to AudioEncoderEncode
// must carry, which is 0 for encoders without a fixed frame size. It answers -1 when no audio
// encoder matches, and -2 when allocation, the arguments or the open fail.
SONVIX_API int AudioEncoderInit(long Handle, int Codec, int SampleRate, int Channel, int Bitrate, uint8_t **Extra,
                                int *ExtraSize)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    // Cleared first, so every failure path leaves the caller's size at 0.
    if (ExtraSize) *ExtraSize = 0;
    const AVCodecID id = sonvix::codec_from_legacy(Codec);
    s->codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!s->codec || s->codec->type != AVMEDIA_TYPE_AUDIO) return -1;
    // A second init on the same handle drops the earlier context; the frame and packet below are
    // made once and then reused.
    avcodec_free_context(&s->c);
    s->c = avcodec_alloc_context3(s->codec);
    if (!s->outpic) s->outpic = av_frame_alloc();
    if (!s->avpkt) s->avpkt = av_packet_alloc();
    if (!s->c || !s->outpic || !s->avpkt || Channel <= 0 || SampleRate <= 0) return -2;
    s->c->bit_rate = Bitrate;
    s->c->sample_rate = SampleRate;
    av_channel_layout_default(&s->c->ch_layout, Channel);
    // Without a sample format no encoder opens; the codec's first choice is
    // the one it works best with.
    s->c->sample_fmt = s->codec->sample_fmts ? s->codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (avcodec_open2(s->c, s->codec, nullptr) < 0) return -2;
    // The timestamp counter restarts with each opened context.
    s->next_pts = 0;
    if (s->c->extradata_size > 0 && s->c->extradata) {
        // The caller owns the malloc copy and frees it with free; ExtraSize is set only when that
        // copy exists.
        if (Extra) {
            *Extra = static_cast<uint8_t *>(std::malloc(size_t(s->c->extradata_size)));
            if (*Extra) std::memcpy(*Extra, s->c->extradata, size_t(s->c->extradata_size));
        }
        if (ExtraSize && Extra && *Extra) *ExtraSize = s->c->extradata_size;
    }
    return s->c->frame_size;
}

// Takes insize bytes of samples in the opened sample format; *outsize carries the buffer capacity
// in and the packet size out. It answers 0 only when a packet was copied out, and -1 when the
// encoder held the frame back or the packet did not fit.
SONVIX_API int AudioEncoderEncode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    if (!outsize) return -1;
    const int capacity = *outsize;
    *outsize = 0;
    if (!s->c || !avcodec_is_open(s->c) || !inbuf || !outbuf || insize <= 0) return -1;

    AVCodecContext *c = s->c;
    const int channels = c->ch_layout.nb_channels;
    const int bps = av_get_bytes_per_sample(c->sample_fmt);
    // Encoders with a fixed frame size take exactly one frame; the others (PCM)
    // take what the caller passed.
    const int nb_samples = c->frame_size > 0 ? c->frame_size : insize / (channels * bps);
    const int needed = av_samples_get_buffer_size(nullptr, channels, nb_samples, c->sample_fmt, 1);
    if (nb_samples <= 0 || needed <= 0 || insize < needed) return -1;

    AVFrame *f = s->outpic;
    av_frame_unref(f);
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    f->nb_samples = nb_samples;
    // With alignment 1 the frame's planes point straight into inbuf with no copy, so inbuf must
    // hold all the planes back to back.
    if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 ||
        av_samples_fill_arrays(f->data, f->linesize, inbuf, channels, nb_samples, c->sample_fmt, 1) < 0) {
        av_frame_unref(f);
        return -1;
    }
    f->extended_data = f->data;
    // Timestamps count samples, so after two 1024-sample frames the next pts is 2048.
    f->pts = s->next_pts;
    s->next_pts += nb_samples;
    int r = sonvix::encode_one(c, f, s->avpkt);
    // The data pointers lead into the caller's buffer, so they are cleared before the reused frame
    // is released.
    std::memset(f->data, 0, sizeof(f->data));
    av_frame_unref(f);
    if (r <= 0) return -1;
    // A packet larger than the capacity is dropped, and the call then answers -1.
    if (s->avpkt->size <= capacity) {
        std::memcpy(outbuf, s->avpkt->data, size_t(s->avpkt->size));
        *outsize = s->avpkt->size;
    }
    av_packet_unref(s->avpkt);
    return *outsize > 0 ? 0 : -1;
}

SONVIX_API int AudioEncoderRelease(long Handle)
{
    avsdk *s = handle_from(Handle);
    if (!s) return SONVIX_ERR_NULL_HANDLE;
    sonvix::handle_release(s);
    return 0;
}
