/*
 * Keeps one background device search. Start opens the socket, allocates kGrowBy zeroed records and
 * creates the periodic task whose callback calls Tick. File adds each answer, Result copies
 * records out and clears their fresh field, and Stop or Release frees everything. Records are raw
 * bytes placed by the layout, so every field is read and written with memcpy at its offset. A task
 * that reaches its lifetime leaves the list in place with running_ false, and the next Result or
 * Start frees it.
 */
#include "pelk_device_search.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum { kGrowBy = 10, kUidLen = 20, kDefaultIntervalMs = 50, kMinIntervalMs = 10 };

// Copies at most size - 1 bytes and always terminates: with size 16 and a 20-character text, 15
// characters are kept and to[15] is 0. size must be at least 1.
void copyText(uint8_t *to, size_t size, const char *text)
{
    const size_t n = strnlen(text, size - 1);
    memcpy(to, text, n);
    to[n] = 0;
}

}  // namespace

PelkDeviceSearch::PelkDeviceSearch(const PelkSearchRecordLayout &layout, bool only_while_running)
    : layout_(layout), only_while_running_(only_while_running)
{
}

void PelkDeviceSearch::Release(bool end_task)
{
    free(list_);
    list_ = nullptr;
    capacity_ = count_ = 0;
    round_ = 0;
    if (end_task && task_) pelk_TaskMng_Delete(task_);
    task_ = nullptr;
    running_ = false;
}

int PelkDeviceSearch::Start(uint32_t total_ms, uint32_t interval_ms, PelkTaskCallback tick, int (*open_socket)(void))
{
    if (running_) return kRunning;
    if (interval_ms == 0) interval_ms = kDefaultIntervalMs;
    if (interval_ms < kMinIntervalMs) interval_ms = kMinIntervalMs;
    Release(true);  // a list left by a search that ended unread
    // open_socket runs only after the old list and task are gone, so if it fails nothing is
    // allocated and running_ stays false.
    int r = open_socket();
    if (r < 0) return r;
    running_ = true;
    list_ = static_cast<uint8_t *>(calloc(kGrowBy, layout_.size));
    if (list_) {
        capacity_ = kGrowBy;
        // The task gets period interval_ms and lifetime total_ms, and it is created only when the
        // list exists, so either failure reaches the Release below.
        task_ = pelk_TaskMng_Create(interval_ms, total_ms, 0, tick, nullptr);
    }
    if (!list_ || !task_) {
        Release(true);
        return kNoMemory;
    }
    return 0;
}

bool PelkDeviceSearch::Tick(PelkTaskEntry *task, int expired, uint32_t *round)
{
    // Comparing the handle keeps a task other than task_ from driving this search.
    if (task != task_) return false;
    if (expired) {
        // The manager marks an expired task deleted itself after this callback, so the handle is
        // only forgotten here; the list stays for Result or Start.
        task_ = nullptr;
        running_ = false;
        ++lifetimes_ended_;
        return false;
    }
    *round = round_++ % 16;
    return true;
}

int PelkDeviceSearch::File(const char *uid, const char *ip, uint16_t port, const char *name)
{
    if (!ListExists()) return -1;
    for (int i = 0; i < count_; ++i) {
        const uint8_t *r = record(i);
        uint16_t p;
        memcpy(&p, r + layout_.port, sizeof p);
        // The whole address: 10.0.0.1 is not 10.0.0.12.
        if (memcmp(r + layout_.uid, uid, kUidLen) == 0 &&
            strncmp(reinterpret_cast<const char *>(r + layout_.ip), ip, layout_.ip_size) == 0 && p == port)
            return 0;
    }
    // The list grows by kGrowBy records at a time: with 10 listed, room becomes 20, and the old
    // records are copied before the old buffer is freed.
    if (count_ >= capacity_) {
        const int cap = capacity_ + kGrowBy;
        uint8_t *grown = static_cast<uint8_t *>(calloc((size_t)cap, layout_.size));
        if (!grown) return -2;  // the list stays as it was
        memcpy(grown, list_, layout_.size * (size_t)count_);
        free(list_);
        list_ = grown;
        capacity_ = cap;
    }
    uint8_t *r = record(count_++);
    memset(r, 0, layout_.size);
    memcpy(r + layout_.uid, uid, kUidLen);
    copyText(r + layout_.ip, layout_.ip_size, ip);
    memcpy(r + layout_.port, &port, sizeof port);
    if (name) copyText(r + layout_.name, layout_.name_size, name);
    // 1 marks the record new until a Result call visits it.
    const uint32_t fresh = 1;
    memcpy(r + layout_.fresh, &fresh, sizeof fresh);
    return 0;
}

int PelkDeviceSearch::Result(void *out, int count, int mode, void (*fix)(void *record))
{
    // When no search runs, the leftover list is freed and the call reports -kNotRunning.
    if (!running_) {
        Release(true);
        return -kNotRunning;
    }
    uint8_t *to = static_cast<uint8_t *>(out);
    int written = 0;
    const uint32_t seen = 0;
    // The loop ends once out is full, so records past that point keep their fresh mark and a later
    // mode-0 call still returns them.
    for (int i = 0; i < count_ && written < count; ++i) {
        uint8_t *r = record(i);
        uint32_t fresh;
        memcpy(&fresh, r + layout_.fresh, sizeof fresh);
        // Mode 1 copies every record; any other mode copies only those still marked 1.
        if (mode == 1 || fresh == 1) {
            uint8_t *copy = to + (size_t)written++ * layout_.size;
            memcpy(copy, r, layout_.size);
            if (fix) fix(copy);
        }
        // Every visited record is marked seen, whether it was copied or not.
        memcpy(r + layout_.fresh, &seen, sizeof seen);
    }
    return written;
}

int PelkDeviceSearch::Stop(void)
{
    // The result is decided before Release clears running_.
    const int r = running_ ? 0 : -kNotRunning;
    Release(true);
    return r;
}
