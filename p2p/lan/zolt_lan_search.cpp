// Blocking LAN searches and the filing of answers into the running
// searches, over the library's LAN engine.

#include <arpa/inet.h>
#include <string.h>

#include "kestrix.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_state.h"

namespace {

// Checks the arguments and initialisation, then opens the UDP P2P socket that the search sends
// over, and zeroes the caller's records. For example, 4 ZoltLanSearchInfo records of 42 bytes
// clear 168 bytes. It returns 0 or a negative error.
int prepare(void *infos, size_t rec_size, int capacity, int total_ms)
{
    if (!infos || capacity < 1 || total_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    memset(infos, 0, rec_size * (size_t)capacity);
    return 0;
}

}  // namespace

// Reports the engine's blocking flag while a blocking search holds the engine.
int zolt_LanBlockingSearchRunning(void) { return p2plan::blocking(zolt_ClassicLan()); }

int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int capacity, int total_ms)
{
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    // false selects the ZoltLanSearchInfo layout, and interval 0 leaves the pacing to the engine.
    return p2plan::blocking_search(zolt_ClassicLan(), infos, false, capacity, total_ms, 0);
}

int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int capacity, int total_ms)
{
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    // true selects the named ZoltLanSearchInfo2 layout.
    return p2plan::blocking_search(zolt_ClassicLan(), infos, true, capacity, total_ms, 0);
}

int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int capacity, int total_ms, int interval_ms)
{
    // The interval is checked before prepare, so a zero interval is refused before the socket is
    // opened or the records are cleared.
    if (interval_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    int r = prepare(infos, sizeof *infos, capacity, total_ms);
    if (r < 0) return r;
    return p2plan::blocking_search(zolt_ClassicLan(), infos, true, capacity, total_ms, interval_ms);
}
