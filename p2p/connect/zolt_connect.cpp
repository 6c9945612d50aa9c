// Client connect by UID: reserve a slot, give it an identity, start its
// connect engine, and wait for the outcome the engine signals. The shared
// driver (connect_driver.h) runs the engine on one task-manager entry per
// connect, scheduled at its deadline, takes what the message handlers hand
// it and keeps the wait; this file is its window on the library (the
// classic generation's environment, operations and host).

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_deadline_task.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_dispatch.h"
#include "zolt_endpoints.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_punch.h"
#include "zolt_punch_msg.h"
#include "zolt_random.h"
#include "zolt_relay_msg.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"
#include "zolt_try_port.h"

using p2pconn::Engine;

namespace {

// The engine's context pointer is the session index itself, cast to a pointer; slotOf yields null
// when zolt_SessionAt finds no record for it, and then every op that needs the record returns
// early.
int sidOf(void *ctx) { return (int)(intptr_t)ctx; }
ZoltSessionRecord *slotOf(void *ctx) { return zolt_SessionAt(sidOf(ctx)); }

// ---- what the engine reads of the library (under gSessionLock) ----

void envConfig(void *, p2pconn::Config *c)
{
    // Each call takes a fresh snapshot of the library's settings; of gbServerHello only the low
    // bit reaches the engine.
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    c->lan_timeout = (int32_t)lib.gnLANConnectionTimeout.load();
    c->p2p_timeout = (int32_t)lib.gnP2PConnectionTimeout.load();
    c->connect_option = lib.gsConnectOption.load();
    c->tcp_relay_mode = lib.gbTcpRelayMode.load();
    c->own_nat = lib.gNat.type.load();
    c->p2p_socket = lib.gP2PSocket.load();
    c->secure_mode = lib.gMySecureMode;
    c->tcp_port = lib.gTcpConnectedPort.load();
    c->server_hello = lib.gbServerHello.load() & 1;
}

int envMasters(void *, sockaddr_in *out, int max)
{
    sockaddr_in all[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(all);
    // Copies no more than the caller's max out of the full master snapshot and reports how many it
    // wrote.
    const int n = max < ZOLT_MASTER_ADDRS ? max : ZOLT_MASTER_ADDRS;
    memcpy(out, all, sizeof(sockaddr_in) * (size_t)n);
    return n;
}

int envLists(void *) { return ZOLT_SERVER_LISTS; }
int envList(void *, int index, sockaddr_in *out, int max) { return zolt_ServerListCopy(index, out, max); }
int envDeviceList(void *, const char *uid) { return _SearchServerListIndex(uid); }

bool envListVersion(void *, int index, const sockaddr_in *server, uint8_t *version)
{
    return p2pservers::list_version(zolt_ClassicServers(), index, server, version);
}

uint32_t envConnectingId(void *, const char *uid)
{
    ZoltSessionRecord *s = zolt_SessionAt(__Search_OnConnectSessionByUID(uid));
    return s ? s->random_id.value : 0;
}

bool envUidConnected(void *, const char *uid) { return __Search_SessionByUID(uid) >= 0; }

int envDetectors(void *, sockaddr_in *out, int max)
{
    // A detection failure (a negative count) reads as no detectors.
    const int n = zolt_DetectEndpoints(out, max);
    return n < 0 ? 0 : n;
}

bool envPrivate(void *, const sockaddr_in *a) { return IsPrivateIP(a->sin_addr.s_addr) != 0; }

bool envPath(void *ctx, int kind, int *sock, sockaddr_in *addr)
{
    ZoltSessionRecord *s = slotOf(ctx);
    // A kind outside 0..ZOLT_PATH_COUNT-1, or a vanished slot, leaves sock and addr untouched and
    // answers false.
    if (!s || kind < 0 || kind >= ZOLT_PATH_COUNT) return false;
    *sock = s->path_socket[kind];
    *addr = s->path_addr[kind];
    return true;
}

uint32_t envRandom(void *) { return pelk_platform_SecureRandom32(); }

int envLocal(void *, sockaddr_in out[4])
{
    ZoltLocalNetworkInfo info = zolt_LocalNetwork();
    // Without valid local network information the engine sees no local addresses; otherwise all
    // four entries are copied as they stand.
    if (!info.valid) return 0;
    memcpy(out, info.local, sizeof info.local);
    return 4;
}

void envWan(void *, sockaddr_in out[8], uint32_t params[8])
{
    for (int k = 0; k < ZOLT_WAN_HISTORY; ++k) {
        out[k] = zolt_ClassicLib().gNat.wan[k];
        params[k] = zolt_ClassicLib().gNat.wan_flags[k];
    }
}

// The initialisation is positional: its order must follow the fields of p2pconn::Env, or each
// callback lands in another's place.
const p2pconn::Env kEnv = {envConfig,       envMasters,      envLists,     envList,    envDeviceList, envListVersion,
                           envConnectingId, envUidConnected, envDetectors, envPrivate, envPath,       envRandom,
                           envLocal,        envWan,          nullptr};  // no sleep reports here

// ---- what the engine asks of the library (under gSessionLock) ----

int opSend(void *, int sock, const sockaddr_in *to, uint8_t *msg, int len, int stream)
{
    // Sends from a local copy of the destination, so the engine's const address is never passed on
    // as a writable pointer.
    sockaddr_in dst = *to;
    return zolt_SendMessage(sock, msg, len, &dst, 0, stream);
}

void opSendPredicted(void *, const sockaddr_in *server, uint8_t *msg, int len)
{
    // Always sends on the library's P2P socket, towards the address zolt_PredictedAddr derives
    // from the server; the send result is not reported.
    sockaddr_in to = zolt_PredictedAddr(*server);
    zolt_SendMessage(zolt_ClassicLib().gP2PSocket.load(), msg, len, &to, 0, 0);
}

int opTcpSocket(void *) { return pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0); }

void engineTcpDone(int sid, int fd, int status)
{
    // Hands the TCP completion to the driver as input for session sid, stamped with the current
    // time, where it reaches engine_on_tcp_done.
    p2pconn::driver_record_input<ZoltSessionRecord>(
        zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
        [&](Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_tcp_done(e, now, fd, status); });
}

int tcpDoneCB(int fd, unsigned int, int status, void *arg)
{
    engineTcpDone(zolt_ArgSid(arg), fd, status);
    return 0;
}

int opTcpConnect(void *ctx, int fd, const sockaddr_in *to)
{
    // Finished by the socket manager also when it stands at once: the
    // engine hears of it after it has recorded the socket.
    if (connect(fd, reinterpret_cast<const sockaddr *>(to), sizeof *to) != 0 && errno != EINPROGRESS) return -errno;
    // The socket is registered after an immediate connect as well as on EINPROGRESS, so the
    // completion always arrives through tcpDoneCB; any other connect error returns -errno and
    // registers nothing.
    pelk_SockMng_AddToCBFunc(fd, PELK_SOCK_TCP, PELK_FD_CONNECT, tcpDoneCB, ctx);
    return 0;
}

void opTcpReceive(void *, int fd) { RegisterToTcpHandlerArr(fd); }

// A connection may be in the receive thread's table: closed behind its
// back, the number would stay there and, once the system hands it to a new
// socket, be read and closed in that socket's stead.
void opTcpClose(void *, int fd)
{
    pelk_SockMng_Remove(fd, PELK_FD_REMOVE_ALL);
    UnregisterFromTcpHandlerArr(fd);
}

void opTcpPortFound(void *, uint16_t port)
{
    uint16_t none = 0;
    // Only the first port found is kept: the exchange succeeds only while gTcpConnectedPort is
    // still 0.
    zolt_ClassicLib().gTcpConnectedPort.compare_exchange_strong(none, port);
}

void opLanSearch(void *ctx, uint32_t flag, const sockaddr_in *dst, int delay)
{
    ZoltSessionRecord *s = slotOf(ctx);
    if (!s) return;
    // With a null dst, no peer is passed to connect_search.
    const p2plan::Peer to = zolt_LanPeer(dst);
    p2plan::connect_search(zolt_ClassicLan(), pelk_platform_NowMs(), s->connect.uid, s->connect.id, flag,
                           dst ? &to : nullptr, delay);
}

void opTryPort(void *ctx, const ZoltRandomID &id, uint32_t rounds, const sockaddr_in *addrs, int n, uint32_t mode)
{
    ZoltSessionRecord *s = slotOf(ctx);
    if (!s) return;
    AddTryPortNode(&id, rounds, addrs, n, mode, s->connect.uid);
    zolt_StartTryPortThread();
}

// A try-port socket that carried the handshake stays with the session; the
// session's try-port node is done.
void opTryPortDone(void *ctx, int sock) { zolt_TryPortReached(sidOf(ctx), sock); }

void opLearn(void *ctx, int fact, uint32_t a, uint32_t b, uint32_t c)
{
    const int sid = sidOf(ctx);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    // Each fact the engine learns lands either in the session record or in library-wide state;
    // unknown facts are ignored, and a vanished slot drops them all.
    switch (fact) {
    case p2pconn::FACT_RTT_STAMP: _ResponseTimeTest(sid); break;
    case p2pconn::FACT_RTT_MEASURE: zolt_ClassicMeasureRoundTrip(sid); break;
    case p2pconn::FACT_PEER:
        s->peer_nat_type = (uint8_t)a;
        s->peer_version = b;
        break;
    case p2pconn::FACT_PEER_PROTOCOL: s->peer_protocol_version = (uint8_t)a; break;
    case p2pconn::FACT_PEER_WORD: zolt_ClassicLib().gDeviceSecureMode = (uint16_t)a; break;
    // The security word is stored twice, library-wide and on the slot, and role returns to 0, the
    // value a client slot keeps.
    case p2pconn::FACT_SESSION_WORD:
        zolt_ClassicLib().gDeviceSecureMode = (uint16_t)a;
        s->peer_security_mode = (uint8_t)a;
        s->role = 0;
        break;
    case p2pconn::FACT_PARTIAL: s->partial_allowed = (uint8_t)a; break;
    case p2pconn::FACT_IDENTITY: RandomIDValueUpdate(&s->random_id, c, a, b); break;
    case p2pconn::FACT_STRANGER: zolt_CountDrop(); break;
    default: break;
    }
}

// Turns the slot into a connected client session: copies exactly 20 bytes of UID and terminates
// them, zeroes the send and receive counters of the proof's channel only when that channel is
// below ZOLT_CHANNELS, and sets role 0.
void takeSlot(ZoltSessionRecord &s, const p2pconn::Proof &p, int mode)
{
    s.state = ZOLT_SESSION_CONNECTED;
    s.mode = (uint8_t)mode;
    memcpy(s.uid, p.uid, 20);
    s.uid[20] = '\0';
    if (p.channel < ZOLT_CHANNELS) s.sent_count[p.channel] = s.recv_count[p.channel] = 0;
    s.role = 0;
}

// The slot takes the relay session (when it is still connecting).
void takeRelaySession(int sid, ZoltSessionRecord &s, const p2pconn::Proof &p)
{
    // A slot that is already connected keeps its state, mode and relay session id; the caller
    // still updates the peer details and the send path.
    if (s.state != ZOLT_SESSION_RESERVED) return;
    zolt_ClassicMeasureRoundTrip(sid);
    takeSlot(s, p, ZOLT_MODE_RELAY);
    s.relay_session_id = (uint16_t)p.relay_sid;
}

void opProve(void *ctx, const p2pconn::Proof &p)
{
    const int sid = sidOf(ctx);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    const bool priv = IsPrivateIP(p.src->sin_addr.s_addr) != 0;
    switch (p.kind) {
    case p2pconn::PROOF_KNOCK: {
        // The reserved state is read before takeSlot changes it, so both rtt_when_reserved and the
        // takeover refer to the state the knock arrived in.
        const bool reserved = s->state == ZOLT_SESSION_RESERVED;
        if (p.clear_relay_sid) s->relay_session_id = 0;
        if (!p.rtt_when_reserved || reserved) zolt_ClassicMeasureRoundTrip(sid);
        if (p.always || reserved) {
            const uint8_t mode = s->mode;
            // A private source address makes the session a LAN one; otherwise it keeps the mode it
            // had.
            takeSlot(*s, p, priv ? (uint8_t)ZOLT_MODE_LAN : mode);
            s->peer_protocol_version = p.version;
            s->partial_allowed = (p.flags >> 1) & 1;
        }
        // A private sender sets the LAN path, while a public one updates the remote WAN address
        // instead; both then set the P2P path to the same socket and address.
        if (priv)
            _SetSendPath(ZOLT_PATH_LAN, sid, p.sock, p.src);
        else
            _ZOLT_Update_RemoteWANIP(sid, p.src);
        _SetSendPath(ZOLT_PATH_P2P, sid, p.sock, p.src);
        break;
    }
    case p2pconn::PROOF_LAN: {
        // The round trip is measured from the connect's start, not from a single request.
        s->rtt_ms = pelk_platform_NowMs() - s->connect.start_ms;
        takeSlot(*s, p, priv ? (uint8_t)ZOLT_MODE_LAN : s->mode);
        s->peer_protocol_version = p.version;
        s->partial_allowed = (p.flags >> 1) & 1;
        s->peer_version = p.peer_version;
        s->peer_security_mode = (uint8_t)p.number;
        zolt_ClassicLib().gDeviceSecureMode = p.number;
        _SetSendPath(ZOLT_PATH_LAN, sid, p.sock, p.src);
        break;
    }
    case p2pconn::PROOF_RELAY:
        takeRelaySession(sid, *s, p);
        s->peer_version = p.device_version;
        s->peer_protocol_version = p.device_protocol;
        if (p.has_device_nat) s->peer_nat_type = p.device_nat;
        _ZOLT_Update_RemoteWANIP(sid, p.device);
        s->relay_reliable = 1;
        _SetSendPath(p.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, p.sock, p.src);
        break;
    case p2pconn::PROOF_RELAY_SHORT:
        takeRelaySession(sid, *s, p);
        RandomIDValueUpdate(&s->random_id, 1, 0, 0);
        // Only a peer version above 9 marks the relay reliable: version 10 gives 1, version 9
        // gives 0.
        s->relay_reliable = p.version > 9 ? 1 : 0;
        _SetSendPath(p.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY, sid, p.sock, p.src);
        _ZOLT_Update_RemoteWANIP(sid, p.device);
        break;
    default: break;
    }
}

void opReport(void *ctx, int result, int mode, const sockaddr_in *relay, int stream)
{
    SendConnectResult(sidOf(ctx), result, mode, relay, stream);
}

void opSuccess(void *ctx) { SendConnectSuccess(slotOf(ctx)); }

void opStamp(void *, p2pconn::Stamp *t) { zolt_StampOnce(t); }

void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

void opConsole(void *, const char *fmt, va_list ap) { LogConsoleV(fmt, ap); }

void opLogDrop(void *, const char *fmt, va_list ap) { zolt_LogDropV(fmt, ap); }

// ---- the outcome ----

void opDecided(void *ctx, int) { p2pconn::driver_decided(zolt_ClassicConnect().driver, sidOf(ctx)); }

// Positional like kEnv: the order follows the fields of p2pconn::Ops.
const p2pconn::Ops kOps = {opSend,     opSendPredicted, opTcpSocket, opTcpConnect, opTcpReceive,
                           opTcpClose, opTcpPortFound,  opLanSearch, opTryPort,    opTryPortDone,
                           opLearn,    opProve,         opReport,    opSuccess,    opStamp,
                           opLog,      opDecided,       opConsole,   opLogDrop};

// ---- the task-manager entry of a connect, and the driver's host ----

int connectTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int)
{
    const int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_TaskSession(sid, task);
    // A callback for a slot that is gone, or whose task is no longer the slot's connect_task, does
    // nothing.
    if (!s || s->connect_task != task) return 0;
    p2pconn::driver_settle(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs());
    return 0;
}

// The engine's next run; `who` names the caller in the log of a failure.
bool armConnectTask(int sid, uint32_t due, const char *who)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return false;
    // Arms the slot's connect task for due; a failure is logged under who and reported as false.
    if (pelk_ArmListedDeadline(&s->connect_task, &s->tasks, ZOLT_TASK_CONNECT, connectTaskCB, zolt_SidArg(sid), due))
        return true;
    LogFile(0, "[%s] pelk_TaskMng_Create failed\n", who);
    return false;
}

void hostLock(void *) { pthread_mutex_lock(&zolt_ClassicLib().gSessionLock); }
void hostUnlock(void *) { pthread_mutex_unlock(&zolt_ClassicLib().gSessionLock); }
// Reports no records while the session table is not allocated.
int hostRecords(void *) { return zolt_ClassicLib().gSessionInfo ? zolt_ClassicLib().gSessionNum : 0; }

Engine *hostEngine(void *, int sid)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // Only a slot whose engine has been wired (ops set) counts as having an engine.
    return s && s->connect.ops ? &s->connect : nullptr;
}

// A slot reserved beforehand takes only its own stop.
bool hostOwnStop(void *, int sid)
{
    const ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s && s->parallel;
}

// The arming result is dropped here; armConnectTask has already logged any failure.
void hostArm(void *, int sid, uint32_t due) { armConnectTask(sid, due, "ZOLT_Connect_UDP"); }

void hostRelease(void *, int sid)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    SessionTaskCleanAllNodes(&s->tasks);
    // Clearing connect_task makes any callback still queued for the old task return without
    // settling.
    s->connect_task = nullptr;
    _ReleaseSession(s);
}

// The library's end answers every waiting connect through its engine.
bool hostRunning(void *) { return true; }

void *hostRecord(void *, int sid) { return zolt_SessionAt(sid); }

// Positional like kEnv and kOps; kHost carries both of those tables to the driver.
const p2pconn::Host kHost = {hostLock,    hostUnlock,  hostRecords, hostEngine,         hostOwnStop, hostArm,
                             hostRelease, hostRunning, hostRecord,  zolt_ClassicTraits, &kEnv,       &kOps};

// A wait's bound beyond the engine's own, which ends a hang only.
const uint32_t kHangMarginMs = 10000;

void releaseSlot(int sid)
{
    // Takes gSessionLock itself; a slot that is already gone is left alone.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) _ReleaseSession(s);
}

// Waits for the outcome of the connect on `sid`; the engine's own bound
// ends it, this wait's bound only ends a hang. `gone`: the slot went first.
int waitOutcome(int sid, bool *gone)
{
    const p2pconn::Waited w = p2pconn::driver_wait(zolt_ClassicConnect().driver, sid, kHangMarginMs);
    *gone = w.end == p2pconn::WAIT_GONE;
    // WAIT_DECIDED passes the engine's code through; a hang becomes ZOLT_ER_CONNECT_FAILED, and a
    // gone slot or any other end becomes ZOLT_ER_NOT_INITIALIZED.
    switch (w.end) {
    case p2pconn::WAIT_DECIDED: return w.code;
    case p2pconn::WAIT_HUNG:
        LogFile(0, "[ZOLT_Connect_UDP] connect ran past its bound of %u ms\n", w.bound_ms);
        return ZOLT_ER_CONNECT_FAILED;
    default: return ZOLT_ER_NOT_INITIALIZED;
    }
}

void finish(int sid, int r) { p2pconn::driver_finish(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(), r); }

}  // namespace

uint32_t zolt_ServerStepMs(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    const uint32_t kStepMs = 60000;
    // An override applies only when it is nonzero and below 60000: 5000 gives 5000, while 0 or
    // 90000 gives 60000.
    return lib.gServerStepOverrideMs && lib.gServerStepOverrideMs < kStepMs ? lib.gServerStepOverrideMs : kStepMs;
}

uint32_t zolt_ConnectBoundMs(uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms)
{
    // Every server step has a lifetime of its own; this margin covers them
    // all (query, hello, pre-check, punching, relay) with room to spare.
    return p2pconn::driver_bound_ms(120000, lan_timeout_ms, p2p_timeout_ms);
}

p2pconn::Arrival zolt_Arrival(const ZoltMessage &m, const ZoltSessionRecord &s)
{
    p2pconn::Arrival a{};
    a.src = m.src;
    a.sock = m.sock;
    a.stream = m.stream;
    a.version = m.h.version;
    a.flags = m.h.flags;
    a.number = m.h.number;
    // flag_word is read little-endian from bytes 10 and 11 of the raw message, apart from the
    // parsed header.
    a.flag_word = cms::load_le16(m.msg + 10);
    a.channel = m.h.channel;
    // The slot's state is captured at arrival, so the engine judges the message by the state it
    // met.
    a.slot_state = s.state;
    return a;
}

ZoltClassicConnect &zolt_ClassicConnect(void) { return zolt_ClassicLib().connect; }

// The driver is built on kHost, so every connect goes through the callbacks above.
ZoltClassicConnect::ZoltClassicConnect() : driver(&kHost, nullptr, false) {}

int _IsStopSearchDevice(const ZoltSessionRecord *s)
{
    if (!s) return 0;
    // A parallel slot answers only its own stop_by_sid, and any other slot answers the global
    // gbStopConnect; either stop gives 2, no stop gives 0.
    if (s->parallel) return s->stop_by_sid == 1 ? 2 : 0;
    return zolt_ClassicConnect().gbStopConnect.load() ? 2 : 0;
}

int ZOLT_Connect_UDP(const char *uid, int sid)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltClassicConnect &cc = zolt_ClassicConnect();
    // start_ms is set before any check, so even a refused call overwrites it.
    cc.start_ms = pelk_platform_NowMs();
    LogFile(0, "[ZOLT_Connect] ========== ZOLT_Connect Called [-] ========== UID[%.20s] SID[%d] ==========\n",
            uid ? uid : "", sid);
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    // Exactly 20 letters or digits.
    if (!zolt_IsUidValid(uid) || strnlen(uid, 21) != 20) return ZOLT_ER_UID_INVALID;

    // A negative sid reserves a free slot here and holds gConnectLock until the call returns, so
    // such connects run one at a time. A parallel call brings its own reserved slot and takes
    // gConnectLock only around the setup below.
    const bool parallel = sid >= 0;
    if (!parallel) {
        pthread_mutex_lock(&lib.gConnectLock);
        LogFile(0, "__Get_Free_Session start\n");
        sid = __Get_Free_Session();
        LogFile(0, "__Get_Free_Session UID[%.20s] SID[%d]\n", uid, sid);
        if (sid < 0) {
            pthread_mutex_unlock(&lib.gConnectLock);
            return ZOLT_ER_NO_FREE_SESSION;
        }
    }
    ZoltTimeStamp started{0, 0};
    // The start stamp is taken before the session lock and is stored as connect_start once the
    // engine is wired.
    zolt_StampOnce(&started);
    {
        ZoltLockGuard g(lib.gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) {
            // Only the serial path holds gConnectLock at this point.
            if (!parallel) pthread_mutex_unlock(&lib.gConnectLock);
            return ZOLT_ER_NOT_INITIALIZED;
        }
        s->parallel = parallel ? 1 : 0;
        p2pconn::driver_uid(s->uid, uid);
    }
    LogFile(0, "[ZOLT_Connect] Search on LAN started\n");

    if (parallel) pthread_mutex_lock(&lib.gConnectLock);
    RefreshNatStatus();
    // Clears any earlier global stop, so a serial connect sees only a ZOLT_Connect_Stop that comes
    // from here on at the start check below.
    cc.gbStopConnect = 0;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) {
        // Both paths hold gConnectLock here, so both unlock it after releasing the slot.
        releaseSlot(sid);
        LogFile(0, "[ZOLT_Connect] ZOLT_OpenUDP_P2PSocket failed\n");
        pthread_mutex_unlock(&lib.gConnectLock);
        return r;
    }
    // A nonzero gConnectBoundOverrideMs replaces the computed bound.
    const uint32_t bound = lib.gConnectBoundOverrideMs ? lib.gConnectBoundOverrideMs
                                                       : zolt_ConnectBoundMs(lib.gnLANConnectionTimeout.load(),
                                                                             lib.gnP2PConnectionTimeout.load());
    {
        uint16_t g16 = GenShortRandomID();
        // The first connect takes a random 16-bit value and later ones the previous value plus
        // one; a counter of zero draws a fresh value.
        cc.snClientRandomID = cc.snClientRandomID == 0 ? g16 : cc.snClientRandomID + 1;
        uint32_t head = 0, pmac = 0;
        zolt_LocalIdentityWords(&head, &pmac);
        // The identity's high half is head and its low half the counter: head 3 with counter 5
        // gives 3*65536+5 = 196613.
        uint32_t random_id = head * 65536u + cc.snClientRandomID;
        ZoltLockGuard g(lib.gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        // If the slot vanished after it was reserved, no engine is wired or started.
        if (s) {
            RandomIDValueUpdate(&s->random_id, 0, random_id, pmac);
            LogFile(0, "UID[%s] SID[%d] ClientRandomID[%u] PartialMACAddr[%u]\n", s->uid, sid, random_id, pmac);
            Engine &e = s->connect;
            p2pconn::driver_wire(cc.driver, sid, e, s->uid, s->random_id, parallel, bound);
            e.step = zolt_ServerStepMs();
            e.times.connect_start = {started.sec, started.usec};
            // The hook runs under gSessionLock, after wiring and before the start.
            if (lib.gConnectWiredHook) lib.gConnectWiredHook(sid);
            // A stop that came before the connect began ends it at once.
            p2pconn::driver_start(cc.driver, sid, pelk_platform_NowMs(), _IsStopSearchDevice(s) != 0);
        }
    }
    // Releasing gConnectLock before the wait lets other parallel connects set up while this one
    // waits.
    if (parallel) pthread_mutex_unlock(&lib.gConnectLock);

    bool gone = false;
    r = waitOutcome(sid, &gone);
    // The time report is written only while the slot still exists.
    if (!gone) {
        ZoltLockGuard g(lib.gSessionLock);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            zolt_StampOnce(&s->connect.times.connect_end);
            GenerateConnectTimeConsumptionReport(s->uid, &s->connect.times);
        }
    }
    // A failed connect is finished while a serial call still holds gConnectLock, and a successful
    // one after the lock is released; a gone slot is not finished at all.
    if (r < 0 && !gone) finish(sid, r);
    if (!parallel) pthread_mutex_unlock(&lib.gConnectLock);
    if (r >= 0) {
        finish(sid, r);
        ZoltLockGuard g(lib.gSessionLock);
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) {
            if (s->connect.eTCPConnectState == TCP_RELAY_CONN_SUCCESS)
                LogFile(0, "  [ZOLT_Connect_UDP] TCP relay success!\n");
            else if (s->connect.udp_relay_state == RLY_CONNECTED)
                LogFile(0, "  [ZOLT_Connect_UDP] UDP relay success!\n");
        }
        // Success returns the session index, not the engine's code.
        r = sid;
    }
    LogFile(0, "  [ZOLT_Connect_UDP] return value %d\n", r);
    return r;
}

// Reserves a slot without connecting, for a later ZOLT_Connect_ByUID_Parallel on it.
int ZOLT_Get_SessionID(void)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_LOG_ERR(ZOLT_ER_NO_FREE_SESSION);
    return sid;
}

int ZOLT_Connect_ByUID(const char *uid)
{
    // sid -1 takes the serial path, which reserves its own slot.
    int r = ZOLT_Connect_UDP(uid, -1);
    LogFile(0, "ZOLT_Connect_ByUID[%d]...\n", r);
    if (r < 0) ZOLT_LOG_ERR(r);
    return r;
}

int ZOLT_Connect_ByUID_Parallel(const char *uid, int sid)
{
    LogFile(0, "ZOLT_Connect_ByUID_Parallel SID[%d]\n", sid);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        // Only a slot reserved by ZOLT_Get_SessionID and not yet in use: a
        // device-side slot or one with a connect running is refused.
        if (!s || s->state != ZOLT_SESSION_RESERVED || s->role != 0 || s->connect.bFlagOnConnect != 0)
            return ZOLT_LOG_ERR(ZOLT_ER_SESSION_ID_INVALID);
        // Claims the slot so a second parallel call on it is refused.
        s->connect.bFlagOnConnect = 1;
    }
    int r = ZOLT_Connect_UDP(uid, sid);
    if (r < 0) {
        // Failures before the connect began leave the slot reserved as it was.
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->state == ZOLT_SESSION_RESERVED && (r == ZOLT_ER_UID_INVALID || r == ZOLT_ER_NOT_INITIALIZED))
            s->connect.bFlagOnConnect = 0;
        ZOLT_LOG_ERR(r);
    }
    return r;
}

void ZOLT_Connect_Stop(void)
{
    ZoltClassicConnect &cc = zolt_ClassicConnect();
    // The flag is set before the driver stops every connect, so a connect whose setup has passed
    // the clear sees it at its start check; parallel slots take only their own stop (hostOwnStop).
    cc.gbStopConnect = 1;
    p2pconn::driver_stop_all(cc.driver, pelk_platform_NowMs());
}

int ZOLT_Connect_Stop_BySID(int sid)
{
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) {
        LogFile(0, "[ZOLT_Connect_Stop_BySID] Session ID invalid\n");
        return ZOLT_ER_SESSION_ID_INVALID;
    }
    LogFile(0, "[ZOLT_Connect_Stop_BySID] Session bFlag[%d]\n", s->state);
    // stop_by_sid is set on any slot, but _IsStopSearchDevice reads it only for a parallel one;
    // the driver then stops this session's connect.
    s->stop_by_sid = 1;
    p2pconn::driver_stop_own(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs());
    return 0;
}

int CheckTCPConnectState(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    int T = s->connect.eTCPConnectState;
    // Either TCP timeout reads as a failed connect and a TCP relay success as 6; otherwise the
    // result is ZOLT_ER_NO_TCP_SUPPORT or 0.
    if (T == TCP_RELAY_REQUEST_TIMEOUT || T == TCP_SESSION_INFO_TIMEOUT) return ZOLT_ER_CONNECT_FAILED;
    if (T == TCP_RELAY_CONN_SUCCESS) return 6;
    return s->connect.no_tcp_support ? ZOLT_ER_NO_TCP_SUPPORT : 0;
}

void _DetectNetworkStart(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    Engine &e = s->connect;
    // A slot used only for detection gets its engine wired here, with a bound of 0.
    if (!e.ops) p2pconn::driver_wire(zolt_ClassicConnect().driver, sid, e, s->uid, s->random_id, s->parallel != 0, 0);
    const uint32_t now = pelk_platform_NowMs();
    p2pconn::engine_start_detection(e, now);
    // Run by the task manager, not by the caller.
    armConnectTask(sid, p2pconn::engine_deadline(e), "_DetectNetworkStart");
}

void CloseAllDetectNetworkSocket(ZoltSessionRecord *s)
{
    if (!s) return;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (s->connect.ops) p2pconn::engine_close_detection(s->connect);
    // Every detect socket number is reset to -1, even when the engine was never wired.
    for (int32_t &fd : s->connect.detect_sockets) fd = -1;
}

void nuvexTestDetectNetwork(void)
{
    int sid = __Get_Free_Session();
    if (sid < 0) return;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        // bFlagOnConnect marks the slot as in use, as a parallel claim does.
        if (ZoltSessionRecord *s = zolt_SessionAt(sid)) s->connect.bFlagOnConnect = 1;
    }
    // The socket task manager is set up before the detection, whose steps run as task-manager
    // entries.
    pelk_SockTaskMng_Init();
    _DetectNetworkStart(sid);
    // Never returns; the detection runs on other threads. Only a signal
    // wakes this one, and it waits again.
    for (;;) pause();
}

// Does nothing and always reports 0.
int _ZOLT_Send_WakeUp(void) { return 0; }
