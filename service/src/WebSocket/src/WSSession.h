#ifndef MIRELO_WS_SESSION_H
#define MIRELO_WS_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "P2PFrameHead.h"
#include "websocket.h"

class P2PSDKDevice;
struct cJSON;

// Path kinds, chosen by the first matching prefix of the handshake resource.
enum WSSessionType {
    WS_STYPE_NONE = 0,
    WS_STYPE_ECHO = 1,      // "/echo": text frames are echoed
    WS_STYPE_LIVE = 2,      // "/live": "Auth" and "Live" commands
    WS_STYPE_VOICE = 3,     // "/voice": "Auth", "VoP2P" and talk data
    WS_STYPE_STREAM = 4,    // "/stream": live view of a device channel
    WS_STYPE_LPLAY = 5,     // "/localplay"
    WS_STYPE_RPLAY = 6,     // "/remoteplay"
    WS_STYPE_MSGSOCKET = 7, // "/msgsocket": playback and backup events
};

// Counter handed to each /stream attach as its stream argument.
extern std::atomic<int> g_win;

// One WebSocket connection of a WSServer: a slot of the server's fixed table,
// served by a thread of its own that reads, dispatches and sends pulled frames.
//
// Other parts (the live client, the playback client) hold a WSSession* as
// their WebSocket handle: they may clear the running flag (Stop) and call the
// send operations from their own threads. Every send takes the session's send
// lock, so a JSON header and its payload are never interleaved with another
// writer's frames; a send after the session has ended fails.
class WSSession {
public:
    static constexpr size_t kRecvBufferSize = 102400;
    static constexpr unsigned long kPullLimit = 0xA00000; // 10 MiB per pulled frame

    WSSession();
    ~WSSession();

    WSSession(const WSSession &) = delete;
    WSSession &operator=(const WSSession &) = delete;

    // The running flag: set while the session serves its connection. Clearing
    // it is a stop request that the session thread honours within one round.
    bool IsRunning() const { return m_bRunning.load(); }
    void Stop() { m_bRunning.store(false); }
    // Grows each time the slot is taken by a new connection, so a holder of a
    // WSSession* can tell its session from a later one in the same slot.
    uint64_t Generation() const { return m_generation.load(); }

    // Sends the whole buffer: 0 sent, 1 failed, -1 null buffer. A failed send
    // (peer gone, stalled past the send time-out, or a stop while blocked)
    // ends the session, since part of a frame may already be on the wire.
    int safeSend(const void *buffer, size_t length);
    // Header and payload as one frame, the payload not copied: 0 or 1.
    int safeSendFrame(const void *buffer, size_t length, wsFrameType type);
    // One text frame: 0, or -1 when it could not be sent.
    int do_WSOnSendMSG(const char *text, size_t length);
    // One text frame, only while the slot still serves the connection of
    // that generation: 0 sent, -1 not sent.
    int SendTextIfCurrent(uint64_t generation, const char *text, size_t length);
    // Pushes one live frame (JSON header text frame, then the payload as a
    // binary frame): 0 sent or dropped, -1 a send failed.
    int do_WSOnStream(const uint8_t *data, uint32_t size, uint32_t frameType, uint64_t timeStamp,
                      uint32_t frameRate, uint32_t width, uint32_t height, const char *videoCodec,
                      uint32_t rate, uint32_t sampleWidth, uint32_t channels,
                      const char *audioCodec);
    // The JSON header of one frame as a text frame: 0 or -1.
    int do_WSSendLiveVideoHdr(P2PFrameHead *head);

    int PathKind() const { return m_pathKind; }
    int State() const { return m_state; }

private:
    friend class WSServer;

    // Server side: take this free slot for a new connection and start its
    // thread. False (slot left free, socket not closed) when no thread starts.
    bool Take(int sock, P2PSDKDevice *device, int handshakeTimeoutMs);
    bool InUse() const { return m_inUse.load(); }
    // Waits for the slot's thread to end; the caller has stopped it.
    void Join();

    static void ThreadWSSessionLoop(WSSession *session);
    void WSSessionLoop();
    void Release();

    int receiveOnce();
    int readFrame();
    int readExact(uint8_t *dst, size_t length);
    int do_WSRecv();
    int do_WSError();
    int do_WSHandshake();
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

    int sendAllLocked(const uint8_t *data, size_t length);
    int sendFrameLocked(const void *buffer, size_t length, wsFrameType type);
    int sendHeaderLocked(P2PFrameHead *head);

    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_inUse{false}; // cleared as the thread's last step
    std::atomic<uint64_t> m_generation{0};
    int m_sock = -1;                  // changed only under m_sendLock
    wsFrameType m_lastParse = WS_EMPTY_FRAME;
    int m_state = 0; // 0 handshake, 1 open, 2 closing frame sent after an error
    int m_handshakeTimeoutMs = 30000;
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
    uint32_t m_liveWidth = 0;  // from the last key frame that gave them
    uint32_t m_liveHeight = 0;
    uint32_t m_liveFps = 0;    // the last frame-rate argument of a push
    std::mutex m_sendLock;
};

#endif
