// Merging the masters' answers into the device-information table and the
// VPG server lists, and the lookups on them.

#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// The three ids are little-endian 16-bit values at bytes 68, 70 and 72 of a device record; they
// key the VPG lists.
void idsOf(const uint8_t *record, uint16_t ids[3])
{
    for (int k = 0; k < 3; ++k) ids[k] = cms::load_le16(record + 68 + 2 * k);
}

// True when any master's host text holds the NAT64 well-known prefix 64:ff9b, which then steers
// how server addresses are converted.
bool natNetwork()
{
    ZoltMasterEntry e[ZOLT_MASTERS];
    int n = zolt_MasterEntries(e, ZOLT_MASTERS);
    for (int i = 0; i < n; ++i)
        if (strstr(e[i].host, "0064:ff9b")) return true;
    return false;
}

// Grows list l by the servers it does not hold yet; false without memory
// (the list is then left as it was).
bool appendServers(ZoltVPGServerList &l, const ZoltNetAddr *add, int count)
{
    // At most 64 new addresses; each is dropped when it equals, byte for byte, one already listed
    // or one earlier in this batch.
    ZoltNetAddr fresh[64];
    int n = 0;
    for (int i = 0; i < count && n < 64; ++i) {
        bool known = false;
        for (int k = 0; k < l.count && !known; ++k) known = memcmp(&l.addr[k], &add[i], sizeof add[i]) == 0;
        for (int k = 0; k < n && !known; ++k) known = memcmp(&fresh[k], &add[i], sizeof add[i]) == 0;
        if (!known) fresh[n++] = add[i];
    }
    if (n == 0) return true;
    // All four arrays grow together: old entries are copied, and new ones start with a zeroed seen
    // block, change count and version. Example: a list of 3 given 4 servers, 1 of them known, gets
    // n = 3 and total = 6.
    const size_t total = (size_t)l.count + (size_t)n;
    auto *seen = static_cast<uint8_t(*)[16]>(calloc(total, 16));
    auto *changes = static_cast<uint32_t *>(calloc(total, sizeof(uint32_t)));
    auto *version = static_cast<uint8_t *>(calloc(total, 1));
    auto *addr = static_cast<ZoltNetAddr *>(calloc(total, sizeof(ZoltNetAddr)));
    if (!seen || !changes || !version || !addr) {
        free(seen);
        free(changes);
        free(version);
        free(addr);
        return false;
    }
    if (l.count) {
        memcpy(seen, l.seen, (size_t)l.count * 16);
        memcpy(changes, l.port_changes, (size_t)l.count * sizeof(uint32_t));
        memcpy(version, l.version, l.count);
        memcpy(addr, l.addr, (size_t)l.count * sizeof(ZoltNetAddr));
    }
    memcpy(addr + l.count, fresh, (size_t)n * sizeof(ZoltNetAddr));
    free(l.seen);
    free(l.port_changes);
    free(l.version);
    free(l.addr);
    l.seen = seen;
    l.port_changes = changes;
    l.version = version;
    l.addr = addr;
    l.count = (uint16_t)total;
    return true;
}

}  // namespace

int __Search_DeviceInfo(const char *uid)
{
    // A null or empty UID never matches; slots whose first byte is 0 are empty and skipped.
    if (!uid || !uid[0]) return -1;
    OzkLock l(gDeviceInfoLock);
    for (int i = 0; i < ZOLT_DEVICE_INFOS; ++i)
        if (gDeviceInfo[i][0] && strncmp(reinterpret_cast<const char *>(gDeviceInfo[i]), uid, 20) == 0) return i;
    return -1;
}

int __Search_VPGServerList(uint16_t a, uint16_t b, uint16_t c)
{
    OzkLock l(gVPGServerListLock);
    for (int i = 0; i < ZOLT_VPG_LISTS; ++i) {
        const ZoltVPGServerList &list = gVPGServerList[i];
        // A list with count 0 is free and never matches, whatever its ids.
        if (list.count > 0 && list.ids[0] == a && list.ids[1] == b && list.ids[2] == c) return i;
    }
    return -1;
}

void __Update_DeviceInfo(const uint8_t *record)
{
    // A record whose first byte is 0 carries no UID and is ignored.
    if (!record || !record[0]) return;
    {
        OzkLock l(gDeviceInfoLock);
        int slot = -1;
        for (int i = 0; i < ZOLT_DEVICE_INFOS && slot < 0; ++i)
            if (strncmp(reinterpret_cast<const char *>(gDeviceInfo[i]), reinterpret_cast<const char *>(record), 20) ==
                0)
                slot = i;
        // A new UID overwrites slots in turn, so once the table is full the slot filled longest
        // ago goes first.
        if (slot < 0) slot = gDeviceInfoIndex++ % ZOLT_DEVICE_INFOS;
        memcpy(gDeviceInfo[slot], record, ZOLT_DEVICE_RECORD);
    }
    // The login event is raised after the lock is released.
    zolt_LoginEvent();
}

void __Update_VPGServerList(const uint8_t *record, const uint8_t *servers, int count)
{
    if (!record || !servers || count <= 0) return;
    // At most 64 servers are read; those that fail to convert are skipped, so n can be below
    // count.
    if (count > 64) count = 64;
    const bool nat64 = natNetwork();
    ZoltNetAddr addrs[64];
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (zolt_sockaddr_to_ip_addr(servers + 16 * i, nat64, &addrs[n]) == 0) ++n;
    uint16_t ids[3];
    idsOf(record, ids);
    {
        OzkLock l(gVPGServerListLock);
        int index = -1, free_index = -1;
        for (int i = 0; i < ZOLT_VPG_LISTS; ++i) {
            const ZoltVPGServerList &list = gVPGServerList[i];
            // index ends as the last list with these ids, and free_index as the first free one.
            if (list.count > 0 && memcmp(list.ids, ids, sizeof ids) == 0) index = i;
            if (list.count == 0 && free_index < 0) free_index = i;
        }
        // A known list is extended; a new one takes the first free list, and its ids are set only
        // when the append worked. With no free list, the answer is dropped. With n = 0 nothing is
        // allocated and the list stays free.
        if (index >= 0) {
            appendServers(gVPGServerList[index], addrs, n);
        } else if (free_index >= 0) {
            ZoltVPGServerList &list = gVPGServerList[free_index];
            if (appendServers(list, addrs, n)) memcpy(list.ids, ids, sizeof ids);
        }
    }
    zolt_LoginEvent();
}

int zolt_ServerListIndexOfUid(const char *uid)
{
    uint16_t ids[3];
    // The device-info lock is released before __Search_VPGServerList takes the list lock, so the
    // two are never held together.
    int info = __Search_DeviceInfo(uid);
    if (info < 0) return -1;
    {
        OzkLock l(gDeviceInfoLock);
        idsOf(gDeviceInfo[info], ids);
    }
    return __Search_VPGServerList(ids[0], ids[1], ids[2]);
}

int _SearchServerListIndex(const char *uid) { return zolt_ServerListIndexOfUid(uid); }

void _UpdateUdpServerList(int sid)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    int index = zolt_ServerListIndexOfUid(s->h.uid);
    if (index < 0) return;
    OzkLock l(gVPGServerListLock);
    const ZoltVPGServerList &list = gVPGServerList[index];
    // Only the first ZOLT_SESSION_SERVERS list entries are used; entry k goes to session slot k
    // unless some slot already holds that address.
    for (int k = 0; k < list.count && k < ZOLT_SESSION_SERVERS; ++k) {
        bool present = false;
        for (const ZoltSessionServer &e : s->servers)
            if (memcmp(&e.udp_addr, &list.addr[k], sizeof list.addr[k]) == 0) present = true;
        if (!present) s->servers[k].udp_addr = list.addr[k];
    }
}

int zolt_ServerTargets(int index, ZoltServerTarget *out, int max)
{
    if (index < 0 || index >= ZOLT_VPG_LISTS) return 0;
    int n = 0;
    OzkLock l(gVPGServerListLock);
    const ZoltVPGServerList &list = gVPGServerList[index];
    for (int k = 0; k < list.count && n < max; ++k)
        if (list.addr[k].port && zolt_AddrText(list.addr[k], out[n].host, sizeof out[n].host, &out[n].port)) ++n;
    return n;
}

void CleanDeviceVPG(void)
{
    int index = zolt_ServerListIndexOfUid(gMyUID);
    if (index < 0) return;
    OzkLock l(gVPGServerListLock);
    ZoltVPGServerList &list = gVPGServerList[index];
    free(list.seen);
    free(list.port_changes);
    free(list.version);
    free(list.addr);
    // Zeroing makes the device's own list free and clears its ids, so later answers with those ids
    // take a free list again.
    memset(&list, 0, sizeof list);
}

void zolt_ClearOwnServerLists(void) { CleanDeviceVPG(); }
