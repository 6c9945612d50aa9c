#include "LiveChannelView.h"

#include <cstring>

#include "CLog.h"
#include "RecordToAVI.h"
#include "WSSession.h"

StreamTransfer::StreamTransfer() : m_pelk(this) {}

StreamTransfer::~StreamTransfer()
{
    std::lock_guard<std::mutex> g(m_recLock);
    if (m_record) RecordToAVI::Finish(m_record);
}

void StreamTransfer::AddRef() { m_refs.fetch_add(1); }

void StreamTransfer::Release()
{
    if (m_refs.fetch_sub(1) == 1) delete this;
}

int StreamTransfer::init(const _ComClientInfo &info, void *)
{
    m_info = info;
    m_mode.store(info.mode);
    m_stream.store(info.stream);
    m_recordId.store(info.recordId);
    m_pelk.init(m_info.address, m_info.user, m_info.pwd, m_info.channel, this);
    m_state.store(kInited);
    return 0;
}

int StreamTransfer::Connect(ConnectCancel *cancel)
{
    if (m_state.load() == kNotInit) {
        CMS_LOG_ERROR("not init!");
        return -1;
    }
    std::lock_guard<std::mutex> g(m_ctrlLock);
    int rc = m_pelk.Connect(cancel);
    m_state.store(kConnected);
    return rc;
}

int StreamTransfer::liveStreamRequire(bool start)
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    if (m_state.load() < kConnected) return -1;
    m_state.store(kStreaming);
    int rc = m_pelk.liveStreamRequire(start);
    if (rc < 0) {
        m_state.store(kInited);
        m_closed = true;
        m_pelk.Close();
    }
    return rc;
}

int StreamTransfer::Close()
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    m_state.store(kInited);
    m_closed = true;
    return m_pelk.Close();
}

int StreamTransfer::SetWebSocketHandle(void *session)
{
    auto *s = static_cast<WSSession *>(session);
    m_lock.Lock();
    if (!s) {
        m_viewers.clear();
    } else {
        const uint64_t generation = s->Generation();
        bool bound = false;
        for (auto it = m_viewers.begin(); it != m_viewers.end();) {
            if (it->session == s && it->generation != generation) {
                it = m_viewers.erase(it);  // its slot serves a newer connection now
            } else {
                bound = bound || it->session == s;
                ++it;
            }
        }
        if (!bound) m_viewers.push_back({s, generation});
    }
    m_lock.Unlock();
    return 0;
}

std::vector<WSSession *> StreamTransfer::TakeWebSocketHandles()
{
    std::vector<WSSession *> out;
    m_lock.Lock();
    for (const Viewer &v : m_viewers) {
        // A connection that is gone is left behind: its slot serves another.
        if (v.session->Generation() == v.generation) out.push_back(v.session);
    }
    m_viewers.clear();
    m_lock.Unlock();
    return out;
}

void StreamTransfer::SetRecordId(int recordId) { m_recordId.store(recordId); }

void StreamTransfer::closeWebSocket()
{
    m_lock.Lock();
    for (const Viewer &v : m_viewers) {
        if (v.session->Generation() == v.generation) v.session->Stop();
    }
    m_viewers.clear();
    m_lock.Unlock();
}

bool StreamTransfer::HasViewer()
{
    m_lock.Lock();
    bool bound = !m_viewers.empty();
    m_lock.Unlock();
    return bound;
}

bool StreamTransfer::DeviceGone()
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    // A stream can only be started again from kConnected or later.
    return m_closed || m_state.load() < kConnected || !m_pelk.sessionOpen();
}

bool StreamTransfer::SessionEnded()
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    return m_pelk.connected() && !m_pelk.sessionOpen();
}

int StreamTransfer::setStreamMode(int how, int bits)
{
    if (how == 1) {
        m_mode.fetch_or(bits);
    } else if (how == 0) {
        if (bits == 1)
            m_mode.fetch_and(~1);
        else if (bits == 2)
            m_mode.fetch_and(~2);
        else
            m_mode.store(0);
    }
    return 0;
}

int StreamTransfer::preview_ctrl(int action, int param)
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    if (m_closed) {
        // Its device channel is gone already (a failed stream start or a
        // removal): a stop has nothing left to do and succeeds, so that the
        // client can be removed and the channel connected anew.
        if (action == 0) m_state.store(kInited);
        return action == 0 ? 0 : -1;
    }
    if (action == 0) {
        m_state.store(kInited);
    } else if (action == 1) {
        if (param == 2) {
            m_paused.store(1);
        } else {
            m_paused.store(0);
            m_stream.store(param);
        }
    }
    return m_pelk.preview_ctrl(action, param);
}

int StreamTransfer::ptzCtrl(int action, int channel, int speed)
{
    std::lock_guard<std::mutex> g(m_ctrlLock);
    if (m_closed) return -1;
    return m_pelk.ptzCtrl(action, channel, speed);
}

int StreamTransfer::RecordConfig(const char *folder)
{
    if (!folder) return -1;
    std::lock_guard<std::mutex> g(m_recLock);
    snprintf(m_recordFolder, sizeof m_recordFolder, "%s", folder);
    m_hasRecordFolder = true;
    return 0;
}

int StreamTransfer::RecordCtrl(int action)
{
    std::lock_guard<std::mutex> g(m_recLock);
    if (action == 0) {
        // A second start finishes the running file before a new one begins.
        if (m_record) RecordToAVI::Finish(m_record);
        m_record = new RecordToAVI();
        return m_record->startRecord(m_info.address, m_info.channel, 0, m_hasRecordFolder ? m_recordFolder : nullptr);
    }
    if (action == 1) return RecordToAVI::Finish(m_record);
    return -1;
}

bool StreamTransfer::Recording()
{
    std::lock_guard<std::mutex> g(m_recLock);
    return m_record != nullptr;
}

void StreamTransfer::inputRecordFrame(const uint8_t *data, uint32_t length, int frameType, uint64_t timestamp,
                                      int width, int height, const char *videoCodec, int rate, int sampleBits,
                                      int channels, const char *audioCodec)
{
    {
        std::lock_guard<std::mutex> g(m_recLock);
        if (m_record)
            m_record->inputFrame(data, length, (uint32_t)frameType, timestamp, (uint32_t)width, (uint32_t)height,
                                 videoCodec, (uint32_t)rate, (uint32_t)sampleBits, (uint32_t)channels, audioCodec);
    }

    // The push only hands the frame to each session's send queue: it never
    // waits for a viewer, so the recording and the other viewers go on
    // whatever one viewer does.
    bool viewerGone = false;
    m_lock.Lock();
    if (!m_paused.load()) {
        for (auto it = m_viewers.begin(); it != m_viewers.end();) {
            WSSession *s = it->session;
            bool gone = s->Generation() != it->generation;  // the slot serves a newer connection now
            if (!gone && s->do_WSOnStream(data, length, (uint32_t)frameType, timestamp, 0, (uint32_t)width,
                                          (uint32_t)height, videoCodec, (uint32_t)rate, (uint32_t)sampleBits,
                                          (uint32_t)channels, audioCodec, it->generation) == -1)
                gone = !s->IsRunning() || s->Generation() != it->generation;
            if (gone) {
                it = m_viewers.erase(it);
                viewerGone = true;
            } else {
                ++it;
            }
        }
        viewerGone = viewerGone && m_viewers.empty();
    }
    m_lock.Unlock();

    // The device stream is stopped outside the client lock: the stop waits
    // for the other receive thread, which may be waiting for that lock. When
    // another thread is steering the stream right now, it decides its fate.
    // Only the last viewer's going stops it. The client stays connected, so
    // the next viewer of the channel starts the stream again; one that has
    // attached meanwhile keeps it running.
    if (viewerGone) {
        std::unique_lock<std::mutex> g(m_ctrlLock, std::try_to_lock);
        if (g.owns_lock() && !m_closed && m_state.load() == kStreaming && !HasViewer()) {
            m_pelk.liveStreamRequire(false);
            m_state.store(kConnected);
        }
    }
}

bool StreamTransfer::Matches(const char *devId, int channel, int reqState, int stream) const
{
    return devId && strcmp(m_info.dev_id, devId) == 0 && m_info.channel == channel && m_info.reqState == reqState &&
           m_stream.load() == stream;
}
