/*
 * Paces the first generation's sender by rate. CSendMeter1 counts packets handed to the sender and
 * smooths them once a second. CRttProbe records when a transmission number was marked and whether
 * the peer's echo passed it in time. CGen1WindowControl marks a ring of fifty probes plus one
 * round probe against the host's data transmission counter, feeds echoes to them through
 * RttDetect, and on each OnPackArrived moves through slow start (0), probing (1) and the steady
 * states (2, 3). OnPackArrived reads and resets the host's loss counters as it goes.
 */
#include "gen1_window_control.h"

#include <stdlib.h>

#include <algorithm>

#include "seq16.h"

namespace RUX2 {

// Once at least 1000 ms have passed since start_, the count is averaged with the previous value
// and counting starts over. For example, a smoothed value of 100 and 300 packets counted give 200.
void CSendMeter1::OnSendData(uint32_t now)
{
    ++packets_;
    if (AbsSpan(now, start_) < 1000) return;
    smoothed_ = (smoothed_ + packets_) / 2;
    packets_ = 0;
    start_ = now;
}

int CSendMeter1::GetDistance() const { return RequestDistance(smoothed_); }

// Before the first second has been smoothed, the packets counted so far are scaled to a per-second
// figure once minSpan ms have passed. For example, 50 packets over 250 ms read as 200 per second.
int CSendMeter1::GetDistance(uint32_t now, uint32_t minSpan) const
{
    uint32_t span = AbsSpan(now, start_);
    if (smoothed_ != 0 || span < minSpan) return GetDistance();
    return RequestDistance(static_cast<int64_t>(packets_) * 1000 / span);
}

void CRttProbe::Mark(uint16_t n, uint32_t now)
{
    marked_ = 1;
    number_ = n;
    time_ = now;
    detected_ = 0;
}

void CRttProbe::Reset(uint32_t now)
{
    number_ = 0;
    detected_ = over_ = marked_ = 0;
    time_ = now;
}

void CRttProbe::Restamp(uint32_t now)
{
    if (marked_ != 0 && detected_ == 0) time_ = now;
}

// Only the first echo past the mark counts, because detected_ stays set until the probe is marked
// or reset again. An early echo leaves over_ clear.
int CRttProbe::Detect(uint16_t echo, int limit, uint32_t now)
{
    if (marked_ == 0 || detected_ != 0 || !IsLess(number_, echo)) return 0;
    detected_ = 1;
    if (AbsSpan(now, time_) > static_cast<uint32_t>(limit)) {
        over_ = 1;
        return 1;
    }
    return 0;
}

// The probe at index 0 is marked right away, so probeIndex_ starts at 1. The round probe is marked
// too, which makes a baseline exist before the first acknowledgement.
void CGen1WindowControl::ResetParam()
{
    uint32_t now = Now();
    periodStart_ = now;
    rate_ = step_ = 15360;
    target_ = kMaxRate;
    state_ = 0;
    small_ = 0;
    for (auto &p : probes_) p.Reset(now);
    lastMarked_ = 0xFFFE;
    probeIndex_ = 1;
    overCount_ = 0;
    uint16_t tx = host_->DataTxCounter();
    probes_[0].Mark(tx, now);
    round_.Mark(tx, now);
}

void CGen1WindowControl::OnSenderStall()
{
    uint32_t now = Now();
    if (state_ < 2) {
        for (auto &p : probes_) p.Restamp(now);
        return;
    }
    for (auto &p : probes_) p.Reset(now);
    periodStart_ = now;
    round_.Mark(host_->DataTxCounter(), now);
    RttDetectMark(host_->DataTxCounter());
}

// A number equal to the last mark is skipped, so two ring slots never time the same packet. The
// ring wraps through probeIndex_ % kProbes and overwrites the oldest slot.
void CGen1WindowControl::RttDetectMark(uint16_t n)
{
    if (n == lastMarked_) return;
    lastMarked_ = n;
    probes_[probeIndex_ % kProbes].Mark(n, Now());
    ++probeIndex_;
}

void CGen1WindowControl::RttDetect(uint16_t echo)
{
    int m = rtt_.GetMinTTL();
    // The late limit follows the minimum RTT: below 100 ms it is 250 ms; at 200 ms it is 450 ms;
    // from 325 ms up it is capped at 700 ms.
    int limit = m < 100 ? 250 : std::min(2 * m + 50, 700);
    uint32_t now = Now();
    for (auto &p : probes_) p.Detect(echo, limit, now);
}

int CGen1WindowControl::IsOverRtt() const
{
    int over = 0, marked = 0;
    for (const auto &p : probes_) {
        if (p.Detected() && p.Over()) ++over;
        if (p.Marked()) ++marked;
    }
    // The verdict is "late" with two or more late probes, or with more than 45 of the 50 still
    // marked.
    return over > 1 || marked > 45 ? 1 : 0;
}

void CGen1WindowControl::CheckMarkReset()
{
    uint32_t now = Now();
    for (auto &p : probes_) {
        if (p.Marked() && p.Detected()) p.Reset(now);
    }
    RttDetectMark(host_->DataTxCounter());
}

// Answered probes are counted and freed in the same loop. With 12 answered, q is 2, so two late
// ones trigger the cut. Only state 2 cuts by three steps; the 1 it returns makes OnPackArrived
// skip its own step.
int CGen1WindowControl::CheckRttDetect()
{
    uint32_t now = Now();
    int o = 0, m = 0, d = 0;
    for (auto &p : probes_) {
        if (p.Detected() && p.Over()) ++o;
        if (p.Marked()) ++m;
        if (p.Marked() && p.Detected()) {
            ++d;
            p.Reset(now);
        }
    }
    int limit = 14;
    int div = host_->Cfg().Get(kCfgRttDivisor);  // the divisor of the probe limit
    if (div != 0 && 700 / div + 2 >= limit) limit = 700 / div + 2;
    int q = d >= 5 ? d / 5 : 1;
    if ((o >= q || d > limit || m > 2 * limit) && state_ == 2) {
        rate_ -= 3 * step_;
        step_ = step_ / 4 + 1024;
        return 1;
    }
    return 0;
}

void CGen1WindowControl::LossesCounted() { host_->MarkLossesAndReset(); }

void CGen1WindowControl::CapRate()
{
    int64_t cap = host_->Cfg().Get(kCfgMaxRate);
    if (cap > 0 && rate_ > cap) rate_ = cap;
}

void CGen1WindowControl::OnPackArrived(uint32_t acked)
{
    const CStreamCfg &cfg = host_->Cfg();
    uint32_t now = Now();
    int64_t sent = host_->SentBytes();
    int64_t lost = host_->LostBytes();
    if (cfg.Get(kCfgFixedRate) != 0) {
        host_->ResetLostCount();
        periodStart_ = now;
        return;
    }
    // The loss allowance L is a per-mille share of the bytes sent, bounded by K KiB below and
    // 50720 above. With a tolerance of 20 and 1,000,000 bytes sent, X = 20000, H = 20000, G =
    // 50720, so L = 20000. At 10,000,000 bytes sent, L = X = 200000.
    int64_t K = cfg.Get(kCfgLossTolerance) / 10;
    int64_t X = static_cast<int64_t>(cfg.Get(kCfgLossTolerance)) * sent / 1000;
    int64_t H = std::max<int64_t>(K * 1024, X);
    int64_t G = std::max<int64_t>(50720, X);
    int64_t L = std::min(H, G);
    bool over = IsOverRtt() != 0;
    // A late verdict counts as a loss only while overCount_ is zero. After that, only bytes lost
    // above L do.
    bool loss = (over && overCount_ == 0) || lost > L;
    if (loss && over) ++overCount_;
    int latest = std::max(1, rtt_.GetRTT());
    switch (state_) {
    case 0:
        if (loss) {
            target_ = rate_ / 2;
            rate_ = rate_ / 4;
            host_->ResetCredit();
            LossesCounted();
            CheckMarkReset();
        } else if (rate_ < target_) {
            // Slow start adds the acknowledged bytes once per latest RTT. For example, 1460 bytes
            // at 50 ms adds 29200 bytes per second.
            rate_ += static_cast<int64_t>(acked) * 1000 / latest;
        } else {
            target_ = rate_;
            rate_ = rate_ / 2;
            step_ = target_ / 20;
            host_->ResetCredit();
            state_ = 1;
            overCount_ = 0;
            LossesCounted();
            CheckMarkReset();
        }
        CapRate();
        break;
    case 1:
        if (loss) {
            target_ = rate_;
            rate_ = rate_ / 2;
            step_ += 1024;
            host_->ResetCredit();
            LossesCounted();
            CheckMarkReset();
        } else if (rate_ < target_) {
            // Probing climbs a fixed 1 KiB per round trip. At 100 ms that is 10240 per
            // acknowledgement.
            rate_ += 1024000 / latest;
        } else {
            rate_ = target_;
            state_ = 2;
            step_ = target_ / 10;
            periodStart_ = now;
            LossesCounted();
            CheckMarkReset();
            round_.Mark(host_->DataTxCounter(), now);
        }
        break;
    default: {
        bool passed = round_.Marked() && IsLess(round_.Number(), host_->DataEcho());
        // Until a round or a second has passed the loss counters keep counting.
        if (!passed && AbsSpan(now, periodStart_) < 1000) return;
        periodStart_ = now;
        round_.Mark(host_->DataTxCounter(), now);
        if (CheckRttDetect() == 0) {
            if (state_ == 3) {
                if (lost > L) {
                    rate_ -= step_;
                    step_ += 1024;
                } else if (small_ == 0) {
                    state_ = 2;
                    rate_ += step_;
                    step_ /= 2;
                }
            } else if (lost > L) {
                state_ = 3;
                rate_ -= step_;
                step_ /= 2;
            } else if (small_ == 0) {
                rate_ += step_;
                step_ += 1024;
            }
        }
        break;
    }
    }
    // Slow start keeps its loss counters across calls, so losses accumulate until a loss event
    // calls LossesCounted.
    if (state_ != 0) {
        host_->ResetLostCount();
        small_ = 0;
    }
    // The step never exceeds a tenth of the rate. Falling to the floor restarts slow start with an
    // open target.
    step_ = std::min(step_, rate_ / 10);
    CapRate();
    if (rate_ > kMaxRate) rate_ = kMaxRate;
    if (rate_ < kMinRate) {
        rate_ = kMinRate;
        if (state_ != 0) {
            state_ = 0;
            target_ = kMaxRate;
            small_ = 0;
            LossesCounted();
        }
    }
}

}  // namespace RUX2
