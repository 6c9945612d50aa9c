#ifndef CMS_TEST_WAIT_H
#define CMS_TEST_WAIT_H

// Bounded waits and text checks of the tests: a condition asked at a fixed
// step, a file that should come to hold a text, the lines of a text.

#include <stdint.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cms {
namespace test {

inline bool Contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// Asks cond every step_ms for at most ms milliseconds; answers its last answer.
template <class Cond>
bool WaitFor(Cond cond, int ms = 20000, int step_ms = 50)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return cond();
}

std::string ReadFile(const std::string &path);  // subprocess.h

// Waits until the file at path holds `what`.
inline bool WaitText(const std::string &path, const std::string &what, int ms, int step_ms = 50)
{
    return WaitFor([&] { return Contains(ReadFile(path), what); }, ms, step_ms);
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

inline int CountLines(const std::string &text, const std::string &line)
{
    int n = 0;
    for (const auto &l : Lines(text)) n += l == line;
    return n;
}

inline bool HasLine(const std::string &text, const std::string &line) { return CountLines(text, line) > 0; }

// Monotonic milliseconds.
inline uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace test
}  // namespace cms

#endif
