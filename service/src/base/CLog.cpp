/*
 * Writes the service's log file through one descriptor opened for appending. WriteLog and
 * WriteLogEx format the text first without a lock, then hand the finished entry to writeEntry.
 * writeEntry appends it under the shared lock, after emptying a file that has passed the size
 * limit under the exclusive lock. Opening, closing and emptying run under the exclusive lock, and
 * m_open and m_level are atomics so mayWrite can reject an entry before any formatting. Separate
 * console helpers print formatted text to standard output or standard error.
 */
#include "CLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

CLog *g_pLog = nullptr;

namespace {

// vsnprintf is given this size minus one, so it writes at most 20478 characters plus the NUL.
constexpr size_t kWriteBufferSize = 20480;  // at most 20478 characters kept
constexpr size_t kFormatBufferSize = 2048;

// Levels at or below ERROR, including 0 or negative values, get the ERROR tag; any level other
// than these and WARN is tagged INFORMATION.
const char *LevelTag(LOG_LEVEL level)
{
    if (level <= LOG_LEVEL_ERROR) return "[ERROR] ";
    if (level == LOG_LEVEL_WARN) return "[WARN] ";
    return "[INFORMATION] ";
}

struct tm LocalNow()
{
    time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    return t;
}

// " [YYYY-MM-DD hh:mm:ss]\n" of now, made once a second per thread.
const char *StampNow()
{
    // Starting at -1 ensures the first call in each thread formats a stamp; later calls within the
    // same second reuse the cached text.
    thread_local time_t last = (time_t)-1;
    thread_local char stamp[100];
    time_t now = time(nullptr);
    if (now != last) {
        struct tm t = {};
        localtime_r(&now, &t);
        snprintf(stamp, sizeof stamp, " [%04d-%02d-%02d %02d:%02d:%02d]\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
        last = now;
    }
    return stamp;
}

// The buffer is zeroed and the text is read back up to its first NUL, so at most usable - 1
// characters are kept. A null format or a formatting error gives an empty string.
std::string FormatV(size_t bufferSize, size_t usable, const char *format, va_list ap)
{
    if (!format) return std::string();
    std::vector<char> buf(bufferSize, '\0');
    int n = vsnprintf(buf.data(), usable, format, ap);
    if (n < 0) return std::string();
    return std::string(buf.data());
}

}  // namespace

// A null path leaves the object without a file: m_open stays false and every entry is dropped
// until OpenLogFile succeeds.
CLog::CLog(const char *path, LOG_LEVEL level) : m_level(level)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (path) openLocked(path, level);
}

CLog::CLog(const wchar_t *path, LOG_LEVEL level) : m_level(level)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (path) openLocked(W2A(path), level);
}

CLog::~CLog()
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    closeLocked();
}

// The first wcstombs call only measures. A character the current locale cannot convert gives -1,
// and then an empty string.
std::string CLog::W2A(const std::wstring &text)
{
    size_t n = wcstombs(nullptr, text.c_str(), 0);
    if (n == static_cast<size_t>(-1)) return std::string();
    std::vector<char> buf(n + 1, '\0');
    wcstombs(buf.data(), text.c_str(), n + 1);
    return std::string(buf.data(), n);
}

// The previous file is closed first, so a failed open leaves the log closed rather than still
// writing to the old file.
void CLog::openLocked(const std::string &path, LOG_LEVEL level)
{
    closeLocked();
    // Created when missing, content kept, every write appends. Readable by
    // its owner only: it records who connected what, and when.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_fd >= 0) fchmod(m_fd, 0600);  // a file left by an earlier version

    struct stat st;
    // The size is read from the existing file, so content left by earlier runs counts toward the
    // size limit.
    m_size = m_fd >= 0 && fstat(m_fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    m_path = path;
    m_level = level;
    m_open = m_fd >= 0;
}

void CLog::OpenLogFile(const char *path, LOG_LEVEL level)
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (path) {
        openLocked(path, level);
    } else {
        // A null path changes only the level; m_open is recomputed from the descriptor, so a
        // closed log stays closed.
        m_level = level;
        m_open = m_fd >= 0;
    }
}

void CLog::OpenLogFile(const wchar_t *path, LOG_LEVEL level)
{
    if (path) {
        std::string narrow = W2A(path);
        OpenLogFile(narrow.c_str(), level);
    } else {
        OpenLogFile(static_cast<const char *>(nullptr), level);
    }
}

void CLog::closeLocked()
{
    m_open = false;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

void CLog::CloseLogFile()
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    closeLocked();
}

uint64_t CLog::GetLogFileSize()
{
    std::shared_lock<std::shared_mutex> guard(m_lock);
    struct stat st;
    if (!m_open || fstat(m_fd, &st) != 0) return 0;
    return (uint64_t)st.st_size;
}

// Reopening with O_TRUNC empties the file. If that open fails, the log stays closed and later
// entries are dropped.
void CLog::clearLocked()
{
    if (!m_open || m_path.empty()) return;
    close(m_fd);
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    m_open = m_fd >= 0;
    m_size = 0;
}

void CLog::ClearLogFile()
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    clearLocked();
}

void CLog::writeEntry(LOG_LEVEL level, const std::string &entry)
{
    // The unlocked atomic read keeps the common case cheap. After taking the exclusive lock the
    // size is checked again, because another thread may have emptied the file in between. An entry
    // that pushes the size past the limit is still written whole; only the next entry finds the
    // file emptied.
    if (m_sizeLimit != 0 && m_size.load() > m_sizeLimit) {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        if (m_size.load() > m_sizeLimit) clearLocked();
    }
    std::shared_lock<std::shared_mutex> guard(m_lock);
    // m_open and the level are checked again under the lock because mayWrite looked without one,
    // and the file may have been closed since.
    if (!m_open || level > m_level) return;
    const char *p = entry.data();
    size_t left = entry.size();
    // write may take only part of the entry, so the loop continues from where it stopped. On an
    // error the rest of the entry is dropped, and m_size counts only bytes actually written.
    while (left > 0) {
        ssize_t n = write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= (size_t)n;
        m_size += (uint64_t)n;
    }
}

void CLog::WriteLog(LOG_LEVEL level, const char *format, ...)
{
    // Formatted before any lock is taken.
    if (!mayWrite(level) || !format) return;
    // thread_local gives each thread its own buffer, with no allocation per call and no sharing
    // between threads.
    thread_local char text[kWriteBufferSize];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, kWriteBufferSize - 1, format, ap);
    va_end(ap);
    // A formatting error still writes an entry, with the tag and time stamp around empty text.
    if (n < 0) text[0] = '\0';
    WriteLog(std::string(text), level);
}

void CLog::WriteLog(const std::string &text, LOG_LEVEL level)
{
    if (!mayWrite(level)) return;
    std::string entry;
    // The 48 extra bytes cover the level tag and the time stamp appended around the text.
    entry.reserve(text.size() + 48);
    if (m_tagged) entry += LevelTag(level);
    entry += text;
    entry += StampNow();
    writeEntry(level, entry);
}

void CLog::WriteLogEx(LOG_LEVEL level, const char *format, ...)
{
    if (!mayWrite(level)) return;
    va_list ap;
    va_start(ap, format);
    std::string text = FormatV(kWriteBufferSize, kWriteBufferSize - 1, format, ap);
    va_end(ap);
    // Names are replaced but no tag or stamp is added, so the entry is exactly the expanded text.
    // An empty result makes writeEntry write nothing.
    std::string real = ConvertToRealLogText(text.c_str(), level);
    writeEntry(level, real);
}

// Expands $(NAME) markers in one left-to-right pass. For example, "$(DATE) $(X)" becomes the date
// followed by " $(X)": an unknown name, or LEVELFLAG at a level other than the three, is left as
// written. An unclosed "$(" ends the scan.
std::string CLog::ConvertToRealLogText(const char *text, LOG_LEVEL level)
{
    if (!text) return std::string();
    std::string out(text);
    struct tm t = LocalNow();
    char value[64];

    size_t pos = 0;
    while ((pos = out.find("$(", pos)) != std::string::npos) {
        size_t close = out.find(')', pos + 2);
        if (close == std::string::npos) break;
        std::string name = out.substr(pos + 2, close - pos - 2);
        const char *replacement = nullptr;
        if (name == "DATE") {
            snprintf(value, sizeof value, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
            replacement = value;
        } else if (name == "TIME") {
            snprintf(value, sizeof value, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
            replacement = value;
        } else if (name == "DATETIME") {
            snprintf(value, sizeof value, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
            replacement = value;
        } else if (name == "LEVELFLAG") {
            if (level == LOG_LEVEL_ERROR)
                replacement = "ERROR";
            else if (level == LOG_LEVEL_WARN)
                replacement = "WARN";
            else if (level == LOG_LEVEL_INFO)
                replacement = "INFORMATION";
        }
        if (replacement) {
            out.replace(pos, close - pos + 1, replacement);
            // Scanning resumes after the inserted text, so a replacement is never expanded again.
            pos += strlen(replacement);
        } else {
            pos = close + 1;
        }
    }
    return out;
}

void CLog::StringFormat(std::string &out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Here the usable size equals the buffer size, which allows up to 2047 characters.
    out = FormatV(kFormatBufferSize, kFormatBufferSize, format, ap);
    va_end(ap);
}

namespace {

void consoleWrite(FILE *to, const char *format, va_list ap)
{
    // The text is written as formatted, with no tag or stamp, and flushed at once so it shows up
    // even when the stream is buffered.
    const std::string text = FormatV(kWriteBufferSize, kWriteBufferSize - 1, format, ap);
    fwrite(text.data(), 1, text.size(), to);
    fflush(to);
}

}  // namespace

void ConsoleLog(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    consoleWrite(stdout, format, ap);
    va_end(ap);
}

void ConsoleError(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    consoleWrite(stderr, format, ap);
    va_end(ap);
}
