#ifndef MIRELO_REMOTE_PLAYBACK_H
#define MIRELO_REMOTE_PLAYBACK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PelkRemotePlayback.h"
#include "PlaybackStreamSource.h"

class ConnectCancel;
class DeviceMgr;
class RecordToAVI;
struct avi_t;

// One recording of the device, as backwards play walks them (seconds).
struct VideoRecordInfo {
    int64_t start = 0;
    int64_t end = 0;
};

// The service's client for one recorded-footage request on a device: record
// search, time-range play of up to four channels into one media buffer each
// (read by the playback stream device), pause, continue, stop, the speed the
// stream device paces by, backwards play in 15-second windows, AVI recording
// of what plays, and backup of record files into AVI files with progress
// events on the message session.
//
// Lifetime: reference counted. The device manager's list holds the first
// reference; every operation and every attached stream holds its own.
//
// Threads and locks:
//  - m_opLock serialises the operations that start or end a play or a backup
//    (request threads). A backup waits for an earlier one of the client on
//    m_stateCv first (m_backupRunning), so that its request's cancel can
//    end that wait. A stop first raises m_stopRequested and wakes any
//    wait for the one-playback lock, so it never waits behind a start that
//    waits for that lock.
//  - m_stateLock guards the play status and the bookkeeping of the running
//    device play (frames seen, its end, the window of backwards play, the
//    backup's pending progress); m_stateCv wakes whoever waits on them.
//  - m_chanLock guards the channel entries and their media buffers (the
//    stream device reads under it, the frame callback writes under it).
//  - m_backupLock guards the backup's AVI file; m_recLock the recording.
// No lock is held while another is taken, except m_backupLock before
// m_stateLock. Device receive threads never wait for a player: they only
// write into the media buffers, and a stop from them does not join.
class RemotePlayback : public PlaybackStreamSource {
public:
    static constexpr int kMaxChannels = kMaxPlayChannels;
    static constexpr int kBackWindowSeconds = 15;
    static constexpr size_t kFolderSize = 256;
    // The most items one backup request may list. A record search answers
    // at most 83 records (one 1024-byte record list), so a front end's list
    // stays far below it.
    static constexpr int kMaxBackupItems = 100;

    enum PlayStatus { kSearching = 0, kPlaying = 1, kPaused = 2, kStopped = 3 };

    RemotePlayback();

    unsigned AddRef() override;
    // The last reference deletes the client.
    unsigned Release() override;

    // Key and connection. mode 1 marks a backwards-play request; the channel
    // belongs to the key only in mode 1.
    int init(const char *devId, int channel, int recordId, int mode, DeviceMgr *owner);
    int setDeviceHostInfo(const char *host, int port, const char *uid);
    int setUserVerifyInfo(const char *user, const char *password);
    // Whether a request naming this account may use this client: always
    // before the device accepted a login, afterwards only for that account.
    bool ServesAccount(const char *user, const char *password) const;
    // True while the device has accepted this client's login.
    bool LoggedIn() const { return m_pelk.LoggedIn(); }
    // The /msgsocket session that receives backup progress (null forgets it).
    int SetWSHandleForMSG(void *session);
    // Forgets the message session when it is this one.
    void ForgetWSHandleForMSG(void *session);
    int RecordConfig(const char *folder);
    // Play mode (0 forwards, 1 backwards) and speed in per cent of the
    // recorded gaps; nothing reaches the device.
    int SetPlaySpeed(int mode, int speed);
    void SetManualAction(int action);

    bool Matches(const char *devId, int channel, int recordId, int mode) const;
    // True when dev_id is ours and the key or a played channel is `channel`.
    bool CoversChannel(const char *devId, int channel);
    const char *DevId() const { return m_devId; }
    int ChannelKey() const { return m_channel; }
    int RecordId() const { return m_recordId; }
    int Mode() const { return m_mode; }

    // Record search of the first listed channel; heap text (free()) or null.
    // The records found also feed backwards play.
    char *startSearchRecFile(const int8_t *channels, int index, int type, int64_t start, int64_t end);
    // Starts a play of the first (at most four) channels from start, forwards
    // or backwards by the play mode; ends a running one first. 0 or -1.
    int GroupPlayEx(const int8_t *channels, int count, int type, int64_t start, int64_t end);
    int GroupPause();
    int GroupContinue();
    // Ends the play (workers, device, sessions, buffers); status 3.
    int GroupStop();
    // 0 starts recording what `channel` (0-based) plays, 1 stops it.
    int RecordCtrl(int action, int channel);

    // Backs the listed record files up into AVI files in folder, one after
    // the other, on the calling thread. 0 when every item ran, -1 when an
    // item could not start or its file could not be written, the device was
    // lost, the backup was cancelled, the folder cannot be written, or the
    // list is empty, longer than kMaxBackupItems or not a list of items.
    // A backup of this client that runs already is waited for. `cancel`
    // (may be null) ends that wait, or this backup as BackUpCtrl (1) does.
    int BackUpEx(const char *folder, const char *files, ConnectCancel *cancel = nullptr);
    // Action 1 cancels the running backup and removes its unfinished file.
    int BackUpCtrl(int action);

    // PlaybackStreamSource.
    int getPlayStatus() override;
    int getManualAction() override { return m_manualAction.load(); }
    int getPlayMode() override { return m_playMode.load(); }
    int getPlaySpeed() override { return m_speed.load(); }
    PlaybackChannel *lockChannel(int deviceChannel) override;
    void unlockChannel(PlaybackChannel *channel) override;

    // The reference a running group play holds: taking it answers true when
    // the client held none (the caller's reference becomes it); giving it
    // answers true when one was held (the caller releases it).
    bool TakePlayReference();
    bool GivePlayReference();

    // Frame callbacks of the device side (receive threads).
    static void cbOnRecvRecFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec,
                                 int rate, int bits, int channels, int channel, uint64_t timestamp, uint32_t progress,
                                 void *user);
    static void cbOnRecvBackUpFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec,
                                    int rate, int bits, int channels, int channel, uint64_t timestamp,
                                    uint32_t progress, void *user);

    // Backwards play: the windows, from the end of [start, end] towards its
    // start, that cover the records (or the whole range when there are
    // none). Exposed for tests.
    static std::vector<VideoRecordInfo> BackWindows(int64_t start, int64_t end, std::vector<VideoRecordInfo> records);

private:
    ~RemotePlayback() override;

    enum class DeviceEnd { kNone, kEnded, kLost, kIdle, kWindowFull, kStopRequested };

    // ---- play ----
    // Starts the device play of the channels with cb; status 1 on success.
    int GroupPlay(const int *channels, int count, int64_t start, PelkPlaybackFrameCB cb);
    // Resets the bookkeeping of one device play (under m_stateLock).
    void resetDevicePlayLocked();
    // Ends the running play under m_opLock: workers joined, device stopped.
    void stopPlayLocked();
    void requestStop();
    bool stopRequested();
    // Stops the device from one of its own receive threads (a viewer left).
    void stopFromDevice();
    // Stops the device play on this (request or worker) thread.
    void stopDevice();
    void clearEntries();
    void onPlayFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec, int rate,
                     int bits, int channels, int channel, uint64_t timestamp, uint32_t progress);
    static void onDeviceStopped(void *user);
    // Waits until the running device play ends; idleLimit without frames
    // counts as its end (paused time does not count).
    DeviceEnd waitDevicePlay(std::chrono::milliseconds firstIdle, std::chrono::milliseconds idle);

    // ---- backwards play ----
    void backPlayLoop();
    int playWindow(int64_t start, int64_t end);
    void writeBackPlayEnd();

    // ---- backup ----
    struct BackupItem {
        int channel = 0;  // 1-based
        int type = 0;
        std::string startText;
        int64_t start = 0;
        int64_t end = 0;
    };
    static bool parseBackupItems(const char *files, std::vector<BackupItem> &items);
    // The items one after the other, under m_opLock; 0 or -1 (BackUpEx).
    int runBackup(const char *folder, const std::vector<BackupItem> &items);
    DeviceEnd waitBackupItem();
    void finishBackupItem(DeviceEnd how);
    void onBackupFrame(const uint8_t *data, int size, int type, int width, int height, const char *codec, int rate,
                       int bits, int channel, uint64_t timestamp, uint32_t progress);
    void openBackupFile(int channel, uint64_t timestamp, int width, int height, const char *codec);
    // Closes and deletes the file of an unfinished item (under m_backupLock).
    void removeUnfinishedLocked();
    // An item's file cannot be written: the item and the backup end (under
    // m_backupLock).
    void failBackupWriteLocked();
    void sendProgress(int progress);

    std::atomic<unsigned> m_refs{1};
    bool m_playReference = false;  // under m_stateLock
    PelkRemotePlayback m_pelk;

    // Key and connection, written before the client is shared.
    char m_devId[64] = {};
    char m_host[64] = {};
    char m_uid[64] = {};
    char m_user[64] = {};
    char m_password[64] = {};
    int m_port = 0;
    int m_mode = 0;
    int m_channel = 0;
    int m_recordId = 0;
    DeviceMgr *m_owner = nullptr;

    std::mutex m_opLock;

    // Play request (under m_opLock).
    int m_channelCount = 0;
    int m_channels[kMaxChannels] = {};
    int m_recordType = 0;
    int64_t m_start = 0;
    int64_t m_end = 0;
    std::atomic<int64_t> m_windowEnd{0};
    std::thread m_backThread;

    std::mutex m_listLock;
    std::vector<VideoRecordInfo> m_records;

    // Play state.
    std::mutex m_stateLock;
    std::condition_variable m_stateCv;
    int m_playStatus = kStopped;
    std::atomic<int> m_manualAction{0};
    std::atomic<int> m_playMode{0};
    std::atomic<int> m_speed{100};
    bool m_stopRequested = false;
    // The running device play.
    bool m_ownStop = false;        // we asked the device to stop
    bool m_deviceEnded = false;    // it sent its end of play
    bool m_deviceStopped = false;  // the device side has stopped
    bool m_gotFrame = false;
    std::chrono::steady_clock::time_point m_lastFrame;
    // The window of backwards play being played.
    struct Window {
        bool active = false;
        bool haveFirst = false;
        bool full = false;
        uint64_t first = 0;
        int64_t limitMs = 0;
    } m_window;
    bool m_walkRunning = false;
    bool m_walkPlayed = false;
    bool m_logNextFrame = true;
    // Backup.
    bool m_backupCancel = false;
    bool m_backupRunning = false;                  // a BackUpEx holds the backup
    const ConnectCancel *m_backupOwner = nullptr;  // the cancel of the one running (may be null)
    int m_pendingProgress = -1;

    // Channel entries.
    std::mutex m_chanLock;
    PlaybackChannel m_entries[kMaxChannels];
    int m_entryCount = 0;

    // Message session and its connection's generation.
    std::mutex m_msgLock;
    void *m_msgSession = nullptr;
    uint64_t m_msgGeneration = 0;

    // Backup file (under m_backupLock).
    std::mutex m_backupLock;
    avi_t *m_avi = nullptr;
    char m_backupFolder[kFolderSize] = {};
    std::string m_backupPath;
    bool m_audioSet = false;
    int m_backupState = 0;             // 1 while an item runs
    bool m_backupWriteFailed = false;  // an item's file could not be opened
    std::string m_namePart;
    int m_width = 0, m_height = 0;
    const char *m_fourcc = nullptr;
    uint64_t m_firstTs = 0, m_lastTs = 0;
    int m_frameCount = 0;
    int m_progress = -1;  // the last progress sent
    int m_itemIndex = 0;
    int64_t m_itemStart = 0, m_itemEnd = 0;

    // Local recording.
    std::mutex m_recLock;
    bool m_hasRecordFolder = false;
    char m_recordFolder[kFolderSize] = {};
    RecordToAVI *m_record = nullptr;
    int m_recordChannel = -1;
};

#endif
