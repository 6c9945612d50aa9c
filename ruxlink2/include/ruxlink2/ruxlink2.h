#ifndef RUXLINK2_RUXLINK2_H
#define RUXLINK2_RUXLINK2_H

// Public interface of the RUX2 reliable-UDP transport: the engine, its streams,
// the callbacks the engine makes, and the runtime objects the library hands out.
// Hosts call and implement these classes through their virtual tables, so the
// order of the virtual operations below is part of the interface: append only.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <wchar.h>

#define RUX2_API __attribute__((visibility("default")))

namespace RUX2 {

class IRuxTcp;
class IRuxlink;
class IMultCardTcp;
class IRuxInfo;

// Per-stream configuration: 22 signed 32-bit words (88 bytes).
struct RuxCfg {
    int32_t apply;            // 0: in the engine's pre-create copy, 1 = apply to new streams
    int32_t msgWindow;        // 1: message channel window (slots), 256
    int32_t dataWindow;       // 2: data channel window (slots), 4096
    int32_t packetSize;       // 3: packet size with header, 1024
    int32_t lossTolerance;    // 4: per mille, 50
    int32_t fixedRate;        // 5: bytes/s, 0 = adaptive
    int32_t maxRate;          // 6: bytes/s, 0 = none
    int32_t minRate;          // 7: bytes/s, 0 = none
    int32_t reserved8;        // 8
    int32_t coalesce;         // 9: fill packets from consecutive pieces, 1
    int32_t gatherWhole;      // 10: whole-pieces flag of the gather, 0
    int32_t reserved11;       // 11
    int32_t reserved12;       // 12
    int32_t fileMode;         // 13
    int32_t reserved14;       // 14
    int32_t reorderDistance;  // 15: gap that counts as loss, 3
    int32_t ackInterval;      // 16: fixed ack-request interval in packets, 0 = adaptive
    int32_t ackDelay;         // 17: longest delayed acknowledgement, ms, 50
    int32_t reserved18;       // 18
    int32_t msgEnabled;       // 19: message channel on, 1
    int32_t writeReport;      // 20: raise written events, 1
    int32_t reserved21;       // 21
};
static_assert(sizeof(RuxCfg) == 88, "RuxCfg is 22 words");

// Optional argument of Connect; its first four bytes travel in the handshake.
struct RuxConnectInfo {
    uint16_t linkType;
    uint16_t linkIndex;
};

// Engine event callback: (event, code, stream, data, length).
typedef void (*RuxEventCallback)(int event, int code, long stream, unsigned char *data, int len);

class IWaitEvent {
public:
    virtual int Wait(unsigned long ms) = 0;
    virtual void SetEvent() = 0;

protected:
    ~IWaitEvent() {}
};

class IRuxTrans {
public:
    virtual void OpenChannel(char *server, unsigned short port, char *channel) = 0;
    virtual void CloseChannel(char *server, unsigned short port, char *channel) = 0;
    virtual void CloseAllChannels() = 0;
    virtual ~IRuxTrans() {}
};

// ---- file transfer ----

#pragma pack(push, 1)
// The body of a file offer (294 bytes), as it travels; filelen little-endian.
struct RuxFileInfo {
    int64_t filelen;
    char filename[256];        // base name, NUL-terminated, zero-filled
    unsigned char head[10];    // the file's first 10 bytes (files of 20 bytes and more)
    unsigned char middle[10];  // 10 bytes from filelen / 2
    unsigned char tail[10];    // the last 10 bytes
};
#pragma pack(pop)
static_assert(sizeof(RuxFileInfo) == 294, "RuxFileInfo is 294 bytes");

// File-transfer callbacks of a stream; implemented by the application.
class IRuxFSink {
public:
    // 1 receive as a new file, 2 resume (or accept the copy already present), else refuse.
    virtual int OnFileOffer(const RuxFileInfo *info, int canResume) = 0;
    virtual void OnFileStart(const char *path, int isSend) = 0;
    virtual void OnFileAbort(int readSide) = 0;
    virtual void OnFileDone(const char *path, int isSend) = 0;
    virtual void OnFileResume(long long position, int isSend) = 0;
    virtual void OnFileReadBytes(long long count) = 0;
    virtual void OnFileSendBytes(long long count) = 0;
    virtual void OnFileSendData(const unsigned char *data, long long len) = 0;
    virtual void OnFileReadData(const unsigned char *data, long long len) = 0;
    // 1 receive afresh (no already-present check, no resume), else normal handling.
    virtual int OnFileOverwrite(const RuxFileInfo *info) = 0;
    virtual void OnFileError(int code) = 0;
    virtual void OnFileCancelled(int isSend) = 0;

protected:
    ~IRuxFSink() {}
};

// 64-bit file access (CreateRuxFile).
class IRuxFile {
public:
    virtual int OpenFile(char *path, int writable) = 0;
    virtual int OpenFileW(wchar_t *path, int writable) = 0;
    virtual int CreateFile(char *path) = 0;
    virtual void Close() = 0;
    virtual int IsOpen() = 0;
    virtual long long GetFileLength() = 0;
    virtual int Write(unsigned char *data, int len) = 0;
    virtual int Read(unsigned char *buff, int len) = 0;
    virtual int Seek(int toEnd) = 0;
    virtual int SeekTo(int fromEnd, long long offset) = 0;
    virtual void Destroy() = 0;
    virtual ~IRuxFile() {}
};

// ---- media push ----

class IMediaPush {
public:
    // kind: 0 audio, 1 video key frame, 2 video frame, 3 data; value: 6 bits the peer gets back.
    virtual void SendFrame(unsigned int sourceId, unsigned char *data, int len, int kind, int value) = 0;
    virtual void SetAudioFrameMaxCount(int n) = 0;
    virtual void SendFrames() = 0;
    virtual void Reset() = 0;

protected:
    ~IMediaPush() {}
};

// ---- hole punching ----

class IRuxP2pSink {
public:
    // result 0: connected to peer; 1: failed (peer then means nothing).
    virtual void OnP2pResult(sockaddr peer, int result, char *localName, char *peerName, long long user) = 0;

protected:
    ~IRuxP2pSink() {}
};

typedef void (*RuxP2pCallback)(void *peer, int result, char *localName, char *peerName, long long user);

class IRuxP2pClient {
public:
    virtual void SetSink(IRuxP2pSink *sink) = 0;
    virtual void SetNatServer(char *host, long port) = 0;
    virtual void SetTimeOut(unsigned long ms) = 0;
    virtual int ConnectServer(char *localName, char *peerName, long long user) = 0;
    virtual sockaddr GetLocalAddr() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Clear() = 0;
    virtual void SetCB(RuxP2pCallback cb) = 0;

protected:
    ~IRuxP2pClient() {}
};

class IRuxFileTransmitor {
public:
    virtual float GetPercent(int sending) = 0;
    virtual int SendFile(char *path) = 0;
    virtual int IsDone(int sending) = 0;
    virtual void SetSaveFileDir(char *dir) = 0;
    virtual void SetSaveFileName(char *name) = 0;
    virtual void SetFSink(IRuxFSink *sink) = 0;
    virtual void Cancel(int sending) = 0;
    virtual long long GetTotalSendfileLen() = 0;
    virtual long long GetTotalReadfileLen() = 0;
    virtual void SetBPLength(long len) = 0;
    virtual long GetBPLength() = 0;
    virtual char *GetSendFileName() = 0;
    virtual char *GetReadFileName() = 0;
    virtual int SendFileW(wchar_t *path) = 0;

protected:
    ~IRuxFileTransmitor() {}
};

class IRuxTcp : public IRuxFileTransmitor {
public:
    virtual long AddLife() = 0;                                                  // 14
    virtual void Destroy() = 0;                                                  // 15
    virtual int IsConnected() = 0;                                               // 16
    virtual int IsFullBuffs(int channel) = 0;                                    // 17
    virtual void SetBuffWindow(int channel, unsigned long bytes) = 0;            // 18
    virtual void SetMaxDataWindowSize(int channel, unsigned long packets) = 0;   // 19
    virtual int SendBuff(unsigned char *data, int len) = 0;                      // 20
    virtual int SendMsg(unsigned char *data, int len) = 0;                       // 21
    virtual IRuxInfo *GetRuxInfo() = 0;                                          // 22
    virtual RuxCfg *GetRuxCfg() = 0;                                             // 23
    virtual unsigned short GetStreamID() = 0;                                    // 24
    virtual unsigned short GetDesStreamID() = 0;                                 // 25
    virtual long long GetUserData() = 0;                                         // 26
    virtual void SetUserData(long long v) = 0;                                   // 27
    virtual IWaitEvent *GetWaitEvent() = 0;                                      // 28
    virtual sockaddr *GetRemoteAddr() = 0;                                       // 29
    virtual int __DSendRuxBuff(sockaddr *to, unsigned char *data, int len) = 0;  // 30
    virtual long GetAppBuffAndRuxWndBuffSize() = 0;                              // 31
    virtual long GetBuffWindow(int channel) = 0;                                 // 32
    virtual void SetTimeOut(int connect, int tick, int link) = 0;                // 33
    virtual void *GetRuxTrackData() = 0;                                         // 34
    virtual void SetFloatDataSize(int bytes) = 0;                                // 35
    virtual int GetFloatDataSize() = 0;                                          // 36
    virtual void Close() = 0;                                                    // 37
    virtual long ReleaseLife() = 0;                                              // 38
    virtual void DetectReadedBuffSize(long &received, long &written) = 0;        // 39
    virtual IMediaPush *GetMediaPush() = 0;                                      // 40
    virtual IRuxlink *GetRuxlink() = 0;                                          // 41
    virtual int IsTransLink() = 0;                                               // 42
    virtual sockaddr *GetTransServerAddr() = 0;                                  // 43
    virtual unsigned short GetLinkType() = 0;                                    // 44
    virtual unsigned short GetLinkIndex() = 0;                                   // 45
    virtual void EnableAutoAjustBuffs(int on) = 0;                               // 46

protected:
    ~IRuxTcp() {}
};

// One ordered message stream over one link per local network card.
class IMultCardTcp {
public:
    virtual int AddBinding(int unused, char *ip, unsigned short port) = 0;  // 0
    virtual int Connect(char *ip, unsigned short port) = 0;                 // 1
    virtual void Close() = 0;                                               // 2
    virtual void Destroy() = 0;                                             // 3
    virtual int SendBuff(unsigned char *data, int len) = 0;                 // 4
    virtual long AddLife() = 0;                                             // 5
    virtual int IsConnected() = 0;                                          // 6
    virtual unsigned short GetMultCardID() = 0;                             // 7
    virtual unsigned short GetMultCardDesID() = 0;                          // 8
    virtual void SetFloatSize(int bytes) = 0;                               // 9
    virtual int GetRemoteIPList(char *buf, int &len) = 0;                   // 10
    virtual int GetLocalIPList(char *buf, int &len) = 0;                    // 11
    virtual IWaitEvent *GetWaitEvent() = 0;                                 // 12

protected:
    ~IMultCardTcp() {}
};

// Stream callbacks; every operation has an empty default.
class IRuxTcpSink {
public:
    virtual void OnStreamPreConnect(sockaddr *, IRuxTcp *, int) {}
    virtual void OnStreamConnect(IRuxTcp *, int) {}
    virtual void OnFileStreamConnect(IRuxTcp *, int) {}
    virtual void OnStreamBroken(IRuxTcp *) {}
    virtual void OnStreamRead(IRuxTcp *, unsigned char *, int) {}
    virtual void OnStreamWrite(IRuxTcp *, unsigned char *, int) {}
    virtual void OnStreamMsgRead(IRuxTcp *, unsigned char *, int) {}
    virtual void OnStreamMsgWrite(IRuxTcp *, unsigned char *, int) {}
    virtual void OnStreamNeedMoreData(IRuxTcp *, int) {}
    virtual void OnInteranlThreadExit() {}
    virtual void OnStreamLinkIdle(IRuxTcp *) {}
    virtual void OnStreamChancetoFillBuff(IRuxTcp *) {}
    virtual void OnMediaPushFrameEvent(int, int, int) {}
    virtual void OnStreamFinalRelease(IRuxTcp *) {}
    virtual void OnMultCardConnect(IMultCardTcp *, int, int) {}
    virtual void OnMultCardBroken(IMultCardTcp *) {}
    virtual void OnMultCardRead(IMultCardTcp *, unsigned char *, int) {}

protected:
    ~IRuxTcpSink() {}
};

// Receiver of every datagram on an engine's sockets that is not a RUX2 packet.
class IRuxUnkownPackSink {
public:
    virtual void OnUnkownData(sockaddr *from, unsigned char *data, long len) = 0;
    virtual void OnThreadExit() {}

protected:
    ~IRuxUnkownPackSink() {}
};

class IRuxlink {
public:
    virtual int Create(char *ip, unsigned short port) = 0;      // 0
    virtual int AddBinding(char *ip, unsigned short port) = 0;  // 1
    virtual IRuxTcp *Connect(char *host, unsigned short port, int wait, long long userData, long long sendRate,
                             int lossTolerance, char *channel, IMultCardTcp *multCard, RuxConnectInfo *info) = 0;  // 2
    virtual int Attach(int fd) = 0;                                                                                // 3
    virtual int Dettach() = 0;                                                                                     // 4
    virtual void Destroy() = 0;                                                                                    // 5
    virtual void SetUnkownPackSink(IRuxUnkownPackSink *sink) = 0;                                                  // 6
    virtual void SetSink(IRuxTcpSink *sink) = 0;                                                                   // 7
    virtual void SetServerBlockSize(int n) = 0;                                                                    // 8
    virtual sockaddr *GetLocalAddr() = 0;                                                                          // 9
    virtual IRuxP2pClient *GetP2pClient() = 0;                                                                     // 10
    virtual int __DSendRuxBuff(sockaddr *to, unsigned char *data, int len) = 0;                                    // 11
    virtual IRuxTrans *GetRuxTrans() = 0;                                                                          // 12
    virtual void SetUdpSendThreadCount(int n) = 0;                                                                 // 13
    virtual void SetConnectTimeOut(int seconds) = 0;                                                               // 14
    virtual void Enable_DONTFRAGMENT(int on) = 0;                                                                  // 15
    virtual int GetClientsCount() = 0;                                                                             // 16
    virtual RuxCfg *GetPreCreateRuxTcpCfg() = 0;                                                                   // 17
    virtual void SetCB(RuxEventCallback cb) = 0;                                                                   // 18
    virtual IMultCardTcp *CreateMultCard() = 0;                                                                    // 19
    virtual void SetUserData(long long v) = 0;                                                                     // 20
    virtual long long GetUserData() = 0;                                                                           // 21
    virtual void LowCost() = 0;                                                                                    // 22
    virtual ~IRuxlink() {}
};

// ---- runtime objects handed out by the factories ----

class IRef {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual void Reset() = 0;
    virtual void Delete() = 0;
    virtual long GetRef() = 0;
    virtual void FinalRelease() = 0;

protected:
    ~IRef() {}
};

class IRuxRef {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;

protected:
    ~IRuxRef() {}
};

class IRuxBuff {
public:
    virtual unsigned char *ChangePoint(int len) = 0;
    virtual unsigned char *GetBuff() = 0;
    virtual int GetLen() = 0;
    virtual int GetMaxLen() = 0;
    virtual void Zero() = 0;
    virtual void FreeMem() = 0;
    virtual void Reset() = 0;
    virtual void Bind(unsigned char *data, int len) = 0;
    virtual int Pop(unsigned char *out, int len) = 0;
    virtual void AppendBuff(unsigned char *data, int len) = 0;
    virtual void Destroy() = 0;
    virtual long AddLife() = 0;

protected:
    ~IRuxBuff() {}
};

class IRuxLock {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void Destroy() = 0;

protected:
    ~IRuxLock() {}
};

class IRuxEvent {
public:
    virtual void SetEvent() = 0;
    virtual void ResetEvent() = 0;
    virtual int Wait(int ms) = 0;
    virtual void Destroy() = 0;

protected:
    ~IRuxEvent() {}
};

class IRuxFifoList {
public:
    virtual int AddBuff(IRuxBuff *buff) = 0;
    virtual IRuxBuff *GetBuff() = 0;
    virtual int AddBuff(unsigned char *data, int len) = 0;
    virtual int GetBuff(unsigned char **out, int &len) = 0;
    virtual void FreeBuff(unsigned char *data) = 0;
    virtual int GetBuff(unsigned char *out, int cap) = 0;
    virtual long long GetBuffSize() = 0;
    virtual int GetBuffCount() = 0;
    virtual void EnableEvent(int on) = 0;
    virtual int Wait(int ms) = 0;
    virtual void Clear() = 0;
    virtual void Destroy() = 0;
    virtual void SetWaitEvent(IRuxEvent *ev) = 0;

protected:
    ~IRuxFifoList() {}
};

class IRuxTime {
public:
    virtual unsigned int GetTickCount() = 0;
    virtual void Destroy() = 0;

protected:
    ~IRuxTime() {}
};

class IRuxThreadSink {
public:
    virtual void OnThreadRun() = 0;  // the thread's body

protected:
    ~IRuxThreadSink() {}
};

class IRuxThread {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetCB(IRuxThreadSink *sink) = 0;
    virtual void Destroy() = 0;

protected:
    ~IRuxThread() {}
};

class IRuxInfo {
public:
    virtual int GetSpeedStr(char *out, int sending, int current) = 0;
    virtual long long GetCurrentSpeed(int sending) = 0;
    virtual long long GetSpeed(int sending) = 0;
    virtual char *GetInfo() = 0;
    virtual void Reset() = 0;
    virtual void UpDateCurrentSpeed() = 0;
    virtual float GetLostRate() = 0;

protected:
    ~IRuxInfo() {}
};

class IRuxTools {
public:
    virtual unsigned long long Addr2Int64(sockaddr *addr, unsigned int x) = 0;
    virtual void TraceAddr(sockaddr *addr) = 0;
    virtual int GetSpeedStr(char *out, long long bytes) = 0;
    virtual void Trace(const char *text) = 0;
    virtual int GetMD5(unsigned char *data, int len, char *out) = 0;
    virtual unsigned int GetHashLong(char *text) = 0;

protected:
    ~IRuxTools() {}
};

// Receives every library log line when set in the global configuration.
class IRuxLogSink {
public:
    virtual void OnLog(const char *line) = 0;

protected:
    ~IRuxLogSink() {}
};

// The one configuration record of the library (all zero until the first engine).
struct IRuxGlobalCfg {
    int32_t initialised;
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t timerTick;  // ms
    int32_t tuning1;
    int32_t tuning2;
    int32_t rttLimit;  // ms
    int32_t reserved1;
    int32_t reserved2;
    int64_t reserved3;
    char tempSuffix[10];
    IRuxLogSink *logSink;
    int32_t logOff;
};

RUX2_API IRuxlink *CreateRuxlink();
RUX2_API IRuxLock *CreateRuxLock();
RUX2_API IRuxEvent *CreateRuxEvent();
RUX2_API IRuxFifoList *CreateRuxList();
RUX2_API IRuxTime *CreateRuxTime();
RUX2_API IRuxThread *CreateRuxThread();
RUX2_API IRuxBuff *CreateRuxBuff(int family);
RUX2_API IRuxRef *CreateRuxRef();
RUX2_API IRuxFile *CreateRuxFile();

}  // namespace RUX2

#endif
