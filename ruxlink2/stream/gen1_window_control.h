#ifndef RUXLINK2_STREAM_GEN1_WINDOW_CONTROL_H
#define RUXLINK2_STREAM_GEN1_WINDOW_CONTROL_H

// The first generation's rate controller: slow start on acknowledged bytes
// over the latest RTT, a probing climb to the rate where the first loss came,
// then a steady state that steps the rate once per round (or second) and
// backs off by three steps when its fifty round-trip probes come back late.
// Its round-trip estimator keeps the latest and the minimum sample. Rates are
// bytes per second, 64-bit, and always end within 10240..838,860,800.

#include <stdint.h>

#include "window_control.h"

namespace RUX2 {

class CRtt1 {
public:
    void Reset() { latest_ = min_ = 1000; }
    void SetRtt(int v)
    {
        latest_ = v < 1 ? 1 : v;
        if (latest_ < min_) min_ = latest_;
    }
    void SetMinRtt(int v) { min_ = v; }
    int GetRTT() const { return latest_; }
    int GetMinTTL() const { return min_; }

private:
    int latest_ = 1000;
    int min_ = 1000;
};

// The first generation's send meter: packets handed to the sender per
// second, smoothed once a second; its distance sets how many packets go
// between two acknowledgement requests.
class CSendMeter1 {
public:
    void Reset(uint32_t now)
    {
        packets_ = smoothed_ = 0;
        start_ = now;
    }
    void OnSendData(uint32_t now);
    // The sender did not run for ms: the span the rate is counted over
    // leaves that time out, or a hold would read as a slower sender.
    void SkipHold(uint32_t ms, uint32_t now)
    {
        start_ = static_cast<int32_t>(now - (start_ + ms)) > 0 ? start_ + ms : now;
    }
    uint32_t Smoothed() const { return smoothed_; }
    // smoothed / 20: 1 below 20 packets a second, 200 above 4019.
    int GetDistance() const;
    // The same, where nothing is smoothed yet (the first second) and minSpan
    // ms have passed, from the packets counted so far.
    static constexpr uint32_t kMinSpan = 100;
    int GetDistance(uint32_t now, uint32_t minSpan = kMinSpan) const;

private:
    uint32_t packets_ = 0;
    uint32_t smoothed_ = 0;
    uint32_t start_ = 0;
};

// One round-trip probe: a marked transmission number and when it was marked.
class CRttProbe {
public:
    void Mark(uint16_t n, uint32_t now);
    void Reset(uint32_t now);
    // A marked probe not yet echoed counts its time from now.
    void Restamp(uint32_t now);
    // Detected once the echo passes the mark; 1 when that took over limit ms.
    int Detect(uint16_t echo, int limit, uint32_t now);
    bool Marked() const { return marked_ != 0; }
    bool Detected() const { return detected_ != 0; }
    bool Over() const { return over_ != 0; }
    uint16_t Number() const { return number_; }

private:
    uint8_t marked_ = 0;
    uint8_t detected_ = 0;
    uint8_t over_ = 0;
    uint16_t number_ = 0;
    uint32_t time_ = 0;
};

class CGen1WindowControl {
public:
    static const int kProbes = 50;
    static constexpr int64_t kMaxRate = 838860800;
    static constexpr int64_t kMinRate = 10240;

    void SetRuxPoint(IWndHost *host) { host_ = host; }
    void Reset() { ResetParam(); }
    void ResetParam();
    void OnPackArrived(uint32_t acked);
    int IsOverRtt() const;
    void CheckMarkReset();
    int CheckRttDetect();
    void RttDetect(uint16_t echo);
    void RttDetectMark(uint16_t n);
    void OnPackSmall()
    {
        if (state_ > 0) ++small_;
    }
    // The sender itself did not run for a while: probes marked before it
    // would come back late for that alone. In slow start and probing they
    // stay marked, timed from now: their count ends slow start and a hold
    // does not measure the link, so it must not prolong it either. In the
    // steady state they are reset and the period starts over, as the
    // acknowledgements read at once after a hold would count as a round's.
    // Rate, step and state stay.
    void OnSenderStall();
    static int GetMinSendwnd() { return 1024; }
    CRtt1 &Rtt() { return rtt_; }

    int GetState() const { return state_; }
    int64_t GetRate() const { return rate_; }
    int64_t GetTarget() const { return target_; }
    int64_t GetStep() const { return step_; }
    // test hooks
    void SetState(int s) { state_ = s; }
    void SetRate(int64_t r) { rate_ = r; }
    void SetStep(int64_t s) { step_ = s; }
    CRttProbe &Probe(int i) { return probes_[i]; }

private:
    uint32_t Now() const { return host_->Now(); }
    void LossesCounted();
    void CapRate();

    IWndHost *host_ = nullptr;
    CRtt1 rtt_;
    CRttProbe round_;
    CRttProbe probes_[kProbes];
    int state_ = 0;
    int64_t rate_ = 15360;
    int64_t target_ = kMaxRate;
    int64_t step_ = 15360;
    int small_ = 0;
    uint32_t periodStart_ = 0;
    uint16_t lastMarked_ = 0xFFFE;
    uint8_t probeIndex_ = 1;
    uint8_t overCount_ = 0;
};

}  // namespace RUX2

#endif
