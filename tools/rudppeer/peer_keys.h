#ifndef RUDPPEER_PEER_KEYS_H
#define RUDPPEER_PEER_KEYS_H

// The peer keys the answerer and the relay take (an IPv4 address and port in
// one word), and the monotonic milliseconds they run on.

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

namespace rudppeer {

inline uint64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

inline uint64_t KeyOf(const sockaddr_in &a) { return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port; }

inline sockaddr_in AddressOf(uint64_t key)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = static_cast<uint32_t>(key >> 16);
    a.sin_port = static_cast<uint16_t>(key & 0xFFFF);
    return a;
}

}  // namespace rudppeer

#endif
