/*
 * Translates the legacy codec and pixel-format numbers to the installed FFmpeg enums and back,
 * using a linear search over two constant tables. The static asserts make the build fail when the
 * installed enum values differ from the pinned ones.
 */
#include "codec_ids.h"

#include <cstddef>

namespace sonvix {

// The table below is written by name, so it stays right when FFmpeg renumbers
// its enums. These asserts pin the values of the FFmpeg we were built and
// tested against: if an upgrade moves them, the build stops here so the table
// (and the codecs it names) gets reviewed rather than silently drifting.
static_assert(AV_CODEC_ID_MPEG1VIDEO == 1 && AV_CODEC_ID_MPEG2VIDEO == 2, "FFmpeg codec enum moved");
static_assert(AV_CODEC_ID_H263 == 4 && AV_CODEC_ID_MJPEG == 7, "FFmpeg codec enum moved");
static_assert(AV_CODEC_ID_MPEG4 == 12 && AV_CODEC_ID_RAWVIDEO == 13, "FFmpeg codec enum moved");
static_assert(AV_CODEC_ID_H264 == 27 && AV_CODEC_ID_HEVC == 173, "FFmpeg codec enum moved");
static_assert(AV_CODEC_ID_PCM_S16LE == 0x10000 && AV_CODEC_ID_PCM_MULAW == 0x10006 && AV_CODEC_ID_PCM_ALAW == 0x10007,
              "FFmpeg codec enum moved");
static_assert(AV_CODEC_ID_MP2 == 0x15000 && AV_CODEC_ID_MP3 == 0x15001 && AV_CODEC_ID_AAC == 0x15002,
              "FFmpeg codec enum moved");
static_assert(AV_PIX_FMT_YUV420P == 0 && AV_PIX_FMT_RGB24 == 2 && AV_PIX_FMT_BGR24 == 3, "FFmpeg pixfmt moved");
static_assert(AV_PIX_FMT_UYVY422 == 15 && AV_PIX_FMT_RGBA == 26 && AV_PIX_FMT_BGRA == 28 && AV_PIX_FMT_RGB565LE == 37,
              "FFmpeg pixfmt moved");

namespace {

// One row pairs a legacy number with the installed enum value of the same name.
struct CodecPair {
    int legacy;
    AVCodecID id;
};

// Lookups take the first matching row in either direction, so a duplicated number or id resolves
// to its earliest row.
constexpr CodecPair kCodecs[] = {
    {kLegacyMpeg1Video, AV_CODEC_ID_MPEG1VIDEO},
    {kLegacyMpeg2Video, AV_CODEC_ID_MPEG2VIDEO},
    {kLegacyH261, AV_CODEC_ID_H261},
    {kLegacyH263, AV_CODEC_ID_H263},
    {kLegacyMjpeg, AV_CODEC_ID_MJPEG},
    {kLegacyMpeg4, AV_CODEC_ID_MPEG4},
    {kLegacyRawVideo, AV_CODEC_ID_RAWVIDEO},
    {kLegacyH263p, AV_CODEC_ID_H263P},
    {kLegacyFlv1, AV_CODEC_ID_FLV1},
    {kLegacyH264, AV_CODEC_ID_H264},
    {kLegacyVp8, AV_CODEC_ID_VP8},
    {kLegacyVp9, AV_CODEC_ID_VP9},
    {kLegacyHevc, AV_CODEC_ID_HEVC},
    {kLegacyPcmS16le, AV_CODEC_ID_PCM_S16LE},
    {kLegacyPcmMulaw, AV_CODEC_ID_PCM_MULAW},
    {kLegacyPcmAlaw, AV_CODEC_ID_PCM_ALAW},
    {kLegacyAdpcmG726, AV_CODEC_ID_ADPCM_G726},
    {kLegacyMp2, AV_CODEC_ID_MP2},
    {kLegacyMp3, AV_CODEC_ID_MP3},
    {kLegacyAac, AV_CODEC_ID_AAC},
    {kLegacyAc3, AV_CODEC_ID_AC3},
    {kLegacyVorbis, AV_CODEC_ID_VORBIS},
    {kLegacyFlac, AV_CODEC_ID_FLAC},
};

struct PixPair {
    int legacy;
    AVPixelFormat fmt;
};

constexpr PixPair kPixFmts[] = {
    {kLegacyYuv420p, AV_PIX_FMT_YUV420P},   {kLegacyRgb24, AV_PIX_FMT_RGB24}, {kLegacyBgr24, AV_PIX_FMT_BGR24},
    {kLegacyUyvy422, AV_PIX_FMT_UYVY422},   {kLegacyRgba, AV_PIX_FMT_RGBA},   {kLegacyBgra, AV_PIX_FMT_BGRA},
    {kLegacyRgb565le, AV_PIX_FMT_RGB565LE},
};

}  // namespace

// For example, kLegacyH264 (28) gives AV_CODEC_ID_H264; 0 has no row, so it gives
// AV_CODEC_ID_NONE.
AVCodecID codec_from_legacy(int legacy)
{
    for (const auto &p : kCodecs)
        if (p.legacy == legacy) return p.id;
    return AV_CODEC_ID_NONE;
}

int codec_to_legacy(AVCodecID id)
{
    // NONE has no row, so it is mapped to 0 here; any other id without a row gives -1, which stays
    // distinct from that 0.
    if (id == AV_CODEC_ID_NONE) return kLegacyCodecNone;
    for (const auto &p : kCodecs)
        if (p.id == id) return p.legacy;
    return -1;
}

// For example, kLegacyRgba (28) gives AV_PIX_FMT_RGBA.
AVPixelFormat pixfmt_from_legacy(int legacy)
{
    for (const auto &p : kPixFmts)
        if (p.legacy == legacy) return p.fmt;
    return AV_PIX_FMT_NONE;
}

// AV_PIX_FMT_NONE has no row, so it gives -1 like any other unlisted format.
int pixfmt_to_legacy(AVPixelFormat fmt)
{
    for (const auto &p : kPixFmts)
        if (p.fmt == fmt) return p.legacy;
    return -1;
}

}  // namespace sonvix
