#ifndef MIRELO_AVI_FILE_H
#define MIRELO_AVI_FILE_H

// RIFF AVI files with one video stream and up to 8 audio tracks: the writer
// of recordings and backups (AviWriter.cpp) and the matching reader
// (AviReader.cpp). Every number in the file is little-endian.
//
// Layout of a closed file (video + one audio track):
//
//   0     RIFF <file size - 8> "AVI "
//   12    LIST <size> hdrl
//   24      avih (56 bytes)
//   88      LIST 116 strl  strh "vids" (56)  strf BITMAPINFOHEADER (40)
//   212     LIST 92  strl  strh "auds" (56)  strf WAVEFORMAT (16)   one per track
//   312   LIST 76 INFO  ISFT (64 zero bytes)          final header only
//   396   JUNK <2028 - its offset>                    pads the header to 2048
//   2036  LIST <movi size> movi
//   2048    chunks: id, u32 length, data, a zero byte after odd data
//   ...   idx1 <16 x n> index entries
//
// While a file is open, offsets 0-2047 hold a provisional header with the
// maximal sizes and no INFO list, so an unclosed file still plays.

#include <cstdint>
#include <sys/types.h>
#include <vector>

constexpr int AVI_MAX_TRACKS = 8;
constexpr int AVI_HEADER_BYTES = 2048;
constexpr uint32_t AVI_MAX_LEN = 0xFEFFF7FFu;  // largest file, index included
constexpr int AVI_MODE_WRITE = 0;
constexpr int AVI_MODE_READ = 1;

// Flags of an index entry and of the main header.
constexpr uint32_t AVI_KEY_FRAME = 0x10;
constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr uint32_t AVIF_MUSTUSEINDEX = 0x20;
constexpr uint32_t AVIF_ISINTERLEAVED = 0x100;

// AVI_errno values.
enum {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7,
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13,
    AVI_ERR_OTHER = 14,
};

// One entry of the idx1 chunk, in memory exactly as in the file.
//   0  id     4 characters
//   4  flags  u32, AVI_KEY_FRAME for a key video frame
//   8  pos    u32, absolute file offset of the chunk's id
//   12 len    u32, data length without header and padding
struct avi_index_entry {
    char id[4];
    uint32_t flags;
    uint32_t pos;
    uint32_t len;
};
static_assert(sizeof(avi_index_entry) == 16, "idx1 entries are 16 bytes");

// Reader: where one video frame's data lies.
struct video_index_entry {
    int64_t key;
    int64_t pos;
    int64_t len;
};

// Reader: one audio chunk and the track's bytes before it.
struct audio_index_entry {
    int64_t pos;
    int64_t len;
    int64_t tot;
};

struct track_t {
    long a_fmt;        // format tag
    long a_chans;      // channels
    long a_rate;       // samples per second
    long a_bits;       // bits per sample
    long mp3rate;      // bit rate, kbit/s
    long audio_bytes;  // bytes written (writer) or held (reader)
    // Reader only.
    long audio_chunks;
    char audio_tag[4];
    long audio_posc;       // current chunk
    long audio_posb;       // byte within it
    int64_t a_codech_off;  // file offset of the strh data
    int64_t a_codecf_off;  // file offset of the strf data
    std::vector<audio_index_entry> audio_index;
};

struct avi_t {
    int fdes = -1;
    int mode = AVI_MODE_WRITE;
    int64_t width = 0;
    int64_t height = 0;
    double fps = 0;
    char compressor[8] = {};
    long video_frames = 0;
    long max_len = 0;  // largest chunk data written
    track_t track[AVI_MAX_TRACKS] = {};
    int64_t pos = 0;                   // where the next chunk goes
    std::vector<avi_index_entry> idx;  // writer index; capacity grows 4096 at a time
    int64_t last_pos = 0;              // last video chunk, for AVI_dup_frame
    int64_t last_len = 0;
    int must_use_index = 0;
    int64_t movi_start = 0;
    int anum = 0;  // audio tracks
    int aptr = 0;  // current track
    // Reader only.
    char compressor2[8] = {};  // the strf's compression field
    char video_tag[4] = {};
    long video_pos = 0;
    std::vector<video_index_entry> video_index;
    int64_t v_codech_off = 0;
    int64_t v_codecf_off = 0;
    int64_t read_pos = 0;  // next chunk for AVI_read_data
    int64_t file_size = 0;
};

// Last error of the calling thread (each recorder runs on its own threads),
// reached like errno.
int &AviErrnoOfThisThread();
#define AVI_errno (AviErrnoOfThisThread())

// Writer. Unless noted: 0, or -1 with AVI_errno set.
avi_t *AVI_open_output_file(const char *filename);
int AVI_set_video(avi_t *AVI, int width, int height, double fps, const char *compressor);
int AVI_set_audio(avi_t *AVI, int channels, long rate, int bits, int format, long mp3rate);
int AVI_write_frame(avi_t *AVI, const char *data, long bytes, int keyframe);
int AVI_dup_frame(avi_t *AVI);
int AVI_write_audio(avi_t *AVI, const char *data, long bytes);
int AVI_append_audio(avi_t *AVI, const char *data, long bytes);
long AVI_bytes_remain(avi_t *AVI);
long AVI_bytes_written(avi_t *AVI);
uint64_t AVI_max_size();
int AVI_set_audio_track(avi_t *AVI, int track);
int AVI_get_audio_track(avi_t *AVI);
int AVI_set_audio_bitrate(avi_t *AVI, long bitrate);
// Finishes a written file (index, final header, truncation) and frees the handle.
int AVI_close(avi_t *AVI);

// Reader. Null or -1 with AVI_errno set on failure; every call on a writing
// handle is refused with AVI_ERR_NOT_PERM. Every offset and length the file
// states is checked against the file's size before it is used, and calls
// that fill a buffer take its capacity: a chunk larger than that is refused
// with AVI_ERR_OTHER and not consumed.
avi_t *AVI_open_input_file(const char *filename, int getIndex);
avi_t *AVI_open_fd(int fd, int getIndex);
long AVI_video_frames(avi_t *AVI);
int AVI_video_width(avi_t *AVI);
int AVI_video_height(avi_t *AVI);
double AVI_frame_rate(avi_t *AVI);
char *AVI_video_compressor(avi_t *AVI);
long AVI_max_video_chunk(avi_t *AVI);
long AVI_frame_size(avi_t *AVI, long frame);
long AVI_get_video_position(avi_t *AVI, long frame);
int AVI_seek_start(avi_t *AVI);
int AVI_set_video_position(avi_t *AVI, long frame);
long AVI_read_frame(avi_t *AVI, char *vidbuf, long max, int *keyframe);
int AVI_audio_tracks(avi_t *AVI);
int AVI_audio_channels(avi_t *AVI);
long AVI_audio_mp3rate(avi_t *AVI);
int AVI_audio_bits(avi_t *AVI);
int AVI_audio_format(avi_t *AVI);
long AVI_audio_rate(avi_t *AVI);
long AVI_audio_bytes(avi_t *AVI);
long AVI_audio_chunks(avi_t *AVI);
int64_t AVI_audio_codech_offset(avi_t *AVI);
int64_t AVI_audio_codecf_offset(avi_t *AVI);
int64_t AVI_video_codech_offset(avi_t *AVI);
int64_t AVI_video_codecf_offset(avi_t *AVI);
int AVI_set_audio_position(avi_t *AVI, long byte);
long AVI_read_audio(avi_t *AVI, char *audbuf, long bytes);
// The next whole chunk of the current track: its length, 0 after the last.
long AVI_read_audio_chunk(avi_t *AVI, char *audbuf, long max);
long AVI_audio_size(avi_t *AVI, long chunk);
// Next chunk of either kind: 1 video, 2 audio, 0 at the end, -1 on error.
int AVI_read_data(avi_t *AVI, char *vidbuf, long max_vidbuf, char *audbuf, long max_audbuf, long *len);

// Errors.
const char *AVI_strerror();
void AVI_print_error(const char *str);

#endif
