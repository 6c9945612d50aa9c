// Reading AVI files: the header list, the movi list and the idx1 index, or an
// index rebuilt by walking the movi list when idx1 is missing or unusable.
// Nothing the file states is trusted: every size and offset is checked
// against the bytes that are really there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "AviFile.h"
#include "byte_io.h"
#include "CLog.h"

namespace {

// A hdrl list larger than this is refused with AVI_ERR_NO_HDRL before any buffer is allocated for
// it.
constexpr uint32_t kMaxHeaderList = 1 << 20;  // far above any real hdrl

using cms::load_le16;
using cms::load_le32;

// Every byte of [offset, offset + len) or false.
bool readAt(int fd, int64_t offset, void *buf, size_t len)
{
    // pread keeps the descriptor's file offset unchanged. The loop repeats short reads, retries
    // EINTR, and returns false on end of file (0) or any other error.
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, static_cast<char *>(buf) + got, len - got, offset + (int64_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// A null handle sets AVI_ERR_OTHER. A handle opened for writing sets AVI_ERR_NOT_PERM.
bool readable(avi_t *AVI)
{
    if (AVI == nullptr) {
        AVI_errno = AVI_ERR_OTHER;
        return false;
    }
    if (AVI->mode != AVI_MODE_READ) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return false;
    }
    return true;
}

// Only characters 2 and 3 are tested, so any stream number passes: "NNdb" or "NNdc" is video and
// "NNwb" is audio.
bool isVideoId(const char *id) { return (id[2] == 'd' && (id[3] == 'b' || id[3] == 'c')); }
bool isAudioId(const char *id) { return id[2] == 'w' && id[3] == 'b'; }

// Stream lists of the header list: the first video stream and up to 8 audio
// streams. `base` is the file offset of hdrl[0].
bool parseHeaderList(avi_t *AVI, const uint8_t *hdrl, uint32_t size, int64_t base)
{
    // streamNo counts every strl list, including streams that are neither video nor audio, so tags
    // follow each stream's position in the file.
    int streamNo = -1;
    bool haveVideo = false;
    uint32_t at = 0;
    while (at + 8 <= size) {
        const uint8_t *c = hdrl + at;
        uint32_t len = load_le32(c + 4);
        // This is written as a subtraction because at + 8 <= size; adding len to at could wrap
        // around.
        if (len > size - at - 8) break;  // a chunk that claims more than the list holds ends the walk
        if (memcmp(c, "LIST", 4) == 0 && len >= 4 && memcmp(c + 8, "strl", 4) == 0) {
            ++streamNo;
            // strh then strf, inside this list.
            const uint8_t *strh = nullptr, *strf = nullptr;
            uint32_t strhLen = 0, strfLen = 0;
            int64_t strhOff = 0, strfOff = 0;
            // The walk starts at 4 to step over the "strl" FourCC.
            uint32_t in = 4;
            while (in + 8 <= len) {
                const uint8_t *s = c + 8 + in;
                uint32_t slen = load_le32(s + 4);
                if (slen > len - in - 8) break;
                // Only the first strh and the first strf of a list are kept.
                if (memcmp(s, "strh", 4) == 0 && !strh) {
                    strh = s + 8;
                    strhLen = slen;
                    // The file offset of the strh data is hdrl's base, plus the list's offset, its
                    // 8-byte header, the position inside the list and the chunk's own 8-byte
                    // header.
                    strhOff = base + at + 8 + in + 8;
                } else if (memcmp(s, "strf", 4) == 0 && !strf) {
                    strf = s + 8;
                    strfLen = slen;
                    strfOff = base + at + 8 + in + 8;
                }
                in += 8 + slen + (slen & 1);
            }
            // Only the first "vids" stream is used. Later video streams match neither branch and
            // are ignored.
            if (strh && strhLen >= 36 && memcmp(strh, "vids", 4) == 0 && !haveVideo) {
                haveVideo = true;
                memcpy(AVI->compressor, strh + 4, 4);
                // fps is rate / scale, so 25000000 / 1000000 gives 25. A scale of 0 gives 0 fps.
                uint32_t scale = load_le32(strh + 20), rate = load_le32(strh + 24);
                AVI->fps = scale ? (double)rate / scale : 0.0;
                AVI->video_frames = (long)load_le32(strh + 32);
                AVI->v_codech_off = strhOff;
                // Stream 0 gets the tag "00db". snprintf writes "00" and its NUL into the 4-byte
                // field, and the NUL is then overwritten with 'd'.
                snprintf(AVI->video_tag, sizeof AVI->video_tag, "%02d", streamNo % 100);
                AVI->video_tag[2] = 'd';
                AVI->video_tag[3] = 'b';
                if (strf && strfLen >= 20) {
                    AVI->width = (int32_t)load_le32(strf + 4);
                    AVI->height = (int32_t)load_le32(strf + 8);
                    memcpy(AVI->compressor2, strf + 16, 4);
                    AVI->v_codecf_off = strfOff;
                }
            } else if (strh && strhLen >= 4 && memcmp(strh, "auds", 4) == 0) {
                // A ninth or later audio stream is logged and skipped, while streamNo still counts
                // it.
                if (AVI->anum >= AVI_MAX_TRACKS) {
                    ConsoleError("error - only %d audio tracks supported\n", AVI_MAX_TRACKS);
                } else {
                    track_t &t = AVI->track[AVI->anum++];
                    char tag[8];
                    snprintf(tag, sizeof tag, "%02d", streamNo % 100);
                    memcpy(t.audio_tag, tag, 2);
                    t.audio_tag[2] = 'w';
                    t.audio_tag[3] = 'b';
                    t.a_codech_off = strhOff;
                    if (strf && strfLen >= 16) {
                        t.a_fmt = load_le16(strf);
                        t.a_chans = load_le16(strf + 2);
                        t.a_rate = (long)load_le32(strf + 4);
                        // The strf stores bytes per second, so 16000 becomes 128 kbit/s. The
                        // 64-bit product avoids overflow.
                        t.mp3rate = (long)((uint64_t)load_le32(strf + 8) * 8 / 1000);
                        t.a_bits = load_le16(strf + 14);
                        t.a_codecf_off = strfOff;
                    }
                }
            }
        }
        // Odd-length chunks are followed by one pad byte.
        at += 8 + len + (len & 1);
    }
    return haveVideo;
}

// A chunk (id, length, data) that lies wholly inside the file.
bool chunkFits(const avi_t *AVI, int64_t pos, int64_t len)
{
    // The 8-byte chunk header and the data must both end within the file.
    return pos >= 0 && len >= 0 && pos + 8 + len <= AVI->file_size;
}

void addChunk(avi_t *AVI, const char *id, int64_t pos, int64_t len, bool key)
{
    // Chunks that reach past the end of the file are dropped silently.
    if (!chunkFits(AVI, pos, len)) return;
    // Only the first three characters are compared, so both "00db" and "00dc" count as video
    // frames.
    if (memcmp(id, AVI->video_tag, 3) == 0) {
        AVI->video_index.push_back({key ? 1 : 0, pos + 8, len});
        return;
    }
    for (int j = 0; j < AVI->anum; ++j) {
        track_t &t = AVI->track[j];
        if (memcmp(id, t.audio_tag, 3) == 0) {
            // tot holds the track's byte count before this chunk, which lets
            // AVI_set_audio_position find a chunk by byte offset.
            t.audio_index.push_back({pos + 8, len, t.audio_bytes});
            t.audio_bytes += (long)len;
            t.audio_chunks++;
            return;
        }
    }
}

// idx1 offsets are absolute (as this writer stores them) or relative to the
// "movi" FourCC; the first entry tells which.
bool indexFromIdx1(avi_t *AVI)
{
    if (AVI->idx.empty()) return false;
    const avi_index_entry &first = AVI->idx.front();
    char id[4];
    int64_t base = 0;
    // The id stored in the first entry is checked against the file at the absolute offset first.
    // If it does not match, the offset is tried relative to the "movi" FourCC (movi_start - 4). If
    // neither matches, parse rebuilds the index by scanning.
    if (!(readAt(AVI->fdes, first.pos, id, 4) && memcmp(id, first.id, 4) == 0)) {
        base = AVI->movi_start - 4;
        if (!(readAt(AVI->fdes, base + first.pos, id, 4) && memcmp(id, first.id, 4) == 0)) return false;
    }
    for (const avi_index_entry &e : AVI->idx) addChunk(AVI, e.id, base + e.pos, e.len, (e.flags & AVI_KEY_FRAME) != 0);
    return true;
}

// Walks the movi list chunk by chunk; "LIST" records are entered.
void indexByScanning(avi_t *AVI, int64_t moviEnd)
{
    // movi_start already lies past the "movi" FourCC, so the walk starts at the first chunk.
    int64_t pos = AVI->movi_start;
    uint8_t h[12];
    while (pos + 8 <= moviEnd && readAt(AVI->fdes, pos, h, 8)) {
        uint32_t len = load_le32(h + 4);
        if (memcmp(h, "LIST", 4) == 0) {
            // Only the 12-byte LIST header is skipped, so the chunks inside the list are walked as
            // well.
            pos += 12;  // into the list
            continue;
        }
        // The walk stops at idx1 or at the first chunk that does not fit in the file.
        if (memcmp(h, "idx1", 4) == 0 || !chunkFits(AVI, pos, len)) break;
        char id[4];
        memcpy(id, h, 4);
        if (isVideoId(id) || isAudioId(id))
            addChunk(AVI, id, pos, len, isVideoId(id));  // without an index every frame counts as key
        pos += 8 + len + (len & 1);
    }
}

int parse(avi_t *AVI, int getIndex)
{
    struct stat st;
    if (fstat(AVI->fdes, &st) != 0) {
        AVI_errno = AVI_ERR_READ;
        return -1;
    }
    // Every later bounds check is made against this size.
    AVI->file_size = st.st_size;
    uint8_t h[12];
    if (!readAt(AVI->fdes, 0, h, 12) || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "AVI ", 4) != 0) {
        AVI_errno = AVI_ERR_NO_AVI;
        return -1;
    }

    std::vector<uint8_t> hdrl;
    int64_t hdrlBase = 0;
    int64_t moviEnd = 0;
    bool haveHdrl = false;
    int64_t pos = 12;
    // Twelve bytes are read when available so the LIST type is visible, otherwise 8. The walk ends
    // at end of file or on a failed read.
    while (pos + 8 <= AVI->file_size && readAt(AVI->fdes, pos, h, 12 <= AVI->file_size - pos ? 12 : 8)) {
        uint32_t len = load_le32(h + 4);
        // end is 64-bit, so adding a 32-bit length cannot wrap.
        int64_t end = pos + 8 + len;  // may lie past the end (an unclosed file)
        if (memcmp(h, "LIST", 4) == 0 && len >= 4 && pos + 12 <= AVI->file_size) {
            if (memcmp(h + 8, "hdrl", 4) == 0 && !haveHdrl) {
                // The hdrl must lie wholly inside the file and below kMaxHeaderList. Because len
                // >= 4, len - 4 cannot wrap.
                if (len - 4 > kMaxHeaderList || end > AVI->file_size) {
                    AVI_errno = AVI_ERR_NO_HDRL;
                    return -1;
                }
                hdrl.resize(len - 4);
                hdrlBase = pos + 12;
                if (!readAt(AVI->fdes, hdrlBase, hdrl.data(), hdrl.size())) {
                    AVI_errno = AVI_ERR_READ;
                    return -1;
                }
                haveHdrl = true;
            } else if (memcmp(h + 8, "movi", 4) == 0 && AVI->movi_start == 0) {
                AVI->movi_start = pos + 12;
                // An unclosed file claims the provisional maximal movi size, so the end is clamped
                // to the file size.
                moviEnd = end < AVI->file_size ? end : AVI->file_size;
            }
        } else if (memcmp(h, "idx1", 4) == 0 && AVI->idx.empty() && end <= AVI->file_size) {
            size_t n = len / 16;
            AVI->idx.resize(n);
            if (n && !readAt(AVI->fdes, pos + 8, AVI->idx.data(), n * 16)) {
                AVI_errno = AVI_ERR_READ;
                return -1;
            }
        }
        // When end lies past the file, the loop condition ends the walk.
        pos = end + (len & 1);
    }
    if (!haveHdrl) {
        AVI_errno = AVI_ERR_NO_HDRL;
        return -1;
    }
    if (AVI->movi_start == 0) {
        AVI_errno = AVI_ERR_NO_MOVI;
        return -1;
    }
    if (!parseHeaderList(AVI, hdrl.data(), (uint32_t)hdrl.size(), hdrlBase)) {
        AVI_errno = AVI_ERR_NO_VIDS;
        return -1;
    }
    if (getIndex) {
        // Scanning replaces idx1 when idx1 is missing, its offsets match neither base, or it
        // yields no video frames. The frame count then comes from the index and not from strh.
        if (!indexFromIdx1(AVI) || AVI->video_index.empty()) indexByScanning(AVI, moviEnd);
        AVI->video_frames = (long)AVI->video_index.size();
        for (const video_index_entry &e : AVI->video_index) {
            if (e.len > AVI->max_len) AVI->max_len = (long)e.len;
        }
    }
    // AVI_read_data begins at the first movi chunk.
    AVI->read_pos = AVI->movi_start;
    return 0;
}

bool hasIndex(avi_t *AVI)
{
    // A file claiming frames without an index is refused. A file with zero frames passes with an
    // empty index.
    if (AVI->video_index.empty() && AVI->video_frames > 0) {
        AVI_errno = AVI_ERR_NO_IDX;
        return false;
    }
    return true;
}

}  // namespace

avi_t *AVI_open_fd(int fd, int getIndex)
{
    // parse can throw bad_alloc from vector growth, which is caught below. nothrow covers the
    // handle itself.
    avi_t *AVI = new (std::nothrow) avi_t;
    if (AVI == nullptr) {
        AVI_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    AVI->fdes = fd;
    AVI->mode = AVI_MODE_READ;
    int rc;
    try {
        rc = parse(AVI, getIndex);
    } catch (const std::bad_alloc &) {
        AVI_errno = AVI_ERR_NO_MEM;
        rc = -1;
    }
    if (rc != 0) {
        // On failure the descriptor is closed even though the caller opened it.
        close(fd);
        delete AVI;
        return nullptr;
    }
    return AVI;
}

avi_t *AVI_open_input_file(const char *filename, int getIndex)
{
    // A null filename is reported as AVI_ERR_OPEN.
    int fd = filename ? open(filename, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        AVI_errno = AVI_ERR_OPEN;
        return nullptr;
    }
    return AVI_open_fd(fd, getIndex);
}

long AVI_video_frames(avi_t *AVI) { return readable(AVI) ? AVI->video_frames : -1; }
int AVI_video_width(avi_t *AVI) { return readable(AVI) ? (int)AVI->width : -1; }
int AVI_video_height(avi_t *AVI) { return readable(AVI) ? (int)AVI->height : -1; }
double AVI_frame_rate(avi_t *AVI) { return readable(AVI) ? AVI->fps : -1; }
char *AVI_video_compressor(avi_t *AVI) { return readable(AVI) ? AVI->compressor : nullptr; }
long AVI_max_video_chunk(avi_t *AVI) { return readable(AVI) ? AVI->max_len : -1; }
int AVI_audio_tracks(avi_t *AVI) { return readable(AVI) ? AVI->anum : -1; }
// The audio getters report the track chosen by aptr.
int AVI_audio_channels(avi_t *AVI) { return readable(AVI) ? (int)AVI->track[AVI->aptr].a_chans : -1; }
long AVI_audio_mp3rate(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].mp3rate : -1; }
int AVI_audio_bits(avi_t *AVI) { return readable(AVI) ? (int)AVI->track[AVI->aptr].a_bits : -1; }
int AVI_audio_format(avi_t *AVI) { return readable(AVI) ? (int)AVI->track[AVI->aptr].a_fmt : -1; }
long AVI_audio_rate(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].a_rate : -1; }
long AVI_audio_bytes(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].audio_bytes : -1; }
long AVI_audio_chunks(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].audio_chunks : -1; }
int64_t AVI_audio_codech_offset(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].a_codech_off : -1; }
int64_t AVI_audio_codecf_offset(avi_t *AVI) { return readable(AVI) ? AVI->track[AVI->aptr].a_codecf_off : -1; }
int64_t AVI_video_codech_offset(avi_t *AVI) { return readable(AVI) ? AVI->v_codech_off : -1; }
int64_t AVI_video_codecf_offset(avi_t *AVI) { return readable(AVI) ? AVI->v_codecf_off : -1; }

long AVI_frame_size(avi_t *AVI, long frame)
{
    if (!readable(AVI) || !hasIndex(AVI)) return -1;
    // A frame number outside the index gives 0, not -1, and AVI_errno stays unchanged.
    if (frame < 0 || (size_t)frame >= AVI->video_index.size()) return 0;
    return (long)AVI->video_index[frame].len;
}

long AVI_get_video_position(avi_t *AVI, long frame)
{
    if (!readable(AVI) || !hasIndex(AVI)) return -1;
    if (frame < 0 || (size_t)frame >= AVI->video_index.size()) return 0;
    return (long)AVI->video_index[frame].pos;
}

int AVI_seek_start(avi_t *AVI)
{
    if (!readable(AVI)) return -1;
    AVI->read_pos = AVI->movi_start;
    AVI->video_pos = 0;
    return 0;
}

int AVI_set_video_position(avi_t *AVI, long frame)
{
    if (!readable(AVI) || !hasIndex(AVI)) return -1;
    // A negative frame becomes 0. A frame past the end is accepted, and AVI_read_frame then
    // returns -1.
    AVI->video_pos = frame < 0 ? 0 : frame;
    return 0;
}

long AVI_read_frame(avi_t *AVI, char *vidbuf, long max, int *keyframe)
{
    if (!readable(AVI) || !hasIndex(AVI)) return -1;
    // Reading past the last frame returns -1 without setting AVI_errno.
    if (AVI->video_pos < 0 || (size_t)AVI->video_pos >= AVI->video_index.size()) return -1;
    const video_index_entry &e = AVI->video_index[AVI->video_pos];
    // A frame larger than max is refused and video_pos stays put, so the caller can retry with a
    // bigger buffer.
    if (e.len > max || (e.len > 0 && vidbuf == nullptr)) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    if (!readAt(AVI->fdes, e.pos, vidbuf, (size_t)e.len)) {
        AVI_errno = AVI_ERR_READ;
        return -1;
    }
    if (keyframe) *keyframe = e.key ? 1 : 0;
    AVI->video_pos++;
    return (long)e.len;
}

int AVI_set_audio_position(avi_t *AVI, long byte)
{
    if (!readable(AVI)) return -1;
    track_t &t = AVI->track[AVI->aptr];
    if (byte < 0) byte = 0;
    size_t n = 0;
    while (n + 1 < t.audio_index.size() && t.audio_index[n + 1].tot <= byte) ++n;
    t.audio_posc = (long)n;
    // On an empty index the position becomes chunk 0, offset 0, and reads return nothing.
    t.audio_posb = n < t.audio_index.size() ? byte - (long)t.audio_index[n].tot : 0;
    if (n < t.audio_index.size() && t.audio_posb > t.audio_index[n].len)
        t.audio_posb = (long)t.audio_index[n].len;  // past the end: nothing left to read
    return 0;
}

long AVI_read_audio(avi_t *AVI, char *audbuf, long bytes)
{
    if (!readable(AVI)) return -1;
    if (bytes < 0 || (bytes > 0 && audbuf == nullptr)) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    track_t &t = AVI->track[AVI->aptr];
    long done = 0;
    // Reads cross chunk boundaries until the request is filled or the track runs out, so a short
    // count means the end of the track.
    while (done < bytes && (size_t)t.audio_posc < t.audio_index.size()) {
        const audio_index_entry &e = t.audio_index[t.audio_posc];
        long left = (long)e.len - t.audio_posb;
        // Exhausted chunks, including clamped positions and zero-length chunks, are stepped over.
        if (left <= 0) {
            t.audio_posc++;
            t.audio_posb = 0;
            continue;
        }
        long take = left < bytes - done ? left : bytes - done;
        if (!readAt(AVI->fdes, e.pos + t.audio_posb, audbuf + done, (size_t)take)) {
            AVI_errno = AVI_ERR_READ;
            return -1;
        }
        done += take;
        t.audio_posb += take;
    }
    return done;
}

long AVI_read_audio_chunk(avi_t *AVI, char *audbuf, long max)
{
    if (!readable(AVI)) return -1;
    track_t &t = AVI->track[AVI->aptr];
    // Past the last chunk this returns 0 and consumes nothing.
    if ((size_t)t.audio_posc >= t.audio_index.size()) return 0;
    const audio_index_entry &e = t.audio_index[t.audio_posc];
    long left = (long)e.len - t.audio_posb;
    // A remainder larger than max is refused and the position is kept.
    if (left > max || (left > 0 && audbuf == nullptr)) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    if (left > 0 && !readAt(AVI->fdes, e.pos + t.audio_posb, audbuf, (size_t)left)) {
        AVI_errno = AVI_ERR_READ;
        return -1;
    }
    // The next call starts at the beginning of the following chunk.
    t.audio_posc++;
    t.audio_posb = 0;
    return left;
}

long AVI_audio_size(avi_t *AVI, long chunk)
{
    if (!readable(AVI)) return -1;
    track_t &t = AVI->track[AVI->aptr];
    if (chunk < 0 || (size_t)chunk >= t.audio_index.size()) return 0;
    return (long)t.audio_index[chunk].len;
}

int AVI_read_data(avi_t *AVI, char *vidbuf, long max_vidbuf, char *audbuf, long max_audbuf, long *len)
{
    if (!readable(AVI)) return -1;
    uint8_t h[12];
    for (;;) {
        int64_t pos = AVI->read_pos;
        // End of file or a failed header read ends the walk with 0.
        if (pos + 8 > AVI->file_size || !readAt(AVI->fdes, pos, h, 8)) return 0;
        uint32_t clen = load_le32(h + 4);
        if (memcmp(h, "LIST", 4) == 0) {
            // Only the LIST header is skipped, so the chunks inside the list are read.
            AVI->read_pos = pos + 12;
            continue;
        }
        if (memcmp(h, "idx1", 4) == 0 || !chunkFits(AVI, pos, clen)) return 0;
        const char *id = reinterpret_cast<const char *>(h);
        bool video = memcmp(id, AVI->video_tag, 3) == 0;
        // Audio chunks count only for the current track. Other tracks' chunks and unknown chunks
        // are skipped.
        bool audio = !video && AVI->anum > 0 && memcmp(id, AVI->track[AVI->aptr].audio_tag, 3) == 0;
        if (!video && !audio) {
            AVI->read_pos = pos + 8 + clen + (clen & 1);
            continue;
        }
        char *buf = video ? vidbuf : audbuf;
        long cap = video ? max_vidbuf : max_audbuf;
        // A chunk too large for its buffer is refused with read_pos unchanged, so the same chunk
        // comes back on the next call.
        if ((long)clen > cap || (clen > 0 && buf == nullptr)) {
            AVI_errno = AVI_ERR_OTHER;
            return -1;
        }
        if (clen > 0 && !readAt(AVI->fdes, pos + 8, buf, clen)) {
            AVI_errno = AVI_ERR_READ;
            return -1;
        }
        if (len) *len = (long)clen;
        // The position moves past the data and its pad byte.
        AVI->read_pos = pos + 8 + clen + (clen & 1);
        return video ? 1 : 2;
    }
}
