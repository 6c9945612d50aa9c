// What a caller may learn of a session.

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zolt_library_state.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

// These sizes are what ZOLT_Session_Check_Ex accepts in the caller's Size field, and the offsets
// fix where its extended fields fall.
static_assert(sizeof(ZoltSessionInfo) == 92, "record of ZOLT_Session_Check");
static_assert(sizeof(ZoltSessionInfoEx) == 156, "record of ZOLT_Session_Check_Ex");
static_assert(offsetof(ZoltSessionInfoEx, MyNatType) == 95 && offsetof(ZoltSessionInfoEx, NetState) == 100 &&
                  offsetof(ZoltSessionInfoEx, RemoteWanIP) == 104 && offsetof(ZoltSessionInfoEx, RemoteWanPort) == 152,
              "fields of ZOLT_Session_Check_Ex");
static_assert(sizeof(ZoltCapabilityRecord) == 48, "record of ZOLT_Get_Capability");

namespace {

uint8_t modeOf(int path)
{
    switch (path) {
    case ZOLT_PATH_LAN: return ZOLT_MODE_LAN;
    case ZOLT_PATH_P2P: return ZOLT_MODE_P2P;
    case ZOLT_PATH_UDP_RELAY:
    case ZOLT_PATH_TCP_RELAY: return ZOLT_MODE_RELAY;
    // Unknown path values report mode 255, the same value used for "no path".
    default: return 255;
    }
}

// The send-path address as IPv4 text where it is one (mapped forms shortened).
void peerText(const ZoltNetAddr &a, char *text, size_t size, uint16_t *port)
{
    // If the address cannot be converted, the text stays empty and the port stays 0.
    char t[ZOLT_ADDR_TEXT_MAX] = "";
    uint16_t port_n = 0;
    if (zolt2_AddrText(a, t, sizeof t, &port_n)) {
        struct in6_addr v6;
        // A V6 address is first rewritten in canonical form before the IPv4 conversion is tried on
        // it.
        if (a.family == ZOLT_NETADDR_V6 && inet_pton(AF_INET6, t, &v6) == 1) inet_ntop(AF_INET6, &v6, t, sizeof t);
        zolt_convert_to_IPv4_addr(t);
    }
    snprintf(text, size, "%s", t);
    *port = ntohs(port_n);
}

// The common fields, into the layout of the extended record.
void fill(int sid, const ZoltSessionRecord &s, ZoltSessionInfoEx &x)
{
    // Packet counts are summed only over channels that are on. RelayType is 1 for UDP relay, 2 for
    // TCP relay and 0 for direct paths. NetState is 0 when UDP is blocked.
    Zolt2Library &lib = zolt2_Lib();
    x.Mode = s.send_path == ZOLT_PATH_NONE ? 255 : modeOf(s.send_path);
    x.CorD = (uint8_t)s.h.role;
    memcpy(x.RemoteUID, s.h.uid, 20);
    peerText(s.send_addr, x.RemoteIP, sizeof x.RemoteIP, &x.RemotePort);
    for (int ch = 0; ch < ZOLT_CHANNELS; ++ch) {
        if (!s.channel_on[ch]) continue;
        x.TX_Packetcount += s.sent_count[ch];
        x.RX_Packetcount += s.recv_count[ch];
    }
    x.RemoteVersion = s.peer_lib_version;
    zolt_DeviceInfoIds(s.h.uid, x.VPG);
    x.MyNatType = lib.nat.type.load();
    x.RemoteNatType = s.h.peer_nat_type;
    x.RelayType = s.send_path == ZOLT_PATH_UDP_RELAY ? 1 : s.send_path == ZOLT_PATH_TCP_RELAY ? 2 : 0;
    x.NetState = lib.nat.udp_blocked.load() ? 0 : 1;
    if (s.peer_wan_set) {
        uint32_t ip;
        uint16_t port;
        zolt_GetAddrBlock(s.peer_wan, &ip, &port);
        inet_ntop(AF_INET, &ip, x.RemoteWanIP, sizeof x.RemoteWanIP);
        x.RemoteWanPort = ntohs(port);
    }
    (void)sid;
}

}  // namespace

int ZOLT_Session_Check(int sid, ZoltSessionInfo *info)
{
    if (!info) return ZOLT_ER_INVALID_ARGUMENT;
    // The record is zeroed first, so an error leaves every field zero except Mode, which is set to
    // 255.
    memset(info, 0, sizeof *info);
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) {
        info->Mode = 255;
        return r;
    }
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = zolt_Record(sid);
    ZoltSessionInfoEx x;
    memset(&x, 0, sizeof x);
    // The fields are gathered in the extended layout and only the common ones are copied out. NAT
    // type of this side, relay type, net state and the WAN address are not returned here.
    fill(sid, *s, x);
    info->Mode = x.Mode;
    info->CorD = x.CorD;
    memcpy(info->RemoteUID, x.RemoteUID, sizeof info->RemoteUID);
    memcpy(info->RemoteIP, x.RemoteIP, sizeof info->RemoteIP);
    info->RemotePort = x.RemotePort;
    info->TX_Packetcount = x.TX_Packetcount;
    info->RX_Packetcount = x.RX_Packetcount;
    info->RemoteVersion = x.RemoteVersion;
    memcpy(info->VPG, x.VPG, sizeof info->VPG);
    info->RemoteNatType = x.RemoteNatType;
    return 0;
}

int ZOLT_Session_Check_Ex(int sid, ZoltSessionInfoEx *info)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!info) return ZOLT_ER_INVALID_ARGUMENT;
    const uint32_t size = info->Size;
    // Size must be one of the two record sizes; any other value is rejected before anything is
    // written.
    if (size != 92 && size != 156) return ZOLT_ER_INVALID_ARGUMENT;
    // Only the bytes the caller announced are written.
    ZoltSessionInfoEx x;
    memset(&x, 0, sizeof x);
    x.Size = size;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) {
        // On a status error the record still goes out with Mode 255, the announced Size and all
        // other fields zero, and the error is returned.
        x.Mode = 255;
    } else {
        ZoltSessionGuard g;
        fill(sid, *zolt_Record(sid), x);
        if (size == 92) {
            x.MyNatType = 0;
            x.NetState = 0;
        }
    }
    // For example, Size 92 writes only the first 92 bytes, and the caller's bytes past that are
    // left as they were.
    memcpy(info, &x, size);
    return r;
}

int ZOLT_Session_Check_ByCallBackFn(int sid, ZoltSessionStatusCallback cb)
{
    ZoltSessionGuard g;
    // The status check and the store happen under one guard, so the callback is set only on a
    // session that passed the check.
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    zolt_Record(sid)->status_cb = cb;
    return 0;
}
