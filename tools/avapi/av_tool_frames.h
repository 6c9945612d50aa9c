#ifndef AV_TOOL_FRAMES_H
#define AV_TOOL_FRAMES_H

// The frames both AV test programs agree on: frame n's size and bytes are a
// function of n, so the client can check every byte it receives.

#include <cstddef>
#include <cstdint>
#include <vector>

inline size_t av_tool_frame_size(uint32_t n)
{
    static const size_t fixed[] = {1, 1024, 1025, 900 * 1024, 2032};
    if (n < 5) return fixed[n];
    uint32_t x = n * 2654435761u;
    x ^= x >> 13;
    if (n % 50 == 0) return 1 + x % (900 * 1024);
    return 1 + x % 16000;
}

inline void av_tool_frame_fill(uint32_t n, std::vector<char> &v)
{
    v.resize(av_tool_frame_size(n));
    uint32_t x = n * 2654435761u + 1;
    for (char &c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
}

inline void av_tool_frame_info(uint32_t n, char info[16])
{
    for (int i = 0; i < 16; ++i) info[i] = static_cast<char>(n * 3 + i);
}

#endif
