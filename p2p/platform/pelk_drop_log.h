#ifndef PELK_DROP_LOG_H
#define PELK_DROP_LOG_H

// Lines about dropped input, at a small fixed rate whatever the flood: what
// strangers send must not grow the log faster than a few lines a second (the
// way the kernel bounds its own messages). Within each window of
// kPelkDropLogWindowMs at most kPelkDropLogBurst lines are written; the drops
// past them are only counted, and the next line written says first how many
// went unwritten. Each library still counts every drop in its counters.

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

enum { kPelkDropLogBurst = 10, kPelkDropLogWindowMs = 5000 };

struct PelkDropLog {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool started = false;
    uint32_t window_at = 0;
    int lines = 0;           // written in this window
    uint64_t unwritten = 0;  // drops whose lines were not written yet
    uint64_t windows = 0;    // begun since it was made
};

// The most lines `windows` windows write: their burst and one count line each.
inline uint64_t pelk_drop_log_most_lines(uint64_t windows) { return windows * (kPelkDropLogBurst + 1); }
// Windows begun so far: how many lines the log may have written, whatever the clock.
uint64_t pelk_drop_log_windows(PelkDropLog &log);

// One more drop at `now` (ms): true when its line may be written, with
// *unwritten the drops not written before it (reported first; 0 for none).
bool pelk_drop_log_admit(PelkDropLog &log, uint32_t now, uint64_t *unwritten);

// Writes the line of one drop through `write` when admitted, preceded by the
// count of those that went unwritten.
typedef void (*PelkDropLogWrite)(int level, const char *fmt, va_list ap);
void pelk_drop_logv(PelkDropLog &log, uint32_t now, PelkDropLogWrite write, const char *fmt, va_list ap);

#endif
