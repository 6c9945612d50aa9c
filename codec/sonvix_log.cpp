/*
 * Formats a message printf-style and writes it unchanged: Print to standard output, PrintError to
 * standard error.
 */
#include "sonvix_log.h"

#include <cstdarg>
#include <cstdio>

namespace sonvix {

void Print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

void PrintError(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

}  // namespace sonvix
