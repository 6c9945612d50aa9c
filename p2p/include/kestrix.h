#ifndef KESTRIX_H
#define KESTRIX_H

// Public interface of kestrix, the classic peer-to-peer device connection
// library: lifecycle, configuration, channel callbacks, scrambling gates and
// network information. Every call has C linkage.

#include <stdint.h>

#include "cms_export.h"
#include "zolt_call_guard.h"

// Error codes answered by the exported calls (0 or above is success).
#define ZOLT_ER_NoERROR 0
#define ZOLT_ER_SERVER_CHECK_FAILED (-1)
#define ZOLT_ER_MASTER_UNRESOLVED (-2)
#define ZOLT_ER_REINITIALIZED (-3)
#define ZOLT_ER_THREAD_CREATE_FAILED (-5)
#define ZOLT_ER_SOCKET_CREATE_FAILED (-6)
#define ZOLT_ER_SOCKET_OPTION_FAILED (-7)
#define ZOLT_ER_SOCKET_BIND_FAILED (-8)
#define ZOLT_ER_UID_INVALID (-10)
#define ZOLT_ER_LOGIN_RUNNING (-11)
#define ZOLT_ER_NOT_INITIALIZED (-12)
#define ZOLT_ER_TIMEOUT (-13)
#define ZOLT_ER_SESSION_ID_INVALID (-14)
#define ZOLT_ER_LISTEN_RUNNING (-17)
#define ZOLT_ER_NO_FREE_SESSION (-18)
#define ZOLT_ER_TCP_PRECHECK_FAILED (-19)
#define ZOLT_ER_SESSION_CLOSE_BY_REMOTE (-22)
#define ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT (-23)
#define ZOLT_ER_DEVICE_NOT_LISTENING (-24)
#define ZOLT_ER_CHANNEL_NOT_ON (-26)
#define ZOLT_ER_CONNECT_STOPPED (-27)
#define ZOLT_ER_NO_MASTER_HOST (-28)
#define ZOLT_ER_AES_CERTIFY_FAILED (-29)
#define ZOLT_ER_NO_FREE_CHANNEL (-31)
#define ZOLT_ER_TCP_MASTER_FAILED (-32)
#define ZOLT_ER_SERVER_UNREACHABLE (-33)
#define ZOLT_ER_CLIENT_NOT_SECURE (-34)
#define ZOLT_ER_CLIENT_SECURE (-35)
#define ZOLT_ER_DEVICE_NOT_SECURE (-36)
#define ZOLT_ER_DEVICE_SECURE (-37)
#define ZOLT_ER_INVALID_SECURITY_MODE (-38)
#define ZOLT_ER_LISTEN_EXITED (-39)
#define ZOLT_ER_NO_TCP_SUPPORT (-40)
#define ZOLT_ER_NETWORK_UNREACHABLE (-41)
#define ZOLT_ER_CONNECT_FAILED (-42)
#define ZOLT_ER_DEVICE_NO_RELAY (-43)
#define ZOLT_ER_NO_SERVER_LIST (-44)
#define ZOLT_ER_DEVICE_MULTI_LOGIN (-45)
#define ZOLT_ER_INVALID_ARGUMENT (-46)
#define ZOLT_ER_PARTIAL_NOT_ALLOWED (-47)
#define ZOLT_ER_DEVICE_NOT_LISTENING_NEW (-48)
#define ZOLT_ER_RELIABLE_BUSY (-49)
#define ZOLT_ER_RELIABLE_NOT_CONNECTED (-50)
#define ZOLT_ER_RELIABLE_NOT_SUPPORTED (-51)
#define ZOLT_ER_RELIABLE_ABORTED (-52)
#define ZOLT_ER_RELIABLE_TOO_LONG (-53)
#define ZOLT_ER_RELIABLE_RELAY_NOT_SUPPORTED (-54)
#define ZOLT_ER_SEND_FAILED (-55)
#define ZOLT_ER_SEARCH_NOT_RUNNING (-56)
#define ZOLT_ER_SEARCH_RUNNING (-57)
#define ZOLT_ER_NO_MEMORY (-58)
#define ZOLT_ER_DEVICE_INFO_UNAVAILABLE (-60)
#define ZOLT_ER_DEVICE_NOT_LOGGED_IN (-90)

// Answers of guarded calls made without the guard.
#define ZOLT_GUARD_REFUSED 99999
#define ZOLT_GUARD_REFUSED_MAC 9999

#define ZOLT_LIB_VERSION 0x0201080Du
#define ZOLT_MAX_CHANNELS 32

// Channel and session callbacks.
typedef void (*ZoltRecvCallback)(int sid, unsigned char channel, char *data, int length, int code);
typedef void (*ZoltRecvIdleCallback)(int sid, unsigned char channel, char *data, int length, int code);
typedef void (*ZoltCloseCallback)(int sid, unsigned char channel, int reason);
typedef void (*ZoltSessionStatusCallback)(int sid, int code);
typedef void (*ZoltConnModeChangeCallback)(int sid, int path_kind);
typedef void (*ZoltLoginInfoCallback)(unsigned int login_state);
// Sees each login message before it goes out, with the server it goes to.
struct sockaddr_in;
typedef int (*ZoltLoginPacketCallback)(const char *data, int length, const struct sockaddr_in *server);

// Option record of ZOLT_Set_Connection_Option; its first byte is the option.
typedef struct ZoltConnectionOption {
    uint8_t parallel;  // 1 lets a connect use the parallel strategy, 0 never
    uint8_t reserved[3];
} ZoltConnectionOption;

// Lifecycle.
CMS_EXPORT int ZOLT_Initialize(void);
CMS_EXPORT int ZOLT_Initialize2(uint16_t udp_port);
CMS_EXPORT int ZOLT_Initialize_Internal(uint16_t udp_port, const char *master1, const char *master2, const char *host3,
                                        const char *host4, uint8_t auto_append, unsigned int guard);
CMS_EXPORT int ZOLT_DeInitialize(void);
CMS_EXPORT void ZOLT_Get_Version(unsigned int *version);

// Configuration (usable in any state).
CMS_EXPORT void ZOLT_Set_Max_Session_Number(unsigned int count);
CMS_EXPORT void ZOLT_Setup_LANConnection_Timeout(unsigned int ms);
CMS_EXPORT void ZOLT_Setup_P2PConnection_Timeout(unsigned int ms);
CMS_EXPORT void ZOLT_Setup_DetectNetwork_Timeout(unsigned int ms);
CMS_EXPORT int ZOLT_Setup_Session_Alive_Timeout(unsigned int seconds);
CMS_EXPORT int ZOLT_Set_Connection_Option(const ZoltConnectionOption *option);
CMS_EXPORT int ZOLT_Setup_Device_Search_VirtualPort(unsigned int n);
CMS_EXPORT void ZOLT_Setup_ErrorUpload(int on);
CMS_EXPORT int ZOLT_SetMACAddr(const char *mac, unsigned int guard);
CMS_EXPORT void ZOLT_Set_Device_Name(const char *name);
CMS_EXPORT void ZOLT_Register_LoginPacketCallback(ZoltLoginPacketCallback cb, unsigned int guard);
CMS_EXPORT void ZOLT_UnRegister_LoginPacketCallback(unsigned int guard);
CMS_EXPORT void ZOLT_ConnModeChange_CallBack(ZoltConnModeChangeCallback cb);
CMS_EXPORT void ZOLT_Get_Login_Info_ByCallBackFn(ZoltLoginInfoCallback cb);
CMS_EXPORT int ZOLT_Get_Login_Info(unsigned int *login_state);
CMS_EXPORT int ZOLT_Get_Remote_ProtocolVersion(int sid);

// The session lock, for callers that share the session table.
CMS_EXPORT void ZOLT_Session_Lock(void);
CMS_EXPORT void ZOLT_Session_unLock(void);

// Channel callbacks (guarded).
CMS_EXPORT void ZOLT_Session_Set_Channel_RcvCb(int sid, unsigned char channel, ZoltRecvCallback cb, unsigned int guard);
CMS_EXPORT void ZOLT_Session_Set_Channel_RcvIdleCb(int sid, unsigned char channel, ZoltRecvIdleCallback cb,
                                                   unsigned int guard);
CMS_EXPORT void ZOLT_Session_Set_CloseCb(int sid, unsigned char channel, ZoltCloseCallback cb, unsigned int guard);

// What ZOLT_Session_Check reports about a session (64 bytes).
typedef struct ZoltSessionInfo {
    uint8_t Mode;  // 0 P2P, 1 relay, 2 local network
    uint8_t CorD;  // 1 device side, 0 client side
    char RemoteUID[21];
    char RemoteIP[17];    // current path address, dotted
    uint16_t RemotePort;  // host order
    uint8_t reserved[2];
    uint32_t TX_Packetcnt;  // sent on the channels that are on
    uint32_t RX_Packetcnt;  // received on the channels that are on
    uint32_t RemoteVersion;
    uint16_t VPG_VID;
    uint16_t VPG_GID;
    uint16_t VPG_PID;
    uint8_t NatType;  // the peer's
    uint8_t isSecure;
} ZoltSessionInfo;

// What ZOLT_Session_Check_Ex reports (96 bytes); the caller sets Size to 64
// or 96 first.
typedef struct ZoltSessionInfoEx {
    uint32_t Size;
    uint8_t Mode;
    uint8_t CorD;
    char RemoteUID[21];
    char RemoteIP[17];
    uint16_t RemotePort;
    uint8_t reserved[2];
    uint32_t TX_Packetcnt;
    uint32_t RX_Packetcnt;
    uint32_t RemoteVersion;
    uint16_t VPG_VID;
    uint16_t VPG_GID;
    uint16_t VPG_PID;
    uint8_t isSecure;
    uint8_t LocalNatType;  // Size 96 only
    uint8_t RemoteNatType;
    uint8_t RelayType;  // 0 none, 1 UDP relay, 2 TCP relay
    uint8_t reserved2[2];
    uint32_t NetState;  // Size 96 only: bit 0 while UDP is not blocked
    char RemoteWANIP[17];
    uint8_t reserved3;
    uint16_t RemoteWANPort;  // host order
} ZoltSessionInfoEx;

// Sessions: channels, reads and writes.
CMS_EXPORT int ZOLT_Session_Channel_ON(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Channel_OFF(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Channel_Check_ON_OFF(int sid, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Get_Free_Channel(int sid);
CMS_EXPORT int ZOLT_Session_Read(int sid, char *buf, int size, unsigned int timeout_ms, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Read_Check_Lost(int sid, char *buf, int size, unsigned int timeout_ms,
                                            unsigned short *number, char *lost, unsigned char channel);
CMS_EXPORT int ZOLT_Session_Write(int sid, const char *data, int length, unsigned char channel);
CMS_EXPORT int ZOLT_Set_Partial_Encryption(int sid, unsigned char on);
CMS_EXPORT void ZOLT_TCPRelayOnly_TurnOn(void);

// Sessions: status, close.
CMS_EXPORT int ZOLT_Session_Check(int sid, ZoltSessionInfo *info);
CMS_EXPORT int ZOLT_Session_Check_Ex(int sid, ZoltSessionInfoEx *info);
CMS_EXPORT int ZOLT_Session_Check_ByCallBackFn(int sid, ZoltSessionStatusCallback cb);
CMS_EXPORT void ZOLT_Session_Close(int sid);

// Keyed sessions: connect and listen with a security mode (0 none, 1
// required, 2 wanted when the peer offers it) and a key text (null: 32 zero
// bytes). The session is then secure (ZoltSessionInfo.isSecure).
CMS_EXPORT int ZOLT_Connect_ByUID2(const char *uid, const char *key, int mode);
CMS_EXPORT int ZOLT_Listen2(unsigned int timeout_ms, const char *key, int mode);

// The library's AES (FIPS-197): mode 0 enciphers each 16-byte block by
// itself; the initial vector is kept but never applied.
typedef struct ZoltAesCtx {
    uint32_t enc_keys[60];
    uint32_t dec_keys[60];
    uint32_t iv[4];
    int rounds;
    uint8_t mode;
} ZoltAesCtx;
CMS_EXPORT int AesCtxIni(ZoltAesCtx *ctx, const uint8_t *iv, const uint8_t *key, int key_len, int mode);
CMS_EXPORT int AesEncrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length);
CMS_EXPORT int AesDecrypt(ZoltAesCtx *ctx, const uint8_t *in, uint8_t *out, int length);

// Reliable writes: one packet of at most 1384 bytes, repeated every 100 ms
// until the peer acknowledges it (time-out 0: no time-out).
CMS_EXPORT int ZOLT_Session_Write_Reliable(int sid, const char *data, int length, unsigned char channel,
                                           unsigned int timeout_ms);
CMS_EXPORT int ZOLT_Session_Write_Reliable_Abort(int sid, unsigned char channel);

// Capabilities of a device on the same host (48 bytes).
typedef struct ZoltCapability {
    char UID[28];
    int32_t result;  // 1 or more: answered; -2 an old device
    uint8_t capability[7];
    uint8_t reserved[9];
} ZoltCapability;
CMS_EXPORT int ZOLT_Get_Capability(const char *uid, ZoltCapability *record, unsigned int guard);

// Scrambling gates (guarded).
CMS_EXPORT void Luffy(const uint8_t *src, uint8_t *dst, uint16_t length, uint16_t count, unsigned int guard);
CMS_EXPORT void Zoro(const uint8_t *src, uint8_t *dst, uint16_t length, uint16_t count, unsigned int guard);

// Network information.
CMS_EXPORT int ZOLT_Get_Nat_Type(unsigned int guard);
CMS_EXPORT int ZOLT_OpenUDP_P2PSocket(void);
CMS_EXPORT int ZOLT_OpenUDP_LANSocket(void);
CMS_EXPORT void ZOLT_ReInitSocket(uint16_t port);

// The library's log files: a path (no file when empty) and a size limit in
// bytes (0: none).
CMS_EXPORT void ZOLT_Set_Log_Path(const char *path, unsigned int size_limit);
CMS_EXPORT void ZOLT_LogFile_FullPath(unsigned int guard, const char *path, unsigned int size_limit);

// Test entry: runs a network detection and never returns.
CMS_EXPORT void nuvexTestDetectNetwork(void);

// Records of the LAN searches (fixed layouts; bytes not listed are zero).
typedef struct ZoltLanSearchInfo {
    char UID[21];   // 20 characters and a NUL
    char IP[17];    // dotted IPv4 text the answer came from
    uint16_t port;  // host order
    uint8_t reserved[2];
} ZoltLanSearchInfo;  // 42 bytes

typedef struct ZoltLanSearchInfo2 {
    char UID[21];
    char IP[17];
    uint16_t port;
    char DeviceName[132];  // at most 131 characters and a NUL
    uint8_t reserved[2];
} ZoltLanSearchInfo2;  // 174 bytes

typedef struct ZoltSearchDeviceInfo {
    char UID[21];
    char IP[17];
    uint16_t port;
    char DeviceName[132];
    uint8_t reserved[4];
    uint32_t nNew;       // 1 when the record was added since the last look
} ZoltSearchDeviceInfo;  // 180 bytes

// LAN search: blocking searches and the background device search.
CMS_EXPORT int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int capacity, int total_ms);
CMS_EXPORT int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int capacity, int total_ms);
CMS_EXPORT int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int capacity, int total_ms, int interval_ms);
CMS_EXPORT int ZOLT_Search_Device_Start(int total_ms, int interval_ms);
CMS_EXPORT int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int capacity, int mode);
CMS_EXPORT int ZOLT_Search_Device_Stop(void);

// Device side: login and waiting for clients.
CMS_EXPORT int ZOLT_Device_Login(const char *uid, const char *name, const char *password);
CMS_EXPORT int ZOLT_Listen(unsigned int timeout_ms);
CMS_EXPORT void ZOLT_Listen_Exit(void);

// Client side: connect by UID.
CMS_EXPORT int ZOLT_Get_SessionID(void);
CMS_EXPORT int ZOLT_Connect_ByUID(const char *uid);
CMS_EXPORT int ZOLT_Connect_ByUID_Parallel(const char *uid, int sid);
CMS_EXPORT void ZOLT_Connect_Stop(void);
CMS_EXPORT int ZOLT_Connect_Stop_BySID(int sid);
CMS_EXPORT int _ZOLT_Send_WakeUp(void);
CMS_EXPORT int CheckTCPConnectState(int sid);

// Sends one device query (UID and a value word) to a master on `sock`.
struct sockaddr_in;
CMS_EXPORT int _ZOLT_SendQuryDevice2(int sock, struct sockaddr_in *to, const char *uid, unsigned int value, int unused);
// Round trip of a connect in ms (capped; 0 while not measured), the
// session's silence count, and a call that answers -1. RT and AT answer
// 99999 and 255 without the guard.
CMS_EXPORT int RT(int sid, unsigned int guard);
CMS_EXPORT int AT(int sid, unsigned int guard);
CMS_EXPORT int XD(void);

// Connect reports.
typedef struct ZoltTimeStamp {
    uint32_t sec;
    uint32_t usec;
} ZoltTimeStamp;
CMS_EXPORT void ZOLT_SendErrorCode(int sid, int code, const char *function, const char *detail, int detail_length);
CMS_EXPORT int CheckTimeIsValid(const ZoltTimeStamp *t);
CMS_EXPORT int64_t DiffTimeResult(const ZoltTimeStamp *first, const ZoltTimeStamp *second);

// Self-test: a short background search, then a fresh initialisation.
CMS_EXPORT int testiot(void);

#endif
