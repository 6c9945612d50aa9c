#ifndef P2P_ENGINE_LOG_H
#define P2P_ENGINE_LOG_H

// An engine's log line through its Ops' log (null: the generation writes
// none of them).

#include <stdarg.h>

namespace p2pengine {

typedef void (*LogOp)(void *ctx, const char *fmt, va_list ap);

inline void vlogf(LogOp log, void *ctx, const char *fmt, va_list ap)
{
    if (log) log(ctx, fmt, ap);
}

inline void logf(LogOp log, void *ctx, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void logf(LogOp log, void *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogf(log, ctx, fmt, ap);
    va_end(ap);
}

// The log of an engine record that holds its `ops` (maybe not wired yet)
// and its `ctx`.
template <class Record>
LogOp log_of(const Record &r)
{
    return r.ops ? r.ops->log : nullptr;
}

template <class Record>
void logf(const Record &r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
template <class Record>
void logf(const Record &r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogf(log_of(r), r.ctx, fmt, ap);
    va_end(ap);
}

}  // namespace p2pengine

#endif
