// Device login: this library's side of the login engine (its traits, Env
// and Ops, the one engine record and the task that runs its schedule), the
// blocking login's steps in the order the engine gives, and the socket
// settings of a login.

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "pelk_deadline_task.h"
#include "tconn_manager.h"
#include "zolt_device.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_nat_type.h"
#include "zolt_try_port.h"
#include "zolt_library_state.h"
#include "zolt_login_codec.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

ZoltLocalAddr gLocalAddr;
std::atomic<uint8_t> gbIamDevice{0};
std::atomic<uint8_t> gbFlagDeviceLogin{0};
std::atomic<uint32_t> gZoltDeviceSecondMs{1000};
TConnection *gRelayTcpConn = nullptr;
char gTcpRelayHost[64];
uint16_t gTcpRelayPort = 0;
std::atomic<int> geTcpConnectedServerStatus{0};

namespace {

std::atomic<int> gTryUIDErrorCnt{0};
std::atomic<uint32_t> gP2PSocketRenewals{0};

bool uidValid(const char *uid)
{
    if (!uid || strlen(uid) != 20) return false;
    for (int i = 0; i < 20; ++i)
        if (!isalnum((unsigned char)uid[i])) return false;
    return true;
}

// A session connecting or connected.
bool sessionsOnPort()
{
    ZoltSessionGuard g;
    for (int sid = 0; sid < gSessionCount; ++sid) {
        const uint8_t st = gSessionInfo[sid].h.state;
        if (st == ZOLT_STATE_CONNECTING || st == ZOLT_STATE_CONNECTED) return true;
    }
    return false;
}

// The text and port a listed server is sent to.
bool targetOf(const p2pservers::Addr &a, char host[ZOLT_ADDR_TEXT_MAX], uint16_t *port_n)
{
    ZoltNetAddr r{};
    r.family = ZOLT_NETADDR_V6;
    r.port = a.port_n;
    memcpy(r.addr, a.ip, sizeof r.addr);
    return zolt_AddrText(r, host, ZOLT_ADDR_TEXT_MAX, port_n);
}

// ---- the login engine's window on the library (under gSessionLock) ----

uint32_t envSecond(void *) { return gZoltDeviceSecondMs.load(); }
bool envFixedPort(void *) { return gFixedPort.load() != 0; }
bool envTcpMode(void *) { return gbFlagUseTcpSocket.load() != 0; }
bool envRelayUp(void *) { return gRelayTcpConn != nullptr; }
bool envBusy(void *) { return sessionsOnPort(); }

int envOwnServers(void *, p2pservers::Addr *out, int max)
{
    p2pservers::Servers &srv = zolt2_Servers();
    // Without a list this generation still logs in over its relay
    // connection: none of its servers, but no refusal either.
    const int list = p2pservers::list_of(srv, gMyUID);
    return list < 0 ? 0
                    : p2pservers::list_usable(srv, list, out, max < ZOLT_SESSION_SERVERS ? max : ZOLT_SESSION_SERVERS);
}

bool envForce(void *) { return zolt2_Servers().force.load() != 0; }

const p2plogin::Env kEnv = {envSecond, envFixedPort, envTcpMode, envRelayUp, envBusy, envOwnServers, envForce};

bool opArm(void *, uint32_t now);

void opSendLogin(void *, const p2pservers::Addr *to)
{
    if (!to) {
        if (gRelayTcpConn) _ZOLT_SendDeviceLogin1(gTcpRelayHost, gTcpRelayPort, 1);
        return;
    }
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    if (targetOf(*to, host, &port)) _ZOLT_SendDeviceLogin1(host, port, 0);
}

void opSendKeepNat(void *, const p2pservers::Addr &to)
{
    static const uint8_t kKeepNat[4] = {0xCC, 0xAA, 0xAB, 0xAB};
    ZoltP2PConnHold c;
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    if (!c.get() || !targetOf(to, host, &port)) return;
    int len = sizeof kKeepNat;
    LinuxTConnection_sendMessageTo(c.get(), host, port, kKeepNat, &len);
}

bool opMovePort(void *)
{
    if (zolt_RenewP2PSocket() != 0) return false;
    zolt_ClearOwnWanAddrs();
    ++gP2PSocketRenewals;
    return true;
}

void opDaily(void *)
{
    zolt2_Servers().force = 1;
    if (!gbFlagUseTcpSocket || ZOLT_TcpConnectToMasterNB(&gDeviceSessionInfo) == 0)
        ZOLT_Query_VPGServerListNB(&gDeviceSessionInfo);
}

void opInfo(void *, uint32_t info)
{
    if (ZoltLoginInfoCallback cb = gLoginInfoCB.load()) cb(info);
}

void opState(void *, int state, bool tell)
{
    if (tell)
        zolt_NBLoginResult(state, 0);
    else if (gNBLoginState.load() != state)
        gNBLoginState = state;
}

const p2plogin::Ops kOps = {opArm,   opSendLogin, opSendKeepNat, opMovePort, nullptr,
                            opDaily, nullptr,     opInfo,        opState,    nullptr};  // no log lines here

p2plogin::Traits secondTraits()
{
    p2plogin::Traits t{};
    t.rules = p2plogin::RULE_DAILY | p2plogin::RULE_TELL_TASK_BITS | p2plogin::RULE_CLOSE_ON_FALLBACK;
    return t;
}

// ---- the task that runs the schedule at its deadlines (under gSessionLock) ----

int loginTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int);
PelkDeadlineTask gLoginTask(loginTaskCB);

int loginTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    ZoltSessionGuard g;
    if (gLoginTask.Owns(task)) gLoginTask.Arm(p2plogin::update(zolt2_Login(), pelk_platform_NowMs()));
    return 0;
}

bool opArm(void *, uint32_t now)
{
    ZoltSessionGuard g;
    return gLoginTask.Arm(p2plogin::deadline(zolt2_Login(), now));
}

// The first server connection that succeeds becomes the relay connection.
struct ServerConnects {
    TConnection *conns[ZOLT_SESSION_SERVERS];
    char hosts[ZOLT_SESSION_SERVERS][ZOLT_ADDR_TEXT_MAX];
    int count;
    int failed;
};
ServerConnects gBlockingConnects;

void serverOk(TConnection *c, void *)
{
    {
        ZoltSessionGuard g;
        if (gRelayTcpConn) return;
        for (int i = 0; i < gBlockingConnects.count; ++i) {
            if (gBlockingConnects.conns[i] != c) continue;
            gRelayTcpConn = c;
            snprintf(gTcpRelayHost, sizeof gTcpRelayHost, "%s", gBlockingConnects.hosts[i]);
            gTcpRelayPort = gTcpConnectedPort.load();
            geTcpConnectedServerStatus = 1;
        }
    }
    zolt_RecordLocalAddress(c);
    zolt_LoginEvent();
}

void serverFail(TConnection *, int, void *)
{
    {
        ZoltSessionGuard g;
        ++gBlockingConnects.failed;
    }
    zolt_LoginEvent();
}

}  // namespace

const p2plogin::Traits &zolt2_LoginTraits(void)
{
    static const p2plogin::Traits traits = secondTraits();
    return traits;
}

p2plogin::Login &zolt2_Login(void)
{
    static p2plogin::Login login;
    static const bool wired = (p2plogin::wire(login, &zolt2_LoginTraits(), &kEnv, &kOps, nullptr), true);
    (void)wired;
    return login;
}

std::atomic<uint32_t> &gLoginInfo = zolt2_Login().info;
std::atomic<int> &gLoginFailedCnt = zolt2_Login().failed;

// ---- pieces shared with the non-blocking login

uint32_t zolt_P2PSocketRenewals(void) { return gP2PSocketRenewals.load(); }

void zolt_RecordLocalAddress(TConnection *c)
{
    if (!c) return;
    char text[64];
    uint16_t port = 0;
    if (LinuxTConnection_getLocal(c, text, &port) != 0) return;
    zolt_convert_to_IPv4_addr(text);
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return;
    ZoltSessionGuard g;
    if (gLocalAddr.known) return;
    gLocalAddr.ip_n = a.s_addr;
    gLocalAddr.port_n = gP2PLocalUdpPort.load();
    gLocalAddr.known = 1;
}

void _ZOLT_GetLocalIPAddr(void)
{
    {
        ZoltSessionGuard g;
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
    {
        ZoltSessionGuard g;
        p2plogin::Login &l = zolt2_Login();
        m.serial = p2plogin::next_serial(l);
        m.period = (uint16_t)l.period_s;
    }
    m.instance = gnInstanceID.load();
    // The MAC of the first interface, as the servers expect at 230.
    m.has_mac = gsLocalNetworkInfo.known && gsLocalNetworkInfo.count > 0;
    if (m.has_mac) memcpy(m.mac, gsLocalNetworkInfo.mac, 6);
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::DEVICE_LOGIN1_LEN];
    int len = zolt2::EncodeDeviceLogin1(msg, sizeof msg, m);
    if (len <= 0) return 0;
    if (ZoltLoginPacketCallback cb = gLoginPacketCB.load()) {
        in_addr a{};
        char v4[64];
        snprintf(v4, sizeof v4, "%s", host);
        zolt_convert_to_IPv4_addr(v4);
        inet_pton(AF_INET, v4, &a);
        cb(reinterpret_cast<const char *>(msg), len, a.s_addr, port_n, tcp);
    }
    return tcp ? zolt_SendMessage(gRelayTcpConn, msg, len, host, port_n) : zolt_SendP2P(msg, len, host, port_n);
}

int zolt_StartLoginRuns(void)
{
    ZoltSessionGuard g;
    return p2plogin::start(zolt2_Login(), pelk_platform_NowMs()) ? 0 : ZOLT_ER_SERVER_UNREACHABLE;
}

void zolt_SetLoginInfoBit(uint32_t bit, bool on)
{
    ZoltSessionGuard g;
    p2plogin::set_info(zolt2_Login(), bit, on);
}

bool zolt_TcpConnectToServers(void)
{
    TConnManager *m = TConnManager_get();
    if (!m) return false;
    {
        ZoltSessionGuard g;
        memset(&gBlockingConnects, 0, sizeof gBlockingConnects);
        geTcpConnectedServerStatus = 0;
    }
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    const int n = zolt_ServerTargets(zolt_ServerListIndexOfUid(gMyUID), targets, ZOLT_SESSION_SERVERS);
    for (int i = 0; i < n; ++i) {
        TConnection *c = nullptr;
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        int size = ZOLT_HEADER_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        {
            ZoltSessionGuard g;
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
    for (int i = 0; i < 20; ++i) up[i] = (char)toupper((unsigned char)uid[i]);
    memset(gMyUID, 0, sizeof gMyUID);
    memcpy(gMyUID, up, 20);
    ZoltSessionGuard g;
    _ReleaseSession(&gDeviceSessionInfo);  // what a failed login left
    InitSessionInfo(&gDeviceSessionInfo);
    memcpy(gDeviceSessionInfo.h.uid, up, 21);
    gDeviceSessionInfo.h.role = 1;
    gbIamDevice = 1;
    gbDeviceLoggedIn = 1;
}

int runStep(int step)
{
    ZoltSessionRecord *rec = &gDeviceSessionInfo;
    switch (step) {
    case p2plogin::STEP_QUERY: return ZOLT_Query_VPGServerList();
    case p2plogin::STEP_TCP_MASTERS: return ZOLT_TcpConnectToMaster(rec);
    case p2plogin::STEP_REACH: return DetectNetworkReachable() < 0 ? ZOLT_ER_NETWORK_UNREACHABLE : 0;
    case p2plogin::STEP_RESOLVE: zolt_set_master_resolved_status(0); return zolt_resolve_master_all();
    case p2plogin::STEP_LIST:
        CloseAllTcpMasterConnections(rec);
        return __Search_DeviceInfo(gMyUID) >= 0 && zolt_ServerListIndexOfUid(gMyUID) < 0 ? ZOLT_ER_SERVER_LIST_MISSING
                                                                                         : 0;
    case p2plogin::STEP_CHECK: return _ZOLT_Check_Server();
    case p2plogin::STEP_RELAY: return zolt_TcpConnectToServers() ? 0 : -1;
    default: return zolt_StartLoginRuns();
    }
}

int loginSteps()
{
    // Searches from clients on the local network come to the LAN socket.
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r != 0) return r;
    zolt_SetLoginInfoBit(p2plogin::INFO_SOCKETS, true);
    const int status = zolt_MasterResolveStatus();
    if ((status == 0 || status == 2) && zolt_resolve_master_all() != 0)
        return DetectNetworkReachable() < 0 ? ZOLT_ER_NETWORK_UNREACHABLE : ZOLT_ER_MASTER_UNRESOLVED;
    // The server list over UDP, else over TCP to the masters; the server
    // check (or a relay server over TCP) and the periodic runs.
    p2plogin::Login &l = zolt2_Login();
    p2plogin::Flow f;
    int step = p2plogin::flow_start(l, f, gbTcpRelayMode.load() != 0);
    while (step != p2plogin::STEP_DONE && step != p2plogin::STEP_FAILED)
        step = p2plogin::flow_next(l, f, runStep(step));
    if (step == p2plogin::STEP_FAILED) {
        if (f.close) CloseAllTcpMasterConnections(&gDeviceSessionInfo);
        return f.code;
    }
    zolt_SetLoginInfoBit(p2plogin::INFO_TASKS, true);
    return 0;
}

}  // namespace

int ZOLT_Device_Login(const char *uid, const char *, const char *)
{
    // The name and the password are accepted and not kept: nothing here
    // sends or reads them.
    int r = loginChecks(uid);
    if (r != 0) return r;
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
    gP2PLocalUdpPort = htons(port);
    zolt_ResetTryPort();
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < gSessionCount; ++sid) {
            ZoltSessionRecord &s = gSessionInfo[sid];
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
    {
        ZoltSessionGuard g;
        p2plogin::reset(zolt2_Login());
    }
    gNBLoginState = 0;
    gTryUIDErrorCnt = 0;
    if (internal) zolt_SetInternalMasters(masters);
}

void zolt_DeviceStop(void)
{
    {
        ZoltSessionGuard g;
        gLoginTask.Arm(PelkDeadlineTask::kNone);
        p2plogin::reset(zolt2_Login());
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
        relay = gRelayTcpConn;
        gRelayTcpConn = nullptr;
        geTcpConnectedServerStatus = 0;
    }
    if (TConnManager *m = TConnManager_get()) {
        if (relay) LinuxConnMgr_destroyConnection(m, relay);
        TObject_decRef(&m->base);
    }
    zolt_MastersStop();
    gbFlagDeviceLogin = 0;
    gbIamDevice = 0;
    gbFlagUseTcpSocket = 0;
}
