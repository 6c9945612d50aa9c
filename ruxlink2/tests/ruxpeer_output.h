#ifndef RUXLINK2_TESTS_RUXPEER_OUTPUT_H
#define RUXLINK2_TESTS_RUXPEER_OUTPUT_H

// Reading what ruxpeer prints: one summary line per tag ("SENT k=v k=v ...").

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "subprocess.h"

namespace rux2test {

typedef std::map<std::string, std::string> Fields;

// The key=value pairs of the first line that starts with tag.
inline Fields ParseFields(const std::string &out, const std::string &tag)
{
    Fields f;
    size_t at = out.find(tag + " ");
    if (at == std::string::npos) return f;
    size_t end = out.find('\n', at);
    std::istringstream line(
        out.substr(at + tag.size() + 1, end == std::string::npos ? std::string::npos : end - at - tag.size() - 1));
    std::string kv;
    while (line >> kv) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

// Waits (bounded) until the file holds text.
inline bool WaitForText(const std::string &path, const std::string &text, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (cms::test::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace rux2test

#endif
