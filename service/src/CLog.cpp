/*
 * Writes level-filtered lines to one append-mode file, guarded by a single mutex, m_lock. Public
 * methods take the lock and call the *Locked helpers, which assume it is already held. WriteLog
 * and WriteLogEx format their arguments outside the lock, then re-check the open state and level
 * under it, clear the file once it has grown past a non-zero m_sizeLimit, and write. WriteLog adds
 * a tag and time stamp; WriteLogEx instead expands $(...) placeholders.
 */
#include "CLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

CLog *g_pLog = nullptr;

namespace {

constexpr size_t kWriteBufferSize = 20480;  // at most 20478 characters kept
constexpr size_t kFormatBufferSize = 2048;

// Any level at or below LOG_LEVEL_ERROR is tagged ERROR; every level other than those and WARN is
// tagged INFORMATION.
const char *LevelTag(LOG_LEVEL level)
{
    if (level <= LOG_LEVEL_ERROR)
        return "[ERROR] ";
    if (level == LOG_LEVEL_WARN)
        return "[WARN] ";
    return "[INFORMATION] ";
}

struct tm LocalNow()
{
    time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    return t;
}

// usable is the size handed to vsnprintf and may be one less than the zero-filled buffer. Output
// longer than usable-1 characters is cut off, and a null format or a formatting error gives an
// empty string.
std::string FormatV(size_t bufferSize, size_t usable, const char *format, va_list ap)
{
    if (!format)
        return std::string();
    std::vector<char> buf(bufferSize, '\0');
    int n = vsnprintf(buf.data(), usable, format, ap);
    if (n < 0)
        return std::string();
    return std::string(buf.data());
}

} // namespace

CLog::CLog(const char *path, LOG_LEVEL level) : m_level(level)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (path)
        openLocked(path, level);
}

CLog::CLog(const wchar_t *path, LOG_LEVEL level) : m_level(level)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (path)
        openLocked(W2A(path), level);
}

CLog::~CLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeLocked();
}

std::string CLog::W2A(const std::wstring &text)
{
    // This first call only measures. (size_t)-1 means some character has no multibyte form in the
    // current C locale, and the result is then empty.
    size_t n = wcstombs(nullptr, text.c_str(), 0);
    if (n == static_cast<size_t>(-1))
        return std::string();
    std::vector<char> buf(n + 1, '\0');
    wcstombs(buf.data(), text.c_str(), n + 1);
    return std::string(buf.data(), n);
}

void CLog::openLocked(const std::string &path, LOG_LEVEL level)
{
    if (m_file.is_open())
        m_file.close();
    m_file.clear();
    // "a+": created when missing, content kept, every write appends.
    m_file.open(path, std::ios::in | std::ios::out | std::ios::app);
    m_open = m_file.is_open();
    m_path = path;
    m_level = level;
}

void CLog::OpenLogFile(const char *path, LOG_LEVEL level)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (path) {
        openLocked(path, level);
    } else {
        m_open = m_file.is_open();
        m_level = level;
    }
}

void CLog::OpenLogFile(const wchar_t *path, LOG_LEVEL level)
{
    if (path) {
        // The path is converted before the narrow overload takes m_lock; the lock is a plain
        // std::mutex, so it must not already be held when that overload is called.
        std::string narrow = W2A(path);
        OpenLogFile(narrow.c_str(), level);
    } else {
        OpenLogFile(static_cast<const char *>(nullptr), level);
    }
}

void CLog::closeLocked()
{
    m_file.clear();
    if (m_file.is_open())
        m_file.close();
    m_open = false;
}

void CLog::CloseLogFile()
{
    std::lock_guard<std::mutex> guard(m_lock);
    closeLocked();
}

uint64_t CLog::sizeLocked()
{
    if (!m_open)
        return 0;
    // The position is saved and restored so the size probe leaves the read pointer unchanged.
    // clear() drops any fail bit left by a failed seek or tell, and a failed tell counts as size
    // 0.
    std::streampos prev = m_file.tellg();
    m_file.seekg(0, std::ios::end);
    std::streampos end = m_file.tellg();
    if (prev != std::streampos(-1))
        m_file.seekg(prev);
    m_file.clear();
    return end == std::streampos(-1) ? 0 : static_cast<uint64_t>(end);
}

uint64_t CLog::GetLogFileSize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return sizeLocked();
}

void CLog::clearLocked()
{
    if (!m_open || m_path.empty())
        return;
    m_file.close();
    m_file.clear();
    {
        // Scoped so the truncating stream is closed before the file is reopened for appending.
        std::ofstream truncate(m_path, std::ios::out | std::ios::trunc);
    }
    m_file.open(m_path, std::ios::in | std::ios::out | std::ios::app);
    m_open = m_file.is_open();
}

void CLog::ClearLogFile()
{
    std::lock_guard<std::mutex> guard(m_lock);
    clearLocked();
}

void CLog::checkSizeLocked()
{
    // A limit of 0 disables the check. The size is tested before each write, so the file can
    // exceed the limit by one entry; for example, a limit of 1000 and a size of 1001 clears the
    // file, and the next entry starts it afresh.
    if (m_sizeLimit != 0 && sizeLocked() > m_sizeLimit)
        clearLocked();
}

void CLog::WriteLog(LOG_LEVEL level, const char *format, ...)
{
    // Cheap early out before formatting; the string form checks again.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_open || level > m_level)
            return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = FormatV(kWriteBufferSize, kWriteBufferSize - 1, format, ap);
    va_end(ap);
    WriteLog(text, level);
}

void CLog::WriteLog(const std::string &text, LOG_LEVEL level)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || level > m_level)
        return;
    std::string entry = m_tagged ? std::string(LevelTag(level)) + text : text;
    checkSizeLocked();
    // Clearing reopens the file, and that reopen can fail, so m_open is checked again.
    if (!m_open)
        return;

    struct tm t = LocalNow();
    char stamp[100];
    // Each entry ends with a space, the bracketed local date and time, and a newline.
    snprintf(stamp, sizeof stamp, " [%04d-%02d-%02d %02d:%02d:%02d]\n", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    m_file << entry << stamp;
    m_file.flush();
}

void CLog::WriteLogEx(LOG_LEVEL level, const char *format, ...)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_open || level > m_level)
            return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = FormatV(kWriteBufferSize, kWriteBufferSize - 1, format, ap);
    va_end(ap);
    // Placeholders are expanded outside the lock; this form adds no level tag, time stamp or
    // newline.
    std::string real = ConvertToRealLogText(text.c_str(), level);

    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || level > m_level)
        return;
    checkSizeLocked();
    if (m_open)
        m_file << real;
}

std::string CLog::ConvertToRealLogText(const char *text, LOG_LEVEL level)
{
    if (!text)
        return std::string();
    std::string out(text);
    struct tm t = LocalNow();
    char value[64];

    size_t pos = 0;
    // Scans left to right. An unclosed $( ends the scan, unknown names are left as written, and
    // pos moves past each inserted value so it is never rescanned. For example, at LOG_LEVEL_WARN,
    // "$(LEVELFLAG) $(X)" becomes "WARN $(X)".
    while ((pos = out.find("$(", pos)) != std::string::npos) {
        size_t close = out.find(')', pos + 2);
        if (close == std::string::npos)
            break;
        std::string name = out.substr(pos + 2, close - pos - 2);
        const char *replacement = nullptr;
        if (name == "DATE") {
            snprintf(value, sizeof value, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday);
            replacement = value;
        } else if (name == "TIME") {
            snprintf(value, sizeof value, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
            replacement = value;
        } else if (name == "DATETIME") {
            snprintf(value, sizeof value, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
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
    // Unlike WriteLog, the whole 2048-byte buffer goes to vsnprintf, so up to 2047 characters are
    // kept.
    out = FormatV(kFormatBufferSize, kFormatBufferSize, format, ap);
    va_end(ap);
}
