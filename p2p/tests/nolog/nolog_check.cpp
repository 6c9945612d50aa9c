/*
 * Checks that this build writes no log file. LogFile and LogError are called before and after a
 * log path is set, and the temporary working directory must stay empty, while LogError still
 * answers the code it was given.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "zolt_log_file.h"
#include "subprocess.h"

namespace {

int CountEntries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(NoFileLog, NothingIsWritten)
{
    cms::test::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    LogFile(0, "ordinary\n");
    EXPECT_EQ(LogError(1, "f", 7, -12), -12);
    ZOLT_Set_Log_Path((dir.path() + "/kx").c_str(), 0);
    LogFile(0, "ordinary\n");
    EXPECT_EQ(LogError(1, "f", 8, -13), -13);
    EXPECT_EQ(CountEntries(dir.path()), 0);
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
