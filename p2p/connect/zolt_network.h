#ifndef ZOLT_NETWORK_H
#define ZOLT_NETWORK_H

// What the library knows about the host's network: NAT type, public
// addresses, local address. (The reachability check of a connect is the
// engine's network detection.)

#include <netinet/in.h>
#include <stdint.h>

#include "cms_export.h"
#include "nat_engine.h"
#include "pelk_taskmng.h"
#include "zolt_session.h"

enum {
    ZOLT_NAT_UNKNOWN = 0,
    ZOLT_NAT_UDP_ODD = 1,    // answered by another master, or UDP blocked
    ZOLT_NAT_CONE = 2,       // same public address and port at every server
    ZOLT_NAT_SYMMETRIC = 3,  // public port changes between servers
    ZOLT_NAT_TCP_ONLY = 10,  // servers reached over TCP only
};

enum {
    ZOLT_NAT_REFRESH_MS = 25000,
};

// The NAT engine's driver (zolt_nat_type.cpp); all of these run under
// gSessionLock.
void _Check_Nat_Type(const sockaddr_in *reported, int flag);
void _Check_WAN_Addr(const sockaddr_in *reported);
void RefreshNatStatus(void);
// The same at a given time of the monotonic clock (ms).
void zolt_RefreshNatStatusAt(uint32_t now_ms);
// Forgets what the engine's p2pnat::Forget bits name (the library starts,
// its socket moves).
void zolt_NatForget(unsigned what);
const p2pnat::Traits &zolt_ClassicNatTraits(void);
// Where the port prediction's offset starts.
void zolt_SeedPortPrediction(uint32_t offset);
// `server` at the port a request or login also goes to: the port of the
// first server-list address with that IPv4 address + 1 (10002 when none),
// plus an offset of (n mod 5 + (now mod 60) x 5) mod 300, n counting up a
// prediction.
sockaddr_in zolt_PredictedAddr(const sockaddr_in &server);
void _ZOLT_GetLocalIPAddr(void);
CMS_EXTERN_C int IsPrivateIP(uint32_t addr_net_order);

#endif
