#ifndef MIRELO_LIVE_CHANNEL_VIEW_H
#define MIRELO_LIVE_CHANNEL_VIEW_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CMutex.h"
#include "ComClientInfo.h"
#include "LiveStreamClient.h"
#include "PelkClient.h"
#include "PelkFrameSink.h"

class RecordToAVI;
class WSSession;

// One live view of one device channel in one stream: owns the device client
// that receives the channel, pushes every frame into the WebSocket session
// of each of its viewers and, while one runs, into an AVI recording. Every
// viewer attached to the channel gets the frames through its session's own
// send queue, so a later viewer neither takes the stream from an earlier one
// nor ends it when it leaves; the device stream stops when the last viewer
// has gone.
//
// Lifetime: reference counted. The DeviceMgr's list holds one reference;
// whoever looks a client up holds another until it calls Release, so a client
// that one thread removes while another still uses it is deleted only after
// that use.
//
// Locks, each held only for its own short work, never while taking another:
//  - m_lock (the client lock): the bound sessions, around every push;
//  - m_recLock: the recorder pointer, around every frame written and every
//    start or stop of the recording;
//  - m_ctrlLock: serialises the operations that change the device client's
//    stream (connect, start, stop, stream choice, close, PTZ). A receive
//    thread that finds its viewer gone only tries it, because the holder may
//    be waiting for that very thread to end.
class StreamTransfer : public LiveStreamClient, public IPelkFrameSink {
public:
    enum State { kNotInit = 0, kInited = 1, kConnected = 2, kStreaming = 3 };

    StreamTransfer();

    void AddRef();
    // Gives a reference back; the last one deletes the client.
    void Release();

    int init(const _ComClientInfo &info, void *unused = nullptr);
    // 0, or a code of PelkClient::Connect; a cancel ends it at once.
    int Connect(ConnectCancel *cancel = nullptr);
    // True when the device still answers (see PelkClient::ProbeDevice);
    // never waits for a stream operation of this client.
    bool DeviceAnswers(int timeoutMs) { return m_pelk.ProbeDevice(timeoutMs); }
    int liveStreamRequire(bool start) override;
    int Close();

    // Adds a viewer's session to those the frames go to (a session bound
    // already stays bound once); null unbinds every viewer.
    int SetWebSocketHandle(void *session) override;
    void SetRecordId(int recordId) override;
    // Ends the bound sessions (clears their running flags) and forgets them.
    void closeWebSocket() override;
    // Unbinds the viewers and answers their sessions; for moving the viewers
    // to another client.
    std::vector<WSSession *> TakeWebSocketHandles();

    int setStreamMode(int how, int bits);
    int preview_ctrl(int action, int param);
    int ptzCtrl(int action, int channel, int speed);

    int RecordConfig(const char *folder);
    int RecordCtrl(int action);

    // One frame from a receive thread of the device client.
    void inputRecordFrame(const uint8_t *data, uint32_t length, int frameType, uint64_t timestamp, int width,
                          int height, const char *videoCodec, int rate, int sampleBits, int channels,
                          const char *audioCodec) override;

    // Key and status, read without locks by the DeviceMgr's walks.
    bool Matches(const char *devId, int channel, int reqState, int stream) const;
    int State() const { return m_state.load(); }
    bool Paused() const { return m_paused.load() != 0; }
    int StreamMode() const { return m_mode.load(); }
    int Stream() const { return m_stream.load(); }
    const _ComClientInfo &Info() const { return m_info; }
    bool HasViewer();
    // True when the client can no longer serve a viewer: its device entry
    // was given back (a failed stream start, a close), or the device
    // session was reported closed, timed out or found silent. Waits for a running stream
    // operation; never call it under the DeviceMgr's list lock.
    bool DeviceGone();
    // True when the device session under this client was reported closed or
    // timed out; every client sharing that session is then gone too. Same
    // locking as DeviceGone.
    bool SessionEnded();
    bool Recording();

private:
    ~StreamTransfer() override;

    // A bound session and the connection it served when it was bound.
    struct Viewer {
        WSSession *session;
        uint64_t generation;
    };

    std::atomic<int> m_refs{1};
    std::atomic<int> m_state{kNotInit};
    std::atomic<int> m_paused{0};
    bool m_closed = false;  // under m_ctrlLock: the device client has given its entry back
    // Fields of the request that change after init; the rest of m_info is
    // written once, before the client is shared.
    std::atomic<int> m_mode{0};
    std::atomic<int> m_stream{0};
    std::atomic<int> m_recordId{0};
    _ComClientInfo m_info{};

    std::mutex m_ctrlLock;
    PelkClient m_pelk;

    CMutex m_lock;
    std::vector<Viewer> m_viewers;  // at most one entry per session slot

    std::mutex m_recLock;
    bool m_hasRecordFolder = false;
    char m_recordFolder[256] = {};
    RecordToAVI *m_record = nullptr;
};

#endif
