#ifndef ZENTOA_CROSS_LOG_H
#define ZENTOA_CROSS_LOG_H

// The SDK's one log facility. A log line is "MM-DD hh:mm:ss.mmm [QVP2PC
// pid:tid]  text" on standard output, gated by the process-wide debug level;
// a few messages are printed as they stand, without prefix or gate.

#include <stdarg.h>

#include "cms_export.h"

CMS_EXPORT int gDebugLevel;  // initially 3; read atomically, written by SetDebugLevel
CMS_EXPORT char *logtime(char *buf, int size);
CMS_EXPORT void SetDebugLevel(int level);

namespace zentoa {

// A line prints when the debug level is above its threshold.
enum LogThreshold { kLogStart = 0, kLogError = 1, kLogTrace = 2 };

int DebugLevel();
void LogLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Messages printed as they stand: standard output, and standard error with
// the system's error text (as perror).
void Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintSystemError(const char *step);

// Sink for the layers shared with kestrix (task manager, connection
// manager): they report only faults, so their lines are error lines here.
// Their texts end in a newline, which the log line adds itself.
void SharedLayerLine(int level, const char *fmt, va_list ap);

}  // namespace zentoa

#define ZLOG_AT(threshold, ...)                                                                                        \
    do {                                                                                                               \
        if (::zentoa::DebugLevel() > (threshold)) ::zentoa::LogLine(__VA_ARGS__);                                      \
    } while (0)
#define ZLOG_TRACE(...) ZLOG_AT(::zentoa::kLogTrace, __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG_AT(::zentoa::kLogError, __VA_ARGS__)
#define ZLOG_START(...) ZLOG_AT(::zentoa::kLogStart, __VA_ARGS__)

#endif
