#ifndef RUXLINK2_ENGINE_CONNECT_FILTER_H
#define RUXLINK2_ENGINE_CONNECT_FILTER_H

// Recognises a repeated connect request (same source address and port, same
// requester stream id and random id) so that it reaches the stream the first
// copy created. An entry lives until its stream is reset for reuse.

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <tuple>

#include "linux/rux_lock.h"

namespace RUX2 {

struct _acceptmapinfo {
    uint32_t addr;
    uint16_t port;
    uint16_t peerId;
    uint32_t random;
    bool operator<(const _acceptmapinfo &o) const
    {
        return std::tie(addr, port, peerId, random) < std::tie(o.addr, o.port, o.peerId, o.random);
    }
};

class CFilterIP : public CLockBase {
public:
    CFilterIP() : CLockBase(1) {}
    int Add(const sockaddr *from, uint16_t peerId, uint32_t random, int localId);
    int Find(const sockaddr *from, uint16_t peerId, uint32_t random);
    void Remove(const sockaddr *from, uint16_t peerId, uint32_t random);
    void Clear();
    int GetCount();

private:
    static _acceptmapinfo Key(const sockaddr *from, uint16_t peerId, uint32_t random);
    std::map<_acceptmapinfo, int> map_;
};

}  // namespace RUX2

#endif
