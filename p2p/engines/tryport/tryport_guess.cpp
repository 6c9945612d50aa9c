// One step of a node: port guesses around the peer's ports and their
// rounds (mode 1), or a knock from the next extra socket (mode 0).

#include <arpa/inet.h>

#include "tryport_engine_internal.h"

namespace p2ptryport {

namespace {

uint32_t draw(void *ctx)
{
    const TryPort &t = *static_cast<const TryPort *>(ctx);
    return t.env->random(t.ctx);
}

uint32_t stepPace(const TryPort &t, uint32_t by_mode) { return has(t, RULE_PACE_BY_MODE) ? by_mode : t.period; }

// Knocks every target of a node from extra socket i, at the short
// time-to-live: the knocks open this side's mappings, and die before they
// reach a peer's NAT that has not yet opened its own.
void knockFrom(TryPort &t, const Node &n, int i)
{
    const Socket &s = t.sockets[i];
    if (!s.open) return;
    const Sock from = s.sock;
    t.ops->ttl(t.ctx, from, kShortTtl);
    for (int k = 0; k < targetCount(n); ++k) t.ops->knock(t.ctx, &from, n.targets[k], n.uid, n.peer_id);
    t.ops->ttl(t.ctx, from, kDefaultTtl);
}

}  // namespace

uint16_t random_port(uint32_t rules, uint32_t (*next)(void *), void *ctx)
{
    if (rules & RULE_SCALED_RANDOM_PORT) {
        // In 64 bits: rand() x 65535 overflows 32.
        for (;;) {
            const uint64_t r = (uint64_t)next(ctx) * 65535u / 2147483647u;
            if (r >= 1025) return (uint16_t)r;
        }
    }
    return (uint16_t)(1025u + next(ctx) % (65535u - 1025u + 1u));
}

uint16_t guess(uint32_t rules, uint32_t base, uint32_t n, uint32_t (*next)(void *), void *ctx)
{
    int64_t port;
    switch (n % 3) {
    case 0: port = (int64_t)base + n / 3; break;
    case 1: port = (int64_t)base - n / 3; break;
    default: return random_port(rules, next, ctx);
    }
    // Into 1..65535, wrapping as a 16-bit port would but never to 0: no
    // datagram goes to port 0.
    port = ((port - 1) % 65535 + 65535) % 65535 + 1;
    return (uint16_t)port;
}

uint32_t serve(TryPort &t, Node &n)
{
    const uint32_t rules = t.traits->rules;
    if (n.mode == MODE_GUESS) {
        for (int k = 0; k < targetCount(n); ++k) {
            sockaddr_in to = n.targets[k];
            to.sin_port = htons(guess(rules, n.base[k], n.n, draw, &t));
            t.ops->knock(t.ctx, nullptr, to, n.uid, n.peer_id);
        }
        if (++n.n >= (uint32_t)kGuesses) {
            n.n = 0;
            // Counting rounds from 0, rounds 3, 5, 7 ... guess around one
            // random base; the others around the targets' own ports.
            if (n.rounds >= 2 && n.rounds % 2 == 0) {
                const uint16_t r = random_port(rules, draw, &t);
                for (uint32_t &b : n.base) b = r;
            } else {
                for (int k = 0; k < kTargets; ++k) n.base[k] = ntohs(n.targets[k].sin_port);
            }
            ++n.rounds;
        }
        return stepPace(t, kGuessPaceMs);
    }
    if (has(t, RULE_SWEEP_EMPTY_STEP)) {
        if (n.n >= (uint32_t)kSockets) {
            n.n = 1;
            return kSweepPauseMs;
        }
        knockFrom(t, n, (int)n.n);
        ++n.n;
        return stepPace(t, kSocketPaceMs);
    }
    knockFrom(t, n, (int)(n.n % kSockets));
    if (++n.n < (uint32_t)kSockets) return stepPace(t, kSocketPaceMs);
    n.n = 0;
    return kSweepPauseMs;
}

}  // namespace p2ptryport
