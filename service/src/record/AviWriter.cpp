// Writing AVI files: chunks appended one per frame, the index kept in memory
// and written at close, the header area rewritten only when the streams are
// declared and at close.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "AviFile.h"
#include "AviHeader.h"
#include "byte_io.h"
#include "CLog.h"

// The index is written from memory as it stands, and the file is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "AVI index entries are stored in host order");

namespace {

// When the index vector is full it grows by this many 16-byte entries at a time, rather than by
// the vector's own growth step.
constexpr size_t kIndexGrowth = 4096;
// The size checks count the data end, the 8-byte idx1 header and 16 bytes per index entry against
// this limit.
constexpr uint64_t kSizeLimit = 0xFEFFF800u;  // file and index must stay below

// Writes every byte of the pieces at `offset`, resuming after short writes.
bool writeAllAt(int fd, int64_t offset, iovec *iov, int count)
{
    // pwritev may write fewer bytes than asked. Fully written pieces are dropped and the partly
    // written one is advanced, so the caller's iovec array is modified. A zero-byte write returns
    // false rather than looping forever. Example: pieces of 8 and 5 bytes with n = 10 drop the
    // first piece and leave the second starting 2 bytes in, with 3 bytes left.
    while (count > 0) {
        ssize_t n = pwritev(fd, iov, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += n;
        while (count > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return true;
}

bool writeAllAt(int fd, int64_t offset, const void *data, size_t len)
{
    // iovec has no const base, and pwritev only reads from it.
    iovec v{const_cast<void *>(data), len};
    return writeAllAt(fd, offset, &v, 1);
}

// A null handle sets AVI_ERR_OTHER and a read-mode handle sets AVI_ERR_NOT_PERM; both return
// false.
bool writable(avi_t *AVI)
{
    if (AVI == nullptr) {
        AVI_errno = AVI_ERR_OTHER;
        return false;
    }
    if (AVI->mode == AVI_MODE_READ) {
        AVI_errno = AVI_ERR_NOT_PERM;
        return false;
    }
    return true;
}

// Builds the whole header area in memory and overwrites the start of the file with it. Before
// close, indexBytes is -1, and it is also -1 when the index could not be written.
int writeHeader(avi_t *AVI, bool final, int64_t indexBytes)
{
    uint8_t hdr[AVI_HEADER_BYTES];
    if (AviBuildHeader(AVI, hdr, final, indexBytes) != 0) {
        ConsoleError("AVI_close_output_file: # of header bytes too small\n");
        AVI_errno = AVI_ERR_CLOSE;
        return -1;
    }
    if (!writeAllAt(AVI->fdes, 0, hdr, sizeof hdr)) {
        AVI_errno = AVI_ERR_CLOSE;
        return -1;
    }
    return 0;
}

int addIndexEntry(avi_t *AVI, const char *id, uint32_t flags, int64_t pos, int64_t len)
{
    try {
        // Growing only when full keeps push_back from reallocating on its own. On bad_alloc
        // nothing is added and the function returns -1.
        if (AVI->idx.size() == AVI->idx.capacity()) AVI->idx.reserve(AVI->idx.capacity() + kIndexGrowth);
        avi_index_entry e;
        memcpy(e.id, id, 4);
        e.flags = flags;
        // Offsets and lengths are stored in 32 bits. The size checks in appendChunk and
        // AVI_append_audio keep them below kSizeLimit.
        e.pos = (uint32_t)pos;
        e.len = (uint32_t)len;
        AVI->idx.push_back(e);
    } catch (const std::bad_alloc &) {
        AVI_errno = AVI_ERR_NO_MEM;
        return -1;
    }
    if (len > AVI->max_len) AVI->max_len = (long)len;
    return 0;
}

// Header, data and a pad byte after odd data, at the end of the data.
int appendChunk(avi_t *AVI, const char *id, const char *data, long length, uint32_t flags)
{
    // A null data pointer is accepted only for a zero-length chunk, which writes just the 8-byte
    // header.
    if (length < 0 || (length > 0 && data == nullptr)) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    // Example: a length of 5 gives 6, so the next chunk starts at an even distance from this one.
    const uint64_t padded = (uint64_t)length + (length & 1);
    // The new entry is counted as well: pos + 8 + padded + 8 + 16 × (entries + 1) must stay below
    // the limit. Otherwise nothing is written.
    if ((uint64_t)AVI->pos + 8 + padded + 8 + 16 * (AVI->idx.size() + 1) >= kSizeLimit) {
        AVI_errno = AVI_ERR_SIZELIM;
        return -1;
    }
    uint8_t head[8];
    memcpy(head, id, 4);
    cms::store_le32(head + 4, (uint32_t)length);
    static const char pad = 0;
    // The pad piece is passed only when the length is odd.
    iovec iov[3] = {{head, 8}, {const_cast<char *>(data), (size_t)length}, {const_cast<char *>(&pad), 1}};
    if (!writeAllAt(AVI->fdes, AVI->pos, iov, (length & 1) ? 3 : 2)) {
        AVI_errno = AVI_ERR_WRITE;
        return -1;
    }
    if (addIndexEntry(AVI, id, flags, AVI->pos, length) != 0)
        return -1;  // the bytes beyond the position are written over later
    // pos moves only after both the write and the index entry succeed.
    AVI->pos += 8 + (int64_t)padded;
    return 0;
}

// "01wb" for the first track up to "08wb".
void audioChunkId(const avi_t *AVI, char id[5])
{
    id[0] = '0';
    id[1] = (char)('1' + AVI->aptr);
    id[2] = 'w';
    id[3] = 'b';
    id[4] = '\0';
}

}  // namespace

// Fills the header area with zeros so the first chunk starts at AVI_HEADER_BYTES. The real header
// is written over it later. Each failure closes the descriptor, frees the handle and returns null.
avi_t *AVI_open_output_file(const char *filename)
{
    if (filename == nullptr) {
        AVI_errno = AVI_ERR_OPEN;
        return nullptr;
    }
    avi_t *AVI = new (std::nothrow) avi_t;
    if (AVI == nullptr) {
        AVI_errno = AVI_ERR_NO_MEM;
        return nullptr;
    }
    // Not truncated: the final size is set at close; callers remove an old file first.
    AVI->fdes = open(filename, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (AVI->fdes < 0) {
        AVI_errno = AVI_ERR_OPEN;
        delete AVI;
        return nullptr;
    }
    uint8_t zeros[AVI_HEADER_BYTES] = {};
    if (!writeAllAt(AVI->fdes, 0, zeros, sizeof zeros)) {
        AVI_errno = AVI_ERR_WRITE;
        close(AVI->fdes);
        delete AVI;
        return nullptr;
    }
    AVI->pos = AVI_HEADER_BYTES;
    AVI->mode = AVI_MODE_WRITE;
    return AVI;
}

// A compressor starting with "RGB" leaves the field all zeros. Otherwise at most 4 characters are
// copied into the cleared field. The header is rewritten at once.
int AVI_set_video(avi_t *AVI, int width, int height, double fps, const char *compressor)
{
    if (!writable(AVI)) return -1;
    AVI->width = width;
    AVI->height = height;
    AVI->fps = fps;
    memset(AVI->compressor, 0, sizeof AVI->compressor);
    if (compressor && strncmp(compressor, "RGB", 3) != 0) strncpy(AVI->compressor, compressor, 4);
    return writeHeader(AVI, false, -1);
}

int AVI_set_audio(avi_t *AVI, int channels, long rate, int bits, int format, long mp3rate)
{
    if (!writable(AVI)) return -1;
    if (AVI->anum >= AVI_MAX_TRACKS) {
        ConsoleError("error - only %d audio tracks supported\n", AVI_MAX_TRACKS);
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    // Each call adds a track and makes it current. Example: with anum 0, aptr becomes 0 and anum
    // becomes 1.
    AVI->aptr = AVI->anum++;
    track_t &t = AVI->track[AVI->aptr];
    t.a_chans = channels;
    t.a_rate = rate;
    t.a_bits = bits;
    t.a_fmt = format;
    t.mp3rate = mp3rate;
    return writeHeader(AVI, false, -1);
}

int AVI_write_frame(avi_t *AVI, const char *data, long bytes, int keyframe)
{
    if (!writable(AVI)) return -1;
    // The start is taken before appendChunk moves pos. AVI_dup_frame reuses last_pos and last_len.
    int64_t at = AVI->pos;
    if (appendChunk(AVI, "00db", data, bytes, keyframe ? AVI_KEY_FRAME : 0) != 0) return -1;
    AVI->last_pos = at;
    AVI->last_len = bytes;
    AVI->video_frames++;
    return 0;
}

int AVI_dup_frame(avi_t *AVI)
{
    if (!writable(AVI)) return -1;
    // Chunks start at AVI_HEADER_BYTES or later, so a zero position stands for no frame yet. This
    // case returns success without counting a frame.
    if (AVI->last_pos == 0) return 0;  // no frame to repeat yet
    // No bytes are written. The new entry points at the earlier chunk and is flagged as a key
    // frame, whatever that chunk's own flag was.
    if (addIndexEntry(AVI, "00db", AVI_KEY_FRAME, AVI->last_pos, AVI->last_len) != 0) return -1;
    AVI->video_frames++;
    AVI->must_use_index = 1;
    return 0;
}

int AVI_write_audio(avi_t *AVI, const char *data, long bytes)
{
    if (!writable(AVI)) return -1;
    char id[5];
    audioChunkId(AVI, id);
    if (appendChunk(AVI, id, data, bytes, 0) != 0) return -1;
    // Counts payload bytes only, without chunk headers or pad bytes.
    AVI->track[AVI->aptr].audio_bytes += bytes;
    return 0;
}

int AVI_append_audio(avi_t *AVI, const char *data, long bytes)
{
    if (!writable(AVI)) return -1;
    // An empty index means there is no chunk to grow.
    if (bytes < 0 || (bytes > 0 && data == nullptr) || AVI->idx.empty()) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    avi_index_entry &last = AVI->idx.back();
    const int64_t oldLen = last.len;
    // Only the chunk that ends the data can grow; after AVI_dup_frame the
    // last entry points further back, and growing that would overwrite
    // the chunks behind it.
    if ((int64_t)last.pos + 8 + oldLen + (oldLen & 1) != AVI->pos) {
        AVI_errno = AVI_ERR_OTHER;
        return -1;
    }
    // The entry count does not change here, so the check uses idx.size() without adding one. The
    // new length must also fit the 32-bit length field.
    const int64_t newLen = oldLen + bytes;
    if ((uint64_t)last.pos + 8 + newLen + (newLen & 1) + 8 + 16 * AVI->idx.size() >= kSizeLimit ||
        newLen > 0xFFFFFFFFll) {
        AVI_errno = AVI_ERR_SIZELIM;
        return -1;
    }
    static const char pad = 0;
    iovec iov[2] = {{const_cast<char *>(data), (size_t)bytes}, {const_cast<char *>(&pad), 1}};
    // The new bytes start right after the old data, over the old pad byte. Example: oldLen 5 and 4
    // new bytes give newLen 9. The data goes at chunk start + 13, and a pad byte follows at + 17.
    if (!writeAllAt(AVI->fdes, (int64_t)last.pos + 8 + oldLen, iov, (newLen & 1) ? 2 : 1)) {
        AVI_errno = AVI_ERR_WRITE;
        return -1;
    }
    uint8_t lenField[4];
    cms::store_le32(lenField, (uint32_t)newLen);
    // The length field is updated only after the data is written.
    if (!writeAllAt(AVI->fdes, (int64_t)last.pos + 4, lenField, 4)) {
        AVI_errno = AVI_ERR_WRITE;
        return -1;
    }
    last.len = (uint32_t)newLen;
    if (newLen > AVI->max_len) AVI->max_len = (long)newLen;
    AVI->pos = (int64_t)last.pos + 8 + newLen + (newLen & 1);
    AVI->track[AVI->aptr].audio_bytes += bytes;
    return 0;
}

// Adds the index that close would write to the current data end. Example: pos 5000 with 10 entries
// gives 5000 + 8 + 160 = 5168.
long AVI_bytes_written(avi_t *AVI)
{
    if (AVI == nullptr || AVI->mode == AVI_MODE_READ) return 0;
    return (long)(AVI->pos + 8 + 16 * (int64_t)AVI->idx.size());
}

long AVI_bytes_remain(avi_t *AVI)
{
    if (AVI == nullptr || AVI->mode == AVI_MODE_READ) return 0;
    return (long)AVI_MAX_LEN - AVI_bytes_written(AVI);
}

uint64_t AVI_max_size() { return AVI_MAX_LEN; }

int AVI_set_audio_track(avi_t *AVI, int track)
{
    // Only a track already declared can be chosen. This returns -1 without setting AVI_errno.
    if (AVI == nullptr || track < 0 || track >= AVI->anum) return -1;
    AVI->aptr = track;
    return 0;
}

int AVI_get_audio_track(avi_t *AVI) { return AVI ? AVI->aptr : -1; }

int AVI_set_audio_bitrate(avi_t *AVI, long bitrate)
{
    if (!writable(AVI)) return -1;
    AVI->track[AVI->aptr].mp3rate = bitrate;
    return 0;
}

namespace {

// Writes the idx1 chunk at the data end, then the final header, then cuts the file to its end. The
// cut removes bytes left from an older file or from a chunk whose index entry failed. Each step
// runs even after an earlier one fails, and any failure returns -1.
int finishOutput(avi_t *AVI)
{
    int result = 0;
    // The index goes behind the data; the header's movi size ends before it.
    const size_t n = AVI->idx.size();
    uint8_t head[8];
    memcpy(head, "idx1", 4);
    cms::store_le32(head + 4, (uint32_t)(16 * n));
    iovec iov[2] = {{head, 8}, {AVI->idx.data(), 16 * n}};
    int64_t indexBytes = 8 + 16 * (int64_t)n;
    // With no entries only the 8-byte idx1 header is written.
    if (!writeAllAt(AVI->fdes, AVI->pos, iov, n ? 2 : 1)) {
        AVI_errno = AVI_ERR_WRITE_INDEX;
        indexBytes = -1;
        result = -1;
    }
    if (writeHeader(AVI, true, indexBytes) != 0) result = -1;
    // If the index write failed, the file is cut at the data end, dropping any partial index.
    const int64_t end = AVI->pos + (indexBytes > 0 ? indexBytes : 0);
    if (ftruncate(AVI->fdes, end) != 0) {
        AVI_errno = AVI_ERR_CLOSE;
        result = -1;
    }
    return result;
}

}  // namespace

// The handle is freed in every case, so it must not be used after this call even when it returns
// -1.
int AVI_close(avi_t *AVI)
{
    if (AVI == nullptr) return -1;
    int result = 0;
    if (AVI->mode == AVI_MODE_WRITE) result = finishOutput(AVI);
    if (close(AVI->fdes) != 0 && result == 0) {
        AVI_errno = AVI_ERR_CLOSE;
        result = -1;
    }
    delete AVI;
    return result;
}
