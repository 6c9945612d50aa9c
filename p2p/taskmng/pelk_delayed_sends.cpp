/*
 * Holds fixed slots of delayed sends, counted down by one periodic task. Add fills a slot and
 * starts the task, each tick's TakeDue hands out the slots whose count reached zero, and Clear
 * empties them all.
 */
#include "pelk_delayed_sends.h"

#include <string.h>

PelkDelayedSends::PelkDelayedSends(int capacity, uint32_t tick_ms, PelkTaskCallback tick)
    : slots_(capacity > 0 ? (size_t)capacity : 0), tick_ms_(tick_ms), tick_(tick)
{
}

int PelkDelayedSends::Add(const void *payload, size_t size, int ticks, bool unique)
{
    if (!payload || size > kPayloadMax) return -1;
    Slot *slot = nullptr;
    for (Slot &s : slots_) {
        if (!s.in_use) {
            if (!slot) slot = &s;
        } else if (unique && s.e.size == size && memcmp(s.e.payload, payload, size) == 0) {
            return 0;
        }
    }
    if (!slot) return -1;
    memset(slot, 0, sizeof *slot);
    slot->in_use = true;
    slot->ticks = ticks < 0 ? 0 : ticks;
    slot->e.size = (uint32_t)size;
    memcpy(slot->e.payload, payload, size);
    ++count_;
    if (!task_) task_ = pelk_TaskMng_Create(tick_ms_, 0, 0, tick_, nullptr);
    return task_ ? 0 : -2;
}

void PelkDelayedSends::TakeDue(PelkTaskEntry *task, std::vector<Entry> *due)
{
    if (count_ == 0) {
        if (task_ == task) task_ = nullptr;
        pelk_TaskMng_Delete(task);
        return;
    }
    for (Slot &s : slots_) {
        if (!s.in_use) continue;
        // A send queued with ticks 2 waits two ticks (2 to 1, 1 to 0) and goes out on the third.
        if (s.ticks > 0) {
            --s.ticks;
            continue;
        }
        due->push_back(s.e);
        s.in_use = false;
        --count_;
    }
}

void PelkDelayedSends::Clear(bool end_task)
{
    for (Slot &s : slots_) s.in_use = false;
    count_ = 0;
    if (end_task && task_) pelk_TaskMng_Delete(task_);
    task_ = nullptr;
}
