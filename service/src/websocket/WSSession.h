#ifndef MIRELO_WS_SESSION_H
#define MIRELO_WS_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "P2PFrameHead.h"
#include "ServiceSettings.h"
#include "ViewerSendQueue.h"
#include "WsProtocol.h"

class P2PSDKDevice;
struct cJSON;

// Path kinds, chosen by the first matching prefix of the handshake resource.
enum WSSessionType {
    WS_STYPE_NONE = 0,
    WS_STYPE_ECHO = 1,       // "/echo": text frames are echoed
    WS_STYPE_LIVE = 2,       // "/live": "Auth" and "Live" commands
    WS_STYPE_VOICE = 3,      // "/voice": "Auth", "VoP2P" and talk data
    WS_STYPE_STREAM = 4,     // "/stream": live view of a device channel
    WS_STYPE_LPLAY = 5,      // "/localplay"
    WS_STYPE_RPLAY = 6,      // "/remoteplay"
    WS_STYPE_MSGSOCKET = 7,  // "/msgsocket": playback and backup events
};

// Counter handed to each /stream attach as its stream argument.
extern std::atomic<int> g_liveAttachCount;

// One WebSocket connection of a WSServer: a slot of the server's fixed table,
// served by a thread of its own that reads, dispatches and writes.
//
// Other parts (the live client, the playback client) hold a WSSession* as
// their WebSocket handle: they may clear the running flag (Stop) and call the
// send operations from their own threads. A send never writes to the socket
// itself: it hands its whole message (a JSON header and its payload as one)
// to the session's send queue, which the session's thread writes out as fast
// as the viewer reads. So a producer never waits for a slow viewer, and a
// viewer that falls behind loses video up to the next key frame instead
// (ViewerSendQueue). A send after the session has ended fails.
//
// The session's thread sleeps in poll until its socket, its queue, a stop or
// one of its deadlines wakes it; it has no periodic round of its own. A
// client must upgrade and send its first message within the first-message
// time-out; an /echo session that stays silent for the echo idle time-out is
// closed. A handshake from a web page of a foreign origin, or for a host
// name that is not this host's (a rebound site name), is refused (403).
// Pings are answered with pongs.
class WSSession {
public:
    static constexpr size_t kRecvBufferSize = 102400;
    static constexpr unsigned long kPullLimit = 0xA00000;  // 10 MiB per pulled frame

    WSSession();
    ~WSSession();

    WSSession(const WSSession &) = delete;
    WSSession &operator=(const WSSession &) = delete;

    // The running flag: set while the session serves its connection. Clearing
    // it is a stop request that the session thread honours within one round.
    bool IsRunning() const { return m_bRunning.load(); }
    void Stop()
    {
        m_bRunning.store(false);
        m_queue.Wake();
    }
    // Grows each time the slot is taken by a new connection, so a holder of a
    // WSSession* can tell its session from a later one in the same slot.
    uint64_t Generation() const { return m_generation.load(); }

    // Sends the whole buffer: 0 sent (or queued behind earlier messages), 1
    // failed (the session has ended or its peer has gone), -1 null buffer.
    int safeSend(const void *buffer, size_t length);
    // Header and payload as one frame: 0 or 1.
    int safeSendFrame(const void *buffer, size_t length, wsFrameType type);
    // One text frame, never dropped: 0, or -1 when the session has ended.
    int do_WSOnSendMSG(const char *text, size_t length);
    // One text frame, never dropped, for the connection of that generation
    // only: 0 queued, -1 refused (the slot serves another connection now,
    // or the session has ended).
    int SendTextIfCurrent(uint64_t generation, const char *text, size_t length);
    // Pushes one live frame (JSON header text frame, then the payload as a
    // binary frame): 0 queued or dropped, -1 the session has ended (or, for a
    // generation other than 0, the slot serves another connection now).
    int do_WSOnStream(const uint8_t *data, uint32_t size, uint32_t frameType, uint64_t timeStamp, uint32_t frameRate,
                      uint32_t width, uint32_t height, const char *videoCodec, uint32_t rate, uint32_t sampleWidth,
                      uint32_t channels, const char *audioCodec, uint64_t generation = 0);
    // The JSON header of one frame as a text frame: 0 or -1.
    int do_WSSendLiveVideoHdr(P2PFrameHead *head);
    // What the send queue dropped and holds (for the log and for tests).
    ViewerSendQueue::Stats SendStats() const { return m_queue.GetStats(); }
    // For a producer that must not lose frames: waits until `bytes` more
    // media fit the send queue (true), or the session ends or ms pass.
    bool WaitForSendRoom(size_t bytes, int ms) { return m_queue.WaitForRoom(bytes, ms); }

    int PathKind() const { return m_pathKind; }
    int State() const { return m_state; }

private:
    friend class WSServer;

    // Server side: take this free slot for a new connection and start its
    // thread. False (slot left free, socket not closed) when no thread starts.
    // settings outlive the slot (the server's own).
    bool Take(int sock, P2PSDKDevice *device, const ServiceSettings *settings);
    bool InUse() const { return m_inUse.load(); }
    // Waits for the slot's thread to end; the caller has stopped it.
    void Join();

    static void ThreadWSSessionLoop(WSSession *session);
    void WSSessionLoop();
    void Release();

    // One poll wait and what it found; false ends the session.
    bool serveOnce();
    int pollTimeoutMs(int64_t now, bool pending) const;
    int receiveOnce();
    // Reads what the socket holds of the current frame, never beyond it:
    // 1 the frame is whole in the buffer, 0 more is to come, -1 an error.
    int readFrame();
    // Writes what the queue holds; false when the socket failed.
    bool writeQueued();
    // Hands one message to the queue; on the session's own thread it also
    // goes out at once as far as the socket takes it. 0, or 1 when the
    // session can send nothing more.
    int sendOwn(std::initializer_list<ViewerSendQueue::Part> parts);
    // At a protocol end (404, closing frame, refused attach) the answers
    // already queued still go out, for a short while.
    void flushAnswers();
    int do_WSRecv();
    int do_WSError();
    int do_WSHandshake();
    // True when the handshake's page may use the service and its Host names
    // this host; else answered 403.
    bool originAllowed();
    int do_WSFrame(wsFrameType type, uint8_t *data, size_t length);
    int do_WSSessionEcho(wsFrameType type, const uint8_t *data, size_t length);
    int do_WSCommand(const uint8_t *data, size_t length);
    int do_WSAttachRequest(const char *text);
    int do_WSSendLive();

    int do_WSAuth(const cJSON *args);
    int do_WS_AttachDetachStream(const cJSON *args);
    int do_WSVoP2P(const cJSON *args);
    int do_WSVoP2PParseTalkHdr(const cJSON *args);
    void replaceStream(void *stream);

    // The JSON header of a frame as a text frame, into buf: its length, or 0.
    size_t headerFrame(P2PFrameHead *head, uint8_t *buf, size_t size);
    bool onSessionThread() const { return std::this_thread::get_id() == m_threadId.load(); }

    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_inUse{false};  // cleared as the thread's last step
    std::atomic<uint64_t> m_generation{0};
    int m_sock = -1;  // used by the session's thread only
    ViewerSendQueue m_queue;
    bool m_sendFailed = false;           // the socket refused a write
    bool m_protocolEnd = false;          // the session ended itself after an answer
    int64_t m_firstMessageDeadline = 0;  // 0: the first message has come
    int64_t m_idleDeadline = 0;          // an /echo session silent until then ends (0: none)
    int64_t m_frameDeadline = 0;         // a begun frame must be whole by then (0: none)
    int64_t m_stallSince = 0;            // queued bytes waiting with no progress since (0: none)
    int64_t m_nextPull = 0;              // a pulled stream with no frame ready: look again then
    wsFrameType m_lastParse = WS_EMPTY_FRAME;
    int m_state = 0;  // 0 handshake, 1 open, 2 closing frame sent after an error
    const ServiceSettings *m_settings = nullptr;
    int m_pathKind = WS_STYPE_NONE;
    handshake m_hs{};
    uint8_t *m_rcvBuf = nullptr;
    size_t m_rcvCap = 0;
    size_t m_rcvFill = 0;
    P2PSDKDevice *m_device = nullptr;
    int m_authResult = -1;
    long m_ticket = 0;
    void *m_stream = nullptr;
    void *m_talk = nullptr;
    P2PFrameHead m_talkHead{};
    // Live push state, under m_liveLock (the live client's two receive
    // threads push one at a time already; the lock keeps Take apart).
    std::mutex m_liveLock;
    uint32_t m_liveWidth = 0;  // from the last key frame that gave them
    uint32_t m_liveHeight = 0;
    uint32_t m_liveFps = 0;  // the last frame-rate argument of a push
};

#endif
