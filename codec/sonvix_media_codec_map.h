#ifndef SONVIX_MEDIA_CODEC_MAP_H
#define SONVIX_MEDIA_CODEC_MAP_H

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

// Maps a codec identifier as hosts pass it (FFmpeg 3.x numbering) to the
// installed FFmpeg's enum. AV_CODEC_ID_NONE for 0 and for numbers we do not
// know.
AVCodecID sonvix_media_codec_from_legacy_id(int legacy_id);

#endif
