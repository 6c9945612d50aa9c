#include "channel.h"

#include <stdlib.h>

#include <algorithm>

#include "linux/rux_clock.h"
#include "runtime/rux_library.h"
#include "stream_core.h"
#include "seq16.h"

namespace RUX2 {

// A steady state reached before the send meter's first whole second takes
// its distance between acknowledgement requests from the packets counted so
// far once this many ms have passed: the whole-second rule alone would ask on
// every packet until then (an acknowledgement for nearly every packet of a
// fast stream's first second, and its work at both ends). The first
// generation's slow start keeps the meter's own span.
static const uint32_t kSteadyMeterSpan = 20;
// Its acknowledgement requests come at least every kShortRun packets of
// payloads under kShortPacket bytes.
static const int kShortPacket = 256;
static const int kShortRun = 32;

CChannel::CChannel() { lock_.Enable(1); }

void CChannel::SetWindow(int slots)
{
    sendMap_.InitPTSize(slots);
    readMap_.InitPTSize(slots);
    windowEnd_ = static_cast<uint16_t>(first_ + Slots());
}

void CChannel::ClearBuffs()
{
    sendMap_.Clear();
    readMap_.Clear();
}

void CChannel::Reset()
{
    uint32_t now = sock_ != nullptr ? sock_->Now() : GetTimer()->GetTickCount();
    ClearBuffs();
    sendMap_.firstSendUnacked = 0;
    sendMap_.lostBytes = sendMap_.sentBytes = 0;
    sendMap_.highestSent = sendMap_.lastAdded = 0;
    first_ = 0;
    // The receive window never reaches past the map: a sequence a whole map
    // ahead would land in the slot of one still expected.
    windowEnd_ = static_cast<uint16_t>(std::min(sock_ != nullptr && sock_->Gen1Window() ? 8192 : 4096, Slots()));
    nextSeq_ = 0;
    waiting_ = 0;
    notifyRecv_ = 0;
    repeatEcho_ = 0;
    stall_ = 0;
    ackEcho_ = 0;
    ackedBytes_ = 0;
    lastNotify_ = lastAckSent_ = lastBurst_ = lastRequest_ = lastNewEcho_ = now - 300;
    idleRounds_ = 0;
    timerActive_ = 0;
    sendMeter_.Reset(now);
    recvMeter_.Reset(now);
    sendMeter1_.Reset(now);
    scanStart_ = first_;
    passNeeded_ = true;
    resendScan_ = true;
    newFrom_ = first_;
    passVisits_ = 0;
    unacked_.store(0, std::memory_order_relaxed);
    echo_ = 0xFFFF;
    prevEcho_ = 0;
    sampleTime_ = now - 1000;
    ackedCount_ = 0;
    sinceRequest_ = 0;
    smallSinceRequest_ = 0;
    notifies_ = 0;
    highestSeqRecv_ = 0;
    highestSerialRecv_ = 0;
    lock_.Lock();
    txCounter_.store(0, std::memory_order_relaxed);
    lock_.Unlock();
    forceRequest_ = 1;
    remoteRate_ = 0;
}

// ---------------------------------------------------------------- send side

int CChannel::AddSendBuff(CRuxBuff *p)
{
    const PacketLayout &L = p->Layout();
    p->SetIndex(nextSeq_);
    uint16_t flags = WithType(p->GetFlags(), kTypeData, L);
    flags = WithChannel(flags, kind_, L);
    p->SetFlags(flags);
    p->SetDes(sock_->Owner()->GetDesStreamID());
    p->channelIndex = kind_;
    p->serialCounter = &txCounter_;
    p->channelLock = &lock_;
    if (sendMap_.Add(p) == 0) {
        RUX_REPORT();
        return 0;
    }
    ++nextSeq_;
    passNeeded_ = true;
    return 1;
}

int CChannel::IsHungry() { return HungryRoom(1, 1) > 0 ? 1 : 0; }

int CChannel::HungryRoom(int payload, int cap)
{
    int room = std::min(cap, sendMap_.Slots() - DistanceSegment2(first_, nextSeq_));
    if (room <= 0) return 0;
    if (sock_->Gen1Window()) return room;  // the first generation has no byte limit
    int64_t limit = 3 * sock_->Owner()->GetFloatDataSize();
    if (sendMap_.bytesHeld >= limit) return 0;
    int64_t fit = (limit - sendMap_.bytesHeld - 1) / std::max(payload, 1) + 1;
    return static_cast<int>(std::min<int64_t>(room, fit));
}

void CChannel::OnSendBuffBefore(CRuxBuff *p)
{
    uint32_t now = sock_->Now();
    const CStreamCfg &cfg = sock_->Cfg();
    ++sinceRequest_;
    uint16_t ackNow = p->Layout().ackNowBit;
    p->SetFlags(static_cast<uint16_t>(p->GetFlags() & ~ackNow));
    int N = cfg.Get(kCfgAckInterval);
    bool ask;
    if (sock_->Gen1Window()) {
        // Every N packets (by the smoothed send rate unless fixed), or after
        // 49 ms without a request, or 20 ms after the last burst.
        sendMeter1_.OnSendData(now);
        // Before the meter's first whole second the rule would ask on every
        // packet (every 8th in slow start): each acknowledgement marks a
        // probe, and the probes crowd. In the steady state the probe rule's
        // counts then cut the rate with no queue (three steps off, the step
        // quartered, then 1 KB more a round: most of ten seconds at a fifth
        // of the link); in slow start more than 45 marked count as a loss,
        // which ended it once some 370 packets were acknowledged (12-15 MB/s
        // on a 40 MB/s link, the steady state starting from half that). Both
        // ask by the packets sent so far instead. Probing climbs per
        // acknowledgement: it asks at least every 8th packet, or after a stop
        // the meter's whole-second distance (200 at 4 MB/s) starves its climb.
        // The steady state counts from 20 ms on: a stream that reaches it
        // sooner (a round trip on a LAN) would otherwise ask on every packet
        // until 100 ms, an acknowledgement and its work for each.
        const int state = sock_->WndState();
        if (N == 0) {
            N = state == 1 ? std::min(8, sendMeter1_.GetDistance())
                           : sendMeter1_.GetDistance(now, state >= 2 ? kSteadyMeterSpan : CSendMeter1::kMinSpan);
        }
        if (state == 0 && N < 8) N = 8;
        // Short packets (a round trip's records) are asked for at least every
        // 32nd: each carries a record, and an acknowledgement retires all of
        // them at once at each end, a write report each, while the next
        // record waits behind them.
        if (p->GetDataLen() < kShortPacket) ++smallSinceRequest_;
        ask = sinceRequest_ >= N || smallSinceRequest_ >= kShortRun || AbsSpan(now, lastRequest_) > 49 ||
              AbsSpan(now, lastBurst_) >= 20;
    } else {
        sendMeter_.OnData(p->GetDataLen(), now);
        if (N == 0) {
            N = sock_->WndState() >= 2 ? sendMeter_.GetDistance(now, kSteadyMeterSpan) : sendMeter_.GetDistance();
        }
        int r = std::min(20, std::max(10, sock_->Rtt().GetMinTTL()));
        if (sock_->WndState() < 2 && N < 8) N = 8;
        ask = forceRequest_ != 0 || sinceRequest_ >= N || TickSpan(now, lastRequest_) > 24 ||
              static_cast<int>(TickSpan(now, lastBurst_)) >= r;
    }
    if (ask) {
        p->SetFlags(static_cast<uint16_t>(p->GetFlags() | ackNow));
        sinceRequest_ = 0;
        smallSinceRequest_ = 0;
        forceRequest_ = 0;
        lastRequest_ = now;
        lastBurst_ = now;
    }
}

// Hands one packet of the send map to the sender, counting a first send
// or a resend; answers its payload.
int64_t CChannel::SendOne(CRuxBuff *p, uint16_t seq, bool first, int64_t &newBytes)
{
    CBuffMapLists &m = sendMap_;
    CRuxInfo &info = sock_->Info();
    int len = p->GetDataLen();
    m.sentBytes += len;
    ++info.transmissions;
    if (first) {
        ++p->firstSends;
        newBytes += len;
        m.firstSendUnacked += len;
        if (IsLess(m.highestSent, seq)) m.highestSent = seq;
    } else {
        ++info.resends;
        p->resent = 1;
        if (p->lossMark.load(std::memory_order_relaxed) == 0) m.lostBytes += len;
    }
    sock_->InternalSendRuxBuff(p);
    if (first || !RepairsTwice()) return len;
    // A second transmission of its own (a copy keeps its own serial and
    // stamp); not a loss to the window control.
    CRuxBuff *copy = p->Clone();
    m.sentBytes += len;
    ++info.transmissions;
    ++info.resends;
    sock_->InternalSendRuxBuff(copy);
    copy->Release();
    return 2 * len;
}

// A repair lost again holds the window's start for another round trip, and
// once the window is full the stream with it (at 1 % loss, about one repair
// in a hundred). While half the window or more is in flight, the window rather
// than the rate bounds the stream, and the link has room for a second copy.
bool CChannel::RepairsTwice() const
{
    return !sock_->Gen1Window() && 2 * (DistanceSegment2(first_, sendMap_.highestSent) + 1) >= sendMap_.Slots();
}

// A sent packet is resent once D later transmissions were echoed, or by the
// age of its last send against the latest sample.
bool CChannel::ResendDue(CRuxBuff *p, int D, int T) const
{
    int l = DistanceSegment2(p->lastSerial.load(std::memory_order_relaxed), echo_);
    int32_t g = static_cast<int32_t>(sampleTime_ - p->stamp.load(std::memory_order_relaxed));
    return l >= D || (l >= 1 && g > 200) || (l >= 2 && g > 100) || g > T;
}

// The packet of seq in slot idx of the send map while it waits for its
// acknowledgement; counts the look.
CRuxBuff *CChannel::LookAt(int idx, uint16_t seq)
{
    CRuxBuff *p = sendMap_.At(idx, seq);
    if (p == nullptr) return nullptr;
    ++passVisits_;
    return sendMap_.AckedAt(idx) ? nullptr : p;
}

int64_t CChannel::MapSendPass(int64_t &newBytes, int64_t budget)
{
    CBuffMapLists &m = sendMap_;
    const CStreamCfg &cfg = sock_->Cfg();
    int D = cfg.Get(kCfgReorderDistance) > 0 ? cfg.Get(kCfgReorderDistance) : 1;
    int T = std::max(100, 3 * sock_->Rtt().GetRTT());
    if (D != scanD_ || T != scanT_) {
        scanD_ = D;
        scanT_ = T;
        resendScan_ = true;
    }
    int slots = m.Slots();
    if (slots == 0 || m.Packets() == 0) return 0;
    if (IsLess(newFrom_, first_)) newFrom_ = first_;
    int sentSpan = std::min(DistanceSegment2(first_, newFrom_), slots);
    int span = std::min(DistanceSegment2(first_, nextSeq_), slots);
    int64_t sent = 0;
    // The slot index steps along with the sequence: no division per packet.
    int j = 0, idx = m.SlotOf(first_);
    if (resendScan_) {
        for (; sent < budget && j < sentSpan; ++j, idx = idx + 1 == slots ? 0 : idx + 1) {
            uint16_t seq = static_cast<uint16_t>(first_ + j);
            CRuxBuff *p = LookAt(idx, seq);
            if (p == nullptr) continue;
            uint8_t st = p->sendState.load(std::memory_order_acquire);
            if (st == kSendNew && p->firstSends == 0) {
                sent += SendOne(p, seq, true, newBytes);
            } else if (st == kSendSent) {
                // First sends are stamped in sequence order and a resend only
                // takes a later number: behind a packet sent once after the
                // echo, every packet went out after the echo too, none due.
                if (p->resent == 0 && DistanceSegment2(p->lastSerial.load(std::memory_order_relaxed), echo_) < 0) {
                    j = sentSpan;
                    idx = m.SlotOf(static_cast<uint16_t>(first_ + j));
                    break;
                }
                if (ResendDue(p, D, T)) sent += SendOne(p, seq, false, newBytes);
            }
        }
        if (j < sentSpan) return sent;  // cut short: the rest waits for the next pass
        resendScan_ = false;
    } else {
        j = sentSpan;
        idx = m.SlotOf(static_cast<uint16_t>(first_ + j));
    }
    for (; sent < budget && j < span; ++j, idx = idx + 1 == slots ? 0 : idx + 1) {
        uint16_t seq = static_cast<uint16_t>(first_ + j);
        CRuxBuff *p = LookAt(idx, seq);
        newFrom_ = static_cast<uint16_t>(seq + 1);
        if (p == nullptr) continue;
        uint8_t st = p->sendState.load(std::memory_order_acquire);
        if (st == kSendNew && p->firstSends == 0) {
            sent += SendOne(p, seq, true, newBytes);
            continue;
        }
        if (st == kSendSent && ResendDue(p, D, T)) sent += SendOne(p, seq, false, newBytes);
    }
    return sent;
}

// The first generation's pass: from the scan start up to the last packet
// added; a sent packet is resent once D later transmissions were echoed, or
// 2 and max(50, minimum RTT) ms passed since its last send. The scan start
// follows every packet sent, so a packet behind it is looked at again only
// after a new echo moved the scan start back.
int64_t CChannel::MapSendPass1(int64_t &newBytes, int64_t budget)
{
    CBuffMapLists &m = sendMap_;
    const CStreamCfg &cfg = sock_->Cfg();
    int D = cfg.Get(kCfgReorderDistance) > 0 ? cfg.Get(kCfgReorderDistance) : 1;
    uint32_t T = static_cast<uint32_t>(std::max(50, sock_->GetWnd1().Rtt().GetMinTTL()));
    uint32_t now = sock_->Now();
    uint16_t from = IsLess(scanStart_, first_) ? first_ : scanStart_;
    int span = DistanceSegment2(from, static_cast<uint16_t>(m.lastAdded + 1));
    int slots = m.Slots();
    if (span > slots) span = slots;
    int64_t sent = 0;
    int visited = 0;
    int held = m.Packets();
    for (int j = 0, idx = m.SlotOf(from); sent < budget && visited < held && j < span;
         ++j, idx = idx + 1 == slots ? 0 : idx + 1) {
        uint16_t seq = static_cast<uint16_t>(from + j);
        CRuxBuff *p = m.At(idx, seq);
        if (p == nullptr) continue;
        ++visited;
        ++passVisits_;
        if (m.AckedAt(idx)) continue;
        uint8_t st = p->sendState.load(std::memory_order_acquire);
        bool first = st == kSendNew && p->firstSends == 0;
        if (!first) {
            if (st != kSendSent) continue;
            int l = DistanceSegment2(p->lastSerial.load(std::memory_order_relaxed), echo_);
            if (l < D && (l < 2 || AbsSpan(now, p->stamp.load(std::memory_order_relaxed)) <= T)) {
                // Due needs a send before the echo. Behind a packet sent once
                // after it, every packet went out after it too: go on at the
                // first packet not sent yet (once there, nothing is skipped).
                if (l < 0 && p->resent == 0) {
                    int last = DistanceSegment2(from, m.highestSent);
                    if (last > j) {
                        j = std::min(last, span - 1);
                        idx = m.SlotOf(static_cast<uint16_t>(from + j));
                    }
                }
                continue;
            }
        }
        sent += SendOne(p, seq, first, newBytes);
        if (IsLess(scanStart_, seq)) scanStart_ = seq;
    }
    return sent;
}

int64_t CChannel::SendMultBuffs(int64_t budget)
{
    int64_t newBytes = 0;
    int64_t sent;
    if (sock_->Gen1Window()) {
        if (!passNeeded_) return 0;
        sent = MapSendPass1(newBytes, budget);
        if (sent == 0) passNeeded_ = false;  // until new data or a new echo
    } else {
        sent = MapSendPass(newBytes, budget);
    }
    unacked_.fetch_add(newBytes, std::memory_order_relaxed);
    if (kind_ == 1 && newBytes > 0 && !sock_->Gen1Window())
        sock_->GetWnd().OnSendNewData(static_cast<uint32_t>(newBytes));
    if (sent > 0) lastBurst_ = sock_->Now();
    return sent;
}

int CChannel::SendBuffs(int64_t budget)
{
    int64_t sent = SendMultBuffs(budget);
    if (sent == 0) {
        if (kind_ == 1) {
            if (sock_->Gen1Window()) {
                sock_->GetWnd1().OnPackSmall();
            } else {
                sock_->GetWnd().OnPackSmall();
            }
        }
        if (unacked_.load(std::memory_order_relaxed) > 0) SendRemoteNotify();
    }
    return static_cast<int>(sent);
}

void CChannel::SendRemoteNotify()
{
    uint32_t now = sock_->Now();
    const bool gen1 = sock_->Gen1Window();
    if (sendMap_.Packets() == 0 || (gen1 ? AbsSpan(now, lastNotify_) < 50 : TickSpan(now, lastNotify_) <= 24)) return;
    RuxLibrary *lib = sock_->Library();
    CRuxBuff *p = lib->GetEmptyRuxBuff(0);
    p->MakeEmpty(static_cast<int>(kHeadLen));
    const PacketLayout &L = p->Layout();
    p->SetFlags(static_cast<uint16_t>(WithChannel(WithType(0, kTypeNotify, L), kind_, L) | L.notifyOnlyBit));
    p->SetDes(sock_->Owner()->GetDesStreamID());
    p->channelIndex = kind_;
    p->serialCounter = &txCounter_;
    p->channelLock = &lock_;
    sock_->SendMsgBuff(p);
    p->Release();
    ++notifies_;
    lastNotify_ = now;
    lastRequest_ = now;
    lastBurst_ = now;
}

void CChannel::CheckSendNotify()
{
    if (unacked_.load(std::memory_order_relaxed) <= 0) return;
    if (sock_->Gen1Window()) {
        // Only once no acknowledgement brought a new echo for 100 ms, and the
        // last burst is older than half of three minimum round trips (50..1000 ms).
        uint32_t now = sock_->Now();
        if (AbsSpan(now, lastNewEcho_) < 100) return;
        int m = 3 * sock_->GetWnd1().Rtt().GetMinTTL();
        uint32_t L = m < 100 ? 50 : (m > 2001 ? 1000 : static_cast<uint32_t>(m / 2));
        if (AbsSpan(now, lastBurst_) >= L) SendRemoteNotify();
        return;
    }
    if (TickSpan(sock_->Now(), lastBurst_) >= 26 || repeatEcho_ >= 1) SendRemoteNotify();
}

void CChannel::Mark(CRuxBuff *p)
{
    p->acked.store(1, std::memory_order_relaxed);
    sendMap_.SetAcked(p->GetIndex());
    int len = p->GetDataLen();
    ackedBytes_ += len;
    if (p->sendState.load(std::memory_order_acquire) == kSendSent &&
        p->lastSerial.load(std::memory_order_relaxed) == echo_) {
        uint32_t sent = p->stamp.load(std::memory_order_relaxed);
        if (sock_->Gen1Window()) {
            sock_->GetWnd1().Rtt().SetRtt(static_cast<int>(AbsSpan(sock_->Now(), sent)));
        } else {
            sock_->Rtt().CalculateRto(sock_->Now(), sent, sock_->GetWnd().GetState() == 2 ? 1 : 0);
        }
        if (sampleTime_ != sent) resendScan_ = true;
        sampleTime_ = sent;
    }
    sendMap_.OnCheckedBuff(len);
    if (!sock_->Gen1Window()) sock_->GetWnd().OnRemoteReadBuffSize(static_cast<uint32_t>(len));
    ++ackedCount_;
    --sock_->Info().inFlight;
    ++sock_->Info().acknowledged;
}

// Marks `count` sequences from `from`, within the send window only: a run that
// reaches past the packets sent so far marks nothing there.
void CChannel::MarkRun(uint16_t from, int count, bool sentOnly)
{
    int start = DistanceSegment2(first_, from);
    int end = start + count;  // exclusive, relative to first_
    int limit = DistanceSegment2(first_, nextSeq_);
    if (start < 0) start = 0;
    if (end > limit) end = limit;
    if (start >= end) return;
    const int slots = sendMap_.Slots();
    // The slot says whether a packet was acknowledged, so a run over packets
    // already marked touches none of them (a cache miss each in a wide window).
    for (int j = start, idx = sendMap_.SlotOf(static_cast<uint16_t>(first_ + start)); j < end;
         ++j, idx = idx + 1 == slots ? 0 : idx + 1) {
        // The packets to mark were last touched when sent: ask for them ahead.
        const int kAhead = 8;
        if (j + kAhead < end) {
            int ahead = idx + kAhead < slots ? idx + kAhead : idx + kAhead - slots;
            if (CRuxBuff *q = sendMap_.At(ahead, static_cast<uint16_t>(first_ + j + kAhead)))
                __builtin_prefetch(&q->sendState, 1);
        }
        CRuxBuff *p = sendMap_.At(idx, static_cast<uint16_t>(first_ + j));
        if (p == nullptr || sendMap_.AckedAt(idx)) continue;
        uint8_t st = p->sendState.load(std::memory_order_acquire);
        if (st == kSendNew && p->firstSends == 0) continue;
        if (sentOnly && st != kSendSent) continue;
        Mark(p);
    }
}

void CChannel::CheckLessIndexSendBuff(uint16_t cumulative)
{
    if (!IsLess(first_, cumulative)) return;
    // The first generation's cumulative value passes only packets that are out.
    MarkRun(first_, DistanceSegment2(first_, cumulative), sock_->Gen1Window());
}

int CChannel::CheckAcks(CRuxBuff *ack)
{
    const PacketLayout &L = ack->Layout();
    const AckFormat &F = *L.ack;
    AckInfo a;
    if (F.decode(ack->GetHead(), static_cast<size_t>(ack->GetLen()), a) != 0) return -1;
    // Nothing past what we sent, and no echo of a transmission not made yet
    // nor of one long gone: a stranger's acknowledgement would release
    // packets the peer never received.
    uint16_t tx = TxCounter();
    if (IsLess(nextSeq_, a.cumulative) || IsLess(tx, a.echo) || DistanceSegment2(a.echo, tx) > SerialSpan())
        return kAckRefused;
    ackedBytes_ = 0;
    const bool gen1 = sock_->Gen1Window();
    bool newEcho = false;
    if (IsLess(echo_, a.echo)) {
        echo_ = a.echo;
        lastNewEcho_ = sock_->Now();
        newEcho = true;
        passNeeded_ = true;
        resendScan_ = true;
    }
    if (!gen1) lastRequest_ = sock_->Now();
    if (sendMap_.Packets() == 0) return 0;

    CheckLessIndexSendBuff(a.cumulative);
    remoteRate_ = static_cast<int64_t>(a.rateField) * static_cast<int64_t>(PowerOfTen(a.k));
    uint16_t pos = a.base;
    for (int i = 0; i < a.runCount; ++i) {
        bool held = false;
        int n = F.runLength(a.runs[i], &held);
        if (held) MarkRun(pos, n, false);
        pos = static_cast<uint16_t>(pos + n);
        // Nothing past the window can be marked; the rest of the list is moot.
        if (DistanceSegment2(first_, pos) >= sendMap_.Slots()) break;
    }
    if (a.echo == prevEcho_) {
        ++repeatEcho_;
        if (unacked_.load(std::memory_order_relaxed) > 0 && (a.flags & L.ackNotifySeenBit) == 0 && L.ackIdleBit != 0 &&
            (a.flags & L.ackIdleBit) != 0 && ackedBytes_ == 0) {
            ++stall_;
        } else {
            stall_ = 0;
        }
    } else {
        stall_ = 0;
        repeatEcho_ = 0;
        prevEcho_ = a.echo;
    }
    if (sock_->Gen1Window()) {
        CGen1WindowControl &w = sock_->GetWnd1();
        w.OnPackArrived(static_cast<uint32_t>(ackedBytes_));
        if (kind_ == 1) {
            w.RttDetect(echo_);
            w.RttDetectMark(TxCounter());
        }
    } else if (kind_ == 1) {
        sock_->GetWnd().OnPackArrived(static_cast<uint32_t>(ackedBytes_), echo_, remoteRate_);
    }
    int freed = 0;
    if (ackedBytes_ > 0) {
        int64_t left = unacked_.load(std::memory_order_relaxed) - ackedBytes_;
        unacked_.store(left < 0 ? 0 : left, std::memory_order_relaxed);
        CheckSendBuffs();
        sock_->Owner()->OnStreamNeedMoreData();
        freed = 1;
    }
    if (gen1 && newEcho) scanStart_ = first_;
    return freed;
}

void CChannel::CheckSendBuffs()
{
    CRuxInfo &info = sock_->Info();
    // Back in the pool before the writer hears of the room they leave.
    CReleaseBatch retired;
    // With written reports the packets go on to them in runs, with the
    // window's references.
    const bool report = sock_->Cfg().Get(kCfgWriteReport) != 0;
    CRuxBuff *run[64];
    int n = 0;
    for (;;) {
        CRuxBuff *p = sendMap_.GetBuff(first_);
        if (p == nullptr || p->acked.load(std::memory_order_relaxed) == 0) break;
        info.bytesSent += p->GetDataLen();
        ++info.packetsReleased;
        --info.acknowledged;
        if (report) {
            run[n++] = sendMap_.Take(first_);
            if (n == 64) {
                sock_->InternalSentRuxBuffs(run, n, kind_);
                n = 0;
            }
        } else {
            sendMap_.Remove(first_);
        }
        ++first_;
        ++windowEnd_;
    }
    if (n > 0) sock_->InternalSentRuxBuffs(run, n, kind_);
}

int64_t CChannel::ResetSendBuffs(int64_t n)
{
    if (n <= 0) return 0;
    return sendMap_.NoCheckBuff(first_, n);
}

// ---------------------------------------------------------------- read side

void CChannel::AddReadBuff(CRuxBuff *p)
{
    if (sock_->Gen1Window()) {
        AddReadBuff1(p);
        return;
    }
    const CStreamCfg &cfg = sock_->Cfg();
    CRuxInfo &info = sock_->Info();
    uint32_t now = sock_->Now();
    if (kind_ == 1) recvMeter_.OnData(p->GetDataLen(), now);
    int reorder = std::max(1, cfg.Get(kCfgReorderDistance));
    int force = 0;
    int d = DistanceSegment2(highestSerialRecv_, p->GetSerial());
    if (d >= 1) {
        highestSerialRecv_ = p->GetSerial();
        if (d > reorder) force = 1;
    }
    uint16_t seq = p->GetIndex();
    if (Between(first_, seq, windowEnd_) && DistanceSegment2(first_, seq) < readMap_.Slots()) {
        if (readMap_.Add(p) != 0) {
            // The sender learns of a hole and of its repair at once (as a
            // TCP receiver answers a segment out of order or one that fills
            // a gap): its window's start waits on the repair's acknowledgement.
            uint16_t firstBefore = first_;
            if (IsLess(highestSeqRecv_, seq)) {
                int jump = DistanceSegment2(highestSeqRecv_, seq);
                highestSeqRecv_ = seq;
                if (jump > 1) force = 1;
            }
            CheckResBuffs();
            if (DistanceSegment2(firstBefore, first_) > 1) force = 1;
            AddAck(p, force);
        } else {
            ++info.duplicates;
            AddAck(p, 0);
        }
    } else {
        ++info.outOfWindow;
        AddAck(p, 0);
    }
}

// Transmission numbers grow by one per packet sent on a channel; the peer's
// can be behind the highest we saw (reordering) or ahead of it (losses,
// notifications during an outage), within a span several windows wide.
int CChannel::SerialSpan() const { return 2 * std::max(readMap_.Slots(), 4096); }

bool CChannel::SerialFits(uint16_t serial) const
{
    int d = DistanceSegment2(highestSerialRecv_, serial);
    return d >= -SerialSpan() / 2 && d <= SerialSpan();
}

// The first generation stores what fits its window and acknowledges every
// packet at the usual pace: no receive meter, and a gap forces nothing.
void CChannel::AddReadBuff1(CRuxBuff *p)
{
    CRuxInfo &info = sock_->Info();
    if (IsLess(highestSerialRecv_, p->GetSerial())) highestSerialRecv_ = p->GetSerial();
    uint16_t seq = p->GetIndex();
    if (!Between(first_, seq, windowEnd_) || DistanceSegment2(first_, seq) >= readMap_.Slots()) {
        ++info.outOfWindow;
    } else if (readMap_.Add(p) != 0) {
        CheckResBuffs();
    } else {
        ++info.duplicates;
    }
    AddAck(p, 0);
}

void CChannel::CheckResBuffs()
{
    CRuxInfo &info = sock_->Info();
    for (;;) {
        CRuxBuff *p = readMap_.GetBuff(first_);
        if (p == nullptr) break;
        info.bytesReceived += p->GetDataLen();
        if (kind_ != 0 || sock_->Cfg().Get(kCfgMsgEnabled) != 0) sock_->InternalArrivedRuxBuff(p, kind_);
        readMap_.Remove(first_);
        ++first_;
        ++windowEnd_;
        if (sock_->GetState() != RUX_CONNECTED) break;  // a record broke the stream
    }
}

void CChannel::AddNotifyBuff(CRuxBuff *p)
{
    notifyRecv_ = 1;
    if (IsLess(highestSerialRecv_, p->GetSerial())) highestSerialRecv_ = p->GetSerial();
    AddAck(p, 1);
}

void CChannel::AddAck(CRuxBuff *p, int force)
{
    const CStreamCfg &cfg = sock_->Cfg();
    if (IsLess(ackEcho_, p->GetSerial())) ackEcho_ = p->GetSerial();
    int every = cfg.Get(kCfgAckInterval);
    // RUX2 forces when the count reaches the interval, the first generation once it is there.
    if (every != 0 && waiting_ + (sock_->Gen1Window() ? 0 : 1) >= every) force = 1;
    if (force != 0 || (p->GetFlags() & p->Layout().ackNowBit) != 0) {
        waiting_ = 200;
    } else if (waiting_ < 200) {
        ++waiting_;
    }
    SendAcks(25);
    timerActive_ = 1;
    idleRounds_ = 0;
}

int CChannel::GetReadK() const
{
    return RateExponent(static_cast<uint64_t>(std::max<int64_t>(0, recvMeter_.GetLastSendSize())));
}

void CChannel::SendAcks(int ms)
{
    uint32_t now = sock_->Now();
    const CStreamCfg &cfg = sock_->Cfg();
    if (sock_->Gen1Window()) {
        // Not within max(5, the acknowledgement interval) ms of the last one, unless 200 wait.
        if (AbsSpan(now, lastAckSent_) < static_cast<uint32_t>(std::max(5, cfg.Get(kCfgAckDelay))) && waiting_ < 200)
            return;
    } else {
        int interval = std::min(std::max(ms, 25), cfg.Get(kCfgAckDelay));
        if (static_cast<int>(TickSpan(now, lastAckSent_)) < interval && waiting_ < 200) return;
    }

    RuxLibrary *lib = sock_->Library();
    CRuxBuff *ack = lib->GetEmptyRuxBuff(0);
    const PacketLayout &L = ack->Layout();
    const AckFormat &F = *L.ack;
    unsigned char *p = ack->MakeEmpty(static_cast<int>(F.headLen) + F.runCap + 1);
    const int sh = F.countShift;
    int runs = 0;
    bool haveBase = false;
    uint16_t base = first_;
    int found = 0;
    int held = readMap_.Packets();
    int slots = readMap_.Slots();
    unsigned char *r = p + F.headLen;
    for (int k = 0; found < held && k < slots; ++k) {
        uint16_t seq = static_cast<uint16_t>(first_ + k);
        bool have = readMap_.GetBuff(seq) != nullptr;
        if (!haveBase) {
            if (!have) continue;
            haveBase = true;
            base = seq;
            r[0] = 1;  // held, count 0
            runs = 1;
        }
        if (have) ++found;
        bool curHeld = (r[runs - 1] & 1) != 0;
        if (have != curHeld) r[runs++] = have ? 1 : 0;
        unsigned char &b = r[runs - 1];
        int count = (b >> sh) + 1;
        b = static_cast<unsigned char>((count << sh) | (b & 1));
        if (count == F.runMax) r[runs++] = static_cast<unsigned char>(b & 1);
        if (runs > F.runCap) break;
    }
    AckInfo a;
    a.dest = sock_->Owner()->GetDesStreamID();
    a.echo = ackEcho_;
    a.cumulative = first_;
    uint16_t flags = WithChannel(WithType(0, kTypeAck, L), kind_, L);
    if (notifyRecv_ != 0) flags |= L.ackNotifySeenBit;
    if (waiting_ == 0) flags |= L.ackIdleBit;
    int64_t rate = std::max<int64_t>(0, recvMeter_.GetLastSendSize());
    a.k = RateExponent(static_cast<uint64_t>(rate));
    a.rateField = static_cast<uint16_t>(static_cast<uint64_t>(rate) / PowerOfTen(a.k));
    int len = static_cast<int>(F.headLen);
    if (haveBase) {
        if (F.pack != nullptr) runs = F.pack(r, runs);
        a.base = base;
        a.runCount = runs;
        len += runs;
    } else {
        flags |= L.ackNoRunsBit;
        a.base = first_;
        a.runCount = 0;
    }
    a.flags = flags;
    F.encodeHead(p, static_cast<size_t>(ack->GetLen()), a);
    ack->ChangePoint(len);
    sock_->SendMsgBuff(ack);
    ack->Release();
    lastAckSent_ = now;
    waiting_ = 0;
    notifyRecv_ = 0;
}

void CChannel::OnTimer()
{
    if (waiting_ > 0) {
        SendAcks(50);
        timerActive_ = 1;
        idleRounds_ = 0;
        return;
    }
    if (timerActive_ != 0 && idleRounds_ < 11) {
        if (readMap_.Packets() == 0) ++idleRounds_;
        SendAcks(50);
    }
    if (idleRounds_ >= 11) timerActive_ = 0;
}

}  // namespace RUX2
