// The connect engine's driver, shared by both generations.

#include "connect_driver.h"

#include <ctype.h>

namespace p2pconn {

namespace {

// Runs the events that came inside an engine call, in their order.
void runPending(Driver &d, uint32_t now)
{
    // Each pass swaps the queue out before running it, so an event posted while one of these
    // inputs runs lands in a fresh queue and is picked up by the next pass. Every event goes
    // through driver_input, so one for a record whose engine no longer takes inputs is dropped.
    while (d.depth == 0 && !d.pending.empty()) {
        std::vector<std::pair<int, std::function<void(Engine &, uint32_t)>>> events;
        events.swap(d.pending);
        for (auto &ev : events) driver_input(d, ev.first, now, ev.second);
    }
}

// An engine call: inputs that come inside it wait for its end.
template <class Fn>
void call(Driver &d, Fn fn)
{
    // The lock is recursive, so engine calls may nest on one thread: depth counts them, and
    // driver_post queues while it is above 0.
    ++d.depth;
    fn();
    --d.depth;
}

}  // namespace

Engine *driver_engine(Driver &d, int sid)
{
    Engine *e = d.host->engine(d.ctx, sid);
    // With inputs_need_start, an engine that is wired but not yet started counts as absent.
    if (!e || (d.inputs_need_start && !e->started)) return nullptr;
    return e;
}

void driver_settle(Driver &d, int sid, uint32_t now)
{
    DriverLock g(d);
    Engine *e = d.host->engine(d.ctx, sid);
    if (!e) return;
    call(d, [&] { engine_update(*e, now); });
    // Only the outermost call drains the queue; a settle nested inside another engine call leaves
    // the events to that call.
    if (d.depth == 0 && !d.pending.empty()) {
        runPending(d, now);
        // An event may have released the record.
        if (!(e = d.host->engine(d.ctx, sid))) return;
    }
    // When no timer is on, engine_deadline gives kNoDeadline, which tells the Host no more runs
    // are needed.
    d.host->arm(d.ctx, sid, engine_deadline(*e));
}

void driver_post(Driver &d, int sid, uint32_t now, std::function<void(Engine &, uint32_t)> fn)
{
    DriverLock g(d);
    if (d.depth > 0) {
        d.pending.emplace_back(sid, std::move(fn));
        return;
    }
    driver_input(d, sid, now, fn);
}

void driver_wire(Driver &d, int sid, Engine &e, const char *uid, const ZoltRandomID &id, bool parallel,
                 uint32_t bound_ms)
{
    DriverLock g(d);
    // The sid travels as the Ops' context, cast to a pointer, so every Op gets it back as ctx.
    engine_init(e, &d.host->traits(), d.host->env, d.host->ops, reinterpret_cast<void *>(static_cast<intptr_t>(sid)),
                sid, uid, id, parallel, bound_ms);
}

void driver_start(Driver &d, int sid, uint32_t now, bool stopped)
{
    DriverLock g(d);
    Engine *e = d.host->engine(d.ctx, sid);
    if (!e) return;
    engine_start(*e, now);
    // A stop that came before the start sets stopped, and evaluate then decides OUT_STOPPED at
    // once, before the settle, unless an outcome was already taken.
    if (stopped) engine_cancel(*e, now, false);
    driver_settle(d, sid, now);
}

namespace {

bool running(const Engine *e) { return e && e->started && !e->decided; }

}  // namespace

void driver_stop_all(Driver &d, uint32_t now)
{
    DriverLock g(d);
    for (int sid = 0; sid < d.host->records(d.ctx); ++sid) {
        Engine *e = d.host->engine(d.ctx, sid);
        if (!running(e) || d.host->own_stop(d.ctx, sid)) continue;
        engine_cancel(*e, now, false);
        driver_settle(d, sid, now);
    }
}

void driver_stop_own(Driver &d, int sid, uint32_t now)
{
    DriverLock g(d);
    Engine *e = d.host->engine(d.ctx, sid);
    if (!running(e) || !d.host->own_stop(d.ctx, sid)) return;
    engine_cancel(*e, now, false);
    driver_settle(d, sid, now);
}

void driver_end_all(Driver &d, uint32_t now)
{
    DriverLock g(d);
    for (int sid = 0; sid < d.host->records(d.ctx); ++sid) {
        Engine *e = d.host->engine(d.ctx, sid);
        // The ended flag makes evaluate decide OUT_NOT_INITIALIZED; nothing is settled or armed
        // afterwards.
        if (running(e)) engine_cancel(*e, now, true);
    }
}

void driver_masters_known(Driver &d, uint32_t now)
{
    DriverLock g(d);
    for (int sid = 0; sid < d.host->records(d.ctx); ++sid) {
        const Engine *e = d.host->engine(d.ctx, sid);
        // Only engines still waiting for master names are settled; engine_update then starts their
        // server steps once the config no longer reports the names as pending.
        if (running(e) && e->await_masters) driver_settle(d, sid, now);
    }
}

void driver_release(Driver &d, int sid)
{
    DriverLock g(d);
    Engine *e = d.host->engine(d.ctx, sid);
    if (!e) return;
    // The stop runs as an engine call, so posts made during it queue. The Ops are cleared
    // afterwards, and the wake lets a waiter look again.
    call(d, [&] { engine_stop(*e); });
    e->ops = nullptr;
    driver_decided(d, sid);
}

void driver_decided(Driver &d, int sid) { d.outcomes.wake(sid); }

void driver_wake_all(Driver &d) { d.outcomes.wake(-1); }

Waited driver_wait(Driver &d, int sid, uint32_t margin_ms)
{
    using Clock = p2pengine::WakeBoard::Clock;
    Waited w{WAIT_GONE, 0, 0};
    bool first = true;
    uint32_t started_at = 0;
    Clock::time_point until{};
    for (;;) {
        // Taken before the look: an outcome announced after it ends the wait.
        const uint64_t seen = d.outcomes.seen(sid);
        {
            DriverLock g(d);
            const Engine *e = d.host->engine(d.ctx, sid);
            // The record went, or holds another connect now.
            if (!e || !e->started || (!first && e->start_ms != started_at)) {
                w.end = WAIT_GONE;
                return w;
            }
            if (!d.host->running(d.ctx)) {
                w.end = WAIT_ENDED;
                return w;
            }
            // The first look pins the connect: its start_ms identifies it on later looks, and the
            // deadline is the engine's bound plus margin on the steady clock. For example, a bound
            // of 18000 and a margin of 2000 wait at most 20 s.
            if (first) {
                first = false;
                started_at = e->start_ms;
                w.bound_ms = e->bound;
                until = Clock::now() + std::chrono::milliseconds((uint64_t)e->bound + margin_ms);
            }
            if (e->decided) {
                w.end = WAIT_DECIDED;
                w.code = e->result;
                return w;
            }
        }
        if (!d.outcomes.wait(sid, seen, until)) {
            w.end = WAIT_HUNG;
            return w;
        }
    }
}

void driver_finish(Driver &d, int sid, uint32_t now, int code)
{
    DriverLock g(d);
    Engine *e = d.host->engine(d.ctx, sid);
    if (!e) return;
    engine_finish(*e, now, code);
    if (code < 0) {
        d.host->release(d.ctx, sid);
        return;
    }
    driver_settle(d, sid, now);
}

uint32_t driver_bound_ms(uint32_t margin_ms, uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms)
{
    // The sum is taken in 64 bits so large values cannot wrap. Example: margin 5000, LAN 3000 and
    // P2P 0xFFFFFFFF (−1 as signed, so skipped) give 8000.
    uint64_t bound = margin_ms;
    for (uint32_t t : {lan_timeout_ms, p2p_timeout_ms})
        if ((int32_t)t > 0) bound += t;
    return bound > 0xFFFFFFFEu ? 0xFFFFFFFEu : (uint32_t)bound;
}

void driver_uid(char out[21], const char *uid)
{
    // Exactly 20 bytes are read whatever they hold, a NUL included, so uid must have at least 20
    // readable characters.
    for (int i = 0; i < 20; ++i) out[i] = (char)toupper((unsigned char)uid[i]);
    out[20] = '\0';
}

}  // namespace p2pconn
