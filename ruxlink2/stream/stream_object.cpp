#include "stream_object.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "linux/rux_clock.h"
#include "multcard/mult_card_tcp.h"

namespace RUX2 {

CSafeLong CRuxTcp::m_tcpcount;

int AutoFloatSize(int64_t ackedRate, int rttMs)
{
    int64_t a = ackedRate * 130 / 100;
    int64_t r = static_cast<int64_t>(rttMs) + 50;
    if (r >= 1000) r = 1000;
    a = a * r / 1000;
    if (a < 51200) a = 51200;
    if (a > 4194304) a = 4194304;
    return static_cast<int>(a);
}

static const uint32_t kCommandMark = 96000;
static const int kCommandMinLen = 32;
static const int kCommandFileOffer = 50;

void CLatchEvent::Set()
{
    flag_.store(true);
    ev_.SetEvent();
}

int CLatchEvent::Wait(unsigned long ms)
{
    int woken = ev_.WaitUnless([this] { return flag_.load(); }, ms);
    if (woken == 0) return 0;
    flag_.store(false);
    return 1;
}

CRuxTcp::CRuxTcp(RuxLibrary *lib)
    : lib_(lib), file_(lib), socket_(lib), media_(lib), fifoWork_(lib->Traits().streamFifos)
{
    socket_.SetOwner(this);
    file_.SetStream(this);
    media_.SetRuxTcp(this);
    memset(track_, 0, sizeof(track_));
    long n = m_tcpcount.Increase();
    lib_->Log("tcp construction ** =>> Count: %d\n", static_cast<int>(n));
}

CRuxTcp::~CRuxTcp()
{
    file_.SetStream(nullptr);  // the file object outlives the socket it would ask
    SetMultCard(nullptr);
    ClearInbox();
    long n = m_tcpcount.Decrease();
    lib_->Log("tcp ~destory ==> Count:%d\n", static_cast<int>(n));
}

char *CRuxTcp::GetSendFileName()
{
    static char empty[1] = {0};
    return fileMode_.load() != 0 ? file_.GetSendFileName() : empty;
}

char *CRuxTcp::GetReadFileName()
{
    static char empty[1] = {0};
    return fileMode_.load() != 0 ? file_.GetReadFileName() : empty;
}

int CRuxTcp::SendFile(char *path)
{
    fileMode_.store(1);
    floatSize_.store(4194304);
    socket_.GetRuxCfg().Set(kCfgFileMode, 1);
    return file_.SendFile(path);
}

void CRuxTcp::SetMultCard(CMultCardTcp *mc)
{
    if (mc != nullptr) mc->AddRef();
    CMultCardTcp *old;
    {
        std::lock_guard<std::mutex> g(mcLock_);
        old = multCard_;
        multCard_ = mc;
    }
    if (mc != nullptr) linkMode_.store(1);
    if (old != nullptr) old->Release();
    socket_.SetMultCard(mc != nullptr ? 1 : 0);
}

CMultCardTcp *CRuxTcp::TakeMultCard()
{
    std::lock_guard<std::mutex> g(mcLock_);
    if (multCard_ != nullptr) multCard_->AddRef();
    return multCard_;
}

void CRuxTcp::CloseRelayChannel(uint32_t id)
{
    if (engine_ != nullptr) engine_->Trans().CloseChannel(id);
}

IRuxlink *CRuxTcp::GetRuxlink() { return engine_; }

int CRuxTcp::__DSendRuxBuff(sockaddr *to, unsigned char *data, int len)
{
    if (engine_ == nullptr) return 0;
    return engine_->__DSendRuxBuff(to, data, len);
}

void CRuxTcp::InitPoint()
{
    uint32_t now = GetTimer()->GetTickCount();
    socket_.SetOwner(this);
    file_.SetStream(this);
    socket_.SetSender(&engine_->Udp());
    socket_.SetUdp(engine_->Udp().GetIndexSubUdp(0));
    memset(track_, 0, sizeof(track_));
    const CStreamCfg &pre = engine_->PreCfg();
    if (pre.Get(kCfgApply) == 1) socket_.GetRuxCfg().CopyFrom(pre);
    socket_.InitPoint(now);
    socket_.ResetWnd();
}

void CRuxTcp::Reset()
{
    uint32_t now = GetTimer()->GetTickCount();
    media_.Clear();
    media_.SetRuxTcp(this);
    socket_.SetOwner(this);
    // A pooled stream serves another peer next: no save place or sink stays.
    file_.ResetAll();
    connectEvent_.Reset();
    waitEvent_.Reset();
    fileMode_.store(0);
    floatSize_.store(8388608);
    lastActivity_.store(now, std::memory_order_relaxed);
    if (engine_ != nullptr) {
        engine_->ForgetStream(GetStreamID(), idHeld_, socket_.GetRemoteAddr(), GetDesStreamID(), socket_.GetRandom());
    }
    idHeld_ = false;
    ReleaseHalfOpen();
    SetMultCard(nullptr);
    socket_.Reset(now);
    socket_.SetMSID(0);
    sockaddr_in none;
    memset(&none, 0, sizeof(none));
    socket_.SetMAddr(none);
    socket_.SetRandom(0);
    life_.Reset();
    streamId_.store(0, std::memory_order_relaxed);
    desId_.store(0, std::memory_order_relaxed);
    closed_.store(0);
    linkType_ = linkIndex_ = 0;
    pendingSend_.Reset();
    pendingTimer_.Reset();
    autoAdjust_.store(1);
    work_.ClearAll();
    work_.ResetBusy();
    ClearInbox();
    queuedData_.store(0);
    ackedData_.store(0);
    closing_.store(0);
    timerPending_.store(0);
    linkMode_.store(0);
    pendingConnect_.store(0);
    pendingIdle_.store(0);
}

void CRuxTcp::ReleaseHalfOpen()
{
    if (halfOpen_.exchange(false) && engine_ != nullptr) engine_->HalfOpenDone();
}

void CRuxTcp::FinalRelease()
{
    IRuxTcpSink *sink = engine_ != nullptr ? engine_->Sink() : nullptr;
    if (sink != nullptr) sink->OnStreamFinalRelease(this);
}

long CRuxTcp::AddLife()
{
    AddRef();
    return life_.Increase();
}

long CRuxTcp::ReleaseLife()
{
    long n = life_.Decrease();
    Release();
    return n;
}

void CRuxTcp::Destroy()
{
    Close();
    long n = life_.Decrease();
    lib_->Log("Ruxtcp close kernel ref is : %d\n", static_cast<int>(n));
    Release();
}

int CRuxTcp::IsConnected() { return closed_.load() == 0 && socket_.IsConnected() != 0 ? 1 : 0; }

int CRuxTcp::IsFullBuffs(int channel)
{
    if (fifoWork_) return IsFullFifo(channel);
    if (IsConnected() == 0) return 1;
    if (channel != 1) return 0;
    int64_t u = socket_.GetUnCheckSize(1);
    int64_t f = floatSize_.load();
    if (u > f || f - u <= 0) return 1;
    if (socket_.GetBuffWindow(1) > f - u) return 1;
    return 0;
}

int CRuxTcp::InternalSendBuff(int ch, const unsigned char *data, int len)
{
    int n = socket_.SendRecord(ch, data, len);
    return n > 0 ? n - 4 : 0;
}

int CRuxTcp::IsFullFifo(int channel)
{
    if (IsConnected() == 0) return 1;
    if (channel != 1) return 0;
    int64_t f = floatSize_.load();
    if (f <= 0) return 0;  // no back-pressure
    if (queuedData_.load() - ackedData_.load() > f) return 1;
    if (socket_.GetBuffWindow(1) > f) return 1;
    return 0;
}

int CRuxTcp::SendBuff(unsigned char *data, int len)
{
    if (len <= 0 || data == nullptr) return 0;
    if (fifoWork_) {
        // Bytes that find the queue empty start a pacing pass of their own:
        // waiting for the engine's next tick would hold a small reply for it.
        // A queue that is not empty is paced by the ticks already, and the
        // acknowledgements post their own work: a job posted for its bytes
        // would find nothing to do, after waking a worker for each record.
        const bool wasEmpty = socket_.GetBuffWindow(1) == 0;
        if (IsFullFifo(1) != 0 || InternalSendBuff(1, data, len) < len) {
            waitEvent_.Reset();
            return 0;
        }
        queuedData_.fetch_add(static_cast<int64_t>(len) + 4);
        ++socket_.GetRuxInfo().buffsQueued;
        if (wasEmpty) {
            RequestSend();
            Post(1);
        }
        return 1;
    }
    if (IsFullBuffs(1) != 0) {
        waitEvent_.Reset();
        return 0;
    }
    if (InternalSendBuff(1, data, len) < len) {
        waitEvent_.Reset();
        return 0;
    }
    ++socket_.GetRuxInfo().buffsQueued;
    if (pendingSend_.GetT() == 0 && engine_ != nullptr) {
        pendingSend_.Increase();
        // Run at once on this thread when the stream's worker has nothing to
        // do: the send job hands the sender no callback, and it spares a wake-up.
        if (!engine_->SendInPlace(this)) engine_->PostRunEvent(kJobSend, this, nullptr, 0);
    }
    return 1;
}

int CRuxTcp::SendMsg(unsigned char *data, int len)
{
    if (socket_.GetRuxCfg().Get(kCfgMsgEnabled) == 0) return 0;
    if (IsConnected() == 0) return 0;
    if (len < 0 || (data == nullptr && len > 0)) return 0;
    if (InternalSendBuff(0, data, len) < len) return 0;
    ++socket_.GetRuxInfo().msgsQueued;
    return 1;
}

void CRuxTcp::Close()
{
    if (closed_.exchange(1) != 0) return;
    lib_->Log("*******************tcp close %d-%d ***********\n", GetStreamID(), GetDesStreamID());
    file_.SetFSink(nullptr);
    media_.Clear();
    Touch(GetTimer()->GetTickCount());
    if (fifoWork_) {
        // The local close travels as an event; its work closes the socket.
        CRuxBuff *ev = lib_->GetEmptyRuxBuff(0);
        ev->MakeEmpty(1);
        ev->failures = kEvLocalClose;
        work_.Hand(kWorkEvent, ev);
        ev->Release();
        if (engine_ != nullptr) Post(5);
        return;
    }
    // The socket is closed by the close job, on the stream's own worker.
    if (engine_ != nullptr) engine_->PostRunEvent(kJobClose, this, nullptr, 0);
}

void CRuxTcp::RunCloseJob(uint32_t now)
{
    socket_.Close(now);
    InternalClose();
}

void CRuxTcp::InternalClose()
{
    uint32_t now = GetTimer()->GetTickCount();
    file_.OnRemoteBroken();
    file_.Close();
    {
        std::unique_lock<std::mutex> g(core_, std::defer_lock);
        if (fifoWork_) g.lock();
        if (socket_.GetState() == RUX_CONNECTED) socket_.Close(now);
        socket_.DropQueues();
    }
    media_.Clear();
    Touch(now);
    if (fifoWork_) work_.ClearAll();
}

void CRuxTcp::DetectReadedBuffSize(long &received, long &written)
{
    received = static_cast<long>(socket_.PartialRecord(0));
    written = static_cast<long>(socket_.PartialRecord(1));
}

void CRuxTcp::OnConnected(const sockaddr_in &addr, int code)
{
    (void)addr;
    if (fifoWork_) {
        // Raised once the work lets go of the stream core (no callback under its lock).
        pendingConnect_.store(code + 1);
        return;
    }
    ReportConnected(code);
}

void CRuxTcp::ReportConnected(int code)
{
    if (code == 0) {
        lib_->Log("Rux Stream OnConnected %d\n", GetStreamID());
        ReleaseHalfOpen();
    }
    RuxEventCallback cb = engine_->Callback();
    if (cb != nullptr) cb(0, code, reinterpret_cast<long>(this), reinterpret_cast<unsigned char *>(engine_), 0);
    IRuxTcpSink *sink = engine_->Sink();
    if (sink != nullptr) {
        sink->OnStreamConnect(this, code);
    } else {
        lib_->Log("Rux OnConnected no callback sink %d\n", GetStreamID());
    }
    connectEvent_.Set();
}

void CRuxTcp::OnRemoteBroken(int code)
{
    if (!fifoWork_) {
        engine_->PostRunEvent(kJobBroken, this, nullptr, code);
        return;
    }
    // Payload received (and acknowledged) before the break may still wait in
    // the received work; the break queues behind it there, so the sink hears
    // every record and message the peer saw acknowledged before the break.
    CRuxBuff *ev = lib_->GetEmptyRuxBuff(0);
    unsigned char *p = ev->MakeEmpty(1);
    p[0] = static_cast<unsigned char>(code);
    ev->failures = kEvRemoteBroken;
    if (work_.Hand(kWorkReceived, ev)) Post(kWorkReceived + 1);
    ev->Release();
}

void CRuxTcp::OnStreamLinkIdle()
{
    if (fifoWork_) {
        pendingIdle_.store(1);
        return;
    }
    IRuxTcpSink *sink = engine_->Sink();
    if (sink != nullptr) sink->OnStreamLinkIdle(this);
}

void CRuxTcp::TraceAddr(const sockaddr_in &a)
{
    sockaddr_in copy = a;
    lib_->Tools()->TraceAddr(reinterpret_cast<sockaddr *>(&copy));
}

void CRuxTcp::HandleCommand(CRuxBuff *record)
{
    // Commands are converted in place: one shorter than its fixed head would
    // be written past, so it is dropped.
    if (record->GetLen() < kCommandMinLen) return;
    unsigned char *p = record->GetBuff();
    for (int off : {0, 8, 12, 28}) cms::store_le32(p + off, cms::load_be32(p + off));
    int code = static_cast<int>(cms::load_le32(p + 12));
    if (code == kCommandFileOffer && fileMode_.load() == 0) {
        fileMode_.store(1);
        IRuxTcpSink *sink = engine_->Sink();
        if (sink != nullptr) sink->OnFileStreamConnect(this, 0);
    }
    file_.OnRuxFileCmdMsg(p, static_cast<size_t>(record->GetLen()));
    file_.CheckTransFiles();
}

static bool IsCommand(CRuxBuff *r)
{
    if (r->GetLen() < 8) return false;
    const unsigned char *p = r->GetBuff();
    return cms::load_be32(p) == kCommandMark && p[4] == 1 && p[5] == 2 && p[6] == 3 && p[7] == 4;
}

void CRuxTcp::OnEventBuffs(CRuxBuff *record)
{
    if (fifoWork_) {
        if (work_.Hand(kWorkEvent, record)) Post(5);
        return;
    }
    DeliverEvent(record);
}

void CRuxTcp::DeliverEvent(CRuxBuff *record)
{
    IRuxTcpSink *sink = engine_->Sink();
    RuxEventCallback cb = engine_->Callback();
    unsigned char *data = record->GetBuff();
    int len = record->GetLen();
    long self = reinterpret_cast<long>(this);
    switch (record->failures) {
    case kEvDataRead:
        if (fileMode_.load() != 0) {
            file_.OnRuxFileReadEvent(data, len);  // data belongs to the file transfer
            break;
        }
        if (sink != nullptr) sink->OnStreamRead(this, data, len);
        if (cb != nullptr) cb(3, 0, self, data, len);
        break;
    case kEvDataWritten:
        if (fileMode_.load() != 0) {
            file_.OnRuxFileWriteEvent(data, len);
            file_.CheckTransFiles();
            break;
        }
        if (sink != nullptr) sink->OnStreamWrite(this, data, len);
        if (cb != nullptr) cb(4, 0, self, data, len);
        break;
    case kEvMsgRead:
        if (IsCommand(record)) {
            HandleCommand(record);
        } else if (sink != nullptr) {
            sink->OnStreamMsgRead(this, data, len);
        }
        if (cb != nullptr) cb(1, 0, self, data, len);
        break;
    case kEvMsgWritten:
        if (!IsCommand(record) && sink != nullptr) sink->OnStreamMsgWrite(this, data, len);
        if (cb != nullptr) cb(2, 0, self, data, len);
        break;
    default: break;
    }
}

void CRuxTcp::OnStreamNeedMoreData()
{
    if (fifoWork_) {
        // Room for the waiting sender; the sink hears of it from the written work.
        waitEvent_.Set();
        return;
    }
    media_.SendFrames();
    media_.CheckPool();
    IRuxTcpSink *sink = engine_->Sink();
    if (sink != nullptr) {
        int64_t room = static_cast<int64_t>(floatSize_.load()) - socket_.GetUnCheckSize(1);
        sink->OnStreamNeedMoreData(this, static_cast<int>(room));
    }
    if (CMultCardTcp *mc = TakeMultCard()) {
        mc->OnStreamNeedMoreData(this, 0);
        mc->Release();
    }
    waitEvent_.Set();
}

void CRuxTcp::OnAckBuffs(CRuxBuff *b, uint32_t now) { socket_.OnAck(b, now); }

bool CRuxTcp::HandIncoming(CRuxBuff *b)
{
    b->AddRef();
    std::lock_guard<std::mutex> g(inboxLock_);
    inbox_.push_back(b);
    if (inboxPosted_) return false;
    inboxPosted_ = true;
    return true;
}

bool CRuxTcp::RunInbox(uint32_t now)
{
    // Bounded, so one busy stream does not keep its worker from the others.
    for (int round = 0; round < 4; ++round) {
        {
            std::lock_guard<std::mutex> g(inboxLock_);
            if (inbox_.empty()) {
                inboxPosted_ = false;
                return false;
            }
            inboxRun_.swap(inbox_);
        }
        t_packetsRun += static_cast<int>(inboxRun_.size());
        {
            CReleaseBatch retired;  // the packets the run acknowledges or completes
            for (CRuxBuff *b : inboxRun_) {
                if (b->GetType() == kTypeAck) {
                    OnAckBuffs(b, now);
                } else {
                    OnIncomingBuff(b, now);
                }
                CReleaseBatch::Release(b);
            }
        }
        inboxRun_.clear();
        now = GetTimer()->GetTickCount();
    }
    return true;
}

size_t CRuxTcp::InboxCount()
{
    std::lock_guard<std::mutex> g(inboxLock_);
    return inbox_.size();
}

void CRuxTcp::ClearInbox()
{
    std::vector<CRuxBuff *> out;
    {
        std::lock_guard<std::mutex> g(inboxLock_);
        out.swap(inbox_);
        inboxPosted_ = false;
    }
    for (CRuxBuff *b : out) b->Release();
}

void CRuxTcp::OnIncomingBuff(CRuxBuff *b, uint32_t now)
{
    ++socket_.GetRuxInfo().incomingPackets;
    socket_._OnRead(b, now);
}

void CRuxTcp::RunSendJob(uint32_t now)
{
    socket_.SendBuffs(now);
    pendingSend_.Decrease();
}

void CRuxTcp::RunTimerJob(uint32_t now)
{
    socket_.OnTimer(now);
    FillBuffEvent();
    pendingTimer_.Decrease();
}

void CRuxTcp::RunConnectJob(uint32_t now)
{
    {
        std::unique_lock<std::mutex> g(core_, std::defer_lock);
        if (fifoWork_) g.lock();
        socket_.TryConnect(now);
    }
    ReportCoreEvents();
}

void CRuxTcp::ReportCoreEvents()
{
    int c = pendingConnect_.exchange(0);
    if (c != 0) ReportConnected(c - 1);
    if (pendingIdle_.exchange(0) != 0) {
        IRuxTcpSink *sink = engine_->Sink();
        if (sink != nullptr) sink->OnStreamLinkIdle(this);
    }
}

void CRuxTcp::FillBuffEvent()
{
    if (IsConnected() == 0) return;
    if (CMultCardTcp *mc = TakeMultCard()) {
        mc->OnStreamChancetoFillBuff();
        mc->Release();
    } else {
        IRuxTcpSink *sink = engine_->Sink();
        if (sink != nullptr) sink->OnStreamChancetoFillBuff(this);
        RuxEventCallback cb = engine_->Callback();
        if (cb != nullptr) cb(6, 0, reinterpret_cast<long>(this), nullptr, 0);
    }
    // A file chunk the stream refused goes out here too, should no written
    // report come to take it (written reports may be off).
    if (fileMode_.load() != 0) file_.CheckTransFiles();
    if (!fifoWork_ && autoAdjust_.load() != 0 && socket_.GetWnd().GetState() > 1)
        floatSize_.store(AutoFloatSize(socket_.GetWnd().GetAckedRate(), socket_.Rtt().GetRTT()));
}

void CRuxTcp::PostSend()
{
    if (pendingSend_.GetT() > 10) return;
    pendingSend_.Increase();
    engine_->PostRunEvent(kJobSend, this, nullptr, 0);
}

void CRuxTcp::Post50Timer()
{
    if (pendingTimer_.GetT() != 0) return;
    pendingTimer_.Increase();
    engine_->PostRunEvent(kJobTimer, this, nullptr, 0);
}

// ---------------------------------------------------------------- first generation

// Work that one kind hands to the next (incoming packets to received payload
// to events, an echo's send request) is run by the same worker once its kind
// is free, not posted to another one: a record then crosses one hand-over
// from the receive thread, not three.
namespace {
struct WorkChain {
    CRuxTcp *stream = nullptr;
    unsigned pending = 0;  // bit j: job j is due
};
thread_local WorkChain t_chain;
}  // namespace

void CRuxTcp::Post(int job)
{
    if (t_chain.stream == this && job >= 1 && job <= kWorkKinds) {
        t_chain.pending |= 1u << job;
        return;
    }
    if (engine_ != nullptr) engine_->PostRunEvent(job, this, nullptr, 0);
}

void CRuxTcp::PostEverywhere()
{
    if (engine_ != nullptr) engine_->PostEveryQueue(this, 1, 5);
}

bool CRuxTcp::OnIOProcessBuff(CRuxBuff *b, int /*kind*/)
{
    if (!fifoWork_) return false;
    if (work_.Hand(kWorkReceived, b)) Post(kWorkReceived + 1);
    return true;
}

bool CRuxTcp::OnIOProcessSent(CRuxBuff **taken, int n, int kind)
{
    if (!fifoWork_) return false;
    if (kind == 1) {
        int64_t bytes = 0;
        for (int i = 0; i < n; ++i) bytes += taken[i]->GetDataLen();
        ackedData_.fetch_add(bytes);
    }
    if (work_.HandTaken(kWorkWritten, taken, n)) Post(kWorkWritten + 1);
    return true;
}

void CRuxTcp::OnMediaPushFrameEvent(int ev, int kind, int count)
{
    IRuxTcpSink *sink = engine_ != nullptr ? engine_->Sink() : nullptr;
    if (sink != nullptr) sink->OnMediaPushFrameEvent(ev, kind, count);
}

// A round trip's read may bring the answer and the acknowledgement it asked
// for: both kinds ride one job, the first one posted while no worker has begun
// it. As two jobs they went to two workers of the rotation, and the one that
// took its job first woke the other, whose work then waited for that wake-up
// and for the core lock (the round trips that asked, and the ones after them,
// were the slow ones).
void CRuxTcp::HandPacket(CRuxBuff *b, bool ack)
{
    const int w = ack ? kWorkAck : kWorkIncoming;
    if (!work_.Hand(w, b)) return;
    unsigned s = riders_.load(std::memory_order_acquire);
    for (;;) {
        if ((s & kRidePosted) != 0) {
            if (riders_.compare_exchange_weak(s, s | (1u << w), std::memory_order_acq_rel)) return;
        } else if (riders_.compare_exchange_weak(s, kRidePosted, std::memory_order_acq_rel)) {
            break;  // set before the post: the job may begin at once
        }
    }
    Post(w + 1);
}

// The remote-break event among received packets: no packet is shorter than its header.
static bool IsBreakEvent(CRuxBuff *b)
{
    return b->GetLen() < static_cast<int>(kHeadLen) && b->failures == kEvRemoteBroken;
}

// The kind of job is running on another worker: the job is posted again, to
// the queue of the worker running it, which takes it up when it is done with
// its turn. In the next queue of the rotation it would only find the kind
// still busy and post itself on, waking one worker after another until then.
// One job waiting in a holder's queue serves every find there until it runs:
// a bulk sender posts the send work with each record while a worker holds it
// most of the time, and every repost would otherwise go from holder to holder
// until it found the kind free. The job carries its queue (code queue + 1).
void CRuxTcp::RepostBusy(int job)
{
    busyFinds_.fetch_add(1, std::memory_order_relaxed);
    if (engine_ == nullptr) return;
    const int holder = work_.Holder(job - 1);
    if (holder < 0) {
        engine_->PostRunEventTo(holder, job, this, 0);  // no worker's turn to wait for
    } else if (work_.NeedsRepost(job - 1, holder)) {
        engine_->PostRunEventTo(holder, job, this, holder + 1);
    }
}

void CRuxTcp::RunWork(int job, uint32_t now, int repostedTo)
{
    const int kind = job - 1;
    if (kind < 0 || kind >= kWorkKinds) return;
    if (repostedTo > 0) work_.RepostTaken(kind, repostedTo - 1);
    workRuns_.fetch_add(1, std::memory_order_relaxed);
    // Whichever job of the stream begins first takes the riding kinds over.
    unsigned riders = 0;
    if (riders_.load(std::memory_order_relaxed) != 0)
        riders = riders_.exchange(0, std::memory_order_acq_rel) & ~kRidePosted;
    if (!work_.TryBegin(kind, t_workerQueue)) {
        RepostBusy(job);
        for (int k = 0; k < kWorkKinds; ++k) {
            if ((riders & (1u << k)) != 0) Post(k + 1);
        }
        return;
    }
    const WorkChain outer = t_chain;
    t_chain = WorkChain{this, riders << 1};
    RunWorkKind(kind, now);
    RunChained(0);
    const unsigned left = t_chain.pending;
    t_chain = outer;
    for (int j = 1; j <= kWorkKinds; ++j) {
        if ((left & (1u << j)) != 0) Post(j);
    }
}

// Runs the kinds of work this thread's chain has come due for, but those in
// skip (job bits); bounded, so one busy stream does not keep its worker from
// the others.
void CRuxTcp::RunChained(unsigned skip)
{
    for (int round = 0; round < 16 && (t_chain.pending & ~skip) != 0; ++round) {
        const int next = __builtin_ctz(t_chain.pending & ~skip);
        t_chain.pending &= ~(1u << next);
        if (work_.TryBegin(next - 1, t_workerQueue)) {
            RunWorkKind(next - 1, GetTimer()->GetTickCount());
        } else {
            RepostBusy(next);
        }
    }
}

// Packets come from the read thread's core, cold in this one's cache: the
// next packet's buffer and bytes are fetched while this one is handled.
static void PrefetchNext(CRuxBuff *const *items, int i, int n)
{
    if (i + 2 < n) {
        __builtin_prefetch(items[i + 2]);
        __builtin_prefetch(reinterpret_cast<const char *>(items[i + 2]) + 64);
    }
    if (i + 1 < n) __builtin_prefetch(items[i + 1]->GetBuff());
}

// The written re-splitting copies every payload byte of packets acknowledged
// a round trip after they were sent, long out of any cache: the next
// packet's whole payload is asked for while this one is copied.
static void PrefetchNextPayload(CRuxBuff *const *items, int i, int n)
{
    if (i + 1 >= n) return;
    const char *d = reinterpret_cast<const char *>(items[i + 1]->GetDataPoint());
    for (int off = 64; off < items[i + 1]->GetDataLen(); off += 64) __builtin_prefetch(d + off);
}

// Hands each item of a FIFO, oldest first, to fn(item), taking them a batch
// at a time, and calls between() after each batch; the caller releases nothing.
template <typename F, typename B = void (*)()>
static void DrainFifo(
    CStreamWork &work, int kind, F fn, B between = [] {})
{
    CRuxBuff *items[32];
    int n;
    while ((n = work.PopSome(kind, items, 32)) > 0) {
        {
            CReleaseBatch retired;
            for (int i = 0; i < n; ++i) {
                PrefetchNext(items, i, n);
                if (kind == kWorkWritten) PrefetchNextPayload(items, i, n);
                fn(items[i]);
                CReleaseBatch::Release(items[i]);
            }
        }
        between();
    }
}

// One kind of work, its busy flag held by the caller; ends it.
void CRuxTcp::RunWorkKind(int kind, uint32_t now)
{
    const bool closing = closing_.load() != 0;
    bool timer = false;
    switch (kind) {
    case kWorkAck: {
        std::lock_guard<std::mutex> g(core_);
        DrainFifo(work_, kWorkAck, [&](CRuxBuff *b) {
            ++t_packetsRun;
            socket_.OnAck(b, now);
        });
        while (sendRequests_.load() > 0) {
            sendRequests_.fetch_sub(1);
            socket_.SendBuffs(now);
        }
        if (closing) {
            media_.Clear();
            work_.Clear(kWorkAck);
            sendRequests_.store(0);
            socket_.DropQueues(false);
        }
        break;
    }
    case kWorkIncoming: {
        {
            std::lock_guard<std::mutex> g(core_);
            DrainFifo(work_, kWorkIncoming, [&](CRuxBuff *b) {
                ++t_packetsRun;
                ++socket_.GetRuxInfo().incomingPackets;
                socket_._OnRead(b, now);
            });
            if (timerPending_.exchange(0) != 0 && socket_.GetState() != RUX_BROKEN) {
                socket_.OnTimer(now);
                timer = true;
            }
            if (closing) {
                work_.Clear(kWorkIncoming);
                socket_.DropQueues(false);
            }
        }
        ReportCoreEvents();
        if (timer) FillBuffEvent();
        if (closing) waitEvent_.Set();
        break;
    }
    case kWorkReceived: {
        std::lock_guard<std::mutex> g(core_);  // a record over the limit breaks the stream
        DrainFifo(work_, kind, [&](CRuxBuff *b) {
            if (IsBreakEvent(b)) {
                if (work_.Hand(kWorkEvent, b)) Post(kWorkEvent + 1);
            } else {
                socket_.OnReadPack(b->GetChannel(), b->GetDataPoint(), b->GetDataLen());
            }
        });
        if (closing) {
            socket_.ClearProcessBuffs(0);
            work_.Clear(kind);
        }
        break;
    }
    case kWorkWritten:
        // One acknowledgement may retire a window's worth of records. Their
        // re-splitting is this kind's alone and takes no core lock, what the
        // work before it sends leaves first, and the work that comes due
        // meanwhile (an incoming record's events, the answer it sends) runs
        // between batches: after them all, a round trip waited for every one.
        CSendBatch::FlushHeld();
        DrainFifo(
            work_, kind,
            [&](CRuxBuff *b) {
                // A retired packet's flags may still be rewritten by a sender thread
                // finishing a last transmission; its channel was noted when it was queued.
                socket_.OnWritePack(b->channelIndex, b->GetDataPoint(), b->GetDataLen());
            },
            [&] {
                RunChained(1u << (kWorkWritten + 1));
                CSendBatch::FlushHeld();
            });
        if (closing) {
            socket_.ClearProcessBuffs(1);
            work_.Clear(kind);
        }
        NeedMoreDataWork();
        break;
    case kWorkEvent: RunEventWork(now); break;
    default: break;
    }
    work_.End(kind);
}

void CRuxTcp::RunEventWork(uint32_t now)
{
    while (CRuxBuff *ev = work_.Pop(kWorkEvent)) {
        uint8_t k = ev->failures;
        if (IsLinkEvent(ev)) {
            LinkEvent(ev, now);
            ev->Release();
            continue;
        }
        if (k == kEvRemoteBroken) {
            int code = ev->GetLen() > 0 ? ev->GetBuff()[0] : 0;
            file_.OnRemoteBroken();
            file_.Close();
            AddLife();
            if (code != 0) {
                lib_->Log("====ruxtcp timeout event at stream %d-%d - %d broken event====\n", GetStreamID(),
                          GetDesStreamID(), code);
            } else {
                lib_->Log("====ruxtcp recv remote close event at stream %d-%d - %d broken event====\n", GetStreamID(),
                          GetDesStreamID(), code);
            }
            IRuxTcpSink *sink = engine_->Sink();
            if (sink != nullptr) sink->OnStreamBroken(this);
            RuxEventCallback cb = engine_->Callback();
            if (cb != nullptr) cb(5, code, reinterpret_cast<long>(this), nullptr, 0);
            closing_.store(1);
            PostEverywhere();
            ReleaseLife();
        } else if (k == kEvLocalClose) {
            lib_->Log("====local close %d-%d broken event====\n", GetStreamID(), GetDesStreamID());
            {
                std::lock_guard<std::mutex> g(core_);
                socket_.Close(now);
            }
            file_.OnRemoteBroken();
            file_.Close();
            closing_.store(1);
            PostEverywhere();
        } else {
            DeliverEvent(ev);
        }
        ev->Release();
    }
    if (closing_.load() != 0) work_.Clear(kWorkEvent);
}

// ---------------------------------------------------------------- multi-card links

bool CRuxTcp::IsLinkEvent(CRuxBuff *ev)
{
    int mode = linkMode_.load();
    if (mode == 0 && ev->failures == kEvDataRead) {
        // An accepted stream becomes a link when its first data record is a
        // join request; otherwise it never is one.
        const unsigned char *p = ev->GetBuff();
        mode = ev->GetLen() == kMcControlLen && p[2] == kMcJoin ? 1 : -1;
        linkMode_.store(mode);
    }
    return mode == 1;
}

void CRuxTcp::CloseEverywhereAsLink()
{
    closing_.store(1);
    for (int job : {5, 2, 3, 4, 5}) Post(job);
}

void CRuxTcp::LinkEvent(CRuxBuff *ev, uint32_t now)
{
    unsigned char *p = ev->GetBuff();
    int n = ev->GetLen();
    switch (ev->failures) {
    case kEvDataRead:
        if (n >= kMcDataHead) {
            cms::store_le16(p, cms::load_be16(p));  // offset 0 to host order, in place
            LinkMessage(p, n, ev);
        }
        break;
    case kEvDataWritten:
        if (n >= kMcDataHead && p[2] == kMcData) {
            if (CMultCardTcp *mc = TakeMultCard()) {
                mc->OnStreamWriteBuff(p, n);
                mc->Release();
            } else {
                RuxReportLine("RuxTcp", 1127);
            }
        }
        break;
    case kEvRemoteBroken:
        CloseEverywhereAsLink();
        if (CMultCardTcp *mc = TakeMultCard()) {
            mc->Remove(GetStreamID());
            mc->Release();
        }
        break;
    case kEvLocalClose: {
        {
            std::lock_guard<std::mutex> g(core_);
            socket_.Close(now);
        }
        file_.OnRemoteBroken();
        file_.Close();
        CloseEverywhereAsLink();
        break;
    }
    default: break;  // file commands and application messages are not handled on links
    }
}

void CRuxTcp::LinkMessage(unsigned char *p, int n, CRuxBuff *ev)
{
    const int type = p[2];
    if (type != kMcData && n < kMcControlLen) return;
    CMultCardTcpMap &table = engine_->MultCards();
    switch (type) {
    case kMcJoin: {
        // Answering side: a multi-card stream of our own for this link.
        CMultCardTcp *mc = static_cast<CMultCardTcp *>(engine_->CreateMultCard());
        if (mc == nullptr) return;
        SetMultCard(mc);
        unsigned char answer[kMcControlLen];
        memcpy(answer, p, sizeof(answer));
        cms::store_be16(answer, cms::load_le16(p));  // offset 0 as received
        answer[2] = kMcJoinReply;
        cms::store_be16(answer + 5, mc->GetMultCardID());
        SendBuff(answer, sizeof(answer));
        lib_->Log("===========new multcardtcp %d\n", mc->GetMultCardID());
        mc->Release();  // the table keeps its own
        break;
    }
    case kMcJoinReply: {
        CMultCardTcp *mc = TakeMultCard();
        if (mc == nullptr) {
            RuxReportLine("RuxTcp", 984);
            return;
        }
        unsigned char answer[kMcControlLen];
        int links = 0;
        int t = mc->OnJoinReply(GetStreamID(), cms::load_be16(p + 5), answer, &links);
        SendBuff(answer, sizeof(answer));
        if (t == kMcJoined && mc->Host() != nullptr) mc->Host()->OnMultCardConnect(mc, 0, links);
        mc->Release();
        break;
    }
    case kMcJoinPrimary: {
        uint16_t primaryId = cms::load_le16(p);
        uint16_t extraId = cms::load_be16(p + 5);
        if (CMultCardTcp *extra = table.GetTcp(extraId)) {
            lib_->Log("remove tcp %d\n", extraId);
            SetMultCard(nullptr);
            table.RemoveTcp(extra);
            extra->Release();
        }
        if (CMultCardTcp *primary = table.GetTcp(primaryId)) {
            SetMultCard(primary);
            primary->AdoptStream(this);
            lib_->Log("MultTcp %d Add Tcp %d \n", primaryId, GetStreamID());
            primary->Release();
        } else {
            lib_->Log("can not found %d tcp\n", primaryId);
            RuxReportLine("RuxTcp", 1077);
        }
        break;
    }
    case kMcJoined: {
        uint16_t id = cms::load_be16(p + 5);
        if (CMultCardTcp *mc = table.GetTcp(id)) {
            SetMultCard(mc);
            mc->AdoptStream(this);
            mc->SetState(1);
            lib_->Log("MultTcp %d Add Tcp %d \n", id, GetStreamID());
            if (mc->Host() != nullptr) mc->Host()->OnMultCardConnect(mc, 0, 1);
            mc->Release();
        }
        break;
    }
    case kMcData:
        if (CMultCardTcp *mc = TakeMultCard()) {
            mc->OnStreamReadBuff(ev);
            mc->Release();
        } else {
            RuxReportLine("RuxTcp", 1113);
        }
        break;
    default: break;
    }
}

void CRuxTcp::NeedMoreDataWork()
{
    media_.SendFrames();
    media_.CheckPool();
    int64_t room = ackedData_.load() + floatSize_.load() - queuedData_.load();
    int r = static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, room)));
    IRuxTcpSink *sink = engine_->Sink();
    if (sink != nullptr) sink->OnStreamNeedMoreData(this, r);
    if (CMultCardTcp *mc = TakeMultCard()) {
        mc->OnStreamNeedMoreData(this, r);
        mc->Release();
    }
}

void CRuxTcp::CheckRuxTcpEvents()
{
    static const int kOrder[] = {kWorkAck, kWorkIncoming, kWorkWritten, kWorkReceived, kWorkEvent};
    for (int k : kOrder) {
        if (work_.Count(k) > 0) Post(k + 1);
    }
}

int CRuxTcp::IsDropped()
{
    if (socket_.IsConnected() != 0) return 0;
    if (life_.GetT() > 0) return 0;
    uint32_t now = GetTimer()->GetTickCount();
    if (TickSpan(now, lastActivity_.load(std::memory_order_relaxed)) <= 1000) return 0;
    if (TickSpan(now, socket_.LastRecv()) <= 1000) return 0;
    if (TickSpan(now, socket_.BrokenTime()) <= 1000) return 0;
    return 1;
}

}  // namespace RUX2
