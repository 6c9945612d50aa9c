#ifndef SONVIX_AVSDK_HANDLE_H
#define SONVIX_AVSDK_HANDLE_H
// The codec handle record shared by the video and audio encoders and
// decoders. Handles cross the interface as the record's address in a long.
#include <cstdint>  // before FFmpeg: its C++ check wants UINT64_C

#include "scaler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

struct avsdk {
    const AVCodec *codec;  // decoder or encoder found for the codec number
    AVCodecContext *c;     // the opened context
    AVFrame *picture;      // video decoder: decoded picture; video encoder: input picture
    AVFrame *outpic;       // audio decoder: decoded audio frame
    AVFrame *croppic;      // kept for layout; the crop view is built per call
    AVPacket *avpkt;       // input packet, reused call to call
    void *mVideoBuffer;
    int mCropWidth;  // 0 = not measured yet
    int mCropHeight;
    int mCropLeft;
    int mCropRight;
    int mCropTop;
    int mCropBottom;
    // Scaling context of the last decoder conversion, reused while the source
    // and destination stay the same.
    sonvix::ScaleCache scale;
    int64_t next_pts;  // encoders: presentation counter for input frames
};

namespace sonvix {

// A zeroed record, so a release after a failed or missing init is safe.
long handle_create();
inline avsdk *handle_from(long h) { return reinterpret_cast<avsdk *>(h); }
// Frees everything the record may own, then the record.
void handle_release(avsdk *s);

}  // namespace sonvix

#endif
