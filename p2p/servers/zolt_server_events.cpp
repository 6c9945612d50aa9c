#include "zolt_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pelk_platform.h"

namespace {

std::mutex gLock;
std::condition_variable gCv;
uint64_t gGen = 0;

}  // namespace

void zolt_ServerEventPulse(void)
{
    {
        std::lock_guard<std::mutex> g(gLock);
        ++gGen;
    }
    gCv.notify_all();
}

uint64_t zolt_ServerEventGen(void)
{
    std::lock_guard<std::mutex> g(gLock);
    return gGen;
}

void zolt_ServerEventWait(uint64_t seen, uint32_t ms)
{
    std::unique_lock<std::mutex> g(gLock);
    gCv.wait_for(g, std::chrono::milliseconds(ms), [seen] { return gGen != seen; });
}

bool zolt_ServerEventWaitUntil(uint32_t deadline_ms, const std::function<bool()> &done)
{
    for (;;) {
        uint64_t seen = zolt_ServerEventGen();  // taken before looking, so no pulse is missed
        if (done()) return true;
        uint32_t now = pelk_platform_NowMs();
        if ((int32_t)(deadline_ms - now) <= 0) return false;
        zolt_ServerEventWait(seen, deadline_ms - now);
    }
}
