// Device login: the UID check, finding the masters and the device's server
// group (over UDP, else over TCP), the server check, the periodic login and
// keep-NAT tasks, the login answers and the diagnostic ping. With master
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

enum {
    kMasterWaitSteps = 300,
    kMasterWaitStepMs = 200,
    kReachStepMs = 100,
    kPortMoveRuns = 150,
    kRequeryRuns = 3456,
    kRequeryRunsLost = 75,
    kRelayReconnectSec = 3600,
    kLoginFailedSlow = 1,
    kLoginFailedFast = 6,
    kMinPeriodS = 5,
};

int gTryUIDErrorCnt = 0;
char gDeviceLoginName[24];
char gDeviceLoginPassword[24];

// Under gSessionLock (the tasks and handlers that use them hold it).
uint16_t gnDeviceLoginPeriodSec = ZOLT_LOGIN_PERIOD_FIRST_S;
uint16_t gnDeviceLoginDefaultPeriodSec = ZOLT_LOGIN_DEFAULT_PERIOD_S;
uint32_t gnDeviceLoginSerialNo = 0;
uint32_t gLoginRuns = 0;
uint32_t gPortRuns = 0;
uint8_t gQueryDeviceSec = 0;
uint32_t gnTCPConnectedSec = 0;
bool gbIsPortChanged = false;

// Work the login task hands to a thread of its own: it must not wait for
// the network while it holds gSessionLock.
enum { kJobRequery = 1, kJobRelay = 2 };
std::atomic<bool> gMaintRunning{false};

bool localOnlyHost(const char *h) { return strcmp(h, "127.0.0.1") == 0 || strcmp(h, "0.0.0.0") == 0; }

int fail(int code) { return LogError(1, "ZOLT_Device_Login", __LINE__, code); }

bool ownUid(const char *uid) { return gMyUID[0] != '\0' && memcmp(uid, gMyUID, 20) == 0; }

void notifyLoginInfo()
{
    if (ZoltLoginInfoCallback cb = gLoginInfoCB) cb(gLoginState.load());
}

int loginTaskCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int);
int keepNatCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int);

// Replaces the login task by one of the current period (gSessionLock held);
// a replacement first runs one period later.
bool recreateLoginTask(bool at_once = false)
{
    if (gDeviceLoginTask) pelk_TaskMng_Delete(gDeviceLoginTask);
    gDeviceLoginTask = pelk_TaskMng_Create((uint32_t)gnDeviceLoginPeriodSec * 1000u, 0, 0, loginTaskCB, nullptr);
    if (!gDeviceLoginTask) {
        LogFile(0, "Creating Device Login task failed!\n");
        return false;
    }
    if (!at_once) pelk_TaskMng_FirstRunAfterPeriod(gDeviceLoginTask);
    return true;
}

// A device record as a fresh login has it.
void resetDeviceRecord()
{
    ZoltLockGuard g(gSessionLock);
    InitSessionInfo(&gDeviceSessionInfo);
    memcpy(gDeviceSessionInfo.uid, gMyUID, 20);
    gDeviceSessionInfo.uid[20] = '\0';
    gDeviceSessionInfo.role = 1;
}

bool anySessionBusy()
{
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; gSessionInfo && i < gSessionNum; ++i)
        if (gSessionInfo[i].state == ZOLT_SESSION_RESERVED || gSessionInfo[i].state == ZOLT_SESSION_CONNECTED)
            return true;
    return false;
}

int ownList()
{
    uint16_t ids[3];
    if (!zolt_DeviceListIds(gMyUID, ids)) return -1;
    return __Search_VPGServerList(ids);
}

}  // namespace

bool zolt_IsLoginServer(const sockaddr_in *a) { return zolt_IsServerOf(gMyUID, a); }

namespace {

void *maintenanceThread(void *arg)
{
    zolt_ThreadCountAdd(1);
    const int jobs = (int)(intptr_t)arg;
    if (zolt_IsInitialized() && (jobs & kJobRequery)) {
        resetDeviceRecord();
        bool ok = true;
        if (gbFlagUseTcpSocket.load()) {
            zolt_CloseRelayTcp();
            ok = ZOLT_TcpConnectToMaster(&gDeviceSessionInfo) == 1;
        }
        if (ok && ZOLT_Query_VPGServerList(&gDeviceSessionInfo) < 0)
            LogFile(0, "  [SendDeviceLoginCB] ZOLT_Query_VPGServerList error!\n");
        CloseAllTcpMasterSocket(&gDeviceSessionInfo);
        if (gbFlagUseTcpSocket.load() && geTcpConnectedServerStatus.load() != 1)
            ZOLT_TCPConnectToServer(&gDeviceSessionInfo);
    } else if (zolt_IsInitialized() && (jobs & kJobRelay)) {
        resetDeviceRecord();
        zolt_CloseRelayTcp();
        if (ZOLT_TCPConnectToServer(&gDeviceSessionInfo) == 1) {
            ZoltLockGuard g(gSessionLock);
            gnTCPConnectedSec = 0;
        }
    }
    gMaintRunning = false;
    zolt_ThreadCountAdd(-1);
    return nullptr;
}

void startMaintenance(int jobs)
{
    bool idle = false;
    if (!gMaintRunning.compare_exchange_strong(idle, true)) return;
    int status = 0;
    pelk_platform_CreateTask(&status, maintenanceThread, reinterpret_cast<void *>((intptr_t)jobs), 1);
    if (status == -1) gMaintRunning = false;
}

void sendLoginToGroup(int list)
{
    if (gbFlagUseTcpSocket.load()) {
        const int relay = gRelayTcpSocket.load();
        if (_ZOLT_SendDeviceLogin1(relay, &gTcpRelayServerAddr, 1) <= 0 && relay >= 0)
            UnregisterFromTcpHandlerArr(relay);
        return;
    }
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    int n = zolt_ServerListCopy(list, servers, ZOLT_LIST_MAX_SERVERS);
    for (int i = 0; i < n; ++i)
        if (zolt_MasterUsable(servers[i])) _ZOLT_SendDeviceLogin1(gP2PSocket.load(), &servers[i], 0);
}

int loginTaskCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    ++gLoginRuns;
    LogFile(0, "  [SendDeviceLoginCB] Thread started!\n");
    const bool tcp = gbFlagUseTcpSocket.load() != 0;
    if (tcp) {
        gnTCPConnectedSec += gnDeviceLoginDefaultPeriodSec;
        if (geTcpConnectedServerStatus.load() != 1) {
            LogFile(0, "ZOLT_TCPConnectToServer reconnecting............\n");
            startMaintenance(kJobRelay);
            return 0;
        }
    }
    if (gnFailedLoginCount == kLoginFailedFast) {
        gnDeviceLoginPeriodSec = 1;
        if (!recreateLoginTask()) return LogError(1, "SendDeviceLoginCB", __LINE__, ZOLT_ER_THREAD_CREATE_FAILED);
        gLoginState = gLoginState.load() & ~4u;
        notifyLoginInfo();
    } else if (gnFailedLoginCount == kLoginFailedSlow && gnDeviceLoginDefaultPeriodSec >= 11 &&
               gnDeviceLoginPeriodSec > 10) {
        // An answered device that missed one answer looks more often; a
        // device still waiting for its first answer keeps its 1 s.
        gnDeviceLoginPeriodSec = 10;
        if (!recreateLoginTask()) return LogError(1, "SendDeviceLoginCB", __LINE__, ZOLT_ER_THREAD_CREATE_FAILED);
    }
    if (!gbFixedPort) {
        if (gbIsPortChanged && gPortRuns < kPortMoveRuns) gbIsPortChanged = false;
        ++gPortRuns;
        if (gPortRuns >= kPortMoveRuns && !gbIsPortChanged && !tcp && !anySessionBusy() && zolt_MoveP2PSocket() == 0) {
            memset(__MyWanAddr2, 0, sizeof __MyWanAddr2);
            gbIsPortChanged = true;
        }
    } else {
        ++gPortRuns;
    }
    if (gLoginRuns % kRequeryRuns == 0 || (gQueryDeviceSec == 1 && gLoginRuns % kRequeryRunsLost == 0) ||
        zolt_ClassicServers().force.load()) {
        zolt_ClassicServers().force = 1;
        LogFile(0, "@ [SendDeviceLoginCB] ZOLT_Query_VPGServerList again[%u]\n", gLoginRuns);
        startMaintenance(kJobRequery);
    }
    if (tcp && gnTCPConnectedSec >= kRelayReconnectSec) {
        if (anySessionBusy()) {
            LogFile(0, "[ZOLT_TCPReconnectServer] not all session is free!!");
        } else {
            startMaintenance(kJobRelay);
            gnTCPConnectedSec = 0;
        }
    }
    if (__Search_DeviceInfo(gMyUID) < 0) {
        LogFile(0, "  [SendDeviceLoginCB] __Search_DeviceInfo error!\n");
        return 0;
    }
    int list = ownList();
    if (list < 0) {
        LogFile(0, "  [SendDeviceLoginCB] __Search_VPGServerList error!\n");
        gQueryDeviceSec = 1;
        return 0;
    }
    sendLoginToGroup(list);
    ++gnFailedLoginCount;
    gQueryDeviceSec = 0;
    return 0;
}

int keepNatCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    if (gbFlagUseTcpSocket.load() || __Search_DeviceInfo(gMyUID) < 0) return 0;
    int list = ownList();
    if (list < 0) return 0;
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    int n = zolt_ServerListCopy(list, servers, ZOLT_LIST_MAX_SERVERS);
    for (int i = 0; i < n; ++i) {
        if (!zolt_MasterUsable(servers[i])) continue;
        // Raw: no header, no scrambling.
        sendto(gP2PSocket.load(), kZoltKeepNat, sizeof kZoltKeepNat, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&servers[i]), sizeof servers[i]);
    }
    return 0;
}

// ---- reachability of the network (a login whose masters did not answer) ----

struct ReachJob {
    int index;
    sockaddr_in server;
};

void *reachThread(void *arg)
{
    zolt_ThreadCountAdd(1);
    ReachJob *job = static_cast<ReachJob *>(arg);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogFile(0, "[DetectNetworkReachable] open socket error!\n");
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&job->server), sizeof job->server) == 0;
        // Waits in slices so that a deinitialisation ends the wait; the
        // detection time-out bounds it.
        const uint32_t start = pelk_platform_NowMs();
        while (!ok && errno == EINPROGRESS && zolt_IsInitialized() && !gbThreadExit.load() &&
               pelk_platform_NowMs() - start < gnDetectNetworkTimeout.load()) {
            pollfd p = {fd, POLLOUT, 0};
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
            ZoltLockGuard g(gMasterStatusLock);
            if (gLocalAddr.sin_port == 0) {
                sockaddr_in me;
                socklen_t len = sizeof me;
                if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
                    me.sin_port = htons(gLocalUdpPort.load());
                    gLocalAddr = me;
                    char ip[17];
                    zolt_AddrText(&me, ip);
                    LogFile(0, "  [_ZOLT_thread_DetectNetworkReachable] connect OK!, MyIP[%s:%d] Len[%d]\n", ip,
                            ntohs(me.sin_port), (int)len);
                }
            }
            gbNetworkReachable = 1;
        }
        close(fd);
    }
    {
        ZoltLockGuard g(gMasterStatusLock);
        if (gnDetectCount > 0) --gnDetectCount;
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
    bool running;
    {
        ZoltLockGuard g(gMasterStatusLock);
        running = gnDetectCount > 0;
    }
    if (!running) {
        gbNetworkReachable = 0;
        sockaddr_in servers[ZOLT_DETECT_SERVERS];
        int n = zolt_DetectEndpoints(servers, ZOLT_DETECT_SERVERS);
        for (int i = 0; i < n; ++i) {
            ReachJob *job = new ReachJob{i, servers[i]};
            {
                ZoltLockGuard g(gMasterStatusLock);
                ++gnDetectCount;
            }
            int status = 0;
            pelk_platform_CreateTask(&status, reachThread, job, 1);
            if (status == -1) {
                LogFile(0,
                        "[DetectNetworkReachable] Error: _ZOLT_thread_DetectNetworkReachable thread create failed!\n");
                delete job;
                ZoltLockGuard g(gMasterStatusLock);
                --gnDetectCount;
                return ZOLT_ER_NETWORK_UNREACHABLE;
            }
        }
    }
    for (;;) {
        uint64_t seen = zolt_ServerEventGen();
        if (gbNetworkReachable) {
            bool known;
            {
                ZoltLockGuard g(gMasterStatusLock);
                known = gbMasterChecked != 0;
            }
            if (!known && _ZOLT_UpdateMasterIP(gMasterHost[0], gMasterHost[1], gMasterHost[2], gMasterHost[3], nullptr,
                                               gbMasterAutoAppend) != 0) {
                CloseAllTcpMasterSocket(&gDeviceSessionInfo);
                return ZOLT_ER_MASTER_UNRESOLVED;
            }
            return 0;
        }
        {
            ZoltLockGuard g(gMasterStatusLock);
            if (gnDetectCount == 0) return ZOLT_ER_NETWORK_UNREACHABLE;
        }
        if (!zolt_IsInitialized()) return ZOLT_ER_NETWORK_UNREACHABLE;
        zolt_ServerEventWait(seen, kReachStepMs);
    }
}

// Ends a failed login (from step 4 on): the login may be called again.
int loginFailed(int code)
{
    gbDeviceLogin = 0;
    return fail(code);
}

int queryFailed(int code)
{
    LogFile(0, "[ZOLT_Device_Login] Error: _ZOLT_Check_Master error[%d]!!!\n", code);
    _ZOLT_SendQuryDevice_Test(gMyUID, -1);
    return loginFailed(code);
}

// After the older initialisation the master-query thread resolves the
// masters: wait for it, woken by its pulse or by a deinitialisation.
void waitMastersKnown()
{
    const uint32_t deadline = pelk_platform_NowMs() + (uint32_t)kMasterWaitSteps * kMasterWaitStepMs;
    zolt_ServerEventWaitUntil(deadline, [] {
        ZoltLockGuard g(gMasterStatusLock);
        return gbMasterChecked || !zolt_IsInitialized();
    });
}

int resolveHosts()
{
    return _ZOLT_UpdateMasterIP(gMasterHost[0], gMasterHost[1], gMasterHost[2], gMasterHost[3], nullptr,
                                gbMasterAutoAppend);
}

}  // namespace

int zolt_IsUidValid(const char *uid)
{
    if (!uid) return 0;
    for (int i = 0; i < 20; ++i)
        if (!isalnum((unsigned char)uid[i]) || (unsigned char)uid[i] > 0x7F) return 0;
    return 1;
}

int _ZOLT_SendDeviceLogin1(int sock, const sockaddr_in *server, int stream)
{
    if (!server) return -1;
    ZoltLoginMsg l;
    memcpy(l.uid, gMyUID, 20);
    {
        ZoltLockGuard g(gMasterStatusLock);
        l.local = gLocalAddr;
    }
    l.nat = (uint32_t)gMyNatType.load();
    l.version = ZOLT_LIB_VERSION;
    if (__MyWanAddr2[0].sin_addr.s_addr != 0) {
        for (int i = 0; i < ZOLT_WAN_SLOTS; ++i) {
            l.wan[i] = __MyWanAddr2[i];
            l.wan_flags[i] = __MyWanAddr2Param[i];
            if (__MyWanAddr2[i].sin_addr.s_addr == 0) continue;
            char ip[17];
            zolt_AddrText(&__MyWanAddr2[i], ip);
            LogFile(0, "  [_ZOLT_SendDeviceLogin2] My WAN[%d] IP:Port = %s:%d\n", i, ip,
                    ntohs(__MyWanAddr2[i].sin_port));
        }
    }
    l.serial = ++gnDeviceLoginSerialNo;
    l.instance = gInstanceID;
    l.period = gnDeviceLoginPeriodSec;
    ZoltLocalNetworkInfo info = zolt_LocalNetwork();
    l.lan_known = info.valid;
    memcpy(l.mac, info.macs[0], 6);
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LOGIN_LEN];
    int n = zolt_EncodeLogin(buf, sizeof buf, l);
    char ip[17];
    zolt_AddrText(server, ip);
    LogFile(0,
            "@  [_ZOLT_SendDeviceLogin1] send 0x%04X to %s:%d TYPE[%d] skt[%d] serialNo[%u] INstanceID[%u] "
            "period[%u]\n",
            MSG_DEVICE_LOGIN1, ip, ntohs(server->sin_port), (int)l.nat, sock, l.serial, l.instance, l.period);
    if (ZoltLoginPacketCallback cb = gLoginPacketCB) cb(reinterpret_cast<const char *>(buf), n, server);
    sockaddr_in to = *server;
    return zolt_SendMessage(sock, buf, n, &to, 0, stream);
}

int ZOLT_Device_Login(const char *uid, const char *name, const char *password)
{
    if (gTryUIDErrorCnt >= 3) return fail(ZOLT_ER_UID_INVALID);
    LogFile(0, "ZOLT_Device_Login...\n");
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Device_Login] Error: Not Initialized!\n");
        return fail(ZOLT_ER_NOT_INITIALIZED);
    }
    if (gbDeviceLogin) {
        LogFile(0, "[ZOLT_Device_Login] Error: ZOLT_Device_Login() already execute!\n");
        return fail(ZOLT_ER_LOGIN_RUNNING);
    }
    if (!zolt_IsUidValid(uid)) {
        ++gTryUIDErrorCnt;
        return fail(ZOLT_ER_UID_INVALID);
    }
    gbDeviceLogin = 1;
    gbDeviceRole = 1;
    memset(gMyUID, 0, sizeof gMyUID);
    for (int i = 0; i < 20; ++i) gMyUID[i] = (char)toupper((unsigned char)uid[i]);
    if (name && password) {
        // Kept at most 24 bytes each, not sent by any message.
        memset(gDeviceLoginName, 0, sizeof gDeviceLoginName);
        memset(gDeviceLoginPassword, 0, sizeof gDeviceLoginPassword);
        memcpy(gDeviceLoginName, name, strnlen(name, sizeof gDeviceLoginName));
        memcpy(gDeviceLoginPassword, password, strnlen(password, sizeof gDeviceLoginPassword));
    }
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r < 0) return loginFailed(r);
    UpdateLocalPort();
    gLoginState = gLoginState.load() | 1u;
    if (localOnlyHost(gMasterHost[0]) || localOnlyHost(gMasterHost[1])) {
        gbDeviceLogin = 0;
        return 0;
    }
    resetDeviceRecord();

    // The masters.
    if (gInitState.load() == ZOLT_STATE_INIT_INTERNAL) {
        waitMastersKnown();
        if (_ZOLT_Resolve_Master() != 0) return loginFailed(ZOLT_ER_MASTER_UNRESOLVED);
    } else {
        ZOLT_SetMasterIpAddr();
    }

    // The device's server group: over UDP, else over TCP connections to
    // the masters once the network is known to be there.
    r = ZOLT_ER_DEVICE_INFO_UNAVAILABLE;
    if (gbTcpRelayMode.load())
        LogFile(0, "@[ZOLT_Device_Login] on TCP relay mode\n");
    else
        r = ZOLT_Query_VPGServerList(&gDeviceSessionInfo);
    if (r < 0 && r != ZOLT_ER_DEVICE_INFO_UNAVAILABLE) return queryFailed(r);
    if (r < 0) {
        LogFile(0, "@[ZOLT_Device_Login] Error: ZOLT_ER_MASTER_NOT_RESPONSE\n");
        if (ZOLT_TcpConnectToMaster(&gDeviceSessionInfo) != 1) {
            int w = waitReachable();
            if (w != 0) return loginFailed(w);
        }
        r = ZOLT_Query_VPGServerList(&gDeviceSessionInfo);
        if (r == ZOLT_ER_DEVICE_INFO_UNAVAILABLE) {
            if (resolveHosts() != 0) return loginFailed(ZOLT_ER_MASTER_UNRESOLVED);
            r = ZOLT_Query_VPGServerList(&gDeviceSessionInfo);
        }
        if (r == ZOLT_ER_DEVICE_INFO_UNAVAILABLE) {
            if (ZOLT_TcpConnectToMaster(&gDeviceSessionInfo) != 1) return loginFailed(ZOLT_ER_TCP_MASTER_FAILED);
            r = ZOLT_Query_VPGServerList(&gDeviceSessionInfo);
        }
        if (r < 0) return queryFailed(r);
    }

    CloseAllTcpMasterSocket(&gDeviceSessionInfo);
    int list = ownList();
    if (list < 0) {
        LogFile(0, "@ __Search_VPGServerList < 0, i[%d]\n", list);
        return loginFailed(ZOLT_ER_NO_SERVER_LIST);
    }
    _ZOLT_SendQuryDevice_Test(gMyUID, list);

    if (!gbFlagUseTcpSocket.load()) {
        if (_ZOLT_Check_Server() != 0) {
            LogFile(0, "[ZOLT_Device_Login] Check Server no response.\n");
            return loginFailed(ZOLT_ER_SERVER_CHECK_FAILED);
        }
    } else if (ZOLT_TCPConnectToServer(&gDeviceSessionInfo) != 1) {
        return loginFailed(ZOLT_ER_SERVER_UNREACHABLE);
    }

    ZoltLockGuard g(gSessionLock);
    gnDeviceLoginPeriodSec = ZOLT_LOGIN_PERIOD_FIRST_S;
    if (!recreateLoginTask(true)) return loginFailed(ZOLT_ER_SERVER_UNREACHABLE);
    if (gKeepNatTask) pelk_TaskMng_Delete(gKeepNatTask);
    gKeepNatTask = pelk_TaskMng_Create(ZOLT_KEEP_NAT_PERIOD_MS, 0, 0, keepNatCB, nullptr);
    if (!gKeepNatTask) {
        LogFile(0, "Creating Keep NAT task failed!\n");
        pelk_TaskMng_Delete(gDeviceLoginTask);
        gDeviceLoginTask = nullptr;
        return loginFailed(ZOLT_ER_SERVER_UNREACHABLE);
    }
    gLoginState = gLoginState.load() | 2u;
    return 0;
}

void zolt_DeviceLoginReset(void)
{
    ZoltLockGuard g(gSessionLock);
    gnDeviceLoginPeriodSec = ZOLT_LOGIN_PERIOD_FIRST_S;
    gnDeviceLoginDefaultPeriodSec = ZOLT_LOGIN_DEFAULT_PERIOD_S;
    gLoginRuns = gPortRuns = 0;
    gQueryDeviceSec = 0;
    gnTCPConnectedSec = 0;
    gbIsPortChanged = false;
    zolt_ClassicServers().force = 0;
    gDeviceLoginTask = nullptr;
    gKeepNatTask = nullptr;
}

// ---- answers of the servers ----

void Handle_DeviceLogin1R(const ZoltMessage &m)
{
    ZoltLoginAnswerMsg a;
    if (zolt_DecodeLoginAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17], wan[17];
    zolt_AddrText(m.src, ip);
    zolt_AddrText(&a.seen, wan);
    if (a.long_form)
        LogFile(0,
                "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN1_R (Ver3), from %s:%d serialNo[%u] instanceID[%u] "
                "period[%u]\n",
                ip, ntohs(m.src->sin_port), a.serial, a.instance, a.period);
    else
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN1_R, from %s:%d\n", ip, ntohs(m.src->sin_port));
    if (!ownUid(a.uid)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] NOT my ID!!\n");
        return;
    }
    if (!m.stream) {
        _Check_WAN_Addr(&a.seen);
        uint32_t count = 0;
        int r = _CheckDeviceWANAddr(m.src, &a.seen, &count);
        if (r == 3) {
            LogFile(0, "  [_ZOLT_thread_UDPrecv] Port IP detected!! My WAN IP:Port =  %s:%d\n", wan,
                    ntohs(a.seen.sin_port));
        } else if (r == 2 && count > gMaxPortChangeCount) {
            gMaxPortChangeCount = count;
            gnDeviceLoginDefaultPeriodSec = gnDeviceLoginDefaultPeriodSec > kMinPeriodS + 5
                                                ? (uint16_t)(gnDeviceLoginDefaultPeriodSec - 5)
                                                : (uint16_t)kMinPeriodS;
            LogFile(0, "  [_ZOLT_thread_UDPrecv] Port change detected!! My WAN IP:Port =  %s:%d, MaxChangeCount %u\n",
                    wan, ntohs(a.seen.sin_port), count);
        }
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] My WAN IP:Port = %s:%d\n", wan, ntohs(a.seen.sin_port));
    if (!(gLoginState.load() & 4u)) {
        gnDeviceLoginPeriodSec = gnDeviceLoginDefaultPeriodSec;
        recreateLoginTask();
        gLoginState = gLoginState.load() | 4u;
        notifyLoginInfo();
    } else if (gnFailedLoginCount >= 2) {
        gnDeviceLoginPeriodSec = gnDeviceLoginDefaultPeriodSec;
        recreateLoginTask();
    }
    gnFailedLoginCount = 0;
    zolt_ServerEventPulse();
}

void Handle_DeviceLoginR(const ZoltMessage &m)
{
    ZoltLoginAnswerMsg a;
    if (zolt_DecodeLoginAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17], wan[17];
    zolt_AddrText(m.src, ip);
    zolt_AddrText(&a.seen, wan);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_LOGIN_R, from %s:%d\n", ip, ntohs(m.src->sin_port));
    if (!ownUid(a.uid)) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] NOT my ID!!\n");
        return;
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] My WAN IP:Port = %s:%d\n", wan, ntohs(a.seen.sin_port));
    if (!(gLoginState.load() & 4u)) {
        gLoginState = gLoginState.load() | 4u;
        notifyLoginInfo();
    }
    gnFailedLoginCount = 0;
    zolt_ServerEventPulse();
}

void Handle_LoginFlag(const ZoltMessage &m)
{
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    if (!ownUid(uid)) return;
    const uint32_t state = gLoginState.load();
    if (m.h.type == MSG_LOGIN_FLAG_SET && !(state & 8u)) {
        gLoginState = state | 8u;
        notifyLoginInfo();
    } else if (m.h.type == MSG_LOGIN_FLAG_CLEAR && (state & 8u)) {
        gLoginState = state & ~8u;
        notifyLoginInfo();
    }
}

void Handle_Diagnostic(const ZoltMessage &m)
{
    char ip[17];
    zolt_AddrText(m.src, ip);
    LogFile(0, "[_ZOLT_Packet_Handler] diagnostic type[0x%X] from %s:%d\n", m.h.type, ip, ntohs(m.src->sin_port));
    if (m.h.type != DIAG_PING_MODULE) return;
    LogFile(0, "[_ZOLT_Packet_Handler][_ZOLT_thread_UDPrecv] _ZOLT_Send_PingModule_R \n");
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_PING_R_LEN];
    int n = zolt_EncodePingAnswer(buf, sizeof buf, m.payload, m.h.length, pelk_platform_NowMs());
    if (n < 0) {
        zolt_CountDrop();
        return;
    }
    sockaddr_in to = *m.src;
    zolt_SendMessage(m.sock, buf, n, &to, 0, m.stream);
}
