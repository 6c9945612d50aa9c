#ifndef SONVIX_CODEC_IO_H
#define SONVIX_CODEC_IO_H
// Send/receive helpers shared by the encoders.
#include <cstdint>  // before FFmpeg: its C++ check wants UINT64_C

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace sonvix {

// Encodes one frame and takes at most one packet into pkt. Answers 1 with a
// packet, 0 when the encoder holds the frame back, or FFmpeg's negative error.
int encode_one(AVCodecContext *c, const AVFrame *frame, AVPacket *pkt);

}  // namespace sonvix

#endif
