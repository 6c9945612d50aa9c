// The client's connect by UID: the entry points (blocking and not), the
// stops, the device-online check and the error report. Each entry prepares
// a record, gives it a fresh random ID and starts its engine; the outcome
// comes from the engine (zolt_connect_driver.cpp).

#include <ctype.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

#include "byte_io.h"
#include "zentoa_p2p.h"
#include "zolt_connect_driver.h"
#include "zolt_nat_type.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

enum { kMonitorPeriod = 10, kCheckPeriod = 10 };

// A blocking connect's wait beyond its engine's bound, which ends a hang only.
const uint32_t kHangMarginMs = 10000;

// The next 16-bit connect serial of `kind`: the first drawn at random,
// then one up.
uint16_t nextSerial(int kind)
{
    std::atomic<uint32_t> &serial = zolt2_Lib().connect.serial[kind];
    uint32_t cur = serial.load();
    for (;;) {
        uint32_t next;
        if (cur == 0) {
            next = pelk_platform_SecureRandom32() % 65535u;
            if (next == 0) next = 1;
        } else {
            next = cur % 65535u + 1u;
        }
        if (serial.compare_exchange_weak(cur, next)) return (uint16_t)next;
    }
}

// A random ID no other record holds: word 0 the serial under the host's
// upper half, word 1 the host's word.
void giveRandomId(ZoltSessionRecord &s, int kind)
{
    Zolt2Library &lib = zolt2_Lib();
    for (int tries = 0; tries < 65535; ++tries) {
        const uint32_t w0 = (uint32_t)lib.gsLocalNetworkInfo.id_high << 16 | nextSerial(kind);
        const ZoltRandomID id = [&] {
            ZoltRandomID r;
            RandomIDValueUpdate(&r, ZOLT_ID_TWO_WORDS, w0, lib.gsLocalNetworkInfo.id_word1);
            return r;
        }();
        if (__Search_SessionByClientRandomID(&id, 3) >= 0 || __Search_PreSessionByClientRandomID(&id) >= 0) continue;
        s.h.random_id = id;
        return;
    }
}

bool uidValid(const char *uid)
{
    if (!uid) return false;
    for (int i = 0; i < ZOLT_UID_LEN; ++i)
        if (!isalnum((unsigned char)uid[i])) return false;
    return true;
}

// The whole connect's bound: the steps' margin and the time-outs set.
uint32_t connectBoundMs()
{
    Zolt2Library &lib = zolt2_Lib();
    return p2pconn::driver_bound_ms(600000, (uint32_t)lib.gnLANConnectionTimeout.load(),
                                    (uint32_t)lib.gnP2PConnectionTimeout.load());
}

bool stopRequested(const ZoltSessionRecord &s)
{
    return s.uses_own_stop ? s.own_stop != 0 : zolt2_Lib().connect.gbStopConnect != 0;
}

// Prepares record sid (UID in it) for a connect and starts its engine:
// 0, or the socket's error (the record is then released).
int startConnect(int sid, const char *uid, int serial_kind, bool parallel)
{
    Zolt2Library &lib = zolt2_Lib();
    RefreshNatStatus();
    {
        ZoltSessionGuard g;
        if (ZoltSessionRecord *s = zolt_Record(sid)) s->connect_nb = 0;
    }
    lib.connect.gbStopConnect = 0;
    zolt_StartMasterResolution();
    const int r = ZOLT_OpenUDP_P2PSocket();
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    if (r < 0) {
        _ReleaseSession(s);
        return r;
    }
    p2pconn::driver_uid(s->h.uid, uid);
    s->h.role = 0;
    UpdateLocalPort();
    giveRandomId(*s, serial_kind);
    s->first_answer = 1;
    zolt_ConnectWire(sid, parallel, connectBoundMs());
    p2pconn::driver_start(lib.connect.driver, sid, pelk_platform_NowMs(), stopRequested(*s));
    return 0;
}

// The outcome taken: success keeps the record (answers its id), failure
// releases it (answers the code).
int finishConnect(int sid, int code)
{
    ZoltSessionGuard g;
    if (!zolt_Record(sid)) return code < 0 ? code : ZOLT_ER_NOT_INITIALIZED;
    p2pconn::driver_finish(zolt2_Lib().connect.driver, sid, pelk_platform_NowMs(), code);
    return code < 0 ? code : sid;
}

// The blocking connect's wait for its outcome, taken as finishConnect
// takes it; a record that went first is not the connect's any more.
int waitAndFinish(int sid)
{
    const p2pconn::Waited w = p2pconn::driver_wait(zolt2_Lib().connect.driver, sid, kHangMarginMs);
    switch (w.end) {
    case p2pconn::WAIT_DECIDED: return finishConnect(sid, w.code);
    case p2pconn::WAIT_ENDED: return finishConnect(sid, ZOLT_ER_NOT_INITIALIZED);
    case p2pconn::WAIT_HUNG: return finishConnect(sid, ZOLT_ER_ALL_ROUTES_FAILED);
    default: return ZOLT_ER_NOT_INITIALIZED;
    }
}

// ---- non-blocking forms

void report(ZoltSessionRecord &s, int state, int code)
{
    s.nb_state = state;
    s.nb_code = code;
    if (s.connect_cb) s.connect_cb(state, code, s.connect_user);
}

int monitorCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    const int sid = (int)(intptr_t)arg;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !s->connect.ops || !SessionTaskHasNode(&s->h.tasks, task)) return 0;
    int code;
    if (s->connect.decided)
        code = s->connect.result;
    else if (expired)
        code = ZOLT_ER_TIMEOUT;
    else
        return 0;
    SessionTaskDeleteNode(&s->h.tasks, task, 1);
    if (code >= 0) {
        finishConnect(sid, code);
        report(*s, 2, 0);
        return 0;
    }
    auto cb = s->connect_cb;
    void *user = s->connect_user;
    finishConnect(sid, code);
    if (cb) cb(-1, code, user);
    return 0;
}

int connectNB(const char *uid, int sid, void (*cb)(int, int, void *), void *user)
{
    Zolt2Library &lib = zolt2_Lib();
    gettimeofday(&lib.connect.gtvConnectStart, nullptr);
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!uidValid(uid)) return ZOLT_ER_UID_INVALID;
    const bool reserved = sid >= 0;
    if (!reserved && (sid = __Get_Free_Session()) < 0) return ZOLT_ER_NO_FREE_SESSION;
    {
        ZoltSessionGuard g;
        ZoltSessionRecord *s = zolt_Record(sid);
        if (!s) return ZOLT_ER_NOT_INITIALIZED;
        if (reserved) s->uses_own_stop = 1;
        s->connect_cb = cb;
        s->connect_user = user;
        report(*s, 0, 0);
    }
    int r;
    if (reserved) {
        OzkLock l(lib.gConnectLock);
        r = startConnect(sid, uid, 1, true);
    } else {
        r = startConnect(sid, uid, 1, false);
    }
    if (r < 0) return r;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    s->connect_nb = 1;
    report(*s, 1, 0);
    PelkTaskEntry *t = lib.gConnectMonitorFails
                           ? nullptr
                           : pelk_TaskMng_Create(kMonitorPeriod, lib.gConnectMonitorLifetimeMs.load(), 0, monitorCB,
                                                 (void *)(intptr_t)sid);
    if (!t) {
        // Without a monitor nobody would take the outcome: the connect
        // ends here and the record goes back.
        _ReleaseSession(s);
        return ZOLT_ER_RESOURCE_FAILED;
    }
    SessionTaskAddNode(&s->h.tasks, ZOLT_TASK_NB_MONITOR, t);
    return sid;
}

// A reserved record (state 1, a client's, no connect yet); -64 means none.
int reservedSid(int sid)
{
    if (sid == -64) return -1;
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || s->h.state != ZOLT_STATE_CONNECTING || s->h.role != 0 || s->connect.ops) return -2;
    return sid;
}

// ---- device-online check

int onlineCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    const int sid = (int)(intptr_t)arg;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !s->connect.ops || !SessionTaskHasNode(&s->h.tasks, task)) return 0;
    const p2pconn::Engine &e = s->connect;
    int result;
    if ((e.decided && e.result >= 0) || (e.pre_done && !e.decided))
        result = 0;
    else if (e.decided)
        result = e.result;
    else if (expired)
        result = ZOLT_ER_TIMEOUT;
    else
        return 0;
    s->online_state = result == 0 ? 2 : 0;
    auto cb = s->online_cb;
    void *user = s->online_user;
    SessionTaskDeleteNode(&s->h.tasks, task, 1);
    _ReleaseSession(s);
    if (cb) cb(result, user, ZOLT_ER_TIMEOUT);
    return 0;
}

// The blocking connect; sid >= 0: a record reserved for it.
int connectBlocking(const char *uid, int sid)
{
    Zolt2Library &lib = zolt2_Lib();
    gettimeofday(&lib.connect.gtvConnectStart, nullptr);
    // Waits for its outcome holding gConnectLock: the stop must not free that
    // lock or the record under it.
    ZoltWaitingCall call;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    const bool reserved = sid >= 0;
    if (!uidValid(uid)) {
        if (reserved) {
            ZoltSessionGuard g;
            if (ZoltSessionRecord *s = zolt_Record(sid)) _ReleaseSession(s);
        }
        return ZOLT_ER_UID_INVALID;
    }
    // Connects on their own records run one at a time.
    if (!reserved) {
        ozk_mutex_lock(&lib.gConnectLock, 1);
        if ((sid = __Get_Free_Session()) < 0) {
            ozk_mutex_unlock(&lib.gConnectLock);
            return ZOLT_ER_NO_FREE_SESSION;
        }
    } else {
        ZoltSessionGuard g;
        if (ZoltSessionRecord *s = zolt_Record(sid)) s->uses_own_stop = 1;
    }
    int r;
    if (reserved) {
        OzkLock l(lib.gConnectLock);
        r = startConnect(sid, uid, 0, true);
    } else {
        r = startConnect(sid, uid, 0, false);
    }
    if (r >= 0) r = waitAndFinish(sid);
    if (!reserved) ozk_mutex_unlock(&lib.gConnectLock);
    return r;
}

// A record named by the caller must be one reserved for a connect: another
// (a connected session, a free slot) is not the caller's to take.
bool notReserved(int sid) { return sid >= 0 && zolt_Running() && reservedSid(sid) == -2; }

}  // namespace

int ZOLT_Connect_UDP(const char *uid, int sid)
{
    if (notReserved(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    return connectBlocking(uid, sid < 0 ? -1 : sid);
}

int ZOLT_Connect_UDPNB(const char *uid, int sid, void (*cb)(int, int, void *), void *user)
{
    if (notReserved(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    return connectNB(uid, sid < 0 ? -1 : sid, cb, user);
}

int ZOLT_Connect_ByUID(const char *uid) { return ZOLT_Connect_UDP(uid, -1); }

int ZOLT_Connect_ByUID_Parallel(const char *uid, int sid)
{
    const int r = reservedSid(sid);
    if (r == -2) return ZOLT_ER_SESSION_ID_INVALID;
    return ZOLT_Connect_UDP(uid, r);
}

int ZOLT_Connect_ByUIDNB(const char *uid, void (*cb)(int, int, void *), void *user)
{
    return ZOLT_Connect_UDPNB(uid, -1, cb, user);
}

int ZOLT_Connect_ByUID_ParallelNB(const char *uid, int sid, void (*cb)(int, int, void *), void *user)
{
    const int r = reservedSid(sid);
    if (r == -2) return ZOLT_ER_SESSION_ID_INVALID;
    return ZOLT_Connect_UDPNB(uid, r, cb, user);
}

int ZOLT_Get_SessionID(void)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    const int sid = __Get_Free_Session();
    return sid < 0 ? ZOLT_ER_NO_FREE_SESSION : sid;
}

void ZOLT_Connect_Stop(void)
{
    Zolt2Connect &c = zolt2_Lib().connect;
    c.gbStopConnect = 1;
    p2pconn::driver_stop_all(c.driver, pelk_platform_NowMs());
}

int ZOLT_Connect_Stop_BySID(int sid)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    s->own_stop = 1;
    p2pconn::driver_stop_own(zolt2_Lib().connect.driver, sid, pelk_platform_NowMs());
    return 0;
}

int ZOLT_Check_Device_On_Line(const char *uid, int timeout_ms, void (*cb)(int, void *, int), void *user)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!uidValid(uid)) return ZOLT_ER_UID_INVALID;
    const int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_ER_NO_FREE_SESSION;
    const int r = startConnect(sid, uid, 2, false);
    if (r < 0) return r;
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_NOT_INITIALIZED;
    s->online_state = 1;
    s->online_cb = cb;
    s->online_user = user;
    PelkTaskEntry *t = pelk_TaskMng_Create(kCheckPeriod, timeout_ms > 0 ? (uint32_t)timeout_ms : 1, 0, onlineCB,
                                           (void *)(intptr_t)sid);
    if (!t) {
        _ReleaseSession(s);
        return ZOLT_ER_NO_MEMORY;
    }
    SessionTaskAddNode(&s->h.tasks, ZOLT_TASK_ONLINE_CHECK, t);
    return 0;
}

int ZOLT_SendErrorCode(int sid, int code, const char *function, const char *detail, int length)
{
    if (code >= 0 || !zolt2_Lib().gbEnableErrorUpload) return 0;
    enum { kHead = 152, kDetailMax = 1248 };
    const size_t n = detail && length > 0 ? (size_t)(length < kDetailMax ? length : kDetailMax) : 0;
    uint8_t msg[ZOLT_HEADER_SIZE + kHead + kDetailMax];
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    uint8_t *p = zolt_BeginMessageV2(msg, sizeof msg, MSG_ERROR_REPORT,
                                     s->h.role == 1 ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT, kHead + n);
    if (!p) return ZOLT_ER_INVALID_ARGUMENT;
    memset(p, 0, kHead);
    memcpy(p, s->h.uid, ZOLT_UID_LEN);
    cms::store_le32(p + 20, (uint32_t)code);
    if (function) strncpy(reinterpret_cast<char *>(p + 24), function, 128);
    if (n) memcpy(p + kHead, detail, n);
    const int len = (int)(ZOLT_HEADER_SIZE + kHead + n);
    if (s->send_path == ZOLT_PATH_TCP_RELAY && s->tcp_relay_conn) {
        char host[64];
        uint16_t port = 0;
        if (zolt_netaddr_get_content(&s->tcp_relay_addr, sizeof host, host, &port, nullptr) == 0)
            zolt_SendMessage(s->tcp_relay_conn, msg, len, host, port);
        return 0;
    }
    ZoltServerTarget t[64];
    const int count = zolt_ServerTargets(_SearchServerListIndex(s->h.uid), t, 64);
    for (int i = 0; i < count; ++i) zolt_SendP2P(msg, len, t[i].host, t[i].port);
    return 0;
}
