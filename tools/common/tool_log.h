#ifndef TOOLS_TOOL_LOG_H
#define TOOLS_TOOL_LOG_H

// The log of a simulated device: one line per event, flushed at once, since
// tests read it while the device runs.

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tools {

inline FILE *g_log = nullptr;  // opened by main
inline std::mutex g_logLock;

inline void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Log(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(g_logLock);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

}  // namespace tools

#endif
