// Playback device client: connection, record search, play control and stop.

#include "PelkRemotePlayback.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cjson/cJSON.h>

#include "IOCtrlMessages.h"
#include "PelkDeviceApi.h"
#include "PelkRegistry.h"
#include "CLog.h"

List<SPelkDev *> g_listPelkDevsPB;
CMutex g_listPelkPBLock;
BinarySemaphore g_OnlyOneLock;

namespace {

constexpr const char *kFailAnswer = "{\"Result\": -1}";
constexpr const char *kEmptyAnswer = "{\"Result\": []}";

void CopyText(char (&dst)[64], const char *src)
{
    if (!src) src = "";
    snprintf(dst, sizeof(dst), "%s", src);
}

char *HeapText(const char *text) { return strdup(text ? text : kFailAnswer); }

devwire::SDateTime DeviceTime(int64_t seconds)
{
    devwire::SDateTime t;
    uint8_t month, day, hour, minute, second;
    PlaybackDeviceTime(seconds, &t.year, &month, &day, &hour, &minute, &second);
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

void TakeOnlyOneLock()
{
    g_OnlyOneLock.lock();
    ConsoleLog("~~~~~~~~~~~~~~~~g_OnlyOneLock.lock()\n");
}

void FreeOnlyOneLock()
{
    g_OnlyOneLock.unlock();
    ConsoleLog("~~~~~~~~~~~~~~~~g_OnlyOneLock.Unlock()\n");
}

// Removes the UID's entry from the playback registry; the caller frees it.
SPelkDev *TakeEntry(const char *uid)
{
    SPelkDev *found = nullptr;
    g_listPelkPBLock.Lock();
    for (int i = 0; i < g_listPelkDevsPB.length(); ++i) {
        SPelkDev *d = g_listPelkDevsPB.at(i);
        if (d && strcmp(d->uid, uid) == 0) {
            g_listPelkDevsPB.remove(i);
            found = d;
            break;
        }
    }
    g_listPelkPBLock.Unlock();
    return found;
}

void RemoveEntry(SPelkDev *dev)
{
    g_listPelkPBLock.Lock();
    for (int i = 0; i < g_listPelkDevsPB.length(); ++i) {
        if (g_listPelkDevsPB.at(i) == dev) {
            g_listPelkDevsPB.remove(i);
            break;
        }
    }
    g_listPelkPBLock.Unlock();
}

}  // namespace

void PlaybackDeviceTime(int64_t seconds, uint16_t *year, uint8_t *month, uint8_t *day, uint8_t *hour, uint8_t *minute,
                        uint8_t *second)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const int64_t offset = static_cast<int64_t>(timegm(&local)) - static_cast<int64_t>(now);
    time_t at = static_cast<time_t>(seconds - offset);
    struct tm cal;
    memset(&cal, 0, sizeof(cal));
    localtime_r(&at, &cal);
    *year = static_cast<uint16_t>(cal.tm_year + 1900);
    *month = static_cast<uint8_t>(cal.tm_mon + 1);
    *day = static_cast<uint8_t>(cal.tm_mday);
    *hour = static_cast<uint8_t>(cal.tm_hour);
    *minute = static_cast<uint8_t>(cal.tm_min);
    *second = static_cast<uint8_t>(cal.tm_sec);
}

uint32_t PlaybackProgress(uint64_t received, uint32_t total)
{
    if (total == 0) return 99;
    return static_cast<uint32_t>(received * 100 / total);
}

int PelkPlaybackDeviceCount()
{
    g_listPelkPBLock.Lock();
    int n = g_listPelkDevsPB.length();
    g_listPelkPBLock.Unlock();
    return n;
}

void onPlayBackSessionStatusCB(int sid, int code) { ConsoleLog("onPlayBackSessionStatusCB:%d, %d!\n", sid, code); }

unsigned int GetTickCount() { return 0; }

PelkRemotePlayback::PelkRemotePlayback() = default;

PelkRemotePlayback::~PelkRemotePlayback()
{
    m_stopFlag = true;
    JoinThreads();
}

int PelkRemotePlayback::init(const char *, int channel, int, int)
{
    m_channel = channel;
    return 0;
}

int PelkRemotePlayback::setDeviceHostInfo(const char *, int, const char *uid)
{
    CopyText(m_uid, uid);
    return 0;
}

int PelkRemotePlayback::setUserVerifyInfo(const char *user, const char *password)
{
    CopyText(m_user, user);
    CopyText(m_password, password);
    return 0;
}

int PelkRemotePlayback::getAuthP2PHandle()
{
    const PelkDeviceApi &api = PelkApi();
    int ret = api.initialize();
    if (ret != 0 && ret != -3) {
        ConsoleLog("ZOLTAPIs_Device exit...!!\n");
        return -1;
    }
    api.avInitialize(kPelkMaxChannels);
    if (!m_uid[0]) return -1;

    // The entry's lock is taken before the registry's, as everywhere below.
    SPelkDev *dev = new SPelkDev;
    CopyText(dev->uid, m_uid);
    dev->lock.Lock();
    g_listPelkPBLock.Lock();
    for (int i = 0; i < g_listPelkDevsPB.length(); ++i) {
        SPelkDev *d = g_listPelkDevsPB.at(i);
        if (d && strcmp(d->uid, m_uid) == 0) {
            g_listPelkPBLock.Unlock();
            dev->lock.Unlock();
            delete dev;
            // The connection stays; the channel asked for may have changed.
            m_requestChannel = m_channel.load();
            return m_mainAvIndex;
        }
    }
    g_listPelkDevsPB.insert(-1, dev);
    g_listPelkPBLock.Unlock();

    auto fail = [&]() {
        dev->lock.Unlock();
        RemoveEntry(dev);
        delete dev;
        return -1;
    };

    unsigned int begin = GetTickCount();
    ConsoleLog("connecting to dev!\n");
    int sid = api.getSessionId();
    if (sid < 0) {
        ConsoleLog("ZOLT_Get_Session error code [%d]\n", sid);
        return fail();
    }
    int session = api.connectByUid(m_uid, sid);
    if (session < 0) {
        // The AV start would fail on this code; a slot the connect never took
        // over is still ours and is given back.
        ConsoleLog("ZOLT_Connect_ByUID_Parallel failed[%d]\n", session);
        if (PelkConnectLeftSlotReserved(session)) api.sessionClose(sid);
        return fail();
    }
    ConsoleLog("connect time %u ms\n", GetTickCount() - begin);
    PelkLogSessionMode(session, m_uid);
    api.sessionWatch(session, onPlayBackSessionStatusCB);

    int av = api.clientStart(session, m_user, m_password, 60, 0);
    ConsoleLog("Step 2: call avClientStart OK(%d, %d).......\n", session, av);
    if (av < 0) {
        ConsoleLog("avClientStart failed[%d]\n", av);
        api.sessionClose(session);
        return fail();
    }
    g_listPelkPBLock.Lock();
    dev->sessionId = session;
    dev->sessionState = 1;
    dev->streams[0].slot = 0;
    dev->streams[0].sessionChannel = 0;
    dev->streams[0].avIndex = av;
    g_listPelkPBLock.Unlock();
    m_sessionId = session;
    m_mainAvIndex = av;
    m_requestChannel = m_channel.load();
    dev->lock.Unlock();
    return av;
}

void PelkRemotePlayback::Disconnect()
{
    const PelkDeviceApi &api = PelkApi();
    for (PlayStream &st : m_streams) {
        int play = st.av.exchange(-1);
        if (play >= 0) api.clientStop(play);
    }
    int main = m_mainAvIndex.exchange(-1);
    if (main >= 0) api.clientStop(main);
    int sid = m_sessionId.exchange(-1);
    if (sid >= 0) api.sessionClose(sid);
    delete TakeEntry(m_uid);
}

char *PelkRemotePlayback::startSearchRecFile(const char *, int index, int recordType, int64_t start, int64_t end)
{
    TakeOnlyOneLock();
    char *answer = nullptr;  // cJSON text once built
    const char *fixed = kFailAnswer;
    const PelkDeviceApi &api = PelkApi();

    int av = getAuthP2PHandle();
    if (av < 0) {
        ConsoleLog("startSearchRecFile failed[%d < 0]\n", av);
    } else {
        devwire::SRecordFilter filter = devwire::RecordFilterForType(recordType);
        devwire::SRecordListRequest req;
        req.channel = static_cast<uint32_t>(m_requestChannel);
        req.index = static_cast<uint32_t>(index);
        req.start = DeviceTime(start);
        req.end = DeviceTime(end);
        req.event = filter.requestEvent;
        ConsoleLog("IOTYPE_USER_IPCAM_LISTEVENT_REQ: [%04d-%02d-%02d %02d:%02d:%02d] to "
                   "[%04d-%02d-%02d %02d:%02d:%02d]: %d\n",
                   req.start.year, req.start.month, req.start.day, req.start.hour, req.start.minute, req.start.second,
                   req.end.year, req.end.month, req.end.day, req.end.hour, req.end.minute, req.end.second, req.event);
        uint8_t raw[devwire::kRecordListRequestSize];
        int n = devwire::encode(raw, sizeof(raw), req);
        if (n < 0 ||
            api.sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_LISTEVENT_REQ, reinterpret_cast<const char *>(raw), n) < 0) {
            ConsoleLog("avSendIOCtrl IOTYPE_USER_IPCAM_LISTEVENT_REQ fail!\n");
        } else {
            char buf[devwire::kIOCtrlAnswerBufferSize];
            for (;;) {
                unsigned int type = 0;
                int got = api.recvIOCtrl(av, &type, buf, sizeof(buf), devwire::kIOCtrlAnswerTimeoutMs);
                ConsoleLog("IOTYPE_USER_IPCAM_LISTEVENT_RESP-------*********---------[%d:%d, %d:%d]\n", av, got,
                           static_cast<int>(type), devwire::IOTYPE_USER_IPCAM_LISTEVENT_RESP);
                if (got < 1) {
                    ConsoleLog("avRecvIOCtrl failed[%d]\n", got);
                    fixed = kEmptyAnswer;
                    break;
                }
                if (type != devwire::IOTYPE_USER_IPCAM_LISTEVENT_RESP) continue;
                if (got > static_cast<int>(sizeof(buf))) got = sizeof(buf);
                devwire::SRecordList list;
                if (devwire::decode(reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(got), list) < 0) {
                    // Shorter than the list's head: no list at all.
                    fixed = kEmptyAnswer;
                    break;
                }
                cJSON *root = cJSON_CreateObject();
                cJSON *result = cJSON_AddObjectToObject(root, "Result");
                cJSON_AddNumberToObject(result, "index", index);
                cJSON_AddNumberToObject(result, "total", list.total);
                cJSON *files = cJSON_AddArrayToObject(result, "files");
                for (const devwire::SRecordEntry &e : list.entries) {
                    if (!filter.keeps(e.event)) continue;
                    char from[32], to[32];
                    snprintf(from, sizeof(from), "%04d-%02d-%02d %02d:%02d:%02d", e.start.year, e.start.month,
                             e.start.day, e.start.hour, e.start.minute, e.start.second);
                    snprintf(to, sizeof(to), "%04d-%02d-%02d 23:59:59", e.start.year, e.start.month, e.start.day);
                    cJSON *file = cJSON_CreateObject();
                    cJSON_AddNumberToObject(file, "channelnum", static_cast<double>(list.channel) + 1);
                    cJSON_AddNumberToObject(file, "types", e.event + 1);
                    cJSON_AddStringToObject(file, "start", from);
                    cJSON_AddStringToObject(file, "end", to);
                    cJSON_AddItemToArray(files, file);
                }
                answer = cJSON_Print(root);
                cJSON_Delete(root);
                break;
            }
        }
    }

    Disconnect();
    char *copy = HeapText(answer ? answer : fixed);
    free(answer);
    FreeOnlyOneLock();
    return copy;
}

int PelkRemotePlayback::GroupPlay(const char *, int, int, int64_t start, int64_t, PelkPlaybackFrameCB callback,
                                  void *userData)
{
    const int channel = m_channel;
    return GroupPlayChannels(&channel, 1, start, callback, userData);
}

void PelkRemotePlayback::WakeWaiters() { g_OnlyOneLock.wakeAll(); }

int PelkRemotePlayback::StartStream(int i, int channel, int64_t start)
{
    const PelkDeviceApi &api = PelkApi();
    const int av = m_mainAvIndex;
    devwire::SPlayControl ctl;
    ctl.channel = static_cast<uint32_t>(channel);
    ctl.command = devwire::AVIOCTRL_RECORD_PLAY_START;
    ctl.start = DeviceTime(start);
    uint8_t raw[devwire::kPlayControlSize];
    int n = devwire::encode(raw, sizeof(raw), ctl);
    int sent = n < 0 ? -1
                     : api.sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL,
                                      reinterpret_cast<const char *>(raw), n);
    if (sent < 0) {
        ConsoleLog("avSendIOCtrl:IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL fail[%d]\n", sent);
        return -1;
    }
    ConsoleLog("GroupPlay: [%04d-%02d-%02d %02d:%02d:%02d]\n", ctl.start.year, ctl.start.month, ctl.start.day,
               ctl.start.hour, ctl.start.minute, ctl.start.second);

    char buf[devwire::kIOCtrlAnswerBufferSize];
    unsigned int type = 0;
    int got = api.recvIOCtrl(av, &type, buf, sizeof(buf), devwire::kIOCtrlAnswerTimeoutMs);
    if (got < 1) {
        ConsoleLog("AVIOCTRL_RECORD_PLAY_START fail:%d;\n", got);
        return -1;
    }
    devwire::SPlayAnswer ans;
    if (type != devwire::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL_RESP ||
        devwire::decode(reinterpret_cast<const uint8_t *>(buf),
                        static_cast<size_t>(got > static_cast<int>(sizeof(buf)) ? sizeof(buf) : got), ans) < 0) {
        // Without the answer there is no stream channel to read from.
        ConsoleLog("AVIOCTRL_RECORD_PLAY_START fail:%d;\n", static_cast<int>(type));
        return -1;
    }
    ConsoleLog("RECORD_PLAYCONTROL_RESP*******:%d, %d, %d;\n", static_cast<int>(ans.result),
               static_cast<int>(ans.streamChannel), static_cast<int>(ans.total));
    PlayStream &s = m_streams[i];
    m_frameLock.Lock();
    s.received = 0;
    m_frameLock.Unlock();
    s.total = ans.total;
    s.channel = channel;
    int play =
        api.clientStart(m_sessionId, m_user, m_password, 30, static_cast<unsigned char>(ans.streamChannel & 0xFF));
    if (play < 0) {
        ConsoleLog("avClientStart failed[%d, %d]\n", play, static_cast<int>(ans.streamChannel & 0xFF));
        return -1;
    }
    s.av = play;
    return 0;
}

int PelkRemotePlayback::GroupPlayChannels(const int *channels, int count, int64_t start, PelkPlaybackFrameCB callback,
                                          void *userData, const std::function<bool()> &abandon)
{
    if (!channels || count < 1) return -1;
    if (count > kMaxPlayChannels) count = kMaxPlayChannels;
    if (!g_OnlyOneLock.lockUnless(abandon)) {
        ConsoleLog("GroupPlay abandoned while waiting for the playback lock\n");
        return -1;
    }
    ConsoleLog("~~~~~~~~~~~~~~~~g_OnlyOneLock.lock()\n");
    // A stop that is still finishing (from a receive thread) ends first, and
    // the threads of the last playback are collected before new ones start.
    {
        std::unique_lock<std::mutex> g(m_stopLock);
        m_stopCv.wait(g, [this] { return !m_stopping; });
    }
    JoinThreads();
    m_streamCount = 0;

    auto fail = [&]() {
        FreeOnlyOneLock();
        return -1;
    };

    int av = getAuthP2PHandle();
    if (av < 0) {
        ConsoleLog("GroupPlay failed[%d < 0]\n", av);
        return fail();
    }
    int started = 0;
    for (; started < count; ++started) {
        if (StartStream(started, channels[started], start) != 0) break;
    }
    if (started < count) {
        // All or none: the channels already playing are stopped again.
        const PelkDeviceApi &api = PelkApi();
        for (int i = 0; i < started; ++i) {
            PlayCtrChannel(devwire::AVIOCTRL_RECORD_PLAY_STOP, m_streams[i].channel);
            int play = m_streams[i].av.exchange(-1);
            if (play >= 0) api.clientStop(play);
        }
        return fail();
    }

    m_callback = callback;
    m_userData = userData;
    m_stopFlag = false;
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        m_loopsRunning = 2 * count;
        for (int i = 0; i < count; ++i) {
            m_streams[i].loopsRunning = 2;
            m_streams[i].ended = false;
        }
        m_finishClaimed = false;
        m_stopWasPlaying = false;
    }
    m_streamCount = count;
    m_state = kPlaying;
    for (int i = 0; i < count; ++i) {
        m_streams[i].video = std::thread(thread_ReceiveVideo_PlayBack, this, i);
        m_streams[i].audio = std::thread(thread_ReceiveAudio_PlayBack, this, i);
    }
    return 0;
}

int PelkRemotePlayback::PlayCtrChannel(uint32_t command, int channel)
{
    const int av = m_mainAvIndex;
    if (av < 0) {
        ConsoleLog("PlayCtr failed[%d < 0]\n", av);
        return -1;
    }
    ConsoleLog("++++++++++++++++PelkRemotePlayback::PlayCtr[%d]!!!\n", static_cast<int>(command));
    devwire::SPlayControl ctl;
    ctl.channel = static_cast<uint32_t>(channel);
    ctl.command = command;
    uint8_t raw[devwire::kPlayControlSize];
    int n = devwire::encode(raw, sizeof(raw), ctl);
    int sent = n < 0 ? -1
                     : PelkApi().sendIOCtrl(av, devwire::IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL,
                                            reinterpret_cast<const char *>(raw), n);
    if (sent < 0) {
        ConsoleLog("avSendIOCtrl:IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL fail[%d]\n", sent);
        return -1;
    }
    return 0;
}

int PelkRemotePlayback::PlayCtr(uint32_t command)
{
    // One command at a time: the AV layer refuses a second while the first
    // waits for its acknowledgement (the end of play's stop, sent from a
    // receive loop, meets the owner's pause).
    std::lock_guard<std::mutex> ctl(m_ctlLock);
    return PlayCtrLocked(command);
}

// The command for every channel of the playback (the client's own channel
// before any has played); -1 when any of them could not be sent.
int PelkRemotePlayback::PlayCtrLocked(uint32_t command)
{
    const int n = m_streamCount;
    if (n < 1) return PlayCtrChannel(command, m_requestChannel);
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        if (PlayCtrChannel(command, m_streams[i].channel) != 0) rc = -1;
    }
    return rc;
}

int PelkRemotePlayback::GroupPause() { return TogglePause(); }

int PelkRemotePlayback::GroupContinue() { return TogglePause(); }

// A play whose stop is under way (its end came, or the owner stopped it)
// has nothing left to pause on the device: the owner hears of the stop
// before it is complete and holds only what it still delivers.
int PelkRemotePlayback::TogglePause()
{
    auto stopping = [this] {
        std::lock_guard<std::mutex> g(m_stopLock);
        return m_stopping;
    };
    if (stopping()) return 0;  // rather than wait behind the stop's command
    std::lock_guard<std::mutex> ctl(m_ctlLock);
    if (stopping()) return 0;
    return PlayCtrLocked(devwire::AVIOCTRL_RECORD_PLAY_PAUSE);
}

namespace {
// The client whose receive loop runs on this thread, if any.
thread_local const PelkRemotePlayback *tl_loopOf = nullptr;
}  // namespace

int PelkRemotePlayback::GroupStop()
{
    {
        std::unique_lock<std::mutex> g(m_stopLock);
        if (m_stopping) {
            // Another thread's stop is under way: a caller that is not one of
            // the loops it waits for returns once it is complete.
            if (tl_loopOf != this) m_stopCv.wait(g, [this] { return !m_stopping; });
            return 0;
        }
        if (m_state == kStopped) return 0;
        m_stopping = true;
        m_stopWasPlaying = m_state == kPlaying;
        m_finishClaimed = false;
        m_stopSent = false;
    }
    for (PlayStream &st : m_streams) st.total = 0;
    int ret = PlayCtr(devwire::AVIOCTRL_RECORD_PLAY_STOP);
    {
        // A loop that leaves while the commands are on their way must not
        // disconnect under them: the finish waits for this.
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stopSent = true;
    }
    m_stopFlag = true;

    if (tl_loopOf == this) {
        // On a receive loop: the last loop to leave finishes the stop.
        FinishStopIfLast();
        return ret;
    }
    // Not one of our loops: wait until both have left (each polls the stop
    // flag at least every 100 ms), then until the stop is complete, whether
    // this thread or a loop leaving at the same moment finishes it.
    {
        std::unique_lock<std::mutex> g(m_stopLock);
        m_stopCv.wait(g, [this] { return m_loopsRunning == 0; });
    }
    FinishStopIfLast();
    std::unique_lock<std::mutex> g(m_stopLock);
    m_stopCv.wait(g, [this] { return !m_stopping; });
    return ret;
}

void PelkRemotePlayback::FinishStopIfLast()
{
    bool releaseLock;
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        if (!m_stopping || !m_stopSent || m_loopsRunning > 0 || m_finishClaimed) return;
        m_finishClaimed = true;
        releaseLock = m_stopWasPlaying;
    }
    Disconnect();
    m_state = kStopped;
    if (releaseLock) FreeOnlyOneLock();
    // Told while the stop still counts as under way, so that no new play of
    // this client starts before its owner has heard of this stop.
    if (m_stoppedCallback) m_stoppedCallback(m_stoppedUserData);
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stopping = false;
    }
    m_stopCv.notify_all();
}

void PelkRemotePlayback::WaitForStop()
{
    std::unique_lock<std::mutex> g(m_stopLock);
    m_stopCv.wait(g, [this] { return !m_stopping; });
}

void PelkRemotePlayback::SetStoppedCallback(PelkPlaybackStoppedCB callback, void *userData)
{
    m_stoppedCallback = callback;
    m_stoppedUserData = userData;
}

void PelkRemotePlayback::LoopLeft(int stream)
{
    PlayStream &me = m_streams[stream];
    // Its channel is over: the other loop of the channel follows.
    me.ended = true;
    bool othersPlay = false;
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        --m_loopsRunning;
        --me.loopsRunning;
        const int n = m_streamCount;
        for (int i = 0; i < n; ++i) {
            if (i != stream && m_streams[i].loopsRunning > 0) othersPlay = true;
        }
    }
    m_stopCv.notify_all();
    // Still marked as a loop thread: this stop must not wait for the other
    // loops; whichever leaves last finishes the stop. A channel that ends
    // while others still play leaves the playback running.
    if (!othersPlay) GroupStop();
    FinishStopIfLast();
    tl_loopOf = nullptr;
}

void PelkRemotePlayback::EnterLoop() { tl_loopOf = this; }

void PelkRemotePlayback::JoinThreads()
{
    for (PlayStream &st : m_streams) {
        for (std::thread *t : {&st.video, &st.audio}) {
            if (!t->joinable()) continue;
            if (t->get_id() == std::this_thread::get_id())
                t->detach();  // deleted from its own callback: it is past its last use
            else
                t->join();
        }
    }
}

void PelkRemotePlayback::Deliver(PlayStream &s, const uint8_t *data, int length, int frameType, int width, int height,
                                 const char *codec, int rate, int bits, int channels, uint64_t timestamp)
{
    m_frameLock.Lock();
    if (s.ended) {
        // The channel's end of play has gone out: nothing may follow it.
        m_frameLock.Unlock();
        return;
    }
    s.received += static_cast<uint64_t>(length > 0 ? length : 0);
    uint32_t progress = PlaybackProgress(s.received, s.total.load());
    m_callback(data, length, frameType, width, height, codec, rate, bits, channels, s.channel, timestamp, progress,
               m_userData);
    m_frameLock.Unlock();
}
