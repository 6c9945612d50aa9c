#ifndef MIRELO_LIVE_STREAM_CLIENT_H
#define MIRELO_LIVE_STREAM_CLIENT_H

// What the live stream device needs of the service's live clients: the live
// client (StreamTransfer) implements LiveStreamClient, the device manager
// implements LiveStreamClientFinder.
class LiveStreamClient {
public:
    virtual ~LiveStreamClient() = default;
    // Binds the viewer's WSSession (null unbinds); the client pushes every
    // frame into it with WSSession::do_WSOnStream.
    virtual int SetWebSocketHandle(void *session) = 0;
    // Starts (true) or stops the device stream; negative on failure.
    virtual int liveStreamRequire(bool start) = 0;
    // Keeps the session counter of the attach in the request's record id.
    virtual void SetRecordId(int recordId) = 0;
};

class LiveStreamClientFinder {
public:
    virtual ~LiveStreamClientFinder() = default;
    // The live client of the device id and 0-based channel, in request state
    // 0 and this stream (0 main, 1 sub), or null. A found client stays valid
    // until it is handed back with ReleaseLiveClient, also when another
    // thread removes it meanwhile.
    virtual LiveStreamClient *FindLiveClient(const char *devId, int channel, int stream) = 0;
    virtual void ReleaseLiveClient(LiveStreamClient *) {}
};

#endif
