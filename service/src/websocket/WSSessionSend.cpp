// Everything a WSSession sends, from its own thread or from the live and
// playback clients' threads.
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

using Kind = ViewerSendQueue::Kind;
using Result = ViewerSendQueue::PushResult;

constexpr int kIdlePullMs = 5;  // a pulled stream with no frame ready is asked again after this

int64_t nowMs()
{
    // The steady clock keeps m_nextPull unaffected by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Hands the bytes as one piece to sendOwn with no frame header. A null buffer answers -1 even when
// the length is 0.
int WSSession::safeSend(const void *buffer, size_t length)
{
    if (!buffer) {
        CMS_LOG_ERROR("WSSend ERR:invalid args!\n");
        return -1;
    }
    return sendOwn({{buffer, length}});
}

// Answers 1, not -1, for a null non-empty buffer or a header that cannot be built; otherwise it
// answers sendOwn's result. A null buffer with length 0 sends an empty frame.
int WSSession::safeSendFrame(const void *buffer, size_t length, wsFrameType type)
{
    if (!buffer && length > 0) return 1;
    uint8_t header[WS_MAX_OUT_HEADER];
    size_t headerLength = wsMakeFrameHeader(header, length, type);
    if (headerLength == 0) return 1;
    return sendOwn({{header, headerLength}, {buffer, length}});
}

int WSSession::do_WSOnSendMSG(const char *text, size_t length)
{
    // Every nonzero result from safeSendFrame becomes -1 here.
    if (safeSendFrame(text, length, WS_TEXT_FRAME) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}

int WSSession::SendTextIfCurrent(uint64_t generation, const char *text, size_t length)
{
    // Once the session stops running, nothing is queued and the answer is -1.
    if ((!text && length > 0) || !m_bRunning) return -1;
    uint8_t header[WS_MAX_OUT_HEADER];
    size_t headerLength = wsMakeFrameHeader(header, length, WS_TEXT_FRAME);
    // Queued for that connection only: the queue refuses a push of another
    // generation, so a slot serving a newer connection gets nothing.
    if (headerLength == 0 || m_queue.Push(ViewerSendQueue::Kind::Control, {{header, headerLength}, {text, length}},
                                          generation) == ViewerSendQueue::PushResult::Closed) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}

// Renders the frame-head JSON into buf at offset WS_MAX_OUT_HEADER, builds its text-frame header,
// then shifts header and text to the start of buf. For example, with 100 bytes of JSON, h is 2:
// the header lands at buf+8 and is then moved with the text to buf[0], and the answer is 102. The
// answer is 0 when buf is too small or rendering or header building fails.
size_t WSSession::headerFrame(P2PFrameHead *head, uint8_t *buf, size_t size)
{
    if (size < WS_MAX_OUT_HEADER + kFrameHeadJsonSize) return 0;
    char *json = reinterpret_cast<char *>(buf + WS_MAX_OUT_HEADER);
    int n = renderFrameHeadJson(json, kFrameHeadJsonSize, *head);
    if (n < 0) return 0;
    // The JSON is logged only when either of the two low bits of the log switch is set.
    if (g_nLogOnOffFlag.load() & 3) {
        ConsoleLog("liveHdrJson:%p, %s;\n", (void *)head, json);
        CMS_LOG_INFO("liveHdrJson:%p, %s", (void *)head, json);
    }
    // The frame header goes right in front of the text.
    uint8_t header[WS_MAX_OUT_HEADER];
    size_t h = wsMakeFrameHeader(header, (size_t)n, WS_TEXT_FRAME);
    if (h == 0) return 0;
    memmove(buf + WS_MAX_OUT_HEADER - h, header, h);
    memmove(buf, buf + WS_MAX_OUT_HEADER - h, h + (size_t)n);
    return h + (size_t)n;
}

int WSSession::do_WSSendLiveVideoHdr(P2PFrameHead *head)
{
    if (!head) return -1;
    uint8_t frame[WS_MAX_OUT_HEADER + kFrameHeadJsonSize];
    size_t n = headerFrame(head, frame, sizeof frame);
    if (n == 0) return -1;
    // The header goes out directly through sendOwn and never enters the viewer queue.
    return sendOwn({{frame, n}}) == 0 ? 0 : -1;
}

int WSSession::do_WSOnStream(const uint8_t *data, uint32_t size, uint32_t frameType, uint64_t timeStamp,
                             uint32_t frameRate, uint32_t width, uint32_t height, const char *videoCodec, uint32_t rate,
                             uint32_t sampleWidth, uint32_t channels, const char *audioCodec, uint64_t generation)
{
    // Null data with a size, a frame whose picture size is still unknown and a header that cannot
    // be built all answer 0, meaning the frame is skipped. Only a stopped session or a closed
    // queue answers -1.
    if (!data && size > 0) return 0;
    if (!m_bRunning) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    P2PFrameHead head;
    initFrameHead(&head);
    {
        // m_liveLock guards the cached width, height and fps, which the clients' threads may
        // update concurrently.
        std::lock_guard<std::mutex> g(m_liveLock);
        // The size is cached only while it is still unknown, and only from a key frame: first from
        // the arguments, otherwise by parsing the frame's SPS. Once both values are set, they
        // stay.
        if (frameType == P2P_FRAME_VIDEO_KEY && (m_liveWidth == 0 || m_liveHeight == 0)) {
            if (width != 0 && height != 0) {
                m_liveWidth = width;
                m_liveHeight = height;
            } else {
                int w = 0, h = 0;
                // GetWidthHeight takes an int length, so sizes above INT_MAX are clamped to
                // 0x7FFFFFFF.
                if (GetWidthHeight(data, (int)(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), &w, &h) == 0 && w > 0 && h > 0) {
                    m_liveWidth = (uint32_t)w;
                    m_liveHeight = (uint32_t)h;
                }
            }
        }
        if (frameRate != 0) {
            CMS_LOG_ERROR("[FrameFPS***************]nFps=%d, uiFPS=%d", (int)m_liveFps, (int)frameRate);
            m_liveFps = frameRate;
        }
        head.frameType = frameType;
        head.frameSize = size;
        // The stamp is scaled by 1000, so a timeStamp of 40 becomes 40000 in the head.
        head.timeStamp = timeStamp * 1000;
        if (frameType == P2P_FRAME_AUDIO) {
            head.rate = rate;
            // For audio, the width and height fields carry the sample width and the channel count.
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
                return 0;  // picture size unknown yet: the frame is dropped
            }
            setFrameHeadCodec(&head, videoCodec);
            head.rate = rate;
        } else {
            // A frame of unknown type is only logged; it is still sent, queued below as Control.
            CMS_LOG_ERROR("undefine  frametype: %d;", (int)frameType);
        }
    }

    // Header text frame and payload frame go into the queue as one message.
    uint8_t hdr[WS_MAX_OUT_HEADER + kFrameHeadJsonSize];
    size_t hdrLength = headerFrame(&head, hdr, sizeof hdr);
    uint8_t binHeader[WS_MAX_OUT_HEADER];
    size_t binLength = wsMakeFrameHeader(binHeader, size, WS_BINARY_FRAME);
    if (hdrLength == 0 || binLength == 0) return 0;
    const Kind kind = frameType == P2P_FRAME_AUDIO       ? Kind::Audio
                      : frameType == P2P_FRAME_VIDEO_KEY ? Kind::VideoKey
                      : frameType == P2P_FRAME_VIDEO     ? Kind::Video
                                                         : Kind::Control;
    Result r = m_queue.Push(kind, {{hdr, hdrLength}, {binHeader, binLength}, {data, size}},
                            generation ? generation : m_generation.load());
    if (r == Result::Closed) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    // Behind and Resumed are only logged; the frame is still accepted and the answer stays 0.
    if (r == Result::Behind)
        CMS_LOG_WARN("viewer falls behind: its video waits for the next key frame");
    else if (r == Result::Resumed)
        CMS_LOG_WARN("viewer resumes at a key frame (%llu video frames dropped so far)",
                     (unsigned long long)m_queue.GetStats().videoDropped);
    return 0;
}

// Pull mode, called from the session's own thread: fetches at most kPullLimit bytes from the
// device and sends them before the next pull. m_nextPull schedules the next attempt, and 0 means
// pull again at once.
int WSSession::do_WSSendLive()
{
    P2PFrameHead head;
    memset(&head, 0, sizeof head);  // the device fills it
    uint8_t *data = nullptr;
    int n = m_device->OnReadFrame(m_stream, &head, &data, kPullLimit);
    if (n < 0) {
        CMS_LOG_ERROR("error or playback stop.");
        return -1;
    }
    if (n == 0) {
        int wait = m_device->OnReadWaitMs(m_stream);
        // A negative wait from the device falls back to kIdlePullMs; for example, a wait of -1
        // sets the next pull to now + 5 ms.
        m_nextPull = nowMs() + (wait >= 0 ? wait : kIdlePullMs);
        return 0;
    }
    m_nextPull = 0;
    // The device's head names the payload size; it must be what it handed over.
    if (head.frameSize > kPullLimit || (head.frameSize > 0 && !data)) {
        CMS_LOG_ERROR("error or playback stop.");
        return -1;
    }
    uint8_t hdr[WS_MAX_OUT_HEADER + kFrameHeadJsonSize];
    size_t hdrLength = headerFrame(&head, hdr, sizeof hdr);
    uint8_t binHeader[WS_MAX_OUT_HEADER];
    size_t binLength = wsMakeFrameHeader(binHeader, head.frameSize, WS_BINARY_FRAME);
    // Pulled frames are never dropped: the next is pulled once this one is out.
    if (hdrLength == 0 || binLength == 0 ||
        sendOwn({{hdr, hdrLength}, {binHeader, binLength}, {data, head.frameSize}}) != 0) {
        CMS_LOG_ERROR("do_WSSendLive Failed");
        return -1;
    }
    return 0;
}
