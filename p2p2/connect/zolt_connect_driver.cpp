// The connect engine's environment and operations over this library's
// sessions, server tables, connections and task manager, and the shared
// driver's host over its records.

#include "zolt_connect_driver.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "byte_io.h"
#include "pelk_deadline_task.h"
#include "tconn_manager.h"
#include "zolt_connect_traits.h"
#include "zolt_handler.h"
#include "zolt_connect_servers.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_try_port.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_nat_type.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

using p2pconn::Engine;

namespace {

// ---- socket numbers (under gSessionLock)

int sidOf(void *ctx) { return (int)(intptr_t)ctx; }
// ctx carries the session id as an integer cast to a pointer. The lookup can answer null for a
// session that is gone.
ZoltSessionRecord *recOf(void *ctx) { return zolt_Record(sidOf(ctx)); }

TConnection *(&handles())[Zolt2Connect::kHandles] { return zolt2_Lib().connect.handles; }

// Only slots above ZOLT_P2P_HANDLE are handed out, because zolt_HandleConn maps ZOLT_P2P_HANDLE
// itself to the shared P2P connection. The first free slot wins, and -1 means the table is full.
int takeHandle(TConnection *c)
{
    for (int h = ZOLT_P2P_HANDLE + 1; h < Zolt2Connect::kHandles; ++h)
        if (!handles()[h]) {
            handles()[h] = c;
            return h;
        }
    return -1;
}

void dropHandle(int h)
{
    // Handles out of range are ignored, so dropping ZOLT_P2P_HANDLE never clears a slot.
    if (h > ZOLT_P2P_HANDLE && h < Zolt2Connect::kHandles) handles()[h] = nullptr;
}

// ---- connection set-ups: the event comes back as an input of the record's
// engine; a set-up may end inside the engine call that starts it, and then
// the event waits until that call is over (the driver's post).

void tcpEvent(int sid, uint32_t generation, int handle, int status)
{
    // The closure captures plain values only, so it depends on nothing in the argument slot, which
    // may be reused before the post runs.
    p2pconn::driver_post(zolt2_Lib().connect.driver, sid, pelk_platform_NowMs(),
                         [sid, generation, handle, status](p2pconn::Engine &e, uint32_t now) {
                             // An answer for a record that went since is dropped.
                             const ZoltSessionRecord *s = zolt_Record(sid);
                             if (!s || s->generation != generation) return;
                             p2pconn::engine_on_tcp_done(e, now, handle, status);
                         });
}

void tcpOk(TConnection *, void *arg)
{
    // The slot is copied under the session lock because opTcpConnect and opTcpClose rewrite it
    // under that lock. The post happens only after the guard is released.
    Zolt2Connect::TcpArg a;
    {
        ZoltSessionGuard g;
        a = *static_cast<Zolt2Connect::TcpArg *>(arg);
    }
    tcpEvent(a.sid, a.generation, a.handle, 0);
}

void tcpFail(TConnection *, int reason, void *arg)
{
    Zolt2Connect::TcpArg a;
    {
        ZoltSessionGuard g;
        a = *static_cast<Zolt2Connect::TcpArg *>(arg);
    }
    // A failure always reaches the engine as a negative status: reason 5 becomes -5, and a reason
    // of 0 becomes -1 so it cannot read as success.
    tcpEvent(a.sid, a.generation, a.handle, reason ? -reason : -1);
}

// ---- what the engine reads

void envConfig(void *, p2pconn::Config *c)
{
    Zolt2Library &lib = zolt2_Lib();
    // Each setting is one atomic load, so the engine sees a snapshot of the values at the moment
    // it asks.
    c->lan_timeout = lib.gnLANConnectionTimeout.load();
    c->p2p_timeout = lib.gnP2PConnectionTimeout.load();
    c->connect_option = lib.gsConnectOption.load();
    c->tcp_relay_mode = lib.gbTcpRelayMode.load();
    c->own_nat = lib.nat.type.load();
    c->p2p_socket = ZOLT_P2P_HANDLE;
    c->secure_mode = 0;
    // The port is kept in network order (opTcpPortFound stores it through htons) and the engine
    // gets it in host order.
    c->tcp_port = ntohs(lib.gTcpConnectedPort.load());
    // Only the low bit of the server-hello flag is passed on.
    c->server_hello = lib.gbFlagServerHello.load() & 1;
    // A status of 0 means the masters are still resolving and 2 means they failed; any other value
    // sets neither flag.
    const int resolved = zolt_MasterResolveStatus();
    c->masters_pending = resolved == 0;
    c->masters_failed = resolved == 2;
}

int envMasters(void *, sockaddr_in *out, int max)
{
    ZoltMasterEntry all[ZOLT_MASTERS];
    const int n = zolt_MasterEntries(all, ZOLT_MASTERS);
    int k = 0;
    // Entries without a UDP port, or that do not resolve, are zeroed rather than skipped, so
    // out[k] stays at master k's position. The answer is the smaller of n and max.
    for (; k < n && k < max; ++k)
        if (!all[k].udp_port_n || !zolt_SockaddrOf(all[k].host, all[k].udp_port_n, &out[k]))
            memset(&out[k], 0, sizeof out[k]);
    return k;
}

int envLists(void *) { return ZOLT_VPG_LISTS; }

int envList(void *, int index, sockaddr_in *out, int max)
{
    ZoltServerTarget t[64];
    // At most 64 targets are asked for. Unresolvable ones are skipped, so, unlike the master list,
    // positions close up.
    const int n = zolt_ServerTargets(index, t, max < 64 ? max : 64);
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (zolt_SockaddrOf(t[i].host, t[i].port, &out[k])) ++k;
    return k;
}

int envDeviceList(void *, const char *uid) { return _SearchServerListIndex(uid); }

bool netaddrToSock(const ZoltNetAddr &a, sockaddr_in *out)
{
    char text[64];
    uint16_t port = 0;
    uint8_t family = 0;
    // The family reported by the address is not checked; the text must parse as IPv4 or mapped
    // IPv6 in zolt_SockaddrOf.
    if (zolt_netaddr_get_content(&a, sizeof text, text, &port, &family) != 0) return false;
    return zolt_SockaddrOf(text, port, out);
}

bool envListVersion(void *, int index, const sockaddr_in *server, uint8_t *version)
{
    return p2pservers::list_version(zolt2_Lib().servers, index, server, version);
}

uint32_t envConnectingId(void *, const char *uid)
{
    // The answer is the random ID of the session still connecting with this UID, or 0 when there
    // is none.
    const ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(uid));
    return s ? s->h.random_id.value : 0;
}

bool envUidConnected(void *, const char *uid) { return __Search_SessionByUID(uid) >= 0; }

int envDetectors(void *, sockaddr_in *out, int max)
{
    char hosts[ZOLT_DETECT_SERVERS][64];
    uint16_t ports[ZOLT_DETECT_SERVERS];
    const int n = zolt_DetectTargets(hosts, ports, ZOLT_DETECT_SERVERS);
    int k = 0;
    for (int i = 0; i < n && k < max; ++i)
        if (zolt_SockaddrOf(hosts[i], ports[i], &out[k])) ++k;
    return k;
}

bool envPrivate(void *, const sockaddr_in *a)
{
    char text[INET_ADDRSTRLEN];
    zolt_AddrTextOf(*a, text);
    return IsPrivateIP(text) != 0;
}

bool envPath(void *ctx, int kind, int *sock, sockaddr_in *addr)
{
    const ZoltSessionRecord *s = recOf(ctx);
    if (!s) return false;
    TConnection *c = nullptr;
    const ZoltNetAddr *a = nullptr;
    switch (kind) {
    // Each path kind pairs the record's connection for that path with the peer address stored for
    // it.
    case ZOLT_PATH_LAN: c = s->lan_conn, a = &s->h.lan_addr; break;
    case ZOLT_PATH_P2P: c = s->p2p_conn, a = &s->p2p_addr; break;
    case ZOLT_PATH_UDP_RELAY: c = s->udp_relay_conn, a = &s->udp_relay_addr; break;
    case ZOLT_PATH_TCP_RELAY: c = s->tcp_relay_conn, a = &s->tcp_relay_addr; break;
    default: return false;
    }
    // A path counts only when it has a connection and an address that converts to IPv4, and when
    // its handle is above 0.
    if (!c || !netaddrToSock(*a, addr)) return false;
    *sock = zolt_ConnHandle(c);
    return *sock > 0;
}

uint32_t envRandom(void *)
{
    uint32_t v = 0;
    // When getrandom cannot fill all 4 bytes, the millisecond clock times a fixed constant is used
    // instead.
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) v = (uint32_t)pelk_platform_NowMs() * 2654435761u;
    return v;
}

int envLocal(void *, sockaddr_in out[4])
{
    Zolt2Library &lib = zolt2_Lib();
    // The four entries are cleared first. With the info known, the answer is always 4, and entries
    // beyond its count stay zero; the answer is 0 when the info is unknown.
    memset(out, 0, sizeof(sockaddr_in) * 4);
    if (!lib.gsLocalNetworkInfo.known) return 0;
    for (int k = 0; k < 4 && k < lib.gsLocalNetworkInfo.count; ++k) {
        out[k].sin_family = AF_INET;
        out[k].sin_addr.s_addr = lib.gsLocalNetworkInfo.addr[k];
        out[k].sin_port = lib.gsLocalNetworkInfo.port[k];
    }
    return 4;
}

void envWan(void *, sockaddr_in out[8], uint32_t params[8])
{
    ZoltWanAddr wan[ZOLT_OWN_WAN_ADDRS];
    zolt_OwnWanAddrs(wan);
    // All eight addresses are cleared, but only the first ZOLT_OWN_WAN_ADDRS flag words are
    // written; the rest of params keep what the caller had.
    memset(out, 0, sizeof(sockaddr_in) * 8);
    for (int k = 0; k < ZOLT_OWN_WAN_ADDRS; ++k) {
        out[k].sin_family = AF_INET;
        out[k].sin_addr.s_addr = wan[k].ip_n;
        out[k].sin_port = wan[k].port_n;
        params[k] = wan[k].flags;
    }
}

bool envDeviceAsleep(void *ctx, uint32_t ms) { return isDeviceSleep(sidOf(ctx), ms); }

// The entries are initialised by position, so their order must follow the member order of
// p2pconn::Env.
const p2pconn::Env kEnv = {envConfig,      envMasters,      envLists,        envList,      envDeviceList,
                           envListVersion, envConnectingId, envUidConnected, envDetectors, envPrivate,
                           envPath,        envRandom,       envLocal,        envWan,       envDeviceAsleep};

// ---- what the engine asks

int opSend(void *, int sock, const sockaddr_in *to, uint8_t *msg, int len, int)
{
    TConnection *c = zolt_HandleConn(sock);
    // An unknown handle sends nothing and answers 0. The port goes on in network order.
    if (!c) return 0;
    char text[INET_ADDRSTRLEN];
    zolt_AddrTextOf(*to, text);
    return zolt_SendMessage(c, msg, len, text, to->sin_port);
}

// The port a server's NAT probe listens on: the one that goes with the
// port after the first listed server that is not the destination.
void opSendPredicted(void *, const sockaddr_in *server, uint8_t *msg, int len)
{
    int listed = -1;
    uint16_t port_n;
    if (zolt_OtherServerPort(*server, &port_n)) listed = ntohs(port_n);
    // The milliseconds of the wall clock's second.
    timespec ts;
    const bool ok = clock_gettime(CLOCK_REALTIME, &ts) == 0;
    // For example, a tv_nsec of 123456789 gives 123. A failed clock read passes 0 and ok false on
    // to zolt_NextProbePortAt.
    const uint32_t ms = ok ? (uint32_t)((uint64_t)ts.tv_nsec / 1000000u) : 0;
    sockaddr_in to = *server;
    to.sin_port = htons(zolt_NextProbePortAt(listed, ms, ok));
    opSend(nullptr, ZOLT_P2P_HANDLE, &to, msg, len, 0);
}

int opTcpSocket(void *)
{
    TConnManager *m = TConnManager_get();
    if (!m) return -1;
    TConnection *c = nullptr;
    const int r = LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c);
    // The reference from TConnManager_get is released as soon as the connection is created.
    TObject_decRef(&m->base);
    if (r != 0 || !c) return -1;
    LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
    int size = 1416;
    LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
    const int h = takeHandle(c);
    // When the handle table is full, the new connection is destroyed again and -1 goes back to the
    // engine.
    if (h < 0) {
        TConnManager *mm = TConnManager_get();
        if (mm) {
            LinuxConnMgr_destroyConnection(mm, c);
            TObject_decRef(&mm->base);
        }
    }
    return h;
}

int opTcpConnect(void *ctx, int fd, const sockaddr_in *to)
{
    TConnection *c = zolt_HandleConn(fd);
    ZoltSessionRecord *s = recOf(ctx);
    // Only table handles above ZOLT_P2P_HANDLE can carry a TCP set-up, since the callback argument
    // lives in tcp_args[fd].
    if (!c || !s || fd <= ZOLT_P2P_HANDLE) return -1;
    Zolt2Connect::TcpArg &arg = zolt2_Lib().connect.tcp_args[fd];
    // The generation recorded here lets tcpEvent drop an answer that arrives after the session was
    // released and its slot reused.
    arg = {sidOf(ctx), s->generation, fd};
    zolt_NoteServerTcp(s->servers, s->connect, fd, *to);
    char text[INET_ADDRSTRLEN];
    zolt_AddrTextOf(*to, text);
    uint16_t port = to->sin_port;
    // A 0 answer means the set-up has started; its outcome arrives later through tcpOk or tcpFail.
    const int r = LinuxTConnection_setup(c, text, &port, 0, tcpOk, &arg, tcpFail, &arg);
    return r == 0 ? 0 : -1;
}

// Nothing to do here: received bytes arrive through P2PTCPConnectionRecvCallback, registered when
// the socket was created.
void opTcpReceive(void *, int) {}

void opTcpClose(void *, int fd)
{
    TConnection *c = zolt_HandleConn(fd);
    if (!c || fd <= ZOLT_P2P_HANDLE) return;
    dropHandle(fd);
    // A session id of -1 marks the argument slot as no longer belonging to any session.
    zolt2_Lib().connect.tcp_args[fd] = {-1, 0, fd};
    if (TConnManager *m = TConnManager_get()) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}

void opTcpPortFound(void *, uint16_t port)
{
    uint16_t none = 0;
    // Only the first port found is kept: the exchange succeeds only while the stored value is
    // still 0.
    zolt2_Lib().gTcpConnectedPort.compare_exchange_strong(none, htons(port));
}

void opLanSearch(void *ctx, uint32_t flag, const sockaddr_in *dst, int delay)
{
    const ZoltSessionRecord *s = recOf(ctx);
    if (!s) return;
    p2plan::Peer to{};
    if (dst) {
        zolt_AddrTextOf(*dst, to.host);
        to.port_n = dst->sin_port;
    }
    // Without a destination, a null peer is passed to the search.
    p2plan::connect_search(zolt2_Lib().lan, pelk_platform_NowMs(), s->connect.uid, s->connect.id, flag,
                           dst ? &to : nullptr, delay);
}

// The client side guesses from the P2P socket (or knocks from the extra
// sockets when it is the one behind the port-changing NAT), 1 ms a step.
void opTryPort(void *ctx, const ZoltRandomID &id, uint32_t rounds, const sockaddr_in *addrs, int n, uint32_t mode)
{
    const ZoltSessionRecord *s = recOf(ctx);
    // The last argument is the 1 ms step between guesses.
    if (s) AddTryPortNode(&id, rounds, ZOLT_TRY_PORT_SIDE_CLIENT, addrs, n, mode, s->h.uid, 1);
}

void opTryPortDone(void *ctx, int sock) { zolt_TryPortConnected(sidOf(ctx), zolt_HandleConn(sock)); }

void opLearn(void *ctx, int fact, uint32_t a, uint32_t b, uint32_t c)
{
    const int sid = sidOf(ctx);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    // Facts arriving for a session that is gone, and facts of unknown kinds, are ignored.
    switch (fact) {
    case p2pconn::FACT_RTT_STAMP: _ResponseTimeTest(sid); break;
    case p2pconn::FACT_RTT_MEASURE: zolt2_MeasureRoundTrip(*s); break;
    case p2pconn::FACT_PEER:
        s->h.peer_nat_type = (uint8_t)a;
        s->peer_lib_version = b;
        break;
    case p2pconn::FACT_PEER_PROTOCOL: s->peer_header_version = (uint8_t)a; break;
    case p2pconn::FACT_SESSION_WORD: s->knock_word = (uint16_t)a; break;
    case p2pconn::FACT_PARTIAL: s->partial_allowed = (uint8_t)a; break;
    case p2pconn::FACT_IDENTITY: RandomIDValueUpdate(&s->h.random_id, (int)c, a, b); break;
    case p2pconn::FACT_STRANGER: ++zolt2_Lib().gRxCounters.unarranged; break;
    default: break;
    }
}

// A message-like view of a proof for the handler's own connect steps.
ZoltRx rxOf(const p2pconn::Proof &p, char *text)
{
    // rx.host points into the caller's text buffer, so that buffer must outlive rx.
    ZoltRx rx{};
    zolt_AddrTextOf(*p.src, text);
    rx.h.version = p.version;
    rx.h.flags = p.flags;
    rx.h.number = p.number;
    rx.h.channel = p.channel;
    rx.host = text;
    rx.port = p.src->sin_port;
    rx.conn = zolt_HandleConn(p.sock);
    rx.transport = p.stream ? 1 : 0;
    return rx;
}

void relayTaken(int sid, ZoltSessionRecord &s, const p2pconn::Proof &p, const ZoltRx &rx)
{
    // Only a record still connecting is switched to a connected relay session, with counters reset
    // for the proof's channel. A record already connected only has its send path and support flag
    // refreshed.
    if (s.h.state == ZOLT_STATE_CONNECTING) {
        zolt2_MeasureRoundTrip(s);
        s.h.state = ZOLT_STATE_CONNECTED;
        s.conn_mode = ZOLT_MODE_RELAY;
        s.relay_sid = (uint16_t)p.relay_sid;
        memcpy(s.h.uid, p.uid, ZOLT_UID_LEN);
        s.h.uid[ZOLT_UID_LEN] = '\0';
        const uint8_t ch = p.channel & (ZOLT_CHANNELS - 1);
        s.expected_seq[ch] = 0;
        s.recv_count[ch] = 0;
        s.alive = 0;
    }
    // Reliable delivery is assumed for a full relay proof, or for a peer protocol version above 9.
    s.reliable_support = p.kind == p2pconn::PROOF_RELAY || p.version > 9;
    const int kind = p.stream ? ZOLT_PATH_TCP_RELAY : ZOLT_PATH_UDP_RELAY;
    _SetSendPath(kind, sid, rx.conn, rx.host, rx.port);
    if (p.device && p.device->sin_addr.s_addr) {
        ZoltNetAddr wan;
        char text[INET_ADDRSTRLEN];
        zolt_AddrTextOf(*p.device, text);
        if (zolt_netaddr_put_content(text, p.device->sin_port, &wan) == 0) _ZOLT_Update_RemoteWANIP(sid, &wan);
    }
}

void opProve(void *ctx, const p2pconn::Proof &p)
{
    const int sid = sidOf(ctx);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !p.src) return;
    char text[INET_ADDRSTRLEN];
    const ZoltRx rx = rxOf(p, text);
    switch (p.kind) {
    case p2pconn::PROOF_KNOCK:
    case p2pconn::PROOF_LAN:
        if (s->h.state == ZOLT_STATE_CONNECTING || p.always) {
            s->reported = 1;  // the engine reports its own outcome
            zolt_ConnectByDirectAnswer(sid, rx, p.uid);
        } else {
            // Once connected, a direct proof just moves the send path: a private source address
            // chooses LAN, any other P2P.
            _SetSendPath(IsPrivateIP(text) ? ZOLT_PATH_LAN : ZOLT_PATH_P2P, sid, rx.conn, rx.host, rx.port);
        }
        if (p.kind == p2pconn::PROOF_LAN) {
            // An accepted local connect takes the LAN path whatever the
            // sender's address (a private one has it already).
            if (!IsPrivateIP(text)) _SetSendPath(ZOLT_PATH_LAN, sid, rx.conn, rx.host, rx.port);
            s->peer_lib_version = p.peer_version;
        }
        break;
    case p2pconn::PROOF_RELAY:
        s->peer_lib_version = p.device_version;
        s->peer_header_version = p.device_protocol;
        if (p.has_device_nat) s->h.peer_nat_type = p.device_nat;
        relayTaken(sid, *s, p, rx);
        break;
    case p2pconn::PROOF_RELAY_SHORT:
        relayTaken(sid, *s, p, rx);
        // A short relay proof switches the session to the short ID kind.
        RandomIDValueUpdate(&s->h.random_id, ZOLT_ID_SHORT, 0, 0);
        s->peer_header_version = p.version;
        break;
    default: break;
    }
}

void opReport(void *ctx, int result, int mode, const sockaddr_in *relay, int stream)
{
    char text[INET_ADDRSTRLEN];
    // text is filled only when a relay is given, and the null pointer is passed otherwise.
    if (relay) zolt_AddrTextOf(*relay, text);
    SendConnectResult(sidOf(ctx), result, (uint8_t)mode, relay ? text : nullptr, relay ? relay->sin_port : 0, stream);
}

void opSuccess(void *ctx) { SendConnectSuccess(sidOf(ctx)); }

void opStamp(void *, p2pconn::Stamp *t)
{
    // A stamp already set is left alone, so only the first call records the monotonic time.
    if (t->sec || t->usec) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->sec = (uint32_t)ts.tv_sec;
    t->usec = (uint32_t)(ts.tv_nsec / 1000);
}

void opLog(void *, const char *fmt, va_list ap)
{
    char line[512];
    // Lines longer than 511 characters are cut off.
    vsnprintf(line, sizeof line, fmt, ap);
    ZOLT_LOG("%s", line);
}

void opLogDrop(void *, const char *fmt, va_list ap) { zolt2_LogDropV(fmt, ap); }

void opDecided(void *ctx, int) { p2pconn::driver_decided(zolt2_Lib().connect.driver, sidOf(ctx)); }

// The slots are positional like kEnv; the one slot left null is never supplied by this host.
const p2pconn::Ops kOps = {opSend,     opSendPredicted, opTcpSocket, opTcpConnect, opTcpReceive,
                           opTcpClose, opTcpPortFound,  opLanSearch, opTryPort,    opTryPortDone,
                           opLearn,    opProve,         opReport,    opSuccess,    opStamp,
                           opLog,      opDecided,       nullptr,     opLogDrop};

// ---- the task that runs a connect at its deadlines, and the driver's host

int connectTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int)
{
    const int sid = sidOf(arg);
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    // A deadline task that was replaced or removed from the record fires without effect.
    if (!s || s->connect_task != task) return 0;
    p2pconn::driver_settle(zolt2_Lib().connect.driver, sid, pelk_platform_NowMs());
    return 0;
}

void hostLock(void *) { ozk_mutex_lock(&zolt2_Lib().gSessionLock, 1); }
void hostUnlock(void *) { ozk_mutex_unlock(&zolt2_Lib().gSessionLock); }
// There are no records until the session table exists.
int hostRecords(void *) { return zolt2_Lib().gSessionInfo ? zolt2_Lib().gSessionCount : 0; }

p2pconn::Engine *hostEngine(void *, int sid)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    // A record has an engine only once its connect ops are set.
    return s && s->connect.ops ? &s->connect : nullptr;
}

bool hostOwnStop(void *, int sid)
{
    const ZoltSessionRecord *s = zolt_Record(sid);
    return s && s->uses_own_stop;
}

void hostArm(void *, int sid, uint32_t due)
{
    if (ZoltSessionRecord *s = zolt_Record(sid))
        pelk_ArmListedDeadline(&s->connect_task, &s->h.tasks, ZOLT_TASK_CONNECT, connectTaskCB, (void *)(intptr_t)sid,
                               due);
}

void hostRelease(void *, int sid) { _ReleaseSession(zolt_Record(sid)); }

bool hostRunning(void *) { return zolt_Running(); }

void *hostRecord(void *, int sid) { return zolt_Record(sid); }

const p2pconn::Host kHost = {hostLock,    hostUnlock,  hostRecords, hostEngine,          hostOwnStop, hostArm,
                             hostRelease, hostRunning, hostRecord,  zolt2_ConnectTraits, &kEnv,       &kOps};

}  // namespace

void zolt_AddrTextOf(const sockaddr_in &a, char text[INET_ADDRSTRLEN])
{
    if (!inet_ntop(AF_INET, &a.sin_addr, text, INET_ADDRSTRLEN)) text[0] = '\0';
}

bool zolt_SockaddrOf(const char *host, uint16_t port_n, sockaddr_in *out)
{
    // out is zeroed even when parsing fails.
    memset(out, 0, sizeof *out);
    if (!host) return false;
    // The tables keep IPv4 addresses in their IPv6-mapped form.
    in6_addr v6;
    if (inet_pton(AF_INET, host, &out->sin_addr) != 1) {
        if (inet_pton(AF_INET6, host, &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return false;
        memcpy(&out->sin_addr, v6.s6_addr + 12, 4);
    }
    out->sin_family = AF_INET;
    out->sin_port = port_n;
    return true;
}

int zolt_ConnHandle(TConnection *c)
{
    if (!c) return -1;
    // The shared P2P connection always maps to ZOLT_P2P_HANDLE without using the table.
    if (c == zolt2_Lib().gP2PConn) return ZOLT_P2P_HANDLE;
    ZoltSessionGuard g;
    for (int h = ZOLT_P2P_HANDLE + 1; h < Zolt2Connect::kHandles; ++h)
        if (handles()[h] == c) return h;
    // A connection not yet in the table gets a new handle here, or -1 when the table is full.
    return takeHandle(c);
}

void zolt_ForgetConnHandle(TConnection *c)
{
    ZoltSessionGuard g;
    // Every slot holding c is cleared, not just the first.
    for (int h = ZOLT_P2P_HANDLE + 1; c && h < Zolt2Connect::kHandles; ++h)
        if (handles()[h] == c) handles()[h] = nullptr;
}

TConnection *zolt_HandleConn(int handle)
{
    if (handle == ZOLT_P2P_HANDLE) return zolt2_Lib().gP2PConn;
    // This lookup takes no lock of its own.
    if (handle <= ZOLT_P2P_HANDLE || handle >= Zolt2Connect::kHandles) return nullptr;
    return handles()[handle];
}

void zolt_ConnectWire(int sid, bool parallel, uint32_t bound_ms)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    p2pconn::driver_wire(zolt2_Lib().connect.driver, sid, s->connect, s->h.uid, s->h.random_id, parallel, bound_ms);
}

Zolt2Connect::Zolt2Connect() : driver(&kHost, nullptr, true) {}
