// Channels of a session and their callbacks.

#include <string.h>

#include "zolt_library_state.h"
#include "zolt_reliance.h"
#include "zolt_sessions.h"

// Creates the channel's reliance object only when it has none, so turning on a channel that is
// already on keeps its queues. If that creation fails, the channel stays off and
// ZOLT_ER_RESOURCE_FAILED is returned.
int zolt_ChannelOn(ZoltSessionRecord *s, uint8_t channel)
{
    if (!s->reliance[channel] && ZOLT_Reliable_NewReliance(&s->reliance[channel]) != 0) return ZOLT_ER_RESOURCE_FAILED;
    s->channel_on[channel] = 1;
    return 0;
}

// Resets every per-channel field, frees buffered reads and destroys the reliance (its send task
// and both queues). The close callback is left as it was. Calling this on a channel that has no
// reliance is harmless, because destroy rejects null.
void zolt_ChannelOff(ZoltSessionRecord *s, uint8_t channel)
{
    s->expected_seq[channel] = 0;
    s->channel_on[channel] = 0;
    s->recv_cb[channel] = nullptr;
    s->idle_cb[channel] = nullptr;
    s->idle_flag[channel] = 0;
    zolt_FreeReadList(&s->read[channel]);
    ZOLT_Reliable_DestroyReliance(s->reliance[channel]);
    s->reliance[channel] = nullptr;
}

int ZOLT_Session_Channel_ON(int sid, unsigned char channel)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    // An out-of-range channel is reported as not on, so no array is ever indexed past
    // ZOLT_CHANNELS.
    if (channel >= ZOLT_CHANNELS) return ZOLT_ER_CHANNEL_NOT_ON;
    return zolt_ChannelOn(zolt_Record(sid), channel);
}

int ZOLT_Session_Channel_OFF(int sid, unsigned char channel)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    if (channel >= ZOLT_CHANNELS) return ZOLT_ER_CHANNEL_NOT_ON;
    if (channel == 0) return 0;  // channel 0 stays on
    zolt_ChannelOff(zolt_Record(sid), channel);
    return 0;
}

int ZOLT_Session_Channel_Check_ON_OFF(int sid, unsigned char channel)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    // Returns 1 rather than 0 for an open channel, so a caller can tell it apart from the success
    // code of the other calls.
    if (channel >= ZOLT_CHANNELS || !zolt_Record(sid)->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    return 1;
}

int ZOLT_Session_Get_Free_Channel(int sid)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    // The scan starts at 1 because channel 0 is never handed out. The first off channel is reset
    // fully, then turned on, and its number is returned; if turning it on fails, that error is
    // returned instead.
    for (uint8_t ch = 1; ch < ZOLT_CHANNELS; ++ch) {
        if (s->channel_on[ch]) continue;
        zolt_ChannelOff(s, ch);  // a fresh start for the new user
        r = zolt_ChannelOn(s, ch);
        return r != 0 ? r : ch;
    }
    return ZOLT_ER_NO_FREE_CHANNEL;
}

namespace {

// The record of a setter's session and channel, or null (the setters check
// both, so a bad id from a caller never writes outside the table).
ZoltSessionRecord *setterRecord(int sid, unsigned char channel, unsigned int guard)
{
    // The guard must equal ZOLT_CALL_GUARD. A wrong guard, an out-of-range channel or a stopped
    // library makes the setter do nothing, since the setters return no status.
    if (guard != ZOLT_CALL_GUARD || channel >= ZOLT_CHANNELS || !zolt_Running()) return nullptr;
    return zolt_Record(sid);
}

}  // namespace

void ZOLT_Session_Set_Channel_RcvCb(int sid, unsigned char channel, ZoltRecvCallback cb, unsigned int guard)
{
    ZoltSessionGuard g;
    if (ZoltSessionRecord *s = setterRecord(sid, channel, guard)) s->recv_cb[channel] = cb;
}

void ZOLT_Session_Set_Channel_RcvIdleCb(int sid, unsigned char channel, ZoltRecvCallback cb, unsigned int guard)
{
    ZoltSessionGuard g;
    if (ZoltSessionRecord *s = setterRecord(sid, channel, guard)) {
        s->idle_cb[channel] = cb;
        s->idle_flag[channel] = 0;
    }
}

void ZOLT_Session_Set_CloseCb(int sid, unsigned char channel, ZoltCloseCallback cb, unsigned int guard)
{
    ZoltSessionGuard g;
    if (ZoltSessionRecord *s = setterRecord(sid, channel, guard)) s->close_cb[channel] = cb;
}
