#ifndef ZOLT_NAT_TYPE_H
#define ZOLT_NAT_TYPE_H

// The local NAT type from the servers' answers, and the own WAN addresses
// they reported, newest first.

#include <stdint.h>

enum { ZOLT_OWN_WAN_ADDRS = 8 };

struct ZoltWanAddr {
    uint32_t ip_n;  // 0: an empty entry
    uint16_t port_n;
    uint32_t flags;  // bit 0: the mapped port of this address changed between answers
};

void zolt_OwnWanAddrs(ZoltWanAddr out[ZOLT_OWN_WAN_ADDRS]);

// NAT classification from a server's answer (mapped: the address block the
// server saw, or null) and the own WAN address list.
void _Check_Nat_Type(const uint8_t *mapped, int open_flag);
void _Check_WAN_Addr(const uint8_t *mapped);
void zolt_ResetNatKnowledge(void);
// Forgets the own WAN addresses the servers reported (a new local port).
void zolt_ClearOwnWanAddrs(void);

#endif
