#ifndef AVAPI_H
#define AVAPI_H

// Exported interface of the audio/video channel layer.

#include "cms_export.h"

struct AvPacketHeader;
struct AvOpCodeSet;

// Result codes of the layer (0 or a non-negative count, size or index is success).
#define AV_ER_INVALID_ARG (-20000)
#define AV_ER_BUFFER_TOO_SMALL (-20001)
#define AV_ER_NO_FREE_CHANNEL (-20002)
#define AV_ER_NO_MEMORY (-20003)
#define AV_ER_TOO_LARGE (-20006)
#define AV_ER_LOGIN_FAILED (-20007)
#define AV_ER_NO_LOGIN (-20008)
#define AV_ER_LOGIN_REFUSED (-20009)
#define AV_ER_INVALID_SESSION (-20010)
#define AV_ER_TIMEOUT (-20011)
#define AV_ER_DATA_NOT_READY (-20012)
#define AV_ER_INCOMPLETE_FRAME (-20013)
#define AV_ER_LOSED_THIS_FRAME (-20014)
#define AV_ER_SESSION_CLOSE_BY_REMOTE (-20015)
#define AV_ER_REMOTE_TIMEOUT_DISCONNECT (-20016)
#define AV_ER_SERVER_EXITED (-20017)
#define AV_ER_CLIENT_EXITED (-20018)
#define AV_ER_NOT_INITIALIZED (-20019)
#define AV_ER_NOT_SUPPORTED (-20020)
#define AV_ER_IOCTRL_BUSY (-20021)
#define AV_ER_IOCTRL_EXITED (-20022)
#define AV_ER_CREDENTIAL_TOO_LONG (-20024)
#define AV_ER_CLOSED_BY_CALL (-20025)
#define AV_ER_CLOSED_BY_DEINIT (-20026)
#define AV_ER_CHANNEL_TAKEN (-20027)

// Byte-order helpers. The layer itself reads and writes every field in
// little-endian order and does not need them; they only matter to a caller
// that keeps headers in another order.
CMS_EXPORT unsigned short Little_Int2(unsigned short value);
CMS_EXPORT unsigned short Big_Int2(unsigned short value);
CMS_EXPORT unsigned int Little_Int4(unsigned int value);
CMS_EXPORT unsigned int Big_Int4(unsigned int value);
// Exchange the byte order of version, number, position and payload size in place.
CMS_EXPORT void BigEndian_avPacket(struct AvPacketHeader *head);
CMS_EXPORT void LittleEndian_avPacket(struct AvPacketHeader *head);
// Clears the header and sets class, type and version.
CMS_EXPORT void assemblePackHead(struct AvPacketHeader *head, unsigned char type, unsigned char cls,
                                 unsigned short version);
// Copies the count and the meaningful words of an op-code set in wire order;
// -1 when a pointer is null, else 0.
CMS_EXPORT int OpCodeBigEndianExchange(const struct AvOpCodeSet *set, struct AvOpCodeSet *out);
// The layer's version word, 2.1.8.13.
CMS_EXPORT unsigned int avGetAVApiVer(void);

// ---- layer and channel table --------------------------------------------
typedef int (*avServLoginCheckFn)(const char *account, const char *password);

CMS_EXPORT int avInitialize(int nMaxChannelNum);
CMS_EXPORT int avDeInitialize(void);
// -20025 / -20026 for a channel closed by ZOLT_Session_Close / the library's
// release, else 0.
CMS_EXPORT int AvCheckChannelLastStatus(int avIndex);
CMS_EXPORT void avClientSetMaxBufSize(unsigned int kilobytes);
CMS_EXPORT void avServSetMaxBufSize(unsigned int kilobytes);
CMS_EXPORT void AV_Set_Log_Path(const char *path, int maxSize);

// ---- client side --------------------------------------------------------
// Log in on a connected session channel; the AV index or a code.
CMS_EXPORT int avClientStart(int nSID, const char *account, const char *password, unsigned int timeoutSec,
                             unsigned int *servType, unsigned char ch);
// As avClientStart, asking for the resend protocol; *resend says whether the
// server agreed.
CMS_EXPORT int avClientStart2(int nSID, const char *account, const char *password, unsigned int timeoutSec,
                              unsigned int *servType, unsigned char ch, int *resend);
CMS_EXPORT void avClientStop(int avIndex);
CMS_EXPORT void avClientExit(int nSID, unsigned char ch);

CMS_EXPORT int avRecvFrameData2(int avIndex, char *buf, int bufSize, int *actualSize, int *frameSize, char *frameInfo,
                                int frameInfoSize, int *actualInfoSize, unsigned int *frameNo);
// The older reader for peers that send a frame's packets in order.
CMS_EXPORT int avRecvFrameData(int avIndex, char *buf, int bufSize, char *frameInfo, int frameInfoSize,
                               unsigned int *frameNo);
CMS_EXPORT int avRecvAudioData(int avIndex, char *buf, int bufSize, char *frameInfo, int frameInfoSize,
                               unsigned int *frameNo);
CMS_EXPORT int avCheckAudioBuf(int avIndex);
CMS_EXPORT int avClientDropFrames(int avIndex);
CMS_EXPORT int avClientCleanLocalVideoBuf(int avIndex);
CMS_EXPORT int avClientCleanAudioBuf(int avIndex);
CMS_EXPORT int avClientCleanLocalBuf(int avIndex);
CMS_EXPORT int avClientCleanVideoBuf(int avIndex);
CMS_EXPORT int avClientCleanBuf(int avIndex);

// ---- IO-control messages (both sides) -----------------------------------
CMS_EXPORT int avSendIOCtrl(int avIndex, unsigned int ioType, const char *data, int dataSize);
CMS_EXPORT int avSendIOCtrlExit(int avIndex);
CMS_EXPORT int avRecvIOCtrl(int avIndex, unsigned int *ioType, char *buf, int bufSize, unsigned int timeoutMs);

// ---- server side --------------------------------------------------------
CMS_EXPORT int avServStart(int nSID, const char *account, const char *password, unsigned int timeoutSec,
                           unsigned int servType, unsigned char ch);
CMS_EXPORT int avServStart2(int nSID, avServLoginCheckFn check, unsigned int timeoutSec, unsigned int servType,
                            unsigned char ch);
CMS_EXPORT int avServStart3(int nSID, avServLoginCheckFn check, unsigned int timeoutSec, unsigned int servType,
                            unsigned char ch, int *resend);
CMS_EXPORT void avServStop(int avIndex);
CMS_EXPORT void avServExit(int nSID, unsigned char ch);
CMS_EXPORT void avServSetResendSize(int avIndex, unsigned int kilobytes);
CMS_EXPORT int avServSetDelayInterval(int avIndex, unsigned short packetsPerDelay, unsigned short delayMs);
CMS_EXPORT float avResendBufUsageRate(int avIndex);
CMS_EXPORT int avSendFrameData(int avIndex, const char *data, int dataSize, const void *frameInfo, int frameInfoSize);
CMS_EXPORT int avSendAudioData(int avIndex, const char *data, int dataSize, const void *frameInfo, int frameInfoSize);
// Moves the client's video (0), audio (1) or both (2) epochs; answers the
// repeat interval in milliseconds once the client has answered.
CMS_EXPORT int avServResetBuffer(int avIndex, int mode, unsigned int timeoutMs);

#endif
