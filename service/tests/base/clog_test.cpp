/*
 * Tests CLog through real files in a temporary directory. The tests cover level filtering and
 * tags, the CMS_LOG macros through g_pLog, the reset of files past 10 MiB, cutting of long
 * messages, silence on unopenable paths, reopening and closing, $(...) macro expansion,
 * WriteLogEx, and whole entries under concurrent writers. Most checks compare file text with
 * MatchesDigits, so the digits of date and time stamps need not match exactly.
 */
#include "CLog.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <syslog.h>  // the log macros must not clash with its names

#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(CLogTest, LevelFilterAndTags)
{
    // An entry is written only when it is at least as severe as the configured level: an ERROR log
    // drops INFO and WARN, while an INFO log keeps WARN.
    struct Case {
        LOG_LEVEL configured;
        LOG_LEVEL entry;
        const char *expectedTag;  // null: nothing written
    } cases[] = {
        {LOG_LEVEL_ERROR, LOG_LEVEL_INFO, nullptr},     {LOG_LEVEL_ERROR, LOG_LEVEL_WARN, nullptr},
        {LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "[ERROR] "}, {LOG_LEVEL_WARN, LOG_LEVEL_WARN, "[WARN] "},
        {LOG_LEVEL_INFO, LOG_LEVEL_WARN, "[WARN] "},    {LOG_LEVEL_INFO, LOG_LEVEL_INFO, "[INFORMATION] "},
    };
    TempDir dir;
    int n = 0;
    for (const Case &c : cases) {
        std::string path = dir / ("l" + std::to_string(n++) + ".log");
        {
            // The inner block ends the CLog before ReadFile, so the file is read only after the
            // log object is gone.
            CLog log(path.c_str(), c.configured);
            log.WriteLog(c.entry, "hello %d", 42);
        }
        std::string content = ReadFile(path);
        if (!c.expectedTag)
            EXPECT_EQ(content, "") << c.configured << "/" << c.entry;
        else
            EXPECT_TRUE(MatchesDigits(content, c.expectedTag + std::string("hello 42") + kStamp)) << content;
    }
}

TEST(CLogTest, MacrosCarryFunctionAndLineAndKeepExistingContent)
{
    TempDir dir;
    std::string path = dir / "svc.log";
    {
        // Earlier content must survive: the log appends rather than truncating.
        std::ofstream(path) << "earlier run\n";
    }
    CLog log(path.c_str(), LOG_LEVEL_INFO);
    CLog *saved = g_pLog;
    g_pLog = &log;
    // Captures the line of the CMS_LOG_WARN call below; at(1) and at(2) name the two calls that
    // follow it.
    int line = __LINE__ + 1;
    CMS_LOG_WARN("port %d busy", 53891);
    CMS_LOG_INFO("ends in a line feed\n");
    CMS_LOG_ERROR("no arguments");
    g_pLog = saved;

    // Line numbers hold no '#', so the pattern is literal apart from the stamps.
    auto at = [&](int offset) { return "TestBody(" + std::to_string(line + offset) + ")-----"; };
    std::string expected = "earlier run\n"
                           "[WARN] " +
                           at(0) + "port 53891 busy" + kStamp + "[INFORMATION] " + at(1) + "ends in a line feed\n" +
                           kStamp + "[ERROR] " + at(2) + "no arguments" + kStamp;
    std::string content = ReadFile(path);
    EXPECT_TRUE(MatchesDigits(content, expected)) << content;
}

// Passes as long as the macros return normally while g_pLog is null.
TEST(CLogTest, MacrosWithoutLogDoNothing)
{
    CLog *saved = g_pLog;
    g_pLog = nullptr;
    CMS_LOG_ERROR("nobody listens %d", 1);
    CMS_LOG(LOG_LEVEL_WARN, "nor here");
    g_pLog = saved;
}

TEST(CLogTest, FileIsEmptiedOnlyWhenPastTenMiB)
{
    TempDir dir;
    struct Case {
        off_t initial;
        bool emptied;
    } cases[] = {{10485760, false}, {10485761, true}};
    for (const Case &c : cases) {
        std::string path = dir / ("big" + std::to_string(c.initial) + ".log");
        {
            std::ofstream(path) << "x";
        }
        // truncate extends the one-byte file to the case's size without writing the bytes.
        ASSERT_EQ(truncate(path.c_str(), c.initial), 0);
        CLog log(path.c_str(), LOG_LEVEL_INFO);
        EXPECT_EQ(log.GetLogFileSize(), static_cast<uint64_t>(c.initial));
        log.WriteLog(LOG_LEVEL_INFO, "%s", "next");
        if (c.emptied) {
            std::string content = ReadFile(path);
            EXPECT_TRUE(MatchesDigits(content, "[INFORMATION] next" + kStamp)) << content.size();
        } else {
            EXPECT_EQ(log.GetLogFileSize(), c.initial + std::string("[INFORMATION] next").size() + kStamp.size());
        }
    }
}

TEST(CLogTest, LongMessageIsCut)
{
    TempDir dir;
    std::string path = dir / "long.log";
    CLog log(path.c_str(), LOG_LEVEL_INFO);
    std::string message(30000, 'm');
    log.WriteLog(LOG_LEVEL_ERROR, "%s", message.c_str());
    std::string content = ReadFile(path);
    // A 30000-character message keeps only its first 20478 characters.
    EXPECT_TRUE(MatchesDigits(content, "[ERROR] " + std::string(20478, 'm') + kStamp)) << content.size();
}

TEST(CLogTest, UnopenablePathIsSilent)
{
    TempDir dir;
    std::string path = dir / "missing/folder/x.log";
    CLog log(path.c_str(), LOG_LEVEL_INFO);
    log.WriteLog(LOG_LEVEL_ERROR, "lost");
    log.WriteLogEx(LOG_LEVEL_ERROR, "lost");
    log.ClearLogFile();
    EXPECT_EQ(log.GetLogFileSize(), 0u);
    // No directory is created and no file appears; the size reads 0.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(CLogTest, OpenCloseClearAndWideOpen)
{
    TempDir dir;
    std::string first = dir / "first.log";
    std::string second = dir / "second.log";
    CLog log(first.c_str(), LOG_LEVEL_INFO);
    log.WriteLog(LOG_LEVEL_INFO, "one");
    // After ClearLogFile, the next entry starts at offset 0 of the emptied file.
    log.ClearLogFile();
    EXPECT_EQ(ReadFile(first), "");
    log.WriteLog(LOG_LEVEL_INFO, "two");
    EXPECT_EQ(ReadFile(first).rfind("[INFORMATION] two", 0), 0u);

    std::wstring wide(second.begin(), second.end());
    log.OpenLogFile(wide.c_str(), LOG_LEVEL_ERROR);
    log.WriteLog(LOG_LEVEL_INFO, "filtered");
    log.WriteLog(LOG_LEVEL_ERROR, "three");
    // A null path keeps the open file and only applies the new level.
    log.OpenLogFile(static_cast<const char *>(nullptr), LOG_LEVEL_ERROR);  // keeps the file
    log.WriteLog(LOG_LEVEL_ERROR, "four");
    log.CloseLogFile();
    log.WriteLog(LOG_LEVEL_ERROR, "closed");
    std::string content = ReadFile(second);
    EXPECT_EQ(content.find("filtered"), std::string::npos);
    EXPECT_EQ(content.find("closed"), std::string::npos);
    EXPECT_NE(content.find("three"), std::string::npos);
    EXPECT_NE(content.find("four"), std::string::npos);
    // After CloseLogFile, writes are dropped and the size reads 0.
    EXPECT_EQ(log.GetLogFileSize(), 0u);
}

TEST(CLogTest, ConvertToRealLogTextExpandsKnownMacros)
{
    TempDir dir;
    CLog log((dir / "m.log").c_str(), LOG_LEVEL_INFO);
    struct Case {
        const char *text;
        LOG_LEVEL level;
        const char *pattern;  // '#' is any digit
    } cases[] = {
        {"$(LEVELFLAG) $(TIME)", LOG_LEVEL_WARN, "WARN ##:##:##"},
        {"<$(DATE)>", LOG_LEVEL_ERROR, "<####-##-##>"},
        {"$(DATETIME)", LOG_LEVEL_INFO, "####-##-## ##:##:##"},
        {"$(LEVELFLAG)$(LEVELFLAG)", LOG_LEVEL_INFO, "INFORMATIONINFORMATION"},
        {"$(LEVELFLAG)", static_cast<LOG_LEVEL>(7), "$(LEVELFLAG)"},
        {"a $(OTHER) b $(LEVELFLAG)", LOG_LEVEL_ERROR, "a $(OTHER) b ERROR"},
        {"x $(LEVELFLAG) $(DATE", LOG_LEVEL_ERROR, "x ERROR $(DATE"},
        {"no macros", LOG_LEVEL_ERROR, "no macros"},
    };
    for (const Case &c : cases) {
        std::string out = log.ConvertToRealLogText(c.text, c.level);
        EXPECT_TRUE(MatchesDigits(out, c.pattern)) << c.text << " -> " << out;
    }
    EXPECT_EQ(log.ConvertToRealLogText(nullptr, LOG_LEVEL_INFO), "");
}

TEST(CLogTest, WriteLogExWritesTextAsIs)
{
    TempDir dir;
    std::string path = dir / "ex.log";
    CLog log(path.c_str(), LOG_LEVEL_WARN);
    // WriteLogEx expands macros and formats arguments but adds no tag or stamp, and it still
    // filters by level.
    log.WriteLogEx(LOG_LEVEL_WARN, "[$(LEVELFLAG)] n=%d;", 5);
    log.WriteLogEx(LOG_LEVEL_INFO, "dropped");
    log.CloseLogFile();  // WriteLogEx does not flush
    EXPECT_EQ(ReadFile(path), "[WARN] n=5;");

    std::string s;
    CLog::StringFormat(s, "%s-%d", "a", 7);
    EXPECT_EQ(s, "a-7");
    CLog::StringFormat(s, "%s", std::string(5000, 'z').c_str());
    // StringFormat cuts its result at 2047 characters.
    EXPECT_EQ(s.size(), 2047u);
}

TEST(CLogTest, ManyThreadsWriteWholeEntries)
{
    TempDir dir;
    std::string path = dir / "mt.log";
    CLog log(path.c_str(), LOG_LEVEL_INFO);
    const int kThreads = 8, kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes 300 entries of its own letter, calling GetLogFileSize every 50
        // entries to mix size reads with the writes.
        threads.emplace_back([&log, t] {
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kEntries; ++i) {
                if (i % 50 == 0) log.GetLogFileSize();
                log.WriteLog(LOG_LEVEL_INFO, "%d:%s", t, body.c_str());
            }
        });
    }
    for (auto &th : threads) th.join();

    std::istringstream in(ReadFile(path));
    std::string line;
    int count = 0;
    // The last character of kStamp is dropped because getline has already cut each line at its
    // line feed.
    const std::string stamp = kStamp.substr(0, kStamp.size() - 1);
    while (std::getline(in, line)) {
        // 14 is the length of "[INFORMATION] ", and 2 covers the thread digit and the colon, so a
        // torn or merged entry fails the length check.
        ASSERT_EQ(line.size(), 14 + 2 + 200 + stamp.size()) << line.substr(0, 80);
        int t = line[14] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        std::string expected =
            "[INFORMATION] " + std::to_string(t) + ":" + std::string(200, static_cast<char>('a' + t)) + stamp;
        ASSERT_TRUE(MatchesDigits(line, expected)) << line.substr(0, 80);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
