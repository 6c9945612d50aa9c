// The classic library's side of the NAT engine: its traits, the wiring of
// the library's engine record, the answers' classification, the refresh at a connect's start, and the port a
// request or login also goes to.

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "nat_engine.h"
#include "pelk_addr_class.h"
#include "pelk_platform.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_network.h"
#include "zolt_servers.h"
#include "zolt_state.h"

static_assert((int)ZOLT_WAN_HISTORY == (int)p2pnat::kWanAddrs, "WAN history");

namespace {

bool envTcpOnly(void *) { return zolt_ClassicLib().gbFlagUseTcpSocket != 0; }

void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

// Forced types go into the temporary type too; the refresh notes every
// connect start that finds 25 s passed; an unmoved port is one the newest
// WAN address shows.
const p2pnat::Traits kTraits = {p2pnat::RULE_TEMP_FOLLOWS_FORCED | p2pnat::RULE_REFRESH_NOTES_EVERY_TRY |
                                p2pnat::RULE_SAME_AS_NEWEST_WHOLE};
const p2pnat::Env kEnv = {envTcpOnly};
const p2pnat::Ops kOps = {opLog};

}  // namespace

const p2pnat::Traits &zolt_ClassicNatTraits(void) { return kTraits; }

void zolt_ClassicNatWire(p2pnat::Nat &nat)
{
    nat.traits = &kTraits;
    nat.env = &kEnv;
    nat.ops = &kOps;
    nat.ctx = nullptr;
}

int ZOLT_Get_Nat_Type(unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    return zolt_ClassicLib().gNat.type.load();
}

int IsPrivateIP(uint32_t addr_net_order) { return pelk_addr_private_v4(addr_net_order) ? 1 : 0; }

void _Check_Nat_Type(const sockaddr_in *reported, int flag)
{
    p2pnat::classify(zolt_ClassicLib().gNat, reported, flag != 0);
}

void _Check_WAN_Addr(const sockaddr_in *reported)
{
    if (reported) p2pnat::enter_wan(zolt_ClassicLib().gNat, *reported);
}

void RefreshNatStatus(void) { zolt_RefreshNatStatusAt(pelk_platform_NowMs()); }

void zolt_RefreshNatStatusAt(uint32_t now)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    int reserved = 0;
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i)
        if (lib.gSessionInfo[i].state == ZOLT_SESSION_RESERVED) ++reserved;
    if (p2pnat::refresh(lib.gNat, now, reserved)) lib.gbServerHello = 0;
}

void zolt_NatForget(unsigned what) { p2pnat::forget(zolt_ClassicLib().gNat, what); }

void zolt_SeedPortPrediction(uint32_t offset) { p2pnat::seed_probe(zolt_ClassicLib().gNat, offset); }

sockaddr_in zolt_PredictedAddr(const sockaddr_in &server)
{
    sockaddr_in listed;
    const int port = zolt_FindServerByIp(server.sin_addr.s_addr, &listed) ? ntohs(listed.sin_port) : -1;
    const uint32_t now = pelk_platform_NowMs();
    sockaddr_in to = server;
    to.sin_port = htons(p2pnat::probe_port(zolt_ClassicLib().gNat, port, now, now != 0xFFFFFFFFu));
    return to;
}

void _ZOLT_GetLocalIPAddr(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (lib.gbFlagUseTcpSocket || lib.gLocalAddrSkt < 0) return;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(lib.gLocalAddrSkt, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        a.sin_port = htons(lib.gLocalUdpPort.load());
        lib.gLocalAddr = a;
    }
    close(lib.gLocalAddrSkt);
    lib.gLocalAddrSkt = -1;
}

// A master tells us UDP is blocked, or another master than the one asked
// answered: over UDP the NAT type becomes 1 (10 in TCP-socket mode).
void Handle_UdpBlocked(const ZoltMessage &m)
{
    LogFile(0, "[_ZOLT_Packet_Handler] type[0x%X] UDP blocked or answered by other master, stream[%d]\n", m.h.type,
            m.stream);
    if (m.stream) return;
    p2pnat::udp_blocked(zolt_ClassicLib().gNat);
}
