#ifndef ZENTOA_P2P_DEVICE_H
#define ZENTOA_P2P_DEVICE_H

// Device side of the second-generation library: login at the servers of
// the device's group (blocking or not), listening for the sessions clients
// open, the device's status, and the network settings of a login.

#include "cms_export.h"

#define ZOLT_ER_NO_HELLO_ANSWER (-1)
#define ZOLT_ER_MASTER_UNRESOLVED (-2)
#define ZOLT_ER_UID_INVALID (-10)
#define ZOLT_ER_LOGIN_ACTIVE (-11)
#define ZOLT_ER_LISTEN_ACTIVE (-17)
#define ZOLT_ER_NO_FREE_SESSION (-18)
#define ZOLT_ER_TCP_MASTER_FAILED (-32)
#define ZOLT_ER_SERVER_UNREACHABLE (-33)
#define ZOLT_ER_LISTEN_EXIT (-39)
#define ZOLT_ER_CONNECT_REFUSED (-40)
#define ZOLT_ER_NETWORK_UNREACHABLE (-41)
#define ZOLT_ER_SERVER_LIST_MISSING (-44)
#define ZOLT_ER_SERVER_NO_ANSWER (-60)

// The device's status record of ZOLT_Get_Device_Status.
struct ZoltDeviceStatus {
    int status;    // 0 off, 1 running, 2 login in progress, 3 logged in, -2 failed, 4 session setting up, 5 sessions
    int sessions;  // device sessions in states 2..4
    int not_returned;  // of those, not yet returned by ZOLT_Listen or ZOLT_Accept
    int reserved;
};

// Non-blocking login result: (state, code, user): 1 started, 2 sockets
// open, 4 logged in (code 0), -1 failed (code).
typedef void (*ZoltLoginResultCallback)(int state, int code, void *user);

#ifdef __cplusplus
extern "C" {
#endif

CMS_EXPORT int ZOLT_Device_Login(const char *uid, const char *name, const char *password);
CMS_EXPORT int ZOLT_Device_LoginNB(const char *uid, const char *name, const char *password, ZoltLoginResultCallback cb,
                                   void *user);
CMS_EXPORT int ZOLT_Listen(unsigned int timeout_ms);
CMS_EXPORT void ZOLT_Listen_Exit(void);
CMS_EXPORT int ZOLT_Accept(int *sid);
CMS_EXPORT int ZOLT_Get_Device_Status(struct ZoltDeviceStatus *out);
CMS_EXPORT void ZOLT_Set_Device_Name(const char *name);
CMS_EXPORT int ZOLT_Send_WakeUp_Internal(const char *uid, unsigned int guard);
CMS_EXPORT void ZOLT_Setup_DetectNetwork_Timeout(int ms);
CMS_EXPORT int ZOLT_ReInitSocket(unsigned short port);

#ifdef __cplusplus
}
#endif

#endif
