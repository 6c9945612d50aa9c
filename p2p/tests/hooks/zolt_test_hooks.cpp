#include "zolt_test_hooks.h"

#include "kestrix.h"
#include "zolt_locks.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

int zolt_test_AdoptSession(const sockaddr_in *peer, int role, uint32_t random_id,
                           uint32_t partial_mac) {
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    if (!peer) return ZOLT_ER_INVALID_ARGUMENT;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r != 0) return r;
    int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_ER_NO_FREE_SESSION;
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    s->state = ZOLT_SESSION_CONNECTED;
    s->role = (uint8_t)role;
    s->mode = ZOLT_MODE_LAN;
    if (partial_mac)
        RandomIDValueUpdate(&s->random_id, 0, random_id, partial_mac);
    else
        RandomIDValueUpdate(&s->random_id, 1, random_id, 0);
    s->partial_allowed = 1;
    _SetSendPath(ZOLT_PATH_LAN, sid, gP2PSocket.load(), peer);
    return sid;
}
