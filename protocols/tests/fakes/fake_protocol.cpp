/*
 * Implements the scripted protocol fakes and the scripted client services. Bench::Install puts
 * makeFake into the protocol factory; each fake copies the script of its type when made and stays
 * in g_made until its destructor calls Forget. Fakes call Bench::Notify on their changes, which
 * wakes the condition checks of Bench::Await. Services::Install copies the default service table
 * and replaces lookups, NAT types, statistics and thread starts with versions that answer from
 * globals under g_servicesLock. Held thread starts park in heldEntry until ReleaseHeldThreads.
 */
#include "fake_protocol.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <type_traits>

#include "ProtocolFactory.h"

namespace zentoa {
namespace fake {

namespace {

// Guards g_scripts and g_made; g_closes is atomic and is read without it.
std::mutex g_benchLock;
std::mutex g_changeLock;
std::condition_variable g_changed;
// Counts Notify calls, so Await can tell a wake that followed a change from a plain timeout.
unsigned long g_changes = 0;
// Initialised as constants: libzentoa_scripted's constructor sets scripts
// before this file's dynamic initialisation would run.
static_assert(std::is_trivially_copyable<Script>::value, "scripts must stay plain data");
// These three arrays are indexed by protocol type.
Script g_scripts[Protocol::kProtocolCount];
std::vector<FakeProtocol *> g_made[Protocol::kProtocolCount];
std::atomic<int> g_closes[Protocol::kProtocolCount];

// The script is copied under the lock, the fake is built outside it, and only then is it
// registered.
Protocol *makeFake(Protocol::_enProtocolType type)
{
    Script script;
    {
        std::lock_guard<std::mutex> hold(g_benchLock);
        script = g_scripts[type];
    }
    FakeProtocol *p = new FakeProtocol(type, script);
    std::lock_guard<std::mutex> hold(g_benchLock);
    g_made[type].push_back(p);
    return p;
}

}  // namespace

// The frame buffer fits the larger scripted frame when the script pushes frames, otherwise 4096
// bytes, and it is never empty. Example: videoFrames 3, videoBytes 65536 and audioBytes 640 give
// 65536 bytes.
FakeProtocol::FakeProtocol(_enProtocolType type, const Script &script) : type_(type), script_(script)
{
    // Fixed from here on: the pusher and a test may read it at once. Larger
    // frames pushed by a test get a buffer of their own.
    bool pushes = script.videoFrames > 0 || script.audioFrames > 0;
    size_t size = pushes ? std::max<size_t>(script.videoBytes, script.audioBytes) : 4096;
    frame_.resize(std::max<size_t>(size, 1));
    // Byte i holds (i * 131 + 7) mod 256; byte 2, for example, is 269 mod 256 = 13.
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 131 + 7);
}

FakeProtocol::~FakeProtocol()
{
    // The pusher is stopped first, so it no longer delivers frames once the fake is gone.
    stopPusher();
    Bench::Forget(this);
}

// Records the call, then answers from the script. A held connect waits for Release or Close, and a
// delayed one waits out its delay unless Close cuts it short; a Close in either case gives -1.
int FakeProtocol::ConnectToServer(const char *host, unsigned short port, char *deviceId)
{
    std::unique_lock<std::mutex> hold(lock_);
    ++connectCalls_;
    Bench::Notify();
    lastHost_ = host != nullptr ? host : "(null)";
    lastPort_ = port;
    lastId_ = deviceId != nullptr ? deviceId : "(null)";
    // Cleared on each connect so that a Close of an earlier attempt does not cut this one short.
    closeWake_ = false;
    ++inConnect_;
    int result = script_.connectResult;
    // The lock is dropped around OnHoleAnswered so the sink may call back into this fake.
    if (type_ == PROTOCOL_HOLE && script_.holeAnswered && (script_.connectHeld || script_.connectDelayMs > 0)) {
        hold.unlock();
        if (ProtocolSink *sink = sink_.load()) sink->OnHoleAnswered(this);
        hold.lock();
    }
    if (script_.connectHeld) {
        cv_.wait(hold, [this] { return released_ || closeWake_; });
        result = released_ ? releaseResult_ : -1;
        // Cleared so the next held connect waits for a new Release.
        released_ = false;
    } else if (script_.connectDelayMs > 0) {
        bool cut = cv_.wait_for(hold, std::chrono::milliseconds(script_.connectDelayMs), [this] { return closeWake_; });
        if (cut) result = -1;
    }
    --inConnect_;
    // Only a 0 result marks the fake connected, and PeerClose reports a close only for a connected
    // fake.
    if (result == 0) connected_.store(true);
    hold.unlock();
    Bench::Notify();
    return result;
}

void FakeProtocol::Release(int result)
{
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    releaseResult_ = result;
    cv_.notify_all();
}

// Changes this fake's own script copy, not the script the bench hands later fakes.
void FakeProtocol::SetConnect(int result, bool held)
{
    std::lock_guard<std::mutex> hold(lock_);
    script_.connectResult = result;
    script_.connectHeld = held;
}

int FakeProtocol::CheckUser(char *user, char *password)
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = logins_.size();
    logins_.push_back(std::string(user != nullptr ? user : "(null)") + ":" +
                      (password != nullptr ? password : "(null)"));
    // Login n takes checkUserAnswers[n] while n is below both checkUserAnswerCount and 4. Example:
    // count 2 with answers {5, 6} gives 5, then 6, then checkUserResult for every later login.
    return n < static_cast<size_t>(script_.checkUserAnswerCount) && n < 4 ? script_.checkUserAnswers[n]
                                                                          : script_.checkUserResult;
}

// A channel close stops the pusher. An open may first deliver a key frame on the caller's thread,
// then starts a fresh pusher when frames or a self-close are scripted.
int FakeProtocol::OpenChannel(int, int, bool open)
{
    if (!open) {
        stopPusher();
        return script_.openResult;
    }
    if (script_.keyFrameWithAnswer) deliverFrame(1, static_cast<unsigned>(frame_.size()), nullptr);
    if (script_.videoFrames > 0 || script_.audioFrames > 0 || script_.closeAfterFrames >= 0) {
        // Any earlier pusher is joined before pushStop_ is cleared, so at most one pusher runs.
        stopPusher();
        std::lock_guard<std::mutex> hold(lock_);
        pushStop_ = false;
        pusher_ = std::thread(&FakeProtocol::pushLoop, this);
    }
    return script_.openResult;
}

int FakeProtocol::Replay(const char *command, char *, int, int start, int, int)
{
    ProtocolSink *sink = sink_.load();
    // Only "play" and "continue" deliver the scripted frame, whose time stamp is start times 1000.
    bool starts = strcmp(command, "play") == 0 || strcmp(command, "continue") == 0;
    if (script_.replayFrameWithAnswer && starts && sink != nullptr)
        sink->OnReplayData(0, frame_.data(), static_cast<unsigned>(frame_.size()), 1,
                           static_cast<unsigned long long>(start) * 1000, "H264", 320, 240, 25, 0, 0, 0, 0);
    return 0;
}

// Sends one video and then one audio frame per pass while either remains; the first video frame
// has type 1, later ones type 2. closeAfterFrames counts both kinds and is checked before each
// pass. Example: 3 video, no audio, closeAfterFrames 2 sends type 1, then type 2, then stops and
// closes.
void FakeProtocol::pushLoop()
{
    int video = script_.videoFrames, audio = script_.audioFrames, sent = 0;
    while (video > 0 || audio > 0) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (pushStop_) return;
        }
        if (script_.closeAfterFrames >= 0 && sent >= script_.closeAfterFrames) break;
        if (video > 0) {
            deliverFrame(sent == 0 ? 1 : 2, script_.videoBytes, nullptr);
            --video;
            ++sent;
        }
        if (audio > 0) {
            deliverFrame(0, script_.audioBytes, "G711A");
            --audio;
            ++sent;
        }
    }
    // Reached only when frames run out or the frame limit is hit; a stop through pushStop_ returns
    // above without closing.
    if (script_.closeAfterFrames >= 0) PeerClose();
}

void FakeProtocol::deliverFrame(unsigned type, unsigned bytes, const char *audioCodec)
{
    ProtocolSink *sink = sink_.load();
    if (sink == nullptr) return;
    std::vector<uint8_t> bigger;
    uint8_t *data = frame_.data();
    // Frames larger than frame_ get a pattern buffer of their own for this call, so frame_ is
    // never resized after construction.
    if (bytes > frame_.size()) {
        bigger.resize(bytes);
        for (size_t i = 0; i < bytes; ++i) bigger[i] = static_cast<uint8_t>(i * 131 + 7);
        data = bigger.data();
    }
    char video[] = "H264";
    char audio[8] = {0};
    if (audioCodec != nullptr) strncpy(audio, audioCodec, sizeof audio - 1);
    // One stamp is shared by all deliveries of this fake and rises by 40 per frame: 40 for the
    // first, then 80.
    unsigned long long ts = timestamp_.fetch_add(40) + 40;
    // Type 0 is audio at 8000 Hz, 16 bits and 1 channel; any other type is 1280x720 H264 video.
    if (type == 0) {
        sink->OnStreamEx(data, bytes, 0, ts, 0, 0, nullptr, 8000, 16, 1, audio);
    } else {
        sink->OnStreamEx(data, bytes, type, ts, 1280, 720, video, 0, 0, 0, nullptr);
    }
}

void FakeProtocol::PushVideo(unsigned bytes, unsigned type) { deliverFrame(type, bytes, nullptr); }

void FakeProtocol::PushAudio(unsigned bytes, const char *codec) { deliverFrame(0, bytes, codec); }

void FakeProtocol::PushVcon(int id, const void *data, unsigned long length)
{
    ProtocolSink *sink = sink_.load();
    if (sink != nullptr) sink->OnVconRecv(id, const_cast<void *>(data), length);
}

void FakeProtocol::stopPusher()
{
    // The thread is taken out under the lock and joined outside it, because the pusher takes lock_
    // itself.
    std::thread t;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pushStop_ = true;
        t.swap(pusher_);
    }
    // Joining the calling thread itself cannot work, so that case falls through to the detach
    // below.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();  // a peer close from the pusher itself
}

void FakeProtocol::PeerClose()
{
    // exchange lets only one caller report the close when Close and the pusher race.
    if (!connected_.exchange(false)) return;
    ProtocolSink *sink = sink_.load();
    if (sink != nullptr) sink->OnClose(this);
    Bench::Notify();
}

// Counts the close and wakes a waiting ConnectToServer so it returns -1, then stops the pusher and
// reports a close if connected.
int FakeProtocol::Close()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++closeCalls_;
        ++g_closes[type_];
        if (inConnect_ > 0) closedDuringConnect_ = true;
        closeWake_ = true;
        cv_.notify_all();
    }
    stopPusher();
    PeerClose();
    Bench::Notify();
    return 0;
}

void FakeProtocol::setOvixServer(unsigned, unsigned short) {}

int FakeProtocol::getStreamDes(_tagStreamDes &des)
{
    des.count = 1;
    // Copies the four characters without a terminating null.
    memcpy(des.entries[0].name, "H264", 4);
    des.entries[0].width = 1280;
    des.entries[0].height = 720;
    return 0;
}

int FakeProtocol::VconCreate(const char *)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Ids start at 1 and rise separately for each fake.
    return ++nextVcon_;
}

int FakeProtocol::VconSend(int, const void *, unsigned long length)
{
    std::lock_guard<std::mutex> hold(lock_);
    sentBytes_ += length;
    return 0;
}

const char *FakeProtocol::ProtoName() { return ProtocolTypeName(type_); }

const char *FakeProtocol::ConnectStepStr()
{
    static const char *const steps[] = {"bubble step", "hole step", "turn step", "stcp step", "websocket step"};
    return steps[type_];
}

int FakeProtocol::PtzCtrl(int, REMOTE_PTZ_CMD cmd, bool, char, char)
{
    std::lock_guard<std::mutex> hold(lock_);
    lastPtz_ = cmd;
    return 0;
}

int FakeProtocol::PullAlarmMsg(const char *kind, int, long)
{
    std::lock_guard<std::mutex> hold(lock_);
    lastPullKind_ = kind != nullptr ? kind : "(null)";
    return 0;
}

int FakeProtocol::SendData(void *, unsigned long length)
{
    std::lock_guard<std::mutex> hold(lock_);
    sentBytes_ += length;
    return 0;
}

// Each getter returns a copy of its field read under lock_.
#define FAKE_GETTER(type, name, field)                                                                                 \
    type FakeProtocol::name()                                                                                          \
    {                                                                                                                  \
        std::lock_guard<std::mutex> hold(lock_);                                                                       \
        return field;                                                                                                  \
    }
FAKE_GETTER(int, connectCalls, connectCalls_)
FAKE_GETTER(int, closeCalls, closeCalls_)
FAKE_GETTER(int, lastPtz, lastPtz_)
FAKE_GETTER(std::string, lastPullKind, lastPullKind_)
FAKE_GETTER(std::string, lastConnectHost, lastHost_)
FAKE_GETTER(unsigned short, lastConnectPort, lastPort_)
FAKE_GETTER(std::string, lastConnectId, lastId_)
FAKE_GETTER(std::vector<std::string>, logins, logins_)
FAKE_GETTER(unsigned long, sentBytes, sentBytes_)
FAKE_GETTER(bool, closedDuringConnect, closedDuringConnect_)
#undef FAKE_GETTER

// ---- bench

void Bench::Install() { SetProtocolMaker(makeFake); }
void Bench::Uninstall() { SetProtocolMaker(nullptr); }

// Scripts go back to defaults, under which every connect fails with -1; fakes are only forgotten,
// not deleted.
void Bench::Reset()
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    for (auto &v : g_made) v.clear();
    for (auto &c : g_closes) c.store(0);
    for (auto &s : g_scripts) s = Script();
}

void Bench::SetScript(int type, const Script &script)
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    g_scripts[type] = script;
}

Script Bench::GetScript(int type)
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    return g_scripts[type];
}

FakeProtocol *Bench::Latest(int type, int n)
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    const auto &v = g_made[type];
    // n counts from the end: with three fakes made, 0 gives the third and 2 the first; a negative
    // or too large n gives null.
    return n >= 0 && static_cast<size_t>(n) < v.size() ? v[v.size() - 1 - static_cast<size_t>(n)] : nullptr;
}

int Bench::Made(int type)
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    return static_cast<int>(g_made[type].size());
}

// Read without g_benchLock, since each counter is atomic.
int Bench::Closes(int type) { return g_closes[type].load(); }

void Bench::Notify()
{
    std::lock_guard<std::mutex> hold(g_changeLock);
    ++g_changes;
    g_changed.notify_all();
}

// cond runs without the lock, after seen has been taken, so a Notify during its run is not missed.
// The wait then ends on a change, after 5 ms, or at the deadline, and past the deadline cond is
// checked one last time.
bool Bench::Await(const std::function<bool()> &cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(g_changeLock);
    for (;;) {
        unsigned long seen = g_changes;
        hold.unlock();
        if (cond()) return true;
        hold.lock();
        // States outside the fakes (the client's) report nothing here: look
        // again after a short step as well.
        auto step = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        g_changed.wait_until(hold, step, [&] { return g_changes != seen; });
        if (std::chrono::steady_clock::now() >= end) {
            hold.unlock();
            return cond();
        }
    }
}

// Called from each fake's destructor, so Latest never hands out a deleted fake.
void Bench::Forget(FakeProtocol *p)
{
    std::lock_guard<std::mutex> hold(g_benchLock);
    for (auto &v : g_made) v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// ---- services

namespace {

struct Answer {
    // A lookup fails with -4 unless scripted; ipv4 and port are kept in network order.
    int result = -4;
    unsigned ipv4 = 0;
    unsigned short port = 0;
};

std::mutex g_servicesLock;
// Lookups fail by default: ovix and bubble with -4, local TCP with -3.
Answer g_ovix{-4}, g_localTcp{-3}, g_bubble{-4};
bool g_hasProxy = false;
struct sockaddr_in g_proxy;
int g_proxyLooks = 0;
int g_ownNat = -1, g_deviceNat = -1;
std::map<std::string, int> g_failStarts;
std::map<std::string, int> g_holdStarts;
std::vector<Report> g_reports;

// Threads whose start a test holds back until it releases them.
std::mutex g_heldLock;
std::condition_variable g_heldCv;
bool g_heldGo = false;
int g_heldWaiting = 0;

// Entry and argument of a held thread, made on the heap by startThread and freed by heldEntry.
struct HeldStart {
    void *(*entry)(void *);
    void *arg;
};

void *heldEntry(void *p)
{
    // Copied out before the delete, since the heap copy is freed at once.
    HeldStart start = *static_cast<HeldStart *>(p);
    delete static_cast<HeldStart *>(p);
    {
        std::unique_lock<std::mutex> hold(g_heldLock);
        ++g_heldWaiting;
        g_heldCv.notify_all();
        // Bounded, so that a test that forgets the release ends anyway.
        g_heldCv.wait_for(hold, std::chrono::seconds(60), [] { return g_heldGo; });
        --g_heldWaiting;
    }
    return start.entry(start.arg);
}

int answer(const Answer &a, const char *id, unsigned *ipv4, unsigned short *port)
{
    // A missing id or out pointer gives -1 without reading the scripted answer; the outputs are
    // written only on result 0.
    if (id == nullptr || id[0] == '\0' || ipv4 == nullptr || port == nullptr) return -1;
    std::lock_guard<std::mutex> hold(g_servicesLock);
    if (a.result == 0) {
        *ipv4 = a.ipv4;
        *port = a.port;
    }
    return a.result;
}

int getOvixAddr(const char *id, unsigned *ipv4, unsigned short *port) { return answer(g_ovix, id, ipv4, port); }
int getBubbleAddr(const char *id, unsigned *ipv4, unsigned short *port) { return answer(g_bubble, id, ipv4, port); }
int getLocalTcpAddr(const char *id, unsigned *ipv4, unsigned short *port) { return answer(g_localTcp, id, ipv4, port); }

struct sockaddr *getTcptProxy(const char *)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    ++g_proxyLooks;
    // Every call is counted for proxyLooks; the pointer returned is to the one shared global
    // address.
    return g_hasProxy ? reinterpret_cast<struct sockaddr *>(&g_proxy) : nullptr;
}

int getNatType(const char *, int *own, int *device)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    *own = g_ownNat;
    *device = g_deviceNat;
    return 0;
}

int statsAdd(OvixStatisticsTask *task, int kind, const char *text)
{
    // A task without a device id fails with -1. Otherwise the text is cut to fit resultText, and
    // the report records the cut text.
    if (task == nullptr || text == nullptr || task->deviceId[0] == '\0') return -1;
    task->kind = kind;
    snprintf(task->resultText, sizeof task->resultText, "%s", text);
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_reports.push_back(Report{kind, task->deviceId, task->resultText});
    return 0;
}

int startThread(const char *role, pthread_t *handle, void *(*entry)(void *), void *arg)
{
    {
        std::lock_guard<std::mutex> hold(g_servicesLock);
        // A scripted failure for the role is used before a hold, and each use spends one of its
        // count; a failed start sets the handle to 0.
        auto it = g_failStarts.find(role);
        if (it != g_failStarts.end() && it->second > 0) {
            --it->second;
            *handle = 0;
            return -1;
        }
        auto held = g_holdStarts.find(role);
        if (held != g_holdStarts.end() && held->second > 0) {
            --held->second;
            HeldStart *start = new HeldStart{entry, arg};
            int rc = DefaultClientServices().startThread(role, handle, heldEntry, start);
            // When the start fails heldEntry never runs, so start is freed here.
            if (rc != 0) delete start;
            return rc;
        }
    }
    return DefaultClientServices().startThread(role, handle, entry, arg);
}

Answer address(int result, const char *text, unsigned short port)
{
    Answer a;
    a.result = result;
    // Text that inet_pton cannot read leaves ipv4 at 0; the port is turned into network order.
    inet_pton(AF_INET, text, &a.ipv4);
    a.port = htons(port);
    return a;
}

// The table clients use, held in static storage so it outlives them.
ClientServices g_table;

}  // namespace

void Services::Install()
{
    // Starts from the defaults, so services not replaced here keep their default behaviour.
    g_table = DefaultClientServices();
    g_table.getOvixAddr = getOvixAddr;
    g_table.getBubbleAddr = getBubbleAddr;
    g_table.getLocalTcpAddr = getLocalTcpAddr;
    g_table.getTcptProxy = getTcptProxy;
    g_table.getNatType = getNatType;
    g_table.statsAdd = statsAdd;
    g_table.startThread = startThread;
    SetClientServices(&g_table);
}

void Services::Uninstall() { SetClientServices(nullptr); }

void Services::SetRelayHoldMs(unsigned ms)
{
    g_table.relayHoldMs = ms;
    SetClientServices(&g_table);
}

// The held-thread gate is left to ReleaseHeldThreads, and relayHoldMs returns to its default with
// the next Install's fresh table.
void Services::Reset()
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_ovix = Answer{-4};
    g_localTcp = Answer{-3};
    g_bubble = Answer{-4};
    g_hasProxy = false;
    g_proxyLooks = 0;
    g_ownNat = g_deviceNat = -1;
    g_failStarts.clear();
    g_holdStarts.clear();
    g_reports.clear();
}

void Services::HoldThreadStarts(const char *role, int count)
{
    {
        std::lock_guard<std::mutex> hold(g_heldLock);
        // The gate is closed first, so threads held from now on wait even after an earlier
        // release.
        g_heldGo = false;
    }
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_holdStarts[role] = count;
}

bool Services::AwaitHeldThreads(int count, int ms)
{
    std::unique_lock<std::mutex> hold(g_heldLock);
    return g_heldCv.wait_for(hold, std::chrono::milliseconds(ms), [count] { return g_heldWaiting >= count; });
}

void Services::ReleaseHeldThreads()
{
    std::lock_guard<std::mutex> hold(g_heldLock);
    g_heldGo = true;
    g_heldCv.notify_all();
}

void Services::SetOvixAddr(int result, const char *text, unsigned short port)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_ovix = address(result, text, port);
}

void Services::SetLocalTcpAddr(int result, const char *text, unsigned short port)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_localTcp = address(result, text, port);
}

void Services::SetBubbleAddr(int result, const char *text, unsigned short port)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_bubble = address(result, text, port);
}

void Services::SetTcptProxy(const char *text, unsigned short port)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    // Without an address the stored one is still zeroed, but lookups then return null.
    g_hasProxy = text != nullptr;
    memset(&g_proxy, 0, sizeof g_proxy);
    g_proxy.sin_family = AF_INET;
    g_proxy.sin_port = htons(port);
    if (text != nullptr) inet_pton(AF_INET, text, &g_proxy.sin_addr);
}

void Services::SetNatTypes(int own, int device)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_ownNat = own;
    g_deviceNat = device;
}

void Services::FailThreadStarts(const char *role, int count)
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_failStarts[role] = count;
}

std::vector<Report> Services::Reports()
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    return g_reports;
}

int Services::proxyLooks()
{
    std::lock_guard<std::mutex> hold(g_servicesLock);
    return g_proxyLooks;
}

}  // namespace fake
}  // namespace zentoa
