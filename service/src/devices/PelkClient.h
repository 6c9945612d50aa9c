#ifndef MIRELO_PELK_CLIENT_H
#define MIRELO_PELK_CLIENT_H

// Live device client: connects to a camera or recorder by UID, opens the AV
// channels of its streams, starts and stops the live video and audio of one
// channel and hands every frame to its owner. Clients of the same UID share
// one device connection (SPelkDev) with a use count.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CMutex.h"
#include "PelkFrameSink.h"

constexpr int kPelkMaxChannels = 64;
constexpr int kPelkFrameBufferSize = 1048576;
constexpr int kPelkAudioBufferSize = 1024;

// One stream of a device; slot i serves device channel i.
struct SPelkStreamSlot {
    int slot = -1;
    int reserved1 = 0;
    int avIndex = -1;
    int sessionChannel = -1;
    std::atomic<int> videoOn{0};  // shared by every client of this channel
    std::atomic<int> audioOn{0};
    int reserved2 = 0;
};

class ConnectCancel;
struct PelkProbe;

// Registry entry of one device, shared by all live clients of its UID.
// useCount, sessionId, sessionState, dead and the account are guarded by
// g_listPelkLock.
struct SPelkDev {
    char uid[64] = {};
    int sessionId = -1;
    int streamCount = 0;
    int useCount = 1;
    int sessionState = 0;  // 1 connected, 0 otherwise
    // The session has ended (closed, timed out, found silent): clients that
    // come later make an entry of their own instead of joining this one.
    bool dead = false;
    // The account the device accepted when the session was connected: a
    // client that joins the entry must name the same one.
    char user[64] = {};
    char password[64] = {};
    CMutex lock;  // held by a playback client that is connecting
    // The live connect: one client at a time connects the device, the others
    // wait for its outcome (guarded by connectLock).
    enum Outcome { kNone, kConnected, kFailed, kCancelled };
    std::mutex connectLock;
    std::condition_variable connectDone;
    bool connecting = false;
    unsigned attempts = 0;
    Outcome lastAttempt = kNone;
    std::shared_ptr<PelkProbe> probe;  // the question under way (g_listPelkLock)
    SPelkStreamSlot streams[kPelkMaxChannels];
};

// Connect results besides 0 (connected).
constexpr int kPelkNoSuchChannel = -1;     // the device has no stream for it
constexpr int kPelkDeviceFailed = -2;      // the device could not be reached or logged in, or a
                                           // connected device was named with another account
constexpr int kPelkConnectCancelled = -3;  // the caller gave up

class PelkClient {
public:
    explicit PelkClient(IPelkFrameSink *owner = nullptr);
    ~PelkClient();
    PelkClient(const PelkClient &) = delete;
    PelkClient &operator=(const PelkClient &) = delete;

    // -1 when uid or password is null; else 0. channel is 0-based.
    int init(const char *uid, const char *user, const char *password, int channel, IPelkFrameSink *owner);
    // Opens or shares the device connection: 0, or one of the codes above.
    // A connection is shared only with a client that names the account the
    // device accepted; another account fails as a refused login does. A
    // cancel ends every wait of the connect at once.
    int Connect(ConnectCancel *cancel = nullptr);
    // True when the shared device session answers: it acknowledges a
    // question within timeoutMs. Frames that came lately prove nothing (a
    // device killed and started again at once has forgotten the session
    // while its last frames are fresh), so the question is always asked. A
    // session that stays silent is closed (every client of it then finds it
    // ended).
    bool ProbeDevice(int timeoutMs);
    // Starts or stops the channel's live video and audio; 0 or -1.
    int liveStreamRequire(bool start);
    // Stops the stream, tells the owner and gives the device entry back; 0.
    int Close();
    // Action 0 stops the stream, 1 chooses the stream given as parameter.
    int preview_ctrl(int action, int param);
    int ptzCtrl(int action, int channel, int speed);
    int setStreamMode(int, int) { return -1; }
    int reConnect() { return -1; }

    int channel() const { return m_channel; }
    int avIndex() const { return m_avIndex; }
    int streamChannel() const { return m_streamChannel; }
    bool connected() const { return m_dev != nullptr; }
    // True while the device entry is held and its session has not been
    // reported closed or timed out. Callers serialise it with Connect/Close.
    bool sessionOpen() const;

    // The receive loops of the current start (run on the client's own threads).
    static void thread_ReceiveVideo_preview(PelkClient *client);
    static void thread_ReceiveAudio_preview(PelkClient *client);

private:
    enum { kVideo = 0, kAudio = 1 };

    // One receive thread and where it stands; guarded by m_loopLock.
    struct Loop {
        int kind = kVideo;
        std::thread thread;
        bool entered = false;   // past the wait for the previous loop of its kind
        bool ended = false;     // touches nothing of the client any more
        bool stopping = false;  // waiting for the other loops from a stop of its own
    };
    using LoopList = std::vector<std::shared_ptr<Loop>>;

    int Release();
    // Gives one use of an entry back; the last closes its channels and
    // session and deletes it.
    static int ReleaseEntry(SPelkDev *dev);
    void RunVideo(Loop *loop, unsigned int generation);
    void RunAudio(Loop *loop, unsigned int generation);
    // True while the loop of this kind and generation should go on.
    bool Live(int kind, unsigned int generation) const { return m_running && m_generation[kind] == generation; }
    // Waits until no older loop of the kind runs (they share the buffers),
    // then marks the calling thread as this client's receive thread.
    void EnterLoop(Loop *loop);
    void LeaveLoop(Loop *loop);
    // True when the frame hand-over on this thread stopped the stream.
    bool StoppedFromThisThread() const;
    // Ends the receive loops' waits for their next frame.
    void WakeLoops();
    void StartThread(int kind);
    // Waits for the given loops to end. The calling receive thread neither
    // waits for itself nor for a loop that is stopping too (that one waits
    // for it); loops that have not entered yet see their start is over and
    // end without a frame. Holds no lock of the client while waiting.
    void WaitForLoops(const LoopList &loops);
    // Every loop of the client, and the joining of the ended ones.
    LoopList AllLoops();
    void ReapEndedLoops();
    // Sends START/STOP/AUDIOSTART/AUDIOSTOP; logs failText with the code.
    int SendStreamCommand(unsigned int type, const char *failText);
    // 0 once the device answered the stream choice, negative otherwise.
    int AwaitStreamChoiceAnswer();
    // The connect of the device session and its AV channels, by the client
    // whose turn it is; 0 or a code.
    int ConnectDevice(SPelkDev *dev, ConnectCancel *cancel);

    SPelkDev *m_dev = nullptr;
    char *m_frameBuffer = nullptr;
    char m_uid[64] = {};
    char m_user[64] = {};
    char m_password[64] = {};
    int m_channel = -1;
    int m_avIndex = -1;
    int m_streamChannel = -1;
    int m_streamChoice = 1;
    IPelkFrameSink *m_owner = nullptr;
    std::atomic<bool> m_running{false};
    // Bumped by each thread start and each stop: a loop of an older start
    // ends even when a newer start has set the running flag again.
    std::atomic<unsigned int> m_generation[2] = {{0}, {0}};
    // Serialises the start and stop sequences (commands, stream flags,
    // generations). Never held while waiting for a receive thread.
    std::mutex m_controlLock;
    std::mutex m_loopLock;  // guards m_loops and the Loop records
    std::condition_variable m_loopChanged;
    LoopList m_loops;
};

// Registered for every connected device session: marks its entry closed.
void onSessionStatusCB(int sid, int code);
// Number of channels of a device, or -1. A connected device answers from
// its entry only for the account it accepted.
int GetDeviceChannels(const char *uid, const char *user, const char *password);
// JSON text of the devices found on the local network; the caller frees it
// with free(). Null only when no memory is left.
char *searchPelkLanDev();

// Registry look-ups for diagnostics and tests: the use count of a UID's
// entry (-1 when there is none) and the number of entries.
int PelkDeviceUseCount(const char *uid);
int PelkDeviceCount();

#endif
