#ifndef ZENTOA_ICLIENT_H
#define ZENTOA_ICLIENT_H

// The connection client a host drives (through the qv_p2p_ calls or directly
// through CreateClient), and the sink through which it reports back. The slot
// orders of both classes are part of the library's interface.
//
// Status events (IClientSink::OnConnectStatusChange code, arg):
//   0 connecting (0)               1 connect success (winner index; -1 when already connected)
//   2 connect failed (0 race, -1)  3 connect done (0)      4 disconnecting (0)
//   5 disconnect success (0)       6 disconnect failed (never raised)
//   7 closed by peer (0)           8 no cloud address      9 hole: device error
//   10 hole: request timed out     11 hole: no punch       12 hole: punch not ready
// Client status (GetConnectStatus): 0 connected, 1 connecting, 2 disconnected, 3 closing.

#include "Protocol.h"
#include "cms_export.h"

class IClientSink {
public:
    virtual ~IClientSink() = default;
    virtual void OnIFrame() {}
    virtual void OnConnectStatusChange(int code, int arg) { (void)code, (void)arg; }
    virtual void OnStream(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                          unsigned height, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                          const char *codec)
    {
        (void)data, (void)length, (void)frameType, (void)timestamp, (void)width, (void)height;
        (void)sampleRate, (void)sampleWidth, (void)channels, (void)codec;
    }
    virtual void OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp,
                            unsigned width, unsigned height, char *videoCodec, unsigned sampleRate,
                            unsigned sampleWidth, unsigned channels, char *audioCodec)
    {
        (void)data, (void)length, (void)frameType, (void)timestamp, (void)width, (void)height, (void)videoCodec;
        (void)sampleRate, (void)sampleWidth, (void)channels, (void)audioCodec;
    }
    virtual void OnMotionDetectionSignal(bool active) { (void)active; }
    virtual void OnConnectRefuse() {}
    virtual void OnVconRecv(int id, void *data, unsigned long length) { (void)id, (void)data, (void)length; }
    virtual void OnConnectReq(int a, int b, unsigned ipv4, unsigned short port, unsigned c)
    {
        (void)a, (void)b, (void)ipv4, (void)port, (void)c;
    }
    virtual void OnStreamReqOpen(int channel, int stream, const char *text) { (void)channel, (void)stream, (void)text; }
    virtual void OnRecvAlarmMsgImg(int kind, int channel, long ticket, const char *source, const char *encoding,
                                   int width, int height, int frameRate, int totalLength, int chunkLength, void *data)
    {
        (void)kind, (void)channel, (void)ticket, (void)source, (void)encoding, (void)width, (void)height;
        (void)frameRate, (void)totalLength, (void)chunkLength, (void)data;
    }
    virtual void OnFetchRecLists(const char *text, int length) { (void)text, (void)length; }
    virtual void OnReplayData(unsigned channel, void *data, unsigned length, int frameType,
                              unsigned long long timestamp, const char *codec, int width, int height, int frameRate,
                              int sampleRate, int sampleWidth, int channels, float compress)
    {
        (void)channel, (void)data, (void)length, (void)frameType, (void)timestamp, (void)codec, (void)width;
        (void)height, (void)frameRate, (void)sampleRate, (void)sampleWidth, (void)channels, (void)compress;
    }
};

class IClient {
public:
    enum _enStatusEventCode {
        STATUS_EVENT_CONNECTING = 0,
        STATUS_EVENT_CONNECT_SUCCESS = 1,
        STATUS_EVENT_CONNECT_FAILED = 2,
        STATUS_EVENT_CONNECT_DONE = 3,
        STATUS_EVENT_DISCONNECTING = 4,
        STATUS_EVENT_DISCONNECT_SUCCESS = 5,
        STATUS_EVENT_DISCONNECT_FAILED = 6,
        STATUS_EVENT_CLOSED_BY_PEER = 7,
        STATUS_EVENT_NO_CLOUD_ADDR = 8,
        STATUS_EVENT_HOLE_DEVICE_ERROR = 9,
        STATUS_EVENT_HOLE_REQ_TIMEOUT = 10,
        STATUS_EVENT_HOLE_NO_PUNCH = 11,
        STATUS_EVENT_HOLE_PUNCH_NOT_READY = 12,
    };
    enum {
        CLIENT_STATUS_CONNECTED = 0,
        CLIENT_STATUS_CONNECTING = 1,
        CLIENT_STATUS_DISCONNECTED = 2,
        CLIENT_STATUS_CLOSING = 3,
    };
    // Same values as the protocol's commands; 13 is no movement.
    typedef Protocol::REMOTE_PTZ_CMD REMOTE_PTZ_CMD;
    typedef Protocol::_tagStreamDes _tagStreamDes;

    virtual ~IClient() = default;
    // 0 started (or repeated), -1 refused; the outcome comes as events.
    virtual int Connect(char *host, char *deviceId, unsigned port) = 0;
    virtual int Disconnect() = 0;
    // 2 already disconnected, 3 closing, 4 the close could not start.
    virtual int Close() = 0;
    virtual int Connect2(char *, const char *, unsigned, unsigned, int, int) = 0;
    virtual int GetConnectStatus() = 0;
    virtual int CheckUser(char *user, char *password) = 0;
    virtual int OpenChannel(int channel, int stream) = 0;
    virtual void CloseChannel() = 0;
    virtual void setSink(IClientSink *sink) = 0;
    virtual void ptzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) = 0;
    virtual int getChannelCount() = 0;
    virtual int startMotionDetection() = 0;
    virtual int stopMotionDetection() = 0;
    virtual int getStreamDes(_tagStreamDes &des) = 0;
    virtual int VconCreate(const char *application) = 0;
    virtual int VconSend(int id, const void *data, unsigned long length) = 0;
    virtual int VconDestroy(int id) = 0;
    virtual const char *ProtoName() = 0;
    virtual const char *ConnectStepStr(const char *protocol) = 0;
    virtual int UsedWebsocket() = 0;
    virtual int VoP2PCall(int talkChannel) = 0;
    virtual int VoP2PHangup() = 0;
    virtual int VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                              int sampleRate, int sampleWidth, int channels, float compress) = 0;
    virtual int PullAlarmMsg(const char *kind, int channel, long ticket) = 0;
    virtual int SendData(void *data, unsigned long length) = 0;
    virtual int FetchRecLists(char *channels, int count, long start, long end, int type, int, int) = 0;
    virtual int Replay(const char *command, char *channels, int count, int start, int end, int type) = 0;
    virtual int SetTcptServer(const char *host, unsigned short port) = 0;
    virtual int GetTcptServer(char *buffer, int size, unsigned short *port) = 0;
};

// kind 0 makes a client; any other kind answers null.
CMS_EXPORT IClient *CreateClient(int kind);
// Deletes the client (null is ignored); waits for its running close work.
CMS_EXPORT void DestroyClient(IClient *client);

#endif
