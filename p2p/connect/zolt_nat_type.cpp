#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_state.h"

int ZOLT_Get_Nat_Type(unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    return gMyNatType.load();
}

int IsPrivateIP(uint32_t addr_net_order)
{
    uint32_t a = ntohl(addr_net_order);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

static bool sameAddr(const sockaddr_in &x, const sockaddr_in &y)
{
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

void _Check_Nat_Type(const sockaddr_in *reported, int)
{
    gbUDPBlocked = 1;
    if (gbFlagUseTcpSocket) {
        gMyNatType = ZOLT_NAT_TCP_ONLY;
        nTempNatType = ZOLT_NAT_TCP_ONLY;
        return;
    }
    if (!reported) return;
    uint16_t port = ntohs(reported->sin_port);
    if (gPreNatPort == 0) {
        gPreNatPort = port;
    } else if (port == gPreNatPort && sameAddr(*reported, __MyWanAddr2[0])) {
        int nat = gMyNatType.load();
        if (nat == ZOLT_NAT_UNKNOWN || (nat != ZOLT_NAT_SYMMETRIC && nTempNatType.load() != 1))
            gMyNatType = ZOLT_NAT_CONE;
    } else {
        gMyNatType = ZOLT_NAT_SYMMETRIC;
        gPreNatPort = port;
    }
    _Check_WAN_Addr(reported);
}

void _Check_WAN_Addr(const sockaddr_in *reported)
{
    if (!reported) return;
    for (int i = 0; i < ZOLT_WAN_HISTORY; ++i) {
        sockaddr_in &e = __MyWanAddr2[i];
        if (e.sin_addr.s_addr != reported->sin_addr.s_addr) continue;
        if (gMyNatType.load() == ZOLT_NAT_SYMMETRIC) {
            if (e.sin_port != reported->sin_port) {
                __MyWanAddr2Param[i] |= 1;
                e = *reported;
            }
            return;
        }
        if (e.sin_port == reported->sin_port) return;
    }
    memmove(&__MyWanAddr2[1], &__MyWanAddr2[0], sizeof(sockaddr_in) * (ZOLT_WAN_HISTORY - 1));
    __MyWanAddr2[0] = *reported;
}

void RefreshNatStatus(void) { zolt_RefreshNatStatusAt(pelk_platform_NowMs()); }

void zolt_RefreshNatStatusAt(uint32_t now)
{
    ZoltLockGuard g(gSessionLock);
    if (gbLastConnectTimeSet && now - gtvLastConnectTime < ZOLT_NAT_REFRESH_MS) return;
    gtvLastConnectTime = now;
    gbLastConnectTimeSet = true;
    int reserved = 0;
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i)
        if (gSessionInfo[i].state == ZOLT_SESSION_RESERVED) ++reserved;
    if (reserved != 1) return;
    LogFile(0, "[ZOLT_Connect] Refresh NAT type!\n");
    gbServerHello = 0;
    gMyNatType = 0;
    nTempNatType = 0;
    gPreNatPort = 0;
    memset(__MyWanAddr2, 0, sizeof __MyWanAddr2);
    memset(__MyWanAddr2Param, 0, sizeof __MyWanAddr2Param);
}

void _ZOLT_GetLocalIPAddr(void)
{
    if (gbFlagUseTcpSocket || gLocalAddrSkt < 0) return;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(gLocalAddrSkt, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        a.sin_port = htons(gLocalUdpPort.load());
        gLocalAddr = a;
    }
    close(gLocalAddrSkt);
    gLocalAddrSkt = -1;
}

// A master tells us UDP is blocked, or another master than the one asked
// answered: over UDP the NAT type becomes 1 (10 in TCP-socket mode).
void Handle_UdpBlocked(const ZoltMessage &m)
{
    LogFile(0, "[_ZOLT_Packet_Handler] type[0x%X] UDP blocked or answered by other master, stream[%d]\n", m.h.type,
            m.stream);
    if (m.stream) return;
    gbUDPBlocked = 1;
    int t = gbFlagUseTcpSocket ? ZOLT_NAT_TCP_ONLY : ZOLT_NAT_UDP_ODD;
    gMyNatType = t;
    nTempNatType = t;
}
