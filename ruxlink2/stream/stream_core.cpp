#include "stream_core.h"

#include <stdlib.h>

#include <arpa/inet.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "byte_io.h"
#include "linux/rux_clock.h"
#include "runtime/resolve_ipv4.h"
#include "runtime/rux_library.h"
#include "seq16.h"

namespace RUX2 {

static bool SameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

static bool ZeroAddr(const sockaddr_in &a) { return a.sin_addr.s_addr == 0 && a.sin_port == 0; }

CRuxSocket::CRuxSocket(RuxLibrary *lib)
    : lib_(lib),
      cfg_(lib->Traits().cfgLayout), appQ_{CFifoArray(lib), CFifoArray(lib)}, readInfo_{BuffInfo(lib), BuffInfo(lib)},
      writeInfo_{BuffInfo(lib), BuffInfo(lib)}
{
    memset(&remote_, 0, sizeof(remote_));
    memset(&localSeen_, 0, sizeof(localSeen_));
    memset(&target_, 0, sizeof(target_));
    memset(&relay_, 0, sizeof(relay_));
    for (auto &c : chan_) c.SetSocket(this);
    wnd_.SetRuxPoint(this);
    wnd1_.SetRuxPoint(this);
    gen1Wnd_ = lib_->Traits().firstGenWindow;
    DefaultCfg();
}

CRuxSocket::~CRuxSocket()
{
    for (auto &c : chan_) c.ClearBuffs();
}

void CRuxSocket::Log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    lib_->VLog(fmt, ap);
    va_end(ap);
}

void CRuxSocket::DefaultCfg() { cfg_.Defaults(); }

void CRuxSocket::InitPoint(uint32_t now)
{
    now_ = now;
    for (int i = 0; i < 4; ++i) {
        chan_[i].SetSocket(this);
        chan_[i].SetSendSide(i < 2 ? 1 : 0);
        chan_[i].SetKind(i & 1);
    }
    // A packet size the header cannot fit in, or larger than a datagram, is no size.
    if (cfg_.Get(kCfgPacketSize) < static_cast<int>(kHeadLen) + 1 || cfg_.Get(kCfgPacketSize) > 65000)
        cfg_.Set(kCfgPacketSize, 1024);
    SetMaxDataWindowSize(0, static_cast<unsigned long>(cfg_.Get(kCfgMsgWindow)));
    SetMaxDataWindowSize(1, static_cast<unsigned long>(cfg_.Get(kCfgDataWindow)));
    for (auto &c : chan_) c.Reset();
    info_.ResetAt(now);
}

void CRuxSocket::SetMaxDataWindowSize(int ch, unsigned long packets)
{
    if (ch != 0 && ch != 1) return;
    int n = packets > 32768 ? 32768 : static_cast<int>(packets);
    if (n < 1) n = 1;
    if (ch == 0) {
        cfg_.Set(kCfgMsgWindow, n);
    } else {
        cfg_.Set(kCfgDataWindow, n);
    }
    SendChan(ch).SetWindow(n);
    ReadChan(ch).SetWindow(n);
}

void CRuxSocket::ResetChannel()
{
    appQ_[0].Clear();
    appQ_[1].Clear();
    for (int i = 0; i < 4; ++i) {
        chan_[i].Reset();
        chan_[i].SetKind(i & 1);
    }
}

void CRuxSocket::ClearProcessBuffs(int written)
{
    BuffInfo *r = written != 0 ? writeInfo_ : readInfo_;
    r[0].Clear();
    r[1].Clear();
}

void CRuxSocket::DropQueues(bool writtenSplit)
{
    appQ_[0].Clear();
    appQ_[1].Clear();
    for (auto &c : chan_) c.ClearBuffs();
    ClearProcessBuffs(0);
    if (writtenSplit) ClearProcessBuffs(1);
}

void CRuxSocket::Reset(uint32_t now)
{
    now_ = now;
    state_.store(RUX_INIT);
    ResetChannel();
    info_.ResetAt(now);
    rtt_.Reset();
    wnd1_.Rtt().Reset();
    ResetWnd();
    tickSeq_ = 1;
    lastRecv_.store(now, std::memory_order_relaxed);
    lastSend_ = now;
    connectStart_ = now;
    brokenTime_.store(now, std::memory_order_relaxed);
    timedOut_ = 0;
    connecting_ = 0;
    initiator_ = 0;
    multiCard_ = 0;
    option_ = 0;
    ClearProcessBuffs(0);
    ClearProcessBuffs(1);
    recordBroken_ = false;
    memset(&remote_, 0, sizeof(remote_));
    memset(&localSeen_, 0, sizeof(localSeen_));
    idle_.store(1);
    secondStart_ = now;
    lastPacing_ = now;
    credit_ = 0;
    calls_ = 0;
    pacingInterval_ = lib_->Cfg()->timerTick > 0 ? lib_->Cfg()->timerTick : 5;
    nextSend_ = 0;
    nextTimer_ = 0;
}

void CRuxSocket::ResetLostCount()
{
    SendChan(0).ResetLostCount();
    SendChan(1).ResetLostCount();
}

void CRuxSocket::MarkLossesAndReset()
{
    SendChan(0).ResetSendBuffs();
    SendChan(1).ResetSendBuffs();
    ResetLostCount();
}

// ---------------------------------------------------------------- connect

void CRuxSocket::SetTarget(const sockaddr_in &target) { target_ = target; }

int CRuxSocket::Connect(const char *host, uint16_t port)
{
    state_.store(RUX_INIT);
    memset(&target_, 0, sizeof(target_));
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    return ResolveIPv4(host, &target_.sin_addr.s_addr) ? 1 : 0;
}

void CRuxSocket::StopConnecting()
{
    connecting_ = 0;
    retry_.RemoveTimerAt(1, static_cast<uint64_t>(now_) * 1000u);
}

CRuxBuff *CRuxSocket::NewConnectPacket(int step, const sockaddr_in &to)
{
    CRuxBuff *b = lib_->GetEmptyRuxBuff(0);
    b->MakeEmpty(static_cast<int>(kConnectLen));
    b->SetType(kTypeConnect);
    b->SetIndex(static_cast<uint16_t>(step));
    b->SetDes(owner_->GetDesStreamID());
    b->SetToAddr(reinterpret_cast<const sockaddr *>(&to));
    b->sendSock = udp_;
    return b;
}

int CRuxSocket::TryConnect(uint32_t now)
{
    now_ = now;
    if (connecting_ == 0 && state_.load() == RUX_INIT) {
        timedOut_ = 0;
        connecting_ = 1;
        initiator_ = 1;
        connectStart_ = now;
        retry_.AdviseTimerAt(1, 200.0f, static_cast<uint64_t>(now) * 1000u);
    }
    if (connecting_ == 0) return 0;
    uint32_t span = TickSpan(now, connectStart_);
    if (static_cast<int64_t>(span) > connectTimeout_.load() && state_.load() != RUX_CONNECTED) {
        state_.store(RUX_BROKEN);
        if (relayId_ != 0) {
            owner_->CloseRelayChannel(relayId_);
            relayId_ = 0;
        }
        StopConnecting();
        timedOut_ = 1;
        Log("TryConnect timeout %d\n", static_cast<int>(span));
        OnConnected(target_, 3);
        return 0;
    }
    if (ZeroAddr(target_) && relayId_ == 0) return 1;  // nowhere to send; the time-out decides
    int step = state_.load() == RUX_CONNECTING ? 3 : 1;
    CRuxBuff *b = NewConnectPacket(step, target_);
    ConnectBody body;
    body.addr = target_.sin_addr.s_addr;
    body.port = target_.sin_port;
    body.senderId = owner_->GetStreamID();
    body.stateByte = static_cast<uint8_t>(state_.load() << 2);
    body.random = random_;
    body.option = multiCard_ != 0 ? 1 : 0;
    body.linkType = owner_->GetLinkType();
    body.linkIndex = owner_->GetLinkIndex();
    // The retry always carries its own id big-endian, as step 1 does.
    EncodeConnectBody(b->GetHead(), static_cast<size_t>(b->GetLen()), 1, body);
    RowSendBuff(b);
    b->Release();
    return 1;
}

void CRuxSocket::SendConnectAnswer(CRuxBuff *req, int step, const ConnectBody &in)
{
    const sockaddr_in &src = req->FromAddr();
    CRuxBuff *b = NewConnectPacket(step, src);
    ConnectBody out;
    out.addr = src.sin_addr.s_addr;
    out.port = src.sin_port;
    out.senderId = owner_->GetStreamID();
    out.option = multiCard_ != 0 ? 1 : 0;
    switch (step) {
    case 2:
        out.stateByte = 1;
        out.lisStamp = now_;
        break;
    case 3:
        out.lisStamp = in.lisStamp;
        out.reqStamp = now_;
        out.linkType = owner_->GetLinkType();
        out.linkIndex = owner_->GetLinkIndex();
        break;
    default:  // 4
        out.stateByte = 1;
        out.reqStamp = in.reqStamp;
        out.option = 0;
        break;
    }
    EncodeConnectBody(b->GetHead(), static_cast<size_t>(b->GetLen()), step, out);
    RowSendBuff(b);
    b->Release();
}

void CRuxSocket::OnRuxConnect(CRuxBuff *b)
{
    ConnectBody in;
    int step = b->GetIndex();
    if (step < 1 || step > 4) return;
    if (DecodeConnectBody(b->GetHead(), static_cast<size_t>(b->GetLen()), step, in) != 0) return;
    const PacketLayout &L = b->Layout();
    uint16_t flags = b->GetFlags();
    bool tailed = (flags & L.tailBit) != 0;
    const sockaddr_in src = b->FromAddr();
    if (b->recvSock != nullptr) udp_ = b->recvSock;
    auto takeRelayAndOption = [&]() {
        if (tailed) {
            relayId_ = b->GetTail();
            relay_ = src;
        }
        if (in.option != 0) multiCard_ = 1;
    };
    sockaddr_in seen;
    memset(&seen, 0, sizeof(seen));
    seen.sin_family = AF_INET;
    seen.sin_addr.s_addr = in.addr;
    seen.sin_port = in.port;

    auto completeAsResponder = [&]() {
        if (state_.load() == RUX_CONNECTING) {
            localSeen_ = seen;
            owner_->SetLink(in.linkType, in.linkIndex);
            ResetChannel();
            state_.store(RUX_CONNECTED);
            initiator_ = 0;
            if (tailed && (flags & L.forwardedBit) != 0) owner_->CloseRelayChannel(b->GetTail());
            OnConnected(src, 0);
            // A repeated step 3 carries no stamps: no sample from it.
            if (in.lisStamp != 0) SeedRtt(in.lisStamp);
        }
        SendConnectAnswer(b, 4, in);
    };

    switch (step) {
    case 1:
        if (initiator_ != 0) return;
        if (state_.load() == RUX_CONNECTED) {
            takeRelayAndOption();
            if ((in.stateByte >> 2) == RUX_CONNECTING) {
                completeAsResponder();  // the initiator lost step 4
            } else {
                SendConnectAnswer(b, 2, in);
            }
            return;
        }
        if (state_.load() != RUX_CONNECTING && state_.load() != RUX_CONNECTED) {
            Reset(now_);
            state_.store(RUX_CONNECTING);
        }
        takeRelayAndOption();
        remote_ = src;
        owner_->SetLink(in.linkType, in.linkIndex);
        SendConnectAnswer(b, 2, in);
        return;
    case 2: {
        if (initiator_ == 0) return;
        int st = state_.load();
        if (st != RUX_CONNECTING && st != RUX_CONNECTED) {
            int mc = multiCard_;
            Reset(now_);
            multiCard_ = mc;
            state_.store(RUX_CONNECTING);
            initiator_ = 1;
            connecting_ = 1;
        }
        localSeen_ = seen;
        owner_->SetDesStreamID(in.senderId);
        SendConnectAnswer(b, 3, in);
        return;
    }
    case 3:
        if (initiator_ != 0) return;
        takeRelayAndOption();
        completeAsResponder();
        return;
    default: {  // 4
        if (initiator_ == 0 || state_.load() == RUX_CONNECTED) return;
        if (state_.load() == RUX_INIT) {
            int mc = multiCard_;
            Reset(now_);
            multiCard_ = mc;
            connecting_ = 1;
        }
        remote_ = src;
        // An answer from another port than the one connected to: keep sending
        // to the port the application asked for.
        if (src.sin_port != target_.sin_port && src.sin_addr.s_addr == target_.sin_addr.s_addr && target_.sin_port != 0)
            remote_.sin_port = target_.sin_port;
        localSeen_ = seen;
        owner_->TraceAddr(localSeen_);
        ResetChannel();
        state_.store(RUX_CONNECTED);
        initiator_ = 1;
        if (in.reqStamp != 0) SeedRtt(in.reqStamp);
        if (tailed && (flags & L.forwardedBit) != 0) owner_->CloseRelayChannel(b->GetTail());
        OnConnected(remote_, 0);
        return;
    }
    }
}

void CRuxSocket::OnConnected(const sockaddr_in &addr, int code)
{
    if (state_.load() == RUX_INIT) {
        Log("OnConnected tcp state is RUX_INIT\n");
        return;
    }
    StopConnecting();
    connectStart_ = now_;
    lastSend_ = now_;
    lastRecv_.store(now_, std::memory_order_relaxed);
    owner_->OnConnected(addr, code);
}

// ---------------------------------------------------------------- receive

bool CRuxSocket::FromPeer(CRuxBuff *b) const
{
    const sockaddr_in &f = b->FromAddr();
    if (SameAddr(f, remote_)) return true;
    return relayId_ != 0 && SameAddr(f, relay_);
}

void CRuxSocket::Input(CRuxBuff *b, uint32_t now)
{
    if (b->GetType() == kTypeAck) {
        OnAck(b, now);
    } else {
        _OnRead(b, now);
    }
}

void CRuxSocket::OnAck(CRuxBuff *b, uint32_t now)
{
    now_ = now;
    if (state_.load() != RUX_CONNECTED || !FromPeer(b)) return;
    // Acknowledgements that waited while the sender was held come first.
    if (SenderStalled(now)) lastPacing_ = now;
    if (SendChan(b->GetChannel()).CheckAcks(b) == kAckRefused) {
        ++info_.refused;
        return;
    }
    lastRecv_.store(now, std::memory_order_relaxed);
    ++info_.ackPackets;
}

// The break of a careful TCP: the peer's acknowledgement lies between our
// first unacknowledged and next data sequence, and its next sequence within
// our receive window. A stranger who knows both addresses but not the
// stream's state rarely hits both.
bool CRuxSocket::BreakFits(CRuxBuff *b)
{
    CChannel &snd = SendChan(1);
    CChannel &rcv = ReadChan(1);
    uint16_t ack = b->GetSerial();
    uint16_t next = b->GetIndex();
    bool ackFits = !IsLess(ack, snd.First()) && !IsLess(snd.NextSeq(), ack);
    int ahead = DistanceSegment2(rcv.First(), next);
    return ackFits && ahead >= 0 && ahead <= rcv.ReadMap().Slots();
}

void CRuxSocket::_OnRead(CRuxBuff *b, uint32_t now)
{
    now_ = now;
    int st = state_.load();
    // Once connected, only the peer (or its relay) speaks for this stream.
    if (st == RUX_CONNECTED && !FromPeer(b)) return;
    int type = b->GetType();
    if (type == kTypeConnect) {
        if (st != RUX_BROKEN) OnRuxConnect(b);
        return;
    }
    if (st != RUX_CONNECTED) return;
    bool fits = true;
    if (type == kTypeBroken) {
        fits = BreakFits(b);
    } else if (type == kTypeData || type == kTypeNotify) {
        fits = ReadChan(b->GetChannel()).SerialFits(b->GetSerial());
    }
    if (!fits) {
        ++info_.refused;
        return;
    }
    lastRecv_.store(now, std::memory_order_relaxed);
    switch (type) {
    case kTypeTick:
    case kTypeTickReply: OnTick(b); break;
    case kTypeBroken:
        info_.UpDateCurrentSpeedAt(now);
        OnRemoteBroken(kBrokenByPeer);
        break;
    case kTypeNotify: ReadChan(b->GetChannel()).AddNotifyBuff(b); break;
    case kTypeData: ReadChan(b->GetChannel()).AddReadBuff(b); break;
    default: Log("erro rux head type %d - len:%d\n", type, b->GetLen()); break;
    }
}

void CRuxSocket::OnTick(CRuxBuff *b)
{
    if (b->GetType() == kTypeTick) {
        const PacketLayout &L = b->Layout();
        uint16_t keep =
            static_cast<uint16_t>(b->GetFlags() & ~(L.tailBit | L.tailBehindBit | L.toForwardBit | L.forwardedBit));
        b->SetFlags(WithType(keep, kTypeTickReply, L));
        b->SetDes(owner_->GetDesStreamID());
        b->ChangePoint(static_cast<int>(kHeadLen));
        SendMsgBuff(b);
    }
    owner_->OnStreamLinkIdle();
    if (!gen1Wnd_) wnd_.OnLinkIdle();
}

void CRuxSocket::SendTick()
{
    if (state_.load() != RUX_CONNECTED) return;
    CRuxBuff *b = lib_->GetEmptyRuxBuff(0);
    b->MakeEmpty(static_cast<int>(kHeadLen));
    b->SetType(kTypeTick);
    b->SetIndex(tickSeq_++);
    b->SetDes(owner_->GetDesStreamID());
    SendMsgBuff(b);
    b->Release();
}

// ---------------------------------------------------------------- close

void CRuxSocket::BrokenClose()
{
    if (state_.load() != RUX_CONNECTED) return;
    for (int i = 0; i < 4; ++i) {
        CRuxBuff *b = lib_->GetEmptyRuxBuff(0);
        b->MakeEmpty(static_cast<int>(kHeadLen));
        b->SetType(kTypeBroken);
        b->SetDes(owner_->GetDesStreamID());
        // What only the two ends know, so the peer can tell the break from
        // a stranger's: the data we received (our acknowledgement) and the
        // next data sequence we would send.
        b->SetSerial(ReadChan(1).First());
        b->SetIndex(SendChan(1).NextSeq());
        SendMsgBuff(b);
        b->Release();
    }
    brokenTime_.store(now_, std::memory_order_relaxed);
}

void CRuxSocket::Close(uint32_t now)
{
    now_ = now;
    if (state_.load() == RUX_CONNECTED) {
        BrokenClose();
        state_.store(RUX_BROKEN);
        return;
    }
    if (initiator_ != 0) StopConnecting();
    // A stream closed before it connected is over too: left in its state its
    // upkeep would keep it busy, and the table would never drop it.
    if (state_.load() != RUX_BROKEN) {
        state_.store(RUX_BROKEN);
        brokenTime_.store(now, std::memory_order_relaxed);
    }
}

void CRuxSocket::SeedRtt(uint32_t stamp)
{
    int r = std::max(1, static_cast<int>(TickSpan(now_, stamp)));
    if (!gen1Wnd_) {
        rtt_.SetRtt(r);
        return;
    }
    // The first generation starts from r as its minimum and 2r as its latest.
    int a = std::max(1, abs(static_cast<int32_t>(now_ - stamp)));
    wnd1_.Rtt().SetMinRtt(a);
    wnd1_.Rtt().SetRtt(2 * a);
}

void CRuxSocket::OnRemoteBroken(int code)
{
    if (state_.load() != RUX_CONNECTED) return;
    state_.store(RUX_BROKEN);
    relayId_ = 0;
    brokenTime_.store(now_, std::memory_order_relaxed);
    owner_->OnRemoteBroken(code);
}

// ---------------------------------------------------------------- upkeep

void CRuxSocket::SetTimerTimeout(int a, int b, int c)
{
    if (a > 0) connectTimeout_ = a * 1000;
    if (linkTimeout_ > 0) linkTimeout_ = b * 1000;
    if (keepalive_ > 0) keepalive_ = c * 1000;
    Log("SetTimerTimeout %d-%d-%d ms\n", connectTimeout_.load(), linkTimeout_.load(), keepalive_.load());
}

void CRuxSocket::OnTimer(uint32_t now)
{
    now_ = now;
    int st = state_.load();
    if (st < RUX_CONNECTED && connecting_ != 0 && retry_.TriggerAt(1, static_cast<uint64_t>(now) * 1000u) != 0)
        TryConnect(now);
    st = state_.load();
    uint32_t span = TickSpan(now, lastRecv_.load(std::memory_order_relaxed));
    if (static_cast<int64_t>(span) > linkTimeout_.load()) {
        if (st == RUX_CONNECTED) {
            Log("%d LINK TIME OUT %d ms src - des: %d - %d\n", initiator_, static_cast<int>(span),
                owner_->GetStreamID(), owner_->GetDesStreamID());
            info_.UpDateCurrentSpeedAt(now);
            OnRemoteBroken(kBrokenLinkTimeout);
        } else if (initiator_ == 0 && st != RUX_BROKEN) {
            if (relayId_ != 0) {
                owner_->CloseRelayChannel(relayId_);
                relayId_ = 0;
            }
            brokenTime_.store(now, std::memory_order_relaxed);
            state_.store(RUX_BROKEN);
            timedOut_ = 1;
            Log("%d ** HALF LINK ** TIME OUT %d ms src - des: %d - %d\n", initiator_, static_cast<int>(span),
                owner_->GetStreamID(), owner_->GetDesStreamID());
        }
        return;
    }
    if (st != RUX_CONNECTED) return;
    if (cfg_.Get(kCfgMsgEnabled) != 0) ReadChan(0).OnTimer();
    ReadChan(1).OnTimer();
    if (!gen1Wnd_) {  // the first generation checks in its pacing
        if (cfg_.Get(kCfgMsgEnabled) != 0) SendChan(0).CheckSendNotify();
        SendChan(1).CheckSendNotify();
    }
    if (initiator_ != 0 && static_cast<int64_t>(TickSpan(now, lastSend_)) > keepalive_.load()) SendTick();
    if (idle_.load() == 0 && SendChan(0).SendMap().Packets() == 0 && SendChan(1).SendMap().Packets() == 0 &&
        appQ_[0].GetTotalBuffLength() == 0 && appQ_[1].GetTotalBuffLength() == 0)
        idle_.store(1);
    CChannel &sd = SendChan(1);
    CChannel &rd = ReadChan(1);
    info_.rtt = gen1Wnd_ ? wnd1_.Rtt().GetRTT() : rtt_.GetRTT();
    info_.minRtt = gen1Wnd_ ? wnd1_.Rtt().GetMinTTL() : rtt_.GetMinTTL();
    info_.sendFirstUnacked = sd.First();
    info_.sendWindowEnd = sd.WindowEnd();
    info_.readNextExpected = rd.First();
    info_.readWindowEnd = rd.WindowEnd();
    info_.windowPackets = sd.SendMap().Packets();
    info_.sendNextSeq = sd.NextSeq();
    info_.sendRate = cfg_.Get(kCfgFixedRate) != 0 ? cfg_.Get(kCfgFixedRate) : WndRate();
    info_.tokenCredit = credit_ / 1000000;
    info_.notifyPackets = sd.Notifies();
    info_.UpDateCurrentSpeedAt(now);
}

// ---------------------------------------------------------------- sending

int CRuxSocket::SendBuff(int ch, const unsigned char *data, int len)
{
    if (ch != 0 && ch != 1) return 0;
    const int payload = Payload();
    int n = Packing(payload) ? appQ_[ch].AddPacked(nullptr, 0, data, len, payload, Coalescing())
                             : appQ_[ch].AddBuff(data, len, payload);
    idle_.store(0);
    return n;
}

int CRuxSocket::SendRecord(int ch, const unsigned char *data, int len)
{
    if ((ch != 0 && ch != 1) || len < 0) return 0;
    unsigned char head[4];
    cms::store_be32(head, static_cast<uint32_t>(len));
    // The record is cut into the packets themselves as it is queued (the one
    // copy), its first bytes in the last packet queued when packets are
    // gathered from consecutive bytes; else in pieces the sender gathers.
    const int payload = Payload();
    int n = Packing(payload) ? appQ_[ch].AddPacked(head, 4, data, len, payload, Coalescing())
                             : appQ_[ch].AddBuff(head, 4, data, len, payload);
    idle_.store(0);
    return n;
}

int CRuxSocket::Payload() const { return cfg_.Get(kCfgPacketSize) - static_cast<int>(kHeadLen); }

bool CRuxSocket::Coalescing() const { return cfg_.Get(kCfgCoalesce) != 0; }

bool CRuxSocket::Packing(int payload) const
{
    return !(Coalescing() && cfg_.Get(kCfgGatherWhole) != 0) && CFifoArray::Packs(payload);
}

int64_t CRuxSocket::GetBuffWindow(int ch) const
{
    if (ch != 0 && ch != 1) return 0;
    return static_cast<int64_t>(appQ_[ch].GetTotalBuffLength());
}

void CRuxSocket::SetBuffWindow(int ch, unsigned long n)
{
    if (ch == 0 || ch == 1) appQ_[ch].SetMaxBuffSize(n);
}

int64_t CRuxSocket::GetAppBuffAndRuxWndBuffSize()
{
    CBuffMapLists &m = SendChan(1).SendMap();
    return static_cast<int64_t>(appQ_[1].GetTotalBuffLength()) + m.bytesHeld - m.bytesAckedNotRemoved;
}

void CRuxSocket::FillChannelBuffs(int ch)
{
    CFifoArray &q = appQ_[ch];
    if (q.GetTotalBuffLength() == 0) return;
    idle_.store(0);
    CChannel &c = SendChan(ch);
    const int payload = Payload();
    // Packets for gathered data come from the pools a batch at a time (one
    // lock for the batch); what the window leaves unused goes back. Every
    // packet, a write's own included, leaves here with a clean header.
    auto add = [&](CRuxBuff *p) {
        memset(p->GetHead(), 0, kHeadLen);
        p->packed = 0;
        p->channelIndex = static_cast<uint8_t>(ch);
        p->sendSock = udp_;
        p->SetToAddr(reinterpret_cast<const sockaddr *>(&remote_));
        c.AddSendBuff(p);  // a refusal is reported there; the packet is dropped
        p->Release();
    };
    if (Coalescing()) {
        // Gathered straight into the packets, behind room for their headers, a
        // batch at a time: one pool lock and one queue lock for the batch, and
        // no more packets than the channel takes now, so nothing taken from
        // the queue is left without a place.
        const int kBatch = 16;
        CRuxBuff *stock[kBatch];
        unsigned char *outs[kBatch];
        int lens[kBatch];
        for (int room; (room = c.HungryRoom(payload, kBatch)) > 0 && q.GetTotalBuffLength() > 0;) {
            // Packets the write made go as they are.
            int got = q.TakePacked(stock, room);
            for (int i = 0; i < got; ++i) add(stock[i]);
            if (got > 0) continue;
            uint64_t packets = q.GetTotalBuffLength() / static_cast<uint64_t>(payload > 0 ? payload : 1) + 1;
            int have = static_cast<int>(std::min<uint64_t>(packets, static_cast<uint64_t>(room)));
            lib_->GetEmptyRuxBuffs(0, stock, have);
            for (int i = 0; i < have; ++i) outs[i] = stock[i]->ChangeDataPoint(payload) + kHeadLen;
            got = q.GetBuffs(outs, payload, cfg_.Get(kCfgGatherWhole), lens, have);
            for (int i = 0; i < got; ++i) {
                stock[i]->ChangeDataPoint(lens[i]);
                add(stock[i]);
            }
            for (int i = got; i < have; ++i) stock[i]->Release();
            if (got < have) break;
        }
        return;
    }
    while (c.IsHungry() != 0) {
        CRuxBuff *piece = q.GetBuff();
        if (piece == nullptr) break;
        if (piece->packed != 0) {  // queued while packets were gathered
            add(piece);
            continue;
        }
        CRuxBuff *p = lib_->GetEmptyRuxBuff(0);
        unsigned char *h = p->ChangeDataPoint(piece->GetLen());
        if (piece->GetLen() > 0) memcpy(h + kHeadLen, piece->GetBuff(), static_cast<size_t>(piece->GetLen()));
        piece->Release();
        add(p);
    }
}

void CRuxSocket::SendBuffs(uint32_t now)
{
    now_ = now;
    if (state_.load() != RUX_CONNECTED) return;
    ++calls_;
    if (cfg_.Get(kCfgMsgEnabled) != 0) FillChannelBuffs(0);
    FillChannelBuffs(1);
    if (SendChan(0).SendMap().Packets() == 0 && SendChan(1).SendMap().Packets() == 0) {
        lastPacing_ = now;
        credit_ = 0;
        return;
    }
    int64_t elapsed;
    int tick = lib_->Cfg()->timerTick > 0 ? lib_->Cfg()->timerTick : 5;
    // No credit for the time the sender was held: it would leave as a burst.
    if (SenderStalled(now)) lastPacing_ = now - static_cast<uint32_t>(tick);
    if (gen1Wnd_) {
        SendChan(1).CheckSendNotify();
        SendChan(0).CheckSendNotify();
        // At least one engine tick since the last pass, and at least 1 ms.
        elapsed = std::max<int64_t>({static_cast<int64_t>(AbsSpan(now, lastPacing_)), tick, 1});
    } else {
        // The measured interval stands in for a late tick, never for more: a
        // second with few passes (an idle one) would make it a second long,
        // and every pass would then earn a second of credit.
        elapsed = std::max<int64_t>(TickSpan(now, lastPacing_), std::min(pacingInterval_, tick));
    }
    int64_t rate = cfg_.Get(kCfgFixedRate) != 0 ? cfg_.Get(kCfgFixedRate) : WndRate();
    credit_ += rate * elapsed;
    const int64_t payload = Payload();
    // A pass needs credit for a full packet, or for what waits for its first
    // send when that is less: a short message does not wait ticks for credit
    // it will not spend, nor for bytes still on their way that it will not
    // send again. With nothing new, what the maps hold may be resent.
    int64_t need = Unsent();
    if (need == 0) need = HeldUnacked();
    if (credit_ / 1000 < std::min(payload, std::max<int64_t>(need, 1))) {
        lastPacing_ = now;
        return;
    }
    int64_t budget = std::max<int64_t>(payload, rate * elapsed / 1000);
    if (cfg_.Get(kCfgMsgEnabled) != 0) {
        int64_t s = SendChan(0).SendBuffs(budget);
        credit_ -= s * 1000;
        if (s < budget) credit_ -= static_cast<int64_t>(SendChan(1).SendBuffs(budget)) * 1000;
    } else {
        credit_ -= static_cast<int64_t>(SendChan(1).SendBuffs(budget)) * 1000;
    }
    if (TickSpan(now, secondStart_) > 1000) {
        secondStart_ = now;
        pacingInterval_ = calls_ > 0 ? 1000 / calls_ : pacingInterval_;
        if (pacingInterval_ < 1) pacingInterval_ = 1;
        calls_ = 0;
    }
    lastPacing_ = now;
}

int64_t CRuxSocket::Unsent()
{
    int64_t n = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const CBuffMapLists &m = SendChan(ch).SendMap();
        n += std::max<int64_t>(m.bytesHeld - m.bytesAckedNotRemoved - m.firstSendUnacked, 0);
    }
    return n;
}

int64_t CRuxSocket::HeldUnacked()
{
    int64_t n = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const CBuffMapLists &m = SendChan(ch).SendMap();
        n += m.bytesHeld - m.bytesAckedNotRemoved;
    }
    return n;
}

bool CRuxSocket::SenderStalled(uint32_t now)
{
    if (IsIdle() != 0 || static_cast<int32_t>(now - lastPacing_) <= kStallMs) return false;
    ++info_.senderStalls;
    if (gen1Wnd_) {
        // The send meter's distance between acknowledgement requests would
        // shrink by the hold: more requests, and more probes crowding slow start.
        for (int ch = 0; ch < 2; ++ch) SendChan(ch).OnSenderHold(now - lastPacing_, now);
        wnd1_.OnSenderStall();
    } else {
        wnd_.OnSenderStall();
    }
    return true;
}

uint32_t CRuxSocket::Update(uint32_t now)
{
    if (nextSend_ == 0 && nextTimer_ == 0) {
        nextSend_ = now;
        nextTimer_ = now;
    }
    int tick = lib_->Cfg()->timerTick > 0 ? lib_->Cfg()->timerTick : 5;
    if (static_cast<int32_t>(now - nextSend_) >= 0) {
        if (IsConnected() != 0 && IsIdle() == 0) SendBuffs(now);
        nextSend_ = now + static_cast<uint32_t>(tick);
    }
    if (static_cast<int32_t>(now - nextTimer_) >= 0) {
        if (state_.load() != RUX_BROKEN) OnTimer(now);
        nextTimer_ = now + 50;
    }
    return static_cast<int32_t>(nextSend_ - nextTimer_) < 0 ? nextSend_ : nextTimer_;
}

int CRuxSocket::SendMsgBuff(CRuxBuff *b)
{
    if (state_.load() != RUX_CONNECTED) return 0;
    b->SetToAddr(reinterpret_cast<const sockaddr *>(&remote_));
    b->sendSock = udp_;
    return RowSendBuff(b);
}

int CRuxSocket::RowSendBuff(CRuxBuff *b)
{
    b->SetOwnerTcp(owner_->OwnerRef());
    if (relayId_ != 0) {
        const PacketLayout &L = b->Layout();
        b->SetFlags(static_cast<uint16_t>(b->GetFlags() | L.tailBit | L.tailBehindBit | L.toForwardBit));
        b->SetTail(relayId_);
        b->SetToAddr(reinterpret_cast<const sockaddr *>(&relay_));
    }
    lastSend_ = now_;
    if (sender_ == nullptr) return 0;
    return sender_->__DSendRuxBuff(udp_, b);
}

void CRuxSocket::InternalSendRuxBuff(CRuxBuff *b)
{
    SendChan(b->channelIndex).OnSendBuffBefore(b);
    b->sendState.store(kSendQueued, std::memory_order_release);
    RowSendBuff(b);
}

void CRuxSocket::InternalArrivedRuxBuff(CRuxBuff *b, int kind)
{
    if (owner_->OnIOProcessBuff(b, kind)) return;
    OnReadPack(kind, b->GetDataPoint(), b->GetDataLen());
}

void CRuxSocket::InternalSentRuxBuffs(CRuxBuff **taken, int n, int kind)
{
    if (owner_->OnIOProcessSent(taken, n, kind)) return;
    for (int i = 0; i < n; ++i) {
        OnWritePack(kind, taken[i]->GetDataPoint(), taken[i]->GetDataLen());
        CReleaseBatch::Release(taken[i]);
    }
}

// ---------------------------------------------------------------- records

void CRuxSocket::BreakOnRecord(uint32_t len)
{
    Log("record of %u bytes over the limit of %lld: stream %d broken\n", len,
        static_cast<long long>(lib_->Limits().maxRecordBytes), owner_->GetStreamID());
    readInfo_[0].Clear();
    readInfo_[1].Clear();
    recordBroken_ = true;
    BrokenClose();
    OnRemoteBroken(kBrokenProtocol);
}

void CRuxSocket::OnReadPack(int ch, const unsigned char *data, int len)
{
    if (recordBroken_) return;
    Resplit(readInfo_[ch & 1], data, len, ch == 0 ? kEvMsgRead : kEvDataRead);
}

void CRuxSocket::OnWritePack(int ch, const unsigned char *data, int len)
{
    Resplit(writeInfo_[ch & 1], data, len, ch == 0 ? kEvMsgWritten : kEvDataWritten);
}

void BuffInfo::Clear()
{
    known = 0;
    length = 0;
    hdrFill = 0;
    have = 0;
    if (record != nullptr) {
        record->Release();
        record = nullptr;
    }
}

// Cuts one channel's byte stream at its 4-byte big-endian length fields and
// hands every whole record to the owner.
void CRuxSocket::Resplit(BuffInfo &r, const unsigned char *data, int len, int kind)
{
    const bool received = kind == kEvMsgRead || kind == kEvDataRead;
    int off = 0;
    do {
        if (r.known == 0) {
            int take = std::min(4 - r.hdrFill, len - off);
            if (take > 0) memcpy(r.hdr + r.hdrFill, data + off, static_cast<size_t>(take));
            r.hdrFill += take;
            off += take;
            if (r.hdrFill < 4) return;
            r.hdrFill = 0;
            r.length = cms::load_be32(r.hdr);
            r.known = 1;
            // Lengths are unsigned 32-bit: a received one above the cap, 2^31
            // and up included, ends the stream instead of being buffered toward.
            if (received && static_cast<int64_t>(r.length) > lib_->Limits().maxRecordBytes) {
                BreakOnRecord(r.length);
                return;
            }
            r.length &= 0x7FFFFFFF;  // our own records are at most INT_MAX long
            r.record = lib_->GetEmptyRuxBuff(1);
            // Room for the whole record at once: its pieces are appended without regrowing.
            r.record->ChangePoint(static_cast<int>(std::min<uint32_t>(r.length, 1u << 20)));
            r.record->ChangePoint(0);
            r.have = 0;
        }
        int take = static_cast<int>(std::min<uint32_t>(r.length - r.have, static_cast<uint32_t>(len - off)));
        if (take > 0) {
            r.record->AppendBuff(const_cast<unsigned char *>(data + off), take);
            r.have += static_cast<uint32_t>(take);
            off += take;
        }
        if (r.have < r.length) return;
        CRuxBuff *rec = r.record;
        r.record = nullptr;
        r.known = 0;
        r.length = 0;
        r.have = 0;
        rec->failures = static_cast<uint8_t>(kind);
        switch (kind) {
        case kEvMsgRead: ++info_.read0; break;
        case kEvDataRead: ++info_.read1; break;
        case kEvMsgWritten: ++info_.written0; break;
        default: ++info_.written1; break;
        }
        owner_->OnEventBuffs(rec);
        rec->Release();
        // The rest of the payload is cut even when a break came meanwhile:
        // it arrived before the break, and dropping it would cut the next
        // payload at the wrong place.
    } while (off < len);
}

}  // namespace RUX2
