#ifndef ZOLT_DISPATCH_H
#define ZOLT_DISPATCH_H

// The dispatcher: message type -> handler. Handlers run on the receive
// thread with gSessionLock held and must not wait for the network.

#include <netinet/in.h>
#include <stdint.h>

#include "cms_export.h"
#include "zolt_packet_header.h"

// Message types.
enum ZoltMsgType : uint16_t {
    MSG_NO_TCP_SUPPORT = 0x00A,
    MSG_QUREY_DEVICE2 = 0x00B,
    MSG_QUREY_DEVICE2_R = 0x00C,
    MSG_QUERY_DEVICE2_R_OTHER = 0x00D,
    MSG_DEVICE_LOGIN_R = 0x102,
    MSG_RLY_KNOCK = 0x103,
    MSG_DEVICE_LOGIN1_R = 0x106,
    MSG_UDP_BLOCKED = 0x108,
    MSG_LOGIN_FLAG_SET = 0x109,
    MSG_LOGIN_FLAG_CLEAR = 0x10A,
    MSG_RLY_REQUEST_R = 0x206,
    MSG_P2P_PRECHECK1_R = 0x212,
    MSG_MULTI_LOGIN_R = 0x213,
    MSG_DEVICE_NOT_LOGIN = 0x227,
    MSG_P2P_PUNCH_TO = 0x301,
    MSG_RLY_SESSION_INFO = 0x303,
    MSG_P2P_KNOCK = 0x401,
    MSG_P2P_KNOCK_R = 0x402,
    MSG_P2P_KNOCK_RR = 0x404,
    MSG_P2P_PACKET_C2D = 0x407,
    MSG_P2P_PACKET_D2C = 0x408,
    MSG_P2P_CLOSE_C2D = 0x417,
    MSG_P2P_CLOSE_D2C = 0x418,
    MSG_P2P_ALIVE_C2D = 0x427,
    MSG_P2P_ALIVE_D2C = 0x428,
    MSG_RLY_PACKET_S2D = 0x501,
    MSG_RLY_PACKET_S2C = 0x503,
    MSG_RLY_CLOSE_S2D = 0x511,
    MSG_RLY_CLOSE_S2C = 0x513,
    MSG_RLY_ALIVE_S2D = 0x521,
    MSG_RLY_ALIVE_S2C = 0x523,
    MSG_LAN_SEARCH = 0x601,
    MSG_LAN_SEARCH_R = 0x602,
    MSG_LAN_SEARCH3 = 0x603,
    MSG_QUREY_CAPABILITY = 0x802,
    MSG_QUREY_CAPABILITY_R = 0x803,
    MSG_HELLO1_R = 0xA02,
    MSG_HELLO1_R_OTHER = 0xA03,
    DIAG_PING_UID = 0xA04,
    DIAG_PING_UID_ACK1 = 0xA05,
    DIAG_PING_UID_ACK2 = 0xA06,
    DIAG_PING_MODULE = 0xA07,
    DIAG_PING_MODULE_ACK = 0xA08,
    MSG_QUREY_DEVICE4_R = 0x1005,
    MSG_QUERY_DEVICE4_R_OTHER = 0x1006,
    MSG_HELLO1 = 0x8003,
    MSG_HELLO1_R_NEW = 0x8004,
    MSG_HELLO1_R_OTHER_NEW = 0x8005,
};

// One message as a handler sees it: `msg` holds the header and h.length
// payload bytes (checked before dispatch).
struct ZoltMessage {
    const ZoltPacketHeader &h;
    uint8_t *msg;
    uint8_t *payload;
    sockaddr_in *src;
    int sock;
    int stream;  // 1 when it came over a TCP connection
};
typedef void (*ZoltMessageHandler)(const ZoltMessage &m);

// Dispatches one checked message (16 + length bytes at msg). Called with
// gSessionLock held. Answers 0 when handled or ignored, -1 when dropped.
CMS_EXPORT int _ZOLT_Packet_Handler(uint8_t *msg, struct sockaddr_in *src, int sock, int stream);

// Hands a reliable packet to the reliable-write code: answers the payload's
// kind byte when it is neither data (0) nor acknowledgement (1).
CMS_EXPORT int ZOLT_PACKET_HANDLER_RELIABLE_Switch(uint8_t *msg, struct sockaddr_in *src, int sid);

// The handler of a type, or null for a type the library ignores.
ZoltMessageHandler zolt_FindHandler(uint16_t type);

// Test observer: sees every message that reaches the dispatcher (after the
// checks), before its handler. Unused in production.
typedef void (*ZoltDispatchObserver)(const ZoltMessage &m);
void zolt_SetDispatchObserver(ZoltDispatchObserver fn);

#endif
