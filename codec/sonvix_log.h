#ifndef SONVIX_LOG_H
#define SONVIX_LOG_H
// The library's one way out for messages: progress lines go to standard
// output, failures to standard error, both as they stand (no prefix, no
// level). Hosts read them as the library always printed them.

namespace sonvix {

void Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sonvix

#endif
