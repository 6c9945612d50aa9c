/*
 * Connects the application's stream calls to one RUX socket and to the engine's worker. Records on
 * channel 1 (data) and 0 (messages) go into the socket. Sending, timers, closing, connecting and
 * breakage run as jobs that the engine posts back to RunSendJob, RunTimerJob, RunCloseJob and
 * RunConnectJob. Read and written reports come back through OnEventBuffs to the sink, the C
 * callback, the file transfer or the command handler. floatSize_ caps unacknowledged data bytes
 * and, in steady state, follows the acknowledged rate. Reset returns the object to a pool state,
 * and IsDroped decides when a closed one may go.
 */
#include "rux_tcp.h"

#include <string.h>

#include "byte_io.h"
#include "engine/ruxlink_imp.h"
#include "linux/rux_clock.h"
#include "multcard/mult_card_tcp.h"

namespace RUX2 {

CSafeLong CRuxTcp::m_tcpcount;

// The result is 130% of the acknowledged rate over RTT + 50 ms (at most one second), clamped to 50
// KiB..4 MiB. For example, 1,000,000 B/s at 150 ms gives 1,300,000 * 200 / 1000 = 260000.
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

// Wait returns at once if Set already ran. It clears the flag on waking, so one Set releases one
// Wait; 0 means the time ran out.
int CLatchEvent::Wait(unsigned long ms)
{
    int woken = ev_.WaitUnless([this] { return flag_.load(); }, ms);
    if (woken == 0) return 0;
    flag_.store(false);
    return 1;
}

CRuxTcp::CRuxTcp(RuxLibrary *lib) : lib_(lib), file_(lib), socket_(lib), media_(lib)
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
    socket_.GetRuxCfg().fileMode = 1;
    return file_.SendFile(path);
}

// The new card is referenced before the old one is released, so setting the same card again cannot
// free it in between.
void CRuxTcp::SetMultCard(CMultCardTcp *mc)
{
    if (mc != nullptr) mc->AddRef();
    CMultCardTcp *old = multCard_;
    multCard_ = mc;
    if (old != nullptr) old->Release();
    socket_.SetMultCard(mc != nullptr ? 1 : 0);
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

// engine_ must be set before this runs, since its UDP sender and pre-create configuration are read
// without a null check.
void CRuxTcp::InitPoint()
{
    uint32_t now = GetTimer()->GetTickCount();
    socket_.SetOwner(this);
    file_.SetStream(this);
    socket_.SetSender(&engine_->Udp());
    socket_.SetUdp(engine_->Udp().GetIndexSubUdp(0));
    memset(track_, 0, sizeof(track_));
    RuxCfg *pre = engine_->GetPreCreateRuxTcpCfg();
    if (pre->apply == 1) memcpy(&socket_.GetRuxCfg(), pre, sizeof(RuxCfg));
    socket_.InitPoint(now);
    socket_.GetWnd().Reset();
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
        // This must run before the identifiers, address and random value are zeroed below, because
        // ForgetStream is given them.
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
}

void CRuxTcp::ReleaseHalfOpen()
{
    // The exchange makes HalfOpenDone run once per half-open stream, even though both OnConnected
    // and Reset call this.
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
    if (IsConnected() == 0) return 1;
    if (channel != 1) return 0;
    int64_t u = socket_.GetUnCheckSize(1);
    int64_t f = floatSize_.load();
    // Data is refused when unacknowledged bytes reach floatSize_, or when the socket's buffer
    // window exceeds the room left. For example, with f = 8388608 and u = 8000000 the room is
    // 388608, so a 400000-byte window reads as full. Messages are never refused while connected.
    if (u > f || f - u <= 0) return 1;
    if (socket_.GetBuffWindow(1) > f - u) return 1;
    return 0;
}

int CRuxTcp::InternalSendBuff(int ch, const unsigned char *data, int len)
{
    int n = socket_.SendRecord(ch, data, len);
    // SendRecord's count includes four bytes beyond the payload. Taking them off lets callers
    // compare the result with len.
    return n > 0 ? n - 4 : 0;
}

int CRuxTcp::SendBuff(unsigned char *data, int len)
{
    if (len <= 0 || data == nullptr) return 0;
    // Clearing waitEvent_ on refusal makes a waiter block until OnStreamNeedMoreData sets it
    // again. The result is 1 or 0, not a byte count.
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
    if (socket_.GetRuxCfg().msgEnabled == 0) return 0;
    if (IsConnected() == 0) return 0;
    // An empty message with a null pointer is accepted; a null pointer with a positive length is
    // not.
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
    // After RunCloseJob, the socket is closed here only if it still reports connected. The queues
    // are dropped last.
    if (socket_.GetState() == RUX_CONNECTED) socket_.Close(now);
    media_.Clear();
    Touch(now);
    socket_.DropQueues();
}

void CRuxTcp::DetectReadedBuffSize(long &received, long &written)
{
    received = static_cast<long>(socket_.PartialRecord(0));
    written = static_cast<long>(socket_.PartialRecord(1));
}

void CRuxTcp::OnConnected(const sockaddr_in &addr, int code)
{
    (void)addr;
    // Code 0 is success and frees the half-open slot. connectEvent_ is set for every code, so a
    // waiter also wakes on failure.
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

void CRuxTcp::OnRemoteBroken(int code) { engine_->PostRunEvent(kJobBroken, this, nullptr, code); }

void CRuxTcp::OnStreamLinkIdle()
{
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
    // Four 32-bit header fields, at offsets 0, 8, 12 and 28, are turned from big-endian to
    // little-endian in place before the file handler reads them. The command code sits at offset
    // 12.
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
    // A command starts with kCommandMark in big-endian order, followed by the bytes 1, 2, 3 and 4.
    return cms::load_be32(p) == kCommandMark && p[4] == 1 && p[5] == 2 && p[6] == 3 && p[7] == 4;
}

void CRuxTcp::OnEventBuffs(CRuxBuff *record)
{
    IRuxTcpSink *sink = engine_->Sink();
    RuxEventCallback cb = engine_->Callback();
    unsigned char *data = record->GetBuff();
    int len = record->GetLen();
    long self = reinterpret_cast<long>(this);
    // The record's failures field carries the event kind here. In file mode, data events go only
    // to the file transfer. Commands skip the sink, but the C callback (codes 1 to 4) still sees
    // every message event.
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
    default:
        break;
    }
}

void CRuxTcp::OnStreamNeedMoreData()
{
    media_.SendFrames();
    media_.CheckPool();
    IRuxTcpSink *sink = engine_->Sink();
    if (sink != nullptr) {
        // The room offered can be negative when unacknowledged bytes exceed floatSize_.
        int64_t room = static_cast<int64_t>(floatSize_.load()) - socket_.GetUnCheckSize(1);
        sink->OnStreamNeedMoreData(this, static_cast<int>(room));
    }
    if (multCard_ != nullptr) multCard_->OnStreamNeedMoreData(this, 0);
    waitEvent_.Set();
}

void CRuxTcp::OnAckBuffs(CRuxBuff *b, uint32_t now) { socket_.OnAck(b, now); }

void CRuxTcp::OnImcommingBuff(CRuxBuff *b, uint32_t now)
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

void CRuxTcp::RunConnectJob(uint32_t now) { socket_.TryConnect(now); }

void CRuxTcp::FillBuffEvent()
{
    if (IsConnected() == 0) return;
    if (multCard_ != nullptr) {
        multCard_->OnStreamChancetoFillBuff();
    } else {
        IRuxTcpSink *sink = engine_->Sink();
        if (sink != nullptr) sink->OnStreamChancetoFillBuff(this);
        RuxEventCallback cb = engine_->Callback();
        if (cb != nullptr) cb(6, 0, reinterpret_cast<long>(this), nullptr, 0);
    }
    // A file chunk the stream refused goes out here too, should no written
    // report come to take it (written reports may be off).
    if (fileMode_.load() != 0) file_.CheckTransFiles();
    // Auto adjustment applies only when the window's state is above 1.
    if (autoAdjust_.load() != 0 && socket_.GetWnd().GetState() > 1)
        floatSize_.store(AutoFloatSize(socket_.GetWnd().GetAckedRate(), socket_.Rtt().GetRTT()));
}

void CRuxTcp::PostSend()
{
    // Up to eleven send jobs can be outstanding; more posts are dropped.
    if (pendingSend_.GetT() > 10) return;
    pendingSend_.Increase();
    engine_->PostRunEvent(kJobSend, this, nullptr, 0);
}

void CRuxTcp::Post50Timer()
{
    // Only one timer job is outstanding at a time; RunTimerJob clears it.
    if (pendingTimer_.GetT() != 0) return;
    pendingTimer_.Increase();
    engine_->PostRunEvent(kJobTimer, this, nullptr, 0);
}

// A stream counts as dropped only when it is disconnected and holds no life reference, and more
// than 1000 ticks have passed since its last activity, its last receive and its breakage.
int CRuxTcp::IsDroped()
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
