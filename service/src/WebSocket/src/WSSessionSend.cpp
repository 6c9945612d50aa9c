// Everything a WSSession sends, from its own thread or from the live and
// playback clients' threads.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "CLog.h"
#include "H264SpsParser.h"
#include "LogSwitches.h"
#include "MediaMessages.h"
#include "P2PSDKDevice.h"
#include "WSSession.h"

namespace {

constexpr int kSendStopCheckMs = 100; // how soon a stop wakes a blocked send
constexpr int kSendTimeoutMs = 10000; // a peer that reads nothing for this long is dropped

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int WSSession::sendAllLocked(const uint8_t *data, size_t length)
{
    if (m_sock < 0)
        return 1;
    size_t sent = 0;
    int64_t deadline = nowMs() + kSendTimeoutMs;
    while (sent < length) {
        ssize_t n = send(m_sock, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_bRunning &&
            nowMs() < deadline) {
            pollfd p{m_sock, POLLOUT, 0};
            poll(&p, 1, kSendStopCheckMs);
            continue;
        }
        // Part of a frame may be out: the stream can no longer be framed.
        m_bRunning = false;
        return 1;
    }
    return 0;
}

int WSSession::sendFrameLocked(const void *buffer, size_t length, wsFrameType type)
{
    uint8_t header[WS_MAX_OUT_HEADER];
    size_t headerLength = wsMakeFrameHeader(header, length, type);
    if (headerLength == 0)
        return 1;
    if (sendAllLocked(header, headerLength) != 0)
        return 1;
    if (length > 0 && sendAllLocked(static_cast<const uint8_t *>(buffer), length) != 0)
        return 1;
    return 0;
}

int WSSession::safeSend(const void *buffer, size_t length)
{
    if (!buffer) {
        CMS_LOG_ERROR("WSSend ERR:invalid args!\n");
        return -1;
    }
    std::lock_guard<std::mutex> g(m_sendLock);
    return sendAllLocked(static_cast<const uint8_t *>(buffer), length);
}

int WSSession::safeSendFrame(const void *buffer, size_t length, wsFrameType type)
{
    if (!buffer && length > 0)
        return 1;
    std::lock_guard<std::mutex> g(m_sendLock);
    return sendFrameLocked(buffer, length, type);
}

int WSSession::do_WSOnSendMSG(const char *text, size_t length)
{
    if (safeSendFrame(text, length, WS_TEXT_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}

int WSSession::SendTextIfCurrent(uint64_t generation, const char *text, size_t length)
{
    if (!text && length > 0)
        return -1;
    std::lock_guard<std::mutex> g(m_sendLock);
    // The socket and the generation change together under this lock.
    if (m_generation.load() != generation || !m_bRunning)
        return -1;
    if (sendFrameLocked(text, length, WS_TEXT_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}

int WSSession::sendHeaderLocked(P2PFrameHead *head)
{
    char json[kFrameHeadJsonSize];
    int n = renderFrameHeadJson(json, sizeof json, *head);
    if (n < 0)
        return -1;
    if (g_nLogOnOffFlag.load() & 3) {
        printf("liveHdrJson:%p, %s;\n", (void *)head, json);
        CMS_LOG_INFO("liveHdrJson:%p, %s", (void *)head, json);
    }
    return sendFrameLocked(json, (size_t)n, WS_TEXT_FRAME) == 0 ? 0 : -1;
}

int WSSession::do_WSSendLiveVideoHdr(P2PFrameHead *head)
{
    if (!head)
        return -1;
    std::lock_guard<std::mutex> g(m_sendLock);
    return sendHeaderLocked(head);
}

int WSSession::do_WSOnStream(const uint8_t *data, uint32_t size, uint32_t frameType,
                             uint64_t timeStamp, uint32_t frameRate, uint32_t width,
                             uint32_t height, const char *videoCodec, uint32_t rate,
                             uint32_t sampleWidth, uint32_t channels, const char *audioCodec)
{
    if (!data && size > 0)
        return 0;
    std::lock_guard<std::mutex> g(m_sendLock);
    if (frameType == P2P_FRAME_VIDEO_KEY && (m_liveWidth == 0 || m_liveHeight == 0)) {
        if (width != 0 && height != 0) {
            m_liveWidth = width;
            m_liveHeight = height;
        } else {
            int w = 0, h = 0;
            if (GetWidthHeight(data, (int)(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), &w, &h) == 0 &&
                w > 0 && h > 0) {
                m_liveWidth = (uint32_t)w;
                m_liveHeight = (uint32_t)h;
            }
        }
    }
    if (frameRate != 0) {
        CMS_LOG_ERROR("[FrameFPS***************]nFps=%d, uiFPS=%d", (int)m_liveFps, (int)frameRate);
        m_liveFps = frameRate;
    }

    P2PFrameHead head;
    initFrameHead(&head);
    head.frameType = frameType;
    head.frameSize = size;
    head.timeStamp = timeStamp * 1000;
    if (frameType == P2P_FRAME_AUDIO) {
        head.rate = rate;
        head.width = sampleWidth;
        head.height = channels;
        head.compress = 2.0f;
        setFrameHeadCodec(&head, audioCodec);
    } else if (frameType == P2P_FRAME_VIDEO_KEY || frameType == P2P_FRAME_VIDEO) {
        if (width != 0 && height != 0) {
            head.width = width;
            head.height = height;
        } else if (m_liveWidth != 0 && m_liveHeight != 0) {
            head.width = m_liveWidth;
            head.height = m_liveHeight;
        } else {
            return 0; // picture size unknown yet: the frame is dropped
        }
        setFrameHeadCodec(&head, videoCodec);
        head.rate = rate;
    } else {
        CMS_LOG_ERROR("undefine  frametype: %d;", (int)frameType);
    }

    // A payload whose header could not be sent would be read as something
    // else: neither goes out then.
    if (sendHeaderLocked(&head) != 0 || sendFrameLocked(data, size, WS_BINARY_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}

int WSSession::do_WSSendLive()
{
    P2PFrameHead head;
    memset(&head, 0, sizeof head); // the device fills it
    uint8_t *data = nullptr;
    int n = m_device->OnReadFrame(m_stream, &head, &data, kPullLimit);
    if (n < 0) {
        CMS_LOG_ERROR("error or playback stop.");
        return -1;
    }
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    // The device's head names the payload size; it must be what it handed over.
    if (head.frameSize > kPullLimit || (head.frameSize > 0 && !data)) {
        CMS_LOG_ERROR("error or playback stop.");
        return -1;
    }
    std::lock_guard<std::mutex> g(m_sendLock);
    if (sendHeaderLocked(&head) != 0 || sendFrameLocked(data, head.frameSize, WS_BINARY_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}
