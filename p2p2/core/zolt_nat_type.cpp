// The local NAT type as the servers' answers show it, and the own WAN
// addresses they reported (newest first).

#include <string.h>

#include <mutex>

#include "zolt_address.h"
#include "zolt_library_state.h"
#include "zolt_nat_type.h"

namespace {

std::mutex gNatLock;  // the fields below
ZoltWanAddr gMyWanAddr[ZOLT_OWN_WAN_ADDRS];
uint16_t gPreNatPort = 0;  // network order; 0 none yet
uint8_t gTempNatType = 0;

// Under gNatLock.
void checkWanAddr(uint32_t ip_n, uint16_t port_n)
{
    for (ZoltWanAddr &w : gMyWanAddr) {
        if (w.ip_n == 0) break;
        if (w.ip_n != ip_n) continue;
        if (gMyNatType.load() == 3 && w.port_n != port_n) {
            w.flags |= 1;  // this address's port moved between answers
            w.port_n = port_n;
            return;
        }
        if (w.port_n == port_n) return;
    }
    // New: the others move down one (the oldest drops), their flags stay in place.
    for (int i = ZOLT_OWN_WAN_ADDRS - 1; i > 0; --i) {
        gMyWanAddr[i].ip_n = gMyWanAddr[i - 1].ip_n;
        gMyWanAddr[i].port_n = gMyWanAddr[i - 1].port_n;
    }
    gMyWanAddr[0].ip_n = ip_n;
    gMyWanAddr[0].port_n = port_n;
}

void clearWanAddrs() { memset(gMyWanAddr, 0, sizeof gMyWanAddr); }

}  // namespace

void _Check_Nat_Type(const uint8_t *mapped, int open_flag)
{
    gbUDPBlocked = 1;
    if (gbFlagUseTcpSocket) {
        gMyNatType = 10;
        return;
    }
    std::lock_guard<std::mutex> l(gNatLock);
    if (open_flag) {
        // Heard from an address the request did not go to: nothing filters.
        gMyNatType = 1;
        gTempNatType = 1;
        return;
    }
    if (!mapped) return;
    uint32_t ip_n;
    uint16_t port_n;
    zolt_GetAddrBlock(mapped, &ip_n, &port_n);
    if (gPreNatPort != 0) {
        const uint8_t type = gMyNatType.load();
        if (port_n == gPreNatPort && ip_n == gMyWanAddr[0].ip_n) {
            if (type != 3 && !(gTempNatType == 1 && type != 0)) gMyNatType = 2;
        } else {
            gMyNatType = 3;
        }
    }
    gPreNatPort = port_n;
    checkWanAddr(ip_n, port_n);
}

void _Check_WAN_Addr(const uint8_t *mapped)
{
    if (!mapped) return;
    uint32_t ip_n;
    uint16_t port_n;
    zolt_GetAddrBlock(mapped, &ip_n, &port_n);
    std::lock_guard<std::mutex> l(gNatLock);
    checkWanAddr(ip_n, port_n);
}

void zolt_ResetNatKnowledge(void)
{
    std::lock_guard<std::mutex> l(gNatLock);
    gPreNatPort = 0;
    gTempNatType = 0;
    clearWanAddrs();
}

void zolt_ClearOwnWanAddrs(void)
{
    std::lock_guard<std::mutex> l(gNatLock);
    clearWanAddrs();
}

void zolt_OwnWanAddrs(ZoltWanAddr out[ZOLT_OWN_WAN_ADDRS])
{
    std::lock_guard<std::mutex> l(gNatLock);
    memcpy(out, gMyWanAddr, sizeof gMyWanAddr);
}
