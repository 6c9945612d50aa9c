#ifndef RUXLINK2_STREAM_STREAM_CFG_H
#define RUXLINK2_STREAM_STREAM_CFG_H

// A stream's configuration record as applications see it: a row of signed
// 32-bit words whose numbering is the generation's (RUX2 22 words, the first
// generation 18). The stream core asks for a setting by name; the
// generation's layout says which word holds it, or the value it is fixed at
// where that generation has no word for it. The words themselves are what
// GetRuxCfg and GetPreCreateRuxTcpCfg hand out, so an application that sets
// word n gets the meaning word n has in its generation.

#include <stdint.h>
#include <string.h>

namespace RUX2 {

enum CfgField : int {
    kCfgApply,            // pre-create copy: 1 = apply to new streams
    kCfgMsgWindow,        // message channel window, slots
    kCfgDataWindow,       // data channel window, slots
    kCfgPacketSize,       // header included
    kCfgLossTolerance,    // tenths of a percent
    kCfgFixedRate,        // bytes/s, 0 = adaptive
    kCfgMaxRate,          // bytes/s, 0 = none
    kCfgMinRate,          // bytes/s, 0 = none
    kCfgCoalesce,         // fill packets from consecutive queued pieces
    kCfgGatherWhole,      // argument of the queue's gather
    kCfgFileMode,         // set by the file transfer
    kCfgReorderDistance,  // resend distance D
    kCfgAckInterval,      // fixed acknowledgement-request interval, packets
    kCfgAckDelay,         // acknowledgement delay / interval, ms
    kCfgRttDivisor,       // divisor of the round-trip probe limit
    kCfgMsgEnabled,       // message channel on
    kCfgWriteReport,      // written events raised
    kCfgFieldCount
};

struct CfgLayout {
    int words;                      // 22 or 18
    int8_t at[kCfgFieldCount];      // word of each setting, -1: the generation has none
    int32_t fixed[kCfgFieldCount];  // the value of a setting without a word
    int32_t defaults[22];           // every word's default
};

// RUX2's numbering (the public RuxCfg of ruxlink2.h).
extern const CfgLayout kRux2CfgLayout;

class CStreamCfg {
public:
    static const int kMaxWords = 22;

    explicit CStreamCfg(const CfgLayout *layout = &kRux2CfgLayout) : L_(layout) { Defaults(); }
    void Defaults()
    {
        memset(w_, 0, sizeof(w_));
        memcpy(w_, L_->defaults, sizeof(int32_t) * static_cast<size_t>(L_->words));
    }
    int32_t Get(CfgField f) const
    {
        int a = L_->at[f];
        return a >= 0 ? __atomic_load_n(&w_[a], __ATOMIC_RELAXED) : L_->fixed[f];
    }
    // A setting this generation has no word for stays at its fixed value.
    // Words are read and written whole: a caller may change one while the
    // stream's worker reads it.
    void Set(CfgField f, int32_t v)
    {
        int a = L_->at[f];
        if (a >= 0) __atomic_store_n(&w_[a], v, __ATOMIC_RELAXED);
    }
    // The generation's words of another record (a pre-create copy).
    void CopyFrom(const CStreamCfg &o) { memcpy(w_, o.w_, sizeof(int32_t) * static_cast<size_t>(L_->words)); }
    int32_t *Words() { return w_; }
    int WordCount() const { return L_->words; }
    const CfgLayout &Layout() const { return *L_; }

private:
    const CfgLayout *L_;
    int32_t w_[kMaxWords];
};

}  // namespace RUX2

#endif
