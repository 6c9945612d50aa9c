// The session table: reserving, finding and releasing records.

#include <stdlib.h>
#include <string.h>

#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_punch_gate.h"
#include "zolt_try_port.h"
#include "zolt_library_state.h"
#include "zolt_reliance.h"
#include "zolt_sessions.h"

namespace {

// Takes the pointer by reference so the caller's slot is cleared in every case, including when no
// manager is returned; a second call on the same slot is then a no-op. The manager reference
// obtained here is dropped after the destroy.
void destroyConnection(TConnection *&c)
{
    if (!c) return;
    TConnManager *m = TConnManager_get();
    if (m) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
    c = nullptr;
}

// A null pointer and a two-word ID of value 0 both count as empty, so searches never match an
// unset ID and pushOut skips forgetting anything for one.
bool idEmpty(const ZoltRandomID *id) { return !id || (id->value == 0 && id->kind == ZOLT_ID_TWO_WORDS); }

}  // namespace

// The generation survives the memset; only _ReleaseSession advances it. Only channel 0 is switched
// on and given a reliable queue, and every byte of caps is set to 1. The state is set last to
// CONNECTING, which is what reserves the record.
void InitSessionInfo(ZoltSessionRecord *s)
{
    uint32_t generation = s->generation;
    memset(s, 0, sizeof *s);
    s->generation = generation;
    s->channel_on[0] = 1;
    ZOLT_Reliable_NewReliance(&s->reliance[0]);
    s->send_path = ZOLT_PATH_NONE;
    s->server_index = ZOLT_SERVER_INDEX_NONE;
    memset(s->capability.caps, 1, sizeof s->capability.caps);
    s->h.state = ZOLT_STATE_CONNECTING;
}

// The scan and the reservation happen under one lock, and InitSessionInfo leaves the record
// non-free. Two callers can therefore never get the same index. Example: records 0 and 1 in use
// and 2 free gives 2.
int __Get_Free_Session(void)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        if (lib.gSessionInfo[i].h.state != ZOLT_STATE_FREE) continue;
        InitSessionInfo(&lib.gSessionInfo[i]);
        return i;
    }
    return -1;
}

namespace {

// A pre-session pushed out for a newer client: its tasks end, and what was
// arranged for its client goes too, so that client's later knocks find no
// record and are not expected. The caller holds gSessionLock, the task
// manager's lock, so this runs between two of its walks.
void pushOut(ZoltSessionHead &p)
{
    // The ID is copied before the release because _ReleasePreSession zeroes the head, random_id
    // included.
    const ZoltRandomID id = p.random_id;
    _ReleasePreSession(&p);
    // With an empty ID nothing was arranged for a client, so there is no try-port node or
    // arrangement to forget.
    if (idEmpty(&id)) return;
    ReleaseTryPortNode(&id);
    zolt2_ForgetArrangement(id);
}

}  // namespace

int __Get_Free_PreSession(ZoltPreSessionTaker taker)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    if (!lib.gPreSessionInfo) return -1;
    // The first free one; with none free, the one that has waited longest.
    // A server announces clients for anyone who asks, so clients that never
    // come must not keep the table from the ones that do. Anyone on the
    // local network may ask too, so a local request pushes out only what
    // local requests took: it cannot push out what a server announced.
    const bool local = taker == ZOLT_PRE_LOCAL;
    // A free slot wins at once through the break, even one that comes after busy ones. Otherwise
    // pick holds the smallest take stamp seen among the slots the taker may push out.
    int pick = -1;
    for (int i = 0; i < ZOLT_PRE_SESSIONS; ++i) {
        if (lib.gPreSessionInfo[i].state == ZOLT_STATE_FREE) {
            pick = i;
            break;
        }
        // The local filter comes after the free check, so a local request still gets any free
        // slot.
        if (local && !lib.gPreSessionLocal[i]) continue;
        // Stamps come from an increasing counter, so a smaller stamp means taken longer ago.
        // Example: busy slots stamped 5, 3 and 9 with an announced taker gives slot 1. A local
        // taker whose busy slots were all announced leaves pick at -1.
        if (pick < 0 || lib.gPreSessionTaken[i] < lib.gPreSessionTaken[pick]) pick = i;
    }
    if (pick < 0) return -1;
    ZoltSessionHead &p = lib.gPreSessionInfo[pick];
    // Only a busy slot is pushed out; a free one has no tasks or client to end.
    if (p.state != ZOLT_STATE_FREE) pushOut(p);
    memset(&p, 0, sizeof p);
    p.pre_session = 1;
    p.state = ZOLT_STATE_CONNECTING;
    // The take stamp and the local mark are kept beside the head, since the memset above clears
    // only the head.
    lib.gPreSessionTaken[pick] = ++lib.gPreSessionTakes;
    lib.gPreSessionLocal[pick] = local;
    return pick;
}

void zolt_MovePreSession(int pre, int sid)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !lib.gPreSessionInfo || pre < 0 || pre >= ZOLT_PRE_SESSIONS) return;
    ZoltSessionHead &p = lib.gPreSessionInfo[pre];
    // Recycling tasks are dropped from the pre-session before the copy, so only its other tasks
    // carry over into the session.
    SessionTaskCleanNodesWithType(&p.tasks, ZOLT_TASK_RECYCLE);
    SessionTaskCleanAllNodes(&s->h.tasks);  // a free record holds none; be sure
    s->h = p;                               // the remaining tasks move with the head
    s->h.pre_session = 0;
    // The pre-session is zeroed after the copy so its task nodes are listed under the session's
    // head alone. zolt_HeadOfTask will then report them as a session (*pre false).
    memset(&p, 0, sizeof p);
}

void _ReleasePreSession(ZoltSessionHead *p)
{
    if (!p) return;
    ZoltSessionGuard g;
    // The tasks are cleaned before the memset; zeroing first would lose the list without ending
    // its tasks.
    SessionTaskCleanAllNodes(&p->tasks);
    memset(p, 0, sizeof *p);
}

// Pre-sessions are searched first. *pre is written only on a match and stays unchanged when null
// is returned.
ZoltSessionHead *zolt_HeadOfTask(PelkTaskEntry *task, bool *pre)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int i = 0; lib.gPreSessionInfo && i < ZOLT_PRE_SESSIONS; ++i) {
        if (SessionTaskHasNode(&lib.gPreSessionInfo[i].tasks, task)) {
            *pre = true;
            return &lib.gPreSessionInfo[i];
        }
    }
    for (int sid = 0; sid < lib.gSessionCount; ++sid) {
        if (SessionTaskHasNode(&lib.gSessionInfo[sid].h.tasks, task)) {
            *pre = false;
            return &lib.gSessionInfo[sid].h;
        }
    }
    return nullptr;
}

void zolt_FreeReadList(ZoltReadList *l)
{
    for (ZoltReadNode *n = l->first; n;) {
        // The next pointer is saved before free, because n must not be read after it is freed.
        ZoltReadNode *next = n->next;
        free(n);
        n = next;
    }
    l->first = l->last = nullptr;
}

void _ReleaseSession(ZoltSessionRecord *s)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!s) return;
    ZoltSessionGuard g;
    // The record is marked as releasing and its readers are woken before their buffers are freed.
    // When s lies outside the table, sid is -1, and per the header that wakes every reader.
    s->releasing = 1;
    int sid = FindSID_BySessionInfo(s);
    lib.gReadWakes.wake(sid);
    for (ZoltReadList &l : s->read) zolt_FreeReadList(&l);
    zolt_ReleaseTryPort(s);
    p2pconn::driver_release(lib.connect.driver, sid);
    for (TConnection *&c : s->tcp_master) destroyConnection(c);
    for (TConnection *&c : s->detect_conn) destroyConnection(c);
    for (ZoltSessionServer &e : s->servers) destroyConnection(e.tcp);
    for (ZoltReliance *&r : s->reliance) {
        ZOLT_Reliable_DestroyReliance(r);
        r = nullptr;
    }
    // The tasks end before the memset, so none of them can outlive the record's contents.
    SessionTaskCleanAllNodes(&s->h.tasks);
    // The generation moves on by one, so the next occupant of this slot differs from the one
    // released. Unlike InitSessionInfo, no reliable queue is made and caps stay zero here; reuse
    // goes through InitSessionInfo, which sets them.
    uint32_t generation = s->generation + 1;
    memset(s, 0, sizeof *s);
    s->generation = generation;
    s->channel_on[0] = 1;
    s->send_path = ZOLT_PATH_NONE;
    s->server_index = ZOLT_SERVER_INDEX_NONE;
}

int FindSID_BySessionInfo(const ZoltSessionRecord *s)
{
    Zolt2Library &lib = zolt2_Lib();
    // Any pointer outside [gSessionInfo, gSessionInfo + gSessionCount) gives -1, as does an absent
    // table. Example: gSessionInfo + 3 gives 3.
    if (!s || !lib.gSessionInfo || s < lib.gSessionInfo || s >= lib.gSessionInfo + lib.gSessionCount) return -1;
    return (int)(s - lib.gSessionInfo);
}

int __Search_SessionByClientRandomID(const ZoltRandomID *id, int kind)
{
    Zolt2Library &lib = zolt2_Lib();
    if (idEmpty(id)) return -1;
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        // Example: kind 2 matches a record in any state other than FREE, so a session the peer
        // closed still matches.
        bool state_ok = kind == 0   ? s.h.state == ZOLT_STATE_CONNECTING
                        : kind == 1 ? s.h.state == ZOLT_STATE_CONNECTED
                                    : s.h.state != ZOLT_STATE_FREE;
        if (state_ok && RandomIDCompare(&s.h.random_id, id)) return i;
    }
    return -1;
}

int __Search_PreSessionByClientRandomID(const ZoltRandomID *id)
{
    Zolt2Library &lib = zolt2_Lib();
    if (idEmpty(id)) return -1;
    ZoltSessionGuard g;
    for (int i = 0; lib.gPreSessionInfo && i < ZOLT_PRE_SESSIONS; ++i) {
        const ZoltSessionHead &p = lib.gPreSessionInfo[i];
        if (p.state != ZOLT_STATE_FREE && RandomIDCompare(&p.random_id, id)) return i;
    }
    return -1;
}

namespace {

int searchByUid(const char *uid, uint8_t state)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!uid) return -1;
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        // UIDs compare over at most 20 bytes and stop at a NUL, so a 20-byte UID without a
        // terminator still compares.
        if (s.h.state == state && strncmp(s.h.uid, uid, 20) == 0) return i;
    }
    return -1;
}

}  // namespace

int __Search_SessionByUID(const char *uid) { return searchByUid(uid, ZOLT_STATE_CONNECTED); }
int __Search_OnConnectSessionByUID(const char *uid) { return searchByUid(uid, ZOLT_STATE_CONNECTING); }

int __Search_Session(const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltNetAddr want;
    // A host that zolt_netaddr_put_content cannot parse gives -1 before the lock is taken.
    if (!host || zolt_netaddr_put_content(host, port_n, &want) != 0) return -1;
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        // Only connected sessions that already have a send path match. Check_Addr_TheSame answers
        // 0 for the same address.
        if (s.h.state == ZOLT_STATE_CONNECTED && s.send_path != ZOLT_PATH_NONE &&
            Check_Addr_TheSame(&s.send_addr, &want) == 0)
            return i;
    }
    return -1;
}

int zolt_SearchRelaySession(uint16_t relay_sid, const char *host, uint16_t port_n, bool connected_only)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltNetAddr want;
    if (!host || zolt_netaddr_put_content(host, port_n, &want) != 0) return -1;
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.h.state == ZOLT_STATE_FREE || (connected_only && s.h.state != ZOLT_STATE_CONNECTED)) continue;
        if (s.relay_sid != relay_sid) continue;
        // The TCP relay address is compared only on a TCP-relay path; every other path, including
        // none, uses the UDP relay address.
        const ZoltNetAddr &relay = s.send_path == ZOLT_PATH_TCP_RELAY ? s.tcp_relay_addr : s.udp_relay_addr;
        if (Check_Addr_TheSame(&relay, &want) == 0) return i;
    }
    return -1;
}

// Answers 1 when no record is free, including for an empty table.
int __IsExceedSession(void)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i)
        if (lib.gSessionInfo[i].h.state == ZOLT_STATE_FREE) return 0;
    return 1;
}

int __GetNotYetReturnConnectedSession(void)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionGuard g;
    for (int i = 0; i < lib.gSessionCount; ++i) {
        ZoltSessionRecord &s = lib.gSessionInfo[i];
        // Only device-side sessions (role 1) in a state at or above CONNECTED count. The flag is
        // set under the lock, so each session is handed out once.
        if (s.h.state >= ZOLT_STATE_CONNECTED && s.h.role == 1 && !s.result_returned) {
            s.result_returned = 1;
            return i;
        }
    }
    return -1;
}

int ZOLT_Check_Session_Status(int sid)
{
    // The running check comes before the lock, and an invalid sid answers -14 rather than failing.
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    switch (s->h.state) {
    case ZOLT_STATE_CONNECTED: return 0;
    case ZOLT_STATE_REMOTE_CLOSED: return ZOLT_ER_SESSION_CLOSE_BY_REMOTE;
    case ZOLT_STATE_TIMED_OUT: return ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT;
    default: return ZOLT_ER_SESSION_ID_INVALID;
    }
}

void zolt_NotifySessionEnd(int sid, int code)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    // The callbacks run while the session lock is held: first the status callback, then each
    // channel's receive callback with null data and the code, and then the waiting readers are
    // woken.
    if (s->status_cb) s->status_cb(sid, code);
    for (int ch = 0; ch < ZOLT_CHANNELS; ++ch)
        if (s->recv_cb[ch]) s->recv_cb[ch](sid, (unsigned char)ch, nullptr, 0, code);
    zolt2_Lib().gReadWakes.wake(sid);
}

void __RemoteSiteClose_Session(int sid)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    // Only a connected session moves to REMOTE_CLOSED, so a repeated close notifies once. The
    // expected sequence numbers are cleared with it.
    if (!s || s->h.state != ZOLT_STATE_CONNECTED) return;
    s->h.state = ZOLT_STATE_REMOTE_CLOSED;
    memset(s->expected_seq, 0, sizeof s->expected_seq);
    zolt_NotifySessionEnd(sid, ZOLT_ER_SESSION_CLOSE_BY_REMOTE);
}
