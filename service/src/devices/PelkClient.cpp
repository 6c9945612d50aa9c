// Live device client: the shared device registry, connect and release, and
// the stream start and stop sequences.

#include "PelkClient.h"

#include <pthread.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "AccountMatch.h"
#include "avapi.h"
#include "ConnectCancel.h"
#include "IOCtrlMessages.h"
#include "kestrix.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"
#include "CLog.h"

List<SPelkDev *> g_listPelkDevices;
CMutex g_listPelkLock;

namespace {

// Guards the one-time set-up. Kept apart from g_listPelkLock so that lock is
// never held across a library call.
std::mutex g_pelkInitLock;
bool PELKInited = false;

// The client whose receive loop runs on this thread, that loop's record,
// whether its frame hand-over stopped the stream, and whether it deleted the
// client (the loop's tail then leaves the client alone).
thread_local const PelkClient *tl_receiver = nullptr;
thread_local void *tl_loop = nullptr;
thread_local bool tl_stoppedHere = false;
thread_local bool tl_clientGone = false;

// Waits that a cancel must end are cut into waits of this length.
constexpr long long kCancelSliceMs = 200;

void CopyText(char (&dst)[64], const char *src) { snprintf(dst, sizeof(dst), "%s", src ? src : ""); }

}  // namespace

long long PelkNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool PelkEnsureLibrary()
{
    std::lock_guard<std::mutex> guard(g_pelkInitLock);
    if (PELKInited) return true;
    const PelkDeviceApi &api = PelkApi();
    int ret = api.initialize();
    if (ret != 0 && ret != -3) {
        ConsoleLog("ZOLT_Initialize2 ERROR...!!\n");
        return false;
    }
    api.avInitialize(kPelkMaxChannels);
    api.setupTimeouts(20000, 20000, 60);
    PELKInited = true;
    return true;
}

bool PelkConnectLeftSlotReserved(int code)
{
    // UID invalid, not initialised, session id invalid: answered before the
    // connect took the slot over, so the reservation is still ours to free.
    return code == ZOLT_ER_UID_INVALID || code == ZOLT_ER_NOT_INITIALIZED || code == ZOLT_ER_SESSION_ID_INVALID;
}

void PelkLogSessionMode(int sid, const char *uid)
{
    PelkSessionView view;
    if (PelkApi().sessionCheck(sid, &view) < 0) return;
    static const char *const kModes[] = {"P2P", "RLY", "LAN"};
    if (view.mode >= 0 && view.mode <= 2)
        ConsoleLog("Device is from %s:%d[%s] Mode=%s\n", view.remoteIp, view.remotePort, uid, kModes[view.mode]);
    ConsoleLog("Device info VER[%X] NAT[%d]\n", view.version, view.natType);
}

void onSessionStatusCB(int sid, int code)
{
    ConsoleLog("onSessionStatusCB:%d, %d!\n", sid, code);
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        SPelkDev *dev = g_listPelkDevices.at(i);
        if (dev && dev->sessionId == sid) {
            dev->sessionState = 0;
            dev->dead = true;
        }
    }
    g_listPelkLock.Unlock();
}

int PelkDeviceUseCount(const char *uid)
{
    int count = -1;
    g_listPelkLock.Lock();
    for (int i = 0; uid && i < g_listPelkDevices.length(); ++i) {
        SPelkDev *dev = g_listPelkDevices.at(i);
        if (strcmp(dev->uid, uid) == 0) count = dev->useCount;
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

PelkClient::PelkClient(IPelkFrameSink *owner) : m_owner(owner)
{
    PelkEnsureLibrary();
    m_frameBuffer = new char[kPelkFrameBufferSize];
}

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
    LoopList loops = AllLoops();
    WakeLoops();
    {
        std::unique_lock<std::mutex> g(m_loopLock);
        m_loopChanged.wait(g, [&] {
            for (const std::shared_ptr<Loop> &l : loops)
                if (!l->ended) return false;
            return true;
        });
    }
    for (const std::shared_ptr<Loop> &l : loops) {
        if (!l->thread.joinable()) continue;
        if (l.get() == self)
            l->thread.detach();
        else
            l->thread.join();
    }
    delete[] m_frameBuffer;
}

int PelkClient::init(const char *uid, const char *user, const char *password, int channel, IPelkFrameSink *owner)
{
    if (!uid || !password) return -1;
    CopyText(m_uid, uid);
    CopyText(m_user, user);
    CopyText(m_password, password);
    m_channel = channel;
    m_owner = owner;
    m_running = false;
    return 0;
}

int PelkClient::Connect(ConnectCancel *cancel)
{
    // The channel comes from the front end and indexes the 64 stream slots.
    if (m_channel < 0 || m_channel >= kPelkMaxChannels) {
        ConsoleLog("Connect refused: channel %d outside 0..%d\n", m_channel, kPelkMaxChannels - 1);
        return kPelkNoSuchChannel;
    }
    if (m_dev || !m_uid[0]) return kPelkNoSuchChannel;

    SPelkDev *dev = nullptr;
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        SPelkDev *d = g_listPelkDevices.at(i);
        if (strcmp(d->uid, m_uid) == 0 && !d->dead) {
            dev = d;
            ++dev->useCount;
            ConsoleLog("SPelkDev Exists[ref:%d]\n", dev->useCount);
            break;
        }
    }
    if (!dev) {
        dev = new SPelkDev;
        CopyText(dev->uid, m_uid);
        ConsoleLog("New SPelkDev\n");
        g_listPelkDevices.insert(-1, dev);
    }
    m_dev = dev;
    g_listPelkLock.Unlock();

    // One client connects the device at a time; one that waited for another's
    // attempt shares its failure instead of trying again at once (a channel
    // list of an absent device costs one connect time, not one per channel).
    // A cancelled attempt is no failure of the device: the next one tries.
    bool connector = false;
    int result = 0;
    {
        ConnectCancel::Hook wake(cancel, [dev] {
            std::lock_guard<std::mutex> g(dev->connectLock);
            dev->connectDone.notify_all();
        });
        std::unique_lock<std::mutex> turn(dev->connectLock);
        const unsigned seen = dev->attempts;
        dev->connectDone.wait(turn, [&] { return !dev->connecting || IsCancelled(cancel); });
        g_listPelkLock.Lock();
        const bool open = dev->sessionState == 1 && !dev->dead;
        g_listPelkLock.Unlock();
        if (IsCancelled(cancel))
            result = kPelkConnectCancelled;
        else if (open)
            result = 0;
        else if (dev->attempts != seen && dev->lastAttempt == SPelkDev::kFailed)
            result = kPelkDeviceFailed;
        else if (dev->dead)
            result = kPelkDeviceFailed;
        else
            connector = dev->connecting = true;
    }
    if (connector) {
        result = ConnectDevice(dev, cancel);
        std::lock_guard<std::mutex> g(dev->connectLock);
        dev->connecting = false;
        ++dev->attempts;
        dev->lastAttempt = result == 0                       ? SPelkDev::kConnected
                           : result == kPelkConnectCancelled ? SPelkDev::kCancelled
                                                             : SPelkDev::kFailed;
        dev->connectDone.notify_all();
    }
    if (result == 0 && !connector) {
        // Sharing the session of another client: only with the account the
        // device accepted for it.
        g_listPelkLock.Lock();
        const bool same = SameAccount(m_user, m_password, dev->user, dev->password);
        g_listPelkLock.Unlock();
        if (!same) {
            ConsoleLog("device %s is connected with another account: refused\n", m_uid);
            result = kPelkDeviceFailed;
        }
    }
    if (result == 0) {
        // Written by the connector before its turn ended.
        std::lock_guard<std::mutex> g(dev->connectLock);
        SPelkStreamSlot &mine = dev->streams[m_channel];
        if (mine.avIndex < 0) result = kPelkNoSuchChannel;
        m_avIndex = mine.avIndex;
        m_streamChannel = mine.sessionChannel;
    }
    if (result != 0) {
        m_avIndex = -1;
        m_streamChannel = -1;
        Release();
    }
    return result;
}

int PelkClient::ConnectDevice(SPelkDev *dev, ConnectCancel *cancel)
{
    const PelkDeviceApi &api = PelkApi();
    auto failed = [cancel](int code) { return IsCancelled(cancel) ? kPelkConnectCancelled : code; };
    ConsoleLog("connecting to dev!\n");
    int sid = api.getSessionId();
    if (sid < 0) {
        ConsoleLog("ZOLT_Get_SessionID failed[%d]\n", sid);
        return failed(kPelkDeviceFailed);
    }
    int ret = -1;
    bool asked = false;
    {
        // The reserved slot is stopped when the request is given up; the
        // library then ends the connect within one poll pass.
        ConnectCancel::Hook stop(cancel, [&api, sid] {
            if (api.connectStopBySid) api.connectStopBySid(sid);
        });
        if (!IsCancelled(cancel)) {
            asked = true;
            ret = api.connectByUid(m_uid, sid);
        }
    }
    if (ret < 0) {
        ConsoleLog("ZOLT_Get_Session error code [%d]\n", ret);
        // Only a slot the connect never took over is still ours to give back.
        if (!asked || PelkConnectLeftSlotReserved(ret)) api.sessionClose(sid);
        return failed(kPelkDeviceFailed);
    }
    const int session = ret;
    // Known to the entry from here, so that the session's end is noted.
    g_listPelkLock.Lock();
    dev->sessionId = session;
    g_listPelkLock.Unlock();
    api.sessionWatch(session, onSessionStatusCB);
    PelkLogSessionMode(session, m_uid);

    // Every AV channel started here is stopped again when the attempt fails,
    // and the session closed: a failed attempt leaves the entry as it was.
    std::vector<int> started;
    auto undo = [&](int code) {
        for (int av : started) api.clientStop(av);
        {
            std::lock_guard<std::mutex> g(dev->connectLock);
            for (SPelkStreamSlot &slot : dev->streams) {
                slot.avIndex = -1;
                slot.sessionChannel = -1;
            }
        }
        g_listPelkLock.Lock();
        const bool mine = dev->sessionId == session;
        if (mine) dev->sessionId = -1;
        g_listPelkLock.Unlock();
        if (mine) api.sessionClose(session);
        return failed(code);
    };
    auto login = [&](unsigned char ch) {
        ConnectCancel::Hook exit(cancel, [&api, session, ch] {
            if (api.clientExit) api.clientExit(session, ch);
        });
        return IsCancelled(cancel) ? -20018 : api.clientStart(session, m_user, m_password, 60, ch);
    };

    int av = login(0);
    if (av < 0) {
        ConsoleLog("avClientStart failed[%d]\n", av);
        return undo(kPelkDeviceFailed);
    }
    started.push_back(av);
    {
        std::lock_guard<std::mutex> g(dev->connectLock);
        dev->streams[0].slot = 0;
        dev->streams[0].sessionChannel = 0;
        dev->streams[0].avIndex = av;
    }

    uint8_t req[devwire::kEmptyRequestSize] = {};
    int sent;
    {
        ConnectCancel::Hook exit(cancel, [&api, av] {
            if (api.sendIOCtrlExit) api.sendIOCtrlExit(av);
        });
        sent = IsCancelled(cancel) ? -1
                                   : api.sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ,
                                                    reinterpret_cast<const char *>(req), sizeof(req));
    }
    if (sent < 0) {
        ConsoleLog("avSendIOCtrl:IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ fail[%d]\n", sent);
        return undo(kPelkDeviceFailed);
    }
    char answer[devwire::kIOCtrlAnswerBufferSize];
    unsigned int type = 0;
    int n = AV_ER_TIMEOUT;
    // The answer's wait is cut into short ones, so a cancel is seen soon.
    const long long until = PelkNowMs() + devwire::kIOCtrlAnswerTimeoutMs;
    while (!IsCancelled(cancel)) {
        const long long left = until - PelkNowMs();
        if (left <= 0) break;
        n = api.recvIOCtrl(av, &type, answer, sizeof(answer),
                           static_cast<unsigned int>(left < kCancelSliceMs ? left : kCancelSliceMs));
        if (n != AV_ER_TIMEOUT) break;
    }
    if (n < 1) {
        ConsoleLog("Recv IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP failed[%d]\n", n);
        return undo(kPelkDeviceFailed);
    }
    devwire::SSupportStreamList list;
    int streams = 0;
    if (type == devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP &&
        devwire::decode(reinterpret_cast<const uint8_t *>(answer), static_cast<size_t>(n), list) == 0)
        streams = static_cast<int>(list.streams.size());
    for (int i = 1; i < streams && i < kPelkMaxChannels; ++i) {
        int ch = list.streams[i].channel & 0xFF;
        int avi = login(static_cast<unsigned char>(ch));
        if (IsCancelled(cancel)) return undo(kPelkConnectCancelled);
        if (avi < 0)
            ConsoleLog("avClientStart failed[%d, %d]\n", avi, ch);
        else
            started.push_back(avi);
        std::lock_guard<std::mutex> g(dev->connectLock);
        dev->streams[i].slot = i;
        dev->streams[i].sessionChannel = ch;
        dev->streams[i].avIndex = avi;
    }
    if (IsCancelled(cancel)) return undo(kPelkConnectCancelled);
    g_listPelkLock.Lock();
    // The session may have ended while its channels were started.
    const bool ended = dev->dead;
    if (!ended) {
        dev->streamCount = streams;
        dev->sessionState = 1;
        CopyText(dev->user, m_user);
        CopyText(dev->password, m_password);
    }
    g_listPelkLock.Unlock();
    if (ended) return undo(kPelkDeviceFailed);
    return 0;
}

bool PelkClient::sessionOpen() const
{
    if (!m_dev) return false;
    g_listPelkLock.Lock();
    bool open = m_dev->sessionState == 1;
    g_listPelkLock.Unlock();
    return open;
}

// One question to a device whose silence is in doubt, shared by every client
// that asks meanwhile.
struct PelkProbe {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int result = 0;
};

bool PelkClient::ProbeDevice(int timeoutMs)
{
    // A use of the entry of its own: the client may be closed meanwhile by
    // another thread (this runs outside the owner's stream operations, which
    // may be stuck on the very silence it is to find).
    std::shared_ptr<PelkProbe> probe;
    bool ask = false;
    int session = -1, av = -1;
    g_listPelkLock.Lock();
    SPelkDev *dev = m_dev;
    if (dev) ++dev->useCount;
    g_listPelkLock.Unlock();
    if (!dev) return false;
    struct Use {
        SPelkDev *dev;
        ~Use() { ReleaseEntry(dev); }
    } use{dev};
    g_listPelkLock.Lock();
    if (dev->sessionState == 1 && !dev->dead) {
        session = dev->sessionId;
        av = dev->streams[0].avIndex;
        probe = dev->probe;
        if (!probe) {
            probe = dev->probe = std::make_shared<PelkProbe>();
            ask = true;
        }
    }
    g_listPelkLock.Unlock();
    if (session < 0 || av < 0) return false;
    if (ask) {
        // The question is one the connect asks too: the device's AV layer
        // acknowledges it at once when the device is there. The send waits
        // for that acknowledgement without a bound of its own, so it runs on
        // a thread of its own; closing a silent session ends it.
        const PelkDeviceApi &api = PelkApi();
        try {
            std::thread([&api, av, probe] {
                pthread_setname_np(pthread_self(), "live-probe");
                uint8_t req[devwire::kEmptyRequestSize] = {};
                int rc = api.sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ,
                                        reinterpret_cast<const char *>(req), sizeof(req));
                std::lock_guard<std::mutex> g(probe->lock);
                probe->done = true;
                probe->result = rc;
                probe->answered.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> g(probe->lock);
            probe->done = true;
            probe->result = AV_ER_IOCTRL_BUSY;  // no verdict
        }
    }
    bool done, alive;
    {
        std::unique_lock<std::mutex> g(probe->lock);
        done = probe->answered.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return probe->done; });
        // Another question on the channel is waiting for its own answer:
        // no verdict, the device keeps its benefit of the doubt.
        alive = done && (probe->result >= 0 || probe->result == AV_ER_IOCTRL_BUSY);
    }
    g_listPelkLock.Lock();
    if (dev->probe == probe) dev->probe.reset();
    bool close = false;
    if (!done && dev->sessionId == session && !dev->dead) {
        // Silent: the session is over for every client of it, and is closed
        // now rather than at its keep-alive time-out a minute later.
        dev->sessionState = 0;
        dev->dead = true;
        dev->sessionId = -1;
        close = true;
    }
    g_listPelkLock.Unlock();
    if (close) {
        ConsoleLog("device %s did not answer within %d ms: its session %d is closed\n", m_uid, timeoutMs, session);
        PelkApi().sessionClose(session);
    }
    return alive;
}

int PelkClient::Release()
{
    g_listPelkLock.Lock();
    SPelkDev *dev = m_dev;
    m_dev = nullptr;
    g_listPelkLock.Unlock();
    return ReleaseEntry(dev);
}

int PelkClient::ReleaseEntry(SPelkDev *dev)
{
    if (!dev) return -1;
    bool found = false;
    bool removed = false;
    g_listPelkLock.Lock();
    for (int i = 0; i < g_listPelkDevices.length(); ++i) {
        if (g_listPelkDevices.at(i) != dev) continue;
        found = true;
        if (--dev->useCount < 1) {
            g_listPelkDevices.remove(i);
            removed = true;
        }
        break;
    }
    g_listPelkLock.Unlock();
    if (!found || !removed) return -1;

    // Out of the registry: nobody else can reach the entry any more.
    const PelkDeviceApi &api = PelkApi();
    for (SPelkStreamSlot &slot : dev->streams) {
        if (slot.avIndex >= 0) {
            api.clientStop(slot.avIndex);
            slot.avIndex = -1;
        }
    }
    if (dev->sessionId >= 0) api.sessionClose(dev->sessionId);
    api.connectStop();
    delete dev;
    return 0;
}

void PelkClient::EnterLoop(Loop *loop)
{
    tl_receiver = this;
    tl_loop = loop;
    tl_stoppedHere = false;
    tl_clientGone = false;
    if (!loop) return;
    std::unique_lock<std::mutex> g(m_loopLock);
    m_loopChanged.wait(g, [&] {
        for (const std::shared_ptr<Loop> &l : m_loops) {
            if (l.get() == loop) return true;
            if (l->kind == loop->kind && !l->ended) return false;
        }
        return true;
    });
    loop->entered = true;
    m_loopChanged.notify_all();
}

void PelkClient::LeaveLoop(Loop *loop)
{
    if (!loop || tl_clientGone) return;
    std::lock_guard<std::mutex> g(m_loopLock);
    loop->ended = true;
    m_loopChanged.notify_all();
}

bool PelkClient::StoppedFromThisThread() const { return tl_stoppedHere; }

void PelkClient::WakeLoops()
{
    const PelkDeviceApi &api = PelkApi();
    if (m_avIndex >= 0 && api.wakeReaders) api.wakeReaders(m_avIndex);
}

void PelkClient::StartThread(int kind)
{
    // The new loop waits by itself for an older loop of its kind to end, so
    // a start never waits for a receive thread (it may run on one).
    const unsigned int generation = ++m_generation[kind];
    auto loop = std::make_shared<Loop>();
    loop->kind = kind;
    Loop *raw = loop.get();
    std::lock_guard<std::mutex> g(m_loopLock);
    m_loops.push_back(loop);
    if (kind == kVideo)
        loop->thread = std::thread([this, raw, generation] { RunVideo(raw, generation); });
    else
        loop->thread = std::thread([this, raw, generation] { RunAudio(raw, generation); });
}

PelkClient::LoopList PelkClient::AllLoops()
{
    std::lock_guard<std::mutex> g(m_loopLock);
    return m_loops;
}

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
        if (&l == self || l.ended || !l.entered) return false;
        return !(self && l.stopping && l.kind < self->kind);
    };
    m_loopChanged.wait(g, [&] {
        for (const std::shared_ptr<Loop> &l : loops)
            if (mustWait(*l)) return false;
        return true;
    });
}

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
        if (l->thread.joinable()) l->thread.join();
}

int PelkClient::SendStreamCommand(unsigned int type, const char *failText)
{
    devwire::SStreamCommand cmd;
    cmd.channel = static_cast<uint32_t>(m_streamChannel);
    uint8_t payload[devwire::kStreamCommandSize];
    devwire::encode(payload, sizeof(payload), cmd);
    int ret = PelkApi().sendIOCtrl(m_avIndex, type, reinterpret_cast<const char *>(payload), sizeof(payload));
    if (ret < 0) {
        char line[256];
        snprintf(line, sizeof(line), failText, ret);
        ConsoleLog("%s\n", line);
    }
    return ret;
}

int PelkClient::AwaitStreamChoiceAnswer()
{
    // Only the device's answer to this request ends the wait: an unrelated
    // message taken here would leave the real answer queued for the next
    // request. The answer's content is not used.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(devwire::kIOCtrlAnswerTimeoutMs);
    char answer[devwire::kIOCtrlAnswerBufferSize];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return AV_ER_TIMEOUT;
        unsigned int type = 0;
        int n = PelkApi().recvIOCtrl(m_avIndex, &type, answer, sizeof(answer), static_cast<unsigned int>(left.count()));
        if (n < 0) return n;
        if (type == devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP) return 0;
        ConsoleLog("skipped IO-control 0x%X while waiting for the stream choice answer\n", type);
    }
}

int PelkClient::liveStreamRequire(bool start)
{
    SPelkDev *dev = m_dev;
    if (m_streamChannel < 0 || !dev) return -1;
    std::unique_lock<std::mutex> control(m_controlLock);
    const PelkDeviceApi &api = PelkApi();
    SPelkStreamSlot &slot = dev->streams[m_channel];

    if (start) {
        if (m_avIndex < 0) {
            int av = api.clientStart(dev->sessionId, m_user, m_password, 60,
                                     static_cast<unsigned char>(m_streamChannel & 0xFF));
            if (av < 0) {
                ConsoleLog("avClientStart failed[%d, %d]\n", av, m_streamChannel);
                return -1;
            }
            m_avIndex = av;
            slot.avIndex = av;
        }
        // Stale frames go before the stream starts; a stream that runs
        // already (another viewer of the channel) keeps what it has queued.
        if (!slot.videoOn && !slot.audioOn) api.cleanLocalBuf(m_avIndex);

        if (!slot.videoOn) {
            devwire::SStreamChoice choice;
            choice.channel = static_cast<uint8_t>(m_streamChannel);
            choice.choice = 1;
            uint8_t payload[devwire::kStreamChoiceSize];
            devwire::encode(payload, sizeof(payload), choice);
            int ret = api.sendIOCtrl(m_avIndex, devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ,
                                     reinterpret_cast<const char *>(payload), sizeof(payload));
            if (ret < 0) {
                ConsoleLog("send IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]\n", ret);
                return -1;
            }
            AwaitStreamChoiceAnswer();
            ConsoleLog("===============ioMsg.channel = %d, %d\n", choice.channel, choice.choice);

            if (SendStreamCommand(devwire::IOTYPE_USER_IPCAM_START, "send IOTYPE_USER_IPCAM_START failed[%d]") < 0)
                return -1;
            m_running = true;
            StartThread(kVideo);
            slot.videoOn = 1;
        }
        if (!slot.audioOn) {
            if (SendStreamCommand(devwire::IOTYPE_USER_IPCAM_AUDIOSTART,
                                  "send IOTYPE_USER_IPCAM_AUDIOSTART failed[%d]") < 0)
                return -1;
            m_running = true;
            StartThread(kAudio);
            slot.audioOn = 1;
        }
        control.unlock();
        ReapEndedLoops();
        return 0;
    }

    if (slot.audioOn) {
        SendStreamCommand(devwire::IOTYPE_USER_IPCAM_AUDIOSTOP, "avSendIOCtrl:IOTYPE_USER_IPCAM_AUDIOSTOP fail[%d]");
        slot.audioOn = 0;
    }
    if (slot.videoOn) {
        SendStreamCommand(devwire::IOTYPE_USER_IPCAM_STOP, "avSendIOCtrl:IOTYPE_USER_IPCAM_STOP fail[%d]");
        slot.videoOn = 0;
    }
    // A stop from inside a frame hand-over: that loop ends right after the
    // stop returns, whatever a later start does with the running flag. The
    // loops of this start end on their stale generation even when a later
    // start sets the running flag again before they look.
    if (tl_receiver == this) tl_stoppedHere = true;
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
    if (m_owner) m_owner->closeWebSocket();
    Release();
    return 0;
}

int PelkClient::preview_ctrl(int action, int param)
{
    if (action == 0) return liveStreamRequire(false);
    if (action != 1) return 0;
    m_streamChoice = param;
    devwire::SStreamChoice choice;
    choice.channel = static_cast<uint8_t>(m_streamChannel);
    choice.choice = devwire::StreamChoiceByte(param);
    uint8_t payload[devwire::kStreamChoiceSize];
    devwire::encode(payload, sizeof(payload), choice);
    const PelkDeviceApi &api = PelkApi();
    int ret = api.sendIOCtrl(m_avIndex, devwire::IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ,
                             reinterpret_cast<const char *>(payload), sizeof(payload));
    if (ret < 0) {
        ConsoleLog("send IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]\n", ret);
        return -1;
    }
    // Only the answer to this request counts (an answer to an earlier
    // question, such as a device probe, is skipped).
    ret = AwaitStreamChoiceAnswer();
    if (ret < 0) {
        ConsoleLog("Recv IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ failed[%d]\n", ret);
        return -1;
    }
    return 0;
}

int PelkClient::ptzCtrl(int action, int channel, int speed)
{
    if (m_avIndex < 0) {
        ConsoleLog("ptzCtrl failed[%d < 0]\n", m_avIndex);
        return -1;
    }
    devwire::SPtzCommand cmd;
    cmd.code = devwire::PtzActionToCode(action);
    cmd.speed = static_cast<uint8_t>(speed);
    cmd.channel = static_cast<uint8_t>(channel);
    uint8_t payload[devwire::kPtzCommandSize];
    devwire::encode(payload, sizeof(payload), cmd);
    int ret = PelkApi().sendIOCtrl(m_avIndex, devwire::IOTYPE_USER_IPCAM_PTZ_COMMAND,
                                   reinterpret_cast<const char *>(payload), sizeof(payload));
    if (ret < 0) {
        ConsoleLog("avSendIOCtrl:IOTYPE_USER_IPCAM_PTZ_COMMAND fail[%d]\n", ret);
        return -1;
    }
    return 0;
}
