// Send paths of a session.

#include <stdio.h>
#include <string.h>

#include "tconn_manager.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_sessions.h"

void _SetSendPath(int kind, int sid, TConnection *conn, const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltNetAddr a;
    // The host is parsed before the session lock is taken. An unparsable host, unknown sid or
    // out-of-range kind changes nothing and fires no callback.
    if (!host || zolt_netaddr_put_content(host, port_n, &a) != 0) return;
    ZoltConnModeChangeCallback cb;
    {
        ZoltSessionGuard g;
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s || kind < ZOLT_PATH_LAN || kind > ZOLT_PATH_TCP_RELAY) return;
        switch (kind) {
        case ZOLT_PATH_LAN:
            s->lan_conn = conn;
            s->h.lan_addr = a;
            break;
        case ZOLT_PATH_P2P:
            s->p2p_conn = conn;
            s->p2p_addr = a;
            break;
        case ZOLT_PATH_UDP_RELAY:
            s->udp_relay_conn = conn;
            s->udp_relay_addr = a;
            break;
        default:
            s->tcp_relay_conn = conn;
            s->tcp_relay_addr = a;
            break;
        }
        // The per-kind connection is always stored, but the active path moves only to an equal or
        // better (lower) kind. For example, a session on UDP relay (2) offered LAN (0) switches,
        // while a LAN session offered P2P (1) keeps LAN and updates only p2p_conn.
        if (s->send_path == ZOLT_PATH_NONE || s->send_path >= kind) {
            s->send_conn = conn;
            s->send_path = kind;
            s->send_addr = a;
            // For a LAN path the peer's NAT type is taken to be this side's own.
            if (kind == ZOLT_PATH_LAN) s->h.peer_nat_type = lib.nat.type.load();
        }
        cb = lib.gConnModeChangeCB.load();
        // The callback runs for every accepted call, including when the active path stayed the
        // same, and runs while the session guard is held.
        if (cb) cb(sid, kind);
    }
}

int _GetSendPath(int sid, TConnection **conn, ZoltNetAddr *addr)
{
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = zolt_Record(sid);
    // Returns -1 when the session is unknown or has no send connection; otherwise it returns the
    // ZOLT_PATH_* kind.
    if (!s || !s->send_conn) return -1;
    if (conn) *conn = s->send_conn;
    if (addr) *addr = s->send_addr;
    return s->send_path;
}

void _ZOLT_LAN_Connection_Check(int sid, TConnection *conn, const char *host, uint16_t port_n)
{
    if (!host) return;
    ZoltSessionGuard g;
    // The arrival record lives on this stack frame and is valid only during on_peer.
    const Zolt2LanArrival arrival{nullptr, conn};
    p2plan::Request r{};
    snprintf(r.from.host, sizeof r.from.host, "%s", host);
    r.from.port_n = port_n;
    r.arrival = &arrival;
    p2plan::on_peer(zolt2_Lib().lan, sid, r);
}

void _UpdateSendPathAddress(int sid, const char *host, uint16_t port_n)
{
    ZoltNetAddr a;
    if (!host || zolt_netaddr_put_content(host, port_n, &a) != 0) return;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    // Nothing changes when there is no path or the address is unchanged (Check_Addr_TheSame
    // returns 0). On relay paths only send_addr moves; the per-kind relay addresses keep their old
    // values.
    if (!s || s->send_path == ZOLT_PATH_NONE || Check_Addr_TheSame(&s->send_addr, &a) == 0) return;
    s->send_addr = a;
    if (s->send_path == ZOLT_PATH_LAN)
        s->h.lan_addr = a;
    else if (s->send_path == ZOLT_PATH_P2P)
        s->p2p_addr = a;
}

void _ZOLT_Update_RemoteWANIP(int sid, const ZoltNetAddr *addr)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    // Only the first report is kept, because peer_wan_set blocks later ones.
    if (!s || !addr || s->peer_wan_set) return;
    uint32_t ip;
    // For a non-V4 record the last four address bytes are taken, which is where an IPv4-mapped
    // IPv6 address holds the IPv4 part.
    memcpy(&ip, addr->family == ZOLT_NETADDR_V4 ? addr->addr : addr->addr + 12, 4);
    zolt_PutAddrBlock(s->peer_wan, ip, addr->port);
    s->peer_wan_set = 1;
}
