#include "cross_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

int gDebugLevel = 3;

char *logtime(char *buf, int size)
{
    if (buf == nullptr || size <= 0) return buf;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    snprintf(buf, static_cast<size_t>(size), "%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
             tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

void SetDebugLevel(int level) { __atomic_store_n(&gDebugLevel, level, __ATOMIC_RELAXED); }

namespace zentoa {

int DebugLevel() { return __atomic_load_n(&gDebugLevel, __ATOMIC_RELAXED); }

void LogLine(const char *fmt, ...)
{
    char when[32] = {0};
    logtime(when, sizeof when);
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char *big = nullptr;
    if (n >= static_cast<int>(sizeof text)) {
        big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
        }
    }
    // One printf per line keeps lines of different threads whole.
    printf("%s [%s %d:%d]  %s\n", when, "QVP2PC", static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
           big != nullptr ? big : text);
    free(big);
}

}  // namespace zentoa
