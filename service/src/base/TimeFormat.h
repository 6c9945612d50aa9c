#ifndef MIRELO_TIME_FORMAT_H
#define MIRELO_TIME_FORMAT_H

#include <cstdint>

// "YYYY-MM-DD hh:mm:ss" -> seconds since 1970. A non-zero utc reads the text
// as UTC, zero as local time. Numbers missing from the text count as year
// 1900, January, day 0 (the last day of the month before) and 00:00:00; a null
// text answers -1.
int64_t FormatTimeC2I(const char *text, int utc);

// Seconds -> "YYYY-MM-DD hh:mm:ss" of the local calendar, written into text
// (at least 20 bytes). A non-zero flag first subtracts the local offset from
// UTC, so it gives back what FormatTimeC2I(text, 1) read (same UTC offset as
// now). Answers the number of characters written.
int FormatTimeI2C(int64_t seconds, char *text, int flag);

// Offset of local time east of UTC in seconds, now: the local calendar time
// read as UTC minus the current time.
long GetLocalUtcOffset();

#endif
