// Device login: the classic library's side of the login engine (its
// traits, Env and Ops, the one engine record and the task that runs its
// schedule), the steps of a login in the order the engine gives (finding
// the masters and the device's server group over UDP, else over TCP, the
// server check), the login answers and the diagnostic ping. With master
// host "127.0.0.1" or "0.0.0.0" the device works on the local network only.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "kestrix.h"
#include "login_engine.h"
#include "pelk_deadline_task.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_device_login.h"
#include "zolt_endpoints.h"
#include "zolt_events.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_punch.h"
#include "zolt_server_msg.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_sockets.h"
#include "zolt_state.h"

namespace {

// kMasterWaitSteps times kMasterWaitStepMs bounds waitMastersKnown at 300 × 200 = 60000 ms;
// kReachStepMs is the 100 ms slice of both the probe poll and the reachability wait.
enum {
    kMasterWaitSteps = 300,
    kMasterWaitStepMs = 200,
    kReachStepMs = 100,
};

// Work the login schedule hands to a thread of its own: it must not wait
// for the network while it holds gSessionLock.
enum { kJobRequery = 1, kJobRelay = 2 };

// Either of the first two master hosts being one of these makes ZOLT_Device_Login return 0 once
// its sockets are open, without contacting any server.
bool localOnlyHost(const char *h) { return strcmp(h, "127.0.0.1") == 0 || strcmp(h, "0.0.0.0") == 0; }

// Passes the code to LogError under this function's name and the current line, and returns what
// LogError returns.
int fail(int code) { return LogError(1, "ZOLT_Device_Login", __LINE__, code); }

bool ownUid(const char *uid)
{
    // A device that has not logged in has an empty UID, so before a login no answer is taken as
    // its own; 20 bytes are compared, the same length ZOLT_Device_Login copies.
    return zolt_ClassicLib().gMyUID[0] != '\0' && memcmp(uid, zolt_ClassicLib().gMyUID, 20) == 0;
}

// A device record as a fresh login has it.
void resetDeviceRecord()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // The record is rebuilt from scratch and then given the device's 20-byte UID, terminated at
    // index 20, and role 1, the same value ZOLT_Device_Login puts in gbDeviceRole.
    InitSessionInfo(&lib.gDeviceSessionInfo);
    memcpy(lib.gDeviceSessionInfo.uid, lib.gMyUID, 20);
    lib.gDeviceSessionInfo.uid[20] = '\0';
    lib.gDeviceSessionInfo.role = 1;
}

bool anySessionBusy()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // A null session table counts as no session; a reserved session counts as busy just as a
    // connected one does.
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i)
        if (lib.gSessionInfo[i].state == ZOLT_SESSION_RESERVED || lib.gSessionInfo[i].state == ZOLT_SESSION_CONNECTED)
            return true;
    return false;
}

int ownList()
{
    uint16_t ids[3];
    // -1 when the UID yields no list ids; otherwise the index __Search_VPGServerList gives, which
    // takeList treats as absent when negative.
    if (!zolt_DeviceListIds(zolt_ClassicLib().gMyUID, ids)) return -1;
    return __Search_VPGServerList(ids);
}

}  // namespace

bool zolt_IsLoginServer(const sockaddr_in *a) { return zolt_IsServerOf(zolt_ClassicLib().gMyUID, a); }

namespace {

void *maintenanceThread(void *arg)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    zolt_ThreadCountAdd(1);
    // The job bits come in the pointer argument; when both are set only the requery runs.
    const int jobs = (int)(intptr_t)arg;
    if (zolt_IsInitialized() && (jobs & kJobRequery)) {
        resetDeviceRecord();
        bool ok = true;
        // In TCP mode the relay is dropped and the masters are reached over TCP first, and the
        // list is queried only when that connection succeeds.
        if (lib.gbFlagUseTcpSocket.load()) {
            zolt_CloseRelayTcp();
            ok = ZOLT_TcpConnectToMaster(&lib.gDeviceSessionInfo) == 1;
        }
        if (ok && ZOLT_Query_VPGServerList(&lib.gDeviceSessionInfo) < 0)
            LogFile(0, "  [SendDeviceLoginCB] ZOLT_Query_VPGServerList error!\n");
        CloseAllTcpMasterSocket(&lib.gDeviceSessionInfo);
        // A requery in TCP mode ends by reconnecting the relay unless it is already up (status 1).
        if (lib.gbFlagUseTcpSocket.load() && lib.geTcpConnectedServerStatus.load() != 1)
            ZOLT_TCPConnectToServer(&lib.gDeviceSessionInfo);
    } else if (zolt_IsInitialized() && (jobs & kJobRelay)) {
        resetDeviceRecord();
        zolt_CloseRelayTcp();
        if (ZOLT_TCPConnectToServer(&lib.gDeviceSessionInfo) == 1) {
            ZoltLockGuard g(lib.gSessionLock);
            zolt_ClassicLogin().tcp_connected_s = 0;
        }
    }
    // Cleared last, so startMaintenance refuses new work until this thread's job is done.
    lib.gMaintRunning = false;
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

void startMaintenance(int jobs)
{
    bool idle = false;
    // At most one maintenance thread runs at a time: a request made while one is running is
    // dropped, not queued.
    if (!zolt_ClassicLib().gMaintRunning.compare_exchange_strong(idle, true)) return;
    int status = 0;
    pelk_platform_CreateTask(&status, maintenanceThread, reinterpret_cast<void *>((intptr_t)jobs), 1);
    // Only a thread that was never created clears the flag here; a started thread clears it itself
    // when done.
    if (status == -1) zolt_ClassicLib().gMaintRunning = false;
}

sockaddr_in sockaddrOf(const p2pservers::Addr &a)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    // port_n is copied without conversion, so it is already in network byte order.
    s.sin_port = a.port_n;
    uint32_t ip = 0;
    p2pservers::v4Of(a, &ip);
    s.sin_addr.s_addr = ip;
    return s;
}

// ---- the login engine's window on the library (under gSessionLock) ----

uint32_t envSecond(void *) { return 1000; }
bool envFixedPort(void *) { return zolt_ClassicLib().gbFixedPort != 0; }
bool envTcpMode(void *) { return zolt_ClassicLib().gbFlagUseTcpSocket.load() != 0; }
bool envRelayUp(void *) { return zolt_ClassicLib().geTcpConnectedServerStatus.load() == 1; }
bool envBusy(void *) { return anySessionBusy(); }

// Gives -2 when the device is unknown, -1 when its group has no list, otherwise the number of
// usable servers written to out, at most the smaller of max and ZOLT_LIST_MAX_SERVERS.
int envOwnServers(void *, p2pservers::Addr *out, int max)
{
    if (__Search_DeviceInfo(zolt_ClassicLib().gMyUID) < 0) return -2;
    const int list = ownList();
    if (list < 0) return -1;
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    const int n = zolt_ServerListUsable(list, servers, max < ZOLT_LIST_MAX_SERVERS ? max : ZOLT_LIST_MAX_SERVERS);
    for (int i = 0; i < n; ++i) out[i] = p2pservers::v4(servers[i].sin_addr.s_addr, servers[i].sin_port);
    return n;
}

bool envForce(void *) { return zolt_ClassicServers().force.load() != 0; }

// Positional initialiser: the order of these functions must match the field order of
// p2plogin::Env.
const p2plogin::Env kEnv = {envSecond, envFixedPort, envTcpMode, envRelayUp, envBusy, envOwnServers, envForce};

bool opArm(void *, uint32_t now);

void opSendLogin(void *, const p2pservers::Addr *to)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // A null target means the relay: the login goes over the relay TCP stream (stream 1) rather
    // than the UDP P2P socket.
    if (!to) {
        // A failed send drops the relay connection; the next run reconnects.
        const int relay = lib.gRelayTcpSocket.load();
        if (_ZOLT_SendDeviceLogin1(relay, &lib.gTcpRelayServerAddr, 1) <= 0 && relay >= 0)
            UnregisterFromTcpHandlerArr(relay);
        return;
    }
    const sockaddr_in a = sockaddrOf(*to);
    _ZOLT_SendDeviceLogin1(lib.gP2PSocket.load(), &a, 0);
}

void opSendKeepNat(void *, const p2pservers::Addr &to)
{
    // Raw: no header, no scrambling.
    const sockaddr_in a = sockaddrOf(to);
    // Sent straight on the P2P socket with sendto, bypassing zolt_SendMessage, and its result is
    // ignored.
    sendto(zolt_ClassicLib().gP2PSocket.load(), kZoltKeepNat, sizeof kZoltKeepNat, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

bool opMovePort(void *)
{
    if (zolt_MoveP2PSocket() != 0) return false;
    // Runs only after a successful move, so the WAN addresses learned for the previous socket are
    // forgotten.
    zolt_NatForget(p2pnat::FORGET_WAN);
    return true;
}

void opRequery(void *)
{
    // Set before the thread starts so that envForce already reports it to the engine;
    // zolt_DeviceLoginReset clears it.
    zolt_ClassicServers().force = 1;
    startMaintenance(kJobRequery);
}

void opRelay(void *) { startMaintenance(kJobRelay); }

void opInfo(void *, uint32_t info)
{
    if (ZoltLoginInfoCallback cb = zolt_ClassicLib().gLoginInfoCB) cb(info);
}

void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

// Positional as well; the two null slots are operations this library does not supply to the
// engine.
const p2plogin::Ops kOps = {opArm,   opSendLogin, opSendKeepNat, opMovePort, opRequery,
                            nullptr, opRelay,     opInfo,        nullptr,    opLog};

p2plogin::Traits classicTraits()
{
    p2plogin::Traits t{};
    // The rules switch on the engine's behaviours for this library; the default-initialised Traits
    // leaves every other field zero.
    t.rules = p2plogin::RULE_OWN_PORT_COUNT | p2plogin::RULE_SLOW_ONLY_ANSWERED | p2plogin::RULE_REQUERY_RUNS |
              p2plogin::RULE_RELAY_UPKEEP | p2plogin::RULE_KEEP_NAT_AT_ONCE | p2plogin::RULE_SERIAL_FROM_ONE |
              p2plogin::RULE_TELL_LOSS_ALWAYS;
    return t;
}

// ---- the task that runs the schedule at its deadlines (under gSessionLock) ----

}  // namespace

int zolt_ClassicLoginTaskRun(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    // The Owns check ignores a run of an entry the record no longer holds; the deadline that
    // update returns re-arms the task for the next run.
    if (lib.gLoginTask.Owns(task)) lib.gLoginTask.Arm(p2plogin::update(zolt_ClassicLogin(), pelk_platform_NowMs()));
    return 0;
}

namespace {

bool opArm(void *, uint32_t now)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Arms the login task at the engine's deadline from now and reports whether Arm succeeded.
    return zolt_ClassicLib().gLoginTask.Arm(p2plogin::deadline(zolt_ClassicLogin(), now));
}

}  // namespace

const p2plogin::Traits &zolt_ClassicLoginTraits(void)
{
    // Built once, on first use.
    static const p2plogin::Traits traits = classicTraits();
    return traits;
}

p2plogin::Login &zolt_ClassicLogin(void) { return zolt_ClassicLib().login; }

void zolt_ClassicLoginWire(p2plogin::Login &login)
{
    // The context pointer is null, which is why every Env and Ops function ignores its void *
    // argument.
    p2plogin::wire(login, &zolt_ClassicLoginTraits(), &kEnv, &kOps, nullptr);
}

namespace {

// ---- reachability of the network (a login whose masters did not answer) ----

struct ReachJob {
    int index;
    sockaddr_in server;
};

void *reachThread(void *arg)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    zolt_ThreadCountAdd(1);
    ReachJob *job = static_cast<ReachJob *>(arg);
    // Probes reachability with a TCP connect to one detection server; the job is owned by this
    // thread and deleted at its end.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogFile(0, "[DetectNetworkReachable] open socket error!\n");
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Non-blocking connect: success is either immediate or, after EINPROGRESS, a writable
        // socket whose SO_ERROR is 0.
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&job->server), sizeof job->server) == 0;
        // Waits in slices so that a deinitialisation ends the wait; the
        // detection time-out bounds it.
        const uint32_t start = pelk_platform_NowMs();
        while (!ok && errno == EINPROGRESS && zolt_IsInitialized() && !lib.gbThreadExit.load() &&
               pelk_platform_NowMs() - start < lib.gnDetectNetworkTimeout.load()) {
            pollfd p = {fd, POLLOUT, 0};
            // A timed-out slice repeats the loop, which checks the exit conditions again before
            // the next poll.
            if (poll(&p, 1, kReachStepMs) <= 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
            if (!ok) errno = err;
            break;
        }
        if (ok) {
            LogFile(0, "@[DetectNetworkReachable] index[%d] connect OK port[%d], skt[%d]!\n", job->index,
                    ntohs(job->server.sin_port), fd);
            ZoltLockGuard g(lib.gMasterStatusLock);
            // Only the first probe that connects while the address is unset (port 0) records it;
            // the TCP port is replaced by the local UDP port, the one the login messages carry.
            if (lib.gLocalAddr.sin_port == 0) {
                sockaddr_in me;
                socklen_t len = sizeof me;
                if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
                    me.sin_port = htons(lib.gLocalUdpPort.load());
                    lib.gLocalAddr = me;
                    char ip[17];
                    pelk_Net_AddrText(&me, ip);
                    LogFile(0, "  [_ZOLT_thread_DetectNetworkReachable] connect OK!, MyIP[%s:%d] Len[%d]\n", ip,
                            ntohs(me.sin_port), (int)len);
                }
            }
            lib.gbNetworkReachable = 1;
        }
        close(fd);
    }
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        // Never taken below zero; the pulse wakes waitReachable, which checks the flag and the
        // count again.
        if (lib.gnDetectCount > 0) --lib.gnDetectCount;
    }
    zolt_ServerEventPulse();
    delete job;
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

// Step 10 of a login: waits until a detection server answers (masters then
// resolved), no detection thread is left, or the library stops.
int waitReachable()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    bool running;
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        running = lib.gnDetectCount > 0;
    }
    // Probes are started only when none is running, so a second call waits on the probes already
    // out.
    if (!running) {
        lib.gbNetworkReachable = 0;
        sockaddr_in servers[ZOLT_DETECT_SERVERS];
        int n = zolt_DetectEndpoints(servers, ZOLT_DETECT_SERVERS);
        for (int i = 0; i < n; ++i) {
            ReachJob *job = new ReachJob{i, servers[i]};
            {
                ZoltLockGuard g(lib.gMasterStatusLock);
                // Counted before the thread is created so that a probe that finishes at once
                // cannot bring the count to 0 ahead of the ones still being started.
                ++lib.gnDetectCount;
            }
            int status = 0;
            pelk_platform_CreateTask(&status, reachThread, job, 1);
            // Probes already started keep running and count themselves down after this return.
            if (status == -1) {
                LogFile(0,
                        "[DetectNetworkReachable] Error: _ZOLT_thread_DetectNetworkReachable thread create failed!\n");
                delete job;
                ZoltLockGuard g(lib.gMasterStatusLock);
                --lib.gnDetectCount;
                return ZOLT_ER_NETWORK_UNREACHABLE;
            }
        }
    }
    for (;;) {
        // The generation is read before the checks, so a pulse that comes between a check and the
        // wait ends the wait at once instead of being missed.
        uint64_t seen = zolt_ServerEventGen();
        if (lib.gbNetworkReachable) {
            bool known;
            {
                ZoltLockGuard g(lib.gMasterStatusLock);
                known = lib.gbMasterChecked != 0;
            }
            // The masters are resolved here only when the master check has not already done it.
            if (!known && _ZOLT_UpdateMasterIP(lib.gMasterHost[0], lib.gMasterHost[1], lib.gMasterHost[2],
                                               lib.gMasterHost[3], nullptr, lib.gbMasterAutoAppend) != 0) {
                CloseAllTcpMasterSocket(&lib.gDeviceSessionInfo);
                return ZOLT_ER_MASTER_UNRESOLVED;
            }
            return 0;
        }
        {
            ZoltLockGuard g(lib.gMasterStatusLock);
            if (lib.gnDetectCount == 0) return ZOLT_ER_NETWORK_UNREACHABLE;
        }
        if (!zolt_IsInitialized()) return ZOLT_ER_NETWORK_UNREACHABLE;
        zolt_ServerEventWait(seen, kReachStepMs);
    }
}

// Ends a failed login (from step 4 on): the login may be called again.
int loginFailed(int code)
{
    // Clearing the flag lets ZOLT_Device_Login be called again.
    zolt_ClassicLib().gbDeviceLogin = 0;
    return fail(code);
}

// After the older initialisation the master-query thread resolves the
// masters: wait for it, woken by its pulse or by a deinitialisation.
void waitMastersKnown()
{
    // The wait ends when the masters are checked, the library is deinitialised, or 60000 ms pass.
    const uint32_t deadline = pelk_platform_NowMs() + (uint32_t)kMasterWaitSteps * kMasterWaitStepMs;
    zolt_ServerEventWaitUntil(deadline, [] {
        ZoltLockGuard g(zolt_ClassicLib().gMasterStatusLock);
        return zolt_ClassicLib().gbMasterChecked || !zolt_IsInitialized();
    });
}

int resolveHosts()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    return _ZOLT_UpdateMasterIP(lib.gMasterHost[0], lib.gMasterHost[1], lib.gMasterHost[2], lib.gMasterHost[3], nullptr,
                                lib.gbMasterAutoAppend);
}

// The group's list is known: the masters' connections go, and the
// diagnostic endpoint hears which group it is.
int takeList()
{
    // The masters' TCP connections are closed before the list is read, whether or not the list is
    // found.
    CloseAllTcpMasterSocket(&zolt_ClassicLib().gDeviceSessionInfo);
    const int list = ownList();
    if (list < 0) {
        LogFile(0, "@ __Search_VPGServerList < 0, i[%d]\n", list);
        return ZOLT_ER_NO_SERVER_LIST;
    }
    // The group's index goes to the diagnostic endpoint; a failed login sends -1 instead.
    _ZOLT_SendQuryDevice_Test(zolt_ClassicLib().gMyUID, list);
    return 0;
}

int startTasks()
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // A false from p2plogin::start becomes ZOLT_ER_SERVER_UNREACHABLE.
    if (p2plogin::start(zolt_ClassicLogin(), pelk_platform_NowMs())) return 0;
    LogFile(0, "Creating Device Login task failed!\n");
    return ZOLT_ER_SERVER_UNREACHABLE;
}

// Maps the engine's step to the library call whose result flow_next receives; the relay step turns
// the success value 1 into 0, and every step not listed, the last one included, starts the tasks.
int runStep(int step)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    switch (step) {
    case p2plogin::STEP_QUERY: return ZOLT_Query_VPGServerList(&lib.gDeviceSessionInfo);
    case p2plogin::STEP_TCP_MASTERS: return ZOLT_TcpConnectToMaster(&lib.gDeviceSessionInfo);
    case p2plogin::STEP_REACH: return waitReachable();
    case p2plogin::STEP_RESOLVE: return resolveHosts();
    case p2plogin::STEP_LIST: return takeList();
    case p2plogin::STEP_CHECK: return _ZOLT_Check_Server();
    case p2plogin::STEP_RELAY: return ZOLT_TCPConnectToServer(&lib.gDeviceSessionInfo) == 1 ? 0 : -1;
    default: return startTasks();
    }
}

}  // namespace

int zolt_IsUidValid(const char *uid)
{
    if (!uid) return 0;
    // Exactly the first 20 bytes must be ASCII letters or digits: "ABC" fails at index 3 on its
    // NUL, while a longer string passes on its first 20; the 0x7F test rejects bytes a locale's
    // isalnum might accept.
    for (int i = 0; i < 20; ++i)
        if (!isalnum((unsigned char)uid[i]) || (unsigned char)uid[i] > 0x7F) return 0;
    return 1;
}

int _ZOLT_SendDeviceLogin1(int sock, const sockaddr_in *server, int stream)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!server) return -1;
    ZoltLoginMsg l;
    memcpy(l.uid, lib.gMyUID, 20);
    {
        ZoltLockGuard g(lib.gMasterStatusLock);
        // The local address is read under gMasterStatusLock because reachThread writes it under
        // that lock.
        l.local = lib.gLocalAddr;
    }
    l.nat = (uint32_t)lib.gNat.type.load();
    l.version = ZOLT_LIB_VERSION;
    // The WAN slots are filled only when slot 0 holds an address; each filled slot is logged.
    if (lib.gNat.wan[0].sin_addr.s_addr != 0) {
        for (int i = 0; i < ZOLT_WAN_SLOTS; ++i) {
            l.wan[i] = lib.gNat.wan[i];
            l.wan_flags[i] = lib.gNat.wan_flags[i];
            if (lib.gNat.wan[i].sin_addr.s_addr == 0) continue;
            char ip[17];
            pelk_Net_AddrText(&lib.gNat.wan[i], ip);
            LogFile(0, "  [_ZOLT_SendDeviceLogin2] My WAN[%d] IP:Port = %s:%d\n", i, ip,
                    ntohs(lib.gNat.wan[i].sin_port));
        }
    }
    p2plogin::Login &lg = zolt_ClassicLogin();
    l.serial = p2plogin::next_serial(lg);
    l.instance = lib.gInstanceID;
    l.period = (uint16_t)lg.period_s;
    ZoltLocalNetworkInfo info = zolt_LocalNetwork();
    l.lan_known = info.valid;
    memcpy(l.mac, info.macs[0], 6);
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LOGIN_LEN];
    int n = zolt_EncodeLogin(buf, sizeof buf, l);
    char ip[17];
    pelk_Net_AddrText(server, ip);
    LogFile(0,
            "@  [_ZOLT_SendDeviceLogin1] send 0x%04X to %s:%d TYPE[%d] skt[%d] serialNo[%u] INstanceID[%u] "
            "period[%u]\n",
            MSG_DEVICE_LOGIN1, ip, ntohs(server->sin_port), (int)l.nat, sock, l.serial, l.instance, l.period);
    // The packet callback sees the encoded bytes before they are sent, whatever the send then
    // returns.
    if (ZoltLoginPacketCallback cb = lib.gLoginPacketCB) cb(reinterpret_cast<const char *>(buf), n, server);
    // A copy, since zolt_SendMessage takes a non-const address.
    sockaddr_in to = *server;
    return zolt_SendMessage(sock, buf, n, &to, 0, stream);
}

int ZOLT_Device_Login(const char *uid, const char *name, const char *password)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Once gTryUIDErrorCnt reaches 3, every call fails here before anything else is checked.
    if (lib.gTryUIDErrorCnt >= 3) return fail(ZOLT_ER_UID_INVALID);
    LogFile(0, "ZOLT_Device_Login...\n");
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Device_Login] Error: Not Initialized!\n");
        return fail(ZOLT_ER_NOT_INITIALIZED);
    }
    if (lib.gbDeviceLogin) {
        LogFile(0, "[ZOLT_Device_Login] Error: ZOLT_Device_Login() already execute!\n");
        return fail(ZOLT_ER_LOGIN_RUNNING);
    }
    if (!zolt_IsUidValid(uid)) {
        ++lib.gTryUIDErrorCnt;
        return fail(ZOLT_ER_UID_INVALID);
    }
    // Set before any work, so a second call fails with ZOLT_ER_LOGIN_RUNNING until loginFailed or
    // the local-only return clears it; a completed login leaves it set.
    lib.gbDeviceLogin = 1;
    lib.gbDeviceRole = 1;
    memset(lib.gMyUID, 0, sizeof lib.gMyUID);
    // Stored in upper case, so ownUid matches only answers that carry the UID in upper case.
    for (int i = 0; i < 20; ++i) lib.gMyUID[i] = (char)toupper((unsigned char)uid[i]);
    // Credentials are replaced only when both are given; otherwise the previous ones stay.
    if (name && password) {
        // Kept at most 24 bytes each, not sent by any message.
        memset(lib.gDeviceLoginName, 0, sizeof lib.gDeviceLoginName);
        memset(lib.gDeviceLoginPassword, 0, sizeof lib.gDeviceLoginPassword);
        memcpy(lib.gDeviceLoginName, name, strnlen(name, sizeof lib.gDeviceLoginName));
        memcpy(lib.gDeviceLoginPassword, password, strnlen(password, sizeof lib.gDeviceLoginPassword));
    }
    // The LAN socket is opened only when the P2P socket gives 0; a negative result from either
    // ends the login.
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r < 0) return loginFailed(r);
    UpdateLocalPort();
    {
        ZoltLockGuard g(lib.gSessionLock);
        p2plogin::set_info(zolt_ClassicLogin(), p2plogin::INFO_SOCKETS, true);
    }
    if (localOnlyHost(lib.gMasterHost[0]) || localOnlyHost(lib.gMasterHost[1])) {
        lib.gbDeviceLogin = 0;
        return 0;
    }
    resetDeviceRecord();

    // The masters.
    if (lib.gInitState.load() == ZOLT_STATE_INIT_INTERNAL) {
        waitMastersKnown();
        if (_ZOLT_Resolve_Master() != 0) return loginFailed(ZOLT_ER_MASTER_UNRESOLVED);
    } else {
        ZOLT_SetMasterIpAddr();
    }

    // The device's server group: over UDP, else over TCP connections to
    // the masters once the network is known to be there; then the server
    // check (or a relay server over TCP) and the periodic runs.
    p2plogin::Login &lg = zolt_ClassicLogin();
    p2plogin::Flow f;
    // Each step's result goes to flow_next, which picks the next step, until the flow ends in done
    // or failed.
    int step = p2plogin::flow_start(lg, f, lib.gbTcpRelayMode.load() != 0);
    while (step != p2plogin::STEP_DONE && step != p2plogin::STEP_FAILED)
        step = p2plogin::flow_next(lg, f, runStep(step));
    if (step == p2plogin::STEP_FAILED) {
        // The flow's flags say whether a failure must also close the master connections and tell
        // the diagnostic endpoint that no list was found.
        if (f.close) CloseAllTcpMasterSocket(&lib.gDeviceSessionInfo);
        if (f.query) _ZOLT_SendQuryDevice_Test(lib.gMyUID, -1);
        return loginFailed(f.code);
    }
    ZoltLockGuard g(lib.gSessionLock);
    // Marked under gSessionLock, as every other change to the login record here is.
    p2plogin::set_info(lg, p2plogin::INFO_TASKS, true);
    return 0;
}

void zolt_DeviceLoginReset(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    p2plogin::Login &l = zolt_ClassicLogin();
    p2plogin::reset(l);
    // The port-change count is cleared after reset, and the requery flag with it, so the next
    // login starts without either.
    l.max_port_changes = 0;
    zolt_ClassicServers().force = 0;
    zolt_ClassicLib().gLoginTask.Forget();  // the task manager dropped it
}

void zolt_DeviceLoginTasksEnd(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Arming with kNone disarms the login task without forgetting it.
    zolt_ClassicLib().gLoginTask.Arm(PelkDeadlineTask::kNone);
}

// ---- answers of the servers ----

namespace {

// Decodes a login answer and names its sender; false when it is malformed.
bool loginAnswer(const ZoltMessage &m, ZoltLoginAnswerMsg &a, char ip[17])
{
    // A malformed answer is counted as a drop and nothing further is done with it.
    if (zolt_DecodeLoginAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return false;
    }
    pelk_Net_AddrText(m.src, ip);
    return true;
}

// The answer names this device; another's is logged and left.
bool mine(const ZoltLoginAnswerMsg &a)
{
    if (ownUid(a.uid)) return true;
    LogFile(0, "  [_ZOLT_thread_UDPrecv] NOT my ID!!\n");
    return false;
}

}  // namespace

void Handle_DeviceLogin1R(const ZoltMessage &m)
{
    ZoltLoginAnswerMsg a;
    char ip[17];
    if (!loginAnswer(m, a, ip)) return;
    if (a.long_form)
        LogFile(0,
                "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN1_R (Ver3), from %s:%d serialNo[%u] instanceID[%u] "
                "period[%u]\n",
                ip, ntohs(m.src->sin_port), a.serial, a.instance, a.period);
    else
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN1_R, from %s:%d\n", ip, ntohs(m.src->sin_port));
    if (!mine(a)) return;
    // Differs from Handle_DeviceLoginR only in the leading true; the second field is true for UDP,
    // and only a UDP answer has its seen address checked, filling answer.wan and answer.changes.
    p2plogin::Answer answer{true, !m.stream, 0, 0, a.seen.sin_addr.s_addr, a.seen.sin_port};
    if (!m.stream) {
        _Check_WAN_Addr(&a.seen);
        answer.wan = _CheckDeviceWANAddr(m.src, &a.seen, &answer.changes);
    }
    p2plogin::on_answer(zolt_ClassicLogin(), pelk_platform_NowMs(), answer);
    // The pulse wakes any thread waiting on a server event.
    zolt_ServerEventPulse();
}

void Handle_DeviceLoginR(const ZoltMessage &m)
{
    ZoltLoginAnswerMsg a;
    char ip[17];
    if (!loginAnswer(m, a, ip)) return;
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN_R, from %s:%d\n", ip, ntohs(m.src->sin_port));
    if (!mine(a)) return;
    const p2plogin::Answer answer{false, !m.stream, 0, 0, a.seen.sin_addr.s_addr, a.seen.sin_port};
    p2plogin::on_answer(zolt_ClassicLogin(), pelk_platform_NowMs(), answer);
    zolt_ServerEventPulse();
}

void Handle_LoginFlag(const ZoltMessage &m)
{
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    // A flag naming another UID is ignored; MSG_LOGIN_FLAG_SET sets the flag and any other type
    // clears it.
    if (!ownUid(uid)) return;
    p2plogin::on_flag(zolt_ClassicLogin(), m.h.type == MSG_LOGIN_FLAG_SET);
}

void Handle_Diagnostic(const ZoltMessage &m)
{
    char ip[17];
    pelk_Net_AddrText(m.src, ip);
    zolt_LogFromAnyone("[_ZOLT_Packet_Handler] diagnostic type[0x%X] from %s:%d\n", m.h.type, ip,
                       ntohs(m.src->sin_port));
    // Every diagnostic is logged, but only a module ping is answered.
    if (m.h.type != DIAG_PING_MODULE) return;
    zolt_LogFromAnyone("[_ZOLT_Packet_Handler][_ZOLT_thread_UDPrecv] _ZOLT_Send_PingModule_R \n");
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_PING_R_LEN];
    int n = zolt_EncodePingAnswer(buf, sizeof buf, m.payload, m.h.length, pelk_platform_NowMs());
    // A ping whose payload cannot be encoded into an answer is counted as a drop.
    if (n < 0) {
        zolt_CountDrop();
        return;
    }
    sockaddr_in to = *m.src;
    // The answer goes back to the sender on the socket and in the mode, stream or datagram, the
    // ping came in.
    zolt_SendMessage(m.sock, buf, n, &to, 0, m.stream);
}
