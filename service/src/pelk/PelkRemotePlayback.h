#ifndef MIRELO_PELK_REMOTE_PLAYBACK_H
#define MIRELO_PELK_REMOTE_PLAYBACK_H

// Playback device client: lists the recordings of one device channel, plays
// them from a time, pauses, continues and stops the device's playback, and
// hands every played frame with its progress to the owner's frame callback.
// One search, playback or backup runs in the whole service at a time
// (g_OnlyOneLock); a playback holds it from GroupPlay until its stop, which
// any thread may run.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "BinarySemaphore.h"
#include "CMutex.h"
#include "List.h"
#include "PelkClient.h"

// One played frame, on a receive thread. frameType: 0 audio, 1 key video
// frame, 2 other video frame, 4 end of play. Video passes sampleBits 0 and
// channels 0; audio passes width 0 and height 0; rate is the frame rate or
// the samples per second. timestamp is the device's 32-bit stamp; progress a
// percentage of the playback answer's total. The payload is valid only
// during the call. The callback may call GroupStop.
typedef void (*PelkPlaybackFrameCB)(const uint8_t *data, int length, int frameType, int width,
                                    int height, const char *codec, int rate, int sampleBits,
                                    int channels, int channel, uint64_t timestamp,
                                    uint32_t progress, void *userData);

constexpr int kPlaybackVideoBufferSize = 393216;
constexpr int kPlaybackAudioBufferSize = 1024;

class PelkRemotePlayback {
public:
    enum State { kIdle = 0, kPlaying = 1, kStopped = 3 };

    PelkRemotePlayback();
    ~PelkRemotePlayback();
    PelkRemotePlayback(const PelkRemotePlayback &) = delete;
    PelkRemotePlayback &operator=(const PelkRemotePlayback &) = delete;

    int init(const char *text, int channel, int, int);
    int setDeviceHostInfo(const char *host, int port, const char *uid);
    int setUserVerifyInfo(const char *user, const char *password);

    // Record list of [start, end] (seconds, read as UTC calendar values) as
    // JSON heap text, freed by the caller with free(). Never null unless no
    // memory is left.
    char *startSearchRecFile(const char *text, int index, int recordType, int64_t start,
                             int64_t end);
    // Starts the device's playback at `start`; 0 or -1. On success the
    // one-playback lock stays taken until the stop.
    int GroupPlay(const char *text, int, int, int64_t start, int64_t end,
                  PelkPlaybackFrameCB callback, void *userData);
    int GroupPause();
    int GroupContinue();
    // Stops the playback once, whichever threads call it; the stop command's
    // result, or 0 when a stop has already run or is running.
    int GroupStop();
    int getPlayStatus() const { return m_state.load(); }

    int SetPlaySpeed(int, int) { return -1; }
    int RecordCtrl(int) { return -1; }
    int RecordComfig(const char *) { return -1; }
    int BackUp(const char *, int, int, int64_t, int64_t) { return -1; }
    int BackUpEx(const char *, const char *) { return -1; }
    int BackUpCtrl(int) { return -1; }
    int SetWSHandleForMSG(void *) { return -1; }

    int channel() const { return m_channel; }

    // The receive loops; each ends with GroupStop.
    static void thread_ReceiveVideo_PlayBack(PelkRemotePlayback *client);
    static void thread_ReceiveAudio_PlayBack(PelkRemotePlayback *client);

private:
    int getAuthP2PHandle();
    int PlayCtr(uint32_t command);
    // Closes the device connection of this client and drops its entry.
    void Disconnect();
    // Step 4 of the stop, once: when a stop is under way and no loop runs.
    void FinishStopIfLast();
    // Marks the calling thread as one of this client's receive loops.
    void EnterLoop();
    // A receive loop has ended: count it out and run the stop.
    void LoopLeft();
    void JoinThreads();
    // Hands one frame to the callback under the frame lock.
    void Deliver(const uint8_t *data, int length, int frameType, int width, int height,
                 const char *codec, int rate, int bits, int channels, uint64_t timestamp);

    std::atomic<int> m_state{kIdle};
    char m_uid[64] = {};
    char m_user[64] = {};
    char m_password[64] = {};
    int m_channel = -1;
    // Read by pause/continue on request threads while a stop may clear them.
    std::atomic<int> m_sessionId{-1};
    std::atomic<int> m_mainAvIndex{-1};
    int m_requestChannel = -1;
    std::atomic<int> m_playAvIndex{-1};
    std::atomic<uint32_t> m_total{0};
    uint64_t m_received = 0;  // under the frame lock
    std::atomic<bool> m_stopFlag{false};
    CMutex m_frameLock;
    std::thread m_videoThread;
    std::thread m_audioThread;
    PelkPlaybackFrameCB m_callback = nullptr;
    void *m_userData = nullptr;

    // The stop's own state: one stop per start, finished by the last of
    // the stopping thread and the receive loops.
    std::mutex m_stopLock;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
    bool m_stopWasPlaying = false;
    bool m_finishClaimed = false;
    int m_loopsRunning = 0;
};

// The playback registry: entries by UID, without use counts.
extern List<SPelkDev *> g_listPelkDevsPB;
extern CMutex g_listPelkPBLock;
// One device search, playback or backup at a time.
extern BinarySemaphore g_OnlyOneLock;

void onPlayBackSessionStatusCB(int sid, int code);
unsigned int GetTickCount();

// Calendar values sent to the device for a time in seconds (local breakdown
// of seconds minus the zone's current offset east of UTC).
void PlaybackDeviceTime(int64_t seconds, uint16_t *year, uint8_t *month, uint8_t *day,
                        uint8_t *hour, uint8_t *minute, uint8_t *second);
// Progress percentage: 99 with a zero total, else received * 100 / total.
uint32_t PlaybackProgress(uint64_t received, uint32_t total);
// Number of entries in the playback registry (diagnostics and tests).
int PelkPlaybackDeviceCount();

#endif
