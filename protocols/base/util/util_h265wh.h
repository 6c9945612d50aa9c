#ifndef ZENTOA_UTIL_H265WH_H
#define ZENTOA_UTIL_H265WH_H

#include <stddef.h>
#include <stdint.h>

// Luma size from the first H.265 SPS (NAL type 33) of 4:2:0 video, reading
// at most its first 256 bytes; 0 with the outputs set, -1 otherwise.
int H265GetWidthHeight(char *buf, int length, int *width, int *height);
// Position one past the byte that follows the next 00 00 01, or end.
const uint8_t *avpriv_find_start_code(const uint8_t *from, const uint8_t *end, uint32_t *state);
// The SPS payload after its 2-byte NAL header (emulation prevention still in).
bool sps_d(const uint8_t *rbsp, size_t length, int *width, int *height);

#endif
