#include "zolt_try_port.h"

#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_handler.h"
#include "zolt_message_types.h"
#include "zolt_library_state.h"
#include "zolt_receive.h"
#include "zolt_sessions.h"

namespace {

enum { kTargets = 8, kNodeAgeSec = 60 };

struct Node {
    uint32_t id = 0;
    uint32_t n = 0;  // port counter (mode 1) or socket number (mode 0)
    uint32_t rounds = 0;
    uint32_t limit = 0;
    sockaddr_in targets[kTargets] = {};
    uint32_t base[kTargets] = {};
    ZoltRandomID rid{};
    char uid[ZOLT_UID_LEN] = {};
    uint32_t side = 0;
    uint32_t mode = 0;
    uint32_t time_s = 0;
};

// A try-port socket: the machinery's use while it runs, plus one for every
// session that reached its peer through it, and one for the session whose
// client it answered: the client may send there while this end settled on
// another socket.
struct Socket {
    TConnection *conn;
    int uses;
    bool answered;  // a knock answer went out for `answered_id`
    ZoltRandomID answered_id;
    int held_by;  // the session holding it as answered, -1 none
};

// Under gTryPortLock.
std::vector<Node> gNodes;
size_t gCursor = 0;
uint32_t gNextNodeId = 0;
Socket gSockets[ZOLT_TRY_PORT_SOCKETS];
bool gSocketsMade = false;
PelkTaskEntry *gTask = nullptr;

uint32_t nowSec()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)t.tv_sec;
}

uint32_t drawRandom() { return (uint32_t)pelk_platform_rand(); }

bool holds(const Node &n, const sockaddr_in &a)
{
    for (const sockaddr_in &t : n.targets)
        if (t.sin_addr.s_addr == a.sin_addr.s_addr && t.sin_port == a.sin_port) return true;
    return false;
}

bool sameId(const ZoltRandomID &a, const ZoltRandomID &b)
{
    return a.kind == b.kind && a.value == b.value && a.value2 == b.value2;
}

void destroy(TConnection *&c)
{
    if (!c) return;
    zolt_ForgetConnHandle(c);
    if (TConnManager *m = TConnManager_get()) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
    c = nullptr;
}

void closeSocket(Socket &s)
{
    destroy(s.conn);
    s.uses = 0;
    s.answered = false;
    s.held_by = -1;
}

// The 230 sockets, each bound to an ephemeral port; the first that cannot
// be made ends the making. Under gTryPortLock.
void makeSockets()
{
    TConnManager *m = TConnManager_get();
    if (!m) return;
    for (Socket &s : gSockets) {
        if (s.conn) {
            ++s.uses;
            continue;
        }
        TConnection *c = nullptr;
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c) != 0) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
        uint16_t port = 0;
        if (LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
            LinuxConnMgr_destroyConnection(m, c);
            break;
        }
        // A whole message of the library, not only the knock's size.
        int size = ZOLT_TRY_PORT_RECV_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        s.conn = c;
        s.uses = 1;
        s.answered = false;
        s.held_by = -1;
    }
    TObject_decRef(&m->base);
    gSocketsMade = true;
}

// The machinery's own use of every socket ends; those no session holds go.
void dropSockets()
{
    if (!gSocketsMade) return;
    for (Socket &s : gSockets)
        if (s.conn && --s.uses <= 0) closeSocket(s);
    gSocketsMade = false;
}

void removeNode(size_t i)
{
    gNodes.erase(gNodes.begin() + (long)i);
    if (gCursor > i) --gCursor;
    if (gCursor >= gNodes.size()) gCursor = 0;
}

// Everything ends: nodes, the task, the machinery's socket uses.
void endAll()
{
    gNodes.clear();
    gCursor = 0;
    if (gTask) pelk_TaskMng_Delete(gTask);
    gTask = nullptr;
    dropSockets();
}

void knock(TConnection *from, const sockaddr_in &to, const Node &n)
{
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, host, sizeof host);
    _ZOLT_Send_Knock_WithRandomID(from, host, to.sin_port, n.uid, &n.rid);
}

int targetCount(const Node &n)
{
    int k = 0;
    while (k < kTargets && n.targets[k].sin_addr.s_addr != 0) ++k;
    return k;
}

// One step of a node; answers the delay before the next run when the task
// should pause (a finished sweep), else 0.
uint32_t step(Node &n)
{
    const int count = targetCount(n);
    if (n.mode == ZOLT_TRY_PORT_MODE_GUESS) {
        ZoltP2PConnHold c;
        for (int k = 0; k < count; ++k) {
            sockaddr_in to = n.targets[k];
            to.sin_port = htons(zolt_TryPortGuess(n.base[k], n.n, drawRandom()));
            knock(c.get(), to, n);
        }
        if (++n.n >= ZOLT_TRY_PORT_GUESSES) {
            n.n = 0;
            // Counting rounds from 0, rounds 3, 5, 7 ... guess around a random base.
            const bool random_base = n.rounds >= 2 && n.rounds % 2 == 0;
            const uint16_t r = zolt_TryPortRandomPort(drawRandom());
            for (int k = 0; k < kTargets; ++k) n.base[k] = random_base ? r : ntohs(n.targets[k].sin_port);
            ++n.rounds;
        }
        return 0;
    }
    if (TConnection *c = gSockets[n.n % ZOLT_TRY_PORT_SOCKETS].conn) {
        LinuxTConnection_changeDistance(c, ZOLT_TRY_PORT_TTL);
        for (int k = 0; k < count; ++k) knock(c, n.targets[k], n);
        LinuxTConnection_changeDistance(c, ZOLT_TRY_PORT_DEFAULT_TTL);
    }
    if (++n.n < ZOLT_TRY_PORT_SOCKETS) return 0;
    n.n = 0;
    return ZOLT_TRY_PORT_SWEEP_PAUSE_MS;
}

// The session holds every socket that answered its client. Under
// gTryPortLock.
void holdAnswered(int sid, const ZoltSessionRecord &r)
{
    for (int i = 0; i < ZOLT_TRY_PORT_SOCKETS; ++i) {
        Socket &k = gSockets[i];
        if (!k.conn || i == r.try_port || k.held_by >= 0 || !k.answered || !sameId(k.answered_id, r.h.random_id))
            continue;
        ++k.uses;
        k.held_by = sid;
    }
}

int tryPortTask(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    OzkLock l(gTryPortLock);
    if (task != gTask) return 0;
    if (expired || !zolt_Running() || gNodes.empty()) {
        endAll();
        return 0;
    }
    if (gCursor >= gNodes.size()) gCursor = 0;
    const size_t i = gCursor;
    Node &n = gNodes[i];
    const uint32_t pause = step(n);
    if (nowSec() - n.time_s > kNodeAgeSec || n.rounds >= n.limit) {
        removeNode(i);
    } else {
        gCursor = (i + 1) % gNodes.size();
    }
    if (gNodes.empty()) {
        endAll();
        return 0;
    }
    if (pause) pelk_TaskMng_RunAt(task, pelk_platform_NowMs() + pause);
    return 0;
}

}  // namespace

uint16_t zolt_TryPortRandomPort(uint32_t random) { return (uint16_t)(1025u + random % (65535u - 1025u + 1u)); }

uint16_t zolt_TryPortGuess(uint32_t base, uint32_t n, uint32_t random)
{
    int64_t port;
    switch (n % 3) {
    case 1: port = (int64_t)base - n / 3; break;
    case 2: return zolt_TryPortRandomPort(random);
    default: port = (int64_t)base + n / 3; break;
    }
    // Into 1..65535, wrapping like the 16-bit port would but never to 0.
    port = ((port - 1) % 65535 + 65535) % 65535 + 1;
    return (uint16_t)port;
}

void AddTryPortNode(const ZoltRandomID *id, uint32_t round_limit, uint32_t side, const sockaddr_in *targets, int count,
                    uint32_t mode, const char *uid, uint32_t period_ms)
{
    if (!id || !targets || count <= 0 || targets[0].sin_port == 0) return;
    if (count > kTargets) count = kTargets;
    ZoltSessionGuard g;
    OzkLock l(gTryPortLock);
    if (!gSocketsMade) makeSockets();
    bool found = false;
    for (Node &n : gNodes) {
        const bool by_id = sameId(n.rid, *id);
        const bool by_uid = uid && memcmp(n.uid, uid, ZOLT_UID_LEN) == 0;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = holds(n, targets[i]);
        if (!by_id && !by_uid && !all) continue;
        if (by_id || by_uid) {
            for (int i = 0; i < count; ++i) {
                if (holds(n, targets[i])) continue;
                memmove(&n.targets[1], &n.targets[0], sizeof n.targets[0] * (kTargets - 1));
                memmove(&n.base[1], &n.base[0], sizeof n.base[0] * (kTargets - 1));
                n.targets[0] = targets[i];
                n.base[0] = ntohs(targets[i].sin_port);
            }
            n.limit = n.rounds + round_limit;
        }
        if (mode == ZOLT_TRY_PORT_MODE_SOCKETS) ++n.limit;
        n.time_s = nowSec();
        found = true;
        break;
    }
    if (!found) {
        Node n;
        n.id = gNextNodeId++;
        for (int i = 0; i < count; ++i) {
            n.targets[i] = targets[i];
            n.base[i] = ntohs(targets[i].sin_port);
        }
        n.rid = *id;
        if (uid) memcpy(n.uid, uid, strnlen(uid, ZOLT_UID_LEN));
        n.limit = round_limit;
        n.side = side;
        n.mode = mode;
        n.time_s = nowSec();
        gNodes.push_back(n);
    }
    if (!gTask) gTask = pelk_TaskMng_Create(period_ms, ZOLT_TRY_PORT_LIFETIME_MS, 0, tryPortTask, nullptr);
    if (!gTask && gNodes.size() == 1) endAll();
}

void ReleaseTryPortNode(const ZoltRandomID *id)
{
    if (!id) return;
    ZoltSessionGuard g;
    OzkLock l(gTryPortLock);
    for (size_t i = 0; i < gNodes.size(); ++i)
        if (sameId(gNodes[i].rid, *id)) {
            removeNode(i);
            // The last peer reached: the sockets nobody uses go now, not
            // after the task's pause.
            if (gNodes.empty()) endAll();
            return;
        }
}

int zolt_TryPortNodeCount(void)
{
    OzkLock l(gTryPortLock);
    return (int)gNodes.size();
}

int zolt_TryPortSocketCount(void)
{
    OzkLock l(gTryPortLock);
    int k = 0;
    for (const Socket &s : gSockets) k += s.conn != nullptr;
    return k;
}

void zolt_TryPortConnected(int sid, TConnection *conn)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    OzkLock l(gTryPortLock);
    // The session's use first: the node's end may take the unused sockets.
    // A later confirmation through another socket moves the session's path
    // there; the session then holds that one too, as it sends through it.
    for (int i = 0; conn && conn != gP2PConn && i < ZOLT_TRY_PORT_SOCKETS; ++i) {
        Socket &k = gSockets[i];
        if (k.conn != conn) continue;
        if (s->try_port < 0) {
            ++k.uses;
            s->try_port = i;
        } else if (i != s->try_port && k.held_by < 0) {
            ++k.uses;
            k.held_by = sid;
        }
        break;
    }
    holdAnswered(sid, *s);
    ReleaseTryPortNode(&s->h.random_id);
}

void zolt_TryPortAnswered(TConnection *conn, const ZoltRandomID *id)
{
    if (!conn || !id || conn == gP2PConn) return;
    ZoltSessionGuard g;
    OzkLock l(gTryPortLock);
    for (Socket &k : gSockets)
        if (k.conn == conn) {
            k.answered = true;
            k.answered_id = *id;
            break;
        }
    // A session that reached its client through an extra socket holds it
    // at once; others take it when they do.
    const int sid = __Search_SessionByClientRandomID(id, 1);
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (s && s->try_port >= 0) holdAnswered(sid, *s);
}

void zolt_ReleaseTryPort(ZoltSessionRecord *s)
{
    if (!s) return;
    ReleaseTryPortNode(&s->h.random_id);
    ZoltSessionGuard g;
    OzkLock l(gTryPortLock);
    if (s->try_port >= 0 && s->try_port < ZOLT_TRY_PORT_SOCKETS) {
        Socket &k = gSockets[s->try_port];
        if (k.conn && --k.uses <= 0) closeSocket(k);
    }
    s->try_port = -1;
    const int sid = FindSID_BySessionInfo(s);
    if (sid < 0) return;
    for (Socket &k : gSockets) {
        if (!k.conn || k.held_by != sid) continue;
        k.held_by = -1;
        if (--k.uses <= 0) closeSocket(k);
    }
}

void zolt_ResetTryPort(void)
{
    // gSessionLock first, as the task and the handler take them.
    ZoltSessionGuard g;
    OzkLock l(gTryPortLock);
    gNodes.clear();
    gCursor = 0;
    if (gTask) pelk_TaskMng_Delete(gTask);
    gTask = nullptr;
    for (Socket &s : gSockets) closeSocket(s);
    gSocketsMade = false;
}
