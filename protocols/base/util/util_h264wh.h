#ifndef ZENTOA_UTIL_H264WH_H
#define ZENTOA_UTIL_H264WH_H

#include <stddef.h>
#include <stdint.h>

// Coded picture size (macroblocks x 16, fields joined, no cropping) from the
// first H.264 sequence parameter set behind a 4- or 3-byte start code.
// 0 with the outputs set; -1 (outputs untouched) when none parses.
int GetWidthHeight(char *buf, int length, int *width, int *height);
// The SPS NAL unit from its header byte on.
bool h264_decode_seq_parameter_set(const uint8_t *nal, size_t length, int *width, int *height);

#endif
