#ifndef ZOLT_NAT_TYPE_H
#define ZOLT_NAT_TYPE_H

// The own WAN addresses the servers reported, newest first (the NAT
// classification itself is declared with the packet handler's calls in
// zolt_later_parts.h).

#include <stdint.h>

enum { ZOLT_OWN_WAN_ADDRS = 8 };

struct ZoltWanAddr {
    uint32_t ip_n;  // 0: an empty entry
    uint16_t port_n;
    uint32_t flags;  // bit 0: the mapped port of this address changed between answers
};

void zolt_OwnWanAddrs(ZoltWanAddr out[ZOLT_OWN_WAN_ADDRS]);

#endif
