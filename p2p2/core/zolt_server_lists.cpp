/*
 * Keeps the device-information records and the VPG server lists, and the address matching they are
 * searched by. Each list is four parallel heap arrays indexed by server position (seen block,
 * port-change count, protocol version, address) plus three ids; a count of 0 marks a free list.
 * zolt_SetServerList replaces a list wholesale, and freeArrays empties one. Incoming senders are
 * first turned into an IPv4 record where possible and matched by host, with or without the port,
 * so that per-server state is updated in place under gVPGServerListLock. zolt_SetServerList and
 * zolt_ClearServerLists take no lock themselves, unlike the lookups below.
 */
#include "zolt_server_lists.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zolt_library_state.h"

uint8_t gDeviceInfo[ZOLT_DEVICE_INFOS][ZOLT_DEVICE_RECORD];
// The next slot __Update_DeviceInfo overwrites when a UID is new, taken modulo ZOLT_DEVICE_INFOS;
// it returns to 0 on clear.
int gDeviceInfoIndex = 0;
ZoltVPGServerList gVPGServerList[ZOLT_VPG_LISTS];

namespace {

// Zeroing the whole struct sets count to 0 and clears the ids, so the list reads as free to every
// lookup.
void freeArrays(ZoltVPGServerList &l)
{
    free(l.seen);
    free(l.port_changes);
    free(l.version);
    free(l.addr);
    memset(&l, 0, sizeof l);
}

// The IPv4 address of a record, IPv4-mapped IPv6 included; false for IPv6.
bool v4Of(const ZoltNetAddr &a, uint32_t *ip)
{
    // The ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses; the last four bytes are then the
    // IPv4 address.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family == ZOLT_NETADDR_V4) {
        memcpy(ip, a.addr, 4);
        return true;
    }
    if (memcmp(a.addr, kMapped, 12) != 0) return false;
    memcpy(ip, a.addr + 12, 4);
    return true;
}

bool sameHost(const ZoltNetAddr &a, const ZoltNetAddr &b)
{
    uint32_t x = 0, y = 0;
    bool a4 = v4Of(a, &x), b4 = v4Of(b, &y);
    // When either side is IPv4 (mapped counted), both must be, with equal addresses; an IPv4 and a
    // plain IPv6 address never match.
    if (a4 || b4) return a4 && b4 && x == y;
    return memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

// Finds host:port (any_port: the address alone) among the lists' servers.
bool findServer(const ZoltNetAddr &want, bool any_port, int *list, int *index)
{
    // The first match in list order and then entry order wins, even when a server appears in
    // several lists.
    for (int i = 0; i < ZOLT_VPG_LISTS; ++i) {
        const ZoltVPGServerList &l = gVPGServerList[i];
        for (int k = 0; k < l.count; ++k) {
            if (sameHost(l.addr[k], want) && (any_port || l.addr[k].port == want.port)) {
                *list = i;
                *index = k;
                return true;
            }
        }
    }
    return false;
}

// The sender as a record in the IPv4 form when it is IPv4-mapped, so that
// a server listed by its IPv4 address is found from a dual-stack socket.
bool senderRecord(const char *host, uint16_t port_n, ZoltNetAddr *out)
{
    char text[ZOLT_ADDR_TEXT_MAX];
    snprintf(text, sizeof text, "%s", host ? host : "");
    // The conversion rewrites the text in place, hence the local copy of host.
    zolt_convert_to_IPv4_addr(text);
    return zolt_netaddr_put_content(text, port_n, out) == 0;
}

}  // namespace

bool zolt_SetServerList(int index, const uint16_t ids[3], const ZoltNetAddr *servers, int count)
{
    // A count of 0 leaves the list empty and free, with its ids unset.
    if (index < 0 || index >= ZOLT_VPG_LISTS || count < 0) return false;
    ZoltVPGServerList &l = gVPGServerList[index];
    freeArrays(l);
    if (count == 0) return true;
    l.seen = static_cast<uint8_t(*)[16]>(calloc((size_t)count, 16));
    l.port_changes = static_cast<uint32_t *>(calloc((size_t)count, sizeof(uint32_t)));
    l.version = static_cast<uint8_t *>(calloc((size_t)count, 1));
    l.addr = static_cast<ZoltNetAddr *>(calloc((size_t)count, sizeof(ZoltNetAddr)));
    if (!l.seen || !l.port_changes || !l.version || !l.addr) {
        freeArrays(l);
        return false;
    }
    memcpy(l.ids, ids, sizeof l.ids);
    memcpy(l.addr, servers, (size_t)count * sizeof(ZoltNetAddr));
    l.count = (uint16_t)count;
    return true;
}

void zolt_ClearServerLists(void)
{
    for (ZoltVPGServerList &l : gVPGServerList) freeArrays(l);
    memset(gDeviceInfo, 0, sizeof gDeviceInfo);
    gDeviceInfoIndex = 0;
}

// Returns -1 for no block or an unknown sender, 1 when nothing was stored yet (the block is
// stored), 3 when the IP changed (stored, counter untouched), 0 when unchanged, and 2 when only
// the port moved. In that last case the stored block is kept: stored port 5000 with answers at
// 5001 returns 2 each time while the count goes 1, 2, and so on.
int _CheckDeviceWANAddr(const char *host, uint16_t port_n, const uint8_t *seen_block, int *count)
{
    ZoltNetAddr want;
    if (!seen_block || !senderRecord(host, port_n, &want)) return -1;
    OzkLock l(gVPGServerListLock);
    int li, k;
    if (!findServer(want, false, &li, &k)) return -1;
    ZoltVPGServerList &list = gVPGServerList[li];
    uint8_t *stored = list.seen[k];
    uint32_t old_ip, new_ip;
    uint16_t old_port, new_port;
    zolt_GetAddrBlock(stored, &old_ip, &old_port);
    zolt_GetAddrBlock(seen_block, &new_ip, &new_port);
    if (old_ip == 0 && old_port == 0) {
        memcpy(stored, seen_block, 16);
        return 1;
    }
    if (old_ip != new_ip) {
        memcpy(stored, seen_block, 16);
        return 3;
    }
    if (old_port == new_port) return 0;
    ++list.port_changes[k];
    if (count) *count = (int)list.port_changes[k];
    return 2;
}

void ZOLT_Update_Server_ProtoVer(const char *host, uint16_t port_n, uint8_t version)
{
    ZoltNetAddr want;
    if (!senderRecord(host, port_n, &want)) return;
    OzkLock l(gVPGServerListLock);
    for (ZoltVPGServerList &list : gVPGServerList) {
        for (int k = 0; k < list.count; ++k) {
            if (sameHost(list.addr[k], want) && list.addr[k].port == want.port) {
                // The break leaves only the inner loop, so each list's first matching entry gets
                // the version.
                list.version[k] = version;
                break;
            }
        }
    }
}

uint16_t zolt_ServerListPort(const char *host)
{
    ZoltNetAddr want;
    // Port 0 with any_port set: the host alone finds the server, and its listed port is returned
    // (0 when none matches).
    if (!senderRecord(host, 0, &want)) return 0;
    OzkLock l(gVPGServerListLock);
    int li, k;
    return findServer(want, true, &li, &k) ? gVPGServerList[li].addr[k].port : 0;
}

void zolt_DeviceInfoIds(const char *uid, uint16_t ids[3])
{
    ids[0] = ids[1] = ids[2] = 0;
    if (!uid) return;
    OzkLock l(gDeviceInfoLock);
    for (const uint8_t *rec : gDeviceInfo) {
        if (rec[0] && strncmp(reinterpret_cast<const char *>(rec), uid, 20) == 0) {
            // The same little-endian ids at bytes 68..73 that idsOf reads.
            for (int k = 0; k < 3; ++k) ids[k] = (uint16_t)(rec[68 + 2 * k] | rec[69 + 2 * k] << 8);
            return;
        }
    }
}

void zolt_ForgetDeviceInfo(const char *uid)
{
    if (!uid) return;
    OzkLock l(gDeviceInfoLock);
    // The UID stays, but all three ids become 0xFFFF, so the record maps only to a list carrying
    // those ids.
    for (uint8_t *rec : gDeviceInfo)
        if (rec[0] && strncmp(reinterpret_cast<const char *>(rec), uid, 20) == 0) memset(rec + 68, 0xFF, 6);
}
