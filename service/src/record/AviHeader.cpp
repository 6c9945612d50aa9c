/*
 * Builds the 2048-byte header block of a written AVI file: the main header, one video stream list,
 * one list per audio track, an optional INFO list, JUNK filler and the movi list header. The
 * fields are written in order through HeaderWriter, a cursor over the caller's buffer. Writes past
 * 2048 bytes are dropped, but the cursor still advances, so the final position check reports any
 * overflow. The hdrl size is only known once the streams are written, so it is written as 0 and
 * patched afterwards.
 */
#include "AviHeader.h"

#include "byte_io.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kProvisionalSize = 0xFEFFF003u;  // RIFF and movi size of an open file

class HeaderWriter {
public:
    explicit HeaderWriter(uint8_t *buf) : m_buf(buf) {}
    void fourcc(const char *s) { put(s, 4); }
    void u32(uint32_t v)
    {
        uint8_t b[4];
        cms::store_le32(b, v);
        put(b, 4);
    }
    void u16(uint16_t v)
    {
        uint8_t b[2];
        cms::store_le16(b, v);
        put(b, 2);
    }
    void zero(int n)
    {
        // Like put, this skips bytes that would land past AVI_HEADER_BYTES but still moves the
        // cursor, so AviBuildHeader's final at() check sees the overflow.
        if (m_at + n <= AVI_HEADER_BYTES) memset(m_buf + m_at, 0, n);
        m_at += n;
    }
    int at() const { return m_at; }
    // This writes at an earlier offset and then restores the cursor. AviBuildHeader uses it for
    // the hdrl size, which is known only after the stream lists are written.
    void patch(int offset, uint32_t v)
    {
        int keep = m_at;
        m_at = offset;
        u32(v);
        m_at = keep;
    }

private:
    void put(const void *p, int n)
    {
        if (m_at + n <= AVI_HEADER_BYTES) memcpy(m_buf + m_at, p, n);
        m_at += n;
    }
    uint8_t *m_buf;
    int m_at = 0;
};

// Zero and negative inputs give 0. Other values round half away from zero, so 40000.5 gives 40001.
uint32_t roundedU32(double v) { return v <= 0 ? 0 : (uint32_t)std::lround(v); }

}  // namespace

long AviSampleSize(const track_t &t)
{
    // For 16-bit stereo this is (16 + 7) / 8 = 2, times 2 channels = 4. For 8-bit mono it is 1,
    // which is raised to the minimum of 4.
    long s = ((t.a_bits + 7) / 8) * t.a_chans;
    return s < 4 ? 4 : s;
}

int AviBuildHeader(const avi_t *AVI, uint8_t *hdr, bool final, int64_t indexBytes)
{
    memset(hdr, 0, AVI_HEADER_BYTES);
    HeaderWriter w(hdr);
    // Index bytes count only in the final header, and only when an index was written (indexBytes
    // not negative).
    const bool hasIndex = final && indexBytes >= 0;
    const uint32_t frames = final ? (uint32_t)AVI->video_frames : 0;
    // Below 0.001 fps, the frame time and the video rate are written as 0 instead of dividing by a
    // near-zero rate.
    const bool slow = AVI->fps < 0.001;

    w.fourcc("RIFF");
    // The RIFF size leaves out the 8 bytes of its own id and size. For example, pos 10048 with
    // 1600 index bytes gives 10048 + 1600 - 8 = 11640.
    w.u32(final ? (uint32_t)(AVI->pos + (hasIndex ? indexBytes : 0) - 8) : kProvisionalSize);
    w.fourcc("AVI ");
    w.fourcc("LIST");
    const int hdrlSizeAt = w.at();
    w.u32(0);  // patched below
    const int hdrlStart = w.at();
    w.fourcc("hdrl");

    uint32_t flags = AVIF_ISINTERLEAVED;
    // The provisional header also claims an index, even though no idx1 has been written yet.
    if (hasIndex || !final) flags |= AVIF_HASINDEX;
    if (AVI->must_use_index) flags |= AVIF_MUSTUSEINDEX;
    w.fourcc("avih");
    w.u32(56);
    w.u32(slow ? 0 : roundedU32(1000000.0 / AVI->fps));
    w.u32(0);  // max bytes per second
    w.u32(0);  // padding granularity
    w.u32(flags);
    w.u32(frames);
    w.u32(0);  // initial frames
    // The stream count is the audio tracks plus the one video stream.
    w.u32((uint32_t)AVI->anum + 1);
    w.u32(0);  // suggested buffer size
    w.u32((uint32_t)AVI->width);
    w.u32((uint32_t)AVI->height);
    w.zero(16);

    // Video stream.
    w.fourcc("LIST");
    w.u32(116);
    w.fourcc("strl");
    w.fourcc("strh");
    w.u32(56);
    w.fourcc("vids");
    w.fourcc(AVI->compressor);
    w.zero(12);
    w.u32(1000000);
    // This rate is read against the scale of 1000000 written just before, so 25 fps is stored as
    // 25000000.
    w.u32(slow ? 0 : roundedU32(AVI->fps * 1000000.0));
    w.u32(0);
    w.u32(frames);
    w.u32(0);
    w.u32(0xFFFFFFFFu);
    w.zero(12);
    w.fourcc("strf");
    w.u32(40);
    w.u32(40);
    w.u32((uint32_t)AVI->width);
    w.u32((uint32_t)AVI->height);
    w.u16(1);
    w.u16(24);
    w.fourcc(AVI->compressor);
    w.u32((uint32_t)(AVI->width * AVI->height * 3));
    w.zero(16);

    // At most AVI_MAX_TRACKS track lists are written, even if anum were larger.
    for (int j = 0; j < AVI->anum && j < AVI_MAX_TRACKS; ++j) {
        const track_t &t = AVI->track[j];
        const long s = AviSampleSize(t);
        // mp3rate is in kbit/s, so 128 becomes 128 * 1000 / 8 = 16000 bytes per second.
        const uint32_t bytesPerSecond = (uint32_t)(t.mp3rate * 1000 / 8);
        w.fourcc("LIST");
        w.u32(92);
        w.fourcc("strl");
        w.fourcc("strh");
        w.u32(56);
        w.fourcc("auds");
        w.zero(16);
        w.u32((uint32_t)(s / 4));
        w.u32(bytesPerSecond);
        w.u32(0);
        // This length is in units of S / 4. With S = 4 and 4000 audio bytes, 4 * 4000 / 4 = 4000.
        w.u32((uint32_t)(4 * t.audio_bytes / s));
        w.u32(0);
        w.u32(0xFFFFFFFFu);
        w.u32((uint32_t)(s / 4));
        w.zero(8);
        w.fourcc("strf");
        w.u32(16);
        w.u16((uint16_t)t.a_fmt);
        w.u16((uint16_t)t.a_chans);
        w.u32((uint32_t)t.a_rate);
        w.u32(bytesPerSecond);
        w.u16((uint16_t)(s / 4));
        w.u16((uint16_t)t.a_bits);
    }
    // The hdrl size counts from the "hdrl" FourCC at offset 20 to the end of the last stream list.
    // With video and one audio track that end is 312, so the size is 292.
    w.patch(hdrlSizeAt, (uint32_t)(w.at() - hdrlStart));

    if (final) {
        w.fourcc("LIST");
        w.u32(76);
        w.fourcc("INFO");
        w.fourcc("ISFT");
        w.u32(64);
        w.zero(64);
    }

    // The JUNK data is sized so that it ends at 2036, where the movi LIST header goes: its 8-byte
    // header sits at at(), followed by 2028 - at() bytes. In a final header with one audio track,
    // at() is 396 and the filler is 1632 bytes.
    const int junk = 2028 - w.at();
    if (junk < 1) return -1;  // "AVI_close_output_file: # of header bytes too small"
    w.fourcc("JUNK");
    w.u32((uint32_t)junk);
    w.zero(junk);

    w.fourcc("LIST");
    // The movi size counts from the "movi" FourCC at 2044 up to pos, so the index after pos is not
    // included.
    w.u32(final ? (uint32_t)(AVI->pos - 2044) : kProvisionalSize);
    w.fourcc("movi");
    // This is -1 whenever the stream lists pushed the cursor past 2048. Writes beyond that point
    // were dropped.
    return w.at() == AVI_HEADER_BYTES ? 0 : -1;
}
