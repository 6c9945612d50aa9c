#ifndef MIRELO_H264_SPS_PARSER_H
#define MIRELO_H264_SPS_PARSER_H

#include <cstdint>

// Coded picture size from an H.264 sequence parameter set.
//
// The bit reader takes bits most significant first from buf[0..len) and keeps
// its place in *pos (bits from buf[0]). A read that would pass the end of the
// buffer answers false and leaves the output untouched; nothing is read past
// len.

// Next bitCount (0..32) bits as an unsigned number.
bool u(uint32_t bitCount, const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value);
// ue(v): 2^z - 1 + the z bits after the first 1 bit; more than 31 leading
// zeros fail.
bool Ue(const uint8_t *buf, uint32_t len, uint32_t *pos, uint32_t *value);
// se(v): 0, 1, -1, 2, -2, ... for ue(v) 0, 1, 2, 3, 4, ...
bool Se(const uint8_t *buf, uint32_t len, uint32_t *pos, int32_t *value);

// buf holds a NAL unit after its start code; its emulation-prevention bytes
// (the 03 of 00 00 03) are skipped. True when it is an SPS that decodes up to
// the picture size; width = 16 * mbs wide, height = 16 * map units high, twice
// that for a field-coded stream (frame_mbs_only_flag 0), so the frame's lines
// (no cropping: 1080 lines report 1088). Outputs are written only on success.
bool h264_decode_seq_parameter_set(const uint8_t *buf, uint32_t len, int *width, int *height);

// Finds the first SPS behind a 4-byte or 3-byte start code in a frame and
// answers 0 with its size, or -1 (outputs unchanged).
int GetWidthHeight(const uint8_t *frame, int length, int *width, int *height);

#endif
