// What the record forgets: at a connect's start (the refresh), and when
// the library asks (it starts, its P2P socket moves).

#include <string.h>

#include "engine_log.h"
#include "nat_engine.h"

namespace p2pnat {

bool refresh(Nat &n, uint32_t now, int connecting)
{
    if (n.refreshed && now - n.refreshed_at < (uint32_t)kRefreshMs) return false;
    const bool notes_every_try = (n.traits->rules & RULE_REFRESH_NOTES_EVERY_TRY) != 0;
    if (notes_every_try) {
        n.refreshed_at = now;
        n.refreshed = 1;
    }
    // Another connect measures with the knowledge as it is.
    if (connecting != 1) return false;
    n.refreshed_at = now;
    n.refreshed = 1;
    p2pengine::logf(n.ops->log, n.ctx, "[ZOLT_Connect] Refresh NAT type!\n");
    forget(n, FORGET_TYPE | FORGET_TEMP | FORGET_PORT | FORGET_WAN);
    return true;
}

void forget(Nat &n, unsigned what)
{
    if (what & FORGET_TYPE) n.type = kUnknown;
    if (what & FORGET_TEMP) n.temp = kUnknown;
    if (what & FORGET_PORT) n.pre_port = 0;
    if (what & FORGET_WAN) {
        memset(n.wan, 0, sizeof n.wan);
        memset(n.wan_flags, 0, sizeof n.wan_flags);
    }
    if (what & FORGET_REFRESH) {
        n.refreshed_at = 0;
        n.refreshed = 0;
    }
}

}  // namespace p2pnat
