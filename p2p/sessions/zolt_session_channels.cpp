// Switching a session's channels on and off, partial scrambling, and the
// TCP-relay-only switch.

#include <stdlib.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_locks.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

namespace {

// Shared not-initialised path of this file: it logs under the connect tag whatever the caller, and
// returns ZOLT_ER_NOT_INITIALIZED.
int notInitialized()
{
    LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
    return ZOLT_ER_NOT_INITIALIZED;
}

}  // namespace

// The caller holds gSessionLock. Each node was allocated as one block with its payload, so a
// single free per node releases both. An empty queue just leaves both ends null.
void zolt_FreeReadQueue(ZoltSessionRecord *s, int channel)
{
    ZoltRecvNode *n = s->recv_queue[channel].first;
    while (n) {
        ZoltRecvNode *next = n->next;
        free(n);  // the payload is part of the node
        n = next;
    }
    s->recv_queue[channel].first = s->recv_queue[channel].last = nullptr;
}

int ZOLT_Session_Channel_ON(int sid, unsigned char channel)
{
    if (!zolt_IsInitialized()) return notInitialized();
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    // A channel number past the last one is reported as not on, not as a bad argument.
    if (channel >= ZOLT_CHANNELS) return ZOLT_ER_CHANNEL_NOT_ON;
    zolt_SessionAt(sid)->channel_on[channel] = 1;
    return 0;
}

int ZOLT_Session_Channel_OFF(int sid, unsigned char channel)
{
    LogFile(0, "[ZOLT_Session_Channel_OFF] CALL SID[%d] ChID[%d].............\n", sid, channel);
    if (!zolt_IsInitialized()) return notInitialized();
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    if (channel >= ZOLT_CHANNELS) return ZOLT_ER_CHANNEL_NOT_ON;
    if (channel == 0) return 0;  // channel 0 stays on for the session's life
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    s->channel_on[channel] = 0;
    // Read marks a packet lost when its number differs from this expected value. Resetting it to 0
    // means a reopened channel treats a first packet numbered 0 as in order.
    s->expected_number[channel] = 0;
    s->recv_cb[channel] = nullptr;
    s->recv_idle_cb[channel] = nullptr;
    s->recv_idle_armed[channel] = 0;
    // Packets still queued for the channel are discarded and cannot be read after it is reopened.
    zolt_FreeReadQueue(s, channel);
    return 0;
}

int ZOLT_Session_Channel_Check_ON_OFF(int sid, unsigned char channel)
{
    if (!zolt_IsInitialized()) return notInitialized();
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    if (channel >= ZOLT_CHANNELS || zolt_SessionAt(sid)->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    return 0;
}

int ZOLT_Session_Get_Free_Channel(int sid)
{
    if (!zolt_IsInitialized()) return notInitialized();
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    // The scan starts at 1 because channel 0 is always on. The lowest off channel wins: with 1 and
    // 2 on and 3 off, it answers 3. The nested OFF and ON calls take gSessionLock again while it
    // is already held here.
    for (int c = 1; c < ZOLT_CHANNELS; ++c) {
        if (zolt_SessionAt(sid)->channel_on[c]) continue;
        ZOLT_Session_Channel_OFF(sid, (unsigned char)c);  // starts empty, without callbacks
        ZOLT_Session_Channel_ON(sid, (unsigned char)c);
        return c;
    }
    return ZOLT_ER_NO_FREE_CHANNEL;
}

int ZOLT_Set_Partial_Encryption(int sid, unsigned char on)
{
    if (!zolt_IsInitialized()) return notInitialized();
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // Switching partial scrambling on needs partial_allowed on the session; switching it off is
    // always accepted.
    if (on && !s->partial_allowed) return ZOLT_ER_PARTIAL_NOT_ALLOWED;
    s->partial_on = on ? 1 : 0;
    return 0;
}

void ZOLT_TCPRelayOnly_TurnOn(void)
{
    // A process-wide flag, set without gSessionLock and never cleared here.
    zolt_ClassicLib().gbTcpRelayMode = 1;
    LogFile(0, "Only TCP relay mode turn on\n");
}
