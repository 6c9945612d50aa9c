/*
 * Clock, sleep, random and string helpers. GetTickCount reads the wall clock, which can jump.
 * MonoMs reads CLOCK_MONOTONIC and is the one that time-outs and intervals use. The random values
 * come from the cms secure generator.
 */
#include "cross_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "random_bytes.h"

unsigned long long GetTickCount(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds since the epoch: seconds times 1000 plus microseconds divided by 1000.
    return static_cast<unsigned long long>(tv.tv_sec) * 1000ULL + static_cast<unsigned long long>(tv.tv_usec) / 1000ULL;
}

// Negative seconds sleep 0, and the result is the number of seconds sleep did not finish.
int sleep_c(int seconds) { return static_cast<int>(sleep(seconds < 0 ? 0 : static_cast<unsigned>(seconds))); }

int msleep_c(int ms)
{
    if (ms < 0) ms = 0;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still to sleep back into ts, so after a signal the loop sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

unsigned getRandSeed(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Only the microsecond part is used, so the seed is always in 0..999999.
    return static_cast<unsigned>(tv.tv_usec);
}

// The remainder by RAND_MAX + 1 brings the secure 32-bit value into 0..RAND_MAX.
int randomGen(void) { return static_cast<int>(zentoa::Random32() % (static_cast<uint32_t>(RAND_MAX) + 1U)); }

char *strupr(char *text)
{
    if (text == nullptr) return nullptr;
    for (char *p = text; *p != '\0'; ++p) {
        // Only ASCII a to z change, and every other byte is left as it is.
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return text;
}

long long GetTickTockMs(unsigned long long *last)
{
    if (last == nullptr) return 0;
    unsigned long long old = *last;
    unsigned long long now = GetTickCount();
    *last = now;
    // When *last is 0 the call only records the time and answers 0; later calls answer the
    // milliseconds since the previous call.
    if (old == 0) return 0;
    return static_cast<long long>(now - old);
}

struct tm *QvGmtime_r(const time_t *when, struct tm *out)
{
    if (when == nullptr || out == nullptr) return nullptr;
    return gmtime_r(when, out);
}

namespace zentoa {

uint64_t MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

bool RandomBytes(void *buf, size_t len) { return cms::SecureRandomBytes(buf, len); }

uint32_t Random32() { return cms::SecureRandom32(); }

}  // namespace zentoa
