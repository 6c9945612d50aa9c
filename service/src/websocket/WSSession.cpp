#include "WSSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "CLog.h"
#include "HostHeader.h"
#include "HttpHead.h"
#include "P2PSDKDevice.h"
#include "SecretMask.h"
#include "ws_frame_codec.h"

std::atomic<int> g_liveAttachCount{0};

namespace {

// A begun frame must complete within this time.
constexpr int kFrameReadTimeoutMs = 30000;
// A viewer that takes no byte of what waits for it for this long is gone.
// Long enough for a viewer that is only paused to come back; its video is
// dropped meanwhile, so the wait costs no memory beyond the queue's bound.
constexpr int kStalledPeerMs = 60000;

// Answers that are still queued when the session ends itself.
constexpr int kFlushOnEndMs = 1000;
// While this much of its own answers waits, the session reads no more from
// its peer (a peer that sends but never reads cannot grow the queue).
constexpr size_t kReadPauseBytes = 1u << 20;
// Frames taken from the socket in one wake before the queue is served.
constexpr int kFramesPerWake = 16;

struct PathPrefix {
    const char *prefix;
    int kind;
};

// Compared in this order; the first prefix the resource begins with wins.
const PathPrefix kPaths[] = {
    {"/live", WS_STYPE_LIVE},           {"/voice", WS_STYPE_VOICE},     {"/echo", WS_STYPE_ECHO},
    {"/stream", WS_STYPE_STREAM},       {"/localplay", WS_STYPE_LPLAY}, {"/remoteplay", WS_STYPE_RPLAY},
    {"/msgsocket", WS_STYPE_MSGSOCKET},
};

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time left until deadline as a poll time-out, folded into current.
int earlier(int current, int64_t deadline, int64_t now)
{
    if (deadline == 0) return current;
    int64_t left = deadline > now ? deadline - now : 0;
    if (left > 0x7FFFFFFF) left = 0x7FFFFFFF;
    return current < 0 || left < current ? (int)left : current;
}

}  // namespace

WSSession::WSSession() { nullHandshake(&m_hs); }

WSSession::~WSSession()
{
    Stop();
    Join();
    freeHandshake(&m_hs);
    free(m_rcvBuf);
}

bool WSSession::Take(int sock, P2PSDKDevice *device, const ServiceSettings *settings)
{
    m_settings = settings;
    // The slot's previous thread has cleared m_inUse as its last step; wait
    // for it to be gone before the slot is filled again.
    Join();
    m_sock = sock;
    {
        std::lock_guard<std::mutex> g(m_liveLock);
        m_liveWidth = 0;
        m_liveHeight = 0;
        m_liveFps = 0;
    }
    m_lastParse = WS_INCOMPLETE_FRAME;
    m_state = 0;
    m_pathKind = WS_STYPE_NONE;
    free(m_rcvBuf);
    m_rcvBuf = static_cast<uint8_t *>(malloc(kRecvBufferSize));
    if (!m_rcvBuf) {
        m_sock = -1;
        return false;
    }
    m_rcvCap = kRecvBufferSize;
    m_rcvFill = 0;
    m_authResult = -1;
    m_ticket = 0;
    m_stream = nullptr;
    m_talk = nullptr;
    memset(&m_talkHead, 0, sizeof m_talkHead);
    m_device = device;
    freeHandshake(&m_hs);
    m_sendFailed = false;
    m_protocolEnd = false;
    m_frameDeadline = 0;
    m_idleDeadline = 0;
    m_stallSince = 0;
    m_nextPull = 0;
    const uint64_t generation = m_generation.fetch_add(1) + 1;
    m_queue.Reset(generation);
    m_queue.ClearWake();
    m_inUse = true;
    m_bRunning = true;
    try {
        m_thread = std::thread(&WSSession::ThreadWSSessionLoop, this);
    } catch (const std::system_error &) {
        CMS_LOG_ERROR("createWSSession thread failed!");
        m_bRunning = false;
        m_queue.Close();
        free(m_rcvBuf);
        m_rcvBuf = nullptr;
        m_sock = -1;  // the caller closes it
        m_inUse = false;
        return false;
    }
    return true;
}

void WSSession::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

void WSSession::ThreadWSSessionLoop(WSSession *session)
{
    session->m_threadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "ws-session");
    try {
        session->WSSessionLoop();
    } catch (...) {
        // Nothing may leave the thread; the slot must still be given back.
        CMS_LOG_ERROR("WSSessionLoop failed");
        session->Release();
    }
}

void WSSession::WSSessionLoop()
{
    CMS_LOG_INFO("WSSessionLoop Start!");
    int on = 1;
    if (setsockopt(m_sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        CMS_LOG_ERROR("WSSessionLoop set sock TCP_NODELAY error!");
        Release();
        return;
    }
    m_firstMessageDeadline = nowMs() + m_settings->wsFirstMessageTimeoutMs;
    while (m_bRunning && serveOnce()) {}
    if (m_protocolEnd && !m_sendFailed) flushAnswers();
    Release();
}

int WSSession::pollTimeoutMs(int64_t now, bool pending) const
{
    int ms = -1;  // nothing to wait for but the socket, the queue and a stop
    ms = earlier(ms, m_firstMessageDeadline, now);
    ms = earlier(ms, m_idleDeadline, now);
    ms = earlier(ms, m_frameDeadline, now);
    if (m_stallSince) ms = earlier(ms, m_stallSince + kStalledPeerMs, now);
    if (m_stream && !pending) ms = m_nextPull ? earlier(ms, m_nextPull, now) : 0;
    return ms;
}

bool WSSession::serveOnce()
{
    const bool pending = m_queue.Pending();
    const bool reading = m_queue.ControlBytes() < kReadPauseBytes;
    pollfd p[2] = {{m_sock, (short)((reading ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0},
                   {m_queue.WakeFd(), POLLIN, 0}};
    int r = poll(p, m_queue.WakeFd() >= 0 ? 2 : 1, pollTimeoutMs(nowMs(), pending));
    if (r < 0) {
        if (errno == EINTR) return true;
        CMS_LOG_ERROR("select erorr!");
        return false;
    }
    if (p[1].revents) m_queue.ClearWake();
    if (!m_bRunning) return false;
    const int64_t now = nowMs();
    if (m_firstMessageDeadline && now >= m_firstMessageDeadline) {
        CMS_LOG_ERROR("WSSessionLoop no %s within %d ms!", m_state == 0 ? "handshake" : "first message",
                      m_settings->wsFirstMessageTimeoutMs);
        return false;
    }
    if (m_idleDeadline && now >= m_idleDeadline) {
        CMS_LOG_ERROR("WSSessionLoop echo silent for %d ms!", m_settings->wsEchoIdleTimeoutMs);
        return false;
    }
    if (m_frameDeadline && now >= m_frameDeadline) return false;  // a frame begun long ago never completed
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        for (int i = 0; i < kFramesPerWake && m_bRunning; ++i) {
            int got = receiveOnce();
            if (got < 0) return false;
            if (got == 0) break;
        }
    }
    if (!m_bRunning) return false;
    if (!writeQueued()) return false;
    // A pulled stream (playback) is asked for its next frame once what it
    // gave before has gone out.
    if (m_stream && !m_queue.Pending() && (m_nextPull == 0 || nowMs() >= m_nextPull)) {
        if (do_WSSendLive() < 0) {
            CMS_LOG_ERROR("WSSessionLoop err:sendlive!");
            return false;
        }
        if (!writeQueued()) return false;
    }
    if (m_stallSince && nowMs() - m_stallSince >= kStalledPeerMs) {
        CMS_LOG_ERROR("WSSessionLoop peer took nothing for %d ms", kStalledPeerMs);
        return false;
    }
    return true;
}

bool WSSession::writeQueued()
{
    if (m_sendFailed) return false;
    ssize_t n = m_queue.SendTo(m_sock);
    if (n < 0) {
        m_sendFailed = true;
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return false;
    }
    if (!m_queue.Pending())
        m_stallSince = 0;
    else if (n > 0 || m_stallSince == 0)
        m_stallSince = nowMs();
    return true;
}

int WSSession::sendOwn(std::initializer_list<ViewerSendQueue::Part> parts)
{
    // The write state belongs to the session's thread; another thread only
    // queues (a session whose writes failed has closed its queue by then).
    const bool own = onSessionThread();
    if (!m_bRunning || (own && m_sendFailed) ||
        m_queue.Push(ViewerSendQueue::Kind::Control, parts) == ViewerSendQueue::PushResult::Closed)
        return 1;
    if (own && !writeQueued()) return 1;
    return 0;
}

void WSSession::flushAnswers()
{
    m_queue.DropUnsentMedia();
    const int64_t end = nowMs() + kFlushOnEndMs;
    while (m_bRunning && m_queue.Pending()) {
        if (!writeQueued() || !m_queue.Pending()) return;
        int64_t left = end - nowMs();
        if (left <= 0) return;
        pollfd p[2] = {{m_sock, POLLOUT, 0}, {m_queue.WakeFd(), POLLIN, 0}};
        if (poll(p, m_queue.WakeFd() >= 0 ? 2 : 1, (int)left) < 0 && errno != EINTR) return;
        if (p[1].revents) m_queue.ClearWake();
    }
}

void WSSession::Release()
{
    m_bRunning = false;
    if (m_stream) {
        m_device->OnDetachStream(m_stream);
        m_stream = nullptr;
    }
    if (m_talk) {
        m_device->OnVoP2PHangup(m_talk);
        m_talk = nullptr;
    }
    if (m_device && m_pathKind == WS_STYPE_MSGSOCKET) m_device->OnSessionEnd(this);
    ViewerSendQueue::Stats st = m_queue.GetStats();
    if (st.dropRuns > 0)
        CMS_LOG_WARN("viewer fell behind %llu times: %llu video and %llu audio frames dropped, "
                     "at most %zu bytes queued",
                     (unsigned long long)st.dropRuns, (unsigned long long)st.videoDropped,
                     (unsigned long long)st.audioDropped, st.peakBytes);
    // Producers get "ended" from here on; nothing they pushed is kept.
    m_queue.Close();
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    freeHandshake(&m_hs);
    free(m_rcvBuf);
    m_rcvBuf = nullptr;
    m_rcvCap = 0;
    m_rcvFill = 0;
    CMS_LOG_INFO("WSSessionLoop End!");
    m_inUse = false;
}

// 1 a request or frame was handled, 0 nothing more to read now, -1 the end.
int WSSession::receiveOnce()
{
    if (m_state == 0) {
        // Handshake text: appended while the request is incomplete, so one
        // split over several segments is read whole.
        if (m_lastParse != WS_INCOMPLETE_FRAME) {
            m_rcvFill = 0;
            freeHandshake(&m_hs);
        }
        size_t room = m_rcvCap - 1 - m_rcvFill;  // one byte stays for the NUL
        ssize_t n = recv(m_sock, m_rcvBuf + m_rcvFill, room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            CMS_LOG_ERROR("WSSessionLoop recv err:rcvSz:%d, errmsg:%s", (int)n, strerror(errno));
            return -1;
        }
        if (n == 0) {
            CMS_LOG_INFO("WSSessionLoop recv err: recv 0 bit data, maybe js send-buf is full!");  // the viewer left
            return -1;
        }
        m_rcvFill += (size_t)n;
        if (m_rcvFill >= m_rcvCap - 1) {
            CMS_LOG_ERROR("WSSessionLoop rcvBuf too small!");
            return -1;
        }
    } else {
        int got = readFrame();
        if (got <= 0) return got;
    }
    m_rcvBuf[m_rcvFill] = 0;  // JSON payloads read as NUL-terminated texts
    int rc = do_WSRecv();
    if (m_state != 0) m_rcvFill = 0;  // the next frame starts at the front again
    if (rc < 0) {
        CMS_LOG_ERROR("WSSessionLoop err:RecvProc!");
        m_protocolEnd = true;
        return -1;
    }
    // A handshake is read with one receive per wake, as it arrives.
    return m_state == 0 ? 0 : 1;
}

// The header first, so its length is known before a byte of payload is taken.
int WSSession::readFrame()
{
    for (;;) {
        size_t need = 2;
        if (m_rcvFill >= 2) {
            need = cms::WsHeadSize(m_rcvBuf[1]);
            if (m_rcvFill >= need) {
                size_t frameLength = 0;
                if (wsPeekFrameLength(m_rcvBuf, m_rcvFill, m_rcvCap - 1, &frameLength) != 1) {
                    CMS_LOG_ERROR("WSSessionLoop rcvBuf too small!");
                    return -1;
                }
                need = frameLength;
            }
        }
        if (m_rcvFill >= need && m_rcvFill >= 2) {
            m_frameDeadline = 0;
            return 1;
        }
        ssize_t n = recv(m_sock, m_rcvBuf + m_rcvFill, need - m_rcvFill, MSG_DONTWAIT);
        if (n > 0) {
            if (m_rcvFill == 0) m_frameDeadline = nowMs() + kFrameReadTimeoutMs;
            m_rcvFill += (size_t)n;
            continue;
        }
        if (n == 0) {
            CMS_LOG_INFO("WSSessionLoop recv err: recv 0 bit data, maybe js send-buf is full!");  // the viewer left
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        CMS_LOG_ERROR("WSSessionLoop recv err:rcvSz:%d, errmsg:%s", (int)n, strerror(errno));
        return -1;
    }
}

int WSSession::do_WSRecv()
{
    if (m_state == 0) {
        CMS_LOG_INFO("=========================WS HandShakeRequest=========================");
        CMS_LOG_INFO(":%s", maskHeadForLog((const char *)m_rcvBuf, m_rcvFill).c_str());
        CMS_LOG_INFO("========================~WS HandShakeRequest=========================");
        m_lastParse = wsParseHandshake(m_rcvBuf, m_rcvFill, &m_hs);
        if (m_lastParse == WS_ERROR_FRAME) return do_WSError();
        if (m_lastParse == WS_OPENING_FRAME) return do_WSHandshake();
        return 0;
    }
    uint8_t *data = nullptr;
    size_t length = 0;
    m_lastParse = wsParseInputFrame(m_rcvBuf, m_rcvFill, &data, &length);
    if (m_lastParse == WS_ERROR_FRAME) return do_WSError();
    if (m_lastParse == WS_INCOMPLETE_FRAME) return 0;  // cannot happen for a frame read whole
    if (!data) {
        // Empty payload: an empty NUL-terminated text.
        data = m_rcvBuf + m_rcvFill;
        length = 0;
    }
    return do_WSFrame(m_lastParse, data, length);
}

int WSSession::do_WSError()
{
    CMS_LOG_ERROR("error in incoming frame");
    if (m_state == 0) {
        // The connection stays; the next bytes are a new attempt.
        return safeSend(WS_BAD_REQUEST_ANSWER, strlen(WS_BAD_REQUEST_ANSWER)) == 0 ? 0 : -1;
    }
    if (safeSendFrame(nullptr, 0, WS_CLOSING_FRAME) == 0) m_state = 2;
    return 0;
}

bool WSSession::originAllowed()
{
    // Read from the request as a whole, so that no spelling of the header
    // name and no second Origin or Host line can slip past.
    HttpHeadFields fields;
    parseHttpHead((const char *)m_rcvBuf, m_rcvFill, fields);
    const char *origin = fields.hasOrigin ? fields.origin.c_str() : nullptr;
    if (fields.originConflict || !m_settings->origins.Allows(origin)) {
        CMS_LOG_ERROR("WSSeeesionLoop origin \"%s\" refused", fields.origin.c_str());
    } else if (fields.hostConflict || !fields.hasHost || !HostNamesThisHost(fields.host, m_settings->listenAddress)) {
        CMS_LOG_ERROR("WSSeeesionLoop host \"%s\" refused", fields.host.c_str());
    } else {
        return true;
    }
    safeSend(WS_FORBIDDEN_ANSWER, strlen(WS_FORBIDDEN_ANSWER));
    return false;
}

int WSSession::do_WSHandshake()
{
    if (!originAllowed()) return -1;
    const char *resource = m_hs.resource ? m_hs.resource : "";
    for (const PathPrefix &p : kPaths) {
        if (strncmp(resource, p.prefix, strlen(p.prefix)) == 0) {
            m_pathKind = p.kind;
            break;
        }
    }
    if (m_pathKind == WS_STYPE_LIVE)
        CMS_LOG_INFO("WSSeeesionLoop, GET /live");
    else if (m_pathKind == WS_STYPE_VOICE)
        CMS_LOG_INFO("WSSeeesionLoop, GET /voice");
    if (m_pathKind == WS_STYPE_NONE) {
        safeSend(WS_NOT_FOUND_ANSWER, strlen(WS_NOT_FOUND_ANSWER));
        CMS_LOG_ERROR("WSSeeesionLoop error: 1");
        return -1;
    }
    uint8_t answer[512];
    size_t length = sizeof answer;
    wsGetHandshakeAnswer(&m_hs, answer, &length);
    freeHandshake(&m_hs);
    answer[length < sizeof answer ? length : sizeof answer - 1] = 0;
    CMS_LOG_INFO("=========================WS HandShakeResponse=========================");
    CMS_LOG_INFO(":%s", (const char *)answer);
    CMS_LOG_INFO("========================~WS HandShakeResponse=========================");
    if (length == 0 || safeSend(answer, length) != 0) {
        CMS_LOG_ERROR("WSSeeesionLoop error: 2");
        return -1;
    }
    m_state = 1;
    return 0;
}

int WSSession::do_WSFrame(wsFrameType type, uint8_t *data, size_t length)
{
    if (m_pathKind == WS_STYPE_ECHO) m_idleDeadline = nowMs() + m_settings->wsEchoIdleTimeoutMs;
    if (type == WS_PING_FRAME) {
        // RFC 6455: a pong with the ping's payload; it is no message.
        if (safeSendFrame(data, length, WS_PONG_FRAME) != 0) return -1;
        return 0;
    }
    if (type == WS_PONG_FRAME) return 0;
    if (type != WS_CLOSING_FRAME) m_firstMessageDeadline = 0;
    if (type == WS_CLOSING_FRAME) {
        if (m_state != 2) safeSendFrame(nullptr, 0, WS_CLOSING_FRAME);
        CMS_LOG_ERROR("WSSeeesionLoop error: 3");
        return -1;
    }
    switch (m_pathKind) {
    case WS_STYPE_ECHO: return do_WSSessionEcho(type, data, length);
    case WS_STYPE_LIVE:
        CMS_LOG_INFO("Liverecv:%s", maskJsonForLog((const char *)data, strlen((const char *)data)).c_str());
        return do_WSCommand(data, length);
    case WS_STYPE_VOICE:
        if (type == WS_TEXT_FRAME) {
            CMS_LOG_INFO("VoiceRecv:%s", maskJsonForLog((const char *)data, strlen((const char *)data)).c_str());
            return do_WSCommand(data, length);
        }
        if (m_talk) {
            m_talkHead.frameSize = (uint32_t)length;
            m_talkHead.timeStamp = 0;
            m_device->OnVoP2PTalkRecv(m_talk, &m_talkHead, data, length);
        }
        return 0;
    case WS_STYPE_STREAM:
    case WS_STYPE_LPLAY:
    case WS_STYPE_RPLAY:
    case WS_STYPE_MSGSOCKET: return do_WSAttachRequest((const char *)data);
    default: return 0;
    }
}

int WSSession::do_WSSessionEcho(wsFrameType type, const uint8_t *data, size_t length)
{
    if (type != WS_TEXT_FRAME) return 0;
    CMS_LOG_INFO("WS Get /echo :%s", maskJsonForLog((const char *)data, strlen((const char *)data)).c_str());
    // Sent straight from the receive buffer, so a text of any size that the
    // buffer took comes back whole.
    if (safeSendFrame(data, length, WS_TEXT_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSessionEcho send error!");
        CMS_LOG_ERROR("WSSeeesionLoop error: 4");
        return -1;
    }
    return 0;
}
