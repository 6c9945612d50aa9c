#ifndef MIRELO_MEDIA_BUFFER_H
#define MIRELO_MEDIA_BUFFER_H

// The playback frame ring of one channel: one writer (the playback client's
// frame callback) and up to 16 readers (playback WebSocket sessions), each
// reader with a position of its own. A reader that the writer has passed
// restarts at the newest key frame.
//
// The data area holds variable-length records, each a 64-byte header and the
// payload behind it; a record that does not fit before the end goes to
// offset 0.
//
//   bytes  field
//   0-3    marker 0xFFEFFACE
//   4-7    frame type (0 audio, 1 key video, 2 other video, 4 end marker)
//   8-11   payload size
//   12-15  low 32 bits of the record's sequence number (a sanity check)
//   16-23  time stamp (unsigned 64-bit)
//   24-27  extra 5          28-43  extras 1 to 4
//   44-51  codec name, NUL-terminated (at most 7 characters)
//   52-55  offset of the previous record
//   56-59  offset of the next record
//   60-63  not used
//
// The extras are opaque here; the playback client stores (0, width, height,
// channels, progress) for video and (0, sample width, sample rate, channels,
// progress) for audio, and the stream device reads them back in that order.

#include <cstdint>

struct MediaBuffer;

constexpr int kMediaBufferReaders = 16;
constexpr int kMediaBufferChannelSize = 0xA00000;  // what a playback makes per channel
constexpr uint32_t kMediaRecordMarker = 0xFFEFFACE;
constexpr uint32_t kMediaRecordHeaderSize = 64;

// A zeroed buffer with a data area of size bytes; null when size is not
// positive or memory is short (nothing is left allocated).
MediaBuffer *InitMediaBuffer(int size);

// Appends one record. 0, or -1 for a null handle, a null payload with a
// non-zero size, or a record (header and payload) larger than the data area.
// A record being read (between ReadBuffer and unlockRead) is never
// overwritten: the writer waits for that read to end, at most 500 ms, and
// drops its frame (-1) when it does not.
int WriteBuffer(MediaBuffer *mb, const uint8_t *data, unsigned size, int type, uint64_t timeStamp, int extra1,
                int extra2, int extra3, int extra4, int extra5, const char *codec);

// Takes reader's next record. *size is the caller's capacity on entry and the
// payload size on success; codec (when not null) receives at least 8 bytes.
// *data points at the payload inside the buffer, valid until unlockRead.
// 0 a record was taken; -1 null handle; -4 reader outside 0-15; -2 nothing
// new (or no key frame to restart from); -3 the record is larger than *size
// (the position stays). Every call is paired with unlockRead.
int ReadBuffer(MediaBuffer *mb, uint8_t **data, unsigned *size, int *type, uint64_t *timeStamp, int *extra1,
               int *extra2, int *extra3, int *extra4, int *extra5, int reader, char *codec);
// Ends the read: 0, -1 null handle, -4 bad reader.
int unlockRead(MediaBuffer *mb, int reader);

// Claims the first free reader slot (0-15); its first read starts at the
// newest key frame. -1 when all 16 are taken or the handle is null.
int GetReadIndex(MediaBuffer *mb);
// Puts a claimed reader at the first key frame written since the buffer was
// made or reset, so that it takes every record from there; when none has
// been written yet, the reader starts at that key frame once it comes. 0, or
// -1 (the reader keeps starting at the newest key frame) when a record since
// the start has been overwritten, or the reader is inside a read or not
// claimed; -4 for a bad reader.
int RewindReader(MediaBuffer *mb, int reader);
// Gives the slot back (ignored for a bad reader or a null handle).
void ReleaseReader(MediaBuffer *mb, int reader);

// Records with a non-zero type written, and records with a non-zero time
// stamp that reader took (0 for a null handle or a bad reader). Both start
// again at 0 after ResetMediaBuffer.
int GetWriteCount(MediaBuffer *mb);
int GetReadCount(MediaBuffer *mb, int reader);

// Forgets every record and count; readers keep their slots and their next
// read waits for new records.
void ResetMediaBuffer(MediaBuffer *mb);

// Waits (10-microsecond sleeps, at most 5 s) until no read and no write is
// in progress, then frees everything. A buffer still in use after that is
// left allocated rather than freed under its user.
void ReleaseBuffer(MediaBuffer *mb);

#endif
