/*
 * Builds the whole PNG in memory, then writes it in one go. WritePngRgba puts a filter byte before
 * each scan line and wraps the lines in a zlib stream of stored deflate blocks with an Adler-32
 * trailer. It then adds the signature and the IHDR, IDAT and IEND chunks, each closed by Chunk
 * with a Crc32.
 */
#include "png_writer.h"

#include <cstdio>
#include <vector>

namespace {

// The table is built on the first call and reused after that.
uint32_t Crc32(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// at marks where the type starts, so the CRC covers the type and the data but not the length.
void Chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
    Be32(out, uint32_t(data.size()));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Be32(out, Crc32(out.data() + at, out.size() - at));
}

}  // namespace

bool WritePngRgba(const std::string &path, const uint8_t *rgba, int width, int height)
{
    if (!rgba || width <= 0 || height <= 0) return false;
    // Scan lines, each led by filter type 0.
    const size_t row = size_t(width) * 4;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * size_t(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgba + size_t(y) * row, rgba + size_t(y + 1) * row);
    }
    // zlib stream: header, stored blocks of at most 65535 bytes, Adler-32.
    std::vector<uint8_t> z = {0x78, 0x01};
    // The raw.empty() test still emits one final empty block for empty input.
    for (size_t at = 0; at < raw.size() || raw.empty();) {
        // Example: a 100x200 picture gives 200 rows of 401 bytes, 80200 in all. That makes a block
        // of 65535 bytes with final flag 0, then one of 14665 bytes with flag 1.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
        if (raw.empty()) break;
    }
    // Adler-32 covers only the scan lines, not the block headers, and is stored big-endian with b
    // in the high half.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    Be32(z, (b << 16) | a);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Be32(ihdr, uint32_t(width));
    Be32(ihdr, uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    Chunk(out, "IHDR", ihdr);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // A failed fclose also fails the write, since buffered bytes may only go out there.
    return std::fclose(f) == 0 && ok;
}
