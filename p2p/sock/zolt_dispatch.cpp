#include "zolt_dispatch.h"

#include <atomic>

#include "pelk_log.h"
#include "zolt_handlers.h"
#include "zolt_recv.h"

namespace {

struct DispatchEntry {
    uint16_t type;
    ZoltMessageHandler handler;
};

const DispatchEntry kDispatch[] = {
    {MSG_NO_TCP_SUPPORT, Handle_NoTcpSupport},
    {MSG_QUREY_DEVICE2_R, Handle_QueryDevice2R},
    {MSG_QUERY_DEVICE2_R_OTHER, Handle_UdpBlocked},
    {MSG_DEVICE_LOGIN_R, Handle_DeviceLoginR},
    {MSG_RLY_KNOCK, Handle_RelayKnock},
    {MSG_DEVICE_LOGIN1_R, Handle_DeviceLogin1R},
    {MSG_UDP_BLOCKED, Handle_UdpBlocked},
    {MSG_LOGIN_FLAG_SET, Handle_LoginFlag},
    {MSG_LOGIN_FLAG_CLEAR, Handle_LoginFlag},
    {MSG_RLY_REQUEST_R, Handle_RelayRequestR},
    {MSG_P2P_PRECHECK1_R, Handle_PrecheckR},
    {MSG_MULTI_LOGIN_R, Handle_MultiLoginR},
    {MSG_DEVICE_NOT_LOGIN, Handle_DeviceNotLogin},
    {MSG_P2P_PUNCH_TO, Handle_PunchTo},
    {MSG_RLY_SESSION_INFO, Handle_RelaySessionInfo},
    {MSG_P2P_KNOCK, Handle_Knock},
    {MSG_P2P_KNOCK_R, Handle_KnockR},
    {MSG_P2P_KNOCK_RR, Handle_KnockRR},
    {MSG_P2P_PACKET_C2D, Handle_SessionData},
    {MSG_P2P_PACKET_D2C, Handle_SessionData},
    {MSG_P2P_CLOSE_C2D, Handle_SessionClose},
    {MSG_P2P_CLOSE_D2C, Handle_SessionClose},
    {MSG_P2P_ALIVE_C2D, Handle_SessionAlive},
    {MSG_P2P_ALIVE_D2C, Handle_SessionAlive},
    {MSG_RLY_PACKET_S2D, Handle_SessionData},
    {MSG_RLY_PACKET_S2C, Handle_SessionData},
    {MSG_RLY_CLOSE_S2D, Handle_SessionClose},
    {MSG_RLY_CLOSE_S2C, Handle_SessionClose},
    {MSG_RLY_ALIVE_S2D, Handle_SessionAlive},
    {MSG_RLY_ALIVE_S2C, Handle_SessionAlive},
    {MSG_LAN_SEARCH, Handle_LanSearch},
    {MSG_LAN_SEARCH_R, Handle_LanSearchR},
    {MSG_LAN_SEARCH3, Handle_LanSearch3},
    {MSG_QUREY_CAPABILITY, Handle_QueryCapability},
    {MSG_QUREY_CAPABILITY_R, Handle_QueryCapabilityR},
    {MSG_HELLO1_R, Handle_Hello1R},
    {MSG_HELLO1_R_NEW, Handle_Hello1R},
    {MSG_HELLO1_R_OTHER, Handle_Hello1ROther},
    {MSG_HELLO1_R_OTHER_NEW, Handle_Hello1ROther},
    {DIAG_PING_UID, Handle_Diagnostic},
    {DIAG_PING_UID_ACK1, Handle_Diagnostic},
    {DIAG_PING_UID_ACK2, Handle_Diagnostic},
    {DIAG_PING_MODULE, Handle_Diagnostic},
    {DIAG_PING_MODULE_ACK, Handle_Diagnostic},
    // Answers to a query form the library never sends: treated as the
    // answers of the second form.
    {MSG_QUREY_DEVICE4_R, Handle_QueryDevice2R},
    {MSG_QUERY_DEVICE4_R_OTHER, Handle_UdpBlocked},
};

std::atomic<ZoltDispatchObserver> gObserver{nullptr};

// Messages whose channel byte indexes the 32 channels of a session.
bool carriesChannel(uint16_t type) {
    switch (type) {
    case MSG_P2P_PACKET_C2D:
    case MSG_P2P_PACKET_D2C:
    case MSG_RLY_PACKET_S2D:
    case MSG_RLY_PACKET_S2C:
        return true;
    default:
        return false;
    }
}

}  // namespace

ZoltMessageHandler zolt_FindHandler(uint16_t type) {
    for (const DispatchEntry &e : kDispatch)
        if (e.type == type) return e.handler;
    return nullptr;
}

void zolt_SetDispatchObserver(ZoltDispatchObserver fn) { gObserver = fn; }

int _ZOLT_Packet_Handler(uint8_t *msg, struct sockaddr_in *src, int sock, int stream) {
    ZoltPacketHeader h;
    if (zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h) != 0 || h.length > ZOLT_MAX_PAYLOAD) {
        zolt_CountDrop();
        return -1;
    }
    if (carriesChannel(h.type) && h.channel > ZOLT_MAX_CHANNEL) {
        LogFile(0, "@@@@@@@Channel err[%d] type[%X]\n", h.channel, h.type);
        zolt_CountDrop();
        return -1;
    }
    ZoltMessage m{h, msg, msg + ZOLT_HEADER_SIZE, src, sock, stream};
    if (ZoltDispatchObserver obs = gObserver.load()) obs(m);
    if (ZoltMessageHandler handler = zolt_FindHandler(h.type)) handler(m);
    return 0;
}

int ZOLT_PACKET_HANDLER_RELIABLE_Switch(uint8_t *msg, struct sockaddr_in *src, int sid) {
    ZoltPacketHeader h;
    if (zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h) != 0 || h.length < 10) return -1;
    uint8_t kind = msg[ZOLT_HEADER_SIZE + 9];
    if (kind == 1) return Handle_ReliableAck(msg, src, sid);
    if (kind == 0) return Handle_ReliableData(msg, src, sid);
    return kind;
}
