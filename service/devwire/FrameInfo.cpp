/*
 * Reads and writes the 16-byte record that accompanies each media frame, and turns its codec id
 * and flags into the names, frame types and audio parameters used when frames are handed on.
 * encode and decode both go through the layout below, which places each field at its byte offset.
 * The helpers are independent lookups over the decoded codecId and flags.
 */
#include "FrameInfo.h"
#include "field_walk.h"

namespace devwire {

CMS_LAYOUT(SFrameInfo, m)
{
    // One layout body serves both directions; bytes 3-4 and 6-7 are not named here.
    io.u16(0, m.codecId);
    io.u8(2, m.flags);
    io.u8(5, m.frameRate);
    io.u32(8, m.pictureSize);
    io.u32(12, m.timestamp);
}

int encode(uint8_t *buf, size_t size, const SFrameInfo &m)
{
    return cms::walk::EncodeFixed(buf, size, m, kFrameInfoSize);
}
int decode(const uint8_t *data, size_t size, SFrameInfo &m)
{
    return cms::walk::DecodeFixed(data, size, m, kFrameInfoSize);
}

const char *VideoCodecName(uint16_t codecId)
{
    switch (codecId) {
    case MEDIA_CODEC_VIDEO_MPEG4: return "MPEG4";
    case MEDIA_CODEC_VIDEO_H263: return "H263";
    case MEDIA_CODEC_VIDEO_H264: return "H264";
    case MEDIA_CODEC_VIDEO_MJPEG: return "MJPEG";
    default: return nullptr;
    }
}

const char *AudioCodecName(uint16_t codecId, bool playback)
{
    switch (codecId) {
    case MEDIA_CODEC_AUDIO_AAC: return "AAC";
    case MEDIA_CODEC_AUDIO_G711U: return "G711U";
    case MEDIA_CODEC_AUDIO_G711A: return playback ? "G711" : "G711A";
    case MEDIA_CODEC_AUDIO_ADPCM: return "ADPCM";
    case MEDIA_CODEC_AUDIO_PCM: return "PCM";
    case MEDIA_CODEC_AUDIO_SPEEX: return "SPEEX";
    case MEDIA_CODEC_AUDIO_MP3: return "MP3";
    case MEDIA_CODEC_AUDIO_G726: return "G726";
    default: return nullptr;
    }
}

int VideoFrameType(uint8_t flags) { return flags ? kFrameTypeKeyVideo : kFrameTypeVideo; }

int AudioSampleRate(uint8_t flags)
{
    // The devices' own table: 11000, 22000 and 44000, not the usual 11025...
    static const int kRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    // Bits 2-7 form the index. For example, flags 0x1F gives index 7, which maps to 44000; bit 1
    // (16-bit) and bit 0 (two channels) are also set, for the other helpers.
    int index = flags >> 2;
    return index < static_cast<int>(sizeof kRates / sizeof kRates[0]) ? kRates[index] : index;
}

int AudioSampleBits(uint8_t flags) { return (flags & 0x02) ? 16 : 8; }

int AudioChannels(uint8_t flags) { return (flags & 0x01) ? 2 : 1; }

}  // namespace devwire
