#include "sonvix_media_codec_map.h"

extern "C" {
#include <libavcodec/codec_desc.h>
}

namespace {

// 3.x numbers of the codecs a host may hand to the writer. The enum of the
// installed FFmpeg has moved (an id was dropped early in the video block), so
// entries go through the codec's name rather than by arithmetic.
struct LegacyCodec {
  int id;
  const char *name;
};

constexpr LegacyCodec kLegacyCodecs[] = {
    {1, "mpeg1video"},     {2, "mpeg2video"}, {4, "h261"},    {5, "h263"},
    {8, "mjpeg"},          {13, "mpeg4"},     {14, "rawvideo"}, {20, "h263p"},
    {22, "flv1"},          {28, "h264"},      {140, "vp8"},   {168, "vp9"},
    {174, "hevc"},
    {0x10000, "pcm_s16le"}, {0x10006, "pcm_mulaw"}, {0x10007, "pcm_alaw"},
    {0x1100B, "adpcm_g726"}, {0x15000, "mp2"},      {0x15001, "mp3"},
    {0x15002, "aac"},       {0x15003, "ac3"},       {0x15005, "vorbis"},
    {0x1500C, "flac"},
};

}  // namespace

AVCodecID sonvix_media_codec_from_legacy_id(int legacy_id) {
  for (const LegacyCodec &c : kLegacyCodecs) {
    if (c.id != legacy_id) continue;
    const AVCodecDescriptor *d = avcodec_descriptor_get_by_name(c.name);
    return d ? d->id : AV_CODEC_ID_NONE;
  }
  return AV_CODEC_ID_NONE;
}
