// Live device client: the shared device registry, connect and release, and
// the stream start and stop sequences.

#include "PelkClient.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "IOCtrlMessages.h"
#include "kestrix.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"

// One entry per device UID, shared by every client in the process. g_listPelkLock guards the list
// and each entry's useCount, sessionId, sessionState and streamCount. An entry's own lock
// serializes the connect that fills its stream slots.
List<SPelkDev *> g_listPelkDevices;
CMutex g_listPelkLock;

namespace {

// Guards the one-time set-up. Kept apart from g_listPelkLock so that lock is
// never held across a library call.
std::mutex g_pelkInitLock;
// Read and written only under g_pelkInitLock, so concurrent first clients set the library up once.
bool PELKInited = false;

// The client whose receive loop runs on this thread, that loop's record,
// whether its frame hand-over stopped the stream, and whether it deleted the
// client (the loop's tail then leaves the client alone).
thread_local const PelkClient *tl_receiver = nullptr;
// Held as void* and cast back to Loop* only where tl_receiver matches the client asking, so
// another client's loop record is never used.
thread_local void *tl_loop = nullptr;
thread_local bool tl_stoppedHere = false;
thread_local bool tl_clientGone = false;

// Keeps at most 63 characters and always terminates; a null source gives an empty string.
void CopyText(char (&dst)[64], const char *src)
{
    snprintf(dst, sizeof(dst), "%s", src ? src : "");
}

}  // namespace

// Longer text is cut at 1023 characters. stdout is flushed after each line, so the log appears at
// once even when output is buffered.
void PelkLog(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    printf("%s\n", line);
    fflush(stdout);
}

// Later calls only answer true. A result of 0 or -3 from initialize counts as success. Any other
// result leaves the flag clear, so the next call tries the whole set-up again.
bool PelkEnsureLibrary()
{
    std::lock_guard<std::mutex> guard(g_pelkInitLock);
    if (PELKInited)
        return true;
    const PelkDeviceApi &api = PelkApi();
    int ret = api.initialize();
    if (ret != 0 && ret != -3) {
        PelkLog("ZOLT_Initialize2 ERROR...!!");
        return false;
    }
    // The AV layer gets kPelkMaxChannels, the same bound that Connect checks a client's channel
    // against.
    api.avInitialize(kPelkMaxChannels);
    api.setupTimeouts(20000, 20000, 60);
    PELKInited = true;
    return true;
}

bool PelkConnectLeftSlotReserved(int code)
{
    // UID invalid, not initialised, session id invalid: answered before the
    // connect took the slot over, so the reservation is still ours to free.
    return code == ZOLT_ER_UID_INVALID || code == ZOLT_ER_NOT_INITIALIZED ||
           code == ZOLT_ER_SESSION_ID_INVALID;
}

// The address and mode line is logged only for a mode of 0..2, the indexes of kModes. The version
// line follows whenever the session check succeeds.
void PelkLogSessionMode(int sid, const char *uid)
{
    PelkSessionView view;
    if (PelkApi().sessionCheck(sid, &view) < 0)
        return;
    static const char *const kModes[] = {"P2P", "RLY", "LAN"};
    if (view.mode >= 0 && view.mode <= 2)
        PelkLog("Device is from %s:%d[%s] Mode=%s", view.remoteIp, view.remotePort, uid,
                kModes[view.mode]);
    PelkLog("Device info VER[%X] NAT[%d]", view.version, view.natType);
}

// Registered by Connect through sessionWatch. It marks every entry of that session as closed
// (state 0), which sessionOpen then reports. The status code is only logged.
void onSessionStatusCB(int sid, int code)
{
    PelkLog("onSessionStatusCB:%d, %d!", sid, code);
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        SPelkDev *dev = g_listPelkDevices.at(i);
        if (dev && dev->sessionId == sid)
            dev->sessionState = 0;
    }
    g_listPelkLock.Unlock();
}

// Answers -1 for a null or unregistered UID. When several entries match, the last one wins, though
// Connect keeps one entry per UID.
int PelkDeviceUseCount(const char *uid)
{
    int count = -1;
    g_listPelkLock.Lock();
    for (int i = 0; uid && i < g_listPelkDevices.length(); ++i) {
        SPelkDev *dev = g_listPelkDevices.at(i);
        if (strcmp(dev->uid, uid) == 0)
            count = dev->useCount;
    }
    g_listPelkLock.Unlock();
    return count;
}

int PelkDeviceCount()
{
    g_listPelkLock.Lock();
    int n = g_listPelkDevices.length();
    g_listPelkLock.Unlock();
    return n;
}

// Makes sure the library is set up before any device call. The frame buffer allocated here lives
// until the destructor.
PelkClient::PelkClient(IPelkFrameSink *owner) : m_owner(owner)
{
    PelkEnsureLibrary();
    m_frameBuffer = new char[kPelkFrameBufferSize];
}

// Clearing the running flag and bumping both generations marks every loop stale. The wake below
// then ends their frame waits.
PelkClient::~PelkClient()
{
    m_running = false;
    ++m_generation[kVideo];
    ++m_generation[kAudio];
    Loop *self = tl_receiver == this ? static_cast<Loop *>(tl_loop) : nullptr;
    if (self) {
        // Deleted from its own receive thread: that loop touches nothing of
        // the client from here on, so a stopping loop need not wait for it.
        tl_stoppedHere = true;
        tl_clientGone = true;
        std::lock_guard<std::mutex> g(m_loopLock);
        self->ended = true;
        m_loopChanged.notify_all();
    }
    // A snapshot of the loop records. The wait and the joins use it, so m_loopLock is not held
    // while joining.
    LoopList loops = AllLoops();
    WakeLoops();
    {
        std::unique_lock<std::mutex> g(m_loopLock);
        // Waits until every loop of the snapshot has ended. The caller's own loop was marked ended
        // above, so a delete from inside a loop does not wait for itself.
        m_loopChanged.wait(g, [&] {
            for (const std::shared_ptr<Loop> &l : loops)
                if (!l->ended)
                    return false;
            return true;
        });
    }
    for (const std::shared_ptr<Loop> &l : loops) {
        if (!l->thread.joinable())
            continue;
        // A thread cannot join itself, so the caller's own receive thread is detached. It runs on
        // after the delete without touching the client.
        if (l.get() == self)
            l->thread.detach();
        else
            l->thread.join();
    }
    delete[] m_frameBuffer;
}

// Only stores the details, each cut to 63 characters. A null user becomes empty, while a null UID
// or password fails with -1. Nothing talks to the device until Connect.
int PelkClient::init(const char *uid, const char *user, const char *password, int channel,
                     IPelkFrameSink *owner)
{
    if (!uid || !password)
        return -1;
    CopyText(m_uid, uid);
    CopyText(m_user, user);
    CopyText(m_password, password);
    m_channel = channel;
    m_owner = owner;
    m_running = false;
    return 0;
}

// Joins or creates the registry entry of this UID. Under the entry's lock, only a user that sees a
// use count of 1 opens the session: it gets a session id, connects by UID, watches the status,
// opens slot 0's AV channel, and queries the supported streams to open one AV channel per further
// stream. A later user takes the slot already prepared, or fails when that slot has no AV index.
// Every failure after joining calls Release, which gives this client's use back.
int PelkClient::Connect()
{
    // The channel comes from the front end and indexes the 64 stream slots.
    if (m_channel < 0 || m_channel >= kPelkMaxChannels) {
        PelkLog("Connect refused: channel %d outside 0..%d", m_channel, kPelkMaxChannels - 1);
        return -1;
    }
    // A client connects once: an existing entry, or an empty UID, fails with -1.
    if (m_dev || !m_uid[0])
        return -1;

    SPelkDev *dev = nullptr;
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        SPelkDev *d = g_listPelkDevices.at(i);
        if (strcmp(d->uid, m_uid) == 0) {
            dev = d;
            ++dev->useCount;
            PelkLog("SPelkDev Exists[ref:%d]", dev->useCount);
            break;
        }
    }
    if (!dev) {
        dev = new SPelkDev;
        CopyText(dev->uid, m_uid);
        PelkLog("New SPelkDev");
        g_listPelkDevices.insert(-1, dev);
    }
    g_listPelkLock.Unlock();
    m_dev = dev;

    // The use count is read only after the entry lock is held, so a second user of the UID waits
    // here until the first one has filled the slots.
    dev->lock.Lock();
    g_listPelkLock.Lock();
    int useCount = dev->useCount;
    g_listPelkLock.Unlock();
    SPelkStreamSlot &mine = dev->streams[m_channel];

    // Example: the first client of a UID sees a count of 1 and connects the device. A second
    // client of channel 2 sees 2 and only copies slot 2, failing if its avIndex is negative.
    if (useCount != 1) {
        // Another client connected the device while we waited for its lock.
        if (mine.avIndex < 0) {
            dev->lock.Unlock();
            Release();
            return -1;
        }
    } else {
        const PelkDeviceApi &api = PelkApi();
        PelkLog("connecting to dev!");
        int sid = api.getSessionId();
        if (sid < 0) {
            PelkLog("ZOLT_Get_SessionID failed[%d]", sid);
            dev->lock.Unlock();
            Release();
            return -1;
        }
        int ret = api.connectByUid(m_uid, sid);
        if (ret < 0) {
            PelkLog("ZOLT_Get_Session error code [%d]", ret);
            // Only for the codes PelkConnectLeftSlotReserved lists is the reserved session id
            // closed here. For other codes the connect has taken the id over.
            if (PelkConnectLeftSlotReserved(ret))
                api.sessionClose(sid);
            dev->lock.Unlock();
            Release();
            return -1;
        }
        g_listPelkLock.Lock();
        dev->sessionId = ret;
        dev->sessionState = 1;
        g_listPelkLock.Unlock();

        api.sessionWatch(ret, onSessionStatusCB);
        PelkLogSessionMode(ret, m_uid);

        int av = api.clientStart(ret, m_user, m_password, 60, 0);
        if (av < 0) {
            PelkLog("avClientStart failed[%d]", av);
            dev->lock.Unlock();
            Release();
            return -1;
        }
        // Slot 0 always carries the AV channel opened on session channel 0.
        dev->streams[0].slot = 0;
        dev->streams[0].sessionChannel = 0;
        dev->streams[0].avIndex = av;

        uint8_t req[pelk::kEmptyRequestSize] = {};
        int sent = api.sendIOCtrl(av, pelk::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ,
                                  reinterpret_cast<const char *>(req), sizeof(req));
        if (sent < 0) {
            PelkLog("avSendIOCtrl:IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ fail[%d]", sent);
            dev->lock.Unlock();
            Release();
            return -1;
        }
        char answer[pelk::kIOCtrlAnswerBufferSize];
        unsigned int type = 0;
        int n = api.recvIOCtrl(av, &type, answer, sizeof(answer), pelk::kIOCtrlAnswerTimeoutMs);
        if (n < 1) {
            PelkLog("Recv IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP failed[%d]", n);
            dev->lock.Unlock();
            Release();
            return -1;
        }
        // When the answer has another type or does not decode, only slot 0 is prepared and
        // streamCount keeps its old value.
        pelk::SSupportStreamList list;
        if (type == pelk::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP &&
            pelk::decode(reinterpret_cast<const uint8_t *>(answer), static_cast<size_t>(n),
                         list) == 0) {
            int streams = static_cast<int>(list.streams.size());
            g_listPelkLock.Lock();
            dev->streamCount = streams;
            g_listPelkLock.Unlock();
            // Slot i, from 1 up to kPelkMaxChannels - 1, gets the channel byte of the i-th listed
            // stream. A failed start still records its negative index: a later client of that slot
            // then fails Connect, and liveStreamRequire opens a channel itself.
            for (int i = 1; i < streams && i < kPelkMaxChannels; ++i) {
                int ch = list.streams[i].channel & 0xFF;
                int avi = api.clientStart(ret, m_user, m_password, 60,
                                          static_cast<unsigned char>(ch));
                if (avi < 0)
                    PelkLog("avClientStart failed[%d, %d]", avi, ch);
                dev->streams[i].slot = i;
                dev->streams[i].sessionChannel = ch;
                dev->streams[i].avIndex = avi;
            }
        }
    }

    // m_streamChannel is the session channel the device reported for this slot. Every stream
    // command carries it.
    m_avIndex = mine.avIndex;
    m_streamChannel = mine.sessionChannel;
    dev->lock.Unlock();
    return 0;
}

// True only while the entry is marked open: Connect sets state 1 and onSessionStatusCB clears it.
bool PelkClient::sessionOpen() const
{
    if (!m_dev)
        return false;
    g_listPelkLock.Lock();
    bool open = m_dev->sessionState == 1;
    g_listPelkLock.Unlock();
    return open;
}

// Gives back this client's use of its entry. Only the release that takes the count below 1 unlinks
// the entry, stops each slot's AV channel, closes the session, deletes the entry and answers 0.
// Otherwise, or with no entry, the answer is -1. m_dev is cleared in every case, so a second call
// answers -1.
int PelkClient::Release()
{
    SPelkDev *dev = m_dev;
    m_dev = nullptr;
    if (!dev)
        return -1;
    bool found = false;
    bool removed = false;
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        if (g_listPelkDevices.at(i) != dev)
            continue;
        found = true;
        if (--dev->useCount < 1) {
            g_listPelkDevices.remove(i);
            removed = true;
        }
        break;
    }
    g_listPelkLock.Unlock();
    if (!found || !removed)
        return -1;

    // Out of the registry: nobody else can reach the entry any more.
    const PelkDeviceApi &api = PelkApi();
    for (SPelkStreamSlot &slot : dev->streams) {
        if (slot.avIndex >= 0) {
            api.clientStop(slot.avIndex);
            slot.avIndex = -1;
        }
    }
    if (dev->sessionId >= 0)
        api.sessionClose(dev->sessionId);
    api.connectStop();
    delete dev;
    return 0;
}

// Runs first on each receive thread. It records the thread's client and loop for the destructor,
// WaitForLoops and liveStreamRequire. It then waits until every earlier listed loop of the same
// kind has ended, so two loops of one kind never receive at once. The entered mark lets
// WaitForLoops start waiting for this loop.
void PelkClient::EnterLoop(Loop *loop)
{
    tl_receiver = this;
    tl_loop = loop;
    tl_stoppedHere = false;
    tl_clientGone = false;
    if (!loop)
        return;
    std::unique_lock<std::mutex> g(m_loopLock);
    m_loopChanged.wait(g, [&] {
        for (const std::shared_ptr<Loop> &l : m_loops) {
            if (l.get() == loop)
                return true;
            if (l->kind == loop->kind && !l->ended)
                return false;
        }
        return true;
    });
    loop->entered = true;
    m_loopChanged.notify_all();
}

// Marks the loop ended for the destructor and for stops. This is skipped when the client was
// deleted from this thread, since its lock and list are gone by then.
void PelkClient::LeaveLoop(Loop *loop)
{
    if (!loop || tl_clientGone)
        return;
    std::lock_guard<std::mutex> g(m_loopLock);
    loop->ended = true;
    m_loopChanged.notify_all();
}

bool PelkClient::StoppedFromThisThread() const { return tl_stoppedHere; }

// Does nothing without an AV channel, or when the library offers no wakeReaders.
void PelkClient::WakeLoops()
{
    const PelkDeviceApi &api = PelkApi();
    if (m_avIndex >= 0 && api.wakeReaders)
        api.wakeReaders(m_avIndex);
}

// Each start bumps its kind's generation and hands the new value to the loop. A later start or a
// stop bumps it again, and the loop is then stale.
void PelkClient::StartThread(int kind)
{
    // The new loop waits by itself for an older loop of its kind to end, so
    // a start never waits for a receive thread (it may run on one).
    const unsigned int generation = ++m_generation[kind];
    auto loop = std::make_shared<Loop>();
    loop->kind = kind;
    Loop *raw = loop.get();
    // The thread is created under m_loopLock after its record is listed. EnterLoop on the new
    // thread takes the same lock, so it always finds its own record.
    std::lock_guard<std::mutex> g(m_loopLock);
    m_loops.push_back(loop);
    if (kind == kVideo)
        loop->thread = std::thread([this, raw, generation] { RunVideo(raw, generation); });
    else
        loop->thread = std::thread([this, raw, generation] { RunAudio(raw, generation); });
}

// The copy holds shared pointers, so the records stay valid while a reap erases them from m_loops.
PelkClient::LoopList PelkClient::AllLoops()
{
    std::lock_guard<std::mutex> g(m_loopLock);
    return m_loops;
}

// Waits until every entered loop of the list has ended. From a receive thread, the caller's own
// loop is marked stopping and skipped. A loop that has not entered has not begun receiving and is
// not waited for.
void PelkClient::WaitForLoops(const LoopList &loops)
{
    Loop *self = tl_receiver == this ? static_cast<Loop *>(tl_loop) : nullptr;
    std::unique_lock<std::mutex> g(m_loopLock);
    if (self) {
        self->stopping = true;
        m_loopChanged.notify_all();
    }
    // Two receive threads stopping at once: the video one waits for the
    // audio one, never the other way round.
    auto mustWait = [&](const Loop &l) {
        if (&l == self || l.ended || !l.entered)
            return false;
        // A stopping loop of a lower kind than the caller's is skipped. Of two loops stopping each
        // other, only the higher kind skips the other, so neither waits forever.
        return !(self && l.stopping && l.kind < self->kind);
    };
    m_loopChanged.wait(g, [&] {
        for (const std::shared_ptr<Loop> &l : loops)
            if (mustWait(*l))
                return false;
        return true;
    });
}

// Ended loops are taken out under the lock and joined outside it, so a join never holds
// m_loopLock.
void PelkClient::ReapEndedLoops()
{
    LoopList ended;
    {
        std::lock_guard<std::mutex> g(m_loopLock);
        for (auto it = m_loops.begin(); it != m_loops.end();) {
            if ((*it)->ended) {
                ended.push_back(*it);
                it = m_loops.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Past their last use of the client: the joins end at once.
    for (const std::shared_ptr<Loop> &l : ended)
        if (l->thread.joinable())
            l->thread.join();
}

// failText is a printf format that takes the return code. The answer is the library's send result.
int PelkClient::SendStreamCommand(unsigned int type, const char *failText)
{
    pelk::SStreamCommand cmd;
    cmd.channel = static_cast<uint32_t>(m_streamChannel);
    uint8_t payload[pelk::kStreamCommandSize];
    pelk::encode(payload, sizeof(payload), cmd);
    int ret = PelkApi().sendIOCtrl(m_avIndex, type, reinterpret_cast<const char *>(payload),
                                   sizeof(payload));
    if (ret < 0)
        PelkLog(failText, ret);
    return ret;
}

void PelkClient::AwaitStreamChoiceAnswer()
{
    // Only the device's answer to this request ends the wait: an unrelated
    // message taken here would leave the real answer queued for the next
    // request. The answer's content is not used.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(pelk::kIOCtrlAnswerTimeoutMs);
    char answer[pelk::kIOCtrlAnswerBufferSize];
    for (;;) {
        // The time left shrinks with each skipped message, so unrelated traffic cannot stretch the
        // wait past kIOCtrlAnswerTimeoutMs.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        unsigned int type = 0;
        int n = PelkApi().recvIOCtrl(m_avIndex, &type, answer, sizeof(answer),
                                     static_cast<unsigned int>(left.count()));
        // A receive error or timeout ends the wait quietly; the caller carries on either way.
        if (n < 0)
            return;
        if (type == pelk::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP)
            return;
        PelkLog("skipped IO-control 0x%X while waiting for the stream choice answer", type);
    }
}

// A start opens the slot's AV channel if it has none and clears its local buffer. If video is off,
// it sends stream choice 1 and starts video; if audio is off, it starts audio; each gets its
// receive thread. A stop sends audio and video stop for those on, marks all loops stale, wakes
// them and waits for them. The on flags sit in the entry's shared slot. m_controlLock serializes
// starts and stops and is dropped before any wait or reap, as a receive thread may call in.
int PelkClient::liveStreamRequire(bool start)
{
    SPelkDev *dev = m_dev;
    if (m_streamChannel < 0 || !dev)
        return -1;
    std::unique_lock<std::mutex> control(m_controlLock);
    const PelkDeviceApi &api = PelkApi();
    SPelkStreamSlot &slot = dev->streams[m_channel];

    if (start) {
        if (m_avIndex < 0) {
            int av = api.clientStart(dev->sessionId, m_user, m_password, 60,
                                     static_cast<unsigned char>(m_streamChannel & 0xFF));
            if (av < 0) {
                PelkLog("avClientStart failed[%d, %d]", av, m_streamChannel);
                return -1;
            }
            m_avIndex = av;
            // Recorded in the shared slot too, so the entry's last Release stops this channel.
            slot.avIndex = av;
        }
        api.cleanLocalBuf(m_avIndex);

        if (!slot.videoOn) {
            pelk::SStreamChoice choice;
            choice.channel = static_cast<uint8_t>(m_streamChannel);
            choice.choice = 1;
            uint8_t payload[pelk::kStreamChoiceSize];
            pelk::encode(payload, sizeof(payload), choice);
            int ret = api.sendIOCtrl(m_avIndex, pelk::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ,
                                     reinterpret_cast<const char *>(payload), sizeof(payload));
            if (ret < 0) {
                PelkLog("send IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]", ret);
                return -1;
            }
            AwaitStreamChoiceAnswer();
            PelkLog("===============ioMsg.channel = %d, %d", choice.channel, choice.choice);

            if (SendStreamCommand(pelk::IOTYPE_USER_IPCAM_START,
                                  "send IOTYPE_USER_IPCAM_START failed[%d]") < 0)
                return -1;
            m_running = true;
            StartThread(kVideo);
            slot.videoOn = 1;
        }
        if (!slot.audioOn) {
            if (SendStreamCommand(pelk::IOTYPE_USER_IPCAM_AUDIOSTART,
                                  "send IOTYPE_USER_IPCAM_AUDIOSTART failed[%d]") < 0)
                return -1;
            m_running = true;
            StartThread(kAudio);
            slot.audioOn = 1;
        }
        // Dropped before reaping, so joining ended loops does not hold up another start or stop.
        control.unlock();
        ReapEndedLoops();
        return 0;
    }

    if (slot.audioOn) {
        SendStreamCommand(pelk::IOTYPE_USER_IPCAM_AUDIOSTOP,
                          "avSendIOCtrl:IOTYPE_USER_IPCAM_AUDIOSTOP fail[%d]");
        slot.audioOn = 0;
    }
    if (slot.videoOn) {
        SendStreamCommand(pelk::IOTYPE_USER_IPCAM_STOP,
                          "avSendIOCtrl:IOTYPE_USER_IPCAM_STOP fail[%d]");
        slot.videoOn = 0;
    }
    // A stop from inside a frame hand-over: that loop ends right after the
    // stop returns, whatever a later start does with the running flag. The
    // loops of this start end on their stale generation even when a later
    // start sets the running flag again before they look.
    if (tl_receiver == this)
        tl_stoppedHere = true;
    m_running = false;
    ++m_generation[kVideo];
    ++m_generation[kAudio];
    LoopList loops = AllLoops();
    control.unlock();
    // The loops wait for their next frame; the wake ends those waits, so the
    // stop returns as soon as each loop has left (no fixed pause for them to
    // notice the flag).
    WakeLoops();
    WaitForLoops(loops);
    ReapEndedLoops();
    return 0;
}

// Stops the stream, then marks and waits for the loops once more. This also covers a stop that
// answered -1 early for want of an entry or stream channel. It then closes the owner's WebSocket
// and gives back the device entry.
int PelkClient::Close()
{
    liveStreamRequire(false);
    LoopList loops;
    {
        std::lock_guard<std::mutex> control(m_controlLock);
        m_running = false;
        ++m_generation[kVideo];
        ++m_generation[kAudio];
        loops = AllLoops();
    }
    WakeLoops();
    WaitForLoops(loops);
    ReapEndedLoops();
    if (m_owner)
        m_owner->closeWebSocket();
    Release();
    return 0;
}

// Action 0 stops the stream. Action 1 stores the choice, sends it, and takes one IO-control
// message back within kIOCtrlAnswerTimeoutMs; only a send or receive error fails. Any other action
// answers 0.
int PelkClient::preview_ctrl(int action, int param)
{
    if (action == 0)
        return liveStreamRequire(false);
    if (action != 1)
        return 0;
    m_streamChoice = param;
    pelk::SStreamChoice choice;
    choice.channel = static_cast<uint8_t>(m_streamChannel);
    choice.choice = pelk::StreamChoiceByte(param);
    uint8_t payload[pelk::kStreamChoiceSize];
    pelk::encode(payload, sizeof(payload), choice);
    const PelkDeviceApi &api = PelkApi();
    int ret = api.sendIOCtrl(m_avIndex, pelk::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ,
                             reinterpret_cast<const char *>(payload), sizeof(payload));
    if (ret < 0) {
        PelkLog("send IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]", ret);
        return -1;
    }
    char answer[pelk::kStreamChoiceAnswerBufferSize];
    unsigned int type = 0;
    ret = api.recvIOCtrl(m_avIndex, &type, answer, sizeof(answer), pelk::kIOCtrlAnswerTimeoutMs);
    if (ret < 0) {
        PelkLog("Recv IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]", ret);
        return -1;
    }
    return 0;
}

// Needs an open AV channel. The front end's action is mapped to the device's PTZ code; speed and
// channel are narrowed to one byte each, so 256 becomes 0.
int PelkClient::ptzCtrl(int action, int channel, int speed)
{
    if (m_avIndex < 0) {
        PelkLog("ptzCtrl failed[%d < 0]", m_avIndex);
        return -1;
    }
    pelk::SPtzCommand cmd;
    cmd.code = pelk::PtzActionToCode(action);
    cmd.speed = static_cast<uint8_t>(speed);
    cmd.channel = static_cast<uint8_t>(channel);
    uint8_t payload[pelk::kPtzCommandSize];
    pelk::encode(payload, sizeof(payload), cmd);
    int ret = PelkApi().sendIOCtrl(m_avIndex, pelk::IOTYPE_USER_IPCAM_PTZ_COMMAND,
                                   reinterpret_cast<const char *>(payload), sizeof(payload));
    if (ret < 0) {
        PelkLog("avSendIOCtrl:IOTYPE_USER_IPCAM_PTZ_COMMAND fail[%d]", ret);
        return -1;
    }
    return 0;
}
