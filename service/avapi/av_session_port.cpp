/*
 * Routes the AV layer's session calls through a swappable table. Each k_ wrapper adapts one ZOLT
 * session call to the AvSessionOps signature, and kKestrix gathers these wrappers. g_ops holds the
 * table in use: av_session loads it with acquire ordering, and av_session_set_ops stores a
 * replacement with release ordering. A null replacement falls back to kKestrix, so a table
 * installed by a test is seen whole by any thread that loads it afterwards.
 */
#include "av_session_port.h"

#include <atomic>

namespace {

void k_lock() { ZOLT_Session_Lock(); }
void k_unlock() { ZOLT_Session_unLock(); }

int k_check(int sid, AvSessionInfo *info)
{
    ZoltSessionInfo z{};
    // A scratch struct is passed only when the caller asked for details; on a negative code the
    // caller gets zeros rather than whatever the library left in z.
    int rc = ZOLT_Session_Check(sid, info ? &z : nullptr);
    if (info) {
        info->mode = rc < 0 ? 0 : z.Mode;
        info->peer_version = rc < 0 ? 0 : z.RemoteVersion;
    }
    return rc;
}
int k_write(int sid, const uint8_t *data, int len, uint8_t ch)
{
    return ZOLT_Session_Write(sid, reinterpret_cast<const char *>(data), len, ch);
}
int k_channel_on(int sid, uint8_t ch) { return ZOLT_Session_Channel_ON(sid, ch); }
int k_channel_off(int sid, uint8_t ch) { return ZOLT_Session_Channel_OFF(sid, ch); }
void k_set_recv_cb(int sid, uint8_t ch, ZoltRecvCallback cb)
{
    ZOLT_Session_Set_Channel_RcvCb(sid, ch, cb, ZOLT_CALL_GUARD);
}
void k_set_close_cb(int sid, uint8_t ch, ZoltCloseCallback cb)
{
    ZOLT_Session_Set_CloseCb(sid, ch, cb, ZOLT_CALL_GUARD);
}
int k_remote_version(int sid) { return ZOLT_Get_Remote_ProtocolVersion(sid); }
void k_report(int sid, int code, const char *fn) { ZOLT_SendErrorCode(sid, code, fn, nullptr, 0); }

const AvSessionOps kKestrix = {k_lock,        k_unlock,      k_check,        k_write,          k_channel_on,
                               k_channel_off, k_set_recv_cb, k_set_close_cb, k_remote_version, k_report};

std::atomic<const AvSessionOps *> g_ops{&kKestrix};

}  // namespace

const AvSessionOps &av_session() { return *g_ops.load(std::memory_order_acquire); }

void av_session_set_ops(const AvSessionOps *ops) { g_ops.store(ops ? ops : &kKestrix, std::memory_order_release); }
