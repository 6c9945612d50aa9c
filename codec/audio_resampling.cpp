// Resamples one decoded audio frame to a chosen sample format, channel count
// and rate.
#include <cstdio>
#include <cstring>

#include "sonvix.h"
#include "sonvix_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

int fail(const char *msg)
{
    sonvix::Print("%s\n", msg);
    return -1;
}

// Buffers and context of one call, released on every return.
struct Resampling {
    SwrContext *swr = nullptr;
    uint8_t **dst = nullptr;
    AVChannelLayout in{}, out{};
    ~Resampling()
    {
        if (dst) av_freep(&dst[0]);
        av_freep(&dst);
        // The sample buffer behind dst[0] is freed before the pointer array that holds its
        // address.
        swr_free(&swr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
    }
};

}  // namespace

// Converts one frame to the given sample format, rate and channel count (1 is mono, 2 is stereo,
// any other count is the 3-channel surround layout) and writes the samples to buf. It answers the
// byte count, or -1. buf must have room for every converted byte, because its size is never passed
// in. Each call builds and frees its own context, so no state carries from one call to the next.
SONVIX_API int AudioResampling(AVCodecContext *audio_dec_ctx, AVFrame *pAudioDecodeFrame, int out_sample_fmt,
                               int out_channels, int out_sample_rate, uint8_t *buf)
{
    if (!audio_dec_ctx || !pAudioDecodeFrame || !buf) return -1;
    const AVFrame *frame = pAudioDecodeFrame;
    Resampling rs;
    rs.swr = swr_alloc();
    if (!rs.swr) return fail("swr_alloc error ");

    // The frame describes its own samples; the decoder context stands in for
    // what it leaves unset.
    const AVChannelLayout &ctx_layout = audio_dec_ctx->ch_layout;
    const AVChannelLayout &src_layout = frame->ch_layout.nb_channels > 0 ? frame->ch_layout : ctx_layout;
    // A layout without a channel order is replaced by the default layout for its channel count.
    if (src_layout.order != AV_CHANNEL_ORDER_UNSPEC && src_layout.nb_channels > 0)
        av_channel_layout_copy(&rs.in, &src_layout);
    else if (src_layout.nb_channels > 0)
        av_channel_layout_default(&rs.in, src_layout.nb_channels);
    if (out_channels == 1) {
        av_channel_layout_from_mask(&rs.out, AV_CH_LAYOUT_MONO);
        sonvix::Print("dst_ch_layout: AV_CH_LAYOUT_MONO\n");
    } else if (out_channels == 2) {
        av_channel_layout_from_mask(&rs.out, AV_CH_LAYOUT_STEREO);
    } else {
        av_channel_layout_from_mask(&rs.out, AV_CH_LAYOUT_SURROUND);
        sonvix::Print("dst_ch_layout: AV_CH_LAYOUT_SURROUND\n");
    }
    if (rs.in.nb_channels <= 0) return fail("src_ch_layout error ");
    if (frame->nb_samples <= 0) return fail("src_nb_samples error ");

    // Frame fields that are unset fall back to the decoder context's rate and sample format.
    const int in_rate = frame->sample_rate > 0 ? frame->sample_rate : audio_dec_ctx->sample_rate;
    const AVSampleFormat in_fmt = frame->format >= 0 ? AVSampleFormat(frame->format) : audio_dec_ctx->sample_fmt;
    const AVSampleFormat out_fmt = AVSampleFormat(out_sample_fmt);
    // av_get_sample_fmt_name returns null for a format number outside the known formats, so bad
    // format numbers stop here.
    if (in_rate <= 0 || out_sample_rate <= 0 || !av_get_sample_fmt_name(in_fmt) || !av_get_sample_fmt_name(out_fmt))
        return fail("Failed to initialize the resampling context");
    av_opt_set_chlayout(rs.swr, "in_chlayout", &rs.in, 0);
    av_opt_set_int(rs.swr, "in_sample_rate", in_rate, 0);
    av_opt_set_sample_fmt(rs.swr, "in_sample_fmt", in_fmt, 0);
    av_opt_set_chlayout(rs.swr, "out_chlayout", &rs.out, 0);
    av_opt_set_int(rs.swr, "out_sample_rate", out_sample_rate, 0);
    av_opt_set_sample_fmt(rs.swr, "out_sample_fmt", out_fmt, 0);
    if (swr_init(rs.swr) < 0) return fail("Failed to initialize the resampling context");

    // For example, 1024 samples going from 44100 Hz to 48000 Hz round up to 1115 output samples.
    const int64_t first = av_rescale_rnd(frame->nb_samples, out_sample_rate, in_rate, AV_ROUND_UP);
    if (first <= 0 || first > INT32_MAX) return fail("av_rescale_rnd error ");
    int dst_samples = int(first);
    int dst_linesize = 0;
    // Alignment 1 keeps planar output planes back to back, so the bytes copied
    // out below are samples only.
    if (av_samples_alloc_array_and_samples(&rs.dst, &dst_linesize, rs.out.nb_channels, dst_samples, out_fmt, 1) < 0)
        return fail("av_samples_alloc_array_and_samples error ");
    // The size is computed again with the samples the resampler holds back added in. When it is
    // larger, only the sample buffer is regrown, and av_samples_alloc refills the existing pointer
    // array.
    const int64_t needed =
        av_rescale_rnd(swr_get_delay(rs.swr, in_rate) + frame->nb_samples, out_sample_rate, in_rate, AV_ROUND_UP);
    if (needed <= 0 || needed > INT32_MAX) return fail("av_rescale_rnd error ");
    if (needed > dst_samples) {
        av_freep(&rs.dst[0]);
        dst_samples = int(needed);
        if (av_samples_alloc(rs.dst, &dst_linesize, rs.out.nb_channels, dst_samples, out_fmt, 1) < 0)
            return fail("av_samples_alloc_array_and_samples error ");
    }
    const int converted =
        swr_convert(rs.swr, rs.dst, dst_samples, const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    if (converted < 0) return fail("swr_convert error ");
    // The size comes from the samples actually converted; for instance, 1115 stereo S16 samples
    // give 1115*2*2 = 4460 bytes.
    const int bytes = av_samples_get_buffer_size(nullptr, rs.out.nb_channels, converted, out_fmt, 1);
    if (bytes < 0) return fail("av_samples_get_buffer_size error ");
    // Because the planes are contiguous, one copy from dst[0] covers all of them.
    std::memcpy(buf, rs.dst[0], size_t(bytes));
    return bytes;
}
