// The log files: default names, per-level files under a set path, roll-over,
// the "@" prefix, and the switches that write nothing.

#include <ctype.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "zolt_log_file.h"
#include "subprocess.h"
#include "zolt_call_guard.h"

namespace {

using cms::test::ReadFile;
using cms::test::TempDir;

std::set<std::string> ListDir(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// True when text is exactly the given lines, each behind a "[YYYY-MM-DD HH:MM:SS]" stamp.
bool StampedLines(const std::string &text, const std::vector<std::string> &lines)
{
    static const char kShape[] = "[dddd-dd-dd dd:dd:dd]";
    size_t pos = 0;
    for (const auto &line : lines) {
        if (text.size() < pos + 21) return false;
        for (size_t i = 0; i < 21; ++i) {
            char c = text[pos + i];
            if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
        }
        pos += 21;
        if (text.compare(pos, line.size(), line) != 0) return false;
        pos += line.size();
    }
    return pos == text.size();
}

// The numbers of "line NNN" in text, in order.
std::vector<int> LineNumbers(const std::string &text)
{
    std::vector<int> out;
    for (size_t p = text.find("line "); p != std::string::npos; p = text.find("line ", p + 1))
        out.push_back(std::stoi(text.substr(p + 5, 3)));
    return out;
}

// Each case runs in its own process; this one also moves it into a fresh directory.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { (void)chdir("/"); }
    TempDir dir_;
};

TEST_F(LogTest, DefaultFilesInWorkingDirectory)
{
    LogFile(0, "hello %d\n", 5);
    LogFile(0, "@no marker %s\n", "here");
    EXPECT_EQ(LogError(1, "ZOLT_Foo", 42, -7), -7);
    EXPECT_EQ(LogError(0x100, "ZOLT_Bar", 1, -3), -3);  // only the low 8 bits switch it on
    EXPECT_EQ(LogError(0, "ZOLT_Bar", 2, -4), -4);

    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"log_kestrix.txt", "log_kestrix.txt.err"}));
    EXPECT_TRUE(StampedLines(ReadFile("log_kestrix.txt"), {"Loging - hello 5\n", "Loging - no marker here\n"}))
        << ReadFile("log_kestrix.txt");
    EXPECT_TRUE(StampedLines(ReadFile("log_kestrix.txt.err"), {"Loging - ZOLT_Foo:42 ErrCode -7\n"}))
        << ReadFile("log_kestrix.txt.err");
}

TEST_F(LogTest, LongMessageIsCut)
{
    std::string big(5000, 'y');
    LogFile(0, "%s\n", big.c_str());
    std::string text = ReadFile("log_kestrix.txt");
    EXPECT_EQ(text.size(), 21u + 2047u);
    EXPECT_EQ(text.substr(21, 9), "Loging - ");
}

TEST_F(LogTest, SetPathWritesOneFilePerLevel)
{
    ZOLT_LogFile_FullPath(ZOLT_CALL_GUARD + 1, (dir_.path() + "/ignored").c_str(), 0);
    ZOLT_Set_Log_Path((dir_.path() + "/kx").c_str(), 0);
    LogFile(0, "zero\n");
    LogFile(3, "three\n");
    LogError(1, "f", 1, -1);
    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"kx.0", "kx.3", "kx.err"}));
    EXPECT_NE(ReadFile("kx.0").find("Loging - zero\n"), std::string::npos);
    EXPECT_NE(ReadFile("kx.3").find("Loging - three\n"), std::string::npos);
    EXPECT_NE(ReadFile("kx.err").find("Loging - f:1 ErrCode -1\n"), std::string::npos);
}

TEST_F(LogTest, RollsOverAtTheLimit)
{
    ZOLT_Set_Log_Path((dir_.path() + "/kx").c_str(), 1000);
    // 60 lines of ~52 bytes: about three files' worth, so ".0.0" is replaced too.
    for (int i = 0; i < 60; ++i) LogFile(0, "line %03d padding padding\n", i);
    std::string older = ReadFile("kx.0.0"), current = ReadFile("kx.0");
    EXPECT_LE(older.size(), 1000u);
    EXPECT_LE(current.size(), 1000u);
    EXPECT_GT(older.size(), 900u);  // it was full when it rolled
    // The two files hold the last lines in order, with nothing lost at the seam.
    std::vector<int> seq = LineNumbers(older + current);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), 59);
    EXPECT_LT(seq.front(), 59 - 17);  // more than one file's worth of lines survive
    for (size_t i = 1; i < seq.size(); ++i) EXPECT_EQ(seq[i], seq[i - 1] + 1);
}

TEST_F(LogTest, NullPathLogsNothing)
{
    ZOLT_Set_Log_Path(nullptr, 0);
    LogFile(0, "a\n");
    LogFile(5, "b\n");
    EXPECT_EQ(LogError(1, "f", 1, -9), -9);
    EXPECT_TRUE(ListDir(dir_.path()).empty());
}

}  // namespace
