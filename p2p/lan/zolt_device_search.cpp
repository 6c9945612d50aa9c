// The background device search: ZOLT_Search_Device_Start/_Result/_Stop.

#include <stddef.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_device_search.h"
#include "zolt_device_search.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_state.h"

namespace {

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired);

// Under gDeviceSearchLock; the task is made and deleted with gSessionLock
// taken first. A list a search left behind still takes answers.
PelkDeviceSearch gSearch(PelkSearchLayoutOf<ZoltSearchDeviceInfo>(), false);

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    uint32_t index;
    {
        ZoltLockGuard g(gDeviceSearchLock);
        if (!gSearch.Tick(task, expired, &index)) return 0;
    }
    _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, index);
    return 0;
}

}  // namespace

int zolt_DeviceSearchListExists(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    return gSearch.ListExists() ? 1 : 0;
}

void zolt_DeviceSearchFile(const char *uid, const char *ip, uint16_t port, const char *name)
{
    ZoltLockGuard g(gDeviceSearchLock);
    if (gSearch.File(uid, ip, port, name) == -2) LogFile(0, "[UpdateLanSearchInfoList] Out of memory\n");
}

void zolt_DeviceSearchReset(void)
{
    ZoltLockGuard g(gDeviceSearchLock);
    gSearch.Release(false);  // the task manager dropped its task
}

int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    int r = gSearch.Start((uint32_t)total_ms, (uint32_t)interval_ms, SearchDeviceTaskCB, ZOLT_OpenUDP_P2PSocket);
    if (r == PelkDeviceSearch::kRunning) {
        LogFile(0, "[ZOLT_Search_Device_Start] Already in searching status\n");
        return ZOLT_ER_SEARCH_RUNNING;
    }
    return r == PelkDeviceSearch::kNoMemory ? ZOLT_ER_NO_MEMORY : r;
}

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int capacity, int mode)
{
    if ((unsigned int)mode > 1 || !infos || capacity < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    const int r = gSearch.Result(infos, capacity, mode, nullptr);
    return r < 0 ? ZOLT_ER_SEARCH_NOT_RUNNING : r;
}

int ZOLT_Search_Device_Stop(void)
{
    ZoltLockGuard s(gSessionLock);
    ZoltLockGuard g(gDeviceSearchLock);
    return gSearch.Stop() == 0 ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
}
