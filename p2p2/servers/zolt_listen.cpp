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

std::atomic<bool> gListenWaiting{false};
std::atomic<bool> gListenExit{false};

// A waiting listen sleeps until a session connects, the exit is asked or the
// library stops. Its lock is taken inside gSessionLock, never around it.
std::mutex gListenLock;
std::condition_variable gListenCv;
uint64_t gListenWakes = 0;
std::atomic<uint64_t> gListenTimedOut{0};

uint64_t listenWakes()
{
    std::lock_guard<std::mutex> l(gListenLock);
    return gListenWakes;
}

}  // namespace

void zolt_WakeListen(void)
{
    {
        std::lock_guard<std::mutex> l(gListenLock);
        ++gListenWakes;
    }
    gListenCv.notify_all();
}

uint64_t zolt_ListenTimedOutWaits(void) { return gListenTimedOut.load(); }

int ZOLT_Listen(unsigned int timeout_ms)
{
    ZoltWaitingCall call;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    if (gListenWaiting.exchange(true)) return ZOLT_ER_LISTEN_ACTIVE;
    struct Clear {
        ~Clear() { gListenWaiting = false; }
    } clear;
    if (__IsExceedSession()) return ZOLT_ER_NO_FREE_SESSION;
    gListenExit = false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    for (;;) {
        // Taken before looking, so a wake between the look and the wait counts.
        const uint64_t seen = listenWakes();
        int sid = __GetNotYetReturnConnectedSession();
        if (sid >= 0) return sid;
        if (timed_out) return ZOLT_ER_TIMEOUT;
        if (gListenExit) return ZOLT_ER_LISTEN_EXIT;
        if (!zolt_Running()) return ZOLT_ER_TIMEOUT;
        std::unique_lock<std::mutex> l(gListenLock);
        auto moved = [seen] { return gListenWakes != seen; };
        if (timeout_ms == 0) {
            gListenCv.wait(l, moved);
        } else if (!gListenCv.wait_until(l, deadline, moved)) {
            gListenTimedOut.fetch_add(1);
            timed_out = true;  // one more look: a session may have come with the deadline
        }
    }
}

void ZOLT_Listen_Exit(void)
{
    gListenExit = true;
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
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    if (!zolt_Running()) return 0;
    bool setting_up = false;
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < gSessionCount; ++sid) {
            const ZoltSessionRecord &s = gSessionInfo[sid];
            if (s.h.role != 1) continue;
            if (s.h.state == ZOLT_STATE_CONNECTING) setting_up = true;
            if (s.h.state < ZOLT_STATE_CONNECTED) continue;
            ++out->sessions;
            if (!s.result_returned) ++out->not_returned;
        }
    }
    if (out->sessions > 0)
        out->status = 5;
    else if (setting_up)
        out->status = 4;
    else if (gNBLoginState.load() == -1)
        out->status = -2;
    else if (gLoginInfo.load() & 4)
        out->status = 3;
    else if (gbFlagDeviceLogin)
        out->status = 2;
    else
        out->status = 1;
    return 0;
}

void ZOLT_Set_Device_Name(const char *name)
{
    if (!name) return;
    ZoltSessionGuard g;
    memset(gDeviceName, 0, sizeof gDeviceName);
    strncpy(gDeviceName, name, sizeof gDeviceName - 1);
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
    for (int i = 0; i < n; ++i) r = zolt_SendP2P(msg, len, targets[i].host, targets[i].port);
    return r;
}
