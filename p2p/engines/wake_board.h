#ifndef P2P_WAKE_BOARD_H
#define P2P_WAKE_BOARD_H

// Where a library's threads wait for something of one record (a read on a
// session, the outcome of a connect): each record has a slot (records share
// slots modulo kSlots), its event moves the slot's count on and wakes the
// slot, and a waiter that saw the count before it looked sleeps until the
// count moves or its bound passes. A slot's lock is taken inside the
// library's own locks, never the other way round.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace p2pengine {

class WakeBoard {
public:
    static const int kSlots = 64;
    using Clock = std::chrono::steady_clock;

    static int slot(int key) { return (int)((unsigned)key % kSlots); }

    // The count of `key`'s slot: taken before a look, handed to wait.
    uint64_t seen(int key)
    {
        Slot &s = slots_[slot(key)];
        std::lock_guard<std::mutex> l(s.lock);
        return s.count;
    }

    // Wakes the waiters of `key` (every slot for a key below 0).
    void wake(int key)
    {
        if (key >= 0) {
            wakeSlot(slot(key));
            return;
        }
        for (int i = 0; i < kSlots; ++i) wakeSlot(i);
    }

    void wakeSlot(int i)
    {
        Slot &s = slots_[i];
        {
            std::lock_guard<std::mutex> l(s.lock);
            ++s.count;
        }
        s.cv.notify_all();
    }

    // Sleeps until the slot of `key` moved past `seen` or `until` came;
    // false when it came first.
    bool wait(int key, uint64_t seen, Clock::time_point until)
    {
        Slot &s = slots_[slot(key)];
        std::unique_lock<std::mutex> l(s.lock);
        return s.cv.wait_until(l, until, [&] { return s.count != seen; });
    }

private:
    struct Slot {
        std::mutex lock;
        std::condition_variable cv;
        uint64_t count = 0;
    };
    Slot slots_[kSlots];
};

}  // namespace p2pengine

#endif
