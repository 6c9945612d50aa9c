#ifndef KX_SIM_GLUE_H
#define KX_SIM_GLUE_H

// What a simulated client of either generation needs around the connect
// engine: private addresses, the path a proof names, the engine's next run
// on the virtual clock.

#include <arpa/inet.h>
#include <stdint.h>

#include "connect_engine.h"
#include "sim_net.h"

namespace sim {

inline bool IsPrivate(const sockaddr_in &a)
{
    const uint32_t x = ntohl(a.sin_addr.s_addr);
    return (x >> 24) == 10 || (x >> 20) == 0xAC1 || (x >> 16) == 0xC0A8;
}

// 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay.
inline int PathOfProof(const p2pconn::Proof &p)
{
    switch (p.kind) {
    case p2pconn::PROOF_LAN: return 0;
    case p2pconn::PROOF_KNOCK: return IsPrivate(*p.src) ? 0 : 1;
    default: return p.stream ? 3 : 2;
    }
}

// The engine's deadline in microseconds of the network's clock (UINT64_MAX: none).
inline uint64_t EngineNextUs(const p2pconn::Engine &e, const Net &net)
{
    const uint32_t d = p2pconn::engine_deadline(e);
    if (d == p2pconn::kNoDeadline) return UINT64_MAX;
    const int32_t ahead = (int32_t)(d - net.NowMs());
    return ahead <= 0 ? net.NowUs() : (uint64_t)(net.NowMs() + (uint32_t)ahead) * 1000;
}

}  // namespace sim

#endif
