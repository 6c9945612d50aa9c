#include "zolt_punch_gate.h"

#include <arpa/inet.h>
#include <string.h>

#include "connect_gate.h"
#include "pelk_addr_class.h"
#include "zolt_connect_codec.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_punch_target.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// The IPv4 address of IPv6 bytes: IPv4-mapped, or behind NAT64
// (64:ff9b::/96, as the server lists keep them on such a network).
bool v4OfBytes(const uint8_t b[16], uint16_t port_n, sockaddr_in *out)
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (memcmp(b, kMapped, 12) != 0 && memcmp(b, kNat64, 12) != 0) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = port_n;
    memcpy(&out->sin_addr, b + 12, 4);
    return true;
}

// The IPv4 address of a sender or server.
bool v4Of(const char *host, uint16_t port_n, sockaddr_in *out)
{
    uint8_t b[16];
    return zolt_HostBytes(host, b) && v4OfBytes(b, port_n, out);
}

// The IPv4 address of a session's address record (none: 0.0.0.0).
sockaddr_in v4OfRecord(const ZoltNetAddr &r)
{
    sockaddr_in a{};
    if (r.family == ZOLT_NETADDR_V4)
        a = zolt_SockaddrOfNetAddr(r);
    else if (r.family == ZOLT_NETADDR_V6)
        v4OfBytes(r.addr, r.port, &a);
    return a;
}

void dropped(const ZoltRx &rx, const char *why)
{
    zolt2_LogDrop(zolt2_Lib().gRxCounters.unarranged, "[_ZOLT_Packet_Handler] type[0x%X] from %s:%d %s, dropped\n",
                  rx.h.type, rx.host, ntohs(rx.port), why);
}

}  // namespace

bool zolt_FromListedServer(int list, const ZoltRx &rx, bool same_port)
{
    sockaddr_in src;
    if (!v4Of(rx.host, rx.port, &src)) return false;
    ZoltServerTarget t[64];
    const int n = zolt_ServerTargets(list, t, 64);
    sockaddr_in servers[64];
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (v4Of(t[i].host, t[i].port, &servers[k])) ++k;
    return p2pconn::from_server(src, 0, servers, k, same_port);
}

bool zolt_PunchTaken(const ZoltRx &rx, const p2pconn::PunchTarget &p, bool *server)
{
    char uid[ZOLT_UID_LEN + 1] = {};
    memcpy(uid, p.uid, ZOLT_UID_LEN);
    // The library makes TCP connections to servers only.
    *server = rx.transport || zolt_FromListedServer(_SearchServerListIndex(uid), rx, false);
    sockaddr_in src{};
    v4Of(rx.host, rx.port, &src);
    Zolt2Library &lib = zolt2_Lib();
    // The local-sender test decides only for a punch from no server.
    const bool lan = !*server && lib.gMyUID[0] && pelk_addr_local_text(lib.gLocalNets, rx.host, pelk_platform_NowMs());
    if (p2pconn::punch_sender(*server, p, src, lan) != p2pconn::PUNCH_REFUSED) return true;
    dropped(rx, "is no server of ours");
    return false;
}

void zolt_ArrangePunch(const uint8_t *payload, size_t len)
{
    p2pconn::PunchTarget p;
    if (zolt2_PunchTargetOf(payload, len, p) == 0)
        p2pconn::arrange_punch(zolt2_Lib().gArranged, p, pelk_platform_NowMs());
}

void zolt2_ArrangeLanPeer(const char *host, uint16_t port_n)
{
    sockaddr_in a;
    if (v4Of(host, port_n, &a)) p2pconn::arrange_lan_peer(zolt2_Lib().gArranged, a, pelk_platform_NowMs());
}

bool zolt_KnockExpected(const ZoltRx &rx, const zolt2::Knock &k)
{
    sockaddr_in src;
    const p2pconn::KnockIn in{k.uid, k.w0, k.w1, k.long_form};
    if (v4Of(rx.host, rx.port, &src) && p2pconn::arranged(zolt2_Lib().gArranged, in, src, pelk_platform_NowMs()))
        return true;
    dropped(rx, "was not arranged");
    return false;
}

bool zolt_FromSessionPeer(const ZoltRx &rx, const zolt2::Knock &k, const ZoltSessionRecord &s)
{
    // The peer as the session knows it: its direct and local paths, and
    // its public address as the relay server reported it.
    sockaddr_in known[3] = {v4OfRecord(s.p2p_addr), v4OfRecord(s.h.lan_addr), {}};
    if (s.peer_wan_set) zolt_GetAddrBlock(s.peer_wan, &known[2].sin_addr.s_addr, &known[2].sin_port);
    sockaddr_in src;
    const p2pconn::KnockIn in{k.uid, k.w0, k.w1, k.long_form};
    if (v4Of(rx.host, rx.port, &src) &&
        p2pconn::path_move_expected(&zolt2_Lib().gArranged, in, src, known, 3, pelk_platform_NowMs()))
        return true;
    dropped(rx, "is no peer of this session");
    return false;
}

bool zolt_FromOwnServer(const ZoltRx &rx)
{
    Zolt2Library &lib = zolt2_Lib();
    // The library makes TCP connections to servers only.
    if (rx.transport || (lib.gMyUID[0] && zolt_FromListedServer(_SearchServerListIndex(lib.gMyUID), rx, false)))
        return true;
    dropped(rx, "is no server of ours");
    return false;
}

void zolt2_ForgetArrangement(const ZoltRandomID &id)
{
    p2pconn::arrangement_forget(zolt2_Lib().gArranged, id.value, id.value2);
}

void zolt2_ResetArrangements(void) { p2pconn::arrangements_clear(zolt2_Lib().gArranged); }
