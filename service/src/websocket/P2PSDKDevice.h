#ifndef MIRELO_P2P_SDK_DEVICE_H
#define MIRELO_P2P_SDK_DEVICE_H

#include <cstdint>

#include "P2PFrameHead.h"

class DeviceMgr;

// What a WebSocket session hands to OnAttachStream as its context; valid only
// during the call.
//   kind 0 live stream, 2 remote playback: p1 = device id text, p2 = the
//          requesting WSSession, p3 unused
//   kind 1 local playback: p1 = date, p2 = start, p3 = end texts
// The message socket attach (channel and stream 114) passes the session
// itself as the context instead of a record.
struct StreamAttachContext {
    int32_t kind;
    void *p1;
    void *p2;
    void *p3;
};

enum StreamAttachKind : int32_t {
    STREAM_ATTACH_LIVE = 0,
    STREAM_ATTACH_LOCALPLAY = 1,
    STREAM_ATTACH_REMOTEPLAY = 2,
};

// Channel and stream of the message-socket attach.
constexpr int kMsgSocketAttach = 114;

// The media side of one WebSocket server: its sessions authenticate, attach,
// detach and pull frames through it. The defaults accept every login and
// attach nothing.
class P2PSDKDevice {
public:
    P2PSDKDevice();
    virtual ~P2PSDKDevice();

    // 0 = accepted.
    virtual int OnAuth(void *context, const char *user, const char *password);
    // The stream handle, or null when nothing was attached. context is a
    // StreamAttachContext*, the session itself (message socket) or the
    // device's own context pointer ("Live" "open").
    virtual void *OnAttachStream(void *context, int channel, int stream);
    virtual int OnDetachStream(void *stream);
    // Fills head and points *data at the frame (valid until the next call).
    // Answers the frame size, 0 when no frame is ready, negative at the end of
    // the stream. A frame larger than limit must not be returned.
    virtual int OnReadFrame(void *stream, P2PFrameHead *head, uint8_t **data, unsigned long limit);
    // After OnReadFrame answered 0: in how many milliseconds the stream may
    // have its next frame; negative when it cannot tell (the session asks
    // again soon).
    virtual int OnReadWaitMs(void *stream);
    // A message-socket session has ended (its slot may soon serve another).
    virtual void OnSessionEnd(void *session);

    // Talk: calls are answered with a null handle and the status unchanged;
    // no talk audio is carried.
    void *OnVoP2PCall(void *context, void *session, int talkChannel, int *status);
    int OnVoP2PHangup(void *talk);
    int OnVoP2PTalkRecv(void *talk, P2PFrameHead *head, const uint8_t *data, unsigned long length);

    // Copies each text, at most 31 characters.
    void SetInfo(const char *serialNo, const char *version, const char *vendor, uint32_t maxChannel);

    char m_serialNo[32];
    char m_version[32];
    char m_vendor[32];
    uint32_t m_maxChannel;
    void *m_context;          // never set by the service; passed to OnAuth and the like
    DeviceMgr *m_pDeviceMgr;  // set by the creator
};

#endif
