// The recycling task of a record a device made ready for an announced
// client: it ends once the record is connected; at the end of its lifetime
// a record still waiting on the device side is given back.

#include "zolt_session_recycle.h"

#include "pelk_taskmng.h"
#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_sessions.h"

namespace {

// Runs under gSessionLock (the task manager's lock). The task finds its
// record by its own node, so a record that went since is never touched.
int recycleCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    bool pre = false;
    ZoltSessionHead *h = zolt_HeadOfTask(task, &pre);
    if (!h) return 0;
    if (h->state == ZOLT_STATE_CONNECTED) {
        SessionTaskDeleteNode(&h->tasks, task, 1);
        return 0;
    }
    if (!expired) return 0;
    SessionTaskDeleteNode(&h->tasks, task, 1);
    if (h->state != ZOLT_STATE_CONNECTING || h->role != 1) return 0;
    if (pre) {
        _ReleasePreSession(h);
        return 0;
    }
    for (int sid = 0; sid < lib.gSessionCount; ++sid)
        if (&lib.gSessionInfo[sid].h == h) _ReleaseSession(&lib.gSessionInfo[sid]);
    return 0;
}

}  // namespace

int creatingDeviceSessionRecycling(int index, int pre_session)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    ZoltSessionHead *h = nullptr;
    if (pre_session) {
        if (lib.gPreSessionInfo && index >= 0 && index < ZOLT_PRE_SESSIONS) h = &lib.gPreSessionInfo[index];
    } else if (ZoltSessionRecord *s = zolt_Record(index)) {
        h = &s->h;
    }
    if (!h) return ZOLT_ER_RESOURCE_FAILED;
    PelkTaskEntry *t = pelk_TaskMng_Create(ZOLT_RECYCLE_PERIOD_MS, ZOLT_RECYCLE_LIFETIME_MS, 0, recycleCB, nullptr);
    if (!t) return ZOLT_ER_RESOURCE_FAILED;
    if (SessionTaskAddNode(&h->tasks, ZOLT_TASK_RECYCLE, t) != 0) {
        pelk_TaskMng_Delete(t);
        return ZOLT_ER_RESOURCE_FAILED;
    }
    return 0;
}
