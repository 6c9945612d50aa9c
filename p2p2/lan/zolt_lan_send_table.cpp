// The task that runs the LAN engine's timers (the delayed-send table and
// the device search's rounds), the queuing of ready-made searches, and the
// device's repeated answer to a client that asked to connect.

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "pelk_deadline_task.h"
#include "pelk_platform.h"
#include "zolt_address.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

// A record's head starts it (the engine's handle of a session is found from it).
static_assert(offsetof(ZoltSessionRecord, h) == 0, "head first");

namespace {

int lanTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    if (lib.gLanTask.Owns(task)) lib.gLanTask.Arm(p2plan::update(lib.lan, pelk_platform_NowMs()));
    return 0;
}

int LanSearchPrecheckRTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int expired)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    bool pre = false;
    ZoltSessionHead *h = zolt_HeadOfTask(task, &pre);
    if (!h) return 0;  // its record was released
    // The engine's handle of the record: a session's id, or the pre-session's.
    const int handle = pre ? ZOLT_LAN_PRE_HANDLE + (int)(h - lib.gPreSessionInfo)
                           : (int)(reinterpret_cast<ZoltSessionRecord *>(h) - lib.gSessionInfo);
    // The task manager frees the task after its last run: off the list.
    if (expired) SessionTaskDeleteNode(&h->tasks, task, 0);
    if (p2plan::reanswer_run(lib.lan, handle, expired != 0) == p2plan::REANSWER_ENDS && !expired)
        SessionTaskDeleteNode(&h->tasks, task, 1);
    return 0;
}

}  // namespace

void zolt2_WireLanTask(Zolt2Library &lib) { lib.gLanTask = PelkDeadlineTask(lanTaskCB); }

// The task is made and deleted under gSessionLock, taken before the engine's
// locks as the task's own runs take them.
bool zolt_LanArm(uint32_t now)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    return lib.gLanTask.Arm(p2plan::deadline(lib.lan, now));
}

void zolt_LanTaskEnd(void)
{
    ZoltSessionGuard g;
    zolt2_Lib().gLanTask.Arm(PelkDeadlineTask::kNone);
}

// A ready-made connect search: queued as the request it carries.
void AddSendLANSearch(const uint8_t *msg, int length, const char *host, uint16_t port_n, int rounds)
{
    if (!msg || length < ZOLT_HEADER_SIZE || length > p2plan::kMaxMessage) return;
    ZoltPacketHeader h;
    zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h);
    zolt2::LanSearch m;
    if ((h.type != MSG_LAN_SEARCH && h.type != MSG_LAN_SEARCH3) ||
        zolt2::DecodeLanSearch(msg + ZOLT_HEADER_SIZE, (size_t)length - ZOLT_HEADER_SIZE, h.type, m) != 0 ||
        m.short_form)
        return;
    p2plan::Send s{};
    memcpy(s.uid, m.uid, sizeof s.uid);
    s.has_id = 1;
    s.id = zolt_TwoWordId(m.w0, m.w1);
    s.flag = m.kind;
    s.round = m.round;
    if (host && host[0]) {
        s.has_to = 1;
        snprintf(s.to.host, sizeof s.to.host, "%s", host);
        s.to.port_n = port_n;
    }
    p2plan::sends_add(zolt2_Lib().lan, pelk_platform_NowMs(), s, rounds);
}

void AddLanSearchPrecheckRTask(int pre_session)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    if (!lib.gPreSessionInfo || pre_session < 0 || pre_session >= ZOLT_PRE_SESSIONS) return;
    PelkTaskEntry *task = pelk_TaskMng_Create(p2plan::kReanswerPeriodMs, p2plan::kReanswerLifetimeMs, 0,
                                              LanSearchPrecheckRTaskCB, nullptr);
    if (task && SessionTaskAddNode(&lib.gPreSessionInfo[pre_session].tasks, ZOLT_TASK_LAN_SEARCH, task) != 0)
        pelk_TaskMng_Delete(task);
}
