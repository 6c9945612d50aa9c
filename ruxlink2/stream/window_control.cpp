#include "window_control.h"

#include <inttypes.h>

#include <algorithm>

#include "linux/rux_clock.h"
#include "packet/rux_wire.h"
#include "seq16.h"

namespace RUX2 {

// ---- round trip ----

void CRtt::CalculateRto(uint32_t now, uint32_t sentTick, int peakToo)
{
    int sample = static_cast<int>(TickSpan(now, sentTick));
    if (sample < 2) return;
    if (sample < min_) {
        min_ = sample;
        peak_ = sample;
    }
    if (peakToo != 0 && sample > peak_) peak_ = sample;
    latest_ = sample;
}

void CRtt::SetRtt(int v)
{
    if (v <= 1) v = 1;
    latest_ = min_ = peak_ = v;
}

int CRtt::IsOverRtt() const { return latest_ > std::max(800, 2 * min_ + 150) ? 1 : 0; }

int CRttDetect::CheckRound(uint16_t echo) const { return marked_ != 0 && IsLess(number_, echo) ? 1 : 0; }

// ---- speed meter ----

void CCheckSpeed::Reset(uint32_t now)
{
    started_ = 0;
    secPackets_ = lastSecPackets_ = sinceSample_ = smoothed_ = secBytes_ = secAverage_ = 0;
    lastSample_ = secStart_ = now;
}

void CCheckSpeed::OnData(int len, uint32_t now)
{
    if (started_ == 0) {
        started_ = 1;
        lastSample_ = secStart_ = now;
        return;
    }
    sinceSample_ += len;
    secBytes_ += len;
    ++secPackets_;
    uint32_t span = TickSpan(now, lastSample_);
    if (span >= 50) {
        int64_t r = sinceSample_ * 1000 / span;
        if (secBytes_ > 0) {
            smoothed_ = static_cast<int64_t>(
                (static_cast<uint64_t>(smoothed_) + static_cast<uint64_t>(r) + static_cast<uint64_t>(secAverage_)) / 3);
        } else {
            smoothed_ = ((smoothed_ <= 0 ? r : smoothed_) + r) / 2;
        }
        sinceSample_ = 0;
        lastSample_ = now;
    }
    if (TickSpan(now, secStart_) >= 1000) {
        secAverage_ = secAverage_ == 0 ? secBytes_ : (secBytes_ + secAverage_) / 2;
        lastSecPackets_ = secPackets_;
        secPackets_ = 0;
        secBytes_ = 0;
        secStart_ = now;
    }
}

int RequestDistance(int64_t perSecond)
{
    int64_t d = perSecond / 20;
    if (d > 200) d = 200;
    return d <= 0 ? 1 : static_cast<int>(d);
}

int CCheckSpeed::GetDistance() const { return RequestDistance(lastSecPackets_); }

int CCheckSpeed::GetDistance(uint32_t now, uint32_t minSpan) const
{
    if (lastSecPackets_ != 0 || started_ == 0) return GetDistance();
    uint32_t span = TickSpan(now, secStart_);
    if (span < minSpan || span == 0) return GetDistance();
    return RequestDistance(secPackets_ * 1000 / span);
}

// ---- window control ----

int CWindowControl::K4() const { return host_->Cfg().Get(kCfgLossTolerance) / 10; }

double CWindowControl::Tolerance() const
{
    return static_cast<double>(host_->Cfg().Get(kCfgLossTolerance) / 10 + 105) / 100.0;
}

void CWindowControl::NewPeriodMarks()
{
    acctMark_ = host_->DataTxCounter();
    acctPending_ = 1;
}

void CWindowControl::Reset()
{
    uint32_t now = host_->Now();
    periodStart_ = tpStart_ = now;
    rate_ = 15 * 1024;
    tpBytes_ = throughput_ = 0;
    step_ = rate_;
    state_ = 0;
    small_ = 0;
    acctMark_ = 0xFFFE;
    periodAcked_ = avgPeriodAcked_ = periodUnacked_ = 0;
    periodLen_ = 0;
    remoteRate_ = 0;
    acctPending_ = 0;
    round_.Mark(host_->DataTxCounter());
    stalled_ = 0;
    voidPeriod_ = 0;
    ackedRate_ = 15 * 1024;
    periodTime_ = 0;
    resume_ = 0;
    probeA_ = 0;
    probeShort_ = 0;
}

void CWindowControl::OnLinkIdle()
{
    NewPeriodMarks();
    periodAcked_ = 0;
    round_.Mark(host_->DataTxCounter());
    host_->MarkLossesAndReset();
    periodStart_ = host_->Now();
    avgPeriodAcked_ = 0;
    stalled_ = 0;
    periodUnacked_ = 0;
}

// Departure from the rules as written: a period during which the sender
// itself was held is no measurement of the link, nor is the round after it,
// whose acknowledgements are those of the packets the held sender did not
// send. Both are let pass without a decision.
void CWindowControl::OnSenderStall()
{
    uint32_t now = host_->Now();
    voidPeriod_ = 1;
    periodStart_ = tpStart_ = now;
    periodAcked_ = periodUnacked_ = 0;
    periodTime_ = 0;
    tpBytes_ = 0;
    round_.Mark(host_->DataTxCounter());
    NewPeriodMarks();
    host_->ResetLostCount();
}

void CWindowControl::OnPackArrived(uint32_t acked, uint16_t echo, int64_t remoteRate)
{
    uint32_t now = host_->Now();
    const CStreamCfg &cfg = host_->Cfg();
    int S = host_->DataStallCount();
    int64_t lost = host_->LostBytes();
    int64_t sent = host_->SentBytes();
    int rtt = std::max(1, host_->Rtt().GetRTT());
    int thr = std::min(20, std::max(2, 1000 / rtt + 1));

    auto restartPeriod = [&](int stall) {
        periodUnacked_ = 0;
        host_->ResetCredit();
        periodAcked_ = avgPeriodAcked_ = 0;
        round_.Mark(host_->DataTxCounter());
        NewPeriodMarks();
        periodStart_ = now;
        host_->MarkLossesAndReset();
        host_->ForceAckRequest();
        throughput_ = tpBytes_ = 0;
        tpStart_ = now;
        stalled_ = stall;
    };

    // 1. stall: no progress for a while, rate pinned low until a fresh echo
    if (S > thr) {
        if (stalled_ == 0) {
            int64_t base = throughput_ != 0 ? throughput_ : remoteRate_;
            resume_ = std::max<int64_t>(15 * 1024, static_cast<int64_t>(Tolerance() * static_cast<double>(base)));
            restartPeriod(1);
        }
        rate_ = 2 * 1024;
        return;
    }
    // 2. leaving a stall
    if (stalled_ != 0) {
        if (rate_ < resume_) {
            rate_ = resume_;
            step_ = 1024;
        } else {
            step_ /= 2;
        }
        restartPeriod(0);
    }
    // 3. accounting
    bool take = true;
    if (acctPending_ != 0) {
        if (IsLess(acctMark_, echo)) {
            acctPending_ = 0;
        } else {
            take = false;
        }
    }
    if (take && periodUnacked_ >= static_cast<int64_t>(acked)) periodUnacked_ -= acked;

    // 4. Departure from the rules as written: a period that starts in this
    // millisecond keeps the bytes this acknowledgement marked. A receiver
    // that answers a pass's packets at once sends their acknowledgements in
    // one millisecond; the first ends the period and, with the bytes of the
    // rest dropped, each period counted one packet of the burst (a fifth of
    // the rate on a LAN, and the steady state starting from there).
    periodLen_ = TickSpan(now, periodStart_);
    if (periodLen_ == 0) {
        round_.Mark(host_->DataTxCounter());
        host_->Info().periodResent = lost;
        host_->Info().periodSent = sent;
        host_->ResetLostCount();
        periodStart_ = now;
        NewPeriodMarks();
        avgPeriodAcked_ = 0;
        stalled_ = 0;
        periodUnacked_ = 0;
        host_->ForceAckRequest();
        return;
    }
    // 5. fixed rate: only the bookkeeping
    if (cfg.Get(kCfgFixedRate) != 0) {
        host_->Info().periodResent = lost;
        host_->Info().periodSent = sent;
        host_->ResetLostCount();
        periodStart_ = now;
        return;
    }
    // 6.
    tpBytes_ += acked;
    // 7. period end test
    int minRtt = host_->Rtt().GetMinTTL();
    int64_t longest = std::min<int64_t>(
        std::min<int64_t>(2LL * std::max(150, minRtt) + 50, static_cast<int64_t>(minRtt) + 300) + 100, 1000);
    if (round_.CheckRound(echo) == 0 && static_cast<int64_t>(periodLen_) < longest) return;
    if (voidPeriod_ != 0) {
        voidPeriod_ = 0;
        OnSenderStall();  // the round after the stall starts afresh
        voidPeriod_ = 0;
        return;
    }

    // 8. period end
    periodTime_ += periodLen_;
    const int64_t span = std::max<int64_t>(1, periodTime_);
    int64_t A = periodTime_ > 0 ? periodAcked_ * 1000 / span : 0;
    ackedRate_ = (ackedRate_ * 75 + A * 25) / 100;
    periodTime_ = 0;
    round_.Mark(host_->DataTxCounter());
    host_->ForceAckRequest();
    remoteRate_ = remoteRate;
    avgPeriodAcked_ = ((avgPeriodAcked_ != 0 ? avgPeriodAcked_ : periodAcked_) + periodAcked_) / 2;

    // 9. loss limits
    int64_t w4 = cfg.Get(kCfgLossTolerance);
    int64_t k4 = K4();
    int64_t X = sent * w4 / 1000;
    int64_t G = std::max<int64_t>(51200, X);
    int64_t L2 = std::min(std::max(k4 * 1024, X), G);
    int64_t L01 = std::min(std::max(k4 * 1024, std::max<int64_t>(sent, 10240) * w4 / 1000), G);
    host_->Info().periodResent = lost;
    host_->Info().periodSent = sent;

    // 10. by state
    if (state_ == 0 || state_ == 1) {
        if (state_ == 0) {
            // Departure from the rules as written: a period's acknowledged
            // rate trails the rate it measures by the losses it tolerates,
            // and at a few packets a round by one packet's worth, so the
            // doubling, compared bare, ended on the first lossy or lightly
            // filled round. The measured rate is given both before the test.
            int64_t packet = cfg.Get(kCfgPacketSize) - static_cast<int64_t>(kHeadLen);
            int64_t measured = static_cast<int64_t>(Tolerance() * static_cast<double>(A)) + packet * 1000 / span;
            if (rate_ <= 2 * std::max<int64_t>(measured, 15 * 1024) && lost <= L01) {
                rate_ *= 2;
            } else {
                step_ = 1024;
                state_ = 1;
                probeShort_ = 0;
                host_->MarkLossesAndReset();
                periodStart_ = now;
                periodUnacked_ = 0;
                NewPeriodMarks();
            }
        } else {
            // Departure from the rules as written: a single period can show a
            // low acknowledged rate only because its acknowledgements came
            // late (the receiver or the path held for a moment) and fall in
            // the next one. Probing ends on a second such period in a row,
            // keeping the rate for the first, and the steady state starts
            // from the better of the two measurements.
            bool keeps = rate_ <= A * 3 / 2;
            if (lost <= L01 && (keeps || probeShort_ == 0)) {
                if (keeps) rate_ += rate_ / 4;
                probeShort_ = keeps ? 0 : 1;
                probeA_ = A;
            } else {
                rate_ = std::max({A, probeShort_ != 0 ? probeA_ : 0, remoteRate_});
                probeShort_ = 0;
                state_ = 2;
                step_ = rate_ / 10;
                host_->ResetCredit();
                host_->MarkLossesAndReset();
                periodStart_ = now;
                periodUnacked_ = 0;
                NewPeriodMarks();
                tpBytes_ = 0;
                tpStart_ = now;
            }
        }
        CheckWnd();
        periodStart_ = now;
        periodAcked_ = periodUnacked_ = 0;
        small_ = 0;
        return;
    }

    if (cfg.Get(kCfgMaxRate) != 0 && rate_ > cfg.Get(kCfgMaxRate)) rate_ = cfg.Get(kCfgMaxRate);
    if (small_ == 0) {
        uint32_t span = TickSpan(now, tpStart_);
        if (span >= 1000) {
            throughput_ = tpBytes_ * 1000 / span;
            tpBytes_ = 0;
            tpStart_ = now;
        }
    } else {
        tpStart_ = now;
        tpBytes_ = 0;
        throughput_ = 0;
    }
    int over = CheckOverSpeed(echo);
    periodAcked_ = periodUnacked_ = 0;
    periodStart_ = now;
    bool loss = lost > L2 || over != 0;
    if (state_ == 2) {
        if (loss) {
            state_ = 3;
            step_ /= 2;
            rate_ -= step_;
        } else if (small_ == 0) {
            rate_ += step_;
            step_ += 1024;
        }
    }
    if (state_ == 3) {
        if (loss) {
            rate_ -= step_;
            step_ += 1024;
        } else {
            state_ = 2;
            step_ /= 2;
            if (small_ == 0) rate_ += step_;
        }
    }
    host_->ResetLostCount();
    small_ = 0;
    CheckWnd();
}

int CWindowControl::CheckOverSpeed(uint16_t)
{
    if (stalled_ != 0) return 0;
    int minRtt = host_->Rtt().GetMinTTL();
    int64_t M = std::max(150, minRtt);
    int64_t P = std::min<int64_t>(2 * M + 50, static_cast<int64_t>(minRtt) + 300);
    int64_t allowed = 1024 + std::max<int64_t>(remoteRate_, 15 * 1024) * (100 + K4()) / 100;
    int64_t B = allowed * P / 1000;
    if (avgPeriodAcked_ > B) B = (B + avgPeriodAcked_) / 2;
    B = std::max<int64_t>(B, 15 * 1024);
    int64_t sent = host_->SentBytes();
    int64_t unacked = host_->UnackedDataBytes();
    if (sent > B) return 1;
    if (periodUnacked_ > B + allowed * 300 / 1000) return 1;
    if (periodUnacked_ > B && unacked > allowed * std::min<int64_t>(4 * M, 1000) / 1000) return 1;
    if (host_->Rtt().GetRTT() > P + 300 && unacked > allowed * std::min<int64_t>(4 * M, 1500) / 1000) return 1;
    if (throughput_ != 0) {
        throughput_ = std::max<int64_t>(throughput_, 15 * 1024);
        int64_t extra = std::min<int64_t>(std::max<int64_t>(periodLen_ / 10, 5), 50);
        double base = std::max(Tolerance() * static_cast<double>(throughput_), static_cast<double>(allowed));
        int64_t lim = static_cast<int64_t>(base * static_cast<double>(periodLen_ + extra) / 1000.0);
        if (sent > std::max<int64_t>(5120, lim)) return 1;
    }
    return 0;
}

void CWindowControl::CheckWnd()
{
    const CStreamCfg &cfg = host_->Cfg();
    rate_ = std::max<int64_t>(rate_, 1024);
    step_ = std::min(step_, rate_ / 10);
    rate_ = std::min(rate_, kMaxRate);
    if (cfg.Get(kCfgMinRate) != 0 && rate_ < cfg.Get(kCfgMinRate)) rate_ = cfg.Get(kCfgMinRate);
    if (rate_ < 10 * 1024 && stalled_ == 0) {
        rate_ = 10 * 1024;
        if (state_ != 0) {
            host_->Log("****Restart Wnd***** %d - %" PRId64 "\n", state_, rate_);
            uint32_t now = host_->Now();
            state_ = 0;
            step_ = 1024;
            small_ = 0;
            host_->MarkLossesAndReset();
            NewPeriodMarks();
            periodUnacked_ = 0;
            host_->ResetCredit();
            stalled_ = 0;
            periodStart_ = now;
            round_.Mark(host_->DataTxCounter());
            periodAcked_ = avgPeriodAcked_ = 0;
            tpStart_ = now;
            throughput_ = tpBytes_ = 0;
        }
    }
}

void CCheckLost::Reset()
{
    for (auto &s : slots_) s = 0;
    over_ = 0;
}

void CCheckLost::OnLost(uint16_t seq)
{
    if (over_ != 0) return;
    slots_[seq % 5] = seq;
    if (static_cast<uint32_t>(slots_[0]) + slots_[4] == 2u * slots_[2] &&
        static_cast<uint32_t>(slots_[1]) + slots_[3] == 2u * slots_[2])
        over_ = 1;
}

}  // namespace RUX2
