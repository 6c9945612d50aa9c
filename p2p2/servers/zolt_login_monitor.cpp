// Non-blocking device login: master resolution check, the server-list
// query and the network detection as tasks, and the monitor that drives
// the login through UDP, TCP to the masters and TCP to the group's servers.

#include <stdio.h>
#include <string.h>

#include "tconn_manager.h"
#include "zolt_device.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// Progress words of the device's login record.
enum { STAGE = 0, QUERY = 1, QUERY_RESULT = 2, TCP_MASTER = 3 };
// These are the values of the QUERY word.
enum { Q_QUERYING = 0, Q_SENT = 1, Q_FAILED = 2, Q_KNOWN = 3, Q_HELLO = 4 };

// The words are written by tasks, the query answers and the connect
// callbacks on two threads: each goes under the session lock.
int word(ZoltSessionRecord *rec, int i)
{
    ZoltSessionGuard g;
    return rec->login_words[i];
}
void setWord(ZoltSessionRecord *rec, int i, int v)
{
    ZoltSessionGuard g;
    rec->login_words[i] = v;
}

PelkTaskEntry *addTask(ZoltSessionRecord *rec, uint32_t period, uint32_t lifetime, int type, PelkTaskCallback cb)
{
    ZoltSessionGuard g;
    // The task gets rec as its argument and is filed under type in the record's task list, which
    // is how endTasks later removes it.
    PelkTaskEntry *t = pelk_TaskMng_Create(period, lifetime, 0, cb, rec);
    if (t) SessionTaskAddNode(&rec->h.tasks, type, t);
    return t;
}

void endTasks(ZoltSessionRecord *rec, int type)
{
    ZoltSessionGuard g;
    SessionTaskCleanNodesWithType(&rec->h.tasks, type);
}

void closeMasters(ZoltSessionRecord *rec) { CloseAllTcpMasterConnections(rec); }

// ---- the server-list query (the servers engine's query and check, run by
// tasks of the login record; under gSessionLock, as the tasks are)

int checkP2PServerRoutine(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    const int r = p2pservers::check_step(lib.servers, lib.gNB.check, pelk_platform_NowMs());
    // While the check is pending the task stays and polls again next round.
    if (r == p2pservers::kPending) return 0;
    // Success sets Q_HELLO and signals the login event; failure sets Q_FAILED with
    // ZOLT_ER_NO_HELLO_ANSWER.
    if (r == 0) {
        setWord(rec, QUERY, Q_HELLO);
    } else {
        setWord(rec, QUERY, Q_FAILED);
        setWord(rec, QUERY_RESULT, ZOLT_ER_NO_HELLO_ANSWER);
    }
    endTasks(rec, ZOLT_TASK_SERVER_CHECK);
    if (r == 0) zolt_LoginEvent();
    return 0;
}

// Hellos every round until a server answers.
bool startServerCheck(ZoltSessionRecord *rec)
{
    p2pservers::check_start(zolt2_Lib().gNB.check, pelk_platform_NowMs(), p2pservers::kQueryRounds, 1);
    return addTask(rec, p2pservers::kCheckRoundMs, 0, ZOLT_TASK_SERVER_CHECK, checkP2PServerRoutine) != nullptr;
}

int queryDeviceRoutine(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    const int r = p2pservers::query_step(lib.servers, lib.gNB.query, pelk_platform_NowMs());
    if (r == p2pservers::kPending) {
        // The first pending round moves QUERYING to SENT.
        if (word(rec, QUERY) == Q_QUERYING) setWord(rec, QUERY, Q_SENT);
        return 0;
    }
    // A non-negative result is the server-list index, stored as QUERY_RESULT just as
    // ZOLT_Query_VPGServerListNB does for a list already known. On the TCP socket no hello check
    // follows, so Q_KNOWN stands. The masters' TCP connections close whatever the outcome.
    setWord(rec, QUERY, r >= 0 ? Q_KNOWN : Q_FAILED);
    setWord(rec, QUERY_RESULT, r);
    if (r >= 0 && !lib.gbFlagUseTcpSocket) startServerCheck(rec);
    endTasks(rec, ZOLT_TASK_SERVER_LIST);
    closeMasters(rec);
    return 0;
}

// ---- the non-blocking detection

void detectOkNB(TConnection *c, void *arg)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    zolt2_Lib().gbIsNetworkReachable = 1;
    {
        ZoltSessionGuard g;
        // Trace: starting from 0, a success gives 1. A failure from 0 gives 2, and a success after
        // that gives 3. Once at 1, a later failure leaves 1, since neither branch of detectFailNB
        // matches 1.
        rec->detect_state = rec->detect_state <= 1 ? 1 : 3;
    }
    zolt_RecordLocalAddress(c);
}

void detectFailNB(TConnection *, int, void *arg)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    ZoltSessionGuard g;
    if (rec->detect_state == 0)
        rec->detect_state = 2;
    else if (rec->detect_state >= 2)
        rec->detect_state = 3;
}

void destroyDetectConns(ZoltSessionRecord *rec)
{
    TConnection *conns[ZOLT_DETECT_CONNS];
    {
        // The pointers are taken and the slots cleared under the lock; the connections are
        // destroyed outside it.
        ZoltSessionGuard g;
        memcpy(conns, rec->detect_conn, sizeof conns);
        memset(rec->detect_conn, 0, sizeof rec->detect_conn);
    }
    TConnManager *m = TConnManager_get();
    if (!m) return;
    for (TConnection *c : conns)
        if (c) LinuxConnMgr_destroyConnection(m, c);
    TObject_decRef(&m->base);
}

int checkNetworkStatusCB(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int expired)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    // Detection ends once a connection has succeeded or the task's lifetime runs out; otherwise it
    // keeps polling.
    if (rec->detect_state == 1 || expired) {
        destroyDetectConns(rec);
        endTasks(rec, ZOLT_TASK_DETECT);
    }
    return 0;
}

// ---- the monitor

void endLogin(ZoltSessionRecord *rec, int state, int code)
{
    endTasks(rec, ZOLT_TASK_LOGIN_MONITOR);
    // A negative state clears the device-login flag before the result is reported.
    if (state < 0) zolt2_Lib().gbFlagDeviceLogin = 0;
    zolt_NBLoginResult(state, code);
}

// Stage 4 done: TCP connects to every server of the group's list
// (gNBServers).

void nbServerOk(TConnection *c, void *)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        for (int i = 0; i < lib.gNBServerCount; ++i) {
            // The first server to connect becomes the relay; later ones are only marked state 1.
            // QUERY set to Q_HELLO with STAGE set to 10 lets the monitor start the login runs on
            // its next tick.
            if (lib.gNBServers[i].conn != c) continue;
            lib.gNBServers[i].state = 1;
            if (lib.gRelayTcpConn) break;
            lib.gRelayTcpConn = c;
            snprintf(lib.gTcpRelayHost, sizeof lib.gTcpRelayHost, "%s", lib.gNBServers[i].host);
            lib.gTcpRelayPort = lib.gTcpConnectedPort.load();
            lib.geTcpConnectedServerStatus = 1;
            lib.gDeviceSessionInfo.login_words[QUERY] = Q_HELLO;
            lib.gDeviceSessionInfo.login_words[STAGE] = 10;
        }
    }
    zolt_RecordLocalAddress(c);
}

void nbServerFail(TConnection *c, int, void *)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gNBServerCount; ++i)
        if (lib.gNBServers[i].conn == c) lib.gNBServers[i].state = 2;
}

int checkTcpToServerRoutine(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int expired)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    bool done = lib.gRelayTcpConn != nullptr;
    if (!done) {
        int failed = 0;
        for (int i = 0; i < lib.gNBServerCount; ++i) failed += lib.gNBServers[i].state == 2;
        // The task finishes when a relay is chosen, when every server has failed, or when it
        // expires; the last two set Q_FAILED. All connections except the relay are then destroyed
        // and the list emptied.
        if (failed == lib.gNBServerCount || expired) {
            setWord(rec, QUERY, Q_FAILED);
            done = true;
        }
    }
    if (!done) return 0;
    TConnManager *m = TConnManager_get();
    for (int i = 0; i < lib.gNBServerCount; ++i)
        if (m && lib.gNBServers[i].conn != lib.gRelayTcpConn) LinuxConnMgr_destroyConnection(m, lib.gNBServers[i].conn);
    if (m) TObject_decRef(&m->base);
    lib.gNBServerCount = 0;
    endTasks(rec, ZOLT_TASK_SERVER_CONNS);
    return 0;
}

bool startServerConnects(ZoltSessionRecord *rec)
{
    Zolt2Library &lib = zolt2_Lib();
    lib.geTcpConnectedServerStatus = 0;
    int index = zolt_ServerListIndexOfUid(lib.gMyUID);
    if (index < 0) return false;
    TConnManager *m = TConnManager_get();
    if (!m) return false;
    lib.gNBServerCount = 0;
    ZoltServerTarget targets[ZOLT_SESSION_SERVERS];
    const int n = zolt_ServerTargets(index, targets, ZOLT_SESSION_SERVERS);
    // No targets, or any create or setup failure, stops the loop and returns false. Connections
    // already created stay in gNBServers. All of them use gTcpConnectedPort.
    bool ok = n > 0;
    for (int i = 0; i < n && ok; ++i) {
        TConnection *c = nullptr;
        ok = LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) == 0;
        if (!ok) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        int size = ZOLT_HEADER_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        memcpy(lib.gNBServers[lib.gNBServerCount].host, targets[i].host, sizeof targets[i].host);
        lib.gNBServers[lib.gNBServerCount].conn = c;
        lib.gNBServers[lib.gNBServerCount].state = 0;
        ++lib.gNBServerCount;
        uint16_t port = lib.gTcpConnectedPort.load();
        ok = LinuxTConnection_setup(c, targets[i].host, &port, 0, nbServerOk, nullptr, nbServerFail, nullptr) == 0;
    }
    TObject_decRef(&m->base);
    return ok && addTask(rec, 30, 30000, ZOLT_TASK_SERVER_CONNS, checkTcpToServerRoutine) != nullptr;
}

int devLoginMonitor(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int expired)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    // The words are read once per tick, and the state machine below acts on them.
    const int stage = word(rec, STAGE), q = word(rec, QUERY), result = word(rec, QUERY_RESULT);
    if (expired) {
        endLogin(rec, -1, rec->detect_state == 3 ? ZOLT_ER_NETWORK_UNREACHABLE : ZOLT_ER_TIMEOUT);
        return 0;
    }
    // At stage 0 or 10, Q_HELLO starts the login runs and reports state 4. Any failure other than
    // ZOLT_ER_SERVER_NO_ANSWER ends the login with its code. No answer moves on by the TCP_MASTER
    // word: 0 starts the master connect, 3 retries once detection has succeeded and resolution
    // status is 0 or 2, and 2 switches to the TCP socket with NAT type 10 and queries again.
    if (stage == 0 || stage == 10) {
        if (q == Q_HELLO) {
            setWord(rec, STAGE, 8);
            if (zolt_StartLoginRuns() != 0) {
                endLogin(rec, -1, ZOLT_ER_SOCKET_FAILED);
                return 0;
            }
            zolt_SetLoginInfoBit(p2plogin::INFO_TASKS, true);
            endLogin(rec, 4, 0);
            return 0;
        }
        if (q != Q_FAILED) return 0;
        if (result != ZOLT_ER_SERVER_NO_ANSWER) {
            endLogin(rec, -1, result);
            return 0;
        }
        const int tcp = word(rec, TCP_MASTER);
        int r = 0;
        if (tcp == 0) {
            r = ZOLT_TcpConnectToMasterNB(rec);
        } else if (tcp == 3) {
            const int status = zolt_MasterResolveStatus();
            if (rec->detect_state == 1 && (status == 0 || status == 2)) {
                if (zolt_resolve_master_all() != 0) {
                    endLogin(rec, -1, ZOLT_ER_MASTER_UNRESOLVED);
                    return 0;
                }
                r = ZOLT_TcpConnectToMasterNB(rec);
                setWord(rec, STAGE, 6);
            }
        } else if (tcp == 2) {
            lib.gbFlagUseTcpSocket = 1;
            lib.nat.type = 10;
            setWord(rec, STAGE, 4);
            r = ZOLT_Query_VPGServerListNB(rec);
        }
        if (r != 0) endLogin(rec, -1, r);
        return 0;
    }
    // At stage 4, Q_KNOWN moves to stage 9 and opens the group's server connections, while
    // Q_FAILED ends the login with the query result.
    if (stage == 4) {
        if (q == Q_FAILED) {
            endLogin(rec, -1, result);
        } else if (q == Q_KNOWN) {
            setWord(rec, STAGE, 9);
            if (!startServerConnects(rec)) {
                setWord(rec, QUERY, Q_FAILED);
                endLogin(rec, -1, ZOLT_ER_SERVER_UNREACHABLE);
            }
        }
        return 0;
    }
    // At stage 6, the TCP_MASTER word decides: 3 fails the login, and 2 queries the list over TCP.
    if (stage == 6) {
        const int tcp = word(rec, TCP_MASTER);
        if (tcp == 3) {
            endLogin(rec, -1, ZOLT_ER_TCP_MASTER_FAILED);
        } else if (tcp == 2) {
            setWord(rec, STAGE, 4);
            int r = ZOLT_Query_VPGServerListNB(rec);
            if (r != 0) endLogin(rec, -1, r);
        }
        return 0;
    }
    if (stage == 9 && q == Q_FAILED) endLogin(rec, -1, ZOLT_ER_SERVER_UNREACHABLE);
    return 0;
}

int resolveMasterCheck(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    // Once masters resolve (status 1), the query, detection and a 60 s monitor task start, and
    // this task removes its own node. While waiting, detection starts once if it has no connection
    // and is still in state 0.
    if (zolt_MasterResolveStatus() == 1) {
        int r = ZOLT_Query_VPGServerListNB(rec);
        if (r == 0) r = DetectNetworkReachableNB(rec);
        if (r == 0) {
            setWord(rec, TCP_MASTER, 0);
            if (!addTask(rec, 20, 60000, ZOLT_TASK_LOGIN_MONITOR, devLoginMonitor)) r = ZOLT_ER_RESOURCE_FAILED;
        }
        SessionTaskDeleteNode(&rec->h.tasks, task, 1);
        if (r != 0) endLogin(rec, -1, r);
        return 0;
    }
    if (expired) {
        SessionTaskDeleteNode(&rec->h.tasks, task, 1);
        endLogin(rec, -1, ZOLT_ER_MASTER_UNRESOLVED);
        return 0;
    }
    if (!rec->detect_conn[0] && rec->detect_state == 0) DetectNetworkReachableNB(rec);
    return 0;
}

}  // namespace

void zolt_NBLoginResult(int state, int code)
{
    Zolt2Library &lib = zolt2_Lib();
    void (*cb)(int, int, void *);
    void *user;
    {
        ZoltSessionGuard g;
        lib.gDeviceSessionInfo.nb_state = state;
        lib.gDeviceSessionInfo.nb_code = code;
        // The callback is copied under the lock and called outside it.
        cb = lib.gDeviceSessionInfo.nb_cb;
        user = lib.gDeviceSessionInfo.nb_user;
    }
    lib.gNBLoginState = state;
    if (cb) cb(state, code, user);
}

int ZOLT_Query_VPGServerListNB(ZoltSessionRecord *rec)
{
    Zolt2Library &lib = zolt2_Lib();
    p2pservers::Servers &srv = lib.servers;
    const int index = zolt_ServerListIndexOfUid(rec->h.uid);
    // With a list already known and no forced update, the index is stored and only the hello check
    // runs, which is skipped on the TCP socket. Otherwise a query starts under the session lock.
    if (index >= 0 && !srv.force.load()) {
        setWord(rec, QUERY, Q_KNOWN);
        setWord(rec, QUERY_RESULT, index);
        if (!lib.gbFlagUseTcpSocket && !startServerCheck(rec)) return ZOLT_ER_RESOURCE_FAILED;
        return 0;
    }
    setWord(rec, QUERY, Q_QUERYING);
    {
        ZoltSessionGuard g;
        p2pservers::query_start(srv, lib.gNB.query, rec, rec->h.uid, pelk_platform_NowMs());
    }
    if (!addTask(rec, p2pservers::kQueryRoundMs, 0, ZOLT_TASK_SERVER_LIST, queryDeviceRoutine))
        return ZOLT_ER_RESOURCE_FAILED;
    return 0;
}

int DetectNetworkReachableNB(ZoltSessionRecord *rec)
{
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_RESOURCE_FAILED;
    zolt2_Lib().gbIsNetworkReachable = 0;
    // Earlier detection connections are destroyed first. One connection is then opened per target,
    // and a 100 ms task with a 65 s lifetime watches them.
    destroyDetectConns(rec);
    char hosts[ZOLT_DETECT_SERVERS][64];
    uint16_t ports[ZOLT_DETECT_SERVERS];
    int n = zolt_DetectTargets(hosts, ports, ZOLT_DETECT_SERVERS);
    int r = 0;
    for (int i = 0; i < n && r == 0; ++i) {
        TConnection *c = nullptr;
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) {
            r = ZOLT_ER_RESOURCE_FAILED;
            break;
        }
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        {
            ZoltSessionGuard g;
            rec->detect_conn[i] = c;
        }
        uint16_t port = ports[i];
        if (LinuxTConnection_setup(c, hosts[i], &port, 0, detectOkNB, rec, detectFailNB, rec) != 0)
            r = ZOLT_ER_RESOURCE_FAILED;
    }
    TObject_decRef(&m->base);
    if (r == 0 && !addTask(rec, 100, 65000, ZOLT_TASK_DETECT, checkNetworkStatusCB)) r = ZOLT_ER_RESOURCE_FAILED;
    return r;
}

int zolt_StartLoginNB(void)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = &lib.gDeviceSessionInfo;
    // Both sockets must open. State 2 is then reported, resolution starts if its status is 0 or 2,
    // and resolveMasterCheck polls every 10 ms for up to 30 s. Any failure reports -1 with its
    // code.
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r == 0) {
        zolt_SetLoginInfoBit(p2plogin::INFO_SOCKETS, true);
        zolt_NBLoginResult(2, 0);
        const int status = zolt_MasterResolveStatus();
        if (status == 0 || status == 2) zolt_StartMasterResolution();
        if (!addTask(rec, 10, 30000, ZOLT_TASK_LOGIN_MONITOR, resolveMasterCheck)) r = ZOLT_ER_RESOURCE_FAILED;
    }
    if (r != 0) {
        zolt_NBLoginResult(-1, r);
        return r;
    }
    lib.gbFlagDeviceLogin = 1;
    return 0;
}
