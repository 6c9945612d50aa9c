#ifndef SONVIX_CODEC_IDS_H
#define SONVIX_CODEC_IDS_H
// Codec and pixel-format numbers that cross the sonvix interface are those of
// FFmpeg 3.x (libavcodec 57, libavutil 55). The installed FFmpeg numbers its
// enums differently (H.264 is 27 in 5.1, 28 in 3.x), so every number is
// translated here, by enum name, never by arithmetic.
#include <cstdint>  // before FFmpeg: its C++ check wants UINT64_C

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

namespace sonvix {

enum LegacyCodec : int {
    kLegacyCodecNone = 0,
    kLegacyMpeg1Video = 1,
    kLegacyMpeg2Video = 2,
    kLegacyH261 = 4,
    kLegacyH263 = 5,
    kLegacyMjpeg = 8,
    kLegacyMpeg4 = 13,
    kLegacyRawVideo = 14,
    kLegacyH263p = 20,
    kLegacyFlv1 = 22,
    kLegacyH264 = 28,
    kLegacyVp8 = 140,
    kLegacyVp9 = 168,
    kLegacyHevc = 174,
    kLegacyPcmS16le = 65536,
    kLegacyPcmMulaw = 65542,
    kLegacyPcmAlaw = 65543,
    kLegacyAdpcmG726 = 69643,
    kLegacyMp2 = 86016,
    kLegacyMp3 = 86017,
    kLegacyAac = 86018,
    kLegacyAc3 = 86019,
    kLegacyVorbis = 86021,
    kLegacyFlac = 86028,
};

enum LegacyPixFmt : int {
    kLegacyYuv420p = 0,
    kLegacyRgb24 = 2,
    kLegacyBgr24 = 3,
    kLegacyUyvy422 = 17,
    kLegacyRgba = 28,
    kLegacyBgra = 30,
    kLegacyRgb565le = 44,
};

// AV_CODEC_ID_NONE for 0 and for every number not in the table.
AVCodecID codec_from_legacy(int legacy);
// The legacy number of an installed id, or -1 when it has none here.
int codec_to_legacy(AVCodecID id);
// AV_PIX_FMT_NONE for numbers not in the table.
AVPixelFormat pixfmt_from_legacy(int legacy);
// -1 when the format has no legacy number here.
int pixfmt_to_legacy(AVPixelFormat fmt);

}  // namespace sonvix

#endif
