// The device's side of the LAN search: the handlers of the searches, the
// re-answer task and the keep-alive's check, over the library's LAN engine.

#include <stdint.h>
#include <string.h>

#include "byte_io.h"
#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_packet_header.h"
#include "zolt_state.h"

namespace {

// Both search message types take this path: the request is parsed, the arrival is attached, and
// the engine decides whether and how to answer. A message that zolt_LanRequestOf turns down never
// reaches the engine.
void handleSearch(const ZoltMessage &m)
{
    p2plan::Lan &l = zolt_ClassicLan();
    p2plan::Request r;
    if (!zolt_LanRequestOf(l, m.h, m.msg, &r)) return;
    // The arrival lives on this stack frame and r.arrival points at it, so the engine and the Ops
    // callbacks that read it (opAccept, opConnect, opAdmitKnocks, opRefused) may use it only
    // during on_search.
    const ZoltLanArrival arrival{m.msg, m.src, m.sock, &m};
    r.from = zolt_LanPeer(m.src);
    r.arrival = &arrival;
    p2plan::on_search(l, pelk_platform_NowMs(), r);
}

// Runs on each tick of a session's re-answer task; arg is the session id packed by zolt_SidArg. If
// the slot is gone or no longer lists this task (freed or reused), the task is ended at once and
// the engine is not called.
int LanSearchPrecheckRTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    const int sid = zolt_ArgSid(arg);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !zolt_SessionOwnsTask(s, task)) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    // The task manager frees the task after its last run: off the list.
    if (expired) SessionTaskDeleteNode(&s->tasks, task, 0);
    // On the expired run the node was already unlinked and the task manager frees the task itself,
    // so the task is ended here only on a non-final run for which the engine returns
    // REANSWER_ENDS.
    if (p2plan::reanswer_run(zolt_ClassicLan(), sid, expired != 0) == p2plan::REANSWER_ENDS && !expired)
        zolt_SessionTaskEnd(sid, task);
    return 0;
}

}  // namespace

// *r is zeroed first, so a short-form request carries no uid, id or flag. A SEARCH3 shorter than
// ZOLT_LAN_SEARCH3_LEN is dropped, but any other type shorter than ZOLT_LAN_SEARCH_LEN is accepted
// as the short form without decoding.
bool zolt_LanRequestOf(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r)
{
    *r = p2plan::Request{};
    if (h.type == MSG_LAN_SEARCH3) {
        // A device answers the broadcasts of its own round (drawn on the first).
        if (h.length < ZOLT_LAN_SEARCH3_LEN) return false;
        // answer_slot is called for every long-enough SEARCH3 before decoding and the round check,
        // so it runs even when the message is dropped later.
        p2plan::answer_slot(l);
    } else if (h.length < ZOLT_LAN_SEARCH_LEN) {
        r->short_form = true;
        return true;
    }
    ZoltLanSearchMsg s;
    if (zolt_DecodeLanSearch(msg + ZOLT_HEADER_SIZE, h.length, h.type, h.extra, s) != 0) return false;
    // Only SEARCH3 carries a broadcast round, and takes_round decides whether this device answers
    // that round.
    if (h.type == MSG_LAN_SEARCH3 && !p2plan::takes_round(l, s.bcast_index)) return false;
    memcpy(r->uid, s.uid, sizeof r->uid);
    r->version = s.version;
    RandomIDValueUpdate(&r->id, 0, s.random_id, s.partial_mac);
    r->flag = s.connect_flag;
    // number comes from bytes 6 and 7 of the raw message, read little-endian, not from the decoded
    // payload.
    r->number = cms::load_le16(msg + 6);
    return true;
}

void Handle_LanSearch(const ZoltMessage &m) { handleSearch(m); }

void Handle_LanSearch3(const ZoltMessage &m) { handleSearch(m); }

// The task repeats every kReanswerPeriodMs for kReanswerLifetimeMs. It is put on the session's
// list as ZOLT_TASK_LAN_SEARCH so that LanSearchPrecheckRTaskCB can tell whether the slot still
// owns it. A failed create is only logged.
void AddLanSearchPrecheckRTask(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    PelkTaskEntry *t = pelk_TaskMng_Create(p2plan::kReanswerPeriodMs, p2plan::kReanswerLifetimeMs, 0,
                                           LanSearchPrecheckRTaskCB, zolt_SidArg(sid));
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddLanSearchPrecheckRTask");
        return;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_LAN_SEARCH, t);
}

void _ZOLT_LAN_Connection_Check(int sid, int sock, const sockaddr_in *src, const ZoltRandomID *id)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // A keep-alive check has no message, so msg and message are null. id is optional: without it,
    // r.id stays value-initialised.
    const ZoltLanArrival arrival{nullptr, src, sock, nullptr};
    p2plan::Request r{};
    r.from = zolt_LanPeer(src);
    r.arrival = &arrival;
    if (id) r.id = *id;
    p2plan::on_peer(zolt_ClassicLan(), sid, r);
}

// The unlink happens only while the slot exists, but the delete runs in every case.
void zolt_SessionTaskEnd(int sid, PelkTaskEntry *task)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) SessionTaskDeleteNode(&s->tasks, task, 0);
    pelk_TaskMng_Delete(task);
}

// Returns null only after ending the task: when the slot is missing, free, or no longer lists this
// task.
ZoltSessionRecord *zolt_TaskSession(int sid, PelkTaskEntry *task)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state == ZOLT_SESSION_FREE || !zolt_SessionOwnsTask(s, task)) {
        zolt_SessionTaskEnd(sid, task);
        return nullptr;
    }
    return s;
}

bool zolt_SessionOwnsTask(ZoltSessionRecord *s, PelkTaskEntry *task) { return SessionTaskHasNode(&s->tasks, task); }
