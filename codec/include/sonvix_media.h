#ifndef SONVIX_MEDIA_H
#define SONVIX_MEDIA_H
// Media-file reader and writer calls of sonvix.
//
// Handles cross the interface as a long: the address of a record the library
// allocated. 0 (and any negative value) is no handle; every call here answers
// -2 for it.
//
// Codec identifiers are FFmpeg 3.x numbers (28 H.264, 174 HEVC, ...); they are
// mapped to the installed FFmpeg inside the library.

#include <stdint.h>

#include "cms_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reader record; opaque to the host.
typedef struct avsdkfile avsdkfile;

// Sample format reported by sonvix_OpenFile for the audio that
// sonvix_getframe hands out (16-bit signed, interleaved).
#define AV_RESAMPLE_FMT 16

#ifdef __cplusplus
}
#endif

// Opens a file or URL. Answers the handle, or -1 cannot open, -2 no stream
// information, -3 no video stream, -4 no video decoder, -5 the video decoder
// does not open. The audio outputs are written only when there is audio.
// `duration` is in ms (0 when the container does not know it).
CMS_EXPORT long sonvix_OpenFile(const char *fn, int *width, int *height, int *sample, int *channels, int *blockalign,
                                int *sample_fmt, int64_t *duration, int *rate);

// Decodes the next frame into the record. 0 a frame (audio 0 video, 1 audio),
// -1 no frame from this packet, -4 end of input or read error, -2 no handle.
CMS_EXPORT int GetNextFrame(avsdkfile *s, int *duration, int *audio);

// Next frame into `buf` (`bufsize` bytes): video as RGBA rows `linesize` bytes
// apart (audio := 0), audio as 16-bit samples (audio := byte count).
// 0, -2 no handle, -3 buffer too small, or GetNextFrame's negative result.
CMS_EXPORT int sonvix_getframe(long handle, unsigned int linesize, uint8_t *buf, int bufsize, int *duration,
                               int *audio);

// Next stored video packet as it is. `size`: capacity of `buf` on entry,
// packet length on return. frametype 1 key packet, else 0.
// 0, -1 end of input, -2 no handle, -3 buffer too small (size := the length
// needed; the packet stays for the next call).
CMS_EXPORT int sonvix_getrawframe(long handle, uint8_t *buf, int *size, int *frametype);

// Next uncompressed video packet converted to planar 4:2:0 of the picture
// size. `size`: capacity on entry, bytes written on return.
// 0, -1 end of input, -2 no handle, -3 buffer too small (size := needed; the
// packet stays), -4 the packet does not hold a whole picture (dropped).
CMS_EXPORT int sonvix_getcapframe(long handle, uint8_t *buf, int *size);

// Seeks to `pos` ms (±15 ms, any frame). FFmpeg's result, or -2.
CMS_EXPORT int sonvix_seek_file(long handle, int pos);

// Byte position of the packet of the last decoded frame (-1 before the
// first), or -2.
CMS_EXPORT int64_t sonvix_get_playPos(long handle);

CMS_EXPORT int sonvix_closefile(long handle);

// Creates a file for encoded frames; the container follows the file name
// ("asf" when none claims it). Codecs: 0 = no such stream.
// Answers the writer handle, or -1 bad arguments, -2 no output context,
// -3 unknown codec or stream not added, -4 file not opened, -5 header not
// written.
CMS_EXPORT long sonvix_createfile(const char *filename, int videocodec, int audiocodec, int w, int h, int audiosample,
                                  int audiochannel, int audiobit, const uint8_t *ExtraData, int ExtraSize);

// Writes one video packet (frametype 1); other frame types are ignored.
// 0, -1 bad buffer, no video stream or the container refused it, -2 no handle.
CMS_EXPORT int sonvix_write_frame(long handle, const uint8_t *buf, int bufsize, int frametype, int keyframe);

// Writes the trailer and frees the writer. 0, -1 trailer failed, -2 no handle.
CMS_EXPORT int sonvix_closewritefile(long handle);

#endif
