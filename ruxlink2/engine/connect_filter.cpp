/*
 * Maps a connect request's source IPv4 address and port, requester stream id and random id to the
 * local stream id it was given, each call under the object's lock. Add keeps the first id stored
 * for a key and Find returns it, or -1.
 */
#include "connect_filter.h"

#include <string.h>

namespace RUX2 {

_acceptmapinfo CFilterIP::Key(const sockaddr *from, uint16_t peerId, uint32_t random)
{
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(from);
    _acceptmapinfo k;
    // Address and port keep network byte order, and only the IPv4 fields of from are read.
    memcpy(&k.addr, &in->sin_addr, 4);
    memcpy(&k.port, &in->sin_port, 2);
    k.peerId = peerId;
    k.random = random;
    return k;
}

int CFilterIP::Add(const sockaddr *from, uint16_t peerId, uint32_t random, int localId)
{
    CSubLock g(*this);
    // emplace leaves an existing entry untouched, so a repeated key returns 0 and keeps the first
    // localId.
    return map_.emplace(Key(from, peerId, random), localId).second ? 1 : 0;
}

int CFilterIP::Find(const sockaddr *from, uint16_t peerId, uint32_t random)
{
    CSubLock g(*this);
    auto it = map_.find(Key(from, peerId, random));
    return it == map_.end() ? -1 : it->second;
}

void CFilterIP::Remove(const sockaddr *from, uint16_t peerId, uint32_t random)
{
    CSubLock g(*this);
    map_.erase(Key(from, peerId, random));
}

void CFilterIP::Clear()
{
    CSubLock g(*this);
    map_.clear();
}

int CFilterIP::GetCount()
{
    CSubLock g(*this);
    return static_cast<int>(map_.size());
}

}  // namespace RUX2
