// This library's side of the try-port engine: its traits, Env and Ops over
// the connection manager, the engine record, and the task that serves the
// nodes at the engine's deadlines.

#include "zolt_try_port.h"

#include <arpa/inet.h>
#include <string.h>

#include "pelk_deadline_task.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_handler.h"
#include "zolt_library_state.h"
#include "zolt_receive.h"
#include "zolt_sessions.h"

namespace {

using p2ptryport::Sock;

enum { kRecvSize = 1416 };  // a whole message of the library, not only a knock

TConnection *connOf(Sock s) { return reinterpret_cast<TConnection *>(s); }

bool envRunning(void *) { return zolt_Running(); }

uint32_t envRandom(void *) { return (uint32_t)pelk_platform_rand(); }

// An extra socket: a UDP connection bound to an ephemeral port.
int opOpen(void *, int, Sock *sock)
{
    TConnManager *m = TConnManager_get();
    // With no manager the engine is told NONE_NOW, not NOT_MADE.
    if (!m) return p2ptryport::NONE_NOW;
    TConnection *c = nullptr;
    int r = p2ptryport::NOT_MADE;
    if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c) == 0) {
        LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
        uint16_t port = 0;
        // A connection that fails setup is destroyed here, and the answer stays NOT_MADE.
        if (LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
            LinuxConnMgr_destroyConnection(m, c);
        } else {
            int size = kRecvSize;
            LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
            *sock = reinterpret_cast<Sock>(c);
            r = p2ptryport::MADE;
        }
    }
    // The manager reference taken above is dropped on every path, made or not.
    TObject_decRef(&m->base);
    return r;
}

void opClose(void *, Sock sock)
{
    TConnection *c = connOf(sock);
    // The connection's engine handle number goes before the connection is destroyed, so the number
    // never names a destroyed connection.
    zolt_ForgetConnHandle(c);
    if (TConnManager *m = TConnManager_get()) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}

void opTtl(void *, Sock sock, int ttl) { LinuxTConnection_changeDistance(connOf(sock), ttl); }

void opKnock(void *, const Sock *from, const sockaddr_in &to, const char uid[p2ptryport::kUidLen],
             const ZoltRandomID &id)
{
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, host, sizeof host);
    // With a try-port socket the knock leaves from that socket's own port; without one it leaves
    // from the shared P2P connection, held only for this call.
    if (from) {
        _ZOLT_Send_Knock_WithRandomID(connOf(*from), host, to.sin_port, uid, &id);
        return;
    }
    ZoltP2PConnHold c;
    _ZOLT_Send_Knock_WithRandomID(c.get(), host, to.sin_port, uid, &id);
}

const p2ptryport::Traits kTraits = {
    p2ptryport::RULE_SOCKETS_ON_ANY_ADD | p2ptryport::RULE_MAKE_STOPS_AT_FAILURE | p2ptryport::RULE_END_AT_ONCE |
        p2ptryport::RULE_KEEP_ANSWERING,
    60000,  // the task's lifetime
};
const p2ptryport::Env kEnv = {envRunning, envRandom};
const p2ptryport::Ops kOps = {opOpen, opClose, opTtl, opKnock, nullptr};

// The task follows the runner's deadline: none, and it goes.
void rearm()
{
    Zolt2Library &lib = zolt2_Lib();
    // When the task cannot be armed at the engine's deadline, the engine is told its start failed.
    if (!lib.gTryPortTask.Arm(p2ptryport::deadline(lib.tryPort))) p2ptryport::start_failed(lib.tryPort);
}

int tryPortTask(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    Zolt2Library &lib = zolt2_Lib();
    OzkLock l(lib.gTryPortLock);
    // A run of an entry that gTryPortTask does not own is ignored.
    if (!lib.gTryPortTask.Owns(task)) return 0;
    p2ptryport::TryPort &tp = lib.tryPort;
    // When update reports no further deadline the engine ends; rearm then arms the task for
    // whatever deadline the engine reports.
    if (p2ptryport::update(tp, pelk_platform_NowMs()) == p2ptryport::kNoDeadline) p2ptryport::end(tp);
    rearm();
    return 0;
}

}  // namespace

const p2ptryport::Traits &zolt2_TryPortTraits(void) { return kTraits; }

void zolt2_WireTryPort(Zolt2Library &lib)
{
    p2ptryport::wire(lib.tryPort, &kTraits, &kEnv, &kOps, nullptr);
    // Wires the one engine record to this file's traits, env and ops, and gives the task its
    // callback.
    lib.gTryPortTask = PelkDeadlineTask(tryPortTask);
}

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, uint32_t side, const sockaddr_in *targets, int count,
                    uint32_t mode, const char *uid, uint32_t period_ms)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!id) return;
    ZoltSessionGuard g;
    // gSessionLock is taken before gTryPortLock, the order the task and the other calls here keep.
    OzkLock l(lib.gTryPortLock);
    p2ptryport::TryPort &tp = lib.tryPort;
    const uint32_t now = pelk_platform_NowMs();
    p2ptryport::add(tp, now, *id, round_limit, side, targets, count, mode, uid);
    // start answers true only when it begins a run, and only then is the task armed; a node added
    // while the engine runs uses the deadline already set.
    if (p2ptryport::start(tp, now, period_ms)) rearm();
}

void ReleaseTryPortNode(const ZoltRandomID *id)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!id) return;
    ZoltSessionGuard g;
    OzkLock l(lib.gTryPortLock);
    p2ptryport::release(lib.tryPort, *id);
    // Rearmed so the task follows the deadline of the nodes that remain.
    rearm();
}

int zolt2_TryPortNodeCount(void)
{
    Zolt2Library &lib = zolt2_Lib();
    OzkLock l(lib.gTryPortLock);
    return p2ptryport::node_count(lib.tryPort);
}

int zolt_TryPortSocketCount(void)
{
    Zolt2Library &lib = zolt2_Lib();
    OzkLock l(lib.gTryPortLock);
    return p2ptryport::socket_count(lib.tryPort);
}

void zolt_TryPortConnected(int sid, TConnection *conn)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    OzkLock l(lib.gTryPortLock);
    const Sock k = reinterpret_cast<Sock>(conn);
    // A connection that is the shared P2P socket, or none, is passed as null, so the engine sees
    // no try-port socket for it.
    p2ptryport::reached(lib.tryPort, sid, s->try_port, s->h.random_id, conn && conn != lib.gP2PConn ? &k : nullptr);
    rearm();
}

void zolt_TryPortAnswered(TConnection *conn, const ZoltRandomID *id)
{
    Zolt2Library &lib = zolt2_Lib();
    // An answer through the shared P2P socket, or with no connection or ID, concerns no try-port
    // socket.
    if (!conn || !id || conn == lib.gP2PConn) return;
    ZoltSessionGuard g;
    OzkLock l(lib.gTryPortLock);
    const int sid = __Search_SessionByClientRandomID(id, 1);
    const ZoltSessionRecord *s = zolt_Record(sid);
    // With no matching record the engine gets sid -1 and try_port 0.
    p2ptryport::answered(lib.tryPort, reinterpret_cast<Sock>(conn), *id, s ? sid : -1, s ? s->try_port : 0);
}

void zolt_ReleaseTryPort(ZoltSessionRecord *s)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!s) return;
    ZoltSessionGuard g;
    OzkLock l(lib.gTryPortLock);
    p2ptryport::release_session(lib.tryPort, FindSID_BySessionInfo(s), s->try_port, s->h.random_id);
    rearm();
}

void zolt_ResetTryPort(void)
{
    Zolt2Library &lib = zolt2_Lib();
    // gSessionLock first, as the task and the handler take them.
    ZoltSessionGuard g;
    OzkLock l(lib.gTryPortLock);
    // Nodes are discarded before the sockets close; the task is then disarmed with kNone.
    p2ptryport::discard(lib.tryPort);
    p2ptryport::close_sockets(lib.tryPort);
    lib.gTryPortTask.Arm(PelkDeadlineTask::kNone);
}
