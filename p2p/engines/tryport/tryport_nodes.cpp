// The node table: one node per peer being punched, merged by each further
// punch for the same peer, served in turn by the runner.

#include <arpa/inet.h>
#include <string.h>

#include "tryport_engine_internal.h"

namespace p2ptryport {

namespace {

bool holds(const Node &n, const sockaddr_in &a)
{
    for (const sockaddr_in &x : n.targets)
        if (x.sin_addr.s_addr == a.sin_addr.s_addr && x.sin_port == a.sin_port) return true;
    return false;
}

// The identity as a node keeps it.
ZoltRandomID kept(const TryPort &t, const ZoltRandomID &id)
{
    if (!has(t, RULE_IDENTITY_BY_KIND)) return id;
    ZoltRandomID k{};
    if (id.kind == 1)
        RandomIDValueUpdate(&k, 1, id.value & 0xFFFFu, 0);
    else
        RandomIDValueUpdate(&k, 0, id.value, id.value2);
    return k;
}

}  // namespace

bool sameId(const TryPort &t, const ZoltRandomID &a, const ZoltRandomID &b)
{
    if (has(t, RULE_IDENTITY_BY_KIND)) return RandomIDCompare(&a, &b) != 0;
    return a.kind == b.kind && a.value == b.value && a.value2 == b.value2;
}

int targetCount(const Node &n)
{
    int k = 0;
    while (k < kTargets && n.targets[k].sin_addr.s_addr != 0) ++k;
    return k;
}

void removeNode(TryPort &t, size_t i, const char *why)
{
    t.nodes.erase(t.nodes.begin() + (long)i);
    if (t.cursor > i) --t.cursor;
    if (t.cursor >= t.nodes.size()) t.cursor = 0;
    p2pengine::logf(t.ops->log, t.ctx, "%s\n", why);
}

void add(TryPort &t, uint32_t now, const ZoltRandomID &id, uint32_t rounds, uint32_t side, const sockaddr_in *targets,
         int count, uint32_t mode, const char *uid)
{
    if (!targets || count <= 0 || targets[0].sin_port == 0) return;
    if (count > kTargets) count = kTargets;
    if (has(t, RULE_SOCKETS_ON_ANY_ADD) && !t.made) makeSockets(t);
    for (Node &n : t.nodes) {
        const bool by_id = sameId(t, n.peer_id, id);
        const bool by_uid = uid && memcmp(n.uid, uid, kUidLen) == 0;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = holds(n, targets[i]);
        if (!by_id && !by_uid && !all) continue;
        // The same peer: new targets go first (the oldest drops), and its
        // rounds start over from where it is.
        if (by_id || by_uid) {
            for (int i = 0; i < count; ++i) {
                if (holds(n, targets[i])) continue;
                memmove(&n.targets[1], &n.targets[0], sizeof n.targets[0] * (kTargets - 1));
                memmove(&n.base[1], &n.base[0], sizeof n.base[0] * (kTargets - 1));
                n.targets[0] = targets[i];
                n.base[0] = ntohs(targets[i].sin_port);
            }
            n.limit = n.rounds + rounds;
        }
        if (mode == MODE_SOCKETS) ++n.limit;
        n.touched = now;
        return;
    }
    if (!has(t, RULE_SOCKETS_ON_ANY_ADD) && mode == MODE_SOCKETS && !t.made) makeSockets(t);
    Node n{};
    n.id = t.next_node_id++;
    for (int i = 0; i < count; ++i) {
        n.targets[i] = targets[i];
        n.base[i] = ntohs(targets[i].sin_port);
    }
    n.peer_id = kept(t, id);
    if (uid) memcpy(n.uid, uid, strnlen(uid, kUidLen));
    n.limit = rounds;
    n.side = side;
    n.mode = mode;
    n.touched = now;
    t.nodes.push_back(n);
}

void release(TryPort &t, const ZoltRandomID &id)
{
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        if (!sameId(t, t.nodes[i].peer_id, id)) continue;
        removeNode(t, i, "RemoveTryPortNodeWithRandomID");
        // The last peer reached: the sockets nobody uses go now, not
        // after the runner's pause.
        if (t.nodes.empty() && has(t, RULE_END_AT_ONCE)) end(t);
        return;
    }
}

int node_count(const TryPort &t) { return (int)t.nodes.size(); }

}  // namespace p2ptryport
