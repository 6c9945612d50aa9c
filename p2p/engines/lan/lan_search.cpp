// Blocking searches (their rounds and the caller's records) and the filing
// of devices' answers into every search that runs.

#include <stdlib.h>
#include <string.h>

#include "lan_engine_internal.h"

namespace p2plan {

namespace {

// A record is the same device when UID, address text and port agree (the
// whole address: 10.0.0.1 is not 10.0.0.12).
bool sameRecord(const uint8_t *r, const RecordLayout &f, const char *uid, const char *ip, uint16_t port)
{
    uint16_t p;
    memcpy(&p, r + f.port, sizeof p);
    return memcmp(r + f.uid, uid, kUidLen) == 0 &&
           strncmp(reinterpret_cast<const char *>(r + f.ip), ip, f.ip_size) == 0 && p == port;
}

void fillRecord(uint8_t *r, const RecordLayout &f, const char *uid, const char *ip, uint16_t port, const char *name)
{
    memset(r, 0, f.size);
    memcpy(r + f.uid, uid, kUidLen);
    copyText(r + f.ip, f.ip_size, ip);
    memcpy(r + f.port, &port, sizeof port);
    if (name && f.name_size) copyText(r + f.name, f.name_size, name);
}

void fileBlocking(Search &s, const char *uid, const char *ip, uint16_t port, const char *name)
{
    const RecordLayout &f = s.target_layout;
    for (int i = 0; i < s.found; ++i)
        if (sameRecord(s.target + (size_t)i * f.size, f, uid, ip, port)) return;
    fillRecord(s.target + (size_t)s.found * f.size, f, uid, ip, port, name);
    ++s.found;
}

// Every device once by UID; the list doubles from 8 records.
void hear(Search &s, const char *uid, const char *ip, uint16_t port)
{
    for (int i = 0; i < s.heard_count; ++i)
        if (memcmp(s.heard[i].uid, uid, kUidLen) == 0) return;
    if (s.heard_count == s.heard_capacity) {
        const int cap = s.heard_capacity ? s.heard_capacity * 2 : 8;
        Heard *grown = static_cast<Heard *>(realloc(s.heard, sizeof(Heard) * (size_t)cap));
        if (!grown) return;
        s.heard = grown;
        s.heard_capacity = cap;
    }
    Heard &d = s.heard[s.heard_count++];
    memset(&d, 0, sizeof d);
    memcpy(d.uid, uid, kUidLen);
    memcpy(d.ip, ip, strnlen(ip, sizeof d.ip - 1));  // longer text is cut
    d.port = port;
}

// The caller's records take the answers from now; the found count is 0.
void begin(Lan &l, void *records, bool info2, int capacity)
{
    Hold h(l, PART_SEARCH);
    Search &s = l.search;
    s.target = static_cast<uint8_t *>(records);
    s.target_layout = info2 ? l.traits->info2 : l.traits->info;
    s.capacity = capacity;
    s.found = 0;
    s.blocking = 1;
}

// The search ends: its found count; the target and count go.
int end(Lan &l)
{
    Hold h(l, PART_SEARCH);
    Search &s = l.search;
    const int n = s.found;
    s.target = nullptr;
    s.capacity = s.found = 0;
    s.blocking = 0;
    return n;
}

}  // namespace

int blocking_search(Lan &l, void *records, bool info2, int capacity, int total_ms, int interval_ms)
{
    const bool by_interval = interval_ms > 0;
    const uint32_t interval = by_interval ? (uint32_t)interval_ms : (uint32_t)kBlockingRoundMs;
    // The fixed rounds are (total + round - 1) / round; the interval search
    // of one generation stops while an interval is still left.
    const bool floor = by_interval && has(l, RULE_INTERVAL_FLOOR);
    begin(l, records, info2, capacity);
    int64_t left = total_ms;
    for (uint32_t round = 0;; ++round) {
        send_round(l, by_interval ? 0 : round);
        if (!l.ops->pace(l.ctx, interval)) break;
        left -= interval;
        if (floor ? left <= (int64_t)interval : left <= 0) break;
    }
    return end(l);
}

bool blocking(Lan &l)
{
    Hold h(l, PART_SEARCH);
    return l.search.blocking != 0;
}

bool collecting(Lan &l)
{
    Hold h(l, PART_SEARCH);
    return l.search.blocking || listing(l);
}

bool on_answer(Lan &l, const Answer &a, const Peer &from)
{
    if (!a.short_form && a.result != kResultSearch) return false;
    const char *uid = a.uid, *host = from.host, *name = a.has_name ? a.name : l.traits->unnamed;
    const uint16_t port = ntohs(from.port_n);
    bool blocking_runs, no_memory = false;
    {
        Hold h(l, PART_SEARCH);
        Search &s = l.search;
        blocking_runs = s.blocking != 0;
        if (blocking_runs) {
            char ip[kHostMax];
            bool v4 = true;
            if (l.env->ipv4)
                v4 = l.env->ipv4(l.ctx, host, ip);
            else
                copyText(reinterpret_cast<uint8_t *>(ip), sizeof ip, host);
            if (v4 && s.found < s.capacity) fileBlocking(s, uid, ip, port, name);
            if (has(l, RULE_KEEP_HEARD)) {
                // The list keeps the IPv4 form where there is one.
                if (!v4) copyText(reinterpret_cast<uint8_t *>(ip), sizeof ip, host);
                hear(s, uid, ip, port);
            }
        }
        if (listing(l)) no_memory = fileListed(l, uid, host, port, name) < 0;
    }
    if (no_memory) logf(l, "[UpdateLanSearchInfoList] Out of memory\n");
    return blocking_runs;
}

}  // namespace p2plan
