#ifndef CMS_TEST_OUTPUT_WORDS_H
#define CMS_TEST_OUTPUT_WORDS_H

// Result lines of helper programs: "NAME word word ...".

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "wait.h"

namespace cms {
namespace test {

// The words of the first line of `text` that starts with `prefix`; empty when none does.
inline std::vector<std::string> WordsOfLine(const std::string &text, const std::string &prefix)
{
    for (const std::string &l : Lines(text)) {
        if (l.rfind(prefix, 0) != 0) continue;
        std::istringstream in(l);
        std::vector<std::string> w;
        std::string x;
        while (in >> x) w.push_back(x);
        return w;
    }
    return {};
}

}  // namespace test
}  // namespace cms

#endif
