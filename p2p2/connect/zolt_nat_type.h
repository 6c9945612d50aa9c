#ifndef ZOLT_NAT_TYPE_H
#define ZOLT_NAT_TYPE_H

// This library's side of the NAT engine (p2p/engines/nat): the local NAT
// type from the servers' answers, the own WAN addresses they reported
// (newest first), the refresh at a connect's start, and the port a request
// or login also goes to. The engine record (zolt2_Lib().nat) is under its
// own lock, natLock, but for its atomics (the type, the UDP-blocked flag).

#include <stdint.h>

namespace p2pnat {
struct Traits;
}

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
// UDP answers that say this host cannot use UDP.
void zolt_UdpBlocked(void);
// At a connect's start: forgets what this host knows of its NAT when this
// connect is the only one, at most every 25 s.
void RefreshNatStatus(void);
// Forgets the mapped port, the temporary type and the own WAN addresses.
void zolt_ResetNatKnowledge(void);
// Forgets the own WAN addresses the servers reported (a new local port).
void zolt_ClearOwnWanAddrs(void);
// The library starts: nothing known, the refresh's time included.
void zolt_NatStart(void);

// The port a request or login to a server also goes to, with the port of
// the server-list entry that goes with it (-1: none); each call moves the
// offset on. zolt_ProbeSeed: where the offset starts.
uint16_t zolt_NextProbePort(int listed_port);
// The same with a reading of the clock taken by the caller: its ms (only
// the remainder by 60 counts), and whether it was read.
uint16_t zolt_NextProbePortAt(int listed_port, uint32_t clock_ms, bool clock_ok);
void zolt_ProbeSeed(uint32_t offset);

const p2pnat::Traits &zolt2_NatTraits(void);

#endif
