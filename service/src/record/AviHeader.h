#ifndef MIRELO_AVI_HEADER_H
#define MIRELO_AVI_HEADER_H

#include <cstdint>

#include "AviFile.h"

// The 2048 header bytes of a file being written (layout in AviFile.h).
// Provisional: RIFF and movi sizes at their maximum, no frame count, no INFO
// list. Final: the sizes and counts of the finished file, whose index starts
// at AVI->pos and is `indexBytes` long (negative: no index was written).
// Answers 0, or -1 when the streams do not leave room for the JUNK filler.
int AviBuildHeader(const avi_t *AVI, uint8_t *hdr, bool final, int64_t indexBytes);

// Audio sample size S of a track: max(((bits + 7) / 8) * channels, 4).
long AviSampleSize(const track_t &t);

#endif
