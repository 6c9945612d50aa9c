#ifndef RUXLINK2_RUNTIME_TIMER_TRIGGER_H
#define RUXLINK2_RUNTIME_TIMER_TRIGGER_H

// A small table of periodic triggers: ten slots of (key, period, last time).
// The calls taking a time use the caller's microsecond clock, so a protocol
// core driven by its caller's time stays deterministic.

#include <stdint.h>

namespace RUX2 {

class CTimerTrigger {
public:
    CTimerTrigger() { Reset(); }
    void Reset();
    int AdviseTimer(int key, float ms);
    int Trigger(int key);
    void RemoveTimer(int key);

    int AdviseTimerAt(int key, float ms, uint64_t nowUs);
    int TriggerAt(int key, uint64_t nowUs);
    void RemoveTimerAt(int key, uint64_t nowUs);
    int Count() const { return count_; }

    static constexpr int kSlots = 10;

private:
    struct Slot {
        int key;
        int period;  // microseconds
        uint64_t last;
    };
    Slot slots_[kSlots];
    int count_ = 0;
};

}  // namespace RUX2

#endif
