// The calls around a client's connect that need no connect running: a
// record reserved for a later connect, and the stops.

#include <atomic>

#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_sessions.h"

// Set by ZOLT_Connect_Stop; every connect on its own record ends at its
// next check; the next connect entry clears it.
std::atomic<uint8_t> gbStopConnect{0};

int ZOLT_Get_SessionID(void)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    const int sid = __Get_Free_Session();
    return sid < 0 ? ZOLT_ER_NO_FREE_SESSION : sid;
}

void ZOLT_Connect_Stop(void) { gbStopConnect = 1; }

int ZOLT_Connect_Stop_BySID(int sid)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    s->own_stop = 1;
    return 0;
}
