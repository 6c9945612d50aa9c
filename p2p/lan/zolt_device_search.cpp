// The background device search: ZOLT_Search_Device_Start/_Result/_Stop,
// over the library's LAN engine. Each call takes gSessionLock first: the
// engine's task is made and deleted under it.

#include "kestrix.h"
#include "pelk_platform.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_state.h"

int ZOLT_Search_Device_Start(int total_ms, int interval_ms)
{
    // Negative times are refused before the uint32_t casts below, so a value such as -1 never
    // reaches the engine as 4294967295.
    if (total_ms < 0 || interval_ms < 0) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    // The lock is taken only after the argument and initialisation checks, so a refused call never
    // waits on it.
    ZoltLockGuard s(zolt_ClassicLib().gSessionLock);
    const int r = p2plan::device_search_start(zolt_ClassicLan(), pelk_platform_NowMs(), (uint32_t)total_ms,
                                              (uint32_t)interval_ms);
    if (r == p2plan::kRunning) {
        LogFile(0, "[ZOLT_Search_Device_Start] Already in searching status\n");
        return ZOLT_ER_SEARCH_RUNNING;
    }
    // Only kNoMemory is mapped to a library code; every other engine result, success included, is
    // returned unchanged.
    return r == p2plan::kNoMemory ? ZOLT_ER_NO_MEMORY : r;
}

int ZOLT_Search_Device_Result(ZoltSearchDeviceInfo *infos, int capacity, int mode)
{
    // The unsigned cast folds negative modes into the same test: mode -1 becomes a huge value
    // above 1, so only 0 and 1 pass.
    if ((unsigned int)mode > 1 || !infos || capacity < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltLockGuard s(zolt_ClassicLib().gSessionLock);
    const int r = p2plan::device_search_result(zolt_ClassicLan(), infos, capacity, mode);
    // Any negative engine result becomes ZOLT_ER_SEARCH_NOT_RUNNING; a non-negative one is
    // returned as the engine gave it.
    return r < 0 ? ZOLT_ER_SEARCH_NOT_RUNNING : r;
}

int ZOLT_Search_Device_Stop(void)
{
    ZoltLockGuard s(zolt_ClassicLib().gSessionLock);
    // Unlike Start, there is no initialisation check, and any nonzero engine result is reported as
    // ZOLT_ER_SEARCH_NOT_RUNNING.
    return p2plan::device_search_stop(zolt_ClassicLan(), pelk_platform_NowMs()) == 0 ? 0 : ZOLT_ER_SEARCH_NOT_RUNNING;
}
