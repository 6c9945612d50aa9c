#include "FolderHelpers.h"
#include "TimeFormat.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        if (old) old_ = old, hadOld_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::string old_;
    bool hadOld_ = false;
};

// Runs with TZ set to a zone for one scope.
class ScopedZone {
public:
    explicit ScopedZone(const char *zone) : env_("TZ", zone) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    ScopedEnv env_;
};

TEST(FormatTimeTest, TextToSecondsAsUtcAndLocal)
{
    struct Case {
        const char *text;
        int64_t utc;
    } cases[] = {
        {"1970-01-02 00:00:00", 86400},        {"1970-01-01 00:00:00", 0},          {"2024-02-29 23:59:59", 1709251199},
        {"2038-01-19 03:14:08", 2147483648LL}, {"2026-12-10 08:30:05", 1796891405},
    };
    for (const Case &c : cases) EXPECT_EQ(FormatTimeC2I(c.text, 1), c.utc) << c.text;

    ScopedZone zone("UTC-2");  // POSIX sign: two hours east of UTC
    EXPECT_EQ(FormatTimeC2I("1970-01-02 00:00:00", 0), 86400 - 7200);
    EXPECT_EQ(FormatTimeC2I("1970-01-02 00:00:00", 1), 86400);
    EXPECT_EQ(FormatTimeC2I(nullptr, 1), -1);
    // Missing numbers count as 0: day 0 of January 1970 is 31 December 1969.
    EXPECT_EQ(FormatTimeC2I("1970-01", 1), -86400);
}

TEST(FormatTimeTest, SecondsToTextRoundTrips)
{
    for (const char *zone : {"UTC0", "UTC-2", "EST5"}) {
        ScopedZone z(zone);
        for (const char *text : {"2026-12-10 08:30:05", "2000-01-01 00:00:00", "1999-12-31 23:59:59"}) {
            char out[20];
            memset(out, 'x', sizeof out);
            int64_t secs = FormatTimeC2I(text, 1);
            EXPECT_EQ(FormatTimeI2C(secs, out, 1), 19);
            EXPECT_STREQ(out, text) << zone;
            // Without the flag: the local calendar of the seconds.
            EXPECT_EQ(FormatTimeI2C(FormatTimeC2I(text, 0), out, 0), 19);
            EXPECT_STREQ(out, text) << zone;
        }
    }
    ScopedZone z("UTC-2");
    EXPECT_EQ(GetLocalUtcOffset(), 7200);
    char out[20];
    EXPECT_EQ(FormatTimeI2C(0, out, 0), 19);
    EXPECT_STREQ(out, "1970-01-01 02:00:00");
    EXPECT_EQ(FormatTimeI2C(0, nullptr, 0), 0);
}

TEST(CreatDirTest, CreatesEveryMissingFolder)
{
    TempDir dir;
    std::string abc = dir / "a/b/c";
    EXPECT_EQ(CreatDir(abc.c_str()), 0);
    EXPECT_TRUE(IsDir(dir / "a") && IsDir(dir / "a/b") && IsDir(abc));

    // An existing folder without a trailing separator: the last mkdir fails.
    EXPECT_EQ(CreatDir(abc.c_str()), -1);
    // Nothing was created on the way, so the full path is tried: -1 as well.
    EXPECT_EQ(CreatDir((abc + "/").c_str()), -1);
    // Backslashes separate folders too and come back as slashes.
    std::string mixed = dir / "x\\y\\z";
    EXPECT_EQ(CreatDir(mixed.c_str()), 0);
    EXPECT_TRUE(IsDir(dir / "x/y/z"));
    // Under an existing folder only the new part is made.
    EXPECT_EQ(CreatDir((dir / "a/b/d/e/").c_str()), 0);
    EXPECT_TRUE(IsDir(dir / "a/b/d/e"));

    EXPECT_EQ(CreatDir(nullptr), 0);

    // A file in the way cannot become a folder.
    {
        std::ofstream(dir / "file") << "x";
    }
    EXPECT_EQ(CreatDir((dir / "file/sub/").c_str()), -1);

    // A one-letter relative name is made too.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(CreatDir("q"), 0);
    EXPECT_TRUE(IsDir("q"));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(ServiceHomeDirTest, EnvironmentOverridesLoginHome)
{
    {
        ScopedEnv env("MIRELO_HOME", "/tmp/mirelo-root//");
        EXPECT_EQ(GetServiceHomeDir(), "/tmp/mirelo-root");
    }
    {
        ScopedEnv env("MIRELO_HOME", "");
        struct passwd *pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        std::string home = pw->pw_dir;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        EXPECT_EQ(GetServiceHomeDir(), home);
    }
}

}  // namespace
