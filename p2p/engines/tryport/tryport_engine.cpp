// The engine's frame: wiring, the plan a punch starts, and the runner
// that serves the nodes in turn.

#include "tryport_engine_internal.h"

namespace p2ptryport {

void wire(TryPort &t, const Traits *traits, const Env *env, const Ops *ops, void *ctx)
{
    t.traits = traits;
    t.env = env;
    t.ops = ops;
    t.ctx = ctx;
    t.nodes.clear();
    t.cursor = 0;
    t.next_node_id = 0;
    for (Socket &s : t.sockets) s = Socket{0, 0, 0, 0, ZoltRandomID{}, -1};
    t.made = 0;
    t.running = 0;
    t.period = 0;
    t.timer = p2pengine::Periodic{};
}

// Behind the port-preserving NAT this side guesses the peer's ports, behind
// the other it knocks from the extra sockets. A device decides by its own
// NAT preserving ports, a client by its own changing them (the two differ
// only for types no NAT has). The period is the one a runner paced by its
// period takes: a guessing device's 20 ms, else 1 ms.
Plan plan(int side, int own_nat, int peer_nat)
{
    Plan p{};
    if (own_nat + peer_nat != kNatPair) return p;
    p.on = true;
    const bool guessing = side == SIDE_DEVICE ? own_nat == 2 : own_nat != 3;
    p.rounds = guessing ? 3 : 1;
    p.mode = guessing ? MODE_GUESS : MODE_SOCKETS;
    p.period_ms = side == SIDE_DEVICE && guessing ? (uint32_t)kGuessPaceMs : (uint32_t)kSocketPaceMs;
    return p;
}

// ---- the runner ----

bool start(TryPort &t, uint32_t now, uint32_t period_ms)
{
    if (t.running) return false;
    t.running = 1;
    t.period = period_ms;
    p2pengine::periodic_start(t.timer, now, period_ms, t.traits->runner_lifetime_ms);
    return true;
}

void start_failed(TryPort &t)
{
    t.running = 0;
    p2pengine::periodic_stop(t.timer);
    // Nobody would serve it: the node (and the sockets it made) go.
    if (t.nodes.size() == 1) end(t);
}

bool running(const TryPort &t) { return t.running != 0; }

uint32_t deadline(const TryPort &t) { return t.running ? p2pengine::periodic_deadline(t.timer) : kNoDeadline; }

uint32_t update(TryPort &t, uint32_t now)
{
    if (!t.running || !t.timer.on) return kNoDeadline;
    // A stop (or the last node's end) is not waited for.
    if (t.nodes.empty() || !t.env->running(t.ctx)) {
        p2pengine::periodic_stop(t.timer);
        return kNoDeadline;
    }
    if (!p2pengine::periodic_due(t.timer, now)) return t.timer.due;
    if (p2pengine::periodic_run(t.timer, now)) return kNoDeadline;  // its lifetime ended
    if (t.cursor >= t.nodes.size()) t.cursor = 0;
    const size_t i = t.cursor;
    const uint32_t pause = serve(t, t.nodes[i]);
    const Node &n = t.nodes[i];
    const bool old = now - n.touched > (uint32_t)kNodeAgeMs;
    if (old || n.rounds >= n.limit) {
        p2pengine::logf(t.ops->log, t.ctx, "try port end! Round : %d/%d Timeout : %d  \n", (int)n.rounds, (int)n.limit,
                        old ? 1 : 0);
        removeNode(t, i, "RemoveTryPortNodeWithID");
    } else {
        t.cursor = (i + 1) % t.nodes.size();
    }
    if (t.nodes.empty() && has(t, RULE_END_AT_ONCE)) {
        p2pengine::periodic_stop(t.timer);
        return kNoDeadline;
    }
    t.timer.due = now + pause;
    return t.timer.due;
}

void end(TryPort &t)
{
    while (!t.nodes.empty()) removeNode(t, 0, "RemoveTryPortNodeWithID");
    t.cursor = 0;
    dropSockets(t);
    t.running = 0;
    p2pengine::periodic_stop(t.timer);
}

void discard(TryPort &t)
{
    while (!t.nodes.empty()) removeNode(t, 0, "RemoveTryPortNodeWithID");
    t.cursor = 0;
    t.made = 0;
    t.running = 0;
    p2pengine::periodic_stop(t.timer);
}

}  // namespace p2ptryport
