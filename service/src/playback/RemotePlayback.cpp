// The playback client: key, search, forward play, pause, continue, stop,
// channel entries and the frame hand-over into the media buffers.
#include "RemotePlayback.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AccountMatch.h"
#include "AviFile.h"
#include "CLog.h"
#include "LogSwitches.h"
#include "MediaBuffer.h"
#include "RecordToAVI.h"
#include "TimeFormat.h"
#include "WSSession.h"
#include "cjson/cJSON.h"

namespace {

// Stored as the channel entry's frame rate by every video frame written; the stream device reads
// nothing from a channel whose rate is below 1, and it reports this rate, rescaled by the speed,
// as the picture rate.
constexpr int kReportedFrameRate = 20;

// snprintf cuts the text to size - 1 characters and always ends it with a NUL when size is
// positive; a null source becomes an empty string.
void copyText(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src ? src : ""); }

// The search answer's records, each ending where the next one begins (the
// device reports the end of the day as every record's end).
std::vector<VideoRecordInfo> recordsOfAnswer(const char *text)
{
    std::vector<VideoRecordInfo> out;
    cJSON *root = cJSON_Parse(text);
    // Text that does not parse, or has no Result.files, gives null here; the loop below then runs
    // no times, and the answer is an empty list.
    const cJSON *files = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "Result"), "files");
    const cJSON *f = nullptr;
    cJSON_ArrayForEach(f, files)
    {
        const cJSON *s = cJSON_GetObjectItem(f, "start");
        const cJSON *e = cJSON_GetObjectItem(f, "end");
        if (!cJSON_IsString(s) || !cJSON_IsString(e)) continue;
        VideoRecordInfo r;
        r.start = FormatTimeC2I(s->valuestring, 1);
        r.end = FormatTimeC2I(e->valuestring, 1);
        // A record whose end is not after its start is dropped.
        if (r.end > r.start) out.push_back(r);
    }
    cJSON_Delete(root);
    // Sorted by start so that each record can be cut where the next one starts.
    std::sort(out.begin(), out.end(),
              [](const VideoRecordInfo &a, const VideoRecordInfo &b) { return a.start < b.start; });
    // Example: records (start 1000, end 5000) and (start 1600, end 5000) become (1000, 1600) and
    // (1600, 5000). A record that starts at the same time as the one after it keeps its own end.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i + 1].start > out[i].start) out[i].end = std::min(out[i].end, out[i + 1].start);
    }
    return out;
}

}  // namespace

RemotePlayback::RemotePlayback()
{
    // Gives the idle checks in waitDevicePlay a starting point before any play has begun.
    m_lastFrame = std::chrono::steady_clock::now();
    // onDeviceStopped gets this client as its user pointer, so the device side can report a stop
    // at any time until WaitForStop returns.
    m_pelk.SetStoppedCallback(&RemotePlayback::onDeviceStopped, this);
}

RemotePlayback::~RemotePlayback()
{
    // Raised before m_opLock is taken, so a play of this client that waits for the one-playback
    // lock, or a backwards walk, can see it and end.
    requestStop();
    {
        std::lock_guard<std::mutex> op(m_opLock);
        stopPlayLocked();
        clearEntries();
    }
    // A stop the device side began may still be telling this client of its
    // end (onDeviceStopped): that finishes before the members go.
    m_pelk.WaitForStop();
    {
        std::lock_guard<std::mutex> g(m_recLock);
        if (m_record) RecordToAVI::Finish(m_record);
    }
    std::lock_guard<std::mutex> g(m_backupLock);
    if (m_avi) {
        AVI_close(m_avi);
        m_avi = nullptr;
    }
}

// fetch_add returns the count before the add, so the new count is that value plus 1.
unsigned RemotePlayback::AddRef() { return m_refs.fetch_add(1) + 1; }

unsigned RemotePlayback::Release()
{
    unsigned left = m_refs.fetch_sub(1) - 1;
    // Only the call that brings the count to 0 deletes the client; after that it reads only its
    // local copy of the count.
    if (left == 0) delete this;
    return left;
}

int RemotePlayback::init(const char *devId, int channel, int recordId, int mode, DeviceMgr *owner)
{
    // A null device id returns -1 and stores nothing.
    if (!devId) return -1;
    copyText(m_devId, sizeof m_devId, devId);
    m_channel = channel;
    m_recordId = recordId;
    m_mode = mode;
    m_owner = owner;
    return m_pelk.init(devId, channel, recordId, mode);
}

int RemotePlayback::setDeviceHostInfo(const char *host, int port, const char *uid)
{
    copyText(m_host, sizeof m_host, host);
    copyText(m_uid, sizeof m_uid, uid);
    m_port = port;
    return m_pelk.setDeviceHostInfo(host, port, uid);
}

bool RemotePlayback::ServesAccount(const char *user, const char *password) const
{
    return SameAccount(user, password, m_user, m_password);
}

int RemotePlayback::setUserVerifyInfo(const char *user, const char *password)
{
    copyText(m_user, sizeof m_user, user);
    copyText(m_password, sizeof m_password, password);
    return m_pelk.setUserVerifyInfo(user, password);
}

int RemotePlayback::SetWSHandleForMSG(void *session)
{
    std::lock_guard<std::mutex> g(m_msgLock);
    m_msgSession = session;
    m_msgGeneration = session ? static_cast<WSSession *>(session)->Generation() : 0;
    return 0;
}

void RemotePlayback::ForgetWSHandleForMSG(void *session)
{
    std::lock_guard<std::mutex> g(m_msgLock);
    if (m_msgSession == session) {
        m_msgSession = nullptr;
        m_msgGeneration = 0;
    }
}

int RemotePlayback::RecordConfig(const char *folder)
{
    if (!folder) return -1;
    std::lock_guard<std::mutex> g(m_recLock);
    copyText(m_recordFolder, sizeof m_recordFolder, folder);
    m_hasRecordFolder = true;
    return 0;
}

int RemotePlayback::SetPlaySpeed(int mode, int speed)
{
    m_playMode = mode;
    m_speed = speed;
    return 0;
}

void RemotePlayback::SetManualAction(int action) { m_manualAction = action; }

bool RemotePlayback::Matches(const char *devId, int channel, int recordId, int mode) const
{
    // The channel counts only in mode 1; in any other mode a client is keyed with channel 0.
    // Example: mode 0, channel 3 matches a client whose m_channel is 0.
    return devId && strcmp(m_devId, devId) == 0 && m_channel == (mode == 1 ? channel : 0) && m_recordId == recordId &&
           m_mode == mode;
}

bool RemotePlayback::CoversChannel(const char *devId, int channel)
{
    if (!devId || strcmp(m_devId, devId) != 0) return false;
    // The client's own channel is checked without m_chanLock; the entries of a group play are
    // checked under it.
    if (m_channel == channel) return true;
    std::lock_guard<std::mutex> g(m_chanLock);
    for (int i = 0; i < m_entryCount; ++i) {
        if ((int)m_entries[i].deviceChannel == channel) return true;
    }
    return false;
}

int RemotePlayback::getPlayStatus()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_playStatus;
}

bool RemotePlayback::TakePlayReference()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // Only the first taker gets true; later calls get false until GivePlayReference clears the
    // flag.
    if (m_playReference) return false;
    m_playReference = true;
    return true;
}

bool RemotePlayback::GivePlayReference()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // Reports whether a reference was held and clears it either way, so a second give returns
    // false.
    bool held = m_playReference;
    m_playReference = false;
    return held;
}

// ---- search ----

// Not under m_opLock: the search waits for the one-playback lock, which a
// play of this client may hold until a stop that needs m_opLock.
char *RemotePlayback::startSearchRecFile(const int8_t *channels, int index, int type, int64_t start, int64_t end)
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Only a stopped client becomes searching; a playing or paused one keeps its status.
        if (m_playStatus == kStopped) m_playStatus = kSearching;
    }
    // The device side is set up again with the first requested channel, or with the client's own
    // channel when channels is null.
    m_pelk.init(m_devId, channels ? channels[0] : m_channel, m_recordId, m_mode);
    char *text = m_pelk.startSearchRecFile(m_devId, index, type, start, end);
    if (text) {
        // Parsed outside m_listLock and moved in under it. A null answer leaves the earlier list
        // in place.
        std::vector<VideoRecordInfo> found = recordsOfAnswer(text);
        std::lock_guard<std::mutex> g(m_listLock);
        m_records = std::move(found);
    }
    return text;
}

// ---- play ----

void RemotePlayback::requestStop()
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_stopRequested = true;
    }
    // Wakes waitDevicePlay, which then returns kStopRequested, and the wait in GroupPlayEx.
    m_stateCv.notify_all();
    // A play of ours may be waiting for the one-playback lock.
    PelkRemotePlayback::WakeWaiters();
}

bool RemotePlayback::stopRequested()
{
    std::lock_guard<std::mutex> g(m_stateLock);
    // A cancelled backup counts as a stop request too.
    return m_stopRequested || m_backupCancel;
}

void RemotePlayback::resetDevicePlayLocked()
{
    m_ownStop = false;
    m_deviceEnded = false;
    m_deviceStopped = false;
    m_gotFrame = false;
    m_lastFrame = std::chrono::steady_clock::now();
}

void RemotePlayback::stopDevice()
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Set before the device is stopped, so onDeviceStopped sees an asked-for stop and does not
        // treat it as a lost device.
        m_ownStop = true;
        m_window.full = true;  // late frames of a window are not wanted
    }
    // Returns once the stop is complete, also one the device side began.
    if (m_pelk.getPlayStatus() == PelkRemotePlayback::kPlaying) m_pelk.GroupStop();
}

void RemotePlayback::stopPlayLocked()
{
    requestStop();
    // The backwards walk thread sees the stop request and is joined before the device play it may
    // have started is stopped.
    if (m_backThread.joinable()) m_backThread.join();
    stopDevice();
    std::lock_guard<std::mutex> g(m_stateLock);
    m_playStatus = kStopped;
    // The window goes back to its defaults, so the next play starts with an inactive one.
    m_window = Window();
}

void RemotePlayback::stopFromDevice()
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // A second frame from a departed viewer finds the play already stopped and starts no
        // second stop.
        if (m_playStatus == kStopped) return;
        m_playStatus = kStopped;
        m_stopRequested = true;
        // m_ownStop keeps onDeviceStopped from reporting this stop as a lost device.
        m_ownStop = true;
    }
    m_stateCv.notify_all();
    PelkRemotePlayback::WakeWaiters();
    // On a receive thread of this very play: it does not wait for itself.
    m_pelk.GroupStop();
}

void RemotePlayback::clearEntries()
{
    // Sessions of this play end at their next round; their reads hold the
    // channel lock, so a buffer is never freed under a reader.
    std::lock_guard<std::mutex> g(m_chanLock);
    for (int i = 0; i < m_entryCount; ++i) {
        PlaybackChannel &e = m_entries[i];
        auto *s = static_cast<WSSession *>(e.session);
        // A session is stopped only when its slot still holds the connection that attached; a
        // reused slot belongs to another viewer.
        if (s && s->Generation() == e.sessionGeneration) s->Stop();
        if (e.buffer) ReleaseBuffer(e.buffer);
        // The entry goes back to its defaults: no buffer, no session, reader -1.
        e = PlaybackChannel();
    }
    m_entryCount = 0;
}

int RemotePlayback::GroupPlay(const int *channels, int count, int64_t start, PelkPlaybackFrameCB cb)
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Flags left over from an earlier play would otherwise end this one at once in
        // waitDevicePlay.
        resetDevicePlayLocked();
        m_logNextFrame = true;
    }
    // The predicate lets the device play give up while waiting once a stop is requested.
    int rc = m_pelk.GroupPlayChannels(channels, count, start, cb, this, [this] { return stopRequested(); });
    if (rc == 0) {
        {
            std::lock_guard<std::mutex> g(m_stateLock);
            m_playStatus = kPlaying;
            // The wait for a first frame starts now that the device plays:
            // the connection and the play command have bounds of their own.
            if (!m_gotFrame) m_lastFrame = std::chrono::steady_clock::now();
        }
        m_stateCv.notify_all();
    }
    return rc;
}

int RemotePlayback::GroupPlayEx(const int8_t *channels, int count, int type, int64_t start, int64_t end)
{
    // Bad input is rejected before m_opLock is taken, and the current play keeps running.
    if (!channels || count < 1) return -1;
    std::lock_guard<std::mutex> op(m_opLock);
    m_manualAction = 0;
    CMS_LOG_ERROR("~~~~~~~~~~~~~~~~~~~~~~~~~~~~~m_nManPlaybackStat = 0;");
    // A play still running on this client ends first: its device play holds
    // the one-playback lock the new one needs.
    stopPlayLocked();
    clearEntries();
    {
        std::lock_guard<std::mutex> g(m_chanLock);
        // Channels past kMaxChannels are ignored.
        m_entryCount = std::min(count, kMaxChannels);
        for (int i = 0; i < m_entryCount; ++i) {
            m_entries[i].deviceChannel = static_cast<uint32_t>(channels[i]);
            m_entries[i].readerIndex = -1;
            m_entries[i].buffer = InitMediaBuffer(kMediaBufferChannelSize);
            // The entry stays with a null buffer: onPlayFrame writes nothing for it and the stream
            // device returns 0 for it.
            if (!m_entries[i].buffer) CMS_LOG_ERROR("InitMediaBuffer fail!");
        }
    }
    m_channelCount = std::min(count, kMaxChannels);
    for (int i = 0; i < m_channelCount; ++i) m_channels[i] = channels[i];
    m_recordType = type;
    m_start = start;
    m_end = end;
    m_windowEnd = end;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Cleared only after stopPlayLocked has raised the stop flag for the old play; otherwise
        // the new play would see it and end at once.
        m_stopRequested = false;
        m_backupCancel = false;
    }

    // Every mode other than 1 plays forwards, and this call returns the device play's result
    // directly.
    if (m_playMode.load() != 1) return GroupPlay(m_channels, m_channelCount, start, &RemotePlayback::cbOnRecvRecFrame);

    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_walkRunning = true;
        m_walkPlayed = false;
    }
    m_backThread = std::thread(&RemotePlayback::backPlayLoop, this);
    // The answer waits until the first window plays, or the walk found none
    // it could play.
    std::unique_lock<std::mutex> g(m_stateLock);
    m_stateCv.wait(g, [this] { return m_playStatus == kPlaying || !m_walkRunning; });
    // 0 also when the walk played a window and has already finished; -1 only when it played none.
    return m_playStatus == kPlaying || m_walkPlayed ? 0 : -1;
}

// Once the device has sent the whole range, pausing holds only what the
// service still delivers from the buffers: nothing is left to tell the device.
int RemotePlayback::GroupPause()
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Pause applies only to a playing client; any other status returns 0 and changes nothing.
        if (m_playStatus != kPlaying) return 0;
        m_playStatus = kPaused;
        // Once the device has stopped, only the status changes.
        if (m_deviceStopped) return 0;
    }
    return m_pelk.GroupPause();
}

int RemotePlayback::GroupContinue()
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        if (m_playStatus != kPaused) return 0;
        m_playStatus = kPlaying;
        // The waiters are woken here too, because the device is not told to continue.
        if (m_deviceStopped) {
            m_stateCv.notify_all();
            return 0;
        }
    }
    m_stateCv.notify_all();
    return m_pelk.GroupContinue();
}

int RemotePlayback::GroupStop()
{
    // Raised before m_opLock is taken, so a GroupPlayEx that holds the lock while it waits can see
    // the stop and return.
    requestStop();
    std::lock_guard<std::mutex> op(m_opLock);
    stopPlayLocked();
    clearEntries();
    return 0;
}

PlaybackChannel *RemotePlayback::lockChannel(int deviceChannel)
{
    std::unique_lock<std::mutex> g(m_chanLock);
    for (int i = 0; i < m_entryCount; ++i) {
        if ((int)m_entries[i].deviceChannel == deviceChannel) {
            // release() leaves m_chanLock held after return; the caller must hand the entry to
            // unlockChannel. When no entry matches, the lock is freed here.
            g.release();
            return &m_entries[i];
        }
    }
    return nullptr;
}

// The argument is ignored: this unlocks the one m_chanLock that lockChannel left held.
void RemotePlayback::unlockChannel(PlaybackChannel *) { m_chanLock.unlock(); }

// ---- device side ----

void RemotePlayback::onDeviceStopped(void *user)
{
    auto *self = static_cast<RemotePlayback *>(user);
    bool lost = false;
    {
        std::lock_guard<std::mutex> g(self->m_stateLock);
        self->m_deviceStopped = true;
        // Neither asked for nor the end of the recording: the device is gone,
        // and the sessions of this play end with it.
        lost = !self->m_ownStop && !self->m_deviceEnded;
        // Only a lost device marks the play stopped here; an asked-for stop or the end of the
        // recording leaves the status to the code that caused it.
        if (lost) self->m_playStatus = kStopped;
    }
    if (lost) CMS_LOG_ERROR("playback of %s ended: the device is gone", self->m_devId);
    self->m_stateCv.notify_all();
}

void RemotePlayback::cbOnRecvRecFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec,
                                      int rate, int bits, int channels, int channel, uint64_t timestamp,
                                      uint32_t progress, void *user)
{
    static_cast<RemotePlayback *>(user)->onPlayFrame(data, size, type, width, height, codec, rate, bits, channels,
                                                     channel, timestamp, progress);
}

void RemotePlayback::onPlayFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec,
                                 int rate, int bits, int channels, int channel, uint64_t timestamp, uint32_t progress)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        first = m_logNextFrame;
        m_logNextFrame = false;
        // Every frame, including one dropped by the window below, counts as a sign of life for the
        // idle check.
        m_lastFrame = std::chrono::steady_clock::now();
        m_gotFrame = true;
        // Type 4 is the end marker: waitDevicePlay then returns kEnded.
        if (type == 4) m_deviceEnded = true;
        if (m_window.active) {
            // The device is not told where a window ends: its frames show it.
            if (m_window.full) return;
            if (type == 1 || type == 2) {
                if (!m_window.haveFirst) {
                    m_window.haveFirst = true;
                    m_window.first = timestamp;
                } else if ((int64_t)(timestamp - m_window.first) >= m_window.limitMs) {
                    m_window.full = true;
                    m_stateCv.notify_all();
                    return;
                }
            } else if (type == 0 && m_window.haveFirst && (int64_t)(timestamp - m_window.first) >= m_window.limitMs) {
                return;
            }
        }
        if (type == 4) m_stateCv.notify_all();
    }
    if (first) ConsoleLog("**************cbOnRecvRecFrame:now=%d; \n", (int)time(nullptr));
    // Bit 2 of the log switch turns on a line for each frame.
    if (g_nLogOnOffFlag.load() & 2) {
        ConsoleLog("*****************cbOnRecvRecFrame:ch%d, type=%d, avencode=%s, timestamp=%llu;\n", channel, type,
                   codec ? codec : "", (unsigned long long)timestamp);
        CMS_LOG_INFO("*****************cbOnRecvRecFrame:ch%d, type=%d, avencode=%s, timestamp=%llu;\n", channel, type,
                     codec ? codec : "", (unsigned long long)timestamp);
    }

    bool viewerGone = false;
    {
        std::lock_guard<std::mutex> g(m_chanLock);
        PlaybackChannel *e = nullptr;
        for (int i = 0; i < m_entryCount; ++i) {
            // With more than one entry for a channel, the last one gets the frame.
            if ((int)m_entries[i].deviceChannel == channel) e = &m_entries[i];
        }
        if (e && e->session) {
            auto *s = static_cast<WSSession *>(e->session);
            // The viewer counts as gone when its slot now serves another connection or the session
            // no longer runs.
            viewerGone = s->Generation() != e->sessionGeneration || !s->IsRunning();
        }
        if (!viewerGone && e && e->buffer && size >= 0) {
            // The extras go in the order the stream device reads them: video stores width and
            // height, audio stores bits and rate, then channels, with progress last in both.
            if (type > 0) {
                WriteBuffer(e->buffer, data, (unsigned)size, type, timestamp, 0, width, height, channels, (int)progress,
                            codec);
                e->frameRate = kReportedFrameRate;
            } else {
                WriteBuffer(e->buffer, data, (unsigned)size, type, timestamp, 0, bits, rate, channels, (int)progress,
                            codec);
            }
        }
    }
    if (viewerGone) {
        // Called after m_chanLock is released; the frame is not recorded either.
        stopFromDevice();
        return;
    }

    std::lock_guard<std::mutex> g(m_recLock);
    // Only the chosen channel is recorded, and the end marker never is.
    if (m_record && channel == m_recordChannel && type != 4)
        m_record->inputFrame(data, (uint32_t)size, (uint32_t)type, timestamp, (uint32_t)width, (uint32_t)height, codec,
                             (uint32_t)rate, (uint32_t)bits, (uint32_t)channels, codec);
}

RemotePlayback::DeviceEnd RemotePlayback::waitDevicePlay(std::chrono::milliseconds firstIdle,
                                                         std::chrono::milliseconds idle)
{
    std::unique_lock<std::mutex> g(m_stateLock);
    for (;;) {
        // The checks run in this order, so a stop request wins over a full window, which wins over
        // the end of the device play.
        if (m_stopRequested) return DeviceEnd::kStopRequested;
        if (m_window.active && m_window.full) return DeviceEnd::kWindowFull;
        if (m_deviceEnded) return DeviceEnd::kEnded;
        // A stop this client asked for counts as an ordinary end; any other device stop means the
        // device is lost.
        if (m_deviceStopped) return m_ownStop ? DeviceEnd::kEnded : DeviceEnd::kLost;
        auto now = std::chrono::steady_clock::now();
        // A paused play is not idle.
        if (m_playStatus == kPaused || m_manualAction.load() == 1) m_lastFrame = now;
        // Example: with firstIdle 10 s and idle 3 s, a play gets 10 s for its first frame and then
        // 3 s between frames.
        auto deadline = m_lastFrame + (m_gotFrame ? idle : firstIdle);
        if (now >= deadline) return DeviceEnd::kIdle;
        m_stateCv.wait_until(g, deadline);
    }
}

// ---- local recording ----

int RemotePlayback::RecordCtrl(int action, int channel)
{
    std::lock_guard<std::mutex> g(m_recLock);
    if (action == 0) {
        // A recording already running is finished before the new one starts.
        if (m_record) RecordToAVI::Finish(m_record);
        auto *rec = new RecordToAVI();
        if (rec->startRecord(m_devId, channel, 1, m_hasRecordFolder ? m_recordFolder : nullptr) != 0) {
            CMS_LOG_ERROR("new RecordToAVI fail!");
            delete rec;
            return -1;
        }
        m_record = rec;
        m_recordChannel = channel;
        return 0;
    }
    if (action == 1) {
        // With the channel at -1, onPlayFrame stops feeding frames before the recording is
        // finished.
        m_recordChannel = -1;
        return RecordToAVI::Finish(m_record);
    }
    // Any action other than 0 or 1 is refused.
    return -1;
}
