#ifndef PELK_DELAYED_SENDS_H
#define PELK_DELAYED_SENDS_H

// A table of sends that wait a number of ticks of one periodic task: the
// repeats that spread the answers of many devices over time. Each send is
// kept as its owner's bytes. The owner guards the table with its own lock,
// taken after the lock its tasks run under, and sends what fell due after
// letting go of it (a send may take its time).

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pelk_taskmng.h"

class PelkDelayedSends {
public:
    enum { kPayloadMax = 320 };
    struct Entry {
        uint32_t size;
        uint8_t payload[kPayloadMax];
    };

    // tick_ms: the task's period; tick: its callback, which calls TakeDue.
    PelkDelayedSends(int capacity, uint32_t tick_ms, PelkTaskCallback tick);

    // Queues a send for after `ticks` ticks and starts the task when none
    // runs. unique: nothing is queued while the same bytes wait. 0 queued
    // (or already waiting), -1 no free entry or too large, -2 the task could
    // not be made (the send waits for the next one that is).
    int Add(const void *payload, size_t size, int ticks, bool unique);
    // One tick of `task`: the entries due now go to *due, the others wait a
    // tick less. A tick that finds the table empty ends the task.
    void TakeDue(PelkTaskEntry *task, std::vector<Entry> *due);
    // Empties the table; end_task: deletes its task as well (else the task
    // manager has dropped it already).
    void Clear(bool end_task);

private:
    struct Slot {
        bool in_use;
        int ticks;
        Entry e;
    };
    std::vector<Slot> slots_;
    int count_ = 0;
    PelkTaskEntry *task_ = nullptr;
    uint32_t tick_ms_;
    PelkTaskCallback tick_;
};

#endif
