// The device's side of sessions: listening for and accepting the sessions
// clients open, the device's status, its name and the wake-up message.

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zolt_device.h"
#include "zolt_library_state.h"
#include "zolt_login_codec.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

uint64_t listenWakes()
{
    Zolt2Library &lib = zolt2_Lib();
    // The counter is read under the same lock that zolt_WakeListen increments it under.
    std::lock_guard<std::mutex> l(lib.gListenLock);
    return lib.gListenWakes;
}

}  // namespace

void zolt_WakeListen(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        // The increment happens under the lock, before notifying. A listener that sampled the
        // counter therefore sees the change through its predicate even if the notify fires before
        // it starts waiting.
        std::lock_guard<std::mutex> l(lib.gListenLock);
        ++lib.gListenWakes;
    }
    lib.gListenCv.notify_all();
}

// This counts the ZOLT_Listen waits that reached their deadline.
uint64_t zolt_ListenTimedOutWaits(void) { return zolt2_Lib().gListenTimedOut.load(); }

int ZOLT_Listen(unsigned int timeout_ms)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltWaitingCall call;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    // exchange returns the previous value, so a second concurrent caller gets LISTEN_ACTIVE
    // without touching the flag. From here on, the Clear destructor resets the flag on every
    // return.
    if (lib.gListenWaiting.exchange(true)) return ZOLT_ER_LISTEN_ACTIVE;
    struct Clear {
        ~Clear() { zolt2_Lib().gListenWaiting = false; }
    } clear;
    if (__IsExceedSession()) return ZOLT_ER_NO_FREE_SESSION;
    // The exit flag is reset on each call, so an exit requested before this point is discarded.
    lib.gListenExit = false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    for (;;) {
        // Taken before looking, so a wake between the look and the wait counts.
        const uint64_t seen = listenWakes();
        // A waiting session is returned before the timeout, exit and running checks, so one that
        // arrives at the deadline still wins.
        int sid = __GetNotYetReturnConnectedSession();
        if (sid >= 0) return sid;
        if (timed_out) return ZOLT_ER_TIMEOUT;
        if (lib.gListenExit) return ZOLT_ER_LISTEN_EXIT;
        if (!zolt_Running()) return ZOLT_ER_TIMEOUT;
        std::unique_lock<std::mutex> l(lib.gListenLock);
        auto moved = [&lib, seen] { return lib.gListenWakes != seen; };
        // A timeout of 0 waits with no deadline and returns only after a wake.
        if (timeout_ms == 0) {
            lib.gListenCv.wait(l, moved);
        } else if (!lib.gListenCv.wait_until(l, deadline, moved)) {
            lib.gListenTimedOut.fetch_add(1);
            timed_out = true;  // one more look: a session may have come with the deadline
        }
    }
}

void ZOLT_Listen_Exit(void)
{
    zolt2_Lib().gListenExit = true;
    zolt_WakeListen();
}

int ZOLT_Accept(int *sid)
{
    if (!sid) return ZOLT_ER_INVALID_ARGUMENT;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (__IsExceedSession()) return ZOLT_ER_NO_FREE_SESSION;
    *sid = __GetNotYetReturnConnectedSession();
    return 0;
}

int ZOLT_Get_Device_Status(struct ZoltDeviceStatus *out)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    if (!zolt_Running()) return 0;
    bool setting_up = false;
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < lib.gSessionCount; ++sid) {
            const ZoltSessionRecord &s = lib.gSessionInfo[sid];
            // Only sessions with role 1 count. Connecting sessions only mark setup; sessions at
            // ZOLT_STATE_CONNECTED or later are counted.
            if (s.h.role != 1) continue;
            if (s.h.state == ZOLT_STATE_CONNECTING) setting_up = true;
            if (s.h.state < ZOLT_STATE_CONNECTED) continue;
            ++out->sessions;
            if (!s.result_returned) ++out->not_returned;
        }
    }
    // The first match wins: connected sessions 5, setup 4, login state -1 gives -2, login info bit
    // 4 gives 3, device login flag 2, otherwise 1. A stopped library leaves the zeroed struct.
    if (out->sessions > 0)
        out->status = 5;
    else if (setting_up)
        out->status = 4;
    else if (lib.gNBLoginState.load() == -1)
        out->status = -2;
    else if (lib.login.info.load() & 4)
        out->status = 3;
    else if (lib.gbFlagDeviceLogin)
        out->status = 2;
    else
        out->status = 1;
    return 0;
}

void ZOLT_Set_Device_Name(const char *name)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!name) return;
    ZoltSessionGuard g;
    memset(lib.gDeviceName, 0, sizeof lib.gDeviceName);
    // The name is cut to size minus one, and the memset above keeps it zero-terminated.
    strncpy(lib.gDeviceName, name, sizeof lib.gDeviceName - 1);
}

int ZOLT_Send_WakeUp_Internal(const char *uid, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD || !uid || !zolt_Running()) return -1;
    int index = _SearchServerListIndex(uid);
    if (index < 0) return -1;
    uint8_t msg[64];
    int len = zolt2::EncodeWakeUp(msg, sizeof msg, uid);
    if (len <= 0) return -1;
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    int n = zolt_ServerTargets(index, targets, ZOLT_SESSION_SERVERS);
    int r = -1;
    // The wake-up goes to every server target of the uid's list, and only the last send's result
    // is returned. No targets gives -1.
    for (int i = 0; i < n; ++i) r = zolt_SendP2P(msg, len, targets[i].host, targets[i].port);
    return r;
}
