#include "av_session_port.h"

#include <atomic>

namespace {

void k_lock() { ZOLT_Session_Lock(); }
void k_unlock() { ZOLT_Session_unLock(); }

// The session check, writes, channel switches and error reports of kestrix
// are not available in this build yet: every session counts as not reachable
// (-12), so a start fails cleanly instead of talking to nothing.
int k_check(int, AvSessionInfo *info) {
    if (info) *info = AvSessionInfo{};
    return ZOLT_ER_NOT_INITIALIZED;
}
int k_write(int, const uint8_t *, int, uint8_t) { return ZOLT_ER_NOT_INITIALIZED; }
int k_channel_on(int, uint8_t) { return ZOLT_ER_NOT_INITIALIZED; }
int k_channel_off(int, uint8_t) { return ZOLT_ER_NOT_INITIALIZED; }
void k_set_recv_cb(int sid, uint8_t ch, ZoltRecvCallback cb) {
    ZOLT_Session_Set_Channel_RcvCb(sid, ch, cb, ZOLT_CALL_GUARD);
}
void k_set_close_cb(int sid, uint8_t ch, ZoltCloseCallback cb) {
    ZOLT_Session_Set_CloseCb(sid, ch, cb, ZOLT_CALL_GUARD);
}
int k_remote_version(int sid) { return ZOLT_Get_Remote_ProtocolVersion(sid); }
void k_report(int, int, const char *) {}

const AvSessionOps kKestrix = {k_lock,        k_unlock,       k_check,         k_write,
                               k_channel_on,  k_channel_off,  k_set_recv_cb,   k_set_close_cb,
                               k_remote_version, k_report};

std::atomic<const AvSessionOps *> g_ops{&kKestrix};

}  // namespace

const AvSessionOps &av_session() { return *g_ops.load(std::memory_order_acquire); }

void av_session_set_ops(const AvSessionOps *ops) {
    g_ops.store(ops ? ops : &kKestrix, std::memory_order_release);
}
