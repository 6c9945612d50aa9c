// The RDT calls: the channel table's life, opening a channel with its
// handshake, writes, reads and the two ways to end a channel.

#include "rdt_api.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>

#include "cross_log.h"
#include "rdt_internal.h"
#include "rdt_send_room.h"
#include "rdt_table.h"

using namespace rdt;

namespace {

using Lock = std::unique_lock<std::mutex>;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const int kEndWaitMs = 5000;  // RDT_Destroy and RDT_Abort wait this long for a write in progress

// A record of this caller's take is still there after a wait.
bool Same(Record *r, uint64_t inc) { return r->inUse && r->incarnation == inc && r->engine; }

// The session's own answer, asked without the table lock.
int SessionCheck(Lock &lk, int sid)
{
    const SessionPort *port = Port();
    if (!port) return -14;
    lk.unlock();
    int rc = port->check(sid);
    lk.lock();
    return rc;
}

// Counts a caller that waits with the lock released, so the table is not
// freed under it.
struct Waiter {
    Record *r;
    explicit Waiter(Record *rec) : r(rec) { ++r->waiters; }
    ~Waiter() { --r->waiters; }
};

struct WriteMark {
    Record *r;
    explicit WriteMark(Record *rec) : r(rec) { ++r->writesInProgress; }
    ~WriteMark()
    {
        --r->writesInProgress;
        r->appCv.notify_all();
    }
};

// Stops the send thread and waits for it; the lock is released meanwhile.
void JoinSender(Lock &lk, Record *r)
{
    if (!r->threadStarted) return;
    r->driverCv.notify_all();
    std::thread t = std::move(r->sender);
    lk.unlock();
    if (t.joinable()) t.join();
    lk.lock();
}

// Ends a record whose channel was attached: its send thread, its last
// packets, its callbacks.
void EndRecord(Lock &lk, Record *r, bool switchOff)
{
    JoinSender(lk, r);
    DrainAll(lk, r);
    int sid = r->sid;
    uint8_t channel = r->channel;
    lk.unlock();
    Detach(sid, channel, switchOff);
    lk.lock();
    r->drainCv.wait(lk, [r] { return !r->draining; });
    FreeRecord(r);
}

void WaitWritesOut(Lock &lk, Record *r)
{
    r->appCv.wait_for(lk, milliseconds(kEndWaitMs), [r] { return r->writesInProgress == 0; });
}

int TakeRecord(int sid, uint8_t channel, uint64_t tag, Record **out)
{
    Globals &g = G();
    if (FindChannel(sid, channel)) return RDT_ER_CHANNEL_IN_USE;
    int n = static_cast<int>(g.records.size());
    for (int step = 1; step <= n; ++step) {
        int i = (g.lastTaken + step) % n;
        if (i < 0) i += n;
        if (g.records[i] && g.records[i]->inUse) continue;
        try {
            if (!g.records[i]) {
                g.records[i].reset(new Record);
                g.records[i]->id = i;
            }
        } catch (const std::bad_alloc &) {
            return RDT_ER_MEM_INSUFFICIENT;
        }
        Record *r = g.records[i].get();
        g.lastTaken = i;
        r->inUse = true;
        ++r->incarnation;
        r->sid = sid;
        r->channel = channel;
        r->sessionTag = tag;
        r->specificId = g.nextSpecificId;
        g.nextSpecificId = g.nextSpecificId >= 254 ? 1 : g.nextSpecificId + 1;
        r->createExit = false;
        r->ending = false;
        r->writesInProgress = 0;
        r->maxSendBuffer = -1;
        r->threadStarted = false;
        r->threadEnded = false;
        r->writeWaits = 0;
        r->roomWaits = 0;
        r->roomDrained = 0;
        ++g.totalUsed;
        ++g.inUse;
        *out = r;
        return 0;
    }
    return RDT_ER_EXCEED_MAX_CHANNEL;
}

// The record of an RDT call, or its error.
int Valid(int id, Record **out)
{
    if (!G().initialized) return RDT_ER_NOT_INITIALIZED;
    Record *r = RecordOf(id);
    if (!r || !r->engine || r->ending) return RDT_ER_INVALID_RDT_ID;
    *out = r;
    return 0;
}

// Why a channel in this state takes no write, or 0.
int WriteRefused(const ChannelState &st)
{
    if (st.closed) return RDT_ER_INVALID_RDT_ID;
    if (st.lastError < 0) return st.lastError;
    if (st.peerAborted) return RDT_ER_PEER_ABORTED;
    if (st.finReceived || !st.allowWrite) return RDT_ER_CHANNEL_CLOSED;
    if (st.localAbort) return RDT_ER_LOCAL_ABORTED;
    return 0;
}

// Valid, and neither failed nor aborted by the peer.
int ValidUnfailed(int id, Record **out)
{
    int rc = Valid(id, out);
    if (rc < 0) return rc;
    const ChannelState &st = (*out)->engine->state();
    if (st.lastError < 0) return st.lastError;
    if (st.peerAborted) return RDT_ER_PEER_ABORTED;
    return 0;
}

// An established channel that RDT_Destroy or RDT_Abort may end; marks it so
// no second call ends it at the same time.
int BeginEnd(int id, Record **out)
{
    int rc = Valid(id, out);
    if (rc < 0) return rc;
    if (!(*out)->engine->state().established) return RDT_ER_INVALID_RDT_ID;
    (*out)->ending = true;
    return 0;
}

int WaitHandshake(Lock &lk, Record *r, uint64_t inc, int timeoutMs, bool anyPacketEnough)
{
    const bool bounded = timeoutMs > 0;
    const auto end = std::chrono::steady_clock::now() + milliseconds(bounded ? (timeoutMs / 5 + 1) * 5 : 0);
    Waiter w(r);
    for (;;) {
        if (r->createExit) return RDT_ER_CREATE_EXITED;
        const ChannelState &st = r->engine->state();
        if (st.peerExit) return RDT_ER_PEER_EXITED;
        int rc = SessionCheck(lk, r->sid);
        if (!Same(r, inc)) return RDT_ER_INVALID_RDT_ID;
        if (rc < 0) return rc;
        if (r->threadEnded || st.closed) return st.lastError < 0 ? st.lastError : RDT_ER_TIMEOUT;
        if (r->engine->HandshakeDone(anyPacketEnough)) return 0;
        if (!bounded) {
            r->appCv.wait(lk);
        } else if (r->appCv.wait_until(lk, end) == std::cv_status::timeout) {
            if (r->engine->HandshakeDone(anyPacketEnough)) return 0;
            return RDT_ER_TIMEOUT;
        }
    }
}

}  // namespace

extern "C" {

int RDT_GetRDTApiVer(void) { return RDT_API_VERSION; }

int RDT_Set_Max_Channel_Number(int count)
{
    std::lock_guard<std::mutex> lk(G().mu);
    if (count != 0) G().maxInfo = count;
    return 0;
}

int RDT_Set_Max_Session_Number(int count)
{
    std::lock_guard<std::mutex> lk(G().mu);
    G().maxInfo = count;
    return count;
}

int RDT_Initialize(void)
{
    Globals &g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.initialized) return RDT_ER_ALREADY_INITIALIZED;
    try {
        g.records.clear();
        g.records.resize(g.maxInfo > 0 ? static_cast<size_t>(g.maxInfo) : 0);
    } catch (const std::bad_alloc &) {
        g.records.clear();
        return RDT_ER_MEM_INSUFFICIENT;
    }
    g.lastTaken = -1;
    g.inUse = 0;
    g.initialized = true;
    g.debug = access("notimeout", F_OK) == 0;
    if (g.debug) {
        zentoa::Print("RDT_DebugMode ON\n");
        fflush(stdout);
    }
    return static_cast<int>(g.records.size());
}

int RDT_DeInitialize(void)
{
    Globals &g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.initialized) return RDT_ER_NOT_INITIALIZED;
    for (auto &r : g.records)
        if (r && (r->inUse || r->waiters > 0 || r->draining)) return RDT_ER_CHANNEL_OPEN;
    g.records.clear();
    g.records.shrink_to_fit();
    g.initialized = false;
    return 0;
}

int RDT_Create(int sessionId, int timeoutMs, unsigned char channel)
{
    Globals &g = G();
    const SessionPort *port = Port();
    // Session facts asked before the table lock is taken.
    uint64_t tag = port && port->sessionTag && sessionId >= 0 ? port->sessionTag(sessionId) : 0;
    int peerHeaderVersion = port && sessionId >= 0 ? port->remoteProtocolVersion(sessionId) : 0;

    Lock lk(g.mu);
    if (!g.initialized) return RDT_ER_NOT_INITIALIZED;
    if (sessionId < 0) return -14;
    Record *r = nullptr;
    int rc = TakeRecord(sessionId, channel, tag, &r);
    if (rc < 0) return rc;
    const uint64_t inc = r->incarnation;
    try {
        EngineConfig config;
        config.debugNoTimeout = g.debug;
        r->engine.reset(new Engine(r->specificId, r, config));
    } catch (const std::bad_alloc &) {
        FreeRecord(r);
        return RDT_ER_MEM_INSUFFICIENT;
    }
    if (r->leftoverValid && r->leftoverSid == sessionId && r->leftoverChannel == channel && r->leftoverTag == tag)
        r->engine->SetLeftoverIndex(r->lastRemoteIndex);
    ShareWindowFloor();

    lk.unlock();
    rc = Attach(sessionId, channel);
    lk.lock();
    if (rc < 0) {
        FreeRecord(r);
        return rc;
    }
    try {
        r->sender = std::thread(SendThread, r, inc);
        r->threadStarted = true;
    } catch (const std::system_error &) {
        lk.unlock();
        Detach(sessionId, channel, false);
        lk.lock();
        FreeRecord(r);
        return RDT_ER_MEM_INSUFFICIENT;
    }

    rc = WaitHandshake(lk, r, inc, timeoutMs, peerHeaderVersion >= 0 && peerHeaderVersion < 6);
    if (rc < 0) {
        r->engine->Stop();
        EndRecord(lk, r, false);
        return rc;
    }
    r->engine->Establish(NowUs());
    r->appCv.notify_all();
    return r->id;
}

int RDT_Create_Exit(int sessionId, unsigned char channel)
{
    if (sessionId < 0 || channel >= 32) return RDT_ER_INVALID_ARG;
    Globals &g = G();
    Lock lk(g.mu);
    if (!g.initialized) return RDT_ER_INVALID_RDT_ID;
    Record *r = FindChannel(sessionId, channel);
    if (!r || !r->engine) return RDT_ER_INVALID_RDT_ID;
    r->createExit = true;
    r->engine->SendExit();
    r->engine->SendQuit();
    r->appCv.notify_all();
    Drain(lk, r);
    return 0;
}

int RDT_Write(int rdtId, const char *data, int length)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    rc = WriteRefused(r->engine->state());
    if (rc < 0) return rc;
    if (length < 0 || (length > 0 && data == nullptr)) return RDT_ER_INVALID_ARG;
    const uint64_t inc = r->incarnation;
    WriteMark mark(r);

    if (r->maxSendBuffer == -1) {
        Waiter w(r);
        while (r->engine->sendListBytes() > static_cast<uint32_t>(kDefaultSendBufferLimit)) {
            const ChannelState &s = r->engine->state();
            if (s.localAbort) return RDT_ER_LOCAL_ABORTED;
            if (!s.allowWrite || s.closing || s.finReceived) return RDT_ER_CHANNEL_CLOSED;
            if (s.lastError < 0) return s.lastError;
            rc = SessionCheck(lk, r->sid);
            if (!Same(r, inc)) return RDT_ER_INVALID_RDT_ID;
            if (rc < 0) return rc;
            if (r->engine->sendListBytes() <= static_cast<uint32_t>(kDefaultSendBufferLimit)) break;
            ++r->writeWaits;
            r->appCv.wait(lk);
            if (!Same(r, inc)) return RDT_ER_INVALID_RDT_ID;
        }
    } else if (r->maxSendBuffer > 0 &&
               static_cast<int64_t>(length) + r->engine->sendListBytes() > static_cast<int64_t>(r->maxSendBuffer)) {
        Waiter w(r);
        r->appCv.wait_for(lk, milliseconds(5));
        return Same(r, inc) ? RDT_ER_SEND_BUFFER_FULL : RDT_ER_INVALID_RDT_ID;
    }
    r->engine->Write(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length), NowUs());
    Drain(lk, r);
    return length;
}

void RDT_Write_UrgentData(unsigned int guard, int rdtId, const char *data, int length)
{
    if (guard != kPrivateGuard || data == nullptr || length <= 0 || length > static_cast<int>(kMaxPayload)) return;
    Lock lk(G().mu);
    Record *r;
    if (Valid(rdtId, &r) < 0 || r->engine->state().closed) return;
    r->engine->WriteUrgent(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length), NowUs());
    Drain(lk, r);
}

int RDT_Read(int rdtId, char *buf, int size, int timeoutMs)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    if (size < 0 || timeoutMs < 0 || (size > 0 && buf == nullptr)) {
        const ChannelState &st = r->engine->state();
        if (st.peerAborted) return RDT_ER_PEER_ABORTED;
        if (st.lastError < 0) return st.lastError;
        return RDT_ER_INVALID_ARG;
    }
    const uint64_t inc = r->incarnation;
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeoutMs / 10 * 10);
    Waiter w(r);
    for (;;) {
        const ChannelState &st = r->engine->state();
        if (st.peerAborted) return RDT_ER_PEER_ABORTED;
        if (st.lastError < 0) return st.lastError;
        if (st.localAbort) return RDT_ER_LOCAL_ABORTED;
        if (st.peerExit) return RDT_ER_PEER_EXITED;
        size_t got = r->engine->Read(reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (r->engine->NothingToRead()) {
            if (st.finReceived) return RDT_ER_PEER_FINISHED;
            if (st.closed) return RDT_ER_CHANNEL_CLOSED;
        }
        if (timeoutMs < 10 || r->appCv.wait_until(lk, end) == std::cv_status::timeout) {
            if (!Same(r, inc)) return RDT_ER_INVALID_RDT_ID;
            got = r->engine->Read(reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(size));
            return got > 0 ? static_cast<int>(got) : RDT_ER_TIMEOUT;
        }
        if (!Same(r, inc) || r->ending) return RDT_ER_INVALID_RDT_ID;
    }
}

int RDT_Flush(int rdtId)
{
    Lock lk(G().mu);
    Record *r;
    int rc = ValidUnfailed(rdtId, &r);
    if (rc < 0) return rc;
    const ChannelState &st = r->engine->state();
    if (!st.allowWrite) return RDT_ER_CHANNEL_CLOSED;
    if (st.localAbort) return RDT_ER_LOCAL_ABORTED;
    r->engine->Flush(NowUs());
    Drain(lk, r);
    return 0;
}

int RDT_Destroy(int rdtId)
{
    Lock lk(G().mu);
    Record *r;
    int rc = BeginEnd(rdtId, &r);
    if (rc < 0) return rc;
    r->engine->SetClosing();
    r->appCv.notify_all();
    WaitWritesOut(lk, r);
    const ChannelState &st = r->engine->state();
    if (!st.peerAborted && st.allowWrite && !r->threadEnded && !st.closed) {
        r->engine->QueueFin(NowUs());
        Drain(lk, r);
    }
    JoinSender(lk, r);
    bool peerAborted = r->engine->state().peerAborted;
    r->engine->SendQuit();
    EndRecord(lk, r, true);
    return peerAborted ? RDT_ER_PEER_ABORTED : 0;
}

int RDT_Abort(int rdtId)
{
    Lock lk(G().mu);
    Record *r;
    int rc = BeginEnd(rdtId, &r);
    if (rc < 0) return rc;
    bool peerAborted = r->engine->state().peerAborted;
    r->engine->Abort();
    r->appCv.notify_all();
    Drain(lk, r);
    WaitWritesOut(lk, r);
    EndRecord(lk, r, true);
    return peerAborted ? RDT_ER_PEER_ABORTED : 0;
}

int RDT_Set_Max_SendBuffer_Size(int rdtId, int bytes)
{
    Lock lk(G().mu);
    Record *r;
    int rc = ValidUnfailed(rdtId, &r);
    if (rc < 0) return rc;
    r->maxSendBuffer = bytes;
    r->appCv.notify_all();
    return 0;
}

int RDT_Set_Max_Pending_ACK_Number(int rdtId, int count)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    if (r->engine->state().closed && r->threadEnded) return RDT_ER_CHANNEL_CLOSED;
    r->engine->SetMaxPendingAcks(count);
    return 0;
}

int RDT_Status_Check(int rdtId, struct st_RDT_Status *status)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    if (r->engine->state().closed && r->threadEnded) return RDT_ER_CHANNEL_CLOSED;
    if (!status) return RDT_ER_INVALID_ARG;
    status->Timeout = static_cast<unsigned short>(kWatchdogOpen - r->engine->state().watchdog);
    status->TimeoutThreshold = kWatchdogOpen;
    status->BufSizeInSendQueue = r->engine->sendListBytes();
    status->BufSizeInRecvQueue = r->engine->recvQueueBytes();
    return 0;
}

int RDT_Private_Status_Check(unsigned int guard, int rdtId, struct st_RDT_PrivateStatus *status)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    if (r->engine->state().closed && r->threadEnded) return RDT_ER_CHANNEL_CLOSED;
    if (guard != kPrivateGuard) return 0;
    if (!status) return RDT_ER_INVALID_ARG;
    status->Timeout = static_cast<unsigned short>(kWatchdogOpen - r->engine->state().watchdog);
    status->TimeoutThreshold = kWatchdogOpen;
    status->BufSizeInSendQueue = r->engine->sendListBytes();
    status->BufSizeInRecvQueue = r->engine->recvQueueBytes();
    status->CongestionWindow = r->engine->window();
    status->TotalChannels = static_cast<unsigned short>(G().totalUsed);
    return 0;
}

int RDT_Set_Log_Path(const char *) { return 0; }

}  // extern "C"

namespace rdt {

int WaitSendRoom(int rdtId, int length, int timeoutMs)
{
    Lock lk(G().mu);
    Record *r;
    int rc = Valid(rdtId, &r);
    if (rc < 0) return rc;
    const uint64_t inc = r->incarnation;
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    Waiter w(r);
    for (bool slept = false;; slept = true) {
        // Asked first: room that comes while the lock is out is seen below.
        rc = SessionCheck(lk, r->sid);
        if (!Same(r, inc) || r->ending) return RDT_ER_INVALID_RDT_ID;
        if (rc < 0) return rc;
        rc = WriteRefused(r->engine->state());
        if (rc < 0) return rc;
        const int64_t listed = r->engine->sendListBytes();
        if (r->maxSendBuffer <= 0 || listed == 0 || length + listed <= static_cast<int64_t>(r->maxSendBuffer)) {
            if (slept) ++r->roomDrained;
            return 1;
        }
        // Counted once it sleeps: room that came before is no wait.
        if (!slept) ++r->roomWaits;
        if (r->appCv.wait_until(lk, end) == std::cv_status::timeout) return 0;
    }
}

bool ProbeChannel(int rdtId, ChannelProbe *out)
{
    std::lock_guard<std::mutex> lk(G().mu);
    Record *r = RecordOf(rdtId);
    if (!r || !r->engine) return false;
    out->state = r->engine->state();
    out->stats = r->engine->stats();
    out->window = r->engine->window();
    out->specificId = r->specificId;
    out->writeWaits = r->writeWaits;
    out->roomWaits = r->roomWaits;
    out->roomDrained = r->roomDrained;
    out->rto = r->engine->rtt().rto;
    out->channelShare = r->engine->channelShare();
    out->waiters = r->waiters;
    return true;
}

}  // namespace rdt
