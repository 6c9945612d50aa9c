/*
 * Limits the rate of the drop lines: each window of kPelkDropLogWindowMs lets at most
 * kPelkDropLogBurst lines through, and every line turned away is counted. The next line let
 * through is written after a line that reports that count. Every counter of a PelkDropLog is read
 * and changed under its lock.
 */
#include "pelk_drop_log.h"

namespace {

void writeLine(PelkDropLogWrite write, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void writeLine(PelkDropLogWrite write, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write(0, fmt, ap);
    va_end(ap);
}

}  // namespace

bool pelk_drop_log_admit(PelkDropLog &log, uint32_t now, uint64_t *unwritten)
{
    pthread_mutex_lock(&log.lock);
    // The first call, or one that comes kPelkDropLogWindowMs or more after the window began, opens
    // a new window. The unsigned difference stays right when the millisecond clock wraps.
    if (!log.started || (uint32_t)(now - log.window_at) >= kPelkDropLogWindowMs) {
        log.started = true;
        log.window_at = now;
        log.lines = 0;
        ++log.windows;
    }
    const bool admit = log.lines < kPelkDropLogBurst;
    if (admit) {
        ++log.lines;
        *unwritten = log.unwritten;
        log.unwritten = 0;
    } else {
        ++log.unwritten;
    }
    pthread_mutex_unlock(&log.lock);
    return admit;
}

uint64_t pelk_drop_log_windows(PelkDropLog &log)
{
    pthread_mutex_lock(&log.lock);
    const uint64_t n = log.windows;
    pthread_mutex_unlock(&log.lock);
    return n;
}

void pelk_drop_logv(PelkDropLog &log, uint32_t now, PelkDropLogWrite write, const char *fmt, va_list ap)
{
    uint64_t unwritten = 0;
    // With no writer nothing happens and the counters stay as they were.
    if (!write || !pelk_drop_log_admit(log, now, &unwritten)) return;
    if (unwritten)
        writeLine(write, "[drop log] %llu more dropped messages were not logged\n", (unsigned long long)unwritten);
    write(0, fmt, ap);
}
