#ifndef ZENTOA_CROSS_UTIL_H
#define ZENTOA_CROSS_UTIL_H

// Clock, sleeps, random numbers and string helpers; the exported ones are
// callable by the host as well.

#include <stdint.h>
#include <time.h>

#include "cms_export.h"

CMS_EXPORT unsigned long long GetTickCount(void);  // wall-clock ms
CMS_EXPORT int sleep_c(int seconds);
CMS_EXPORT int msleep_c(int ms);
CMS_EXPORT unsigned getRandSeed(void);
CMS_EXPORT int randomGen(void);  // 0..RAND_MAX from the kernel's generator
CMS_EXPORT char *strupr(char *text);
CMS_EXPORT long long GetTickTockMs(unsigned long long *last);
CMS_EXPORT struct tm *QvGmtime_r(const time_t *when, struct tm *out);

namespace zentoa {

// Monotonic milliseconds: every time-out and interval is measured with it.
uint64_t MonoMs();
// Bytes from getrandom (values that protect anything); false when it failed.
bool RandomBytes(void *buf, size_t len);
uint32_t Random32();

}  // namespace zentoa

#endif
