#ifndef ZENTOA_PROTOCOL_H
#define ZENTOA_PROTOCOL_H

// One way of reaching a device (bubble, hole punching, TURN relay, SOUP over
// TCP or RDT, SOUP over WebSocket) and the sink through which it reports to
// the client that owns it. The slot orders are part of the interface.

#include <stddef.h>
#include <string.h>

#include <string>

class ProtocolSink;

class Protocol {
public:
    // Also the protocol's index in the connect race, lowest first.
    enum _enProtocolType {
        PROTOCOL_BUBBLE = 0,
        PROTOCOL_HOLE = 1,
        PROTOCOL_TURN = 2,
        PROTOCOL_SOUP_OVER_TCP = 3,
        PROTOCOL_SOUP_OVER_WEBSOCKET = 4,
    };
    enum { kProtocolCount = 5 };

    enum REMOTE_PTZ_CMD {
        PTZ_CMD_UP = 0,
        PTZ_CMD_DOWN,
        PTZ_CMD_LEFT,
        PTZ_CMD_RIGHT,
        PTZ_CMD_AUTO,
        PTZ_CMD_FOCUS_FAR,
        PTZ_CMD_FOCUS_NEAR,
        PTZ_CMD_ZOOM_IN,
        PTZ_CMD_ZOOM_OUT,
        PTZ_CMD_IRIS_OPEN,
        PTZ_CMD_IRIS_CLOSE,
        PTZ_CMD_AUX1,
        PTZ_CMD_AUX2,
        PTZ_CMD_NONE,
    };

    // A device's streams as its settings answer lists them (164 bytes).
    struct _tagStreamDes {
        int count;  // valid entries, at most 10
        struct Entry {
            char name[8];  // NUL-padded, not terminated when 8 long
            int width;
            int height;
        } entries[10];
    };

    // An entry's name as text; names are not always terminated.
    static std::string StreamName(const _tagStreamDes::Entry &e)
    {
        return std::string(e.name, strnlen(e.name, sizeof e.name));
    }

    // A new protocol of that kind, or null for a value outside 0..4.
    static Protocol *CreateProtocolIns(_enProtocolType type);

    virtual ~Protocol() = default;
    virtual int PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2) = 0;
    // open true starts live frames of channel/stream, false stops them.
    virtual int OpenChannel(int channel, int stream, bool open) = 0;
    // Blocks until connected (0) or failed (a negative code).
    virtual int ConnectToServer(const char *host, unsigned short port, char *deviceId) = 0;
    // 0 accepted, 1 rejected, other values failure.
    virtual int CheckUser(char *user, char *password) = 0;
    // Ends the connection and wakes every wait of the protocol; harmless on an
    // idle protocol. The protocol may call OnClose on the closing thread.
    virtual int Close() = 0;
    // The device's cloud server, both in network byte order.
    virtual void setOvixServer(unsigned ipv4, unsigned short port) = 0;
    virtual void setSink(ProtocolSink *sink) = 0;
    virtual int getChannelCount() = 0;
    virtual int startMotionDetection() = 0;
    virtual int stopMotionDetection() = 0;
    virtual int getStreamDes(_tagStreamDes &des) = 0;
    virtual int VconCreate(const char *application) = 0;
    virtual int VconSend(int id, const void *data, unsigned long length) = 0;
    virtual int VconDestroy(int id) = 0;
    virtual const char *ProtoName() = 0;
    virtual const char *ConnectStepStr() = 0;
    virtual int VoP2PCall(int talkChannel) = 0;
    virtual int VoP2PHangup() = 0;
    virtual int VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                              int sampleRate, int sampleWidth, int channels, float compress) = 0;
    virtual int PullAlarmMsg(const char *kind, int channel, long ticket) = 0;
    virtual int SendData(void *data, unsigned long length) = 0;
    virtual int FetchRecLists(char *channels, int count, long start, long end, int type, int, int) = 0;
    virtual int Replay(const char *command, char *channels, int count, int start, int end, int type) = 0;
};

// Steps a protocol kind by one (the client counts through the five with it).
inline Protocol::_enProtocolType &operator++(Protocol::_enProtocolType &t)
{
    t = static_cast<Protocol::_enProtocolType>(static_cast<int>(t) + 1);
    return t;
}

inline Protocol::_enProtocolType operator++(Protocol::_enProtocolType &t, int)
{
    Protocol::_enProtocolType old = t;
    ++t;
    return old;
}

// What a protocol reports to its owner, on the thread that received it. Data
// is valid only during the call.
class ProtocolSink {
public:
    virtual ~ProtocolSink() = default;
    virtual void OnIFrame() {}
    // The protocol's connection ended; the argument is the protocol itself.
    virtual void OnClose(void *protocol) { (void)protocol; }
    virtual void OnStream(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                          unsigned height, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                          const char *codec)
    {
        (void)data, (void)length, (void)frameType, (void)timestamp, (void)width, (void)height;
        (void)sampleRate, (void)sampleWidth, (void)channels, (void)codec;
    }
    virtual void OnMotionDetectionSignal(bool active) { (void)active; }
    virtual void OnConnectRefuse() {}
    virtual void OnVconRecv(int id, void *data, unsigned long length) { (void)id, (void)data, (void)length; }
    // Frame type 0 is audio; the time stamp is in milliseconds.
    virtual void OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp,
                            unsigned width, unsigned height, char *videoCodec, unsigned sampleRate,
                            unsigned sampleWidth, unsigned channels, char *audioCodec)
    {
        (void)data, (void)length, (void)frameType, (void)timestamp, (void)width, (void)height, (void)videoCodec;
        (void)sampleRate, (void)sampleWidth, (void)channels, (void)audioCodec;
    }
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
    // The cloud answered a hole-punching negotiation without a device error
    // (the punch is arranged, or another method asked for). Last, so that
    // the slots before it keep their places.
    virtual void OnHoleAnswered(void *protocol) { (void)protocol; }
};

static_assert(sizeof(Protocol::_tagStreamDes) == 164, "stream description is 164 bytes");
static_assert(offsetof(Protocol::_tagStreamDes, entries) == 4, "entries follow the count");

#endif
