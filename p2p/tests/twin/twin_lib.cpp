// A second library built from the pieces kestrix shares (the task manager,
// the platform layer, the scrambler), the way the second-generation library
// links them. It exports only these test entries.

#include <stdint.h>

#include <atomic>

#include "cms_export.h"
#include "pelk_taskmng.h"
#include "zolt_scramble.h"

namespace {

std::atomic<int> gRuns{0};
PelkTaskEntry *gTask = nullptr;

int countRun(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    gRuns++;
    return 0;
}

}  // namespace

// Starts this library's own manager with one counting task of `period_ms`.
CMS_EXPORT int twin_Start(uint32_t period_ms)
{
    gRuns = 0;
    gTask = pelk_TaskMng_Create(period_ms, 0, 0, countRun, nullptr);
    if (!gTask) return -1;
    return pelk_SockTaskMng_Init();
}

CMS_EXPORT int twin_Runs(void) { return gRuns.load(); }

CMS_EXPORT void twin_Stop(void)
{
    pelk_TaskMng_Delete(gTask);
    gTask = nullptr;
    pelk_SockTaskMng_DeInit();
}

CMS_EXPORT void twin_Scramble(const uint8_t *src, uint8_t *dst, uint16_t length)
{
    TransCodePartial(src, dst, length, length);
}
