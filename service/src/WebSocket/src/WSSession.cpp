#include "WSSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "CLog.h"
#include "P2PSDKDevice.h"
#include "SecretMask.h"

std::atomic<int> g_win{0};

namespace {

constexpr int kRoundMs = 7;          // one loop round waits at most this long
constexpr int kIdlePullSleepMs = 5;  // no pulled frame ready
constexpr int kStopCheckMs = 100;    // how soon a stop wakes a blocked read
constexpr int kFrameReadTimeoutMs = 30000; // a started frame must complete in this time

struct PathPrefix {
    const char *prefix;
    int kind;
};

// Compared in this order; the first prefix the resource begins with wins.
const PathPrefix kPaths[] = {
    {"/live", WS_STYPE_LIVE},         {"/voice", WS_STYPE_VOICE},
    {"/echo", WS_STYPE_ECHO},         {"/stream", WS_STYPE_STREAM},
    {"/localplay", WS_STYPE_LPLAY},   {"/remoteplay", WS_STYPE_RPLAY},
    {"/msgsocket", WS_STYPE_MSGSOCKET},
};

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

WSSession::WSSession() { nullHandshake(&m_hs); }

WSSession::~WSSession()
{
    Stop();
    Join();
    freeHandshake(&m_hs);
    free(m_rcvBuf);
}

bool WSSession::Take(int sock, P2PSDKDevice *device, int handshakeTimeoutMs)
{
    m_handshakeTimeoutMs = handshakeTimeoutMs;
    // The slot's previous thread has cleared m_inUse as its last step; wait
    // for it to be gone before the slot is filled again.
    Join();
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        m_sock = sock;
        // With the socket: a sender checking the generation under this lock
        // never writes to a newer connection.
        m_generation.fetch_add(1);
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
        std::lock_guard<std::mutex> g(m_sendLock);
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
    m_inUse = true;
    m_bRunning = true;
    try {
        m_thread = std::thread(&WSSession::ThreadWSSessionLoop, this);
    } catch (const std::system_error &) {
        CMS_LOG_ERROR("createWSSession thread failed!");
        m_bRunning = false;
        free(m_rcvBuf);
        m_rcvBuf = nullptr;
        std::lock_guard<std::mutex> g(m_sendLock);
        m_sock = -1; // the caller closes it
        m_inUse = false;
        return false;
    }
    return true;
}

void WSSession::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void WSSession::ThreadWSSessionLoop(WSSession *session)
{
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
    const int64_t handshakeDeadline = nowMs() + m_handshakeTimeoutMs;
    while (m_bRunning) {
        if (m_state == 0 && nowMs() >= handshakeDeadline) {
            CMS_LOG_ERROR("WSSessionLoop handshake timed out!");
            break;
        }
        // Only a session with an attached stream waits for writability; the
        // others would wake at once on every round.
        pollfd p{m_sock, (short)(POLLIN | (m_stream ? POLLOUT : 0)), 0};
        int r = poll(&p, 1, kRoundMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            CMS_LOG_ERROR("select erorr!");
            break;
        }
        if (r == 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            if (receiveOnce() < 0)
                break;
        }
        if (!m_bRunning)
            break;
        if ((p.revents & POLLOUT) && m_stream) {
            if (do_WSSendLive() < 0) {
                CMS_LOG_ERROR("WSSessionLoop err:sendlive!");
                break;
            }
        }
    }
    Release();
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
    if (m_device && m_pathKind == WS_STYPE_MSGSOCKET)
        m_device->OnSessionEnd(this);
    {
        // A writer on another thread finishes (or gives up) before the socket
        // goes, so its bytes can never land on a descriptor reused elsewhere.
        std::lock_guard<std::mutex> g(m_sendLock);
        if (m_sock >= 0)
            close(m_sock);
        m_sock = -1;
    }
    freeHandshake(&m_hs);
    free(m_rcvBuf);
    m_rcvBuf = nullptr;
    m_rcvCap = 0;
    m_rcvFill = 0;
    CMS_LOG_INFO("WSSessionLoop End!");
    m_inUse = false;
}

int WSSession::receiveOnce()
{
    if (m_state == 0) {
        // Handshake text: appended while the request is incomplete, so one
        // split over several segments is read whole.
        if (m_lastParse != WS_INCOMPLETE_FRAME) {
            m_rcvFill = 0;
            freeHandshake(&m_hs);
        }
        size_t room = m_rcvCap - 1 - m_rcvFill; // one byte stays for the NUL
        ssize_t n = recv(m_sock, m_rcvBuf + m_rcvFill, room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            CMS_LOG_ERROR("WSSessionLoop recv err:rcvSz:%d, errmsg:%s", (int)n, strerror(errno));
            return -1;
        }
        if (n == 0) {
            CMS_LOG_ERROR("WSSessionLoop recv err: recv 0 bit data, maybe js send-buf is full!");
            return -1;
        }
        m_rcvFill += (size_t)n;
        if (m_rcvFill >= m_rcvCap - 1) {
            CMS_LOG_ERROR("WSSessionLoop rcvBuf too small!");
            return -1;
        }
    } else if (readFrame() < 0) {
        return -1;
    }
    m_rcvBuf[m_rcvFill] = 0; // JSON payloads read as NUL-terminated texts
    if (do_WSRecv() < 0) {
        CMS_LOG_ERROR("WSSessionLoop err:RecvProc!");
        return -1;
    }
    return 0;
}

// Reads exactly one frame into the start of the buffer: the header first, so
// its length is known before a byte of payload is taken.
int WSSession::readFrame()
{
    m_rcvFill = 0;
    if (readExact(m_rcvBuf, 2) < 0)
        return -1;
    size_t header = 2 + ((m_rcvBuf[1] & 0x80) ? 4 : 0);
    unsigned code = m_rcvBuf[1] & 0x7F;
    header += code == 126 ? 2 : code == 127 ? 8 : 0;
    if (readExact(m_rcvBuf + 2, header - 2) < 0)
        return -1;
    size_t frameLength = 0;
    if (wsPeekFrameLength(m_rcvBuf, header, m_rcvCap - 1, &frameLength) != 1) {
        CMS_LOG_ERROR("WSSessionLoop rcvBuf too small!");
        return -1;
    }
    if (readExact(m_rcvBuf + header, frameLength - header) < 0)
        return -1;
    m_rcvFill = frameLength;
    return 0;
}

int WSSession::readExact(uint8_t *dst, size_t length)
{
    size_t got = 0;
    int64_t deadline = nowMs() + kFrameReadTimeoutMs;
    while (got < length) {
        ssize_t n = recv(m_sock, dst + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0) {
            CMS_LOG_ERROR("WSSessionLoop recv err: recv 0 bit data, maybe js send-buf is full!");
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            CMS_LOG_ERROR("WSSessionLoop recv err:rcvSz:%d, errmsg:%s", (int)n, strerror(errno));
            return -1;
        }
        if (!m_bRunning || nowMs() >= deadline)
            return -1;
        pollfd p{m_sock, POLLIN, 0};
        poll(&p, 1, kStopCheckMs);
    }
    return 0;
}

int WSSession::do_WSRecv()
{
    if (m_state == 0) {
        CMS_LOG_INFO("=========================WS HandShakeRequest=========================");
        CMS_LOG_INFO(":%s", (const char *)m_rcvBuf);
        CMS_LOG_INFO("========================~WS HandShakeRequest=========================");
        m_lastParse = wsParseHandshake(m_rcvBuf, m_rcvFill, &m_hs);
        if (m_lastParse == WS_ERROR_FRAME)
            return do_WSError();
        if (m_lastParse == WS_OPENING_FRAME)
            return do_WSHandshake();
        return 0;
    }
    uint8_t *data = nullptr;
    size_t length = 0;
    m_lastParse = wsParseInputFrame(m_rcvBuf, m_rcvFill, &data, &length);
    if (m_lastParse == WS_ERROR_FRAME)
        return do_WSError();
    if (m_lastParse == WS_INCOMPLETE_FRAME)
        return 0; // cannot happen for a frame read whole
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
    if (safeSendFrame(nullptr, 0, WS_CLOSING_FRAME) == 0)
        m_state = 2;
    return 0;
}

int WSSession::do_WSHandshake()
{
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
    if (type == WS_CLOSING_FRAME) {
        if (m_state != 2)
            safeSendFrame(nullptr, 0, WS_CLOSING_FRAME);
        CMS_LOG_ERROR("WSSeeesionLoop error: 3");
        return -1;
    }
    switch (m_pathKind) {
    case WS_STYPE_ECHO:
        return do_WSSessionEcho(type, data, length);
    case WS_STYPE_LIVE:
        CMS_LOG_INFO("Liverecv:%s", maskSecrets((const char *)data, strlen((const char *)data)).c_str());
        return do_WSCommand(data, length);
    case WS_STYPE_VOICE:
        if (type == WS_TEXT_FRAME) {
            CMS_LOG_INFO("VoiceRecv:%s",
                         maskSecrets((const char *)data, strlen((const char *)data)).c_str());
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
    case WS_STYPE_MSGSOCKET:
        return do_WSAttachRequest((const char *)data);
    default:
        return 0;
    }
}

int WSSession::do_WSSessionEcho(wsFrameType type, const uint8_t *data, size_t length)
{
    if (type != WS_TEXT_FRAME)
        return 0;
    CMS_LOG_INFO("WS Get /echo :%s", (const char *)data);
    // Sent straight from the receive buffer, so a text of any size that the
    // buffer took comes back whole.
    if (safeSendFrame(data, length, WS_TEXT_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSessionEcho send error!");
        CMS_LOG_ERROR("WSSeeesionLoop error: 4");
        return -1;
    }
    return 0;
}
