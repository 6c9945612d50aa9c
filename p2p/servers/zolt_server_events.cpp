/*
 * Lets threads wait for any server event through a generation counter kept under gLock with a
 * condition variable. A pulse bumps the counter and wakes every waiter, and a waiter records the
 * counter and sleeps until it changes or its time runs out.
 */
#include "zolt_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pelk_platform.h"
#include "zolt_state.h"

void zolt_ServerEventPulse(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    {
        std::lock_guard<std::mutex> g(lib.gLock);
        ++lib.gGen;
    }
    lib.gCv.notify_all();
}

uint64_t zolt_ServerEventGen(void)
{
    std::lock_guard<std::mutex> g(zolt_ClassicLib().gLock);
    return zolt_ClassicLib().gGen;
}

void zolt_ServerEventWait(uint64_t seen, uint32_t ms)
{
    std::unique_lock<std::mutex> g(zolt_ClassicLib().gLock);
    zolt_ClassicLib().gCv.wait_for(g, std::chrono::milliseconds(ms), [seen] { return zolt_ClassicLib().gGen != seen; });
}

bool zolt_ServerEventWaitUntil(uint32_t deadline_ms, const std::function<bool()> &done)
{
    for (;;) {
        uint64_t seen = zolt_ServerEventGen();  // taken before looking, so no pulse is missed
        if (done()) return true;
        uint32_t now = pelk_platform_NowMs();
        // A signed difference keeps the test right across the millisecond clock's wrap, e.g.
        // deadline 5 and now 0xFFFFFFF0 gives 21 ms left.
        if ((int32_t)(deadline_ms - now) <= 0) return false;
        zolt_ServerEventWait(seen, deadline_ms - now);
    }
}
