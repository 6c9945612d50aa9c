// Media-file reader: decoded RGBA pictures and 16-bit audio, stored packets,
// raw pictures as planar 4:2:0, seeking and play position.
#include "sonvix_media.h"
#include "sonvix_log.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Per-open reader state. pFrame is shared by the video and audio decoders, and each frame taken
// overwrites it, so the caller must use a frame before asking for the next one.
struct avsdkfile {
    int videostream = -1;
    AVFrame *pFrame = nullptr;
    AVFormatContext *pFormatCtx = nullptr;
    AVCodecContext *pCodecCtx = nullptr;
    int audiostream = -1;
    AVCodecContext *pAudioCodec = nullptr;
    // num and den copy the video time base for logging; a den of 0 makes duration_ms answer 0.
    int num = 0, den = 1;
    AVRational time_base{0, 1};

    AVPacket *pkt = nullptr;   // the packet being worked on
    AVPacket *held = nullptr;  // a video packet kept for a caller whose buffer was too small
    // Tells whether held carries a packet; next_packet hands that packet out before it reads
    // anything new.
    bool has_held = false;
    bool draining = false;  // end of input reached, decoders asked for what they still hold
    // Byte position of the packet of the last frame taken; -1 until the first frame.
    int64_t play_pos = -1;
};

namespace {

// The handle must be a value sonvix_OpenFile returned and not yet closed; a positive value is used
// as the record's address as it stands.
avsdkfile *reader_from(long handle) { return handle > 0 ? reinterpret_cast<avsdkfile *>(handle) : nullptr; }

// Works on a partly built record, because each FFmpeg free call here accepts a null pointer. The
// final deinit balances the network init made by sonvix_OpenFile.
void free_reader(avsdkfile *s)
{
    avcodec_free_context(&s->pCodecCtx);
    avcodec_free_context(&s->pAudioCodec);
    avformat_close_input(&s->pFormatCtx);
    av_frame_free(&s->pFrame);
    av_packet_free(&s->pkt);
    av_packet_free(&s->held);
    delete s;
    avformat_network_deinit();
}

int clamp_int(int64_t v)
{
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Frame duration in ms from a duration in the video stream's time base.
int duration_ms(const avsdkfile *s, int64_t d)
{
    // A d of 0 or less (duration unknown) gives 0. For example, with a time base of 1/90000, d
    // 3000 rescales to 33 ms.
    if (s->den == 0 || d <= 0) return 0;
    return clamp_int(av_rescale_q(d, s->time_base, AVRational{1, 1000}));
}

// Next packet into s->pkt, a held one first. 0 or FFmpeg's error.
int next_packet(avsdkfile *s)
{
    // Releases the previous packet's data first, including when the held packet is handed out in
    // its place.
    av_packet_unref(s->pkt);
    if (s->has_held) {
        av_packet_move_ref(s->pkt, s->held);
        s->has_held = false;
        return 0;
    }
    return av_read_frame(s->pFormatCtx, s->pkt);
}

// Next video packet into s->pkt; false at the end of input.
bool next_video_packet(avsdkfile *s)
{
    for (;;) {
        if (next_packet(s) < 0) return false;
        // Packets of other streams are dropped, not decoded, so the raw readers skip the audio
        // they pass over.
        if (s->pkt->stream_index == s->videostream) return true;
    }
}

bool take_frame(avsdkfile *s, AVCodecContext *c)
{
    // The video decoder is asked before the audio one; the receive call replaces whatever pFrame
    // held.
    if (!c || avcodec_receive_frame(c, s->pFrame) < 0) return false;
    // pkt_pos is -1 when the demuxer does not know the position.
    s->play_pos = s->pFrame->pkt_pos;
    return true;
}

// A frame the decoders still hold from earlier packets (several frames from
// one packet, or the tail after the end of input).
int pending_frame(avsdkfile *s, int *duration, int *audio)
{
    if (take_frame(s, s->pCodecCtx)) {
        // Only video frames report a duration; for audio, *duration keeps its previous value.
        if (duration) *duration = duration_ms(s, s->pFrame->pkt_duration);
        if (audio) *audio = 0;
        return 0;
    }
    if (take_frame(s, s->pAudioCodec)) {
        if (audio) *audio = 1;
        return 0;
    }
    return -1;
}

// Interleaved 16-bit samples of the audio frame into buf. Bytes written,
// -1 when it cannot be converted, -3 when buf is too small.
int audio_to_s16(const AVFrame *f, uint8_t *buf, int bufsize)
{
    AVChannelLayout layout{};
    // Unknown or empty channel layouts are refused with -1.
    if (av_channel_layout_check(&f->ch_layout) && f->ch_layout.nb_channels > 0)
        av_channel_layout_copy(&layout, &f->ch_layout);
    else
        return -1;
    const int ch = layout.nb_channels;
    if (f->nb_samples <= 0 || f->sample_rate <= 0) {
        av_channel_layout_uninit(&layout);
        return -1;
    }
    // Computed in 64 bits. For example, 1024 samples of stereo need 1024 x 2 x 2 = 4096 bytes.
    const int64_t need = static_cast<int64_t>(f->nb_samples) * ch * 2;
    if (need > bufsize) {
        av_channel_layout_uninit(&layout);
        return -3;
    }
    SwrContext *swr = nullptr;
    int n = -1;
    // Same layout and rate on both sides, so only the sample format and the interleaving change.
    if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, f->sample_rate, &layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) >= 0 &&
        swr_init(swr) >= 0) {
        uint8_t *out[1] = {buf};
        // Same rate in and out, so the output holds exactly nb_samples.
        n = swr_convert(swr, out, f->nb_samples, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
    }
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
    // n counts samples per channel, so the byte count multiplies it by channels and 2 bytes.
    return n < 0 ? -1 : n * ch * 2;
}

bool usable_raw_format(AVPixelFormat fmt)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    // Palette, hardware and bitstream formats are refused because a packet's bytes are not laid
    // out as their planes here.
    return d && !(d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM));
}

}  // namespace

long sonvix_OpenFile(const char *fn, int *width, int *height, int *sample, int *channels, int *blockalign,
                     int *sample_fmt, int64_t *duration, int *rate)
{
    sonvix::Print("sonvix_openfile..1\n");
    // From here on, every exit goes through free_reader, which balances this init with a deinit.
    avformat_network_init();
    avsdkfile *s = new (std::nothrow) avsdkfile;
    if (!s) {
        avformat_network_deinit();
        return -1;
    }
    s->pkt = av_packet_alloc();
    s->held = av_packet_alloc();
    s->pFrame = av_frame_alloc();
    sonvix::Print("sonvix_openfile..2\n");
    // A null file name is checked only after allocation, so it leaves through the same free path
    // as the other failures.
    if (!fn || !s->pkt || !s->held || !s->pFrame || avformat_open_input(&s->pFormatCtx, fn, nullptr, nullptr) < 0) {
        free_reader(s);
        return -1;
    }
    sonvix::Print("sonvix_openfile..3\n");
    if (avformat_find_stream_info(s->pFormatCtx, nullptr) < 0) {
        free_reader(s);
        return -2;
    }
    sonvix::Print("sonvix_openfile..4\n");
    AVFormatContext *fc = s->pFormatCtx;
    for (unsigned i = 0; i < fc->nb_streams; i++) {
        const AVMediaType t = fc->streams[i]->codecpar->codec_type;
        // Only the first video stream and the first audio stream are used; later ones are ignored.
        if (t == AVMEDIA_TYPE_VIDEO && s->videostream < 0) s->videostream = static_cast<int>(i);
        if (t == AVMEDIA_TYPE_AUDIO && s->audiostream < 0) s->audiostream = static_cast<int>(i);
    }
    sonvix::Print("nb_streams:%d\n", static_cast<int>(fc->nb_streams));
    sonvix::Print("video index:%d\n", s->videostream);
    sonvix::Print("audio index:%d\n", s->audiostream);
    if (s->videostream < 0) {
        free_reader(s);
        return -3;
    }
    sonvix::Print("sonvix_openfile..5\n");
    AVStream *vs = fc->streams[s->videostream];
    s->time_base = vs->time_base;
    s->num = vs->time_base.num;
    s->den = vs->time_base.den;
    // fc->duration is in AV_TIME_BASE microseconds. For example, 12,345,678 µs is reported as
    // 12345 ms.
    if (duration) *duration = fc->duration == AV_NOPTS_VALUE ? 0 : fc->duration / 1000;
    if (rate) *rate = clamp_int(fc->bit_rate);

    sonvix::Print("sonvix_openfile..6\n");
    const AVCodec *vc = avcodec_find_decoder(vs->codecpar->codec_id);
    if (!vc) {
        free_reader(s);
        return -4;
    }
    sonvix::Print("sonvix_openfile..7\n");
    s->pCodecCtx = avcodec_alloc_context3(vc);
    if (!s->pCodecCtx || avcodec_parameters_to_context(s->pCodecCtx, vs->codecpar) < 0) {
        free_reader(s);
        return -5;
    }
    // Gives the decoder the stream's time base, so it reads packet timestamps and durations
    // correctly.
    s->pCodecCtx->pkt_timebase = vs->time_base;
    // Slice threads only: frame threads would hold each picture back by
    // several packets.
    s->pCodecCtx->thread_type = FF_THREAD_SLICE;
    s->pCodecCtx->thread_count = 4;
    const int ret = avcodec_open2(s->pCodecCtx, vc, nullptr);
    sonvix::Print("avcodec_open2:%d\n", ret);
    if (ret < 0) {
        free_reader(s);
        return -5;
    }
    sonvix::Print("sonvix_openfile..8\n");

    // Audio is optional: without a working audio decoder, the audio outputs are left untouched and
    // audio packets are skipped.
    if (s->audiostream >= 0) {
        AVStream *as = fc->streams[s->audiostream];
        const AVCodec *ac = avcodec_find_decoder(as->codecpar->codec_id);
        if (ac) {
            s->pAudioCodec = avcodec_alloc_context3(ac);
            if (s->pAudioCodec) s->pAudioCodec->pkt_timebase = as->time_base;
            if (!s->pAudioCodec || avcodec_parameters_to_context(s->pAudioCodec, as->codecpar) < 0 ||
                avcodec_open2(s->pAudioCodec, ac, nullptr) < 0) {
                // Video alone still plays; audio packets are then passed over.
                avcodec_free_context(&s->pAudioCodec);
            }
        }
        if (s->pAudioCodec) {
            sonvix::Print("sonvix_openfile..9\n");
            sonvix::Print("sample_rate:%d, channels:%d, block_align:%d\n", s->pAudioCodec->sample_rate,
                          s->pAudioCodec->ch_layout.nb_channels, s->pAudioCodec->block_align);
            if (sample) *sample = s->pAudioCodec->sample_rate;
            if (channels) *channels = s->pAudioCodec->ch_layout.nb_channels;
            if (blockalign) *blockalign = s->pAudioCodec->block_align;
            if (sample_fmt) *sample_fmt = AV_RESAMPLE_FMT;
        }
    }
    sonvix::Print("sonvix_openfile..10\n");
    // The opened size that sonvix_getframe and sonvix_getcapframe check buffers against.
    if (width) *width = s->pCodecCtx->width;
    if (height) *height = s->pCodecCtx->height;
    sonvix::Print("sonvix_openfile..11\n");
    return reinterpret_cast<long>(s);
}

int GetNextFrame(avsdkfile *s, int *duration, int *audio)
{
    if (!s) return -2;
    // Frames left from earlier packets come out before a new packet is read, because one packet
    // can yield several frames.
    if (pending_frame(s, duration, audio) == 0) return 0;

    // Once drained, the reader reports end of input until sonvix_seek_file clears the flag.
    if (s->draining) return -4;
    if (next_packet(s) < 0) {
        // End of input: let the decoders give up what they still hold.
        s->draining = true;
        // A null packet starts draining; later receive calls hand out the remaining frames and
        // then fail.
        avcodec_send_packet(s->pCodecCtx, nullptr);
        if (s->pAudioCodec) avcodec_send_packet(s->pAudioCodec, nullptr);
        return pending_frame(s, duration, audio) == 0 ? 0 : -4;
    }

    AVPacket *pkt = s->pkt;
    int result = -1;
    if (pkt->stream_index == s->videostream) {
        // Set from the packet before decoding, so *duration is written even when no frame comes
        // out and the call answers -1.
        if (duration) *duration = duration_ms(s, pkt->duration);
        // Takes one frame per packet; any further frames from it come out through pending_frame on
        // the next calls.
        if (avcodec_send_packet(s->pCodecCtx, pkt) >= 0 && take_frame(s, s->pCodecCtx)) {
            if (audio) *audio = 0;
            result = 0;
        } else {
            sonvix::Print("avcodec_decode_video2 fail\n");
        }
    } else if (pkt->stream_index == s->audiostream && s->pAudioCodec) {
        sonvix::Print("audio size:%d\n", pkt->size);
        if (avcodec_send_packet(s->pAudioCodec, pkt) >= 0 && take_frame(s, s->pAudioCodec)) {
            if (audio) *audio = 1;
            result = 0;
        } else {
            sonvix::Print("avcodec_decode_audio4 fail\n");
        }
    }
    av_packet_unref(pkt);
    return result;
}

int sonvix_getframe(long handle, unsigned int linesize, uint8_t *buf, int bufsize, int *duration, int *audio)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    // Checked against the opened size before any frame is read, even if the next frame turns out
    // to be audio. For example, 640x480 needs a linesize of at least 2560 and a bufsize of at
    // least 1,228,800.
    const int w = s->pCodecCtx->width, h = s->pCodecCtx->height;
    if (!buf || linesize > INT_MAX || bufsize < 0 || static_cast<int64_t>(linesize) < 4LL * w ||
        static_cast<int64_t>(linesize) * h > bufsize)
        return -3;

    int kind = 0;
    const int ret = GetNextFrame(s, duration, &kind);
    if (ret < 0) return ret;
    AVFrame *f = s->pFrame;

    if (kind == 1) {
        const int n = audio_to_s16(f, buf, bufsize);
        if (audio) *audio = n < 0 ? -1 : n;
        // A conversion failure shows only as *audio = -1, while the call still answers 0; -3 means
        // buf cannot hold the samples.
        return n == -3 ? -3 : 0;
    }

    // The picture size may change inside a stream: fit the frame as it is.
    if (static_cast<int64_t>(linesize) < 4LL * f->width || static_cast<int64_t>(linesize) * f->height > bufsize)
        return -3;
    // A context is made for each frame; the size stays the same and only the pixel format changes
    // to RGBA.
    SwsContext *sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                     AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return -1;
    sonvix::Print("buf address:%x,linesize:%d,height:%d\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)),
                  static_cast<int>(linesize), f->height);
    uint8_t *dst[4] = {buf, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(linesize), 0, 0, 0};
    // Writes f->height rows of f->width x 4 bytes, linesize bytes apart.
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
    sws_freeContext(sws);
    if (audio) *audio = 0;
    return 0;
}

int sonvix_getrawframe(long handle, uint8_t *buf, int *size, int *frametype)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    if (!buf || !size) return -3;
    if (!next_video_packet(s)) return -1;
    AVPacket *pkt = s->pkt;
    // A packet too large for buf moves into held, so the next packet read by any call here,
    // GetNextFrame included, gets that packet first.
    if (pkt->size > *size) {
        *size = pkt->size;
        av_packet_move_ref(s->held, pkt);
        s->has_held = true;
        return -3;
    }
    memcpy(buf, pkt->data, pkt->size);
    *size = pkt->size;
    if (frametype) *frametype = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    av_packet_unref(pkt);
    return 0;
}

int sonvix_getcapframe(long handle, uint8_t *buf, int *size)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    const int w = s->pCodecCtx->width, h = s->pCodecCtx->height;
    // Tightly packed 4:2:0 at the opened size. For example, 640x480 needs 640 x 480 x 3/2 = 460800
    // bytes.
    const int need = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1);
    if (need <= 0) return -4;
    // Checked before any packet is read, so a buffer that is too small leaves the read position
    // where it was.
    if (!buf || !size || *size < need) {
        if (size) *size = need;
        return -3;
    }
    if (!next_video_packet(s)) return -1;
    AVPacket *pkt = s->pkt;

    int result = -4;
    // With no codec, the first need bytes of the packet are copied as they are, provided the
    // packet holds that many.
    if (s->pFormatCtx->streams[s->videostream]->codecpar->codec_id == AV_CODEC_ID_NONE) {
        if (pkt->size >= need) {
            memcpy(buf, pkt->data, need);
            result = 0;
        }
    } else {
        // The packet is taken as an uncompressed picture of the stream's format.
        const AVPixelFormat fmt = s->pCodecCtx->pix_fmt;
        uint8_t *src[4] = {};
        int src_stride[4] = {};
        bool ok = usable_raw_format(fmt);
        if (ok && av_pix_fmt_count_planes(fmt) == 1) {
            // One plane: the row length follows from the packet (rows may be padded).
            const int stride = pkt->size / h;
            ok = stride >= av_image_get_linesize(fmt, w, 0) && stride > 0;
            src[0] = pkt->data;
            src_stride[0] = stride;
        } else if (ok) {
            // Several planes: the packet must hold them packed one after another with no row
            // padding (alignment 1).
            const int src_need = av_image_get_buffer_size(fmt, w, h, 1);
            ok = src_need > 0 && pkt->size >= src_need &&
                 av_image_fill_arrays(src, src_stride, pkt->data, fmt, w, h, 1) >= 0;
        }
        SwsContext *sws =
            ok ? sws_getContext(w, h, fmt, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr) : nullptr;
        if (sws) {
            uint8_t *dst[4] = {};
            int dst_stride[4] = {};
            av_image_fill_arrays(dst, dst_stride, buf, AV_PIX_FMT_YUV420P, w, h, 1);
            sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
            sws_freeContext(sws);
            result = 0;
        }
    }
    // The packet is dropped whatever the outcome, so on -4 it does not come back.
    av_packet_unref(pkt);
    // On failure, *size keeps the capacity the caller passed in.
    if (result == 0) *size = need;
    return result;
}

int sonvix_seek_file(long handle, int pos)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    sonvix::Print("sonvix_closefile:%d\n", static_cast<int>(handle));
    sonvix::Print("pos:%d,time_base.num:%d,time_base.den:%d\n", pos, s->num, s->den);
    // With stream index -1, timestamps are in AV_TIME_BASE microseconds: pos ms x 1000, and a
    // window of ±15000 µs is ±15 ms.
    const int64_t ts = static_cast<int64_t>(pos) * 1000;
    const int64_t ts1 = ts - 15000, ts2 = ts + 15000;
    sonvix::Print("ts:%lld, ts1:%lld, ts2:%lld", static_cast<long long>(ts), static_cast<long long>(ts1),
                  static_cast<long long>(ts2));
    const int ret = avformat_seek_file(s->pFormatCtx, -1, ts1, ts, ts2, AVSEEK_FLAG_ANY);
    // Flushes whatever the seek returned: frames decoded before it are dropped, and the held
    // packet and the draining flag are cleared, so reading starts over at the new position.
    avcodec_flush_buffers(s->pCodecCtx);
    if (s->pAudioCodec) avcodec_flush_buffers(s->pAudioCodec);
    av_packet_unref(s->held);
    s->has_held = false;
    s->draining = false;
    return ret;
}

int64_t sonvix_get_playPos(long handle)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    sonvix::Print("sonvix_closefile:%d\n", static_cast<int>(handle));
    // Not reset by a seek; it changes only when the next frame is taken.
    return s->play_pos;
}

int sonvix_closefile(long handle)
{
    avsdkfile *s = reader_from(handle);
    if (!s) return -2;
    sonvix::Print("sonvix_closefile:%d\n", static_cast<int>(handle));
    sonvix::Print("avcodec_close video\n");
    if (s->pAudioCodec) sonvix::Print("avcodec_close audio\n");
    sonvix::Print("avformat_close_input\n");
    sonvix::Print("videocodec:%d, audiocodec:%d\n", s->videostream, s->audiostream);
    sonvix::Print("av_free\n");
    sonvix::Print("av_free\n");
    sonvix::Print("free(s)\n");
    // After this, the handle refers to freed memory and must not be passed to any call again.
    free_reader(s);
    return 0;
}
