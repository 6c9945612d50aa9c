// The background device search: ZOLT_Search_Device_Start, _Result and _Stop.

#include "zolt_device_search.h"

#include <stddef.h>

#include "pelk_device_search.h"
#include "zentoa_p2p.h"
#include "zolt_address.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_message_types.h"
#include "zolt_receive.h"

static_assert(sizeof(ZoltSearchDeviceInfo) == 208 && offsetof(ZoltSearchDeviceInfo, port) == 68 &&
                  offsetof(ZoltSearchDeviceInfo, DeviceName) == 70 && offsetof(ZoltSearchDeviceInfo, nNew) == 204,
              "layout");

namespace {

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired);

// Under gDeviceSearchTaskLock; the task is made and deleted with
// gSessionLock taken first (the task manager runs tasks under it). Answers
// are filed only while the search runs.
PelkDeviceSearch gSearch(PelkSearchLayoutOf<ZoltSearchDeviceInfo>(), true);

// Both locks, for the calls that make or delete the task.
class Locks {
    ZoltSessionGuard session_;  // taken first
    OzkLock search_{gDeviceSearchTaskLock};
};

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    uint32_t round;
    {
        Locks l;
        if (!gSearch.Tick(task, expired, &round)) return 0;
    }
    _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, 0, round);
    return 0;
}

// Results name IPv4 peers in their IPv4 form.
void toIPv4(void *record) { zolt_convert_to_IPv4_addr(static_cast<ZoltSearchDeviceInfo *>(record)->IP); }

}  // namespace

bool zolt_DeviceSearchListExists(void)
{
    OzkLock l(gDeviceSearchTaskLock);
    return gSearch.ListExists();
}

void zolt_DeviceSearchFile(const char *uid, const char *host, uint16_t port, const char *name)
{
    OzkLock l(gDeviceSearchTaskLock);
    gSearch.File(uid, host, port, name);  // without memory the answer is dropped
}

uint64_t zolt_DeviceSearchLifetimesEnded(void)
{
    OzkLock l(gDeviceSearchTaskLock);
    return gSearch.LifetimesEnded();
}

void zolt_DeviceSearchRelease(void)
{
    Locks l;
    gSearch.Release(true);
}

int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    Locks l;
    int r = gSearch.Start((uint32_t)total_ms, (uint32_t)interval_ms, SearchDeviceTaskCB, ZOLT_OpenUDP_P2PSocket);
    if (r == PelkDeviceSearch::kRunning) return ZOLT_ER_SEARCH_RUNNING;
    return r == PelkDeviceSearch::kNoMemory ? ZOLT_ER_NO_MEMORY : r;
}

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int count, unsigned int mode)
{
    if (mode > 1 || !infos || count < 1) return ZOLT_ER_INVALID_ARGUMENT;
    Locks l;
    const int r = gSearch.Result(infos, count, (int)mode, toIPv4);
    return r < 0 ? ZOLT_ER_SEARCH_NOT_RUNNING : r;
}

int ZOLT_Search_Device_Stop(void)
{
    Locks l;
    return gSearch.Stop() == 0 ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
}
