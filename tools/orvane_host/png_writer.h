#ifndef ORVANE_HOST_PNG_WRITER_H
#define ORVANE_HOST_PNG_WRITER_H

// Writes an RGBA picture as a PNG file: 8-bit RGBA, no filter, the image
// data in stored (uncompressed) deflate blocks. Big files, no dependency.

#include <cstdint>
#include <string>

bool WritePngRgba(const std::string &path, const uint8_t *rgba, int width, int height);

#endif
