#ifndef ORVANE_H
#define ORVANE_H
// orvane: the video-client plug-in. A host shows the local service's live and
// recorded streams through it: the plug-in reads the service's WebSocket
// streams, decodes the video through the codec wrapper into RGBA pictures in
// buffers the host passes in, and reports pictures, audio payloads, captures
// and status through callbacks on its own threads.
//
// Stream handles are pooled: stopping a stream gives its handle back for the
// next OrvaneStream. Buffers belong to the host, which keeps each one valid
// until its stream has stopped or, for a buffer replaced by OrvaneChange,
// until the next decode callback reports the new canvas size.
//
// Buffer sizes the host provides:
//   output   canvas width x height x 4; for a canvas of 0, picture size x 4:
//            the first picture's, or after OrvaneChange the one the last
//            decode callback reported
//   cut      crop size x 4 (the crop size is the canvas size the decode
//            callback reports while the cut mode is on)
//   capture  picture width x height x 4, the size the last decode callback
//            reported
//   audio    ORVANE_MAX_AUDIO_PAYLOAD bytes (one device audio frame)
// The picture size comes from the camera: a picture written at picture size
// never has more than ORVANE_MAX_PICTURE_PIXELS pixels (a larger one is
// scaled down into that, keeping its shape), and a later, larger picture is
// scaled into the size the host was told. The decode and capture callbacks
// always report the size written.
#include <stdint.h>

#include "cms_export.h"

#define ORVANE_API CMS_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// Largest picture written at picture size: 3840 x 2160 pixels.
#define ORVANE_MAX_PICTURE_PIXELS (3840 * 2160)
// Largest audio payload copied into the audio buffer: one device audio frame
// as the service receives it. A larger payload is dropped.
#define ORVANE_MAX_AUDIO_PAYLOAD 1024

// The pointer-sized handle of a stream or of the backwards player.
typedef intptr_t OrvaneHandle;

// Play-mode bits of a stream.
#define ORVANE_MODE_FISH 1  // fish-eye view; passed through to the host
#define ORVANE_MODE_CUT 2   // decode only the fish-eye circle into the cut buffer

// Status values of TCallBack besides the socket's error codes.
#define ORVANE_STATUS_ENDED 1          // every session of the stream has ended
#define ORVANE_STATUS_RECORDING_END 4  // the service announced the end of a recording

// Status values of TBackPlayCallBack.
#define ORVANE_BP_SUCCESS 0
#define ORVANE_BP_LOADING 1
#define ORVANE_BP_PLAY 2
#define ORVANE_BP_ERROR 3

typedef void (*TCallBack)(OrvaneHandle handle, int Error, int UserData);
typedef void (*TDecodeCallBack)(OrvaneHandle Handle, int CanvasWidth, int CanvasHeight, int UserData, int VideoWidth,
                                int VideoHeight, int PlayMode);
typedef void (*TAudioCallBack)(OrvaneHandle Handle, int sampleRate, int channels, int sampleWidth, int DataSize,
                               int UserData);
typedef void (*TCaptureCallBack)(OrvaneHandle Handle, int Result, int UserData, int W, int H);

typedef void (*TBackPlayCallBack)(OrvaneHandle Handle, int UserData, int Status);
typedef void (*TBackPlayDecodeCallBack)(OrvaneHandle Handle, int UserData, int CanvasW, int CanvasH, int VideoW,
                                        int VideoH);
// Declared for hosts that name it; never called.
typedef void (*TBackPlayCaptureCallBack)(OrvaneHandle Handle, int UserData, int width, int height);

ORVANE_API void OrvaneInit(const char *host, const char *livePort, const char *remotePlayPort, TCallBack status,
                           TDecodeCallBack decode, TAudioCallBack audio, TCaptureCallBack capture);
ORVANE_API OrvaneHandle OrvaneStream(int isRemotePlay, int canvasWidth, int canvasHeight, const char *request,
                                     uint8_t *outBuf, uint8_t *audioBuf, uint8_t *cutBuf, int playMode, int userData);
ORVANE_API void CMSSetPlayMode(OrvaneHandle handle, int mode);
ORVANE_API void OrvaneLockDec(OrvaneHandle handle);
ORVANE_API void OrvaneUnLockDec(OrvaneHandle handle);
ORVANE_API void OrvaneChange(OrvaneHandle handle, int canvasWidth, int canvasHeight, uint8_t *outBuf);
ORVANE_API void OrvaneStopStream(OrvaneHandle handle);
ORVANE_API void OrvaneUnInit(void);
ORVANE_API void CMSCaptureImage(OrvaneHandle handle);
ORVANE_API void CMSCaptureInit(OrvaneHandle handle, uint8_t *captureBuf);

ORVANE_API OrvaneHandle BP_Play(uint8_t *outBuf, const char *httpPort, const char *wsPort, const char *devId,
                                int channel, const char *date, const char *start, const char *end, int canvasWidth,
                                int canvasHeight, TBackPlayCallBack status, TBackPlayDecodeCallBack decode,
                                int userData);
ORVANE_API void BP_Stop(void);
ORVANE_API void BP_PlayControl(OrvaneHandle handle, int type);

#ifdef __cplusplus
}
#endif

#endif
