// The background device search: ZOLT_Search_Device_Start, _Result and
// _Stop, over the LAN engine.

#include "zolt_device_search.h"

#include "pelk_platform.h"
#include "zentoa_p2p.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"

uint64_t zolt_DeviceSearchLifetimesEnded(void) { return p2plan::device_search_lifetimes(zolt2_Lib().lan); }

// Each call takes gSessionLock first: the engine's task is made and deleted
// under it.
int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltSessionGuard g;
    const int r =
        p2plan::device_search_start(zolt2_Lib().lan, pelk_platform_NowMs(), (uint32_t)total_ms, (uint32_t)interval_ms);
    if (r == p2plan::kRunning) return ZOLT_ER_SEARCH_RUNNING;
    return r == p2plan::kNoMemory ? ZOLT_ER_NO_MEMORY : r;
}

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int count, unsigned int mode)
{
    if (mode > 1 || !infos || count < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltSessionGuard g;
    const int r = p2plan::device_search_result(zolt2_Lib().lan, infos, count, (int)mode);
    return r < 0 ? ZOLT_ER_SEARCH_NOT_RUNNING : r;
}

int ZOLT_Search_Device_Stop(void)
{
    ZoltSessionGuard g;
    return p2plan::device_search_stop(zolt2_Lib().lan, pelk_platform_NowMs()) == 0 ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
}
