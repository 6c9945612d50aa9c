#ifndef ZENTOA_NET_CLIENT_H
#define ZENTOA_NET_CLIENT_H

// Client of the legacy bubble protocol: one TCP connection to a device's
// bubble port. After the connect it asks for the live stream with an HTTP
// request on the same connection, reads the device's stream description
// from the XML reply, and then exchanges bubble packets (bubble_packet.h).
// One socket thread per client receives, dispatches every callback and
// sends the queue; callers' threads only queue packets.
//
// The callbacks run on the socket thread. CloseAll may be called from them
// (it then does not wait for the thread); the object must not be destroyed
// from them.

#include <stdint.h>

class CNetClientIns;

class CNetClient {
public:
    struct _tagStreamDes {
        int count;
        struct Entry {
            char codec[8];  // "H264" or "H265", NUL-padded
            int width;
            int height;
        } entries[10];
    };
    struct _tagCmdMsg {
        unsigned length;
        const char *message;
    };
    struct _tagMedia {
        unsigned length;
        int frameType;  // 1 key video frame, 2 other video frame, 0 audio
        int second;
        const char *data;
        unsigned tick;
    };
    // Asked when the connection ends (reason 0 stopped locally, 2 receive
    // error, 3 closed by the peer, 4 packet too long, 5 send error); true
    // asks for a reconnect.
    typedef bool (*DisConnectCallback)(int connectionKind, int reason, void *user);
    typedef void (*ReconnectCallback)(void *user);

    enum { kMaxWaiting = 100 };

    CNetClient();
    virtual ~CNetClient();
    CNetClient(const CNetClient &) = delete;
    CNetClient &operator=(const CNetClient &) = delete;

    // 0 connected; -1 failed; a positive errno when no socket could be made.
    // Kind 3 starts packets with 0xAB, any other with 0xAA.
    int ConnectToServer(const char *host, unsigned short port, int connectionKind);
    int OpenId(int channel, int open);
    int OpenStreamEx(int channel, int stream, int open);
    int PrepairStream(int channel, int stream);
    int BindClient(unsigned id);
    int CloseAll();
    bool GetConnectStatus();
    void RegDisConnectCallback(DisConnectCallback callback, void *user);
    void RegReconnectCallback(ReconnectCallback callback, void *user);
    // 0 queued, -1 when more than kMaxWaiting packets wait.
    int SendCmdToServer(const _tagCmdMsg &msg);
    int SendDataToServer(const void *, unsigned) { return 0; }
    int SendRecCmdToServer(int type, const void *data, unsigned length);
    // A playback request for the channels (one byte each): the 26-byte form
    // for bubble versions up to 1.0 (channels below 32), the 42-byte form
    // above (channels below 128). 0 queued; -1 when not connected, for null
    // channels or when more than kMaxWaiting packets wait.
    int StartReplay(const char *channels, int count, int type, int start, int end);
    int PauseReplay();
    int ResumeReplay();
    int StopReplay();
    int GetStreamDes(_tagStreamDes &des);
    // Packets dropped as malformed since the client was made.
    unsigned DroppedPackets();

    virtual void OnCommandMsg(int id, const _tagCmdMsg &msg) { (void)id, (void)msg; }
    virtual void OnCommandData(int id, const _tagMedia &media) { (void)id, (void)media; }
    virtual void OnCommandDataEx(int id, const char *data, unsigned length, int frameType, int second, unsigned tick,
                                 const char *videoCodec, const char *audioCodec)
    {
        (void)id, (void)data, (void)length, (void)frameType, (void)second, (void)tick, (void)videoCodec;
        (void)audioCodec;
    }
    virtual void OnFileRecv(int id, const char *data, unsigned length) { (void)id, (void)data, (void)length; }
    virtual void OnConnectRefused(int reason) { (void)reason; }

private:
    CNetClientIns *ins_;
};

// "%u.%u.%u.%u" of an IPv4 address in host byte order, most significant
// byte first, into the caller's buffer (at least 16 bytes); answers buf.
char *ConvertIP(uint32_t address, char *buf, unsigned size);

static_assert(sizeof(CNetClient::_tagStreamDes) == 164, "stream description is 164 bytes");

#endif
