// The background device search: ZOLT_Search_Device_Start, _Result and _Stop.

#include "zolt_device_search.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "pelk_taskmng.h"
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

enum { kGrowBy = 10, kDefaultIntervalMs = 50, kMinIntervalMs = 10 };

// Under gDeviceSearchTaskLock; the task is made and deleted with
// gSessionLock taken first (the task manager runs tasks under it).
bool gbSearchDeviceInfo = false;
ZoltSearchDeviceInfo *gSearchDeviceInfo = nullptr;
int gSearchCapacity = 0;
int gSearchCount = 0;
uint32_t gSearchRound = 0;
PelkTaskEntry *gSearchTask = nullptr;
std::atomic<uint64_t> gLifetimesEnded{0};

// Both locks, for the calls that make or delete the task.
class Locks {
    ZoltSessionGuard session_;  // taken first
    OzkLock search_{gDeviceSearchTaskLock};
};

void release()
{
    free(gSearchDeviceInfo);
    gSearchDeviceInfo = nullptr;
    gSearchCapacity = gSearchCount = 0;
    gSearchRound = 0;
    if (gSearchTask) pelk_TaskMng_Delete(gSearchTask);
    gSearchTask = nullptr;
    gbSearchDeviceInfo = false;
}

int SearchDeviceTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    uint32_t round;
    {
        Locks l;
        if (task != gSearchTask) return 0;
        if (expired) {
            // The list stays until the next result call answers -56.
            gSearchTask = nullptr;
            gbSearchDeviceInfo = false;
            gLifetimesEnded.fetch_add(1);
            return 0;
        }
        round = gSearchRound++ % 16;
    }
    _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, 0, round);
    return 0;
}

}  // namespace

bool zolt_DeviceSearchListExists(void)
{
    OzkLock l(gDeviceSearchTaskLock);
    return gbSearchDeviceInfo && gSearchDeviceInfo != nullptr;
}

void zolt_DeviceSearchFile(const char *uid, const char *host, uint16_t port, const char *name)
{
    OzkLock l(gDeviceSearchTaskLock);
    if (!gbSearchDeviceInfo || !gSearchDeviceInfo) return;
    if (gSearchCount >= gSearchCapacity) {
        const int cap = gSearchCapacity + kGrowBy;
        auto *grown = static_cast<ZoltSearchDeviceInfo *>(calloc((size_t)cap, sizeof(ZoltSearchDeviceInfo)));
        if (!grown) return;  // the answer is dropped; the list stays as it was
        memcpy(grown, gSearchDeviceInfo, sizeof *grown * (size_t)gSearchCount);
        free(gSearchDeviceInfo);
        gSearchDeviceInfo = grown;
        gSearchCapacity = cap;
    }
    for (int i = 0; i < gSearchCount; ++i) {
        const ZoltSearchDeviceInfo &r = gSearchDeviceInfo[i];
        // The whole address: 10.0.0.1 is not 10.0.0.12.
        if (memcmp(r.UID, uid, ZOLT_UID_LEN) == 0 && strncmp(r.IP, host, sizeof r.IP) == 0 && r.port == port) return;
    }
    ZoltSearchDeviceInfo &r = gSearchDeviceInfo[gSearchCount++];
    memset(&r, 0, sizeof r);
    memcpy(r.UID, uid, ZOLT_UID_LEN);
    snprintf(r.IP, sizeof r.IP, "%s", host);
    r.port = port;
    if (name) snprintf(r.DeviceName, sizeof r.DeviceName, "%s", name);
    r.nNew = 1;
}

uint64_t zolt_DeviceSearchLifetimesEnded(void) { return gLifetimesEnded.load(); }

void zolt_DeviceSearchRelease(void)
{
    Locks l;
    release();
}

int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    if (interval_ms == 0) interval_ms = kDefaultIntervalMs;
    if (interval_ms < kMinIntervalMs) interval_ms = kMinIntervalMs;
    Locks l;
    if (gbSearchDeviceInfo) return ZOLT_ER_SEARCH_RUNNING;
    release();  // a list left by a search that ended unread
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    gbSearchDeviceInfo = true;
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

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int count, unsigned int mode)
{
    if (mode > 1 || !infos || count < 1) return ZOLT_ER_INVALID_ARGUMENT;
    Locks l;
    if (!gbSearchDeviceInfo) {
        release();
        return ZOLT_ER_SEARCH_NOT_RUNNING;
    }
    int written = 0;
    for (int i = 0; i < gSearchCount && written < count; ++i) {
        ZoltSearchDeviceInfo &r = gSearchDeviceInfo[i];
        if (mode == 1 || r.nNew == 1) {
            ZoltSearchDeviceInfo &out = infos[written++];
            out = r;
            zolt_convert_to_IPv4_addr(out.IP);
        }
        r.nNew = 0;
    }
    return written;
}

int ZOLT_Search_Device_Stop(void)
{
    Locks l;
    const int r = gbSearchDeviceInfo ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
    release();
    return r;
}
