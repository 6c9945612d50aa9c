#ifndef RUXLINK2_STREAM_CHANNEL_H
#define RUXLINK2_STREAM_CHANNEL_H

// One channel of a stream (kind 0 messages, 1 data), in one direction.
// A send channel numbers outgoing packets, keeps them until acknowledged,
// (re)sends within the pacing budget and reads acknowledgements. A read channel
// puts packets in order, hands them up and answers with acknowledgements that
// say exactly which packets it holds. All of it runs on the stream's worker;
// the channel lock only guards the stamping of transmission numbers by the
// sender threads.

#include <stdint.h>

#include <atomic>

#include "buff_map.h"
#include "linux/rux_lock.h"
#include "packet/rux2_packet.h"
#include "window_control.h"
#include "gen1_window_control.h"

namespace RUX2 {

class CRuxSocket;

// CheckAcks: an acknowledgement the peer cannot have sent.
const int kAckRefused = -2;

class CChannel {
public:
    CChannel();
    void SetSocket(CRuxSocket *s) { sock_ = s; }
    void SetKind(int k) { kind_ = static_cast<uint8_t>(k); }
    int Kind() const { return kind_; }
    void SetSendSide(int on) { sendSide_ = static_cast<uint8_t>(on); }
    void InitPoint() {}
    void Reset();
    void ClearBuffs();
    void SetWindow(int slots);

    // send side
    int AddSendBuff(CRuxBuff *p);
    int IsHungry();
    // How many packets of up to `payload` bytes, at most `cap`, can be added
    // now, each while the channel is still hungry however full the others.
    int HungryRoom(int payload, int cap);
    int SendBuffs(int64_t budget);
    void OnSendBuffBefore(CRuxBuff *p);
    void SendRemoteNotify();
    void CheckSendNotify();
    int CheckAcks(CRuxBuff *ack);
    void CheckLessIndexSendBuff(uint16_t cumulative);
    void CheckSendBuffs();
    int64_t ResetSendBuffs(int64_t n);
    int64_t ResetSendBuffs() { return ResetSendBuffs(102400000); }
    int64_t GetLostCount() const { return sendMap_.lostBytes; }
    void ResetLostCount()
    {
        sendMap_.lostBytes = 0;
        sendMap_.sentBytes = 0;
    }
    int64_t GetSendTotalCount() const { return sendMap_.sentBytes; }
    int GetCheckCount() const { return ackedCount_; }
    void ResetCheckedCount() { ackedCount_ = 0; }
    void ForceRequest() { forceRequest_ = 1; }
    uint16_t Echo() const { return echo_; }
    uint16_t TxCounter() const { return txCounter_.load(std::memory_order_relaxed); }
    int StallCount() const { return stall_; }
    uint16_t ScanStart() const { return scanStart_; }
    bool PassNeeded() const { return passNeeded_; }
    // Packets the send passes have looked at since the channel was reset.
    int64_t PassVisits() const { return passVisits_; }
    const CSendMeter1 &SendMeter1() const { return sendMeter1_; }
    void OnSenderHold(uint32_t ms, uint32_t now) { sendMeter1_.SkipHold(ms, now); }
    int64_t Unacked() const { return unacked_.load(std::memory_order_relaxed); }

    // read side
    void AddReadBuff(CRuxBuff *p);
    void AddReadBuff1(CRuxBuff *p);
    void AddNotifyBuff(CRuxBuff *p);
    // Whether a transmission number can be the peer's on this channel.
    bool SerialFits(uint16_t serial) const;
    void AddAck(CRuxBuff *p, int force);
    void SendAcks(int ms);
    void CheckResBuffs();
    void OnTimer();
    int GetReadK() const;

    // accessors
    CBuffMapLists &SendMap() { return sendMap_; }
    CBuffMapLists &ReadMap() { return readMap_; }
    uint16_t First() const { return first_; }
    uint16_t WindowEnd() const { return windowEnd_; }
    uint16_t NextSeq() const { return nextSeq_; }
    int Notifies() const { return notifies_; }
    CCheckSpeed &RecvMeter() { return recvMeter_; }
    int64_t RemoteRate() const { return remoteRate_; }
    int64_t BytesHeld() const { return sendMap_.bytesHeld; }

private:
    int Slots() const { return sendSide_ != 0 ? sendMap_.Slots() : readMap_.Slots(); }
    int SerialSpan() const;
    void Mark(CRuxBuff *p);
    void MarkRun(uint16_t from, int count, bool sentOnly);
    int64_t SendMultBuffs(int64_t budget);
    int64_t MapSendPass(int64_t &newBytes, int64_t budget);
    bool ResendDue(CRuxBuff *p, int D, int T) const;
    bool RepairsTwice() const;
    CRuxBuff *LookAt(int idx, uint16_t seq);
    int64_t MapSendPass1(int64_t &newBytes, int64_t budget);
    int64_t SendOne(CRuxBuff *p, uint16_t seq, bool first, int64_t &newBytes);

    CRuxSocket *sock_ = nullptr;
    CBuffMapLists sendMap_;
    CBuffMapLists readMap_;
    CCheckSpeed sendMeter_;
    CCheckSpeed recvMeter_;
    CSendMeter1 sendMeter1_;  // the first generation's
    CLockBase lock_;
    // acknowledgement template
    uint16_t ackEcho_ = 0;
    uint8_t idleRounds_ = 0;
    uint8_t timerActive_ = 0;
    uint8_t waiting_ = 0;
    uint8_t kind_ = 0;
    uint8_t notifyRecv_ = 0;
    int64_t ackedBytes_ = 0;
    uint32_t lastNotify_ = 0;
    uint32_t lastAckSent_ = 0;
    uint32_t lastBurst_ = 0;
    uint32_t lastRequest_ = 0;
    uint32_t lastNewEcho_ = 0;         // first generation: the last acknowledgement that brought a new echo
    std::atomic<int64_t> unacked_{0};  // also read by the application's back-pressure test
    uint16_t first_ = 0;               // first unacknowledged (send) / next expected (read)
    uint16_t windowEnd_ = 0;
    uint16_t nextSeq_ = 0;
    std::atomic<uint16_t> txCounter_{0};
    uint16_t echo_ = 0xFFFF;  // highest transmission number echoed by the peer
    int sinceRequest_ = 0;
    int smallSinceRequest_ = 0;  // first generation: short packets among them
    uint16_t highestSeqRecv_ = 0;
    uint16_t highestSerialRecv_ = 0;
    uint32_t sampleTime_ = 0;
    uint16_t prevEcho_ = 0;
    int ackedCount_ = 0;
    int notifies_ = 0;
    int stall_ = 0;
    int repeatEcho_ = 0;
    int64_t remoteRate_ = 0;
    uint8_t sendSide_ = 0;
    uint8_t forceRequest_ = 1;
    // The first generation's send pass: it resumes at the scan start (moved
    // back to the first unacknowledged packet by each new echo) and runs only
    // while a pass is needed (new data, a new echo).
    uint16_t scanStart_ = 0;
    bool passNeeded_ = true;
    // RUX2's send pass. A packet sent once falls due for a resend only with a
    // new echo, a new sample time or another resend rule, so packets already
    // sent are walked only after one of those (or when a walk was cut short);
    // new packets are found from newFrom_, below which every packet went out.
    bool resendScan_ = true;
    int scanD_ = 0;
    int scanT_ = 0;
    uint16_t newFrom_ = 0;
    int64_t passVisits_ = 0;
};

}  // namespace RUX2

#endif
