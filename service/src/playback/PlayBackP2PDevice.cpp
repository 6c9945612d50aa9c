#include "PlayBackP2PDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "CLog.h"
#include "MediaBuffer.h"
#include "WSSession.h"

namespace {

enum StreamKind : int { KIND_LOCAL = 1, KIND_REMOTE = 2 };

constexpr int kPlayStopped = 3;
constexpr int kManualPause = 1;
constexpr int kPlayForward = 0;
constexpr int kStallLimit = 100;
constexpr int kStallSleepMs = 20;
constexpr int kMaxPacedGapMs = 1000;

// Every handle starts with its kind, so a handle is read and detached as what
// it is, whatever kind the latest attach had.
struct StreamHandle {
    int kind;
};

// Local play delivers nothing; every local attach shares this placeholder.
StreamHandle g_localStream{KIND_LOCAL};

// Speeds below 1 would divide by zero; they play in real time.
int usableSpeed(int speed) { return speed > 0 ? speed : 100; }

}  // namespace

struct PlayBackP2PDevice::RemoteStream {
    StreamHandle base{KIND_REMOTE};
    int deviceChannel = 0;
    PlaybackStreamSource *source = nullptr;  // one reference held
    WSSession *session = nullptr;
    uint64_t previousTimeStamp = 0;
    uint8_t *frame = nullptr;  // the frame handed out last, copied out of the ring
    size_t frameCap = 0;
    // A frame read before its time waits here, with its head, until due.
    bool held = false;
    P2PFrameHead heldHead{};
    int64_t dueMs = 0;
    int64_t lastOutMs = 0;  // when the last frame was handed out
    int waitMs = -1;        // after an answer of 0: when to ask again
};

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PlayBackP2PDevice::PlayBackP2PDevice(PlaybackClientFinder *finder) : m_finder(finder) {}

PlayBackP2PDevice::~PlayBackP2PDevice()
{
    // Sessions end (and detach) before their server's device goes; whatever
    // is left gives its reference back.
    for (auto &e : m_remoteBySession) dropRemote(e.second);
}

int PlayBackP2PDevice::PlayKind() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_playKind;
}

void *PlayBackP2PDevice::OnAttachStream(void *context, int channel, int stream)
{
    if (!context) return nullptr;
    if (channel == kMsgSocketAttach && stream == kMsgSocketAttach) {
        // The context is the requesting session itself.
        if (m_finder) m_finder->SetWSHandleForMSG(context);
        return nullptr;
    }
    auto *ctx = static_cast<StreamAttachContext *>(context);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_playKind = ctx->kind;
    }
    if (ctx->kind == STREAM_ATTACH_LOCALPLAY) return OnAttachStreamLocal(context, channel, stream);
    if (ctx->kind == STREAM_ATTACH_REMOTEPLAY) return OnAttachStreamRemote(context, channel, stream);
    return nullptr;
}

void PlayBackP2PDevice::OnSessionEnd(void *session)
{
    if (m_finder) m_finder->ForgetWSHandleForMSG(session);
}

void *PlayBackP2PDevice::OnAttachStreamLocal(void *, int, int) { return &g_localStream; }

void *PlayBackP2PDevice::OnAttachStreamRemote(void *context, int channel, int mode)
{
    auto *ctx = static_cast<StreamAttachContext *>(context);
    const char *devId = static_cast<const char *>(ctx->p1);
    auto *session = static_cast<WSSession *>(ctx->p2);
    if (session) {
        // This session's earlier stream, if any, is replaced by what this
        // attach answers, found or not.
        RemoteStream *old = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_remoteBySession.find(session);
            if (it != m_remoteBySession.end()) {
                old = it->second;
                m_remoteBySession.erase(it);
            }
        }
        if (old) dropRemote(old);
    }
    if (!devId || !m_finder) return nullptr;
    PlaybackStreamSource *source = m_finder->FindPlayback(devId, channel - 1, 0, mode);
    if (!source) {
        CMS_LOG_ERROR("not found RemotePlayback!");
        return nullptr;
    }
    PlaybackChannel *entry = source->lockChannel(channel - 1);
    if (!entry) {
        source->Release();
        return nullptr;
    }
    auto *rs = new (std::nothrow) RemoteStream;
    if (!rs) {
        source->unlockChannel(entry);
        source->Release();
        return nullptr;
    }
    rs->deviceChannel = channel - 1;
    rs->source = source;
    rs->session = session;
    // A channel serves its latest session: the reader claimed for an earlier
    // one goes back rather than staying taken for the rest of the play.
    if (entry->readerIndex >= 0 && entry->readerIndex < kMediaBufferReaders)
        ReleaseReader(entry->buffer, entry->readerIndex);
    const bool firstViewer = entry->session == nullptr;
    entry->session = session;
    entry->sessionGeneration = session ? session->Generation() : 0;
    entry->readerIndex = GetReadIndex(entry->buffer);
    // The play's first viewer sees it from its start, which the device may
    // have sent before the viewer came; a later one joins at a key frame.
    if (firstViewer && entry->readerIndex >= 0) RewindReader(entry->buffer, entry->readerIndex);
    source->unlockChannel(entry);
    if (session) {
        std::lock_guard<std::mutex> g(m_lock);
        m_remoteBySession[session] = rs;
    }
    return rs;
}

void PlayBackP2PDevice::dropRemote(RemoteStream *rs)
{
    PlaybackChannel *entry = rs->source->lockChannel(rs->deviceChannel);
    if (entry) {
        // Only the channel's own session gives its reader back: after a newer
        // attach the reader is the newer session's.
        if (entry->session == rs->session && entry->readerIndex >= 0 && entry->readerIndex < kMediaBufferReaders) {
            ReleaseReader(entry->buffer, entry->readerIndex);
            entry->readerIndex = -1;
        }
        rs->source->unlockChannel(entry);
    }
    rs->source->Release();
    delete[] rs->frame;
    delete rs;
}

int PlayBackP2PDevice::OnDetachStream(void *stream)
{
    if (!stream) return 0;
    if (static_cast<StreamHandle *>(stream)->kind != KIND_REMOTE) return 0;
    auto *rs = reinterpret_cast<RemoteStream *>(stream);
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_remoteBySession.find(rs->session);
        if (it != m_remoteBySession.end() && it->second == rs) m_remoteBySession.erase(it);
    }
    dropRemote(rs);
    return 0;
}

int PlayBackP2PDevice::OnReadFrame(void *stream, P2PFrameHead *head, uint8_t **data, unsigned long limit)
{
    if (stream && static_cast<StreamHandle *>(stream)->kind == KIND_LOCAL) return 0;
    return OnReadFrameRemote(static_cast<RemoteStream *>(stream), head, data, limit);
}

int PlayBackP2PDevice::OnReadFrameRemote(RemoteStream *rs, P2PFrameHead *head, uint8_t **data, unsigned long limit)
{
    if (!rs || !head || !data) {
        CMS_LOG_ERROR("StreamCTX is NULL!");
        return 0;
    }
    rs->waitMs = -1;
    PlaybackStreamSource *src = rs->source;
    if (src->getPlayStatus() == kPlayStopped) return -1;
    if (src->getManualAction() == kManualPause) {
        CMS_LOG_ERROR("m_nPlaybackStat == 1");
        return 0;
    }
    if (rs->held) {
        const int64_t now = nowMs();
        if (now < rs->dueMs) {
            rs->waitMs = (int)(rs->dueMs - now);
            return 0;
        }
        return handOut(rs, rs->heldHead, head, data, now);
    }
    const int mode = src->getPlayMode();
    const int speed = usableSpeed(src->getPlaySpeed());

    PlaybackChannel *entry = src->lockChannel(rs->deviceChannel);
    if (!entry) return 0;
    if (!entry->buffer || entry->frameRate < 1) {
        src->unlockChannel(entry);
        return 0;
    }
    if (entry->lastSpeed != speed) {
        const int oldRate = entry->frameRate;
        entry->lastSpeed = speed;
        entry->frameRate = oldRate * 100 / speed;
        CMS_LOG_ERROR("nSleepTime = %d, nFps = %d", 1000 / oldRate * speed / 100 * 80 / 100, entry->frameRate);
    }
    const int rate = entry->frameRate;

    if (entry->readerIndex < 0 || entry->readerIndex >= kMediaBufferReaders)
        entry->readerIndex = GetReadIndex(entry->buffer);
    const int reader = entry->readerIndex;
    unsigned size = limit > 0xFFFFFFFFul ? 0xFFFFFFFFu : (unsigned)limit;
    int type = 0, extra[5] = {};
    uint64_t ts = 0;
    char codec[8] = {};
    uint8_t *payload = nullptr;
    int res = ReadBuffer(entry->buffer, &payload, &size, &type, &ts, &extra[0], &extra[1], &extra[2], &extra[3],
                         &extra[4], reader, codec);
    if (res == 0 && size > rs->frameCap) {
        // Copied out while the record is spared: the session sends it after
        // this call, when the writer or a stop may reuse the ring.
        auto *grown = new (std::nothrow) uint8_t[size];
        if (grown) {
            delete[] rs->frame;
            rs->frame = grown;
            rs->frameCap = size;
        }
    }
    if (res == 0 && size > 0 && size <= rs->frameCap)
        memcpy(rs->frame, payload, size);
    else if (res == 0 && size > 0)
        res = -5;  // no memory for the copy: this frame is lost
    unlockRead(entry->buffer, reader);

    bool stallSleep = false;
    const int pending = GetWriteCount(entry->buffer) - GetReadCount(entry->buffer, reader);
    if (pending > 0 && res == -2) {
        if (entry->stallCount > kStallLimit) {
            ResetMediaBuffer(entry->buffer);
            entry->stallCount = 0;
            CMS_LOG_INFO("*****************play back ResetMediaBuffer! (nFrameNum=%d && nRead=%d)\n", pending, res);
        } else {
            ++entry->stallCount;
        }
        stallSleep = true;
    }
    src->unlockChannel(entry);

    if (res != 0) {
        rs->previousTimeStamp = 0;  // the next frame is not delayed
        if (stallSleep) rs->waitMs = kStallSleepMs;
        return 0;
    }

    P2PFrameHead h;
    initFrameHead(&h);
    h.frameType = (uint32_t)type;
    h.frameSize = size;
    h.timeStamp = ts;
    setFrameHeadCodec(&h, codec);
    if (type != 0) {
        h.width = (uint32_t)extra[1];
        h.height = (uint32_t)extra[2];
        h.rate = (uint32_t)rate;
    } else {
        h.rate = (uint32_t)extra[2];
        h.width = (uint32_t)extra[1];
        h.height = (uint32_t)extra[3];
        h.compress = 2.0f;
    }

    // Video sets the pace: a picture is due its recorded gap (scaled by the
    // speed) after the one before it went out. Audio comes out of the
    // device's audio reader about a second behind the pictures, so its
    // stamps would pull the clock back and forth and no gap would ever be
    // kept.
    const int64_t now = nowMs();
    if (type == 1 || type == 2) {
        const int32_t diff = (int32_t)(uint32_t)(ts - rs->previousTimeStamp);
        const bool paced = mode == kPlayForward && rs->previousTimeStamp != 0 && diff >= 1 && diff <= kMaxPacedGapMs;
        rs->previousTimeStamp = ts;
        if (paced) {
            const int64_t due = rs->lastOutMs + (int64_t)diff * speed / 100;
            if (now < due) {
                rs->held = true;
                rs->heldHead = h;
                rs->dueMs = due;
                rs->waitMs = (int)(due - now);
                return 0;
            }
        }
    }
    return handOut(rs, h, head, data, now);
}

int PlayBackP2PDevice::handOut(RemoteStream *rs, const P2PFrameHead &h, P2PFrameHead *head, uint8_t **data, int64_t now)
{
    rs->held = false;
    rs->lastOutMs = now;
    *head = h;
    *data = rs->frame;
    return (int)h.frameSize;
}

int PlayBackP2PDevice::OnReadWaitMs(void *stream)
{
    if (!stream || static_cast<StreamHandle *>(stream)->kind != KIND_REMOTE) return -1;
    return reinterpret_cast<RemoteStream *>(stream)->waitMs;
}
