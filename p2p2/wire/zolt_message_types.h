#ifndef ZOLT_MESSAGE_TYPES_H
#define ZOLT_MESSAGE_TYPES_H

// Message types, route codes and header flags of the second-generation
// protocol. Every message starts with the 16-byte header of
// zolt_packet_header.h (shared with the classic library); this library
// writes version 0x11 into it.
//
//   0  u16 magic 0x0204          8  u16 type
//   2  u8  version (0x11)        10 u8  route code
//   3  u8  flags                 11 u8  server flags
//   4  u16 payload length        12 u16 relay session id / short random ID
//   6  u16 channel sequence      14 u8  channel   15 u8 search mark

#include <stdint.h>

enum {
    ZOLT_VERSION = 0x11,
    ZOLT_LIBRARY_VERSION = 0x03010200,
    ZOLT_MESSAGE_MAX = 1500,  // send buffer of one message
    ZOLT_PARTIAL_PAYLOAD = 48,
    ZOLT_UID_LEN = 20,
};

// Header flags.
enum {
    ZOLT_HF_PARTIAL = 0x01,
    ZOLT_HF_SENT = 0x02,
    ZOLT_HF_RELIABLE = 0x04,
    ZOLT_HF_EXTENDED = 0x08,
};

// Server flags (header byte 11).
enum { ZOLT_SF_BUSY = 0x02, ZOLT_SF_BIT2 = 0x04, ZOLT_SF_BIT3 = 0x08 };

enum ZoltType : uint16_t {
    MSG_NO_TCP_SUPPORT = 0x000A,
    MSG_QUREY_DEVICE2 = 0x000B,
    MSG_QUREY_DEVICE2_R = 0x000C,
    MSG_QUERY_DEVICE2_R_OTHER = 0x000D,
    MSG_DEVICE_LOGIN_R = 0x0102,
    MSG_RLY_KNOCK = 0x0103,  // MSG_RLY_KNOCK_R has the same type
    MSG_DEVICE_LOGIN1 = 0x0105,
    MSG_DEVICE_LOGIN1_R = 0x0106,
    MSG_DEVICE_LOGIN1_R_OTHER = 0x0108,
    MSG_DEVICE_LOGIN_FLAG_SET = 0x0109,
    MSG_DEVICE_LOGIN_FLAG_CLEAR = 0x010A,
    MSG_P2P_REQUEST = 0x0203,
    MSG_RLY_REQUEST = 0x0205,
    MSG_RLY_REQUEST_R = 0x0206,
    MSG_RLY_SESSION_INFO_REQUEST = 0x0209,
    MSG_P2P_PRECHECK1 = 0x0211,
    MSG_P2P_PRECHECK1_R = 0x0212,
    MSG_P2P_PRECHECK_RESULT = 0x0213,
    MSG_DEVICE_NOT_LOGIN = 0x0227,
    MSG_WAKEUP = 0x0228,
    MSG_DEVICE_SLEEP = 0x0229,
    MSG_P2P_PUNCH_TO = 0x0301,
    MSG_RLY_SESSION_INFO = 0x0303,
    MSG_RLY_SESSION_INFO_R = 0x030C,
    MSG_P2P_KNOCK = 0x0401,
    MSG_P2P_KNOCK_R = 0x0402,
    MSG_P2P_KNOCK_RR = 0x0404,
    MSG_P2P_PACKET_C2D = 0x0407,
    MSG_P2P_PACKET_D2C = 0x0408,
    MSG_P2P_CLOSE_C2D = 0x0417,
    MSG_P2P_CLOSE_D2C = 0x0418,
    MSG_P2P_ALIVE_C2D = 0x0427,
    MSG_P2P_ALIVE_D2C = 0x0428,
    MSG_RLY_PACKET_S2D = 0x0501,
    MSG_RLY_PACKET_D2S = 0x0502,
    MSG_RLY_PACKET_S2C = 0x0503,
    MSG_RLY_PACKET_C2S = 0x0504,
    MSG_RLY_CLOSE_S2D = 0x0511,
    MSG_RLY_CLOSE_D2S = 0x0512,
    MSG_RLY_CLOSE_S2C = 0x0513,
    MSG_RLY_CLOSE_C2S = 0x0514,
    MSG_RLY_ALIVE_S2D = 0x0521,
    MSG_RLY_ALIVE_D2S = 0x0522,
    MSG_RLY_ALIVE_S2C = 0x0523,
    MSG_RLY_ALIVE_C2S = 0x0524,
    MSG_LAN_SEARCH = 0x0601,
    MSG_LAN_SEARCH_R = 0x0602,
    MSG_LAN_SEARCH3 = 0x0603,
    MSG_CONNECT_SUCCESS = 0x0801,
    MSG_QUREY_CAPABILITY = 0x0802,
    MSG_QUREY_CAPABILITY_R = 0x0803,
    MSG_CONNECT_REPORT = 0x0804,
    MSG_ERROR_REPORT = 0x0805,
    MSG_DIAG_HELLO = 0x0A01,
    MSG_DIAG_HELLO_R = 0x0A02,
    MSG_DIAG_HELLO_R_OTHER = 0x0A03,
    DIAG_PING_MODULE = 0x0A07,
    DIAG_PING_MODULE_ACK = 0x0A08,
    MSG_QUREY_DEVICE4_R = 0x1005,
    MSG_QUERY_DEVICE4_R_OTHER = 0x1006,
    MSG_QUERY_DEVICE5 = 0x1007,
    MSG_QUERY_DEVICE5_R = 0x1008,
    MSG_QUERY_DEVICE6_R = 0x100A,
    MSG_HELLO1 = 0x8003,
    MSG_HELLO1_R = 0x8004,
    MSG_HELLO1_R_OTHER = 0x8005,
    MSG_P2P_PUNCH_FILLER = 0xFFFF,
};

// Route codes (header byte 10): sender and receiver roles.
enum {
    ZOLT_ROUTE_QUERY = 0x18,   // client or device to master
    ZOLT_ROUTE_DEVICE = 0x14,  // device to server
    ZOLT_ROUTE_CLIENT = 0x24,  // client to server
    ZOLT_ROUTE_C2D = 0x21,     // client to device
    ZOLT_ROUTE_D2C = 0x12,     // device to client
    ZOLT_ROUTE_PEER = 0x33,    // either peer to the other
    ZOLT_ROUTE_HELLO = 0x3F,   // to any server
    ZOLT_ROUTE_P2P_REQUEST = 0x34,
};

#endif
