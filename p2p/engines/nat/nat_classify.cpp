// The NAT type from the servers' answers, and the WAN history they fill.

#include <string.h>

#include "nat_engine.h"

namespace p2pnat {

namespace {

bool has(const Nat &n, Rule r) { return (n.traits->rules & r) != 0; }

// A type the answers force (TCP only, UDP blocked).
void force(Nat &n, int type)
{
    n.type = type;
    if (has(n, RULE_TEMP_FOLLOWS_FORCED)) n.temp = type;
}

}  // namespace

void classify(Nat &n, const sockaddr_in *mapped, bool open)
{
    n.udp_blocked = 1;
    if (n.env->tcp_only(n.ctx)) {
        force(n, kTcpOnly);
        return;
    }
    if (open) {
        // Heard from an address the request did not go to: nothing filters.
        n.type = kUdpOdd;
        n.temp = kUdpOdd;
        return;
    }
    if (!mapped) return;
    const uint16_t port = ntohs(mapped->sin_port);
    if (n.pre_port != 0) {
        const sockaddr_in &newest = n.wan[0];
        const bool same_port_as_newest = !has(n, RULE_SAME_AS_NEWEST_WHOLE) || mapped->sin_port == newest.sin_port;
        if (port == n.pre_port && mapped->sin_addr.s_addr == newest.sin_addr.s_addr && same_port_as_newest) {
            const int type = n.type.load();
            if (type == kUnknown || (type != kSymmetric && n.temp.load() != kUdpOdd)) n.type = kCone;
        } else {
            n.type = kSymmetric;
        }
    }
    n.pre_port = port;
    enter_wan(n, *mapped);
}

void udp_blocked(Nat &n)
{
    n.udp_blocked = 1;
    force(n, n.env->tcp_only(n.ctx) ? kTcpOnly : kUdpOdd);
}

void enter_wan(Nat &n, const sockaddr_in &mapped)
{
    for (int i = 0; i < kWanAddrs; ++i) {
        sockaddr_in &e = n.wan[i];
        if (e.sin_addr.s_addr == 0) break;
        if (e.sin_addr.s_addr != mapped.sin_addr.s_addr) continue;
        if (n.type.load() == kSymmetric) {
            if (e.sin_port != mapped.sin_port) {
                n.wan_flags[i] |= 1;  // this address's port moved between answers
                e = mapped;
            }
            return;
        }
        if (e.sin_port == mapped.sin_port) return;
    }
    // New: the others move down one (the oldest drops), their flags stay.
    memmove(&n.wan[1], &n.wan[0], sizeof n.wan[0] * (kWanAddrs - 1));
    n.wan[0] = mapped;
}

void wan(const Nat &n, sockaddr_in out[kWanAddrs], uint32_t flags[kWanAddrs])
{
    memcpy(out, n.wan, sizeof n.wan);
    memcpy(flags, n.wan_flags, sizeof n.wan_flags);
}

}  // namespace p2pnat
