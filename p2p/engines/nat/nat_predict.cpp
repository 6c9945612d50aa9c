// Port prediction: a request or a login goes a second time to the same
// server at a port near the next listed one, so that the server sees how
// this host's NAT maps another destination.

#include "nat_engine.h"

namespace p2pnat {

uint16_t probe_port_at(int listed_port, uint32_t clock_ms, bool clock_ok, uint32_t offset)
{
    const uint32_t base = listed_port >= 0 ? (uint32_t)listed_port + 1 : (uint32_t)kProbeBase;
    const uint32_t t = clock_ok ? (clock_ms % 60) * 5 : 75;
    return (uint16_t)(base + ((offset % 5) + t) % kProbeSpan);
}

uint16_t probe_port(Nat &n, int listed_port, uint32_t clock_ms, bool clock_ok)
{
    return probe_port_at(listed_port, clock_ms, clock_ok, n.probe_offset.fetch_add(1));
}

void seed_probe(Nat &n, uint32_t offset) { n.probe_offset = offset; }

}  // namespace p2pnat
