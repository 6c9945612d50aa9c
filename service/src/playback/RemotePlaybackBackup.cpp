// Backup of record files into AVI files: the items run one after the other
// on the request's thread, each played from the device into its own file,
// with progress events on the message session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "AviFile.h"
#include "CLog.h"
#include "ConnectCancel.h"
#include "FolderHelpers.h"
#include "MediaMessages.h"
#include "RemotePlayback.h"
#include "SafeFileName.h"
#include "TimeFormat.h"
#include "WSSession.h"
#include "cjson/cJSON.h"

namespace {

// An item is over this long after its last frame (or its start).
constexpr auto kBackupIdle = std::chrono::milliseconds(10000);
// Once m_frameCount reaches this, onBackupFrame stops moving m_lastTs, so the span
// finishBackupItem divides by covers only these first frames.
constexpr int kRateFrames = 100;  // frames that measure the rate
// Used as the provisional rate when a file opens, and as the final rate when none was measured or
// the measured one is above kMaxFps.
constexpr double kDefaultFps = 25.0;
constexpr int kMaxFps = 31;
constexpr int kAudioFormatTag = 6;  // A-law
constexpr long kAudioKbps = 64;

}  // namespace

// Fills items from a JSON array of objects with numeric channelnum (1 to 64) and types and string
// start and end. It answers false for null text, a non-array, an empty array, more than
// kMaxBackupItems entries, or any malformed entry. Items read before a bad entry stay in items,
// but BackUpEx drops the whole list on false.
bool RemotePlayback::parseBackupItems(const char *files, std::vector<BackupItem> &items)
{
    cJSON *root = files ? cJSON_Parse(files) : nullptr;
    // Unparsable text gives a null root, which cJSON_IsArray rejects, so count is 0 and ok is
    // false.
    const int count = cJSON_IsArray(root) ? cJSON_GetArraySize(root) : 0;
    bool ok = count > 0;
    if (count > kMaxBackupItems) {
        CMS_LOG_ERROR("backup file list holds %d items, more than %d", count, kMaxBackupItems);
        ok = false;
    }
    // With a null list cJSON_ArrayForEach runs no iteration, so an empty or oversized array goes
    // straight to cJSON_Delete.
    const cJSON *list = ok ? root : nullptr;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, list)
    {
        const cJSON *ch = cJSON_GetObjectItem(it, "channelnum");
        const cJSON *type = cJSON_GetObjectItem(it, "types");
        const cJSON *start = cJSON_GetObjectItem(it, "start");
        const cJSON *end = cJSON_GetObjectItem(it, "end");
        if (!cJSON_IsNumber(ch) || !cJSON_IsNumber(type) || !cJSON_IsString(start) || !cJSON_IsString(end) ||
            ch->valueint < 1 || ch->valueint > 64) {
            ok = false;
            break;
        }
        BackupItem b;
        b.channel = ch->valueint;
        b.type = type->valueint;
        // The start text is kept as written, because runBackup builds the file name from it; the
        // parsed times drive the device play.
        b.startText = start->valuestring;
        b.start = FormatTimeC2I(start->valuestring, 1);
        b.end = FormatTimeC2I(end->valuestring, 1);
        items.push_back(b);
    }
    cJSON_Delete(root);
    return ok;
}

namespace {

// The operator's folder, made when missing: true when files can be written
// into it (a path that names a file, or a folder without write access,
// cannot take the backup).
bool writableFolder(const char *folder)
{
    if (!folder || !*folder) return false;
    struct stat st;
    // A missing path is created. After a successful CreatDir the check falls through to the second
    // stat.
    if (stat(folder, &st) != 0 && CreatDir(folder) != 0) return false;
    // The second stat confirms the path now exists and is a directory, and access asks for both
    // write and search permission.
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && access(folder, W_OK | X_OK) == 0;
}

}  // namespace

void RemotePlayback::sendProgress(int progress)
{
    // The event is rendered before m_msgLock is taken. The send runs under it, so the session
    // cannot be forgotten midway; with no session nothing is sent.
    std::string text = renderBackupProgress(m_recordId, progress);
    std::lock_guard<std::mutex> g(m_msgLock);
    auto *s = static_cast<WSSession *>(m_msgSession);
    // Only to the connection that registered: its slot may serve another.
    if (s) s->SendTextIfCurrent(m_msgGeneration, text.data(), text.size());
}

int RemotePlayback::BackUpEx(const char *folder, const char *files, ConnectCancel *cancel)
{
    std::vector<BackupItem> items;
    if (!parseBackupItems(files, items)) {
        CMS_LOG_ERROR("backup file list is not a list of items");
        return -1;
    }
    if (!writableFolder(folder)) {
        CMS_LOG_ERROR("CreatDirBU error");
        return -1;
    }
    // The cancel ends the wait for an earlier backup of this client, and
    // then this backup (never another request's).
    ConnectCancel::Hook stop(cancel, [this, cancel] {
        {
            // Only a backup that claimed the client with this same cancel is flagged. A request
            // still waiting for an earlier backup sees its cancel through the wait predicate once
            // the notify below wakes it.
            std::lock_guard<std::mutex> g(m_stateLock);
            if (m_backupRunning && m_backupOwner == cancel) m_backupCancel = true;
        }
        m_stateCv.notify_all();
        PelkRemotePlayback::WakeWaiters();
    });
    {
        std::unique_lock<std::mutex> g(m_stateLock);
        // A cancel that comes before the earlier backup ends returns -1 without touching
        // m_backupRunning or m_backupOwner.
        m_stateCv.wait(g, [&] { return !m_backupRunning || IsCancelled(cancel); });
        if (IsCancelled(cancel)) return -1;
        // From here on the cancel reaches this backup; a cancel of an
        // earlier one is over.
        m_backupRunning = true;
        m_backupOwner = cancel;
        m_backupCancel = false;
    }
    // m_stateLock is released first, because runBackup takes m_opLock and the backup lock itself.
    int rc = runBackup(folder, items);
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_backupRunning = false;
        m_backupOwner = nullptr;
        // The status becomes stopped whatever rc is. The notify lets a BackUpEx of this client
        // that is waiting claim the backup.
        m_playStatus = kStopped;
    }
    m_stateCv.notify_all();
    return rc;
}

// Holds m_opLock across all items, so no play of this client starts or ends between them. It also
// clears any m_stopRequested left from an earlier stop.
int RemotePlayback::runBackup(const char *folder, const std::vector<BackupItem> &items)
{
    std::lock_guard<std::mutex> op(m_opLock);
    {
        std::lock_guard<std::mutex> g(m_backupLock);
        snprintf(m_backupFolder, sizeof m_backupFolder, "%s", folder ? folder : "");
    }
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_stopRequested = false;
    }
    int rc = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const BackupItem &item = items[i];
        {
            std::lock_guard<std::mutex> g(m_stateLock);
            // A cancel between items ends the loop before the next device play starts, with rc -1.
            if (m_backupCancel) {
                rc = -1;
                break;
            }
            // Progress left over from the previous item is dropped, so waitBackupItem does not
            // send it again.
            m_pendingProgress = -1;
        }
        {
            std::lock_guard<std::mutex> g(m_backupLock);
            m_itemIndex = (int)i;
            m_progress = 0;
            m_itemStart = item.start;
            m_itemEnd = item.end;
            // The file opens later, on the item's first key frame in onBackupFrame.
            m_avi = nullptr;
            m_audioSet = false;
            m_backupWriteFailed = false;
            // State 1 lets frames into onBackupFrame; BackUpCtrl and failBackupWriteLocked set it
            // to 0, so later frames are dropped.
            m_backupState = 1;
            char name[64];
            // Colons become dashes, so a start text of 10:30:00 with type 2 gives T2_ST10-30-00.
            // snprintf cuts the name at 63 characters.
            snprintf(name, sizeof name, "T%d_ST%s", item.type, item.startText.c_str());
            for (char *c = name; *c; ++c) {
                if (*c == ':') *c = '-';
            }
            m_namePart = name;
        }
        // Items number channels from 1; the device play counts from 0.
        const int channel = item.channel - 1;
        int started = GroupPlay(&channel, 1, item.start, &RemotePlayback::cbOnRecvBackUpFrame);
        if (started != 0) {
            // A failed start still clears the item's file state, and rc -1 ends the backup.
            finishBackupItem(DeviceEnd::kStopRequested);
            rc = -1;
            break;
        }
        DeviceEnd how = waitBackupItem();
        bool writeFailed;
        {
            std::lock_guard<std::mutex> g(m_backupLock);
            // A cancelled item leaves no file behind.
            if (how == DeviceEnd::kStopRequested) removeUnfinishedLocked();
            writeFailed = m_backupWriteFailed;
        }
        finishBackupItem(how);
        stopDevice();
        // An idle item is not a failure: once its frames stop for kBackupIdle, its file is kept
        // and the next item starts.
        if (how == DeviceEnd::kLost || how == DeviceEnd::kStopRequested || writeFailed) {
            rc = -1;
            break;
        }
    }
    return rc;
}

// Loops until a cancel, the device's end, a device stop or idle time. Each pending progress is
// sent outside m_stateLock before the loop waits again.
RemotePlayback::DeviceEnd RemotePlayback::waitBackupItem()
{
    for (;;) {
        int progress = -1;
        {
            std::unique_lock<std::mutex> g(m_stateLock);
            auto ready = [this] {
                return m_backupCancel || m_deviceEnded || m_deviceStopped || m_pendingProgress >= 0 ||
                       std::chrono::steady_clock::now() >= m_lastFrame + kBackupIdle;
            };
            while (!ready()) m_stateCv.wait_until(g, m_lastFrame + kBackupIdle);
            // A cancel wins over an end that arrived at the same time.
            if (m_backupCancel) return DeviceEnd::kStopRequested;
            progress = m_pendingProgress;
            m_pendingProgress = -1;
            // Pending progress is handled before the end checks, so a progress queued just before
            // the end is still sent, and the next pass returns the end.
            if (progress < 0) {
                if (m_deviceEnded) return DeviceEnd::kEnded;
                // A stop this client asked for counts as an end; any other stop means the device
                // was lost.
                if (m_deviceStopped) return m_ownStop ? DeviceEnd::kEnded : DeviceEnd::kLost;
                return DeviceEnd::kIdle;
            }
        }
        // Sent here, never on the device's receive thread: a slow message
        // session delays this request only.
        sendProgress(progress);
    }
}

void RemotePlayback::finishBackupItem(DeviceEnd how)
{
    const bool completed = how == DeviceEnd::kEnded || how == DeviceEnd::kIdle;
    if (completed) {
        bool haveSession;
        {
            std::lock_guard<std::mutex> g(m_msgLock);
            haveSession = m_msgSession != nullptr;
        }
        if (haveSession) {
            // The log line is written for every completed item, not only for idle ones.
            ConsoleLog("time out: progress will be set 100!\n");
            sendProgress(100);
        }
    }
    std::lock_guard<std::mutex> g(m_backupLock);
    if (m_avi) {
        int fps = 0;
        // Example: 100 frames whose timestamps span 4000 give 100*1000/4000 = 25. Equal timestamps
        // or no frames leave 0, which becomes kDefaultFps.
        if (m_lastTs != m_firstTs && m_frameCount > 0)
            fps = (int)((uint64_t)m_frameCount * 1000 / (m_lastTs - m_firstTs));
        CMS_LOG_INFO("[AVI_FrameFPS***************]nFps=%d", fps);
        double rate = fps == 0 || fps > kMaxFps ? kDefaultFps : (double)fps;
        // The video header is rewritten with the final rate only when openBackupFile recognised
        // the codec.
        if (m_fourcc) AVI_set_video(m_avi, m_width, m_height, rate, m_fourcc);
        AVI_close(m_avi);
        m_avi = nullptr;
    }
    // Cleared even when no file was opened, so the next item starts from zero.
    m_width = m_height = 0;
    m_fourcc = nullptr;
    m_firstTs = m_lastTs = 0;
    m_frameCount = 0;
    m_audioSet = false;
    m_backupState = 0;
}

int RemotePlayback::BackUpCtrl(int action)
{
    // Any action other than 1 does nothing and still answers 0.
    if (action != 1) return 0;
    {
        // First the file, so that the item's own end finds nothing to keep;
        // only an unfinished file goes, the items done are kept.
        std::lock_guard<std::mutex> g(m_backupLock);
        // Setting state 0 first makes frames that arrive meanwhile stop at onBackupFrame's state
        // check, so no new file opens after the removal.
        m_backupState = 0;
        removeUnfinishedLocked();
    }
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_backupCancel = true;
    }
    m_stateCv.notify_all();
    PelkRemotePlayback::WakeWaiters();
    stopDevice();
    return 0;
}

void RemotePlayback::failBackupWriteLocked()
{
    // The item's other frames have nowhere to go: it ends now, and the
    // backup with it.
    m_backupWriteFailed = true;
    // Runs under m_backupLock (from openBackupFile) and takes m_stateLock inside it, the one
    // nesting the class allows.
    m_backupState = 0;
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        // Setting the cancel flag makes waitBackupItem answer kStopRequested, and runBackup then
        // also sees m_backupWriteFailed and ends with -1.
        m_backupCancel = true;
    }
    m_stateCv.notify_all();
}

void RemotePlayback::removeUnfinishedLocked()
{
    // With no open file nothing is deleted, so a finished item's file is never removed here.
    if (!m_avi) return;
    AVI_close(m_avi);
    m_avi = nullptr;
    ConsoleLog("******remove(%s) = %d;\n", m_backupPath.c_str(), remove(m_backupPath.c_str()));
}

// The channel-count argument is dropped; user is taken as the client itself.
void RemotePlayback::cbOnRecvBackUpFrame(const uint8_t *data, int size, int type, int width, int height,
                                         const char *codec, int rate, int bits, int, int channel, uint64_t timestamp,
                                         uint32_t progress, void *user)
{
    static_cast<RemotePlayback *>(user)->onBackupFrame(data, size, type, width, height, codec, rate, bits, channel,
                                                       timestamp, progress);
}

void RemotePlayback::openBackupFile(int channel, uint64_t timestamp, int width, int height, const char *codec)
{
    // The texts come from the request: each is one path component; the
    // operator's folder is used as given.
    char name[kFolderSize];
    // Example: uid cam, channel 0, name part T2_ST10-30-00, timestamp 500 and record id 7 give
    // [cam_01]_T2_ST10-30-00(500)_7.avi. snprintf cuts the name at 255 characters.
    snprintf(name, sizeof name, "[%s_%02d]_%s(%llu)_%d.avi", SafePathComponent(m_uid).c_str(), channel + 1,
             SafePathComponent(m_namePart).c_str(), (unsigned long long)timestamp, m_recordId);
    std::string folder = m_backupFolder;
    m_backupPath = folder + "/" + name;
    CMS_LOG_INFO("_______________backup:ch=%d, file=%s\n", channel, m_backupPath.c_str());
    // The folder is checked again, because it may have disappeared since BackUpEx checked it.
    if (access(folder.c_str(), F_OK) != 0 && CreatDir(folder.c_str()) != 0) {
        CMS_LOG_ERROR("CreatDirBU error");
        failBackupWriteLocked();
        return;
    }
    // Any existing file of the same name is deleted before a new one is opened.
    unlink(m_backupPath.c_str());
    m_avi = AVI_open_output_file(m_backupPath.c_str());
    if (!m_avi) {
        CMS_LOG_ERROR("backup file %s cannot be written", m_backupPath.c_str());
        failBackupWriteLocked();
        return;
    }
    // Only H264 and H265 map to a fourcc. For any other codec no video header is set, here or in
    // finishBackupItem.
    m_fourcc = nullptr;
    if (codec && strcmp(codec, "H264") == 0)
        m_fourcc = "X264";
    else if (codec && strcmp(codec, "H265") == 0)
        m_fourcc = "X265";
    if (m_fourcc) AVI_set_video(m_avi, width, height, kDefaultFps, m_fourcc);
    m_width = width;
    m_height = height;
    m_firstTs = timestamp;
}

void RemotePlayback::onBackupFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec,
                                   int rate, int bits, int channel, uint64_t timestamp, uint32_t progress)
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_lastFrame = std::chrono::steady_clock::now();
        m_gotFrame = true;
        // Type 4 is the device's end of play: it only wakes waitBackupItem and writes nothing.
        if (type == 4) {
            m_deviceEnded = true;
            m_stateCv.notify_all();
            return;
        }
    }
    std::lock_guard<std::mutex> g(m_backupLock);
    if (m_backupState != 1 || size < 0) return;  // the item is over or cancelled
    if (!m_avi) {
        if (type != 1) return;  // a file starts with a key frame
        openBackupFile(channel, timestamp, width, height, codec);
        // After a failed open, m_backupState is already 0, so later frames of this item return at
        // the state check.
        if (!m_avi) return;
    }
    const char *bytes = reinterpret_cast<const char *>(data);
    // Types 1 and 2 are written as video, with type 1 marked as a key frame.
    if (type == 1 || type == 2) {
        AVI_write_frame(m_avi, bytes, size, type == 1);
        // The rate is measured on the video frames only.
        if (m_frameCount < kRateFrames) {
            if (m_frameCount == 0) m_firstTs = timestamp;
            m_lastTs = timestamp;
            ++m_frameCount;
        }
        // Values above 100 and repeats are not queued. Only the latest value waits in
        // m_pendingProgress, so quick changes may reach the session as one.
        if ((int)progress != m_progress && progress <= 100) {
            m_progress = (int)progress;
            std::lock_guard<std::mutex> s(m_stateLock);
            m_pendingProgress = m_progress;
            m_stateCv.notify_all();
        }
    } else if (type == 0) {
        // The audio track is declared once per file, as one channel with the first audio frame's
        // rate and bits.
        if (!m_audioSet) {
            AVI_set_audio(m_avi, 1, rate, bits, kAudioFormatTag, kAudioKbps);
            m_audioSet = true;
        }
        AVI_write_audio(m_avi, bytes, size);
    } else {
        CMS_LOG_ERROR("undefined type ,please check");
    }
}
