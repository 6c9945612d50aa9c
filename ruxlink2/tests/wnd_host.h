/*
 * WndTestHost is a scripted IWndHost whose public fields the test sets and reads directly. Each
 * getter override returns its field, both reset calls zero lost and sent, ResetCredit and
 * ForceAckRequest only count their calls, and Log stores each formatted line in logs. A test sets
 * now, the counters and the config words, drives a window control, then checks creditResets,
 * forces and logs.
 */
#ifndef RUXLINK2_TESTS_WND_HOST_H
#define RUXLINK2_TESTS_WND_HOST_H

// A scripted stream for the window controls: clock, configuration, counters
// and the calls they make, all set and read by the test.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "stream/window_control.h"

namespace rux2test {

class WndTestHost : public RUX2::IWndHost {
public:
    // Every word 0 but the loss tolerance (50).
    explicit WndTestHost(const RUX2::CfgLayout *layout = &RUX2::kRux2CfgLayout) : cfg(layout)
    {
        // Words() and WordCount() zero the whole array, whatever word count the layout gives,
        // before the tolerance is set.
        memset(cfg.Words(), 0, sizeof(int32_t) * static_cast<size_t>(cfg.WordCount()));
        cfg.Set(RUX2::kCfgLossTolerance, 50);
    }
    uint32_t Now() override { return now; }
    const RUX2::CStreamCfg &Cfg() override { return cfg; }
    RUX2::CRtt &Rtt() override { return rtt; }
    RUX2::CRuxInfo &Info() override { return info; }
    uint16_t DataTxCounter() override { return tx; }
    uint16_t DataEcho() override { return echo; }
    int DataStallCount() override { return stall; }
    int64_t LostBytes() override { return lost; }
    int64_t SentBytes() override { return sent; }
    int64_t UnackedDataBytes() override { return unacked; }
    void ResetLostCount() override { lost = sent = 0; }
    void MarkLossesAndReset() override { lost = sent = 0; }
    void ResetCredit() override { ++creditResets; }
    void ForceAckRequest() override { ++forces; }
    void Log(const char *fmt, ...) override
    {
        // vsnprintf cuts a longer message to 255 characters.
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        logs.push_back(buf);
    }

    uint32_t now = 50000;
    RUX2::CStreamCfg cfg;
    RUX2::CRtt rtt;
    RUX2::CRuxInfo info;
    uint16_t tx = 0;
    uint16_t echo = 0;
    int stall = 0;
    int64_t lost = 0, sent = 0, unacked = 0;
    // These only count calls to ResetCredit and ForceAckRequest and have no other effect.
    int creditResets = 0, forces = 0;
    std::vector<std::string> logs;
};

}  // namespace rux2test

#endif
