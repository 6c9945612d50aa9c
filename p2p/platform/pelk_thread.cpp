// Threads, clocks, random numbers and the bounded formatter.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "pelk_platform.h"
#include "random_bytes.h"

#include <atomic>

// A null start or a failed pthread_create gives status -1 and handle (pthread_t)-1; a failed
// detach gives -2 while the thread keeps running; status may be null.
pthread_t pelk_platform_CreateTask(int *status, void *(*start)(void *), void *arg, int detached)
{
    pthread_t t;
    int st = 0;
    if (start == nullptr || pthread_create(&t, nullptr, start, arg) != 0) {
        t = (pthread_t)-1;
        st = -1;
    } else if (detached && pthread_detach(t) != 0) {
        st = -2;
    }
    if (status) *status = st;
    return t;
}

void pelk_platform_WaitForTaskExit(pthread_t thread) { pthread_join(thread, nullptr); }

// Seeded with whole seconds, so two calls within the same second give the same sequence.
void pelk_platform_srand(void) { srand(static_cast<unsigned>(time(nullptr))); }

int pelk_platform_rand(void) { return rand(); }

int pelk_platform_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Returns what vsnprintf returns: the length the full text needs, so a value of size or more
    // means buf holds a truncated copy.
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Always -1: this platform keeps no memory pool.
int pelk_platform_CreateMemPool(void) { return -1; }

int pelk_platform_rwlock_init(pthread_rwlock_t *lock) { return pthread_rwlock_init(lock, nullptr); }

int pelk_platform_rwlock_destroy(pthread_rwlock_t *lock) { return pthread_rwlock_destroy(lock); }

uint32_t pelk_platform_NowMs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0xFFFFFFFFu;
    // 5 s and 250000000 ns give 5250; the truncation wraps about every 49.7 days, so callers
    // compare unsigned differences such as now - start.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint32_t pelk_platform_SecureRandom32(void) { return cms::SecureRandom32(); }

namespace {
// Atomic so that a sink may be installed on one thread while others are logging.
std::atomic<PelkLogSink> gLogSink{nullptr};
}  // namespace

void pelk_platform_SetLogSink(PelkLogSink sink) { gLogSink = sink; }

void pelk_platform_Log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pelk_platform_LogV(level, fmt, ap);
    va_end(ap);
}

void pelk_platform_LogV(int level, const char *fmt, va_list ap)
{
    // The sink is loaded once per line; with none installed the line is dropped.
    if (PelkLogSink sink = gLogSink.load()) sink(level, fmt, ap);
}
