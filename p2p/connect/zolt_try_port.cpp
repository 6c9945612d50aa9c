// The classic library's side of the try-port engine: its traits, Env and
// Ops over the library's sockets, the engine record, and the try-port
// thread, which serves the nodes at the engine's deadlines.

#include "zolt_try_port.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pelk_platform.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_punch.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

using p2ptryport::Sock;

bool envRunning(void *) { return zolt_IsInitialized(); }

uint32_t envRandom(void *) { return (uint32_t)pelk_platform_rand(); }

int opOpen(void *, int, Sock *sock)
{
    const int fd = SetupSocket(0, ZOLT_SOCKET_P2P_KIND);
    if (fd < 0) return p2ptryport::NOT_MADE;
    *sock = fd;
    return p2ptryport::MADE;
}

void opClose(void *, Sock sock)
{
    zolt_PoolRemove((int)sock);
    close((int)sock);
}

void opTtl(void *, Sock sock, int ttl)
{
    if (setsockopt((int)sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        LogFile(0, "  [SetupSocket] Set TTL failed  TTL:%d \n", ttl);
}

// The thread sends these without gSessionLock, so the device's
// session-limit flag stays with the knocks of the P2P socket.
void opKnock(void *, const Sock *from, const sockaddr_in &to, const char uid[p2ptryport::kUidLen],
             const ZoltRandomID &id)
{
    _ZOLT_Send_Knock_WithRandomID(from ? (int)*from : zolt_ClassicLib().gP2PSocket.load(), &to, uid, &id);
}

void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

const p2ptryport::Traits kTraits = {
    p2ptryport::RULE_SCALED_RANDOM_PORT | p2ptryport::RULE_PACE_BY_MODE | p2ptryport::RULE_SWEEP_EMPTY_STEP |
        p2ptryport::RULE_IDENTITY_BY_KIND,
    0,  // the thread runs while nodes are left
};
const p2ptryport::Env kEnv = {envRunning, envRandom};
const p2ptryport::Ops kOps = {opOpen, opClose, opTtl, opKnock, opLog};

ZoltClassicTryPort &D() { return zolt_ClassicLib().tryPort; }

// Waits until `due`, or less when deinitialisation wakes the thread.
void pauseUntil(uint32_t due)
{
    ZoltClassicTryPort &d = D();
    const int32_t ms = (int32_t)(due - pelk_platform_NowMs());
    std::unique_lock<std::mutex> g(d.sleep_lock);
    if (ms > 0) d.sleep_cv.wait_for(g, std::chrono::milliseconds(ms), [&d] { return d.wake; });
}

void *tryPortThread(void *)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    const char *tag = "[_ZOLT_thread_Try_Port]";
    p2ptryport::TryPort &tp = D().tp;
    LogFile(0, "%s try port thread started!\n", tag);
    pthread_mutex_lock(&lib.gTryPortLock);
    // The decision to end and the end share one hold of the lock, so a node
    // added meanwhile finds the thread either running or gone.
    for (;;) {
        const uint32_t due = p2ptryport::update(tp, pelk_platform_NowMs());
        if (due == p2ptryport::kNoDeadline) break;
        pthread_mutex_unlock(&lib.gTryPortLock);
        pauseUntil(due);
        pthread_mutex_lock(&lib.gTryPortLock);
    }
    LogFile(0, "%s try port thread ended! node count =%d, init=%d\n", tag, p2ptryport::node_count(tp),
            (int)lib.gInitState.load());
    p2ptryport::end(tp);
    pthread_mutex_unlock(&lib.gTryPortLock);
    return nullptr;
}

int sidOf(const ZoltSessionRecord *s)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    return lib.gSessionInfo && s >= lib.gSessionInfo && s < lib.gSessionInfo + lib.gSessionNum
               ? (int)(s - lib.gSessionInfo)
               : -1;
}

}  // namespace

ZoltClassicTryPort::ZoltClassicTryPort() { p2ptryport::wire(tp, &kTraits, &kEnv, &kOps, nullptr); }

const p2ptryport::Traits &zolt_ClassicTryPortTraits(void) { return kTraits; }

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, const sockaddr_in *addrs, int count, uint32_t mode,
                    const char *uid)
{
    if (!id) return;
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    const uint32_t side = zolt_ClassicLib().gbDeviceRole ? p2ptryport::SIDE_DEVICE : p2ptryport::SIDE_CLIENT;
    p2ptryport::add(D().tp, pelk_platform_NowMs(), *id, round_limit, side, addrs, count, mode, uid);
}

void zolt_StartTryPortThread(void)
{
    ZoltClassicTryPort &d = D();
    std::lock_guard<std::mutex> start(d.thread_lock);
    {
        ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
        if (p2ptryport::running(d.tp)) return;
    }
    // A thread that ended by itself is joined before the next one starts.
    if (d.thread_started) {
        pelk_platform_WaitForTaskExit(d.thread);
        d.thread_started = false;
    }
    LogFile(0, "Create try port thread\n");
    {
        std::lock_guard<std::mutex> s(d.sleep_lock);
        d.wake = false;
    }
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    // Running before it exists, so that a second punch cannot start a
    // second thread. The guesses pace themselves by their mode.
    p2ptryport::start(d.tp, pelk_platform_NowMs(), 0);
    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, tryPortThread, nullptr, 0);
    if (status != 0) {
        p2ptryport::start_failed(d.tp);
        return;
    }
    d.thread = t;
    d.thread_started = true;
    LogFile(0, "*** Create try port thread OK ***\n");
}

void zolt_TryPortReached(int sid, int sock)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    const Sock k = sock;
    const bool extra = sock >= 0 && sock != zolt_ClassicLib().gP2PSocket.load();
    p2ptryport::reached(D().tp, sid, s->try_port, s->random_id, extra ? &k : nullptr);
}

void zolt_TryPortRelease(ZoltSessionRecord *s)
{
    if (!s) return;
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    p2ptryport::release_session(D().tp, sidOf(s), s->try_port, s->random_id);
}

void zolt_TryPortStop(void)
{
    ZoltClassicTryPort &d = D();
    std::lock_guard<std::mutex> start(d.thread_lock);
    {
        std::lock_guard<std::mutex> s(d.sleep_lock);
        d.wake = true;
    }
    d.sleep_cv.notify_all();
    if (d.thread_started) {
        pelk_platform_WaitForTaskExit(d.thread);
        d.thread_started = false;
    }
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    p2ptryport::discard(d.tp);
}

void zolt_TryPortCloseSockets(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    p2ptryport::close_sockets(D().tp);
}

int zolt_ClassicTryPortNodeCount(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gTryPortLock);
    return p2ptryport::node_count(D().tp);
}
