/*
 * Writes timestamped log lines to standard output under a shared debug level. LogLine and
 * SharedLayerLine format into a 1024-byte stack buffer, fall back to a heap copy when the text is
 * longer, and hand the result to writeLine. writeLine prefixes the local time, a fixed tag, the
 * process id and the thread id. The level is stored and loaded atomically with relaxed order, so
 * one thread may change it while others log. Print and PrintSystemError pass straight through to
 * vprintf and perror.
 */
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
    // The milliseconds are tv_usec / 1000, so 123456 µs prints as 123.
    snprintf(buf, static_cast<size_t>(size), "%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
             tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

void SetDebugLevel(int level) { __atomic_store_n(&gDebugLevel, level, __ATOMIC_RELAXED); }

namespace zentoa {

int DebugLevel() { return __atomic_load_n(&gDebugLevel, __ATOMIC_RELAXED); }

namespace {

// Formats fmt into buf, or into a heap copy (*big, the caller frees it) when
// buf is too small; answers the text.
const char *format(char *buf, size_t size, char **big, const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    // vsnprintf consumes ap, so the copy is kept for a second pass. n is the full length needed: a
    // 1500-character text in 1024 bytes gives n 1500 and a 1501-byte heap buffer.
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) buf[0] = '\0';
    *big = nullptr;
    if (n >= static_cast<int>(size)) {
        *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (*big != nullptr) vsnprintf(*big, static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
    return *big != nullptr ? *big : buf;
}

void writeLine(const char *text, size_t len)
{
    char when[32] = {0};
    logtime(when, sizeof when);
    // One printf per line keeps lines of different threads whole.
    printf("%s [%s %d:%d]  %.*s\n", when, "QVP2PC", static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
           static_cast<int>(len), text);
}

}  // namespace

void LogLine(const char *fmt, ...)
{
    char buf[1024];
    char *big;
    va_list ap;
    va_start(ap, fmt);
    const char *text = format(buf, sizeof buf, &big, fmt, ap);
    va_end(ap);
    writeLine(text, strlen(text));
    // big is null when the text fit, and freeing null does nothing.
    free(big);
}

void Print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void PrintSystemError(const char *step) { perror(step); }

void SharedLayerLine(int, const char *fmt, va_list ap)
{
    // Lines print only when the level is above kLogError; the int argument is ignored.
    if (DebugLevel() <= kLogError || fmt == nullptr) return;
    char buf[1024];
    char *big;
    const char *text = format(buf, sizeof buf, &big, fmt, ap);
    size_t len = strlen(text);
    // One trailing newline is dropped because writeLine adds its own.
    if (len > 0 && text[len - 1] == '\n') --len;
    writeLine(text, len);
    free(big);
}

}  // namespace zentoa
