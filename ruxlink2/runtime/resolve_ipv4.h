#ifndef RUXLINK2_RUNTIME_RESOLVE_IPV4_H
#define RUXLINK2_RUNTIME_RESOLVE_IPV4_H

#include <stdint.h>

namespace RUX2 {

// A dotted address or a host name to its first IPv4 address (network order);
// false when it does not resolve.
bool ResolveIPv4(const char *host, uint32_t *addr);

}  // namespace RUX2

#endif
