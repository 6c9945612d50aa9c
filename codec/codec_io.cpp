#include "codec_io.h"

namespace sonvix {

int encode_one(AVCodecContext *c, const AVFrame *frame, AVPacket *pkt)
{
    int r = avcodec_send_frame(c, frame);
    if (r == AVERROR(EAGAIN)) {
        // A packet from an earlier frame is still waiting: hand it out first and
        // queue this frame behind it.
        r = avcodec_receive_packet(c, pkt);
        if (r < 0) return r;
        r = avcodec_send_frame(c, frame);
        if (r < 0 && r != AVERROR(EAGAIN)) {
            av_packet_unref(pkt);
            return r;
        }
        return 1;
    }
    if (r < 0) return r;
    r = avcodec_receive_packet(c, pkt);
    if (r == AVERROR(EAGAIN)) return 0;
    return r < 0 ? r : 1;
}

}  // namespace sonvix
