// The table of delayed sends: each entry waits its ticks of the table's
// timer, then goes (without the table's lock).

#include <string.h>

#include "lan_engine_internal.h"

namespace p2plan {

namespace {

bool sameSend(const Send &a, const Send &b)
{
    return a.answer == b.answer && a.has_id == b.has_id && a.has_to == b.has_to && memcmp(a.uid, b.uid, kUidLen) == 0 &&
           a.id.value == b.id.value && a.id.value2 == b.id.value2 && a.id.kind == b.id.kind && a.flag == b.flag &&
           a.round == b.round && strncmp(a.to.host, b.to.host, kHostMax) == 0 && a.to.port_n == b.to.port_n;
}

int add(Lan &l, uint32_t now, const Send &s, int ticks)
{
    Hold h(l, PART_SENDS);
    Sends &t = l.sends;
    Sends::Slot *slot = nullptr;
    for (Sends::Slot &e : t.slots) {
        if (!e.in_use) {
            if (!slot) slot = &e;
        } else if (has(l, RULE_UNIQUE_SENDS) && sameSend(e.s, s)) {
            return 0;
        }
    }
    if (!slot) return -1;
    slot->in_use = 1;
    slot->ticks = ticks < 0 ? 0 : ticks;
    slot->s = s;
    ++t.count;
    if (!t.timer.on) p2pengine::periodic_start(t.timer, now, kSendTickMs, 0);
    return 0;
}

}  // namespace

int sends_add(Lan &l, uint32_t now, const Send &s, int ticks)
{
    if (add(l, now, s, ticks) < 0) return -1;
    // Made when none runs; a failure leaves the send for the next add.
    if (!l.ops->arm(l.ctx, now)) logf(l, "[%s] pelk_TaskMng_Create failed\n", "AddSendLanSearchTask");
    return 0;
}

int sendsTake(Lan &l, uint32_t now, Send *out)
{
    Sends &t = l.sends;
    if (!p2pengine::periodic_due(t.timer, now)) return 0;
    p2pengine::periodic_run(t.timer, now);
    // A tick that finds the table empty ends the timer.
    if (t.count == 0) {
        p2pengine::periodic_stop(t.timer);
        return 0;
    }
    int n = 0;
    for (Sends::Slot &e : t.slots) {
        if (!e.in_use) continue;
        if (e.ticks > 0) {
            --e.ticks;
            continue;
        }
        out[n++] = e.s;
        e.in_use = 0;
        --t.count;
    }
    return n;
}

}  // namespace p2plan
