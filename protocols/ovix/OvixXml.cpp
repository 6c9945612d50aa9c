/*
 * Negotiates hole punching and relay (turn) addresses with the cloud server over a datagram
 * transfer. HoleReq and TurnReq take a shared task id for their key and put a task in a map
 * guarded by taskLock_. Through runShared, the first caller with that id runs the worker and later
 * callers wait for its result. Workers send requests with DSendData and sleep in waitUpdate.
 * DataProc runs on the transfer's receive thread as its unknown-packet sink: it matches answers to
 * tasks by their decimal tick, updates the task, then raises version_ and notifies changed_. Each
 * caller copies the result out and drops its reference; the last reference erases the task.
 */
#include "OvixXml.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "cross_log.h"
#include "cross_util.h"
#include "ovix_message.h"

using zentoa::MonoMs;

struct COvixXml::HoleTask {
    // Number of callers between runShared and the cleanup in HoleReq; the last one erases the
    // task.
    int refCount = 0;
    char deviceId[32] = {};
    char taskId[32] = {};
    Transfer *transfer = nullptr;
    uint32_t serverIPv4 = 0;
    uint16_t serverPort = 0;
    bool answered = false, punched = false, ready = false;
    uint32_t peerIPv4 = 0;
    uint16_t peerPort = 0;
    int ownMethod = 0;
    int answerMethod = 0;
    int errorCode = 0;
    int result = -1;
    bool running = false;  // a caller runs the worker on it
    bool done = false;     // result is final
};

struct COvixXml::TurnTask {
    int refCount = 0;
    char deviceId[32] = {};
    char taskId[32] = {};
    char channelName[32] = {};
    Transfer *transfer = nullptr;
    uint32_t serverIPv4 = 0;
    uint16_t serverPort = 0;
    bool answered = false;
    uint32_t turnServerIPv4 = 0;
    uint16_t turnServerPort = 0;
    int errorCode = 0;
    int ownMethod = 0;
    int answerMethod = 0;
    int result = -1;
    bool running = false;
    bool done = false;
};

namespace {

// Hole requests go 600 ms apart, five at most; punches go 200 ms apart in bursts of three. Turn
// requests expire after 300 ms, fifteen times at most.
const uint64_t kHoleRequestGapMs = 600;
const uint64_t kPunchGapMs = 200;
const int kHoleRequests = 5;
const int kPunchesPerBurst = 3;
const uint64_t kTurnRequestGapMs = 300;
const int kTurnRequests = 15;

// A null id becomes empty text; longer ids are cut to 31 characters.
void copyId(char (&to)[32], const char *from) { snprintf(to, sizeof to, "%s", from != nullptr ? from : ""); }

std::string quadText(uint32_t ipv4)
{
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &ipv4, text, sizeof text);
    return text;
}

}  // namespace

COvixXml::COvixXml()
{
    // Each of the four event slots starts with no handler.
    for (int i = 0; i < 4; ++i) eventHandlers_[i] = Handler{i, nullptr, nullptr};
}

COvixXml::~COvixXml() = default;

COvixXml *COvixXml::getInstance()
{
    // Never destroyed: transfers' receive threads may still deliver at exit.
    static COvixXml *instance = new COvixXml();
    return instance;
}

void COvixXml::Cancel(std::atomic<bool> &flag)
{
    flag.store(true);
    COvixXml *x = getInstance();
    // Notifying under taskLock_ keeps a waiter that has just tested the flag from missing this
    // wake.
    std::lock_guard<std::mutex> hold(x->taskLock_);
    x->changed_.notify_all();
}

void COvixXml::waitUpdate(uint64_t deadline, const std::atomic<bool> &cancel)
{
    std::unique_lock<std::mutex> lk(taskLock_);
    // Any change of version_ ends the wait, also one from another task; callers check their own
    // state again.
    uint64_t seen = version_;
    while (version_ == seen && !cancel.load()) {
        uint64_t now = MonoMs();
        if (now >= deadline) return;
        changed_.wait_for(lk, std::chrono::milliseconds(deadline - now));
    }
}

const char *COvixXml::ReqsTaskIdAlloc(const char *key)
{
    if (key == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(taskIdLock_);
    TaskId &e = taskIds_[key];
    // The entry is fresh only when no one holds it and it has no id yet; its first user draws the
    // random id, and later users of the key share it.
    if (e.refCount == 0 && e.taskId[0] == '\0') snprintf(e.taskId, sizeof e.taskId, "%u", unsigned(randomGen()));
    ++e.refCount;
    return e.taskId;
}

void COvixXml::ReqsTaskIdFree(const char *key)
{
    if (key == nullptr) return;
    std::lock_guard<std::mutex> hold(taskIdLock_);
    auto it = taskIds_.find(key);
    // At the last release the entry is erased, so the next negotiation for the key gets a new id.
    if (it != taskIds_.end() && --it->second.refCount <= 0) taskIds_.erase(it);
}

// The first caller of a task id runs the worker; later callers wait for its
// result. A cancelled runner hands the task to a caller still waiting, so no
// joined caller is left behind. Answers the caller's result; the task is
// left in the map with this caller's reference taken (the caller gives it back).
template <class Task, class Work>
int COvixXml::runShared(std::map<std::string, std::unique_ptr<Task>> &tasks, Task *fresh,
                        const std::atomic<bool> &cancel, Work work)
{
    std::unique_lock<std::mutex> lk(taskLock_);
    auto it = tasks.find(fresh->taskId);
    // Only the first caller's task is stored. A later caller with the same id passes on just its
    // transfer and method, and only when it takes over.
    if (it == tasks.end()) it = tasks.emplace(fresh->taskId, std::unique_ptr<Task>(new Task(*fresh))).first;
    Task *t = it->second.get();
    ++t->refCount;
    for (;;) {
        // Once a result is final, every later caller returns it without working.
        if (t->done) return t->result;
        if (!t->running) {
            // A caller taking over sends through its own transfer: the
            // cancelled one's may be gone once its caller returns.
            t->running = true;
            t->transfer = fresh->transfer;
            t->ownMethod = fresh->ownMethod;
            lk.unlock();
            int r = work(t);
            lk.lock();
            t->running = false;
            // -1 is the worker's cancel: others still waiting take over.
            if (r != -1 || t->refCount == 1) {
                // Example: the runner is cancelled and returns -1 while another caller still holds
                // a reference (refCount 2). The task stays open, and the waiter wakes and takes it
                // over. With refCount 1, the -1 becomes final.
                t->result = r;
                t->done = true;
            }
            ++version_;
            changed_.notify_all();
            return r;
        }
        // A waiting caller that is cancelled leaves without running the worker.
        if (cancel.load()) return -1;
        changed_.wait(lk);
    }
}

int COvixXml::HoleReq(Transfer *transfer, uint32_t serverIPv4, uint16_t serverPort, const char *deviceId,
                      const char *taskKey, _tagHolePeerInfo *out, const std::atomic<bool> &cancel,
                      const std::function<void()> &answered)
{
    if (transfer == nullptr || deviceId == nullptr || out == nullptr) return -1;
    // Registering this object as sink routes the server's answers on this transfer to DataProc.
    transfer->SetUnknowPackSink(this);
    memset(out, 0, sizeof *out);
    // Callers that share a key share one negotiation and its result.
    const char *key = taskKey != nullptr ? taskKey : deviceId;
    const char *taskId = ReqsTaskIdAlloc(key);
    if (taskId == nullptr) return -1;
    ZLOG_TRACE("OvixHoleReq Alloc TaskId %s for id:%s, taskKey:%s", taskId, deviceId, taskKey ? taskKey : "(null)");

    HoleTask fresh;
    copyId(fresh.deviceId, deviceId);
    copyId(fresh.taskId, taskId);
    fresh.transfer = transfer;
    fresh.serverIPv4 = serverIPv4;
    fresh.serverPort = serverPort;
    fresh.ownMethod = transfer->GetTransferMethodType();
    int result = runShared(holeTasks_, &fresh, cancel, [&](HoleTask *t) { return holeWorker(t, cancel, answered); });

    {
        std::lock_guard<std::mutex> hold(taskLock_);
        auto it = holeTasks_.find(fresh.taskId);
        // The entry must still exist, because this caller's reference is still held.
        HoleTask *t = it->second.get();
        // 0 (punched) and -3 (answered, no punch) copy the peer. -5 (method differs) leaves out as
        // zeroed; every other result copies only the error code.
        if (result == 0 || result == -3) {
            out->peerIPv4 = t->peerIPv4;
            out->peerPort = t->peerPort;
            out->transferMethod = t->answerMethod;
            out->errorCode = t->errorCode;
        } else if (result != -5) {
            out->errorCode = t->errorCode;
        }
        if (--t->refCount == 0) holeTasks_.erase(it);
    }
    ZLOG_TRACE("OvixHoleReqGOT:<%s:%u> id:%s rnd:%s, ecode:%u, method:%u", quadText(out->peerIPv4).c_str(),
               unsigned(out->peerPort), fresh.deviceId, fresh.taskId, unsigned(out->errorCode),
               unsigned(out->transferMethod));
    ReqsTaskIdFree(key);
    return result;
}

// A state machine: 0 sends a request; 1 waits up to 600 ms for an answer; 2 sends a punch to the
// peer; 3 waits 200 ms, then after three punches goes back to 0 for a new request. After each step
// a snapshot of the task decides success, failure or another round.
int COvixXml::holeWorker(HoleTask *t, const std::atomic<bool> &cancel, const std::function<void()> &answered)
{
    bool told = false;
    char request[512], punch[256];
    int reqLen = zentoa::OvixEncodeHoleReq(request, sizeof request, t->taskId, t->deviceId);
    int punchLen = zentoa::OvixEncodePunch(punch, sizeof punch, t->taskId);
    // An id that cannot be encoded fails the task like a timeout, with -2.
    if (reqLen < 0 || punchLen < 0) return -2;
    const std::string server = quadText(t->serverIPv4);
    int state = 0, requests = 0, punches = 0;
    uint64_t mark = 0;
    for (;;) {
        uint64_t now = MonoMs(), deadline = 0;
        switch (state) {
        case 0:
            t->transfer->DSendData(request, reqLen, server.c_str(), t->serverPort);
            ++requests;
            mark = now;
            state = 1;
            break;
        case 1: {
            std::lock_guard<std::mutex> hold(taskLock_);
            if (t->answered)
                state = 2;
            else if (now - mark >= kHoleRequestGapMs)
                state = 0;
            else
                deadline = mark + kHoleRequestGapMs;
            break;
        }
        case 2: {
            uint32_t ip;
            uint16_t port;
            {
                std::lock_guard<std::mutex> hold(taskLock_);
                // Read under the lock because DataProc may change the peer while a punch is being
                // prepared.
                ip = t->peerIPv4;
                port = t->peerPort;
            }
            t->transfer->DSendData(punch, punchLen, quadText(ip).c_str(), port);
            ++punches;
            mark = now;
            state = 3;
            break;
        }
        default:
            if (now - mark >= kPunchGapMs) {
                if (punches >= kPunchesPerBurst) {
                    punches = 0;
                    state = 0;
                } else {
                    state = 2;
                }
            } else {
                deadline = mark + kPunchGapMs;
            }
            break;
        }
        HoleTask seen;
        {
            std::lock_guard<std::mutex> hold(taskLock_);
            // One copy under the lock, so the checks below see one consistent state.
            seen = *t;
        }
        if (seen.answered && seen.errorCode != 0) {
            ZLOG_TRACE("HOLEPUNCH FAILED: device err:%d", seen.errorCode);
            return -4;
        }
        if (seen.answered && !told) {
            told = true;
            // The callback runs at most once for each run of this worker.
            if (answered) answered();
        }
        // The device answered for a different transfer method than this transfer's, so punching
        // through it would be useless.
        if (seen.answered && seen.answerMethod != seen.ownMethod) return -5;
        if (seen.punched) return 0;
        if (requests >= kHoleRequests) {
            if (!seen.answered) {
                ZLOG_TRACE("HOLEPUNCH FAILED: req timeout");
                return -2;
            }
            // The device reported itself ready but no punch arrived (-3); neither arrived (-6).
            if (seen.ready) {
                ZLOG_TRACE("HOLEPUNCH FAILED: no punch comes");
                return -3;
            }
            ZLOG_TRACE("HOLEPUNCH FAILED: no punch ready comes!");
            return -6;
        }
        if (cancel.load()) return -1;
        // A deadline of zero means a packet just went out, so the loop goes straight round to the
        // next state.
        if (deadline != 0) waitUpdate(deadline, cancel);
    }
}

int COvixXml::TurnReq(Transfer *transfer, uint32_t serverIPv4, uint16_t serverPort, const char *deviceId,
                      const char *channelName, _tagTurnServerInfo *inout, const std::atomic<bool> &cancel)
{
    if (transfer == nullptr || deviceId == nullptr || channelName == nullptr || inout == nullptr) return -1;
    transfer->SetUnknowPackSink(this);
    // Turn tasks are shared by channel name, not by device id.
    const char *taskId = ReqsTaskIdAlloc(channelName);
    if (taskId == nullptr) return -1;
    ZLOG_TRACE("OvixTurnReq Alloc TaskId %s for id:%s with channelName:%s", taskId, deviceId, channelName);

    TurnTask fresh;
    copyId(fresh.deviceId, deviceId);
    copyId(fresh.taskId, taskId);
    copyId(fresh.channelName, channelName);
    fresh.transfer = transfer;
    fresh.serverIPv4 = serverIPv4;
    fresh.serverPort = serverPort;
    // The caller's relay address is the starting value; it is returned unchanged unless an answer
    // arrives.
    fresh.turnServerIPv4 = inout->turnServerIPv4;
    fresh.turnServerPort = inout->turnServerPort;
    fresh.ownMethod = transfer->GetTransferMethodType();
    int result = runShared(turnTasks_, &fresh, cancel, [&](TurnTask *t) { return turnWorker(t, cancel); });

    {
        std::lock_guard<std::mutex> hold(taskLock_);
        auto it = turnTasks_.find(fresh.taskId);
        TurnTask *t = it->second.get();
        if (result == 0) {
            inout->turnServerIPv4 = t->turnServerIPv4;
            inout->turnServerPort = t->turnServerPort;
            inout->transferMethod = t->answerMethod;
        }
        // The error code is copied back whatever the result.
        inout->errorCode = t->errorCode;
        if (--t->refCount == 0) turnTasks_.erase(it);
    }
    ZLOG_TRACE("OvixTurnReqGot <%s:%u> for id:%s tick:%s, ecode:%u, method:%u", quadText(inout->turnServerIPv4).c_str(),
               unsigned(inout->turnServerPort), fresh.deviceId, fresh.taskId, unsigned(inout->errorCode),
               unsigned(inout->transferMethod));
    ReqsTaskIdFree(channelName);
    return result;
}

int COvixXml::turnWorker(TurnTask *t, const std::atomic<bool> &cancel)
{
    char request[512];
    int reqLen = zentoa::OvixEncodeTurnReq(request, sizeof request, t->taskId, t->deviceId, t->channelName);
    if (reqLen < 0) return -2;
    const std::string server = quadText(t->serverIPv4);
    // expired counts requests that waited 300 ms without an answer; fifteen end the task with -2
    // after about 4.5 s.
    int state = 0, expired = 0;
    uint64_t mark = 0;
    for (;;) {
        if (cancel.load()) return -1;
        uint64_t now = MonoMs(), deadline = 0;
        if (state == 0) {
            t->transfer->DSendData(request, reqLen, server.c_str(), t->serverPort);
            mark = now;
            state = 1;
        } else if (now - mark >= kTurnRequestGapMs) {
            ++expired;
            state = 0;
        } else {
            deadline = mark + kTurnRequestGapMs;
        }
        TurnTask seen;
        {
            std::lock_guard<std::mutex> hold(taskLock_);
            seen = *t;
        }
        if (seen.answered && seen.errorCode != 0) {
            ZLOG_TRACE("TURNREQ FAILED: device err:%d", seen.errorCode);
            return -3;
        }
        // Method 0 asks for a plain-UDP transfer; a caller that already has
        // one (method 0) is served, so its repeat can reach reliable UDP.
        if (seen.answered && seen.answerMethod == 0 && seen.ownMethod != 0) return -4;
        // A valid answer from DataProc always carries a non-zero relay address and port.
        if (seen.answered) return 0;
        if (expired >= kTurnRequests) {
            ZLOG_TRACE("TURNREQ FAILED: req timeout");
            return -2;
        }
        if (deadline != 0) waitUpdate(deadline, cancel);
    }
}

int COvixXml::OnUnknowPack(struct sockaddr *from, void *data, unsigned length) { return DataProc(from, data, length); }

// Returns -1 only for a message OvixDecode rejects; answers for unknown ticks and unused commands
// return 0.
int COvixXml::DataProc(struct sockaddr *from, const void *data, unsigned length)
{
    zentoa::OvixMessage m;
    if (zentoa::OvixDecode(data, length, m) != 0) return -1;
    char key[16];
    std::unique_lock<std::mutex> hold(taskLock_);
    auto holeTask = [&](uint32_t tick) -> HoleTask * {
        // The tick is printed as decimal, the same form ReqsTaskIdAlloc uses for task ids.
        snprintf(key, sizeof key, "%u", tick);
        auto it = holeTasks_.find(key);
        return it != holeTasks_.end() ? it->second.get() : nullptr;
    };
    auto turnTask = [&](uint32_t tick) -> TurnTask * {
        snprintf(key, sizeof key, "%u", tick);
        auto it = turnTasks_.find(key);
        return it != turnTasks_.end() ? it->second.get() : nullptr;
    };
    switch (m.cmd) {
    case zentoa::kOvixTurnAnswer: {
        ZLOG_TRACE("[ovixxml:%p]Get turn SeverInfo<%s:%u> DevInfo<%s:%u>", static_cast<void *>(this),
                   quadText(m.turnIPv4).c_str(), unsigned(m.turnPort), quadText(m.dvrIPv4).c_str(),
                   unsigned(m.dvrPort));
        // Without a relay address the answer says nothing usable.
        TurnTask *t = m.hasTick && m.turnIPv4 != 0 && m.turnPort != 0 ? turnTask(m.tick) : nullptr;
        // Answers for finished or unknown tasks are dropped.
        if (t == nullptr) return 0;
        t->answered = true;
        t->turnServerIPv4 = m.turnIPv4;
        t->turnServerPort = m.turnPort;
        t->answerMethod = m.transfer;
        break;
    }
    case zentoa::kOvixReady:
        ZLOG_TRACE("[ovixxml:%p]Get ready signal", static_cast<void *>(this));
        // One flag for every negotiation; WaitForReadySignal reads it, and no code in this class
        // clears it.
        readySignal_.store(true);
        break;
    case zentoa::kOvixError: {
        if (!m.hasTick) return 0;
        // Errors for other commands are ignored, though version_ is still raised below.
        if (m.errCmd == zentoa::kOvixTurnReq) {
            TurnTask *t = turnTask(m.tick);
            if (t == nullptr) return 0;
            t->answered = true;
            t->errorCode = m.errCode;
        } else if (m.errCmd == zentoa::kOvixHoleReq) {
            HoleTask *t = holeTask(m.tick);
            if (t == nullptr) return 0;
            t->answered = true;
            t->errorCode = m.errCode;
        }
        break;
    }
    case zentoa::kOvixHoleAnswer: {
        ZLOG_TRACE("[ovixxml:%p]Get hole DevInfo <%s:%u>,random:%u", static_cast<void *>(this),
                   quadText(m.dvrIPv4).c_str(), unsigned(m.dvrPort), unsigned(m.tick));
        // Without the device's address there is nowhere to punch.
        HoleTask *t = m.hasTick && m.dvrIPv4 != 0 && m.dvrPort != 0 ? holeTask(m.tick) : nullptr;
        if (t == nullptr) return 0;
        t->answered = true;
        t->peerIPv4 = m.dvrIPv4;
        t->peerPort = m.dvrPort;
        t->answerMethod = m.transfer;
        // The update is published before the lock is dropped, because the event handler runs
        // without taskLock_ and may call back into this class.
        ++version_;
        changed_.notify_all();
        hold.unlock();
        _tagHolePeerInfo info = {m.tick, m.dvrIPv4, m.dvrPort, m.transfer, m.clientId, 0};
        EventCall(EVENT_HOLE_PEER, &info, sizeof info);
        return 0;
    }
    case zentoa::kOvixHoleReady: {
        // Ready and punch messages name their task by the random field, not the tick.
        HoleTask *t = m.hasRandom ? holeTask(m.random) : nullptr;
        if (t == nullptr) return 0;
        t->ready = true;
        break;
    }
    case zentoa::kOvixPunchFromDevice: {
        HoleTask *t = m.hasRandom ? holeTask(m.random) : nullptr;
        // A punch counts only while its negotiation awaits punches.
        if (t == nullptr || !t->answered || t->errorCode != 0 || from == nullptr || from->sa_family != AF_INET)
            return 0;
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(from);
        t->punched = true;
        t->peerIPv4 = in->sin_addr.s_addr;
        // The source address of the punch replaces the announced peer; its port is stored in host
        // byte order.
        t->peerPort = ntohs(in->sin_port);
        break;
    }
    default: return 0;
    }
    ++version_;
    changed_.notify_all();
    return 0;
}

void COvixXml::SetEventPorc(int event, EventHandler handler, void *user)
{
    // Only events 0 to 3 exist; others are ignored.
    if (event < 0 || event > 3) return;
    std::lock_guard<std::mutex> hold(handlerLock_);
    eventHandlers_[event] = Handler{event, handler, user};
}

int COvixXml::EventCall(int event, void *data, int length)
{
    if (event < 0 || event > 3) return 1;
    Handler h;
    {
        std::lock_guard<std::mutex> hold(handlerLock_);
        // The handler is copied under the lock and called outside it, so it may register handlers
        // itself.
        h = eventHandlers_[event];
    }
    // 1 means an unknown event and 2 means no handler; otherwise the handler's own return value is
    // returned.
    if (h.handler == nullptr) return 2;
    return h.handler(h.event, data, length, h.user);
}

int COvixXml::setOvixServer(uint32_t ipv4, uint16_t port)
{
    serverIPv4_.store(ipv4);
    serverPort_.store(port);
    return 0;
}

uint32_t COvixXml::GetServerAddr() { return serverIPv4_.load(); }

int COvixXml::Holders(const char *taskId)
{
    if (taskId == nullptr) return 0;
    std::lock_guard<std::mutex> hold(taskLock_);
    int n = 0;
    auto h = holeTasks_.find(taskId);
    if (h != holeTasks_.end()) n += h->second->refCount;
    auto t = turnTasks_.find(taskId);
    if (t != turnTasks_.end()) n += t->second->refCount;
    return n;
}

int COvixXml::WaitForReadySignal(const std::atomic<bool> &cancel)
{
    // Waits at most one second. The ready message wakes it through changed_, which DataProc
    // notifies after setting the flag.
    uint64_t deadline = MonoMs() + 1000;
    std::unique_lock<std::mutex> lk(taskLock_);
    while (!readySignal_.load() && !cancel.load()) {
        uint64_t now = MonoMs();
        if (now >= deadline) break;
        changed_.wait_for(lk, std::chrono::milliseconds(deadline - now));
    }
    // Gives 0 only when the signal came and the caller did not cancel.
    return readySignal_.load() && !cancel.load() ? 0 : -1;
}
