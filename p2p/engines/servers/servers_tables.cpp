// The device table and the server lists: what the masters' answers file,
// the lookups on them, and what the servers report (the host's WAN address,
// their protocol versions).

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "servers_engine_internal.h"

namespace p2pservers {

// Slot order as Env::masters gives it; slots 7 to 11 hold 0 and are not tried, matching
// kMasterTcpTries.
const uint16_t kTcpTryPort[kMasters] = {21047, 8080, 80, 443, 8000, 80, 443, 0, 0, 0, 0, 0};

namespace {

// The 12-byte prefix of an IPv4-mapped IPv6 address.
const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A record begins with its UID, and a zero first byte marks a free slot, which never matches. The
// comparison stops at 20 characters or at a NUL.
bool uidMatches(const uint8_t *record, const char *uid)
{
    return record[0] && strncmp(reinterpret_cast<const char *>(record), uid, kUidLen) == 0;
}

void idsOf(const uint8_t *record, uint16_t ids[3])
{
    // The three ids sit little-endian at bytes 68 to 73: bytes 0x34, 0x12 give 0x1234.
    for (int k = 0; k < 3; ++k) ids[k] = (uint16_t)(record[68 + 2 * k] | record[69 + 2 * k] << 8);
}

bool sameIds(const List &l, const uint16_t ids[3])
{
    return l.ids[0] == ids[0] && l.ids[1] == ids[1] && l.ids[2] == ids[2];
}

int findDevice(const Servers &s, const char *uid)
{
    // A null or empty UID matches nothing, not even a free slot.
    if (!uid || !uid[0]) return -1;
    for (int i = 0; i < kDevices; ++i)
        if (uidMatches(s.devices[i], uid)) return i;
    return -1;
}

int findList(const Servers &s, const uint16_t ids[3])
{
    // Free lists (count 0) never match.
    for (int i = 0; i < kLists; ++i)
        if (s.lists[i].count != 0 && sameIds(s.lists[i], ids)) return i;
    return -1;
}

// The list and index of a server (any_port: by its address alone).
bool locate(const Servers &s, const Addr &a, bool any_port, int *list, int *index)
{
    for (int i = 0; i < kLists; ++i) {
        const List &l = s.lists[i];
        for (int k = 0; k < l.count; ++k) {
            // Returns the first match in list order and then in server order.
            if (!sameHost(l.servers[k].addr, a) || (!any_port && l.servers[k].addr.port_n != a.port_n)) continue;
            *list = i;
            *index = k;
            return true;
        }
    }
    return false;
}

void freeList(List &l)
{
    free(l.servers);
    // Zeroing the list frees it: count 0, ids 0, servers null.
    memset(&l, 0, sizeof l);
}

}  // namespace

Addr v4(uint32_t ip_n, uint16_t port_n)
{
    Addr a{};
    memcpy(a.ip, kMapped, sizeof kMapped);
    // The IPv4 address stays in network order in bytes 12 to 15.
    memcpy(a.ip + 12, &ip_n, 4);
    a.port_n = port_n;
    return a;
}

bool v4Of(const Addr &a, uint32_t *ip_n)
{
    // A non-mapped address leaves *ip_n untouched.
    if (memcmp(a.ip, kMapped, sizeof kMapped) != 0) return false;
    memcpy(ip_n, a.ip + 12, 4);
    return true;
}

bool sameHost(const Addr &a, const Addr &b) { return memcmp(a.ip, b.ip, sizeof a.ip) == 0; }
bool same(const Addr &a, const Addr &b) { return sameHost(a, b) && a.port_n == b.port_n; }

void addrText(const Addr &a, char out[16])
{
    // Starts at 0, so a non-mapped address prints as 0.0.0.0.
    uint32_t ip = 0;
    v4Of(a, &ip);
    inet_ntop(AF_INET, &ip, out, 16);
}

// Sets the pointers only; the tables and force are left as they are.
void wire(Servers &s, const Traits *t, const Env *env, const Ops *ops, void *ctx)
{
    s.traits = t;
    s.env = env;
    s.ops = ops;
    s.ctx = ctx;
}

void reset_lists(Servers &s)
{
    Hold h(s, PART_LISTS);
    for (List &l : s.lists) freeList(l);
}

void reset_devices(Servers &s)
{
    Hold h(s, PART_DEVICES);
    memset(s.devices, 0, sizeof s.devices);
    s.device_next = 0;
}

void reset(Servers &s)
{
    reset_lists(s);
    reset_devices(s);
    // The force is cleared after both tables, under neither lock.
    s.force = 0;
}

// ---- the device table ----

void device_update(Servers &s, const uint8_t record[kRecordSize])
{
    if (!record || !record[0]) return;
    char uid[kUidLen + 1] = {};
    // Copies the UID into a buffer that ends in a NUL, because the record's 20 bytes need not end
    // in one.
    memcpy(uid, record, kUidLen);
    Hold h(s, PART_DEVICES);
    int slot = findDevice(s, uid);
    // device_next advances only for a new UID: the 65th new UID lands in slot 0 and overwrites it.
    if (slot < 0) slot = (int)(s.device_next++ % kDevices);
    memcpy(s.devices[slot], record, kRecordSize);
}

int device_find(Servers &s, const char *uid)
{
    Hold h(s, PART_DEVICES);
    return findDevice(s, uid);
}

bool device_ids(Servers &s, const char *uid, uint16_t ids[3])
{
    Hold h(s, PART_DEVICES);
    const int i = findDevice(s, uid);
    if (i < 0) return false;
    idsOf(s.devices[i], ids);
    return true;
}

void device_forget(Servers &s, const char *uid)
{
    if (!uid || !uid[0]) return;
    Hold h(s, PART_DEVICES);
    for (uint8_t *record : s.devices) {
        if (!uidMatches(record, uid)) continue;
        // Once the whole record is cleared its first byte is 0, so the device is unknown
        // afterwards (list_of gives -2). The ids are then still set to 0xFFFF.
        if (has(s, RULE_FORGET_WHOLE_RECORD)) memset(record, 0, kRecordSize);
        memset(record + 68, 0xFF, 6);
    }
}

// ---- the lists ----

void list_merge(Servers &s, const uint16_t ids[3], const Addr *servers, int count)
{
    // The size is logged before answer_max clamps it.
    logf(s, "@[__Update_VPGServerList] ServerList Size[%d]\n", count);
    if (count <= 0 || !servers) return;
    if (count > s.traits->answer_max) count = s.traits->answer_max;
    Hold h(s, PART_LISTS);
    int index = findList(s, ids);
    // An existing list with these ids comes first, else the first free one.
    for (int i = 0; i < kLists && index < 0; ++i)
        if (s.lists[i].count == 0) index = i;
    if (index < 0) return;
    logf(s, "@[__Update_VPGServerList] got idx [%d], Size[%d]\n", index, count);
    List &l = s.lists[index];
    // The answer's servers the list lacks, as far as the list may grow.
    int fresh[kLists * 2 + 64];
    int n = 0;
    // With list_max 8 and 6 held, room is 2. A list already at or over its bound takes nothing.
    // With no bound, room is the answer's count.
    const int room = s.traits->list_max > 0 ? s.traits->list_max - l.count : count;
    for (int i = 0; i < count && n < room && n < (int)(sizeof fresh / sizeof fresh[0]); ++i) {
        bool held = false;
        for (int k = 0; k < l.count && !held; ++k) held = same(l.servers[k].addr, servers[i]);
        // Also drops servers repeated inside the answer itself.
        for (int k = 0; k < n && !held; ++k) held = same(servers[fresh[k]], servers[i]);
        if (!held) fresh[n++] = i;
    }
    if (n == 0) return;
    // The new block holds old plus new servers, with the new ones' WAN and version fields at zero.
    // If calloc fails, the old block stays in place.
    Server *grown = static_cast<Server *>(calloc((size_t)l.count + (size_t)n, sizeof(Server)));
    if (!grown) {
        logf(s, "__Update_VPGServerList malloc err\n");
        return;
    }
    if (l.count) memcpy(grown, l.servers, sizeof(Server) * l.count);
    for (int k = 0; k < n; ++k) grown[l.count + k].addr = servers[fresh[k]];
    free(l.servers);
    l.servers = grown;
    // Ids are written only when a free list is taken.
    if (l.count == 0) memcpy(l.ids, ids, sizeof l.ids);
    l.count = (uint16_t)(l.count + n);
}

int list_find(Servers &s, const uint16_t ids[3])
{
    Hold h(s, PART_LISTS);
    return findList(s, ids);
}

int list_of(Servers &s, const char *uid)
{
    uint16_t ids[3];
    // -2 comes from device_ids; -1 is list_find's.
    if (!device_ids(s, uid, ids)) return -2;
    return list_find(s, ids);
}

int list_servers(Servers &s, int index, Addr *out, int max)
{
    if (index < 0 || index >= kLists) return 0;
    Hold h(s, PART_LISTS);
    const List &l = s.lists[index];
    int n = 0;
    for (int k = 0; k < l.count && n < max; ++k) out[n++] = l.servers[k].addr;
    return n;
}

bool usable(const Servers &s, const Addr &a)
{
    // By this rule only the port counts; a port of 0 is never usable.
    if (has(s, RULE_USABLE_BY_PORT)) return a.port_n != 0;
    uint32_t ip;
    if (v4Of(a, &ip)) return ip != 0 && ip != 0xFFFFFFFFu;
    static const uint8_t kZero[16] = {};
    return memcmp(a.ip, kZero, sizeof kZero) != 0;
}

int list_usable(Servers &s, int index, Addr *out, int max)
{
    if (index < 0 || index >= kLists) return 0;
    Hold h(s, PART_LISTS);
    const List &l = s.lists[index];
    int n = 0;
    for (int k = 0; k < l.count && n < max; ++k)
        if (usable(s, l.servers[k].addr)) out[n++] = l.servers[k].addr;
    return n;
}

bool list_version(Servers &s, int index, const Addr &server, uint8_t *version)
{
    if (index < 0 || index >= kLists) return false;
    Hold h(s, PART_LISTS);
    const List &l = s.lists[index];
    for (int k = 0; k < l.count; ++k) {
        if (!same(l.servers[k].addr, server)) continue;
        if (version) *version = l.servers[k].version;
        return true;
    }
    return false;
}

bool list_version(Servers &s, int index, const sockaddr_in *server, uint8_t *version)
{
    // sin_addr and sin_port are already in network order, as Addr keeps them.
    return server && list_version(s, index, v4(server->sin_addr.s_addr, server->sin_port), version);
}

void set_version(Servers &s, const Addr &server, uint8_t version)
{
    Hold h(s, PART_LISTS);
    for (List &l : s.lists) {
        for (int k = 0; k < l.count; ++k) {
            if (!same(l.servers[k].addr, server)) continue;
            l.servers[k].version = version;
            // Only the first matching server of each list takes the version, but every list is
            // searched.
            break;
        }
    }
}

int check_wan(Servers &s, const Addr &server, uint32_t wan_ip, uint16_t wan_port, uint32_t *changes)
{
    Hold h(s, PART_LISTS);
    int li, k;
    if (!locate(s, server, false, &li, &k)) return -1;
    Server &e = s.lists[li].servers[k];
    // Both fields at zero mean no report yet.
    if (e.wan_ip == 0 && e.wan_port == 0) {
        e.wan_ip = wan_ip;
        e.wan_port = wan_port;
        return 1;
    }
    // A changed address is stored with its port and does not count as a port change.
    if (e.wan_ip != wan_ip) {
        e.wan_ip = wan_ip;
        e.wan_port = wan_port;
        return 3;
    }
    if (e.wan_port == wan_port) return 0;
    // Under the rule the port is not stored: with 5000 stored, each later report of 5001 gives 2
    // again and adds to the count.
    if (!has(s, RULE_WAN_KEEPS_ADDRESS)) e.wan_port = wan_port;
    ++e.port_changes;
    if (changes) *changes = e.port_changes;
    return 2;
}

bool find_server(Servers &s, const Addr &a, bool any_port, Addr *out)
{
    Hold h(s, PART_LISTS);
    int li, k;
    if (!locate(s, a, any_port, &li, &k)) return false;
    if (out) *out = s.lists[li].servers[k].addr;
    return true;
}

void list_drop(Servers &s, int index)
{
    if (index < 0 || index >= kLists) return;
    Hold h(s, PART_LISTS);
    freeList(s.lists[index]);
}

bool own_answer(Servers &s, bool has_servers)
{
    // By this rule it returns whether a force was set and clears it. Otherwise it clears the force
    // only when the answer has servers, and never asks for a drop.
    if (has(s, RULE_FORCED_ANSWER_REPLACES)) return s.force.exchange(0) != 0;
    if (has_servers) s.force = 0;
    return false;
}

}  // namespace p2pservers
