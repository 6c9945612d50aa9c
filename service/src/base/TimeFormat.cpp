/*
 * Converts between "YYYY-MM-DD hh:mm:ss" texts and seconds since 1970, read either as local time
 * or as UTC.
 */
#include "TimeFormat.h"

#include <cstdio>
#include <ctime>

int64_t FormatTimeC2I(const char *text, int utc)
{
    if (!text) return -1;
    struct tm t = {};
    // These stand when sscanf stops early, because its count of read fields is not checked.
    int year = 1900, month = 1;
    sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    // -1 lets mktime decide itself whether daylight saving applies.
    t.tm_isdst = -1;
    return static_cast<int64_t>(utc ? timegm(&t) : mktime(&t));
}

long GetLocalUtcOffset()
{
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    local.tm_isdst = 0;
    // With local 10:00 and UTC 08:00, the local fields read as UTC are 7200 seconds ahead of now.
    return static_cast<long>(timegm(&local) - now);
}

int FormatTimeI2C(int64_t seconds, char *text, int flag)
{
    if (!text) return 0;
    if (flag) seconds -= GetLocalUtcOffset();
    time_t when = static_cast<time_t>(seconds);
    struct tm t = {};
    if (!localtime_r(&when, &t)) {
        text[0] = '\0';
        return 0;
    }
    int n = snprintf(text, 20, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
    if (n < 0) return 0;
    // snprintf answers the length it wanted, so a year past 9999 would report more than the 19
    // characters kept.
    return n < 20 ? n : 19;
}
