#ifndef ZENTOA_P2P_H
#define ZENTOA_P2P_H

// Second-generation peer-to-peer library inside libzentoa.so: lifecycle,
// sessions and their 32 channels, reliable session messages, settings.
// Results are 0 or a non-negative count or id for success and a negative
// ZOLT_ER_ code for failure, unless a call says otherwise.

#include <stdint.h>

#include "cms_export.h"
#include "zolt_call_guard.h"

#define ZOLT_ER_NoERROR 0
#define ZOLT_ER_REINITIALIZED (-3)
#define ZOLT_ER_SOCKET_FAILED (-6)
#define ZOLT_ER_NOT_INITIALIZED (-12)
#define ZOLT_ER_TIMEOUT (-13)
#define ZOLT_ER_SESSION_ID_INVALID (-14)
#define ZOLT_ER_SESSION_CLOSE_BY_REMOTE (-22)
#define ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT (-23)
#define ZOLT_ER_CHANNEL_NOT_ON (-26)
#define ZOLT_ER_NO_MASTER_NAME (-28)
#define ZOLT_ER_NO_FREE_CHANNEL (-31)
#define ZOLT_ER_INVALID_ARGUMENT (-46)
#define ZOLT_ER_PARTIAL_NOT_ALLOWED (-47)
#define ZOLT_ER_PEER_TOO_OLD (-51)
#define ZOLT_ER_RELIABLE_ABORTED (-52)
#define ZOLT_ER_RELIABLE_TOO_LARGE (-53)
#define ZOLT_ER_RELIABLE_NOT_SUPPORTED (-54)
#define ZOLT_ER_NO_PATH (-55)
#define ZOLT_ER_SEARCH_NOT_RUNNING (-56)
#define ZOLT_ER_SEARCH_RUNNING (-57)
#define ZOLT_ER_NO_MEMORY (-58)
#define ZOLT_ER_RESOURCE_FAILED (-61)
#define ZOLT_ER_RELIABLE_QUEUE_FULL (-62)
#define ZOLT_ER_NOT_SUPPORTED (-63)

// Codes of a connect by UID.
#define ZOLT_ER_NO_HELLO_ANSWER (-1)
#define ZOLT_ER_MASTER_UNRESOLVED (-2)
#define ZOLT_ER_UID_INVALID (-10)
#define ZOLT_ER_NO_FREE_SESSION (-18)
#define ZOLT_ER_DEVICE_OFFLINE (-19)
#define ZOLT_ER_DEVICE_NOT_LISTENING (-24)
#define ZOLT_ER_CONNECT_STOPPED (-27)
#define ZOLT_ER_TCP_MASTER_FAILED (-32)
#define ZOLT_ER_SERVER_UNREACHABLE (-33)
#define ZOLT_ER_CONNECT_REFUSED (-40)
#define ZOLT_ER_NETWORK_UNREACHABLE (-41)
#define ZOLT_ER_ALL_ROUTES_FAILED (-42)
#define ZOLT_ER_DEVICE_NO_RELAY (-43)
#define ZOLT_ER_DEVICE_MULTI_LOGIN (-45)
#define ZOLT_ER_DEVICE_BUSY (-48)
#define ZOLT_ER_SERVER_NO_ANSWER (-60)
#define ZOLT_ER_DEVICE_SLEEPING (-64)
#define ZOLT_ER_NO_SERVER_HAS_DEVICE (-90)

// Answers of guarded calls made without ZOLT_CALL_GUARD.
#define ZOLT_GUARD_REFUSED 99999
#define ZOLT_GUARD_REFUSED_MAC 9999
#define ZOLT_GUARD_REFUSED_CAPABILITY (-9999)

#define ZOLT_VERSION_WORD 0x03010200u

#ifdef __cplusplus
extern "C" {
#endif

// Receive callback: (sid, channel, data, length, session status); data is
// null with length 0 when the session ended (status -22 or -23). The idle
// callback has the same form and gets (sid, channel, 0, 0, 0). Both run on
// the library's receive thread with the session lock held.
typedef void (*ZoltRecvCallback)(int sid, unsigned char channel, char *data, int length, int status);
typedef void (*ZoltCloseCallback)(int sid, unsigned char channel, int reason);
typedef void (*ZoltSessionStatusCallback)(int sid, int error);
typedef void (*ZoltConnModeChangeCallback)(int sid, int path_kind);
typedef void (*ZoltLoginInfoCallback)(unsigned int login_state);
// (whole message, its length, destination IPv4 and port in network order, TCP-only flag).
typedef void (*ZoltLoginPacketCallback)(const char *msg, int length, uint32_t ip_n, uint16_t port_n, int tcp_only);

#pragma pack(push, 1)
// ZOLT_Session_Check: 92 bytes.
typedef struct ZoltSessionInfo {
    uint8_t Mode;  // 2 LAN, 0 P2P, 1 relay; 255 when the check failed or no path
    uint8_t CorD;  // 0 client, 1 device
    char RemoteUID[21];
    char RemoteIP[47];
    uint16_t RemotePort;  // host order
    uint32_t TX_Packetcount;
    uint32_t RX_Packetcount;
    uint32_t RemoteVersion;
    uint16_t VPG[3];
    uint8_t RemoteNatType;
    uint8_t Reserved;
} ZoltSessionInfo;

// ZOLT_Session_Check_Ex: the caller sets Size to 92 or 156 and passes 156
// bytes of room.
typedef struct ZoltSessionInfoEx {
    uint32_t Size;
    uint8_t Mode;
    uint8_t CorD;
    char RemoteUID[21];
    char RemoteIP[47];
    uint16_t RemotePort;
    uint32_t TX_Packetcount;
    uint32_t RX_Packetcount;
    uint32_t RemoteVersion;
    uint16_t VPG[3];
    uint8_t Reserved1;
    uint8_t MyNatType;
    uint8_t RemoteNatType;
    uint8_t RelayType;  // 0 direct, 1 UDP relay, 2 TCP relay
    uint8_t Reserved2[2];
    uint32_t NetState;  // bit 0: UDP not found blocked
    char RemoteWanIP[47];
    uint8_t Reserved3;
    uint16_t RemoteWanPort;
    uint8_t Reserved4[2];
} ZoltSessionInfoEx;

// ZOLT_Get_Capability: 48 bytes.
typedef struct ZoltCapabilityRecord {
    char UID[28];
    int32_t Count;
    uint8_t Cap4[4];
    uint8_t Cap2[2];
    uint8_t Cap1;
    uint8_t Reserved[9];
} ZoltCapabilityRecord;
// Devices found by a LAN search (ZOLT_Lan_Search: 42 bytes).
typedef struct ZoltLanSearchInfo {
    char UID[21];
    char IP[17];    // dotted IPv4 text the answer came from
    uint16_t port;  // host order
    uint8_t Reserved[2];
} ZoltLanSearchInfo;

// ZOLT_Lan_Search2 and ZOLT_Lan_Search2_Ex: 174 bytes.
typedef struct ZoltLanSearchInfo2 {
    char UID[21];
    char IP[17];
    uint16_t port;
    char DeviceName[132];
    uint8_t Reserved[2];
} ZoltLanSearchInfo2;

// ZOLT_Search_Device_Result: 208 bytes.
typedef struct ZoltSearchDeviceInfo {
    char UID[21];
    char IP[46];  // room for IPv6 text
    uint8_t Reserved1;
    uint16_t port;
    char DeviceName[132];
    uint8_t Reserved2[2];
    uint32_t nNew;  // 1 when heard since the last result call
} ZoltSearchDeviceInfo;
#pragma pack(pop)

// Lifecycle.
CMS_EXPORT int ZOLT_Initialize(void);
CMS_EXPORT int ZOLT_Initialize2(uint16_t port);
CMS_EXPORT int ZOLT_Initialize_Internal(uint16_t port, const char *master1, const char *master2, const char *master3,
                                        const char *master4, int unused, unsigned int guard);
CMS_EXPORT int ZOLT_DeInitialize(void);
CMS_EXPORT void ZOLT_DebugMode(void);
CMS_EXPORT void ZOLT_Get_Version(unsigned int *version);
CMS_EXPORT void ZOLT_Set_Max_Session_Number(int count);
CMS_EXPORT void ZOLT_Set_Log_Path(const char *path, unsigned int size_limit);

// Sessions.
CMS_EXPORT void ZOLT_Session_Close(int sid);

// Connect by UID: a record reserved for a later connect on it (state 1), or
// -12, -18; a stop of every connect on its own record; a stop of the connect
// on record sid (0, -12, -14 for an id outside the table).
CMS_EXPORT int ZOLT_Get_SessionID(void);
// Connect to a device by its UID (20 letters or digits): the session id, or
// a negative code. ZOLT_Connect_UDP and _UDPNB connect on the record sid
// reserved with ZOLT_Get_SessionID (a negative sid: a record of their own;
// -14 for a record not reserved), _Parallel and _ParallelNB on such a
// record (-64 for none). The non-blocking forms answer at once;
// their callback gets (state, code, user): (0, 0) prepared, (1, 0) running,
// then (2, 0) connected or (-1, code) failed.
typedef void (*ZoltConnectCallback)(int state, int code, void *user);
CMS_EXPORT int ZOLT_Connect_ByUID(const char *uid);
CMS_EXPORT int ZOLT_Connect_UDP(const char *uid, int sid);
CMS_EXPORT int ZOLT_Connect_ByUID_Parallel(const char *uid, int sid);
CMS_EXPORT int ZOLT_Connect_ByUIDNB(const char *uid, ZoltConnectCallback cb, void *user);
CMS_EXPORT int ZOLT_Connect_UDPNB(const char *uid, int sid, ZoltConnectCallback cb, void *user);
CMS_EXPORT int ZOLT_Connect_ByUID_ParallelNB(const char *uid, int sid, ZoltConnectCallback cb, void *user);
// Whether a device is on line: 0 when the check runs; the callback comes
// later with (0 on line or a negative code, user, -13).
CMS_EXPORT int ZOLT_Check_Device_On_Line(const char *uid, int timeout_ms, void (*cb)(int result, void *user, int code),
                                         void *user);
// A connect error report to the servers of the session's device.
CMS_EXPORT int ZOLT_SendErrorCode(int sid, int code, const char *function, const char *detail, int length);
CMS_EXPORT void ZOLT_Connect_Stop(void);
CMS_EXPORT int ZOLT_Connect_Stop_BySID(int sid);
CMS_EXPORT int ZOLT_Session_Check(int sid, ZoltSessionInfo *info);
CMS_EXPORT int ZOLT_Session_Check_Ex(int sid, ZoltSessionInfoEx *info);
CMS_EXPORT int ZOLT_Session_Check_ByCallBackFn(int sid, ZoltSessionStatusCallback cb);
CMS_EXPORT int ZOLT_Session_Read_Check_Lost(int sid, char *buf, int size, unsigned int timeout_ms, unsigned short *seq,
                                            unsigned char *lost, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Read(int sid, char *buf, int size, unsigned int timeout_ms, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Write(int sid, const char *data, unsigned int length, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Channel_ON(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Channel_OFF(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Channel_Check_ON_OFF(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Get_Free_Channel(int sid);
CMS_EXPORT void ZOLT_Session_Lock(void);
CMS_EXPORT void ZOLT_Session_unLock(void);
CMS_EXPORT int ZOLT_Get_Remote_ProtocolVersion(int sid);
CMS_EXPORT int ZOLT_Set_Partial_Encryption(int sid, int on);
CMS_EXPORT void ZOLT_Session_Set_Channel_RcvCb(int sid, unsigned char channel, ZoltRecvCallback cb, unsigned int guard);
CMS_EXPORT void ZOLT_Session_Set_Channel_RcvIdleCb(int sid, unsigned char channel, ZoltRecvCallback cb,
                                                   unsigned int guard);
CMS_EXPORT void ZOLT_Session_Set_CloseCb(int sid, unsigned char channel, ZoltCloseCallback cb, unsigned int guard);

// Reliable session messages.
CMS_EXPORT int ZOLT_Reliable_All_MSG_Is_Sent(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Write_Reliable_NB(int sid, const char *data, unsigned int size, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Write_Reliable_NB_Abort(int sid, unsigned char channel);

// Queries and settings.
CMS_EXPORT int ZOLT_Get_Login_Info(unsigned int *state);
CMS_EXPORT void ZOLT_Get_Login_Info_ByCallBackFn(ZoltLoginInfoCallback cb);
CMS_EXPORT int ZOLT_Get_Nat_Type(unsigned int guard);
CMS_EXPORT int RT(int sid, unsigned int guard);
CMS_EXPORT int AT(int sid, unsigned int guard);
CMS_EXPORT int XD(void);
CMS_EXPORT int ZOLT_Listen2(void);
CMS_EXPORT int ZOLT_Connect_ByUID2(void);
CMS_EXPORT void ZOLT_TCPRelayOnly_TurnOn(void);
CMS_EXPORT void ZOLT_Setup_LANConnection_Timeout(int ms);
CMS_EXPORT void ZOLT_Setup_P2PConnection_Timeout(int ms);
CMS_EXPORT unsigned int ZOLT_Setup_Session_Alive_Timeout(unsigned int seconds);
CMS_EXPORT int ZOLT_Set_Connection_Option(const unsigned char *option);
CMS_EXPORT void ZOLT_Setup_ErrorUpload(int on);
CMS_EXPORT void ZOLT_ConnModeChange_CallBack(ZoltConnModeChangeCallback cb);
CMS_EXPORT int ZOLT_SetMACAddr(const char *mac, unsigned int guard);
CMS_EXPORT int ZOLT_Get_Capability(const char *uid, ZoltCapabilityRecord *record, unsigned int guard);
CMS_EXPORT void ZOLT_Register_LoginPacketCallback(ZoltLoginPacketCallback cb, unsigned int guard);
CMS_EXPORT void ZOLT_UnRegister_LoginPacketCallback(unsigned int guard);

// LAN search: blocking searches that fill the caller's array and answer
// the count, and the background device search.
CMS_EXPORT int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int count, int ms);
CMS_EXPORT int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int count, int ms);
CMS_EXPORT int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int count, int total_ms, int interval_ms);
CMS_EXPORT int ZOLT_Search_Device_Start(int total_ms, int interval_ms);
// mode 0: only devices heard since the last call; 1: all.
CMS_EXPORT int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int count, unsigned int mode);
CMS_EXPORT int ZOLT_Search_Device_Stop(void);
// The search port becomes 32761 + n (n at most 3).
CMS_EXPORT int ZOLT_Setup_Device_Search_VirtualPort(unsigned int n);

#ifdef __cplusplus
}
#endif

#include "zentoa_p2p_device.h"

#endif
