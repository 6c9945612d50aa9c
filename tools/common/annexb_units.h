#ifndef TOOLS_ANNEXB_UNITS_H
#define TOOLS_ANNEXB_UNITS_H

// Media input of the simulated devices: a whole file, and an H.264 Annex B
// stream cut into access units the way a camera sends them.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace tools {

struct AccessUnit {
    std::vector<char> data;  // start codes included
    bool key = false;        // holds an IDR slice
};

inline std::vector<char> ReadAll(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new unit starts at an SEI, SPS, PPS or delimiter, or at a slice whose
// first_mb_in_slice is 0, once the current unit holds a slice; parameter sets
// and SEI join the slice that follows them.
inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<char> &s)
{
    std::vector<AccessUnit> units;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s.data());
    const size_t n = s.size();
    std::vector<size_t> starts;  // offsets of start codes (3 or 4 bytes)
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    AccessUnit cur;
    bool hasSlice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t at = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        size_t hdr = at + (b[at + 2] == 1 ? 3 : 4);
        if (hdr >= end) continue;
        int type = b[hdr] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool firstSlice = slice && hdr + 1 < end && (b[hdr + 1] & 0x80);
        bool opens = (type == 6 || type == 7 || type == 8 || type == 9) || firstSlice;
        if (opens && hasSlice) {
            units.push_back(cur);
            cur = AccessUnit();
            hasSlice = false;
        }
        cur.data.insert(cur.data.end(), s.begin() + at, s.begin() + end);
        cur.key = cur.key || type == 5;
        hasSlice = hasSlice || slice;
    }
    if (hasSlice) units.push_back(cur);
    return units;
}

}  // namespace tools

#endif
