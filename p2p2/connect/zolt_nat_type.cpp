// This library's side of the NAT engine: its traits, the engine record
// under its own lock (the library's nat and natLock), and the answers'
// address blocks.

#include "zolt_nat_type.h"

#include <string.h>
#include <sys/time.h>

#include <mutex>

#include "nat_engine.h"
#include "pelk_platform.h"
#include "zolt_address.h"
#include "zolt_library_state.h"

namespace {

bool envTcpOnly(void *) { return zolt2_Lib().gbFlagUseTcpSocket != 0; }

// The types forced go into the type alone; the refresh's 25 s count from
// the last refresh; an answer's port is compared with the last one
// reported, its IPv4 with the newest WAN address. No log lines of these.
const p2pnat::Traits kTraits = {0};
const p2pnat::Env kEnv = {envTcpOnly};
const p2pnat::Ops kOps = {nullptr};

sockaddr_in mappedOf(const uint8_t *block)
{
    uint32_t ip_n;
    uint16_t port_n;
    zolt_GetAddrBlock(block, &ip_n, &port_n);
    return zolt_SockaddrV4(ip_n, port_n);
}

}  // namespace

const p2pnat::Traits &zolt2_NatTraits(void) { return kTraits; }

void zolt2_WireNat(Zolt2Library &lib)
{
    lib.nat.traits = &kTraits;
    lib.nat.env = &kEnv;
    lib.nat.ops = &kOps;
    lib.nat.ctx = nullptr;
}

void _Check_Nat_Type(const uint8_t *mapped, int open_flag)
{
    Zolt2Library &lib = zolt2_Lib();
    const sockaddr_in a = mapped ? mappedOf(mapped) : sockaddr_in{};
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::classify(lib.nat, mapped ? &a : nullptr, open_flag != 0);
}

void _Check_WAN_Addr(const uint8_t *mapped)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!mapped) return;
    const sockaddr_in a = mappedOf(mapped);
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::enter_wan(lib.nat, a);
}

void zolt_UdpBlocked(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::udp_blocked(lib.nat);
}

void RefreshNatStatus(void)
{
    Zolt2Library &lib = zolt2_Lib();
    const uint32_t now = pelk_platform_NowMs();
    int connecting = 0;
    {
        ZoltSessionGuard g;
        for (int sid = 0; lib.gSessionInfo && sid < lib.gSessionCount; ++sid)
            if (lib.gSessionInfo[sid].h.state == ZOLT_STATE_CONNECTING) ++connecting;
    }
    std::lock_guard<std::mutex> l(lib.natLock);
    if (p2pnat::refresh(lib.nat, now, connecting)) lib.gbFlagServerHello = 0;
}

void zolt_ResetNatKnowledge(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::forget(lib.nat, p2pnat::FORGET_PORT | p2pnat::FORGET_TEMP | p2pnat::FORGET_WAN);
}

void zolt_ClearOwnWanAddrs(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::forget(lib.nat, p2pnat::FORGET_WAN);
}

void zolt_NatStart(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.natLock);
    p2pnat::forget(lib.nat, p2pnat::FORGET_ALL);
}

void zolt_OwnWanAddrs(ZoltWanAddr out[ZOLT_OWN_WAN_ADDRS])
{
    Zolt2Library &lib = zolt2_Lib();
    sockaddr_in wan[p2pnat::kWanAddrs];
    uint32_t flags[p2pnat::kWanAddrs];
    {
        std::lock_guard<std::mutex> l(lib.natLock);
        p2pnat::wan(lib.nat, wan, flags);
    }
    for (int k = 0; k < ZOLT_OWN_WAN_ADDRS; ++k) out[k] = {wan[k].sin_addr.s_addr, wan[k].sin_port, flags[k]};
}

uint16_t zolt_NextProbePort(int listed_port)
{
    // The wall clock's milliseconds, of which only the remainder by 60
    // counts.
    struct timeval tv;
    const bool ok = gettimeofday(&tv, nullptr) == 0;
    const uint64_t ms = ok ? (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u : 0;
    return zolt_NextProbePortAt(listed_port, (uint32_t)(ms % 60u), ok);
}

uint16_t zolt_NextProbePortAt(int listed_port, uint32_t clock_ms, bool clock_ok)
{
    return p2pnat::probe_port(zolt2_Lib().nat, listed_port, clock_ms, clock_ok);
}

void zolt_ProbeSeed(uint32_t offset) { p2pnat::seed_probe(zolt2_Lib().nat, offset); }
