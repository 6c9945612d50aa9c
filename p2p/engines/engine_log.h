#ifndef P2P_ENGINE_LOG_H
#define P2P_ENGINE_LOG_H

// An engine's log line through its Ops' log (null: the generation writes
// none of them).

#include <stdarg.h>

namespace p2pengine {

typedef void (*LogOp)(void *ctx, const char *fmt, va_list ap);

inline void logf(LogOp log, void *ctx, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void logf(LogOp log, void *ctx, const char *fmt, ...)
{
    if (!log) return;
    va_list ap;
    va_start(ap, fmt);
    log(ctx, fmt, ap);
    va_end(ap);
}

}  // namespace p2pengine

#endif
