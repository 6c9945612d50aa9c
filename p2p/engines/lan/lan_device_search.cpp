// The background device search: a broadcast round every interval, and a
// growing list of the devices that answered, each new until a result call
// has seen it.

#include <stdlib.h>
#include <string.h>

#include "lan_engine_internal.h"

namespace p2plan {

namespace {

enum { kGrowBy = 10 };

// Records sit back to back at the traits' record size, so record i starts at i * f.size; with a
// size of 64, record 3 starts at byte 192.
uint8_t *record(const Search &s, const RecordLayout &f, int i) { return s.list + (size_t)i * f.size; }

}  // namespace

// The list takes answers while it exists. Under RULE_LIST_WHILE_RUNNING it takes them only while
// its search runs.
bool listing(const Lan &l)
{
    const Search &s = l.search;
    return s.list != nullptr && (s.running || !has(l, RULE_LIST_WHILE_RUNNING));
}

// The caller holds PART_SEARCH. Stopping the timer means update() sends no more rounds for this
// search.
void releaseList(Lan &l)
{
    Search &s = l.search;
    free(s.list);
    s.list = nullptr;
    s.list_capacity = s.listed = 0;
    s.round = 0;
    s.running = 0;
    p2pengine::periodic_stop(s.timer);
}

int device_search_start(Lan &l, uint32_t now, uint32_t total_ms, uint32_t interval_ms)
{
    Search &s = l.search;
    {
        Hold h(l, PART_SEARCH);
        if (s.running) return kRunning;
        releaseList(l);  // a list left by a search that ended unread
    }
    if (interval_ms == 0) interval_ms = kSearchIntervalMs;
    if (interval_ms < kSearchMinMs) interval_ms = kSearchMinMs;
    // Ops::open runs outside the part's lock, so running is checked again after the lock is
    // retaken: another start may have won in between.
    const int r = l.ops->open(l.ctx);
    if (r < 0) return r;
    {
        Hold h(l, PART_SEARCH);
        if (s.running) return kRunning;
        s.running = 1;
        s.list = static_cast<uint8_t *>(calloc(kGrowBy, l.traits->listed.size));
        if (!s.list) {
            releaseList(l);
            return kNoMemory;
        }
        s.list_capacity = kGrowBy;
        p2pengine::periodic_start(s.timer, now, interval_ms, total_ms);
    }
    if (l.ops->arm(l.ctx, now)) return 0;
    Hold h(l, PART_SEARCH);
    releaseList(l);
    return kNoMemory;
}

bool searchUpdate(Lan &l, uint32_t now, uint32_t *round)
{
    Search &s = l.search;
    if (!p2pengine::periodic_due(s.timer, now)) return false;
    if (p2pengine::periodic_run(s.timer, now)) {
        // Its lifetime is over; the list stays for the next result call.
        s.running = 0;
        ++s.lifetimes_ended;
        return false;
    }
    *round = s.round++ % kRounds;
    return true;
}

int fileListed(Lan &l, const char *uid, const char *host, uint16_t port, const char *name)
{
    Search &s = l.search;
    const RecordLayout &f = l.traits->listed;
    for (int i = 0; i < s.listed; ++i) {
        const uint8_t *r = record(s, f, i);
        uint16_t p;
        // Fields sit at layout offsets of any alignment, so numbers go in and out through memcpy.
        memcpy(&p, r + f.port, sizeof p);
        // The whole address: 10.0.0.1 is not 10.0.0.12.
        if (memcmp(r + f.uid, uid, kUidLen) == 0 &&
            strncmp(reinterpret_cast<const char *>(r + f.ip), host, f.ip_size) == 0 && p == port)
            return 0;
    }
    // The list grows by kGrowBy records: with 10 of 10 taken, an 11th answer moves it to a fresh
    // block of 20.
    if (s.listed >= s.list_capacity) {
        const int cap = s.list_capacity + kGrowBy;
        uint8_t *grown = static_cast<uint8_t *>(calloc((size_t)cap, f.size));
        if (!grown) return -1;  // the list stays as it was
        memcpy(grown, s.list, f.size * (size_t)s.listed);
        free(s.list);
        s.list = grown;
        s.list_capacity = cap;
    }
    uint8_t *r = record(s, f, s.listed++);
    // The record is zeroed first, so a field left unwritten, such as a missing name, reads empty.
    memset(r, 0, f.size);
    memcpy(r + f.uid, uid, kUidLen);
    copyText(r + f.ip, f.ip_size, host);
    memcpy(r + f.port, &port, sizeof port);
    if (name) copyText(r + f.name, f.name_size, name);
    const uint32_t fresh = 1;
    memcpy(r + f.fresh, &fresh, sizeof fresh);
    return 0;
}

int device_search_result(Lan &l, void *out, int count, int mode)
{
    Hold h(l, PART_SEARCH);
    Search &s = l.search;
    // A search whose lifetime ended has running 0, so the first result call after it frees the
    // list.
    if (!s.running) {
        releaseList(l);
        return -kNotRunning;
    }
    const RecordLayout &f = l.traits->listed;
    uint8_t *to = static_cast<uint8_t *>(out);
    int written = 0;
    const uint32_t seen = 0;
    // The walk stops once count records are written, and only the walked records lose their new
    // mark. With five records where 1, 3 and 4 are new, count 2 and mode 0: records 1 and 3 are
    // copied, 0 to 3 are marked seen, and 4 stays new for the next call.
    for (int i = 0; i < s.listed && written < count; ++i) {
        uint8_t *r = record(s, f, i);
        uint32_t fresh;
        memcpy(&fresh, r + f.fresh, sizeof fresh);
        if (mode == 1 || fresh == 1) {
            uint8_t *copy = to + (size_t)written++ * f.size;
            memcpy(copy, r, f.size);
            // The fix applies to the caller's copy; the stored record stays as it was filed.
            if (l.traits->listed_fix) l.traits->listed_fix(copy);
        }
        memcpy(r + f.fresh, &seen, sizeof seen);
    }
    return written;
}

int device_search_stop(Lan &l, uint32_t now)
{
    int r;
    {
        Hold h(l, PART_SEARCH);
        r = l.search.running ? 0 : -kNotRunning;
        releaseList(l);
    }
    // Arm is called after the lock is let go, so the driver takes the stopped search timer into
    // its next deadline.
    l.ops->arm(l.ctx, now);
    return r;
}

uint64_t device_search_lifetimes(Lan &l)
{
    // searchUpdate writes this counter under PART_SEARCH, so it is read under the same lock.
    Hold h(l, PART_SEARCH);
    return l.search.lifetimes_ended;
}

}  // namespace p2plan
