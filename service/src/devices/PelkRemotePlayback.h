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
#include <functional>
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
typedef void (*PelkPlaybackFrameCB)(const uint8_t *data, int length, int frameType, int width, int height,
                                    const char *codec, int rate, int sampleBits, int channels, int channel,
                                    uint64_t timestamp, uint32_t progress, void *userData);

// Called once a stop has completed (device channels closed, the
// one-playback lock given back), on whichever thread finished it.
typedef void (*PelkPlaybackStoppedCB)(void *userData);

constexpr int kPlaybackVideoBufferSize = 393216;
constexpr int kPlaybackAudioBufferSize = 1024;
// Device channels one playback plays together.
constexpr int kMaxPlayChannels = 4;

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
    // True while the device has accepted this client's login.
    bool LoggedIn() const { return m_mainAvIndex.load() >= 0; }

    // Record list of [start, end] (seconds, read as UTC calendar values) as
    // JSON heap text, freed by the caller with free(). Never null unless no
    // memory is left.
    char *startSearchRecFile(const char *text, int index, int recordType, int64_t start, int64_t end);
    // Starts the device's playback of this client's channel at `start`; 0 or
    // -1. On success the one-playback lock stays taken until the stop.
    int GroupPlay(const char *text, int, int, int64_t start, int64_t end, PelkPlaybackFrameCB callback, void *userData);
    // The same for up to kMaxPlayChannels device channels at once: one start
    // command and one stream per channel; all of them play, or none. While
    // it waits for the one-playback lock, `abandon` (when given) is asked
    // again at every wake-up (see WakeWaiters) and a true answer gives up
    // with -1.
    int GroupPlayChannels(const int *channels, int count, int64_t start, PelkPlaybackFrameCB callback, void *userData,
                          const std::function<bool()> &abandon = nullptr);
    // Wakes every caller waiting for the one-playback lock, so that they ask
    // their abandon test again.
    static void WakeWaiters();
    int GroupPause();
    int GroupContinue();
    // Stops the playback once, whichever threads call it; the stop command's
    // result, or 0 when a stop has already run or is running (a caller other
    // than the receive loops then returns once that stop is complete).
    int GroupStop();
    int getPlayStatus() const { return m_state.load(); }
    // Returns once no stop is under way (its notice told); not for a receive
    // loop of this client.
    void WaitForStop();
    // Told after every completed stop (see PelkPlaybackStoppedCB).
    void SetStoppedCallback(PelkPlaybackStoppedCB callback, void *userData);

    int SetPlaySpeed(int, int) { return -1; }
    int RecordCtrl(int) { return -1; }
    int RecordConfig(const char *) { return -1; }
    int BackUp(const char *, int, int, int64_t, int64_t) { return -1; }
    int BackUpEx(const char *, const char *) { return -1; }
    int BackUpCtrl(int) { return -1; }
    int SetWSHandleForMSG(void *) { return -1; }

    int channel() const { return m_channel; }

    // The receive loops of one played channel; each ends with GroupStop when
    // no other channel is still playing.
    static void thread_ReceiveVideo_PlayBack(PelkRemotePlayback *client, int stream);
    static void thread_ReceiveAudio_PlayBack(PelkRemotePlayback *client, int stream);

private:
    // One played device channel: its stream on the device session, the
    // progress count and its two receive loops.
    struct PlayStream {
        int channel = -1;
        std::atomic<int> av{-1};
        std::atomic<uint32_t> total{0};
        uint64_t received = 0;           // under the frame lock
        std::atomic<bool> ended{false};  // its loops leave at their next round
        int loopsRunning = 0;            // under m_stopLock
        std::thread video;
        std::thread audio;
    };

    int getAuthP2PHandle();
    int PlayCtr(uint32_t command);
    int PlayCtrLocked(uint32_t command);  // m_ctlLock held
    int TogglePause();
    int PlayCtrChannel(uint32_t command, int channel);
    // Starts the device stream of one channel into stream slot i; 0 or -1.
    int StartStream(int i, int channel, int64_t start);
    // Closes the device connection of this client and drops its entry.
    void Disconnect();
    // Step 4 of the stop, once: when a stop is under way and no loop runs.
    void FinishStopIfLast();
    // Marks the calling thread as one of this client's receive loops.
    void EnterLoop();
    // A receive loop of stream i has ended: count it out and run the stop
    // when no other channel plays.
    void LoopLeft(int stream);
    void JoinThreads();
    // Hands one frame to the callback under the frame lock.
    void Deliver(PlayStream &s, const uint8_t *data, int length, int frameType, int width, int height,
                 const char *codec, int rate, int bits, int channels, uint64_t timestamp);
    bool LoopGoesOn(const PlayStream &s) const { return !m_stopFlag && !s.ended; }

    std::atomic<int> m_state{kIdle};
    char m_uid[64] = {};
    char m_user[64] = {};
    char m_password[64] = {};
    std::atomic<int> m_channel{-1};
    // Read by pause/continue on request threads while a stop may clear them.
    std::atomic<int> m_sessionId{-1};
    std::atomic<int> m_mainAvIndex{-1};
    std::atomic<int> m_requestChannel{-1};
    PlayStream m_streams[kMaxPlayChannels];
    std::atomic<int> m_streamCount{0};
    std::atomic<bool> m_stopFlag{false};
    CMutex m_frameLock;
    PelkPlaybackFrameCB m_callback = nullptr;
    void *m_userData = nullptr;
    PelkPlaybackStoppedCB m_stoppedCallback = nullptr;
    void *m_stoppedUserData = nullptr;

    // The stop's own state: one stop per start, finished by the last of
    // the stopping thread and the receive loops.
    std::mutex m_stopLock;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
    bool m_stopWasPlaying = false;
    bool m_finishClaimed = false;
    // The stop's commands have gone out: the connection they leave on may close.
    bool m_stopSent = false;
    int m_loopsRunning = 0;
    // Taken while a play command is on its way, before m_stopLock.
    std::mutex m_ctlLock;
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
void PlaybackDeviceTime(int64_t seconds, uint16_t *year, uint8_t *month, uint8_t *day, uint8_t *hour, uint8_t *minute,
                        uint8_t *second);
// Progress percentage: 99 with a zero total, else received * 100 / total.
uint32_t PlaybackProgress(uint64_t received, uint32_t total);
// Number of entries in the playback registry (diagnostics and tests).
int PelkPlaybackDeviceCount();

#endif
