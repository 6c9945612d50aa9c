#ifndef RUXLINK2_STREAM_WINDOW_CONTROL_H
#define RUXLINK2_STREAM_WINDOW_CONTROL_H

// How fast a stream may send: round-trip samples, rate meters, and the window
// control that turns acknowledgements into a send rate (bytes per second) for
// the stream's token bucket. States: 0 slow start, 1 probing, 2 steady,
// 3 loss; a stall mode pins the rate at 2 KiB/s until a fresh echo arrives.
// All arithmetic on byte counts and rates is 64-bit.

#include <stdint.h>

#include "runtime/rux_info.h"
#include "stream_cfg.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CRtt {
public:
    CRtt() { Reset(); }
    void Reset()
    {
        min_ = 30000;
        peak_ = 0;
    }
    void CalculateRto(uint32_t now, uint32_t sentTick, int peakToo);
    void SetRtt(int v);
    int GetRTT() const { return latest_; }
    int GetMinTTL() const { return min_; }
    int GetPeak() const { return peak_; }
    int IsOverRtt() const;

private:
    int latest_ = 1000;
    int min_ = 30000;
    int peak_ = 0;
};

class CRttDetect {
public:
    void Mark(uint16_t n)
    {
        marked_ = 1;
        number_ = n;
    }
    int CheckRound(uint16_t echo) const;
    void Clear() { marked_ = 0; }

private:
    uint8_t marked_ = 0;
    uint16_t number_ = 0;
};

// Packets between acknowledgement requests at perSecond packets a second
// (both generations): perSecond / 20, at least 1 and at most 200.
int RequestDistance(int64_t perSecond);

class CCheckSpeed {
public:
    void Reset(uint32_t now);
    void OnData(int len, uint32_t now);
    int64_t GetLastSendSize() const { return smoothed_; }
    int64_t GetLastSendCount() const { return lastSecPackets_; }
    int GetDistance() const;
    // Before the meter's first whole second: from the packets counted so far
    // once minSpan ms have passed, else as above.
    int GetDistance(uint32_t now, uint32_t minSpan) const;

private:
    int started_ = 0;
    int64_t secPackets_ = 0;
    int64_t lastSecPackets_ = 0;
    int64_t sinceSample_ = 0;
    int64_t smoothed_ = 0;
    int64_t secBytes_ = 0;
    int64_t secAverage_ = 0;
    uint32_t lastSample_ = 0;
    uint32_t secStart_ = 0;
};

// What the window control reads and resets in its stream.
class IWndHost {
public:
    virtual uint32_t Now() = 0;
    virtual const CStreamCfg &Cfg() = 0;
    virtual CRtt &Rtt() = 0;
    virtual CRuxInfo &Info() = 0;
    virtual uint16_t DataTxCounter() = 0;      // transmission counter of the send data channel
    virtual uint16_t DataEcho() { return 0; }  // highest transmission number the peer echoed on data
    virtual int DataStallCount() = 0;
    virtual int64_t LostBytes() = 0;         // resent since the last loss reset, both send channels
    virtual int64_t SentBytes() = 0;         // sent since then
    virtual int64_t UnackedDataBytes() = 0;  // first sent on the data channel, not yet acknowledged
    virtual void ResetLostCount() = 0;
    virtual void MarkLossesAndReset() = 0;  // outstanding packets loss-counted, then counters 0
    virtual void ResetCredit() = 0;
    virtual void ForceAckRequest() = 0;
    virtual void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) = 0;

protected:
    ~IWndHost() {}
};

class CWindowControl {
public:
    void SetRuxPoint(IWndHost *host) { host_ = host; }
    void Reset();
    void OnPackArrived(uint32_t acked, uint16_t echo, int64_t remoteRate);
    int CheckOverSpeed(uint16_t echo);
    void CheckWnd();
    void OnSendNewData(uint32_t n) { periodUnacked_ += n; }
    void OnRemoteReadBuffSize(uint32_t n) { periodAcked_ += n; }
    void OnPackSmall()
    {
        if (state_ > 0) ++small_;
    }
    void OnLinkIdle();
    // The sender itself did not run for a while: the measuring period and the
    // throughput span it fell in start over; rate, step and state stay.
    void OnSenderStall();

    int GetState() const { return state_; }
    int64_t GetRate() const { return rate_; }
    int64_t GetAckedRate() const { return ackedRate_; }
    int64_t GetThroughput() const { return throughput_; }
    int IsStalled() const { return stalled_; }
    static int GetMinSendwnd() { return 1024; }

    // test hooks
    void SetState(int s) { state_ = s; }
    void SetRate(int64_t r) { rate_ = r; }
    int64_t GetStep() const { return step_; }

    static constexpr int64_t kMaxRate = 838860800;

private:
    void NewPeriodMarks();
    double Tolerance() const;
    int K4() const;

    IWndHost *host_ = nullptr;
    CRttDetect round_;
    int state_ = 0;
    int64_t rate_ = 15 * 1024;
    int64_t resume_ = 0;
    int64_t step_ = 15 * 1024;
    int64_t remoteRate_ = 0;
    int64_t ackedRate_ = 15 * 1024;
    int64_t tpBytes_ = 0;
    int64_t throughput_ = 0;
    uint32_t periodLen_ = 0;
    uint32_t periodTime_ = 0;
    int small_ = 0;
    uint32_t periodStart_ = 0;
    uint32_t tpStart_ = 0;
    int64_t periodAcked_ = 0;
    int64_t avgPeriodAcked_ = 0;
    int64_t periodUnacked_ = 0;
    uint16_t acctMark_ = 0xFFFE;
    int acctPending_ = 0;
    int stalled_ = 0;
    int voidPeriod_ = 0;  // the sender was held: the period ends without a decision
    int64_t probeA_ = 0;  // acknowledged rate of the last probing period
    int probeShort_ = 0;  // the last probing period fell short of the rate
};

// Detector of five consecutive losses; kept for the first generation's channel.
class CCheckLost {
public:
    CCheckLost() { Reset(); }
    void Reset();
    void OnLost(uint16_t seq);
    int IsOverLost() const { return over_; }

private:
    uint16_t slots_[5];
    int over_ = 0;
};

}  // namespace RUX2

#endif
