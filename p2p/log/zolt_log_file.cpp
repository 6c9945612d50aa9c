// The library's log files: every line opens, appends to and closes its file.

#include "zolt_log_file.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "kestrix.h"
#include "zolt_state.h"

namespace {

#ifndef KESTRIX_NO_FILE_LOG

// Room for the "Loging - " prefix and the formatted text together; longer output is cut at this
// length.
constexpr size_t kMaxText = 2047;
// Room kept in front of the text, so the stamp can be put in place just before it.
constexpr size_t kStampLen = 21;  // "[YYYY-MM-DD HH:MM:SS]"

// O_APPEND puts each write at the end of the file, also when another thread or process writes to
// it; a file that is made gets mode 0644.
int OpenAppend(const char *name) { return open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

void WriteLine(int level, const char *fmt, va_list ap)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    bool path_mode;
    char path[sizeof(lib.gLogPath)];
    unsigned int limit;
    {
        // The settings are copied under the mutex and the file work runs without it, so a setter
        // never waits on disk I/O.
        std::lock_guard<std::mutex> lock(lib.gLogStateMutex);
        path_mode = lib.gPathMode;
        memcpy(path, lib.gLogPath, sizeof(path));
        limit = lib.gSizeLimit;
    }
    // Path mode with an empty path (the setter was given null) turns file logging off.
    if (path_mode && path[0] == '\0') return;

    char name[sizeof(path) + 16];
    // With path "/tmp/k", level 3 goes to "/tmp/k.3" and errors to "/tmp/k.err"; outside path mode
    // two fixed names in the working directory are used.
    if (path_mode) {
        if (level == ZOLT_LOG_LEVEL_ERR)
            snprintf(name, sizeof(name), "%s.err", path);
        else
            snprintf(name, sizeof(name), "%s.%d", path, level);
    } else {
        snprintf(name, sizeof(name), "%s", level == ZOLT_LOG_LEVEL_ERR ? "log_kestrix.txt.err" : "log_kestrix.txt");
    }
    int fd = OpenAppend(name);
    if (fd < 0) return;

    // Stamp and text go out in one write so lines of other threads do not split it.
    char line[kStampLen + kMaxText + 1];
    char *text = line + kStampLen;
    static const char kPrefix[] = "Loging - ";
    memcpy(text, kPrefix, sizeof(kPrefix) - 1);
    // A leading '@' is dropped; LogError's format begins with one.
    if (fmt[0] == '@') ++fmt;
    // n is the length the whole output would take, so text_len is cut back to kMaxText below when
    // it was truncated; a negative n leaves only the prefix.
    int n = vsnprintf(text + sizeof(kPrefix) - 1, kMaxText + 1 - (sizeof(kPrefix) - 1), fmt, ap);
    size_t text_len = sizeof(kPrefix) - 1;
    if (n > 0) text_len += static_cast<size_t>(n);
    if (text_len > kMaxText) text_len = kMaxText;

    // A limit of 0 turns rotation off. Otherwise, when the current size plus this line plus 19
    // bytes would pass the limit, the file becomes "<name>.0" (an older one is removed first) and
    // a new file is opened.
    if (limit != 0) {
        struct stat st;
        off_t cur = fstat(fd, &st) == 0 ? st.st_size : 0;
        if (static_cast<unsigned long long>(cur) + text_len + 19 > limit) {
            close(fd);
            char old[sizeof(name) + 2];
            snprintf(old, sizeof(old), "%s.0", name);
            unlink(old);
            rename(name, old);
            fd = OpenAppend(name);
            if (fd < 0) return;
        }
    }

    time_t now = time(nullptr);
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&now, &tmv);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "[%04d-%02d-%02d %02d:%02d:%02d]", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    size_t stamp_len = strlen(stamp);
    if (stamp_len > kStampLen) stamp_len = kStampLen;  // only for years past 9999
    // A shorter stamp starts later in the buffer, so stamp and text still touch.
    char *start = text - stamp_len;
    memcpy(start, stamp, stamp_len);
    ssize_t w = write(fd, start, stamp_len + text_len);
    (void)w;
    close(fd);
}

#endif

}  // namespace

// A null format writes nothing.
void LogFileV(int level, const char *fmt, va_list ap)
{
#ifdef KESTRIX_NO_FILE_LOG
    (void)level;
    (void)fmt;
    (void)ap;
#else
    if (fmt == nullptr) return;
    WriteLine(level, fmt, ap);
#endif
}

void LogFile(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogFileV(level, fmt, ap);
    va_end(ap);
}

// Console lines take no level and need no settings.
void LogConsoleV(const char *fmt, va_list ap)
{
    vprintf(fmt, ap);
    fflush(stdout);
}

void LogConsole(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogConsoleV(fmt, ap);
    va_end(ap);
}

// Only the low byte of enabled decides whether a line is written; the code always comes back
// unchanged, so a call can wrap a return value.
int LogError(int enabled, const char *func, int line, int code)
{
    if (enabled & 0xFF) LogFile(ZOLT_LOG_LEVEL_ERR, "@%s:%d ErrCode %d\n", func ? func : "", line, code);
    return code;
}

// A call without the right guard value is ignored. A path longer than the buffer is cut to 255
// characters; the size limit is stored as given.
void ZOLT_LogFile_FullPath(unsigned int guard, const char *path, unsigned int size_limit)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (guard != ZOLT_CALL_GUARD) return;
    std::lock_guard<std::mutex> lock(lib.gLogStateMutex);
    lib.gSizeLimit = size_limit;
    lib.gPathMode = true;
    if (path == nullptr) {
        lib.gLogPath[0] = '\0';
    } else {
        snprintf(lib.gLogPath, sizeof(lib.gLogPath), "%s", path);
    }
}

// The same setter, with the guard filled in.
void ZOLT_Set_Log_Path(const char *path, unsigned int size_limit)
{
    ZOLT_LogFile_FullPath(ZOLT_CALL_GUARD, path, size_limit);
}
