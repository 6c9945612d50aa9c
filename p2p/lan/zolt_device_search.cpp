// The background device search: ZOLT_Search_Device_Start/_Result/_Stop.

#include <stdlib.h>
#include <string.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_taskmng.h"
#include "zolt_device_search.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_state.h"

namespace {

enum { kGrowBy = 10, kDefaultIntervalMs = 50, kMinIntervalMs = 10 };

// All under gDeviceSearchLock; the task is made and deleted with
// gSessionLock taken first.
uint8_t gbSearchDeviceInfo = 0;
ZoltSearchDeviceInfo *gSearchDeviceInfo = nullptr;
int gSearchCapacity = 0;
int gSearchCount = 0;
uint32_t gBroadcastCounter = 0;
PelkTaskEntry *gSearchTask = nullptr;

void release()
{
    free(gSearchDeviceInfo);
    gSearchDeviceInfo = nullptr;
    gSearchCapacity = gSearchCount = 0;
    gBroadcastCounter = 0;
    if (gSearchTask) pelk_TaskMng_Delete(gSearchTask);
    gSearchTask = nullptr;
    gbSearchDeviceInfo = 0;
}

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    uint32_t index;
    {
        ZoltLockGuard g(gDeviceSearchLock);
        if (task != gSearchTask) return 0;
        if (expired) {
            // The list stays for the next result call.
            gSearchTask = nullptr;
            gbSearchDeviceInfo = 0;
            return 0;
        }
        index = gBroadcastCounter++ % 16;
    }
    _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, index);
    return 0;
}

}  // namespace

int zolt_DeviceSearchListExists(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    return gSearchDeviceInfo != nullptr;
}

void zolt_DeviceSearchFile(const char *uid, const char *ip, uint16_t port, const char *name)
{
    ZoltLockGuard g(gDeviceSearchLock);
    if (!gSearchDeviceInfo) return;
    for (int i = 0; i < gSearchCount; ++i) {
        const ZoltSearchDeviceInfo &r = gSearchDeviceInfo[i];
        if (memcmp(r.UID, uid, 20) == 0 && strncmp(r.IP, ip, 15) == 0 && r.port == port) return;
    }
    if (gSearchCount >= gSearchCapacity) {
        int cap = gSearchCapacity + kGrowBy;
        auto *grown = static_cast<ZoltSearchDeviceInfo *>(calloc((size_t)cap, sizeof(ZoltSearchDeviceInfo)));
        if (!grown) {
            LogFile(0, "[UpdateLanSearchInfoList] Out of memory\n");
            return;
        }
        memcpy(grown, gSearchDeviceInfo, sizeof *grown * (size_t)gSearchCount);
        free(gSearchDeviceInfo);
        gSearchDeviceInfo = grown;
        gSearchCapacity = cap;
    }
    ZoltSearchDeviceInfo &r = gSearchDeviceInfo[gSearchCount++];
    memset(&r, 0, sizeof r);
    memcpy(r.UID, uid, 20);
    memcpy(r.IP, ip, 16);
    r.port = port;
    if (name) strncpy(r.DeviceName, name, sizeof r.DeviceName - 1);
    r.nNew = 1;
}

void zolt_DeviceSearchReset(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    free(gSearchDeviceInfo);
    gSearchDeviceInfo = nullptr;
    gSearchCapacity = gSearchCount = 0;
    gBroadcastCounter = 0;
    gSearchTask = nullptr;  // the task manager dropped it
    gbSearchDeviceInfo = 0;
}

int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    if (interval_ms == 0) interval_ms = kDefaultIntervalMs;
    if (interval_ms < kMinIntervalMs) interval_ms = kMinIntervalMs;
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    if (gbSearchDeviceInfo) {
        LogFile(0, "[ZOLT_Search_Device_Start] Already in searching status\n");
        return ZOLT_ER_SEARCH_RUNNING;
    }
    // A list left over from a search that ended unread goes now.
    release();
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    gbSearchDeviceInfo = 1;
    gSearchDeviceInfo = static_cast<ZoltSearchDeviceInfo *>(calloc(kGrowBy, sizeof(ZoltSearchDeviceInfo)));
    if (gSearchDeviceInfo) {
        gSearchCapacity = kGrowBy;
        gSearchTask = pelk_TaskMng_Create((uint32_t)interval_ms, (uint32_t)total_ms, 0, SearchDeviceTaskCB, nullptr);
    }
    if (!gSearchDeviceInfo || !gSearchTask) {
        release();
        return ZOLT_ER_NO_MEMORY;
    }
    return 0;
}

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int capacity, int mode)
{
    if ((unsigned int)mode > 1 || !infos || capacity < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    if (!gbSearchDeviceInfo) {
        release();
        return ZOLT_ER_SEARCH_NOT_RUNNING;
    }
    int copied = 0;
    if (mode == 1) {
        for (int i = 0; i < gSearchCount && copied < capacity; ++i) {
            infos[copied++] = gSearchDeviceInfo[i];
            gSearchDeviceInfo[i].nNew = 0;
        }
    } else {
        for (int i = 0; i < gSearchCount && copied < capacity; ++i) {
            if (gSearchDeviceInfo[i].nNew == 1) infos[copied++] = gSearchDeviceInfo[i];
            gSearchDeviceInfo[i].nNew = 0;
        }
    }
    return copied;
}

int ZOLT_Search_Device_Stop(void)
{
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    int r = gbSearchDeviceInfo ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
    release();
    return r;
}
