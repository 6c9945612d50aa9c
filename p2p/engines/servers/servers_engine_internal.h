#ifndef P2P_SERVERS_ENGINE_INTERNAL_H
#define P2P_SERVERS_ENGINE_INTERNAL_H

// What the engine's files share.

#include "engine_log.h"
#include "servers_engine.h"

namespace p2pservers {

using p2pengine::logf;
inline bool has(const Servers &s, Rule r) { return (s.traits->rules & r) != 0; }

// The library's lock of a part, for a scope.
class Hold {
public:
    Hold(const Servers &s, Part part) : s_(s), part_(part) { lock(true); }
    ~Hold() { lock(false); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    void lock(bool on)
    {
        if (s_.ops->lock) s_.ops->lock(s_.ctx, part_, on);
    }
    const Servers &s_;
    Part part_;
};

// Dotted text of an IPv4-mapped address (for log lines), "0.0.0.0" else.
void addrText(const Addr &a, char out[16]);

}  // namespace p2pservers

#endif
