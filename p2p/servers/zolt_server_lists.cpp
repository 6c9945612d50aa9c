// The device table and the server lists that master answers fill, with the
// protocol version and the host's WAN address as each server reports them.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_log_file.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "connect_gate.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

namespace {

bool sameIds(const ZoltServerListEntry &e, const uint16_t ids[3])
{
    return e.ids[0] == ids[0] && e.ids[1] == ids[1] && e.ids[2] == ids[2];
}

bool uidMatches(const ZoltDeviceEntry &e, const char *uid)
{
    return strncmp(reinterpret_cast<const char *>(e.bytes), uid, 20) == 0;
}

void freeEntry(ZoltServerListEntry &e)
{
    free(e.addrs);
    free(e.wan);
    free(e.port_changes);
    free(e.versions);
    memset(&e, 0, sizeof e);
}

// Grows entry e to n servers, the new ones zero. False when memory runs out
// (e unchanged).
bool grow(ZoltServerListEntry &e, int n)
{
    auto more = [n](void *p, size_t each) { return realloc(p, each * (size_t)n); };
    void *a = more(e.addrs, sizeof(sockaddr_in));
    if (!a) return false;
    e.addrs = static_cast<sockaddr_in *>(a);
    void *w = more(e.wan, sizeof(sockaddr_in));
    if (!w) return false;
    e.wan = static_cast<sockaddr_in *>(w);
    void *c = more(e.port_changes, sizeof(uint32_t));
    if (!c) return false;
    e.port_changes = static_cast<uint32_t *>(c);
    void *v = more(e.versions, 1);
    if (!v) return false;
    e.versions = static_cast<uint8_t *>(v);
    for (int i = e.count; i < n; ++i) {
        memset(&e.addrs[i], 0, sizeof e.addrs[i]);
        memset(&e.wan[i], 0, sizeof e.wan[i]);
        e.port_changes[i] = 0;
        e.versions[i] = 0;
    }
    return true;
}

// Entry and server index of a server address in the lists (under the lock).
bool findServer(const sockaddr_in *a, int *list, int *index)
{
    for (int l = 0; l < ZOLT_SERVER_LISTS; ++l) {
        const ZoltServerListEntry &e = gVPGServerList[l];
        for (int i = 0; i < e.count; ++i) {
            if (!zolt_SameAddr(e.addrs[i], *a)) continue;
            *list = l;
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void __Update_DeviceInfo(const uint8_t record[ZOLT_DEVICE_RECORD_SIZE])
{
    ZoltLockGuard g(gDeviceInfoLock);
    char uid[21] = {};
    memcpy(uid, record, 20);
    for (ZoltDeviceEntry &e : gDeviceTable) {
        if (!uidMatches(e, uid)) continue;
        memcpy(e.bytes, record, ZOLT_DEVICE_RECORD_SIZE);
        return;
    }
    ZoltDeviceEntry &e = gDeviceTable[(unsigned)gDeviceTableIndex % ZOLT_DEVICE_TABLE_SIZE];
    memcpy(e.bytes, record, ZOLT_DEVICE_RECORD_SIZE);
    ++gDeviceTableIndex;
}

int __Search_DeviceInfo(const char *uid)
{
    if (!uid || !uid[0]) return -1;
    ZoltLockGuard g(gDeviceInfoLock);
    for (int i = 0; i < ZOLT_DEVICE_TABLE_SIZE; ++i)
        if (uidMatches(gDeviceTable[i], uid)) return i;
    return -1;
}

bool zolt_DeviceListIds(const char *uid, uint16_t ids[3])
{
    ZoltLockGuard g(gDeviceInfoLock);
    int i = __Search_DeviceInfo(uid);
    if (i < 0) return false;
    zolt_DeviceRecordIds(gDeviceTable[i].bytes, ids);
    return true;
}

void zolt_ForgetDevice(const char *uid)
{
    if (!uid || !uid[0]) return;
    ZoltLockGuard g(gDeviceInfoLock);
    for (ZoltDeviceEntry &e : gDeviceTable) {
        if (!uidMatches(e, uid)) continue;
        memset(e.bytes, 0, sizeof e.bytes);
        memset(e.bytes + 68, 0xFF, 6);
    }
}

void __Update_VPGServerList(const uint16_t ids[3], int count, const sockaddr_in *servers)
{
    LogFile(0, "@[__Update_VPGServerList] ServerList Size[%d]\n", count);
    if (count <= 0 || !servers) return;
    if (count > ZOLT_LIST_MAX_SERVERS) count = ZOLT_LIST_MAX_SERVERS;
    ZoltLockGuard g(gServerListLock);
    int idx = __Search_VPGServerList(ids);
    if (idx < 0) {
        for (int i = 0; i < ZOLT_SERVER_LISTS && idx < 0; ++i)
            if (gVPGServerList[i].count == 0) idx = i;
    }
    if (idx < 0) return;
    LogFile(0, "@[__Update_VPGServerList] got idx [%d], Size[%d]\n", idx, count);
    ZoltServerListEntry &e = gVPGServerList[idx];
    if (e.count == 0) memcpy(e.ids, ids, sizeof e.ids);
    for (int k = 0; k < count; ++k) {
        sockaddr_in a = servers[k];
        a.sin_family = AF_INET;
        bool held = false;
        for (int i = 0; i < e.count && !held; ++i) held = zolt_SameAddr(e.addrs[i], a);
        // A list never holds more servers than a session has entries.
        if (held || e.count >= ZOLT_LIST_MAX_SERVERS) continue;
        if (!grow(e, e.count + 1)) {
            LogFile(0, "__Update_VPGServerList malloc err\n");
            return;
        }
        e.addrs[e.count++] = a;
    }
}

int __Search_VPGServerList(const uint16_t ids[3])
{
    ZoltLockGuard g(gServerListLock);
    for (int i = 0; i < ZOLT_SERVER_LISTS; ++i)
        if (gVPGServerList[i].count != 0 && sameIds(gVPGServerList[i], ids)) return i;
    return -1;
}

int zolt_ServerListCopy(int index, sockaddr_in *out, int max)
{
    if (index < 0 || index >= ZOLT_SERVER_LISTS) return 0;
    ZoltLockGuard g(gServerListLock);
    const ZoltServerListEntry &e = gVPGServerList[index];
    int n = e.count < max ? e.count : max;
    for (int i = 0; i < n; ++i) out[i] = e.addrs[i];
    return n;
}

int _SearchServerListIndex(const char *uid)
{
    uint16_t ids[3];
    int dev = __Search_DeviceInfo(uid);
    if (dev < 0 || !zolt_DeviceListIds(uid, ids)) {
        LogFile(0, "[_SearchServerListIndex]__Search_DeviceInfo failed!\n");
        return -1;
    }
    LogFile(0, "[_SearchServerListIndex]__Search_VPGServerList call idx[%d] VPG[%d:%d:%d]\n", dev, ids[0], ids[1],
            ids[2]);
    int idx = __Search_VPGServerList(ids);
    if (idx < 0) {
        LogFile(0, "[_SearchServerListIndex]__Search_VPGServerList failed!\n");
        return -1;
    }
    return idx;
}

void ZOLT_Update_Server_ProtoVer(const sockaddr_in *server, uint8_t version)
{
    if (!server) return;
    ZoltLockGuard g(gServerListLock);
    for (ZoltServerListEntry &e : gVPGServerList)
        for (int i = 0; i < e.count; ++i)
            if (zolt_SameAddr(e.addrs[i], *server)) e.versions[i] = version;
}

bool zolt_ServerListVersion(int index, const sockaddr_in *server, uint8_t *version)
{
    if (!server || index < 0 || index >= ZOLT_SERVER_LISTS) return false;
    ZoltLockGuard g(gServerListLock);
    const ZoltServerListEntry &l = gVPGServerList[index];
    for (int i = 0; i < l.count; ++i) {
        if (!zolt_SameAddr(l.addrs[i], *server)) continue;
        if (version) *version = l.versions[i];
        return true;
    }
    return false;
}

int _CheckDeviceWANAddr(const sockaddr_in *server, const sockaddr_in *wan, uint32_t *count_out)
{
    if (!server || !wan) return -1;
    ZoltLockGuard g(gServerListLock);
    int l, i;
    if (!findServer(server, &l, &i)) return -1;
    ZoltServerListEntry &e = gVPGServerList[l];
    sockaddr_in &known = e.wan[i];
    if (known.sin_addr.s_addr == 0 && known.sin_port == 0) {
        known = *wan;
        return 1;
    }
    if (known.sin_addr.s_addr != wan->sin_addr.s_addr) {
        known = *wan;
        return 3;
    }
    if (known.sin_port == wan->sin_port) return 0;
    known = *wan;
    ++e.port_changes[i];
    if (count_out) *count_out = e.port_changes[i];
    return 2;
}

bool zolt_IsServerOf(const char *uid, const sockaddr_in *a)
{
    uint16_t ids[3];
    if (!a || !uid || uid[0] == '\0' || !zolt_DeviceListIds(uid, ids)) return false;
    const int list = __Search_VPGServerList(ids);
    if (list < 0) return false;
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    const int n = zolt_ServerListCopy(list, servers, ZOLT_LIST_MAX_SERVERS);
    return p2pconn::from_server(*a, 0, servers, n, false);
}

bool zolt_FindServerByIp(uint32_t ip, sockaddr_in *out)
{
    ZoltLockGuard g(gServerListLock);
    for (const ZoltServerListEntry &e : gVPGServerList) {
        for (int i = 0; i < e.count; ++i) {
            if (e.addrs[i].sin_addr.s_addr != ip) continue;
            if (out) *out = e.addrs[i];
            return true;
        }
    }
    return false;
}

void zolt_ServerListsReset(void)
{
    ZoltLockGuard g(gServerListLock);
    for (ZoltServerListEntry &e : gVPGServerList) freeEntry(e);
}
