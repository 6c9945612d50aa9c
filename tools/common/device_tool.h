#ifndef TOOLS_DEVICE_TOOL_H
#define TOOLS_DEVICE_TOOL_H

// What the simulated devices share: the log of the IO-controls they receive
// (tests assert on it) and the AV codes that mean a session is over.

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "avapi.h"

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

inline bool SessionOver(int rc)
{
    return rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == AV_ER_REMOTE_TIMEOUT_DISCONNECT ||
           rc == AV_ER_INVALID_SESSION || rc == AV_ER_CLOSED_BY_CALL || rc == AV_ER_CLOSED_BY_DEINIT ||
           rc == AV_ER_NOT_INITIALIZED;
}

}  // namespace tools

#endif
