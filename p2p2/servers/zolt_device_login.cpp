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

namespace {

// Accepts only a non-null text of exactly 20 characters, each a letter or a digit. For example,
// "ABC" fails on length, and a 20-character UID with one '-' fails in the loop.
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
    // Scans every session slot under the session lock and returns true at the first one connecting
    // or connected. The engine reads this through envBusy.
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int sid = 0; sid < lib.gSessionCount; ++sid) {
        const uint8_t st = lib.gSessionInfo[sid].h.state;
        if (st == ZOLT_STATE_CONNECTING || st == ZOLT_STATE_CONNECTED) return true;
    }
    return false;
}

// The text and port a listed server is sent to.
bool targetOf(const p2pservers::Addr &a, char host[ZOLT_ADDR_TEXT_MAX], uint16_t *port_n)
{
    // Builds an IPv6-family address from the listed server's raw address bytes and port. The
    // result is whatever zolt2_AddrText gives, and callers send nothing when it fails.
    ZoltNetAddr r{};
    r.family = ZOLT_NETADDR_V6;
    r.port = a.port_n;
    memcpy(r.addr, a.ip, sizeof r.addr);
    return zolt2_AddrText(r, host, ZOLT_ADDR_TEXT_MAX, port_n);
}

// ---- the login engine's window on the library (under gSessionLock) ----

uint32_t envSecond(void *) { return zolt2_Lib().gZoltDeviceSecondMs.load(); }
bool envFixedPort(void *) { return zolt2_Lib().gFixedPort.load() != 0; }
bool envTcpMode(void *) { return zolt2_Lib().gbFlagUseTcpSocket.load() != 0; }
bool envRelayUp(void *) { return zolt2_Lib().gRelayTcpConn != nullptr; }
bool envBusy(void *) { return sessionsOnPort(); }

int envOwnServers(void *, p2pservers::Addr *out, int max)
{
    Zolt2Library &lib = zolt2_Lib();
    p2pservers::Servers &srv = lib.servers;
    // Without a list this generation still logs in over its relay
    // connection: none of its servers, but no refusal either.
    const int list = p2pservers::list_of(srv, lib.gMyUID);
    // No list for this UID gives zero servers. Otherwise the copy is capped at the smaller of the
    // caller's max and ZOLT_SESSION_SERVERS.
    return list < 0 ? 0
                    : p2pservers::list_usable(srv, list, out, max < ZOLT_SESSION_SERVERS ? max : ZOLT_SESSION_SERVERS);
}

bool envForce(void *) { return zolt2_Lib().servers.force.load() != 0; }

// Aggregate initialisation fills p2plogin::Env in declaration order, so these entries must keep
// the order of its fields.
const p2plogin::Env kEnv = {envSecond, envFixedPort, envTcpMode, envRelayUp, envBusy, envOwnServers, envForce};

// Declared ahead so kOps can name it. Its body follows loginTaskCB, beside the task it arms.
bool opArm(void *, uint32_t now);

void opSendLogin(void *, const p2pservers::Addr *to)
{
    Zolt2Library &lib = zolt2_Lib();
    // A null target means the relay. The login goes over the TCP relay when one is up; otherwise
    // nothing is sent.
    if (!to) {
        if (lib.gRelayTcpConn) _ZOLT_SendDeviceLogin1(lib.gTcpRelayHost, lib.gTcpRelayPort, 1);
        return;
    }
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    // A listed server gets the login over UDP (tcp = 0), and only when its address could be turned
    // into text.
    if (targetOf(*to, host, &port)) _ZOLT_SendDeviceLogin1(host, port, 0);
}

void opSendKeepNat(void *, const p2pservers::Addr &to)
{
    static const uint8_t kKeepNat[4] = {0xCC, 0xAA, 0xAB, 0xAB};
    ZoltP2PConnHold c;
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    // Nothing is sent when there is no P2P connection to hold or the target cannot be written as
    // text.
    if (!c.get() || !targetOf(to, host, &port)) return;
    int len = sizeof kKeepNat;
    LinuxTConnection_sendMessageTo(c.get(), host, port, kKeepNat, &len);
}

bool opMovePort(void *)
{
    // A failed renewal returns false and leaves the known WAN addresses and the renewal count as
    // they were.
    if (zolt_RenewP2PSocket() != 0) return false;
    zolt_ClearOwnWanAddrs();
    // This counter is what zolt_P2PSocketRenewals reports.
    ++zolt2_Lib().gP2PSocketRenewals;
    return true;
}

void opDaily(void *)
{
    Zolt2Library &lib = zolt2_Lib();
    // Setting force makes envForce report true to the engine from now on.
    lib.servers.force = 1;
    // Outside TCP mode the server list is queried at once. In TCP mode it is queried only when the
    // non-blocking master connect returns 0.
    if (!lib.gbFlagUseTcpSocket || ZOLT_TcpConnectToMasterNB(&lib.gDeviceSessionInfo) == 0)
        ZOLT_Query_VPGServerListNB(&lib.gDeviceSessionInfo);
}

void opInfo(void *, uint32_t info)
{
    // The callback is loaded once, so a null check and a call never see two different values.
    if (ZoltLoginInfoCallback cb = zolt2_Lib().gLoginInfoCB.load()) cb(info);
}

void opState(void *, int state, bool tell)
{
    Zolt2Library &lib = zolt2_Lib();
    // With tell set, the new state goes to the non-blocking callback with code 0. Otherwise it is
    // only stored, and a store is skipped when the value is unchanged.
    if (tell)
        zolt_NBLoginResult(state, 0);
    else if (lib.gNBLoginState.load() != state)
        lib.gNBLoginState = state;
}

// Like kEnv, this depends on the field order of p2plogin::Ops. The null entries are hooks this
// library leaves empty.
const p2plogin::Ops kOps = {opArm,   opSendLogin, opSendKeepNat, opMovePort, nullptr,
                            opDaily, nullptr,     opInfo,        opState,    nullptr};  // no log lines here

p2plogin::Traits secondTraits()
{
    // Value-initialised, so every field except the rules set below is zero.
    p2plogin::Traits t{};
    t.rules = p2plogin::RULE_DAILY | p2plogin::RULE_TELL_TASK_BITS | p2plogin::RULE_CLOSE_ON_FALLBACK;
    return t;
}

// ---- the task that runs the schedule at its deadlines (under gSessionLock) ----

int loginTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    // Only the library's own login task drives the engine. Each run advances the schedule to the
    // current time and re-arms the task at the deadline that update returns.
    if (lib.gLoginTask.Owns(task)) lib.gLoginTask.Arm(p2plogin::update(lib.login, pelk_platform_NowMs()));
    return 0;
}

bool opArm(void *, uint32_t now)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    // Returns whether the task accepted the engine's next deadline.
    return lib.gLoginTask.Arm(p2plogin::deadline(lib.login, now));
}

using ServerConnects = Zolt2Library::ServerConnects;

void serverOk(TConnection *c, void *)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        // Once a relay exists, later successful connects return here. They neither record the
        // local address nor wake the waiter.
        if (lib.gRelayTcpConn) return;
        // Only connections listed by zolt_TcpConnectToServers are adopted. A late callback after
        // the list was cleared matches nothing.
        for (int i = 0; i < lib.gBlockingConnects.count; ++i) {
            if (lib.gBlockingConnects.conns[i] != c) continue;
            lib.gRelayTcpConn = c;
            snprintf(lib.gTcpRelayHost, sizeof lib.gTcpRelayHost, "%s", lib.gBlockingConnects.hosts[i]);
            lib.gTcpRelayPort = lib.gTcpConnectedPort.load();
            lib.geTcpConnectedServerStatus = 1;
        }
    }
    zolt_RecordLocalAddress(c);
    // Wakes the wait loop in zolt_TcpConnectToServers so it can see the new relay.
    zolt_LoginEvent();
}

void serverFail(TConnection *, int, void *)
{
    {
        ZoltSessionGuard g;
        // When failures reach the number of listed connects, the wait loop gives up.
        ++zolt2_Lib().gBlockingConnects.failed;
    }
    zolt_LoginEvent();
}

}  // namespace

const p2plogin::Traits &zolt2_LoginTraits(void)
{
    // A function-local static is built once, on the first call, so every caller shares one object.
    static const p2plogin::Traits traits = secondTraits();
    return traits;
}

void zolt2_WireLogin(Zolt2Library &lib)
{
    // The engine gets a null context, and every env and op ignores its void* argument.
    p2plogin::wire(lib.login, &zolt2_LoginTraits(), &kEnv, &kOps, nullptr);
    lib.gLoginTask = PelkDeadlineTask(loginTaskCB);
}

// ---- pieces shared with the non-blocking login

uint32_t zolt_P2PSocketRenewals(void) { return zolt2_Lib().gP2PSocketRenewals.load(); }

void zolt_RecordLocalAddress(TConnection *c)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!c) return;
    char text[64];
    uint16_t port = 0;
    // Any failure to read or parse the local address leaves it unknown for a later connection to
    // fill.
    if (LinuxTConnection_getLocal(c, text, &port) != 0) return;
    zolt_convert_to_IPv4_addr(text);
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return;
    ZoltSessionGuard g;
    // Only the first recorded address is kept. The port is the P2P UDP port, not the TCP
    // connection's port.
    if (lib.gLocalAddr.known) return;
    lib.gLocalAddr.ip_n = a.s_addr;
    lib.gLocalAddr.port_n = lib.gP2PLocalUdpPort.load();
    lib.gLocalAddr.known = 1;
}

void _ZOLT_GetLocalIPAddr(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        // Falls back to the first interface's address only while nothing has been recorded.
        if (!lib.gLocalAddr.known && lib.gsLocalNetworkInfo.count > 0) {
            lib.gLocalAddr.ip_n = lib.gsLocalNetworkInfo.addr[0];
            lib.gLocalAddr.known = 1;
        }
        // The port is refreshed on every call, even when the address was already known.
        lib.gLocalAddr.port_n = lib.gP2PLocalUdpPort.load();
    }
    zolt_LoginEvent();
}

int _ZOLT_SendDeviceLogin1(const char *host, uint16_t port_n, int tcp)
{
    Zolt2Library &lib = zolt2_Lib();
    zolt2::DeviceLogin1 m;
    memcpy(m.uid, lib.gMyUID, 20);
    {
        ZoltSessionGuard g;
        m.local_ip = lib.gLocalAddr.ip_n;
    }
    m.local_port = lib.gP2PLocalUdpPort.load();
    m.nat = lib.nat.type.load();
    m.version = ZOLT_VERSION_WORD;
    {
        ZoltSessionGuard g;
        p2plogin::Login &l = lib.login;
        // Serial and period are read together under the lock, so they come from one state of the
        // engine.
        m.serial = p2plogin::next_serial(l);
        m.period = (uint16_t)l.period_s;
    }
    m.instance = lib.gnInstanceID.load();
    // The MAC of the first interface, as the servers expect at 230.
    m.has_mac = lib.gsLocalNetworkInfo.known && lib.gsLocalNetworkInfo.count > 0;
    if (m.has_mac) memcpy(m.mac, lib.gsLocalNetworkInfo.mac, 6);
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::DEVICE_LOGIN1_LEN];
    int len = zolt2::EncodeDeviceLogin1(msg, sizeof msg, m);
    // An encoding failure sends nothing and returns 0.
    if (len <= 0) return 0;
    if (ZoltLoginPacketCallback cb = lib.gLoginPacketCB.load()) {
        in_addr a{};
        char v4[64];
        snprintf(v4, sizeof v4, "%s", host);
        zolt_convert_to_IPv4_addr(v4);
        // A host that does not parse as IPv4 leaves the address zero, so the packet callback then
        // sees 0.
        inet_pton(AF_INET, v4, &a);
        cb(reinterpret_cast<const char *>(msg), len, a.s_addr, port_n, tcp);
    }
    // Returns the send routine's result: the relay TCP connection when tcp is set, the P2P UDP
    // socket otherwise.
    return tcp ? zolt_SendMessage(lib.gRelayTcpConn, msg, len, host, port_n) : zolt_SendP2P(msg, len, host, port_n);
}

int zolt_StartLoginRuns(void)
{
    ZoltSessionGuard g;
    // The engine's start result maps to 0 or ZOLT_ER_SERVER_UNREACHABLE.
    return p2plogin::start(zolt2_Lib().login, pelk_platform_NowMs()) ? 0 : ZOLT_ER_SERVER_UNREACHABLE;
}

void zolt_SetLoginInfoBit(uint32_t bit, bool on)
{
    ZoltSessionGuard g;
    p2plogin::set_info(zolt2_Lib().login, bit, on);
}

bool zolt_TcpConnectToServers(void)
{
    Zolt2Library &lib = zolt2_Lib();
    TConnManager *m = TConnManager_get();
    if (!m) return false;
    {
        ZoltSessionGuard g;
        // Clears the tracking list before any connect, so the callbacks and the wait loop see only
        // this round.
        memset(&lib.gBlockingConnects, 0, sizeof lib.gBlockingConnects);
        lib.geTcpConnectedServerStatus = 0;
    }
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    const int n = zolt_ServerTargets(zolt_ServerListIndexOfUid(lib.gMyUID), targets, ZOLT_SESSION_SERVERS);
    for (int i = 0; i < n; ++i) {
        TConnection *c = nullptr;
        // If a connection cannot be created, the remaining targets are not tried.
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        int size = ZOLT_HEADER_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        {
            ZoltSessionGuard g;
            // Each connection is listed before its setup starts, because serverOk adopts only
            // listed connections.
            lib.gBlockingConnects.conns[lib.gBlockingConnects.count] = c;
            memcpy(lib.gBlockingConnects.hosts[lib.gBlockingConnects.count], targets[i].host, ZOLT_ADDR_TEXT_MAX);
            ++lib.gBlockingConnects.count;
        }
        uint16_t port = lib.gTcpConnectedPort.load();
        if (LinuxTConnection_setup(c, targets[i].host, &port, 0, serverOk, nullptr, serverFail, nullptr) != 0) {
            ZoltSessionGuard g;
            // A setup that fails at once counts as a failure straight away.
            ++lib.gBlockingConnects.failed;
        }
    }
    // At most 90 s, as the servers' connects take.
    for (int step = 0; step < 900; ++step) {
        {
            ZoltSessionGuard g;
            // With no targets both counts are zero, so the loop ends on its first step.
            if (lib.gRelayTcpConn || lib.gBlockingConnects.failed >= lib.gBlockingConnects.count) break;
        }
        // Stopping the library also ends the wait.
        if (!zolt_Running()) break;
        zolt_WaitLoginEvent(100);
    }
    ServerConnects done;
    {
        ZoltSessionGuard g;
        // Takes a snapshot and clears the list under the lock, so callbacks that arrive later find
        // nothing to adopt.
        done = lib.gBlockingConnects;
        memset(&lib.gBlockingConnects, 0, sizeof lib.gBlockingConnects);
    }
    for (int i = 0; i < done.count; ++i)
        if (done.conns[i] != lib.gRelayTcpConn) LinuxConnMgr_destroyConnection(m, done.conns[i]);
    // Releases the manager reference that TConnManager_get returned.
    TObject_decRef(&m->base);
    return lib.gRelayTcpConn != nullptr;
}

// ---- the blocking login

namespace {

int loginChecks(const char *uid)
{
    Zolt2Library &lib = zolt2_Lib();
    // Three invalid UIDs lock out every later login, even with a valid UID, until zolt_DeviceInit
    // resets the count.
    if (lib.gTryUIDErrorCnt.load() >= 3) return ZOLT_ER_UID_INVALID;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (lib.gbFlagDeviceLogin) return ZOLT_ER_LOGIN_ACTIVE;
    if (!uidValid(uid)) {
        // Only a malformed UID counts toward the lockout. The earlier checks do not.
        ++lib.gTryUIDErrorCnt;
        return ZOLT_ER_UID_INVALID;
    }
    return 0;
}

void takeUid(const char *uid)
{
    Zolt2Library &lib = zolt2_Lib();
    char up[21] = {};
    // The UID is stored upper-cased. The array's 21st byte stays 0, so the 21-byte copy below
    // carries a terminator.
    for (int i = 0; i < 20; ++i) up[i] = (char)toupper((unsigned char)uid[i]);
    memset(lib.gMyUID, 0, sizeof lib.gMyUID);
    memcpy(lib.gMyUID, up, 20);
    ZoltSessionGuard g;
    // The device session is released and then re-initialised, so nothing from an earlier login
    // survives.
    _ReleaseSession(&lib.gDeviceSessionInfo);  // what a failed login left
    InitSessionInfo(&lib.gDeviceSessionInfo);
    memcpy(lib.gDeviceSessionInfo.h.uid, up, 21);
    lib.gDeviceSessionInfo.h.role = 1;
    lib.gbIamDevice = 1;
    lib.gbDeviceLoggedIn = 1;
}

int runStep(int step)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = &lib.gDeviceSessionInfo;
    switch (step) {
    // Each engine step maps to one call, and its return code decides the engine's next step.
    case p2plogin::STEP_QUERY: return ZOLT_Query_VPGServerList();
    case p2plogin::STEP_TCP_MASTERS: return ZOLT_TcpConnectToMaster(rec);
    case p2plogin::STEP_REACH: return DetectNetworkReachable() < 0 ? ZOLT_ER_NETWORK_UNREACHABLE : 0;
    case p2plogin::STEP_RESOLVE: zolt_set_master_resolved_status(0); return zolt_resolve_master_all();
    case p2plogin::STEP_LIST:
        CloseAllTcpMasterConnections(rec);
        // Master connections are closed first. The step fails only when this UID's device info is
        // found but no server list index exists for it.
        return __Search_DeviceInfo(lib.gMyUID) >= 0 && zolt_ServerListIndexOfUid(lib.gMyUID) < 0
                   ? ZOLT_ER_SERVER_LIST_MISSING
                   : 0;
    case p2plogin::STEP_CHECK: return _ZOLT_Check_Server();
    case p2plogin::STEP_RELAY: return zolt_TcpConnectToServers() ? 0 : -1;
    // Any other step starts the periodic runs.
    default: return zolt_StartLoginRuns();
    }
}

int loginSteps()
{
    Zolt2Library &lib = zolt2_Lib();
    // Searches from clients on the local network come to the LAN socket.
    int r = ZOLT_OpenUDP_P2PSocket();
    // The LAN socket opens only after the P2P socket succeeded. The first failure is returned as
    // it stands.
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r != 0) return r;
    zolt_SetLoginInfoBit(p2plogin::INFO_SOCKETS, true);
    const int status = zolt_MasterResolveStatus();
    // When resolving fails, a reachability probe decides the error: the network is unreachable or
    // the masters are unresolved.
    if ((status == 0 || status == 2) && zolt_resolve_master_all() != 0)
        return DetectNetworkReachable() < 0 ? ZOLT_ER_NETWORK_UNREACHABLE : ZOLT_ER_MASTER_UNRESOLVED;
    // The server list over UDP, else over TCP to the masters; the server
    // check (or a relay server over TCP) and the periodic runs.
    p2plogin::Login &l = lib.login;
    p2plogin::Flow f;
    int step = p2plogin::flow_start(l, f, lib.gbTcpRelayMode.load() != 0);
    // The engine picks each step from the previous result and stops at STEP_DONE or STEP_FAILED.
    while (step != p2plogin::STEP_DONE && step != p2plogin::STEP_FAILED)
        step = p2plogin::flow_next(l, f, runStep(step));
    if (step == p2plogin::STEP_FAILED) {
        // Master connections are closed on failure only when the flow asks for it. The flow also
        // supplies the error code.
        if (f.close) CloseAllTcpMasterConnections(&lib.gDeviceSessionInfo);
        return f.code;
    }
    zolt_SetLoginInfoBit(p2plogin::INFO_TASKS, true);
    return 0;
}

}  // namespace

int ZOLT_Device_Login(const char *uid, const char *, const char *)
{
    Zolt2Library &lib = zolt2_Lib();
    // The name and the password are accepted and not kept: nothing here
    // sends or reads them.
    int r = loginChecks(uid);
    if (r != 0) return r;
    // Set before the steps, so a concurrent login gets ZOLT_ER_LOGIN_ACTIVE. Cleared on failure so
    // a retry can pass loginChecks.
    lib.gbFlagDeviceLogin = 1;
    takeUid(uid);
    r = loginSteps();
    if (r != 0) lib.gbFlagDeviceLogin = 0;
    return r;
}

int ZOLT_Device_LoginNB(const char *uid, const char *, const char *, ZoltLoginResultCallback cb, void *user)
{
    Zolt2Library &lib = zolt2_Lib();
    int r = loginChecks(uid);
    if (r != 0) return r;
    takeUid(uid);
    {
        ZoltSessionGuard g;
        lib.gDeviceSessionInfo.nb_cb = reinterpret_cast<void (*)(int, int, void *)>(cb);
        lib.gDeviceSessionInfo.nb_user = user;
    }
    // Reports state 1 to the callback just stored, before the non-blocking login starts.
    zolt_NBLoginResult(1, 0);
    return zolt_StartLoginNB();
}

// ---- settings

void ZOLT_Setup_DetectNetwork_Timeout(int ms) { zolt2_Lib().gnDetectNetworkTimeout = ms; }

int ReopenP2PSocket(uint16_t port)
{
    Zolt2Library &lib = zolt2_Lib();
    zolt_CloseP2PSocket();
    // Stores the new port in network byte order, as gP2PLocalUdpPort is read elsewhere.
    lib.gP2PLocalUdpPort = htons(port);
    zolt_ResetTryPort();
    {
        ZoltSessionGuard g;
        for (int sid = 0; sid < lib.gSessionCount; ++sid) {
            ZoltSessionRecord &s = lib.gSessionInfo[sid];
            // Every session drops its connection pointers and send path, so none keeps using
            // connections from the closed socket.
            s.p2p_conn = s.lan_conn = s.udp_relay_conn = s.tcp_relay_conn = s.send_conn = nullptr;
            s.send_path = ZOLT_PATH_NONE;
        }
    }
    // Any failure to reopen becomes ZOLT_ER_SOCKET_FAILED.
    return ZOLT_OpenUDP_P2PSocket() == 0 ? 0 : ZOLT_ER_SOCKET_FAILED;
}

int ZOLT_ReInitSocket(unsigned short port)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    // Relay mode, NAT type, NAT knowledge and reachability are all cleared before the socket is
    // reopened on the new port.
    lib.gbTcpRelayMode = 0;
    lib.nat.type = 0;
    zolt_ResetNatKnowledge();
    lib.gbIsNetworkReachable = 0;
    return ReopenP2PSocket(port);
}

// ---- lifecycle

void zolt_DeviceInit(int internal, const char *const masters[4])
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        // A cleared address lets the next successful connection record the local address again.
        lib.gLocalAddr = ZoltLocalAddr();
    }
    {
        ZoltSessionGuard g;
        p2plogin::reset(lib.login);
    }
    lib.gNBLoginState = 0;
    // Resetting the count lifts the invalid-UID lockout.
    lib.gTryUIDErrorCnt = 0;
    if (internal) zolt_SetInternalMasters(masters);
}

void zolt_DeviceStop(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        // Disarming the task and resetting the engine first means no scheduled run fires during
        // teardown.
        lib.gLoginTask.Arm(PelkDeadlineTask::kNone);
        p2plogin::reset(lib.login);
    }
    CloseAllTcpMasterConnections(&lib.gDeviceSessionInfo);
    {
        // Its detection connections and reliable queue go with it.
        ZoltSessionGuard g;
        _ReleaseSession(&lib.gDeviceSessionInfo);
    }
    TConnection *relay;
    {
        ZoltSessionGuard g;
        // The relay is taken out under the lock and destroyed outside it.
        relay = lib.gRelayTcpConn;
        lib.gRelayTcpConn = nullptr;
        lib.geTcpConnectedServerStatus = 0;
    }
    if (TConnManager *m = TConnManager_get()) {
        if (relay) LinuxConnMgr_destroyConnection(m, relay);
        TObject_decRef(&m->base);
    }
    zolt_MastersStop();
    // Clearing the login flag lets a new login pass loginChecks.
    lib.gbFlagDeviceLogin = 0;
    lib.gbIamDevice = 0;
    lib.gbFlagUseTcpSocket = 0;
}
