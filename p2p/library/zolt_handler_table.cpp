// The table of dispatched message types and their handlers.

#include "zolt_handlers.h"

#include <arpa/inet.h>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_lan.h"
#include "zolt_packet_header.h"
#include "zolt_servers.h"

void zolt_DropFrom(const ZoltMessage &m, const char *why)
{
    char ip[17];
    pelk_Net_AddrText(m.src, ip);
    zolt_LogDrop("[_ZOLT_Packet_Handler] type[0x%X] from %s:%d %s, dropped\n", m.h.type, ip, ntohs(m.src->sin_port),
                 why);
}

namespace {

// Answers of servers count only from the servers the library talks to: a
// TCP connection it made, or (over UDP) a master or a server of a list.
template <ZoltMessageHandler H>
void fromServer(const ZoltMessage &m)
{
    if (m.stream || zolt_IsKnownServer(m.src)) return H(m);
    zolt_DropFrom(m, "is no server of ours");
}

struct HandlerEntry {
    uint16_t type;
    ZoltMessageHandler handler;
};

const HandlerEntry kHandlers[] = {
    // Connect tasks: device query, hello and pre-check answers.
    {MSG_NO_TCP_SUPPORT, fromServer<Handle_NoTcpSupport>},
    {MSG_QUREY_DEVICE2_R, fromServer<Handle_QueryDevice2R>},
    {MSG_QUERY_DEVICE2_R_OTHER, fromServer<Handle_UdpBlocked>},
    {MSG_P2P_PRECHECK1_R, fromServer<Handle_PrecheckR>},
    {MSG_MULTI_LOGIN_R, fromServer<Handle_MultiLoginR>},
    {MSG_DEVICE_NOT_LOGIN, fromServer<Handle_DeviceNotLogin>},
    {MSG_HELLO1_R, fromServer<Handle_Hello1R>},
    {MSG_HELLO1_R_NEW, fromServer<Handle_Hello1R>},
    {MSG_HELLO1_R_OTHER, fromServer<Handle_Hello1ROther>},
    {MSG_HELLO1_R_OTHER_NEW, fromServer<Handle_Hello1ROther>},
    // Answers to a query form the library never sends: treated as the
    // answers of the second form.
    {MSG_QUREY_DEVICE4_R, fromServer<Handle_QueryDevice2R>},
    {MSG_QUERY_DEVICE4_R_OTHER, fromServer<Handle_UdpBlocked>},
    // Device login, its flags and the diagnostics.
    {MSG_DEVICE_LOGIN_R, fromServer<Handle_DeviceLoginR>},
    {MSG_DEVICE_LOGIN1_R, fromServer<Handle_DeviceLogin1R>},
    {MSG_UDP_BLOCKED, fromServer<Handle_UdpBlocked>},
    {MSG_LOGIN_FLAG_SET, fromServer<Handle_LoginFlag>},
    {MSG_LOGIN_FLAG_CLEAR, fromServer<Handle_LoginFlag>},
    {DIAG_PING_UID, Handle_Diagnostic},
    {DIAG_PING_UID_ACK1, Handle_Diagnostic},
    {DIAG_PING_UID_ACK2, Handle_Diagnostic},
    {DIAG_PING_MODULE, Handle_Diagnostic},
    {DIAG_PING_MODULE_ACK, Handle_Diagnostic},
    // Relay.
    {MSG_RLY_KNOCK, Handle_RelayKnock},
    {MSG_RLY_REQUEST_R, fromServer<Handle_RelayRequestR>},
    {MSG_RLY_SESSION_INFO, fromServer<Handle_RelaySessionInfo>},
    // Hole punching.
    {MSG_P2P_PUNCH_TO, Handle_PunchTo},
    {MSG_P2P_KNOCK, Handle_Knock},
    {MSG_P2P_KNOCK_R, Handle_KnockR},
    {MSG_P2P_KNOCK_RR, Handle_KnockRR},
    // Session data, close and keep-alive, direct and relayed.
    {MSG_P2P_PACKET_C2D, Handle_SessionData},
    {MSG_P2P_PACKET_D2C, Handle_SessionData},
    {MSG_RLY_PACKET_S2D, Handle_SessionData},
    {MSG_RLY_PACKET_S2C, Handle_SessionData},
    {MSG_P2P_CLOSE_C2D, Handle_SessionClose},
    {MSG_P2P_CLOSE_D2C, Handle_SessionClose},
    {MSG_RLY_CLOSE_S2D, Handle_SessionClose},
    {MSG_RLY_CLOSE_S2C, Handle_SessionClose},
    {MSG_P2P_ALIVE_C2D, Handle_SessionAlive},
    {MSG_P2P_ALIVE_D2C, Handle_SessionAlive},
    {MSG_RLY_ALIVE_S2D, Handle_SessionAlive},
    {MSG_RLY_ALIVE_S2C, Handle_SessionAlive},
    // LAN search.
    {MSG_LAN_SEARCH, Handle_LanSearch},
    {MSG_LAN_SEARCH_R, Handle_LanSearchR},
    {MSG_LAN_SEARCH3, Handle_LanSearch3},
    // Capability query.
    {MSG_QUREY_CAPABILITY, Handle_QueryCapability},
    {MSG_QUREY_CAPABILITY_R, Handle_QueryCapabilityR},
};

}  // namespace

void zolt_RegisterHandlers(void)
{
    for (const HandlerEntry &e : kHandlers) zolt_RegisterHandler(e.type, e.handler);
}

int ZOLT_PACKET_HANDLER_RELIABLE_Switch(uint8_t *msg, struct sockaddr_in *src, int sid)
{
    ZoltPacketHeader h;
    if (zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h) != 0 || h.length < 10) return -1;
    uint8_t kind = msg[ZOLT_HEADER_SIZE + 9];
    if (kind == 1) return Handle_ReliableAck(msg, src, sid);
    if (kind == 0) return Handle_ReliableData(msg, src, sid);
    return kind;
}
