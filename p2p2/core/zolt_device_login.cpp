// Device login (blocking form), its periodic login, keep-NAT and daily
// server-list tasks, and the socket settings of a login.

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "tconn_manager.h"
#include "zolt_device.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_nat_type.h"
#include "zolt_try_port.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_login_codec.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

// The device's local address and P2P port sent in each login, under gSessionLock; once known, only
// _ZOLT_GetLocalIPAddr changes it (its port), until zolt_DeviceInit resets it.
ZoltLocalAddr gLocalAddr;
std::atomic<uint8_t> gbIamDevice{0};
std::atomic<uint8_t> gbFlagDeviceLogin{0};
// Login period in whole seconds carried in each login message; zolt_StartLoginTask sets it from
// its period, so 25000 ms gives 25.
std::atomic<int> gnDeviceLoginPeriodSec{1};
// Length of one device second in milliseconds; scaled multiplies every task period by it and
// divides by 1000, so 500 halves each period.
std::atomic<uint32_t> gZoltDeviceSecondMs{1000};
// The server connection that logins go over when gbFlagUseTcpSocket is set: set by the first
// serverOk of a round, destroyed in zolt_DeviceStop.
TConnection *gRelayTcpConn = nullptr;
char gTcpRelayHost[64];
uint16_t gTcpRelayPort = 0;
std::atomic<int> geTcpConnectedServerStatus{0};

namespace {

// Invalid UIDs given to a login; from 3 on every login answers ZOLT_ER_UID_INVALID until
// zolt_DeviceInit clears it.
std::atomic<int> gTryUIDErrorCnt{0};
std::atomic<uint32_t> gnDeviceLoginSerialNo{0};
// Set after a P2P socket renewal, so a run of failed logins renews the socket once; it clears when
// the failure count is at 149 or below.
std::atomic<uint8_t> gbIsPortChanged{0};
// Tasks of the device side (under gSessionLock).
PelkTaskEntry *gThread_Login = nullptr;
PelkTaskEntry *gUpdateVPGTask = nullptr;
PelkTaskEntry *gThread_KeepNAT = nullptr;
// The daily task is made to run at once, and that first run only sets this, so the first
// server-list query comes one period later.
bool gDailyFirstRunDone = false;
std::atomic<uint32_t> gP2PSocketRenewals{0};

// The product is taken in 64 bits: 86400000 ms times 1000 does not fit in 32 bits.
uint32_t scaled(uint32_t ms) { return (uint32_t)((uint64_t)ms * gZoltDeviceSecondMs.load() / 1000u); }

bool uidValid(const char *uid)
{
    // Exactly 20 ASCII letters or digits; null or any other length fails.
    if (!uid || strlen(uid) != 20) return false;
    for (int i = 0; i < 20; ++i)
        if (!isalnum((unsigned char)uid[i])) return false;
    return true;
}

// Calls f(host, port) for every server of the device's own list that has a port.
template <class F>
void forEachOwnServer(F f)
{
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    int n = zolt_ServerTargets(zolt_ServerListIndexOfUid(gMyUID), targets, ZOLT_SESSION_SERVERS);
    for (int i = 0; i < n; ++i) f(targets[i].host, targets[i].port);
}

void replaceTask(PelkTaskEntry *&slot, uint32_t period, PelkTaskCallback cb, bool run_now)
{
    // An existing task is deleted before the new one is made, so the slot never holds two; a
    // failed create leaves it null.
    if (slot) pelk_TaskMng_Delete(slot);
    slot = pelk_TaskMng_Create(period, 0, 0, cb, nullptr);
    // Without run_now the first run waits one period.
    if (slot && !run_now) pelk_TaskMng_FirstRunAfterPeriod(slot);
}

// A session connecting or connected.
bool sessionsOnPort()
{
    ZoltSessionGuard g;
    // True as soon as one session is connecting or connected.
    for (int sid = 0; sid < gSessionCount; ++sid) {
        const uint8_t st = gSessionInfo[sid].h.state;
        if (st == ZOLT_STATE_CONNECTING || st == ZOLT_STATE_CONNECTED) return true;
    }
    return false;
}

int SendDeviceLoginCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    // The count before this run adds one: starting from 0, the second run takes the 10 s branch
    // and the seventh the 1 s branch, which also clears login info bit 4 and reports 16 to the
    // non-blocking result.
    const int failed = gLoginFailedCnt.load();
    if (failed == 6) {
        zolt_StartLoginTask(1000, false);
        zolt_SetLoginInfoBit(4, false);
        zolt_NBLoginResult(16, 0);
    } else if (failed == 1 && gnDeviceLoginDefaultPeriodSec.load() > 10) {
        zolt_StartLoginTask(10000, false);
    }
    // A fixed port is never renewed; only the count grows.
    if (gFixedPort) {
        ++gLoginFailedCnt;
    } else {
        if (gLoginFailedCnt.load() <= 149) gbIsPortChanged = 0;
        // This long without an answer the NAT may have dropped our mapping:
        // a new local port makes a new one. Not while a session uses the port.
        if (++gLoginFailedCnt > 149 && !gbIsPortChanged && !gbFlagUseTcpSocket && !sessionsOnPort() &&
            zolt_RenewP2PSocket() == 0) {
            // Own WAN addresses learned for the old port are cleared, as the new port gets a new
            // mapping.
            zolt_ClearOwnWanAddrs();
            gbIsPortChanged = 1;
            ++gP2PSocketRenewals;
        }
    }
    if (gbFlagUseTcpSocket) {
        // In TCP mode the login goes only over the relay connection, and nothing is sent while
        // there is none.
        if (gRelayTcpConn) _ZOLT_SendDeviceLogin1(gTcpRelayHost, gTcpRelayPort, 1);
        return 0;
    }
    forEachOwnServer([](const char *host, uint16_t port) { _ZOLT_SendDeviceLogin1(host, port, 0); });
    return 0;
}

int SendKeepNATCB(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    // The hold keeps the P2P connection for the call; nothing is sent in TCP mode or without that
    // connection.
    ZoltP2PConnHold c;
    if (gbFlagUseTcpSocket || !c.get()) return 0;
    static const uint8_t kKeepNat[4] = {0xCC, 0xAA, 0xAB, 0xAB};
    forEachOwnServer([&c](const char *host, uint16_t port) {
        // Set afresh for each server, as the send takes the length by pointer.
        int len = sizeof kKeepNat;
        LinuxTConnection_sendMessageTo(c.get(), host, port, kKeepNat, &len);
    });
    return 0;
}

int updateVPGServerListDailyRoutine(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    if (!gDailyFirstRunDone) {
        gDailyFirstRunDone = true;
        return 0;
    }
    zolt2_Servers().force = 1;
    // In TCP mode the list query runs only after a master TCP connection succeeds.
    if (!gbFlagUseTcpSocket || ZOLT_TcpConnectToMasterNB(&gDeviceSessionInfo) == 0)
        ZOLT_Query_VPGServerListNB(&gDeviceSessionInfo);
    return 0;
}

// The first server connection that succeeds becomes the relay connection.
struct ServerConnects {
    // conns[i] and hosts[i] describe the same server, filled in order; count is connects begun,
    // failed is those whose setup or callback failed.
    TConnection *conns[ZOLT_SESSION_SERVERS];
    char hosts[ZOLT_SESSION_SERVERS][ZOLT_ADDR_TEXT_MAX];
    int count;
    int failed;
};
// One blocking connect round uses this at a time; zolt_TcpConnectToServers clears it before and
// after.
ServerConnects gBlockingConnects;

void serverOk(TConnection *c, void *)
{
    {
        ZoltSessionGuard g;
        // Only the first success takes the relay role; later ones return without recording a local
        // address or waking the waiter.
        if (gRelayTcpConn) return;
        for (int i = 0; i < gBlockingConnects.count; ++i) {
            if (gBlockingConnects.conns[i] != c) continue;
            gRelayTcpConn = c;
            snprintf(gTcpRelayHost, sizeof gTcpRelayHost, "%s", gBlockingConnects.hosts[i]);
            gTcpRelayPort = gTcpConnectedPort.load();
            geTcpConnectedServerStatus = 1;
        }
    }
    // Called after the guard's scope ends, since zolt_RecordLocalAddress takes gSessionLock
    // itself.
    zolt_RecordLocalAddress(c);
    zolt_LoginEvent();
}

void serverFail(TConnection *, int, void *)
{
    {
        ZoltSessionGuard g;
        // Each failure is counted, so the waiter stops once every connect of the round has failed.
        ++gBlockingConnects.failed;
    }
    zolt_LoginEvent();
}

}  // namespace

// ---- pieces shared with the non-blocking login

uint32_t zolt_P2PSocketRenewals(void) { return gP2PSocketRenewals.load(); }

void zolt_RecordLocalAddress(TConnection *c)
{
    if (!c) return;
    char text[64];
    uint16_t port = 0;
    if (LinuxTConnection_getLocal(c, text, &port) != 0) return;
    // The text is put into IPv4 form in place before parsing; text that still does not parse as
    // IPv4 is skipped.
    zolt_convert_to_IPv4_addr(text);
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return;
    ZoltSessionGuard g;
    // The first address recorded stays; a known one is never replaced here.
    if (gLocalAddr.known) return;
    gLocalAddr.ip_n = a.s_addr;
    gLocalAddr.port_n = gP2PLocalUdpPort.load();
    gLocalAddr.known = 1;
}

void _ZOLT_GetLocalIPAddr(void)
{
    {
        ZoltSessionGuard g;
        // Falls back to the first interface address only when none is known; the port is refreshed
        // either way.
        if (!gLocalAddr.known && gsLocalNetworkInfo.count > 0) {
            gLocalAddr.ip_n = gsLocalNetworkInfo.addr[0];
            gLocalAddr.known = 1;
        }
        gLocalAddr.port_n = gP2PLocalUdpPort.load();
    }
    zolt_LoginEvent();
}

int _ZOLT_SendDeviceLogin1(const char *host, uint16_t port_n, int tcp)
{
    zolt2::DeviceLogin1 m;
    memcpy(m.uid, gMyUID, 20);
    {
        ZoltSessionGuard g;
        m.local_ip = gLocalAddr.ip_n;
    }
    m.local_port = gP2PLocalUdpPort.load();
    m.nat = gMyNatType.load();
    m.version = ZOLT_VERSION_WORD;
    // Each login carries the next serial, counting from 0 and wrapping with the 32-bit counter.
    m.serial = gnDeviceLoginSerialNo++;
    m.instance = gnInstanceID.load();
    // Cut to 16 bits in the message.
    m.period = (uint16_t)gnDeviceLoginPeriodSec.load();
    // The MAC of the first interface, as the servers expect at 230.
    m.has_mac = gsLocalNetworkInfo.known && gsLocalNetworkInfo.count > 0;
    if (m.has_mac) memcpy(m.mac, gsLocalNetworkInfo.mac, 6);
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::DEVICE_LOGIN1_LEN];
    int len = zolt2::EncodeDeviceLogin1(msg, sizeof msg, m);
    if (len <= 0) return 0;
    if (ZoltLoginPacketCallback cb = gLoginPacketCB.load()) {
        in_addr a{};
        char v4[64];
        // The host is copied, so converting it to IPv4 form leaves the caller's text as it is.
        snprintf(v4, sizeof v4, "%s", host);
        zolt_convert_to_IPv4_addr(v4);
        inet_pton(AF_INET, v4, &a);
        cb(reinterpret_cast<const char *>(msg), len, a.s_addr, port_n, tcp);
    }
    // tcp picks the relay connection; otherwise the login goes out on the P2P socket.
    return tcp ? zolt_SendMessage(gRelayTcpConn, msg, len, host, port_n) : zolt_SendP2P(msg, len, host, port_n);
}

bool zolt_StartLoginTask(uint32_t period_ms, bool run_now)
{
    ZoltSessionGuard g;
    // The message carries whole seconds, so 1500 ms becomes 1; the task period itself is scaled.
    gnDeviceLoginPeriodSec = (int)(period_ms / 1000u);
    replaceTask(gThread_Login, scaled(period_ms), SendDeviceLoginCB, run_now);
    return gThread_Login != nullptr;
}

bool zolt_RestartDeviceLoginTask(uint32_t period_ms) { return zolt_StartLoginTask(period_ms, false); }

int zolt_StartDeviceTasks(bool keep_nat)
{
    ZoltSessionGuard g;
    gDailyFirstRunDone = false;
    replaceTask(gUpdateVPGTask, scaled(86400000u), updateVPGServerListDailyRoutine, true);
    if (!gUpdateVPGTask) return ZOLT_ER_SERVER_UNREACHABLE;
    if (keep_nat) {
        // Keep-NAT runs every 5 scaled seconds, first after one period.
        replaceTask(gThread_KeepNAT, scaled(5000), SendKeepNATCB, false);
        if (!gThread_KeepNAT) return ZOLT_ER_RESOURCE_FAILED;
    }
    return 0;
}

void zolt_SetLoginInfoBit(uint32_t bit, bool on)
{
    uint32_t old = gLoginInfo.load();
    uint32_t now = on ? (old | bit) : (old & ~bit);
    // The callback fires only when the bits change.
    if (now == old) return;
    gLoginInfo = now;
    if (ZoltLoginInfoCallback cb = gLoginInfoCB.load()) cb(now);
}

bool zolt_TcpConnectToServers(void)
{
    TConnManager *m = TConnManager_get();
    if (!m) return false;
    {
        ZoltSessionGuard g;
        // Cleared under the lock before any connect, so callbacks of this round find an empty
        // table to start from.
        memset(&gBlockingConnects, 0, sizeof gBlockingConnects);
        geTcpConnectedServerStatus = 0;
    }
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    const int n = zolt_ServerTargets(zolt_ServerListIndexOfUid(gMyUID), targets, ZOLT_SESSION_SERVERS);
    for (int i = 0; i < n; ++i) {
        TConnection *c = nullptr;
        // A connection the manager cannot make ends the loop; servers after it are not tried.
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        int size = ZOLT_HEADER_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        {
            ZoltSessionGuard g;
            // Recorded before setup, so a serverOk for this connection finds it in the table.
            gBlockingConnects.conns[gBlockingConnects.count] = c;
            memcpy(gBlockingConnects.hosts[gBlockingConnects.count], targets[i].host, ZOLT_ADDR_TEXT_MAX);
            ++gBlockingConnects.count;
        }
        uint16_t port = gTcpConnectedPort.load();
        if (LinuxTConnection_setup(c, targets[i].host, &port, 0, serverOk, nullptr, serverFail, nullptr) != 0) {
            ZoltSessionGuard g;
            ++gBlockingConnects.failed;
        }
    }
    // At most 90 s, as the servers' connects take.
    for (int step = 0; step < 900; ++step) {
        {
            ZoltSessionGuard g;
            if (gRelayTcpConn || gBlockingConnects.failed >= gBlockingConnects.count) break;
        }
        if (!zolt_Running()) break;
        zolt_WaitLoginEvent(100);
    }
    ServerConnects done;
    {
        ZoltSessionGuard g;
        // The table is copied and cleared under the lock, so later callbacks find nothing and
        // destroying runs without the lock.
        done = gBlockingConnects;
        memset(&gBlockingConnects, 0, sizeof gBlockingConnects);
    }
    for (int i = 0; i < done.count; ++i)
        if (done.conns[i] != gRelayTcpConn) LinuxConnMgr_destroyConnection(m, done.conns[i]);
    TObject_decRef(&m->base);
    return gRelayTcpConn != nullptr;
}

// ---- the blocking login

namespace {

int loginChecks(const char *uid)
{
    // Checked in order: too many bad UIDs, library not running, login already active, then the
    // UID; only a bad UID adds to the count.
    if (gTryUIDErrorCnt.load() >= 3) return ZOLT_ER_UID_INVALID;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (gbFlagDeviceLogin) return ZOLT_ER_LOGIN_ACTIVE;
    if (!uidValid(uid)) {
        ++gTryUIDErrorCnt;
        return ZOLT_ER_UID_INVALID;
    }
    return 0;
}

void takeUid(const char *uid)
{
    char up[21] = {};
    // The UID is kept in upper case, 20 characters and a terminator.
    for (int i = 0; i < 20; ++i) up[i] = (char)toupper((unsigned char)uid[i]);
    memset(gMyUID, 0, sizeof gMyUID);
    memcpy(gMyUID, up, 20);
    ZoltSessionGuard g;
    // Releasing before the reset frees what an earlier login left in the record.
    _ReleaseSession(&gDeviceSessionInfo);  // what a failed login left
    InitSessionInfo(&gDeviceSessionInfo);
    memcpy(gDeviceSessionInfo.h.uid, up, 21);
    gDeviceSessionInfo.h.role = 1;
    gbIamDevice = 1;
    gbDeviceLoggedIn = 1;
}

int loginSteps()
{
    // Step 3.
    // Searches from clients on the local network come to the LAN socket.
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r != 0) return r;
    zolt_SetLoginInfoBit(1, true);
    // Step 4.
    int status = zolt_MasterResolveStatus();
    // Masters are resolved again only for statuses 0 and 2; a failure is reported as network
    // unreachable or master unresolved by DetectNetworkReachable.
    if ((status == 0 || status == 2) && zolt_resolve_master_all() != 0)
        return DetectNetworkReachable() < 0 ? ZOLT_ER_NETWORK_UNREACHABLE : ZOLT_ER_MASTER_UNRESOLVED;
    // Step 5.
    ZoltSessionRecord *rec = &gDeviceSessionInfo;
    // In TCP relay mode the UDP query is skipped and the fallback below runs at once.
    int index = gbTcpRelayMode ? ZOLT_ER_SERVER_NO_ANSWER : ZOLT_Query_VPGServerList();
    // Fallbacks in order, each followed by a query: a TCP master connection, then resolving the
    // masters anew, then a TCP master connection again.
    if (index == ZOLT_ER_SERVER_NO_ANSWER) {
        // A failed TCP master connect ends the login only when the network also looks unreachable.
        if (ZOLT_TcpConnectToMaster(rec) < 0 && DetectNetworkReachable() < 0) return ZOLT_ER_NETWORK_UNREACHABLE;
        index = ZOLT_Query_VPGServerList();
        if (index == ZOLT_ER_SERVER_NO_ANSWER) {
            zolt_set_master_resolved_status(0);
            if (zolt_resolve_master_all() != 0) {
                CloseAllTcpMasterConnections(rec);
                return ZOLT_ER_MASTER_UNRESOLVED;
            }
            index = ZOLT_Query_VPGServerList();
        }
        if (index == ZOLT_ER_SERVER_NO_ANSWER) {
            if (ZOLT_TcpConnectToMaster(rec) < 0) {
                CloseAllTcpMasterConnections(rec);
                return ZOLT_ER_TCP_MASTER_FAILED;
            }
            index = ZOLT_Query_VPGServerList();
        }
    }
    if (index < 0) return index;
    // Step 6.
    CloseAllTcpMasterConnections(rec);
    // A device found by __Search_DeviceInfo whose UID maps to no server list cannot log in.
    if (__Search_DeviceInfo(gMyUID) >= 0 && zolt_ServerListIndexOfUid(gMyUID) < 0) return ZOLT_ER_SERVER_LIST_MISSING;
    // Steps 7 and 8.
    if (gbFlagUseTcpSocket) {
        if (!zolt_TcpConnectToServers()) return ZOLT_ER_SERVER_UNREACHABLE;
    } else if (_ZOLT_Check_Server() != 0) {
        return ZOLT_ER_NO_HELLO_ANSWER;
    }
    // Step 9.
    if (!zolt_StartLoginTask(1000, true)) return ZOLT_ER_SERVER_UNREACHABLE;
    r = zolt_StartDeviceTasks(true);
    if (r != 0) return r;
    zolt_SetLoginInfoBit(2, true);
    return 0;
}

}  // namespace

int ZOLT_Device_Login(const char *uid, const char *, const char *)
{
    // The name and the password are accepted and not kept: nothing here
    // sends or reads them.
    int r = loginChecks(uid);
    if (r != 0) return r;
    // Set before the steps, so a login during them gets ZOLT_ER_LOGIN_ACTIVE; only a failure
    // clears it.
    gbFlagDeviceLogin = 1;
    takeUid(uid);
    r = loginSteps();
    if (r != 0) gbFlagDeviceLogin = 0;
    return r;
}

int ZOLT_Device_LoginNB(const char *uid, const char *, const char *, ZoltLoginResultCallback cb, void *user)
{
    int r = loginChecks(uid);
    if (r != 0) return r;
    // The non-blocking form does not set gbFlagDeviceLogin here; it reports state 1, then
    // zolt_StartLoginNB goes on.
    takeUid(uid);
    {
        ZoltSessionGuard g;
        gDeviceSessionInfo.nb_cb = reinterpret_cast<void (*)(int, int, void *)>(cb);
        gDeviceSessionInfo.nb_user = user;
    }
    zolt_NBLoginResult(1, 0);
    return zolt_StartLoginNB();
}

// ---- settings

void ZOLT_Setup_DetectNetwork_Timeout(int ms) { gnDetectNetworkTimeout = ms; }

int ReopenP2PSocket(uint16_t port)
{
    zolt_CloseP2PSocket();
    // The new port is kept in network order, as the socket open reads it.
    gP2PLocalUdpPort = htons(port);
    // Try-port nodes and sockets go with the old socket.
    zolt_ResetTryPort();
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < gSessionCount; ++sid) {
            ZoltSessionRecord &s = gSessionInfo[sid];
            // Every connection pointer of a session may name a closed socket, so all are cleared
            // and no send path is left chosen.
            s.p2p_conn = s.lan_conn = s.udp_relay_conn = s.tcp_relay_conn = s.send_conn = nullptr;
            s.send_path = ZOLT_PATH_NONE;
        }
    }
    return ZOLT_OpenUDP_P2PSocket() == 0 ? 0 : ZOLT_ER_SOCKET_FAILED;
}

int ZOLT_ReInitSocket(unsigned short port)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    gbTcpRelayMode = 0;
    gMyNatType = 0;
    // The NAT type and what was learned of it belong to the old port, so they are reset.
    zolt_ResetNatKnowledge();
    gbIsNetworkReachable = 0;
    return ReopenP2PSocket(port);
}

// ---- lifecycle

void zolt_DeviceInit(int internal, const char *const masters[4])
{
    {
        ZoltSessionGuard g;
        gLocalAddr = ZoltLocalAddr();
    }
    gLoginInfo = 0;
    gNBLoginState = 0;
    // The default login period is 25 s; the live period starts at 1 s.
    gnDeviceLoginDefaultPeriodSec = 25;
    gnDeviceLoginPeriodSec = 1;
    gTryUIDErrorCnt = 0;
    if (internal) zolt_SetInternalMasters(masters);
}

void zolt_DeviceStop(void)
{
    {
        ZoltSessionGuard g;
        // Each device task is deleted and its slot nulled under the lock.
        for (PelkTaskEntry **t : {&gThread_Login, &gUpdateVPGTask, &gThread_KeepNAT}) {
            if (*t) pelk_TaskMng_Delete(*t);
            *t = nullptr;
        }
    }
    CloseAllTcpMasterConnections(&gDeviceSessionInfo);
    {
        // Its detection connections and reliable queue go with it.
        ZoltSessionGuard g;
        _ReleaseSession(&gDeviceSessionInfo);
    }
    TConnection *relay;
    {
        ZoltSessionGuard g;
        // The relay connection is taken out under the lock and destroyed after it.
        relay = gRelayTcpConn;
        gRelayTcpConn = nullptr;
        geTcpConnectedServerStatus = 0;
    }
    if (TConnManager *m = TConnManager_get()) {
        if (relay) LinuxConnMgr_destroyConnection(m, relay);
        TObject_decRef(&m->base);
    }
    zolt_MastersStop();
    // The device flags clear last, after every task and connection is gone.
    gbFlagDeviceLogin = 0;
    gbIamDevice = 0;
    gbFlagUseTcpSocket = 0;
}
