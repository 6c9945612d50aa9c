// Session lock and the per-channel callbacks of a session slot.

#include "kestrix.h"
#include "zolt_locks.h"
#include "zolt_session.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

// Takes the library-wide session mutex; each call must be paired with ZOLT_Session_unLock on the
// same thread.
void ZOLT_Session_Lock(void) { pthread_mutex_lock(&zolt_ClassicLib().gSessionLock); }

void ZOLT_Session_unLock(void) { pthread_mutex_unlock(&zolt_ClassicLib().gSessionLock); }

// Gives null when the guard word is not ZOLT_CALL_GUARD or the channel is past the last one, so
// the setters below quietly do nothing. Otherwise it answers whatever zolt_SessionAt gives, and
// the session's state is not checked.
static ZoltSessionRecord *slotFor(int sid, unsigned char channel, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD || channel >= ZOLT_CHANNELS) return nullptr;
    return zolt_SessionAt(sid);
}

void ZOLT_Session_Set_Channel_RcvCb(int sid, unsigned char channel, ZoltRecvCallback cb, unsigned int guard)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (ZoltSessionRecord *s = slotFor(sid, channel, guard)) s->recv_cb[channel] = cb;
}

void ZOLT_Session_Set_Channel_RcvIdleCb(int sid, unsigned char channel, ZoltRecvIdleCallback cb, unsigned int guard)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (ZoltSessionRecord *s = slotFor(sid, channel, guard)) {
        s->recv_idle_cb[channel] = cb;
        // The receive handler sets this flag each time it hands a packet to the receive callback.
        // Clearing it here means a newly set idle callback starts unarmed until the next delivered
        // packet.
        s->recv_idle_armed[channel] = 0;
    }
}

void ZOLT_Session_Set_CloseCb(int sid, unsigned char channel, ZoltCloseCallback cb, unsigned int guard)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (ZoltSessionRecord *s = slotFor(sid, channel, guard)) s->close_cb[channel] = cb;
}

int ZOLT_Get_Remote_ProtocolVersion(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // A session that is not connected answers its status error, such as
    // ZOLT_ER_SESSION_CLOSE_BY_REMOTE, instead of a version.
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    return zolt_SessionAt(sid)->peer_protocol_version;
}
