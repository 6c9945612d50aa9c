/*
 * Each slot pairs a nonzero key with a period in microseconds and the time it last fired, where
 * key 0 marks a free slot and count_ counts the used ones. The wrappers pass GetTimer()'s 64-bit
 * tick count as nowUs.
 */
#include "timer_trigger.h"

#include "linux/rux_clock.h"

namespace RUX2 {

void CTimerTrigger::Reset()
{
    for (auto &s : slots_) {
        s.key = 0;
        s.period = 0;
        s.last = 0;
    }
    count_ = 0;
}

int CTimerTrigger::AdviseTimer(int key, float ms) { return AdviseTimerAt(key, ms, GetTimer()->Get64TickCount()); }
int CTimerTrigger::Trigger(int key) { return TriggerAt(key, GetTimer()->Get64TickCount()); }
void CTimerTrigger::RemoveTimer(int key) { RemoveTimerAt(key, GetTimer()->Get64TickCount()); }

int CTimerTrigger::AdviseTimerAt(int key, float ms, uint64_t nowUs)
{
    if (key == 0 || count_ >= kSlots) return 0;
    Slot *use = nullptr;
    for (auto &s : slots_) {
        if (s.key == key) {
            use = &s;
            break;
        }
    }
    if (use == nullptr) {
        for (auto &s : slots_) {
            if (s.key == 0) {
                use = &s;
                ++count_;
                break;
            }
        }
    }
    if (use == nullptr) return 0;
    use->key = key;
    // A known key keeps its slot and restarts from nowUs, and 2.5 ms becomes 2500 us.
    use->period = static_cast<int>(ms * 1000.0f);
    use->last = nowUs;
    return 1;
}

int CTimerTrigger::TriggerAt(int key, uint64_t nowUs)
{
    if (key == 0) return 0;
    for (auto &s : slots_) {
        if (s.key != key) continue;
        // This is an absolute difference, so a clock read earlier than last also counts: with
        // period 2500 and last 10000, now 12000 returns 0, while now 12600 fires and sets last to
        // 12600.
        uint64_t span = nowUs >= s.last ? nowUs - s.last : s.last - nowUs;
        if (span < static_cast<uint64_t>(s.period)) return 0;
        s.last = nowUs;
        return 1;
    }
    return 0;
}

void CTimerTrigger::RemoveTimerAt(int key, uint64_t nowUs)
{
    if (key == 0) return;
    for (auto &s : slots_) {
        if (s.key == key) {
            s.key = 0;
            s.period = 0;
            s.last = nowUs;
            --count_;
        }
    }
}

}  // namespace RUX2
