#ifndef SONVIX_H
#define SONVIX_H
// sonvix: a flat C interface over FFmpeg for decoding, encoding, picture
// conversion and audio resampling.
//
// Handles are the address of a record the library allocated, carried as a
// long; 0 means no handle. Codec calls answer -3 for a null handle.
// Codec numbers are those of libavcodec 57 (28 H.264, 174 HEVC, 13 MPEG-4,
// 65542 G.711 mu-law, 65543 G.711 A-law, 86018 AAC, ...); numbers this
// library does not know are refused.
#include <stdint.h>

#include "cms_export.h"

#define SONVIX_API CMS_EXPORT

#ifdef __cplusplus
extern "C" {
#endif
struct AVFrame;
struct AVCodecContext;
#ifdef __cplusplus
}
#endif

// Output formats of VideoDecoderDecode (its linebytecount argument).
#define SONVIX_OUT_YUV420P 0
#define SONVIX_OUT_RGB565LE 2
#define SONVIX_OUT_BGR24 3
#define SONVIX_OUT_RGBA 4

// VideoDecoderDecode results.
#define SONVIX_DEC_PICTURE 0
#define SONVIX_DEC_NO_PICTURE 1
#define SONVIX_DEC_NO_SCALER 5
#define SONVIX_ERR_NULL_HANDLE (-3)

// Set-up. Nothing needs registering with the installed FFmpeg; kept so hosts
// that call it first keep working.
SONVIX_API void avsdk_init(void);

// Video decoder.
SONVIX_API long CreateVideoDecoder(void);
SONVIX_API int VideoDecoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int mCropTop, int mCropLeft,
                                int mCropWidth, int mCropHeight);
// outsize receives the bytes used or FFmpeg's negative error. outw/outh carry
// the output size in (the buffer is linesize x outh bytes; for planar output
// outw x outh x 3/2) and the crop size out.
SONVIX_API int VideoDecoderDecode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize, int linesize,
                                  int linebytecount, int *outw, int *outh, int mCropFishEye);
SONVIX_API int VideoDeocderRelease(long Handle);

// Fish-eye picture circle.
SONVIX_API void TestCircRound(struct AVFrame *f, int *left, int *right, int *top, int *bottom, uint8_t opt);
SONVIX_API void DetectCircleData(int *left, int *right, int *top, int *bottom, int height, int width);

// Video encoder. outsize carries the output capacity in and the packet
// length out.
SONVIX_API long CreateVideoEncoder(void);
SONVIX_API int VideoEncoderInit(long Handle, int Codec, int VideoWidth, int VideoHeight, int Bitrate, int Interval);
SONVIX_API int VideoEncoderEncode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize,
                                  int *frametype);
SONVIX_API int VideoEncoderRelease(long Handle);
SONVIX_API int check_video_frame_type(uint8_t *data, int len);

// Audio encoder. Answers the frame size in samples per channel; Extra gets a
// malloc'd copy of the codec-specific data (the caller frees it).
SONVIX_API long CreateAudioEncoder(void);
SONVIX_API int AudioEncoderInit(long Handle, int Codec, int SampleRate, int Channel, int Bitrate, uint8_t **Extra,
                                int *ExtraSize);
SONVIX_API int AudioEncoderEncode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize);
SONVIX_API int AudioEncoderRelease(long Handle);

// Audio decoder. outsize carries the output capacity in and the byte count
// out.
SONVIX_API long CreateAudioDecoder(void);
SONVIX_API int AudioDecoderInit(long Handle, int Codec, uint8_t *Extra, int ExtraSize);
SONVIX_API int AudioDecoderDecode(long Handle, uint8_t *inbuf, int insize, uint8_t *outbuf, int *outsize);
SONVIX_API int AudioDecoderRelease(long Handle);

// Resamples one decoded frame into buf; answers the byte count or -1.
SONVIX_API int AudioResampling(struct AVCodecContext *audio_dec_ctx, struct AVFrame *pAudioDecodeFrame,
                               int out_sample_fmt, int out_channels, int out_sample_rate, uint8_t *buf);

// Picture conversions. "YV12" is one buffer: Y (w x h), U, V (w/2 x h/2).
// They answer 0, or -1 when nothing was written (bad size, no scaler).
SONVIX_API int YV12ToRGBXX(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh, int XX, int rgb);
SONVIX_API int RGB24toYV12(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh);
SONVIX_API int ResizeYV12(uint8_t *inbuf, uint8_t *outbuf, int svw, int svh, int dvw, int dvh);
SONVIX_API int ResizeRGB24(uint8_t *inbuf, uint8_t *outbuf, int svw, int svh, int dvw, int dvh);
SONVIX_API int YUYVToRGB24(uint8_t *inbuf, uint8_t *outbuf, int vw, int vh);

#include "sonvix_media.h"

#endif
