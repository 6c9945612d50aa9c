#ifndef P2P_CONNECT_DRIVER_H
#define P2P_CONNECT_DRIVER_H

// What runs the connect engine in a library, written once for both
// generations: the settle (the engine of a record run to now and its next
// run armed at its deadline), the inputs the handlers hand it, the stops,
// the library's end, a record that goes, the finish of an outcome taken,
// and the blocking connect's wait for its outcome with its wake-up.
//
// A library brings its Host (its lock, its session table, the task-manager
// entry that runs a record's engine at a deadline) and keeps its Traits,
// Env and Ops and its exported entry points. The driver has no clock of
// its own for the engine: every call that runs it takes `now`; only the
// wait, a thread wait, bounds itself on the steady clock.
//
// Locks: the calls take the Host's lock themselves (it is recursive, so a
// caller may hold it already), except driver_wait, which must be called
// without it. The engine's Ops run under it.

#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "connect_engine.h"
#include "wake_board.h"

namespace p2pconn {

struct Host {
    // The one lock that guards the records and their engines (recursive).
    void (*lock)(void *ctx);
    void (*unlock)(void *ctx);
    // Records in the table now (0 without a table).
    int (*records)(void *ctx);
    // The engine of record `sid` when one is wired there, else null.
    Engine *(*engine)(void *ctx, int sid);
    // The record takes only a stop of its own, not the process-wide one.
    bool (*own_stop)(void *ctx, int sid);
    // The engine of `sid` runs again at `due` (kNoDeadline: no more runs):
    // the library's entry calls driver_settle then.
    void (*arm)(void *ctx, int sid, uint32_t due);
    // A failed connect's record goes back to the table.
    void (*release)(void *ctx, int sid);
    // The library runs: a wait answers as soon as it does not.
    bool (*running)(void *ctx);
    // The library's record of `sid` that holds its engine (null: none).
    void *(*record)(void *ctx, int sid);
    // What the library's engines run with (their Ops' context: the sid).
    const Traits &(*traits)(void);
    const Env *env;
    const Ops *ops;
};

struct Driver {
    Driver(const Host *h, void *c, bool need_start) : host(h), ctx(c), inputs_need_start(need_start) {}
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    const Host *host;
    void *ctx;
    // Inputs go to started engines only (the library's handlers take what
    // arrives for a record without a running connect).
    const bool inputs_need_start;
    // Engine calls running on the thread that holds the lock, and the
    // events that came inside one (run once the call is over).
    int depth = 0;
    std::vector<std::pair<int, std::function<void(Engine &, uint32_t)>>> pending;
    // Blocking connects wait here, by record.
    p2pengine::WakeBoard outcomes;
};

// The Host's lock for a scope.
class DriverLock {
public:
    explicit DriverLock(Driver &d) : d_(d) { d_.host->lock(d_.ctx); }
    ~DriverLock() { d_.host->unlock(d_.ctx); }
    DriverLock(const DriverLock &) = delete;
    DriverLock &operator=(const DriverLock &) = delete;

private:
    Driver &d_;
};

// The engine of `sid` that takes inputs (null: none does).
Engine *driver_engine(Driver &d, int sid);

// Runs the engine of `sid` to `now` and arms its next run.
void driver_settle(Driver &d, int sid, uint32_t now);

// Hands an input to the engine of `sid`, then settles it: fn(engine, now).
// False when no engine there takes inputs.
template <class Fn>
bool driver_input(Driver &d, int sid, uint32_t now, Fn fn)
{
    DriverLock g(d);
    Engine *e = driver_engine(d, sid);
    if (!e) return false;
    fn(*e, now);
    driver_settle(d, sid, now);
    return true;
}

// The same with the library's record that holds the engine:
// fn(engine, now, record), `Record` the library's record type.
template <class Record, class Fn>
bool driver_record_input(Driver &d, int sid, uint32_t now, Fn fn)
{
    DriverLock g(d);
    Record *r = static_cast<Record *>(d.host->record(d.ctx, sid));
    if (!r) return false;
    return driver_input(d, sid, now, [&](Engine &e, uint32_t t) { fn(e, t, *r); });
}

// An event that may come inside an engine call on this thread (a
// connection's set-up that ends within the call that starts it): it runs
// as an input at once, or as soon as that call is over.
void driver_post(Driver &d, int sid, uint32_t now, std::function<void(Engine &, uint32_t)> fn);

// Wires `e`, the engine of record `sid`, to the library for a connect of
// `uid` with `id`, not started: it takes the connect's messages from now on.
void driver_wire(Driver &d, int sid, Engine &e, const char *uid, const ZoltRandomID &id, bool parallel,
                 uint32_t bound_ms);

// Starts the wired engine of `sid` (a stop that came before cancels it at
// once) and settles it.
void driver_start(Driver &d, int sid, uint32_t now, bool stopped);

// A stop of every running connect that takes the process-wide stop.
void driver_stop_all(Driver &d, uint32_t now);
// A stop of the connect on `sid` when it takes a stop of its own.
void driver_stop_own(Driver &d, int sid, uint32_t now);
// The library ends: every connect that runs answers (not settled: the
// library's end stops the task manager).
void driver_end_all(Driver &d, uint32_t now);
// The master names are known (or failed): the connects that waited for
// them start their server steps now.
void driver_masters_known(Driver &d, uint32_t now);

// Record `sid` goes: its connect's routes end, its connections close, its
// engine is unwired and a wait on it answers.
void driver_release(Driver &d, int sid);

// The outcome of the connect on `sid` came (the library's Ops::decided).
void driver_decided(Driver &d, int sid);
// Every wait looks again (the library stops).
void driver_wake_all(Driver &d);

// The wait of a blocking connect: its outcome; its record gone (released,
// or holding another connect by now); the library no longer running while
// the connect is still there; or, a hang, nothing past the engine's own
// bound + margin.
enum WaitEnd { WAIT_DECIDED, WAIT_GONE, WAIT_ENDED, WAIT_HUNG };
struct Waited {
    int end;            // WaitEnd
    int code;           // WAIT_DECIDED: the engine's result
    uint32_t bound_ms;  // the engine's bound
};
// Called without the lock; woken by driver_decided, driver_release and
// driver_wake_all.
Waited driver_wait(Driver &d, int sid, uint32_t margin_ms);

// The caller took the outcome `code`: the engine finishes; a failure's
// record goes (Host::release), a success's engine is settled (its routes
// that may still find a better path run on).
void driver_finish(Driver &d, int sid, uint32_t now, int code);

// The whole connect's bound: `margin_ms` for the server steps plus the
// configured LAN and P2P time-outs that are set (above 0 as signed values),
// at most 0xFFFFFFFE. Every route ends by its own lifetime; the bound only
// ends a connect that some route would keep waiting for ever.
uint32_t driver_bound_ms(uint32_t margin_ms, uint32_t lan_timeout_ms, uint32_t p2p_timeout_ms);

// A UID as a connect keeps it: its 20 characters upper-cased.
void driver_uid(char out[21], const char *uid);

}  // namespace p2pconn

#endif
