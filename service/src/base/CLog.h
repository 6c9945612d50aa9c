#ifndef MIRELO_CLOG_H
#define MIRELO_CLOG_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

// An entry is written when its level is at most the configured level.
enum LOG_LEVEL : int {
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
};

// The service's log file: opened for appending, one entry per call, each
// entry "<tag><text> [YYYY-MM-DD hh:mm:ss]\n", written at once. Before an
// entry is written, a file that has grown past the size limit is emptied.
// Many threads may share one object.
class CLog {
public:
    static constexpr uint64_t kDefaultSizeLimit = 0xA00000;  // 10 MiB

    CLog(const char *path, LOG_LEVEL level);
    CLog(const wchar_t *path, LOG_LEVEL level);
    virtual ~CLog();

    CLog(const CLog &) = delete;
    CLog &operator=(const CLog &) = delete;

    static std::string W2A(const std::wstring &text);

    // A null path keeps the open file (and its stored path) in use.
    void OpenLogFile(const char *path, LOG_LEVEL level);
    void OpenLogFile(const wchar_t *path, LOG_LEVEL level);
    void CloseLogFile();
    uint64_t GetLogFileSize();
    void ClearLogFile();

    // printf-style; the formatted text is cut to 20478 characters.
    void WriteLog(LOG_LEVEL level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void WriteLog(const std::string &text, LOG_LEVEL level);

    // Formats, expands $(DATE), $(TIME), $(DATETIME), $(LEVELFLAG) and writes
    // the text as it is: no tag, no time stamp, no flush.
    void WriteLogEx(LOG_LEVEL level, const char *format, ...) __attribute__((format(printf, 3, 4)));

    std::string ConvertToRealLogText(const char *text, LOG_LEVEL level);

    // printf-style formatting, at most 2047 characters.
    static void StringFormat(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    void openLocked(const std::string &path, LOG_LEVEL level);
    void closeLocked();
    void clearLocked();
    // Appends a finished entry; a file past the size limit is emptied first.
    void writeEntry(LOG_LEVEL level, const std::string &entry);
    // A quick look: can an entry of this level be written?
    bool mayWrite(LOG_LEVEL level) const { return m_open.load() && level <= m_level.load(); }

    // Entries are appended with one write each to a descriptor opened for
    // appending, so threads that log at once share the lock rather than
    // queue for it; opening, closing and emptying take it alone.
    mutable std::shared_mutex m_lock;
    int m_fd = -1;
    std::atomic<bool> m_open{false};
    std::string m_path;
    std::atomic<int> m_level;
    bool m_tagged = true;
    uint64_t m_sizeLimit = kDefaultSizeLimit;
    // The file's size as this object wrote it (read at open), so the size
    // check before each entry needs no system call.
    std::atomic<uint64_t> m_size{0};
};

// The process-wide log; null until start-up creates it.
extern CLog *g_pLog;

// The lines the service prints rather than files: progress lines to standard
// output, the AVI code's faults (and a start-up that has no log yet) to
// standard error. The text goes out as formatted, flushed at once.
void ConsoleLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ConsoleError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every message of the service carries the calling function and line:
// "<function>(<line>)-----<text>".
#define CMS_LOG(level, fmt, ...)                                                                                       \
    do {                                                                                                               \
        if (g_pLog) g_pLog->WriteLog((level), "%s(%d)-----" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__);               \
    } while (0)

// Named apart from <syslog.h>'s LOG_INFO and friends.
#define CMS_LOG_ERROR(fmt, ...) CMS_LOG(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define CMS_LOG_WARN(fmt, ...) CMS_LOG(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define CMS_LOG_INFO(fmt, ...) CMS_LOG(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)

#endif
