/*
 * Runs two passes over a copy of the text. The first pass turns separators and control characters
 * into '_'. The second turns every dot of a run of two or more into '_'. For example, "../a"
 * becomes ".._a" and then "___a", while a lone dot as in "a.b" is kept.
 */
#include "SafeFileName.h"

std::string SafePathComponent(const std::string &text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = (unsigned char)out[i];
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) out[i] = '_';
    }
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '.' && out[i + 1] == '.') {
            size_t j = i;
            while (j < out.size() && out[j] == '.') out[j++] = '_';
            // Jumping to the end of the run handles a run of any length, such as "a...b" becoming
            // "a___b", in one step.
            i = j;
        }
    }
    if (out.empty()) out = "_";
    return out;
}
