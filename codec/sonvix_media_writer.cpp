// Media-file writer: muxes already encoded video packets into the container
// that the file name asks for.
#include "sonvix_media.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec_ids.h"
#include "sonvix_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Per-writer state, whose address is the handle that sonvix_createfile returns. It is freed
// through free_writer, either on a failed create or in sonvix_closewritefile. file_opened is set
// only after avio_open succeeds, so that free_writer closes pb only when it was opened here.
struct avsdkoutputfile {
    const AVOutputFormat *fmt = nullptr;
    AVFormatContext *oc = nullptr;
    AVStream *audio_st = nullptr;
    AVStream *video_st = nullptr;
    int64_t audio_pts = 0;  // not used
    int64_t video_pts = 0;  // not used
    int timestamp = 0;      // video packets written
    bool file_opened = false;
};

// Written packets are stamped at 25 frames a second.
constexpr AVRational kFrameTimeBase{1, 25};

// A handle of zero or below yields nullptr, so passing any negative result of sonvix_createfile to
// the write or close call returns -2. Any positive value is reinterpreted as a writer pointer.
avsdkoutputfile *writer_from(long handle) { return handle > 0 ? reinterpret_cast<avsdkoutputfile *>(handle) : nullptr; }

// The order matters: the IO context is closed through oc, so it must be closed before
// avformat_free_context releases oc along with its streams and their codec parameters, extradata
// included. Only then is the struct itself deleted.
void free_writer(avsdkoutputfile *s)
{
    if (s->file_opened) avio_closep(&s->oc->pb);
    avformat_free_context(s->oc);
    delete s;
}

// Yields AV_CODEC_ID_NONE both for unmapped numbers and for codecs of the other media type. For
// example, 28 maps to h264, so passing 28 as the audio codec gives NONE.
AVCodecID codec_of_type(int legacy_id, AVMediaType type)
{
    const AVCodecID id = sonvix::codec_from_legacy(legacy_id);
    return avcodec_get_type(id) == type ? id : AV_CODEC_ID_NONE;
}

}  // namespace

long sonvix_createfile(const char *filename, int videocodec, int audiocodec, int w, int h, int audiosample,
                       int audiochannel, int audiobit, const uint8_t *ExtraData, int ExtraSize)
{
    sonvix::Print("1\n");
    if (!filename || !*filename) return -1;
    // The extradata buffer is ExtraSize plus AV_INPUT_BUFFER_PADDING_SIZE bytes, so this upper
    // bound keeps that sum within int.
    if (ExtraSize < 0 || (ExtraSize > 0 && !ExtraData) || ExtraSize > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return -1;
    // Sizes and rates are checked only for the streams that were asked for; a codec number of 0
    // leaves that stream out.
    if (videocodec != 0 && (w <= 0 || h <= 0)) return -1;
    if (audiocodec != 0 && (audiosample <= 0 || audiochannel <= 0)) return -1;

    const AVCodecID vid = videocodec ? codec_of_type(videocodec, AVMEDIA_TYPE_VIDEO) : AV_CODEC_ID_NONE;
    const AVCodecID aid = audiocodec ? codec_of_type(audiocodec, AVMEDIA_TYPE_AUDIO) : AV_CODEC_ID_NONE;
    // Both codec numbers are resolved before anything is allocated, so a bad number returns -3
    // with nothing to free.
    if ((videocodec && vid == AV_CODEC_ID_NONE) || (audiocodec && aid == AV_CODEC_ID_NONE)) {
        sonvix::PrintError("Could not alloc stream\n");
        return -3;
    }

    // With nothrow, an allocation failure becomes the -2 result instead of an exception.
    avsdkoutputfile *s = new (std::nothrow) avsdkoutputfile;
    if (!s) {
        sonvix::PrintError("Memory error\n");
        return -2;
    }
    // The muxer is chosen from the file name's extension; when nothing matches, the asf muxer is
    // requested.
    s->fmt = av_guess_format(nullptr, filename, nullptr);
    if (!s->fmt) {
        sonvix::Print("Could not deduce output format from file extension: using MPEG.\n");
        s->fmt = av_guess_format("asf", nullptr, nullptr);
    }
    if (!s->fmt) {
        sonvix::PrintError("Could not find suitable output format\n");
        delete s;
        return -2;
    }
    // When this fails, oc was never set, so only the struct is deleted instead of going through
    // free_writer.
    if (avformat_alloc_output_context2(&s->oc, s->fmt, nullptr, filename) < 0 || !s->oc) {
        sonvix::PrintError("Memory error\n");
        delete s;
        return -2;
    }

    if (vid != AV_CODEC_ID_NONE) {
        AVStream *st = avformat_new_stream(s->oc, nullptr);
        if (!st) {
            sonvix::PrintError("Could not alloc stream\n");
            free_writer(s);
            return -3;
        }
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = vid;
        // The bit rate is a fixed figure recorded in the stream parameters; packets are later
        // copied as given, and nothing is encoded here.
        par->bit_rate = 512000;
        par->width = w;
        par->height = h;
        par->format = AV_PIX_FMT_YUV420P;
        if (ExtraSize > 0) {
            // The extradata is zeroed and padded as libavcodec expects, and it is later released
            // together with the stream by avformat_free_context.
            par->extradata = static_cast<uint8_t *>(av_mallocz(ExtraSize + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                sonvix::PrintError("Could not alloc stream\n");
                free_writer(s);
                return -3;
            }
            memcpy(par->extradata, ExtraData, ExtraSize);
            par->extradata_size = ExtraSize;
        }
        // This time base is only a request; the muxer may replace it in avformat_write_header,
        // which is why sonvix_write_frame rescales timestamps from kFrameTimeBase.
        st->time_base = kFrameTimeBase;
        st->avg_frame_rate = av_inv_q(kFrameTimeBase);
        s->video_st = st;
    }

    if (aid != AV_CODEC_ID_NONE) {
        AVStream *st = avformat_new_stream(s->oc, nullptr);
        if (!st) {
            sonvix::PrintError("Could not alloc stream\n");
            free_writer(s);
            return -3;
        }
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = aid;
        par->bit_rate = 64000;
        par->sample_rate = audiosample;
        av_channel_layout_default(&par->ch_layout, audiochannel);
        if (audiobit > 0) par->bits_per_raw_sample = audiobit;
        // The audio time base counts one tick per sample, e.g. 1/8000 for an 8000 Hz stream. No
        // function here writes audio packets.
        st->time_base = AVRational{1, audiosample};
        s->audio_st = st;
    }

    av_dump_format(s->oc, 0, filename, 1);
    // Formats flagged AVFMT_NOFILE do their own IO. For every other format, pb is opened here, and
    // the flag is recorded so that cleanup closes it.
    if (!(s->fmt->flags & AVFMT_NOFILE)) {
        sonvix::Print("network files!\n");
        if (avio_open(&s->oc->pb, filename, AVIO_FLAG_WRITE) < 0) {
            sonvix::PrintError("Could not open '%s'\n", filename);
            free_writer(s);
            return -4;
        }
        s->file_opened = true;
    }
    sonvix::Print("Create file %s completed\n", filename);
    // The header is written last. A failure here frees everything already built, including the
    // open file.
    if (avformat_write_header(s->oc, nullptr) < 0) {
        sonvix::PrintError("Could not write header for '%s'\n", filename);
        free_writer(s);
        return -5;
    }
    return reinterpret_cast<long>(s);
}

int sonvix_write_frame(long handle, const uint8_t *buf, int bufsize, int frametype, int keyframe)
{
    avsdkoutputfile *s = writer_from(handle);
    if (!s) return -2;
    // Any frametype other than 1 is accepted and dropped with result 0; only video packets are
    // written.
    if (frametype != 1) return 0;
    if (!s->video_st || !buf || bufsize <= 0) return -1;

    AVPacket *pkt = av_packet_alloc();
    // av_packet_free accepts the null pointer left by a failed av_packet_alloc.
    if (!pkt || av_new_packet(pkt, bufsize) < 0) {
        av_packet_free(&pkt);
        return -1;
    }
    memcpy(pkt->data, buf, bufsize);
    if (keyframe) {
        pkt->flags |= AV_PKT_FLAG_KEY;
        sonvix::Print("Key frame found!\n");
    }
    pkt->stream_index = s->video_st->index;
    const AVRational tb = s->video_st->time_base;
    // pts and dts are the same frame count, rescaled into whatever time base the muxer kept. For
    // example, with a time base of 1/90000, frame 3 gets 3 × 3600 = 10800 and a duration of 3600.
    pkt->pts = pkt->dts = av_rescale_q(s->timestamp, kFrameTimeBase, tb);
    pkt->duration = av_rescale_q(1, kFrameTimeBase, tb);
    // av_interleaved_write_frame takes the packet's data reference and leaves the packet blank, so
    // only the empty packet is freed afterwards.
    const int ret = av_interleaved_write_frame(s->oc, pkt);
    av_packet_free(&pkt);
    if (ret < 0) return -1;
    // The counter advances only after a successful write, so a failed packet leaves no gap in the
    // timestamps.
    s->timestamp++;
    return 0;
}

int sonvix_closewritefile(long handle)
{
    avsdkoutputfile *s = writer_from(handle);
    if (!s) return -2;
    sonvix::Print("close1\n");
    // The context is freed whatever the trailer's result, so the handle must not be used again
    // even when this returns -1.
    const int ret = av_write_trailer(s->oc);
    sonvix::Print("close4\n");
    free_writer(s);
    return ret < 0 ? -1 : 0;
}
