#ifndef MIRELO_FRAME_INFO_H
#define MIRELO_FRAME_INFO_H

// The 16-byte record a device sends with every video and audio frame, and
// what the service reads from it. Little-endian:
//   0 u16 codec id | 2 u8 flags | 3..4 unused | 5 u8 frame rate | 6..7 unused
//   8 u32 picture size: width in the high 16 bits, height in the low 16 bits
//  12 u32 time stamp as the device gives it

#include <cstddef>
#include <cstdint>

namespace devwire {

constexpr uint16_t MEDIA_CODEC_VIDEO_MPEG4 = 76;
constexpr uint16_t MEDIA_CODEC_VIDEO_H263 = 77;
constexpr uint16_t MEDIA_CODEC_VIDEO_H264 = 78;
constexpr uint16_t MEDIA_CODEC_VIDEO_MJPEG = 79;
constexpr uint16_t MEDIA_CODEC_AUDIO_AAC = 136;
constexpr uint16_t MEDIA_CODEC_AUDIO_G711U = 137;
constexpr uint16_t MEDIA_CODEC_AUDIO_G711A = 138;
constexpr uint16_t MEDIA_CODEC_AUDIO_ADPCM = 139;
constexpr uint16_t MEDIA_CODEC_AUDIO_PCM = 140;
constexpr uint16_t MEDIA_CODEC_AUDIO_SPEEX = 141;
constexpr uint16_t MEDIA_CODEC_AUDIO_MP3 = 142;
constexpr uint16_t MEDIA_CODEC_AUDIO_G726 = 143;

// Frame types of the hand-over to the stream owners.
constexpr int kFrameTypeAudio = 0;
constexpr int kFrameTypeKeyVideo = 1;
constexpr int kFrameTypeVideo = 2;
constexpr int kFrameTypePlayEnd = 4;

struct SFrameInfo {
    uint16_t codecId = 0;
    uint8_t flags = 0;
    uint8_t frameRate = 0;
    uint32_t pictureSize = 0;  // "reserve2" in the log texts
    uint32_t timestamp = 0;

    int width() const { return static_cast<int>(pictureSize >> 16); }
    int height() const { return static_cast<int>(pictureSize & 0xFFFF); }
};
constexpr size_t kFrameInfoSize = 16;

int encode(uint8_t *buf, size_t size, const SFrameInfo &m);
int decode(const uint8_t *data, size_t size, SFrameInfo &m);

// "MPEG4", "H263", "H264", "MJPEG"; null for any other id (frame not passed on).
const char *VideoCodecName(uint16_t codecId);

// "AAC", "G711U", "G711A" (live) or "G711" (playback), "ADPCM", "PCM",
// "SPEEX", "MP3", "G726"; null for any other id (frame not passed on).
const char *AudioCodecName(uint16_t codecId, bool playback);

// Video: any non-zero flags mark a key frame.
int VideoFrameType(uint8_t flags);

// Audio flags: bits 2-7 sample-rate index (0..8 -> 8000, 11000, 12000, 16000,
// 22000, 24000, 32000, 44000, 48000; a larger index is the rate itself),
// bit 1 16-bit samples (else 8), bit 0 two channels (else one).
int AudioSampleRate(uint8_t flags);
int AudioSampleBits(uint8_t flags);
int AudioChannels(uint8_t flags);

}  // namespace devwire

#endif
