#ifndef ZENTOA_CROSS_LOG_H
#define ZENTOA_CROSS_LOG_H

// The SDK's log line: "MM-DD hh:mm:ss.mmm [QVP2PC pid:tid]  text" on standard
// output, gated by the process-wide debug level.

#include "cms_export.h"

CMS_EXPORT int gDebugLevel;  // initially 3; read atomically, written by SetDebugLevel
CMS_EXPORT char *logtime(char *buf, int size);
CMS_EXPORT void SetDebugLevel(int level);

namespace zentoa {

int DebugLevel();
void LogLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zentoa

// Thresholds: the line prints when the level is above them.
#define ZLOG_AT(threshold, ...)                                                                                        \
    do {                                                                                                               \
        if (::zentoa::DebugLevel() > (threshold)) ::zentoa::LogLine(__VA_ARGS__);                                      \
    } while (0)
#define ZLOG_TRACE(...) ZLOG_AT(2, __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG_AT(1, __VA_ARGS__)
#define ZLOG_START(...) ZLOG_AT(0, __VA_ARGS__)

#endif
