#ifndef RDT_API_H
#define RDT_API_H

// RDT: a reliable, ordered byte stream on one channel of a peer-to-peer
// session. Every call answers an int; negative values are the errors below
// or a session error passed through (-14, -22, -23...).

#include "cms_export.h"

#define RDT_ER_NOT_INITIALIZED -10000
#define RDT_ER_ALREADY_INITIALIZED -10001
#define RDT_ER_EXCEED_MAX_CHANNEL -10002
#define RDT_ER_MEM_INSUFFICIENT -10003
#define RDT_ER_CHANNEL_CLOSED -10006  // FIN received, writes refused, or closed
#define RDT_ER_TIMEOUT -10007
#define RDT_ER_INVALID_RDT_ID -10008
#define RDT_ER_PEER_FINISHED -10009  // the peer finished and everything was read
#define RDT_ER_PEER_ABORTED -10010
#define RDT_ER_LOCAL_ABORTED -10011
#define RDT_ER_CHANNEL_IN_USE -10012  // the session channel already carries RDT
#define RDT_ER_INVALID_ARG -10014
#define RDT_ER_CREATE_EXITED -10015  // RDT_Create ended by RDT_Create_Exit
#define RDT_ER_PEER_EXITED -10016
#define RDT_ER_SEND_BUFFER_FULL -10017
#define RDT_ER_CHANNEL_OPEN -10018  // deinitialise while a channel is open

#define RDT_API_VERSION 0x03010200

struct st_RDT_Status {
    unsigned short Timeout;           // 120 minus the watchdog
    unsigned short TimeoutThreshold;  // 120
    unsigned int BufSizeInSendQueue;  // bytes waiting for acknowledgement
    unsigned int BufSizeInRecvQueue;  // bytes received and not read
};

struct st_RDT_PrivateStatus {
    unsigned short Timeout;
    unsigned short TimeoutThreshold;
    unsigned int BufSizeInSendQueue;
    unsigned int BufSizeInRecvQueue;
    unsigned short CongestionWindow;  // packets
    unsigned short TotalChannels;     // channels created since start
};

CMS_EXPORT int RDT_GetRDTApiVer(void);
CMS_EXPORT int RDT_Set_Max_Channel_Number(int count);
CMS_EXPORT int RDT_Set_Max_Session_Number(int count);
CMS_EXPORT int RDT_Initialize(void);
CMS_EXPORT int RDT_DeInitialize(void);
CMS_EXPORT int RDT_Create(int sessionId, int timeoutMs, unsigned char channel);
CMS_EXPORT int RDT_Create_Exit(int sessionId, unsigned char channel);
CMS_EXPORT int RDT_Write(int rdtId, const char *data, int length);
CMS_EXPORT void RDT_Write_UrgentData(unsigned int guard, int rdtId, const char *data, int length);
CMS_EXPORT int RDT_Read(int rdtId, char *buf, int size, int timeoutMs);
CMS_EXPORT int RDT_Flush(int rdtId);
CMS_EXPORT int RDT_Destroy(int rdtId);
CMS_EXPORT int RDT_Abort(int rdtId);
CMS_EXPORT int RDT_Set_Max_SendBuffer_Size(int rdtId, int bytes);
CMS_EXPORT int RDT_Set_Max_Pending_ACK_Number(int rdtId, int count);
CMS_EXPORT int RDT_Status_Check(int rdtId, struct st_RDT_Status *status);
CMS_EXPORT int RDT_Private_Status_Check(unsigned int guard, int rdtId, struct st_RDT_PrivateStatus *status);
CMS_EXPORT int RDT_Set_Log_Path(const char *path);

#endif
