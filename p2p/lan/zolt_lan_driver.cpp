// The classic library's side of the LAN engine: its traits (message forms
// over the LAN codecs, periods, result records and rules), the engine's
// window on the library (Env, Ops), the one engine record, and the
// task-manager entry that runs the engine's timers at their deadlines.

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "pelk_addr_class.h"
#include "pelk_deadline_task.h"
#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_log_file.h"
#include "zolt_punch.h"
#include "zolt_sock.h"
#include "zolt_state.h"

// The records are a fixed interface.
static_assert(sizeof(ZoltLanSearchInfo) == 42 && offsetof(ZoltLanSearchInfo, port) == 38, "layout");
static_assert(sizeof(ZoltLanSearchInfo2) == 174 && offsetof(ZoltLanSearchInfo2, DeviceName) == 40, "layout");
static_assert(sizeof(ZoltSearchDeviceInfo) == 180 && offsetof(ZoltSearchDeviceInfo, nNew) == 176, "layout");

namespace {

using p2plan::Held;
using p2plan::Peer;
using p2plan::Request;

// Peer keeps its port in network order (zolt_LanPeer copies sin_port as is), so it is copied back
// without htons; sin_addr starts zeroed by the value-initialisation.
sockaddr_in sockaddrOf(const Peer &p)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = p.port_n;
    inet_pton(AF_INET, p.host, &a.sin_addr);
    return a;
}

// ---- traits ----

int buildSearch(const p2plan::Lan &l, const p2plan::SearchOut &s, uint8_t *buf, size_t size)
{
    // The engine's SearchOut is turned into the library's search message. The uid is copied only
    // up to its strnlen within the field, and the encoder's return is passed back as the length or
    // an error.
    ZoltLanSearchMsg m;
    m.search_flag = s.search_flag;
    if (s.uid) memcpy(m.uid, s.uid, strnlen(s.uid, sizeof m.uid));
    m.version = ZOLT_LIB_VERSION;
    if (s.id) {
        m.random_id = s.id->value;
        m.partial_mac = s.id->value2;
    }
    m.connect_flag = s.flag;
    m.bcast_index = s.round;
    // Only searches whose flag is not ZOLT_LAN_FLAG_SEARCH carry the device's secure mode, read
    // through env->own.
    if (s.flag != ZOLT_LAN_FLAG_SEARCH) {
        p2plan::Own own;
        l.env->own(l.ctx, &own);
        m.mode = own.secure_mode;
    }
    return zolt_EncodeLanSearch(buf, size, m);
}

// A short-form answer (for a short-form request) carries only uid, seen address and name, encoded
// at ZOLT_LAN_ANSWER_SHORT_LEN. A full answer adds the version, the id when given and the result,
// plus the secure mode only when the result is ZOLT_LAN_RESULT_ACCEPT.
int buildAnswer(const p2plan::Lan &l, const Peer &to, const p2plan::AnswerOut &a, uint8_t *buf, size_t size)
{
    p2plan::Own own;
    l.env->own(l.ctx, &own);
    ZoltLanAnswerMsg m;
    memcpy(m.uid, own.uid, sizeof m.uid);
    // seen echoes the requester's address as this device received it.
    m.seen = sockaddrOf(to);
    strncpy(m.name, own.name, sizeof m.name - 1);
    if (a.short_form) return zolt_EncodeLanAnswer(buf, size, m, ZOLT_LAN_ANSWER_SHORT_LEN, 0);
    m.version = ZOLT_LIB_VERSION;
    if (a.id) {
        m.random_id = a.id->value;
        m.partial_mac = a.id->value2;
    }
    m.result = a.result;
    if (a.result == ZOLT_LAN_RESULT_ACCEPT) m.mode = own.secure_mode;
    return zolt_EncodeLanAnswer(buf, size, m, ZOLT_LAN_ANSWER_LEN, 0);
}

// Gathers the library's record layouts, the two message builders and the engine rules into one
// Traits value, which zolt_ClassicLanTraits builds once.
p2plan::Traits classicTraits()
{
    p2plan::Traits t{};
    t.lib_version = ZOLT_LIB_VERSION;
    t.info = p2plan::layoutOf<ZoltLanSearchInfo>();
    t.info2 = p2plan::namedLayoutOf<ZoltLanSearchInfo2>();
    t.listed = p2plan::listedLayoutOf<ZoltSearchDeviceInfo>();
    t.unnamed = " ";
    t.search = buildSearch;
    t.answer = buildAnswer;
    t.rules = p2plan::RULE_SEARCH_ANSWER_ID | p2plan::RULE_KEEP_CONNECTED | p2plan::RULE_DROP_STALE_REPEATS;
    return t;
}

// ---- env ----

void envOwn(void *, p2plan::Own *o)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    memcpy(o->uid, lib.gMyUID, sizeof o->uid);
    memcpy(o->name, lib.gDeviceName, sizeof lib.gDeviceName);
    // The whole of gDeviceName is copied, then the terminator at kNameLen bounds the name even if
    // the source has none.
    o->name[p2plan::kNameLen] = '\0';
    o->secure_mode = lib.gMySecureMode;
}

bool envIsOwn(void *, const char *uid)
{
    // An empty own uid never matches, so no incoming uid counts as own until one is set. The
    // compare covers 20 raw bytes, not a string.
    return zolt_ClassicLib().gMyUID[0] != '\0' && memcmp(uid, zolt_ClassicLib().gMyUID, 20) == 0;
}

bool envDevice(void *) { return zolt_ClassicLib().gbDeviceRole != 0; }

uint32_t envRandom(void *) { return pelk_platform_SecureRandom32(); }

bool heldOf(int sid, Held *out)
{
    const ZoltSessionRecord *s = zolt_SessionAt(sid);
    // Only live device-role sessions (role 1, as opAccept sets) are reported, with the session id
    // as handle.
    if (!s || s->state == ZOLT_SESSION_FREE || s->role != 1) return false;
    out->handle = sid;
    out->state = s->state;
    out->lan_state = s->connect.lan_state;
    out->lan = zolt_LanPeer(&s->path_addr[ZOLT_PATH_LAN]);
    out->id = s->random_id;
    return true;
}

// The device session of a local connect, by its full identity.
bool envFind(void *, const ZoltRandomID &id, Held *out)
{
    // A linear scan over gSessionNum slots in which the first live device session with an equal id
    // wins; heldOf rechecks the slot.
    for (int i = 0; i < zolt_ClassicLib().gSessionNum; ++i) {
        const ZoltSessionRecord &s = zolt_ClassicLib().gSessionInfo[i];
        if (s.state != ZOLT_SESSION_FREE && s.role == 1 && RandomIDCompare(&s.random_id, &id)) return heldOf(i, out);
    }
    return false;
}

bool envHeld(void *, int sid, Held *out) { return heldOf(sid, out); }

bool envConnectSearching(void *, const ZoltRandomID &id) { return zolt_LanConnectSearching(id); }

bool envLocal(void *, const Peer &from)
{
    return pelk_addr_local_text(zolt_ClassicLib().gLocalNets, from.host, pelk_platform_NowMs());
}

// Positional aggregate: the order must match p2plan::Env's members, and the eighth entry is left
// null.
const p2plan::Env kEnv = {envOwn,  envIsOwn, envDevice, envRandom, envFind, envHeld, envConnectSearching,
                          nullptr, envLocal};

// ---- ops ----

void opSend(void *, const Peer *to, uint8_t *msg, int len)
{
    // A null destination means a netmask broadcast to gDeviceSearchPort; otherwise the message is
    // unicast. Both go over the one P2P socket.
    const int sock = zolt_ClassicLib().gP2PSocket.load();
    if (!to) {
        Broadcast_Message_By_Netmask(sock, msg, len, zolt_ClassicLib().gDeviceSearchPort.load());
        return;
    }
    sockaddr_in a = sockaddrOf(*to);
    zolt_SendMessage(sock, msg, len, &a, 0, 0);
}

void opLock(void *, int part, bool on)
{
    // Every part other than PART_SEARCH maps to gLanSearchTaskLock.
    pthread_mutex_t &m =
        part == p2plan::PART_SEARCH ? zolt_ClassicLib().gDeviceSearchLock : zolt_ClassicLib().gLanSearchTaskLock;
    if (on)
        pthread_mutex_lock(&m);
    else
        pthread_mutex_unlock(&m);
}

// Declared here so that kOps can list it; it is defined after zolt_ClassicLanTaskRun.
bool opArm(void *, uint32_t now);

int opOpen(void *) { return ZOLT_OpenUDP_P2PSocket(); }

bool opPace(void *, uint32_t ms)
{
    // Blocks the calling thread for ms milliseconds and always reports true.
    usleep((useconds_t)ms * 1000);
    return true;
}

// Takes a free slot and fills it as a LAN device session from the raw search bytes: byte 14 is the
// channel, 2 the protocol version, bit 1 of byte 3 partial_allowed (0x02 gives 1, 0x01 gives 0),
// and 6 the security mode. It reads a.msg, so it needs a search arrival. It returns -1 when no
// slot is free.
int opAccept(void *, const Request &r)
{
    const ZoltLanArrival &a = *static_cast<const ZoltLanArrival *>(r.arrival);
    const int sid = __Get_Free_Session();
    if (sid < 0) return -1;
    ZoltSessionRecord &s = zolt_ClassicLib().gSessionInfo[sid];
    s.connect.start_ms = pelk_platform_NowMs();
    s.mode = ZOLT_MODE_LAN;
    s.relay_session_id = 0;
    memcpy(s.uid, r.uid, 20);
    // The uid fills bytes 0 to 19, and byte 20 terminates it.
    s.uid[20] = '\0';
    const uint8_t ch = a.msg[14];
    // Counters are reset only for a channel number below ZOLT_CHANNELS; any other byte leaves them
    // untouched.
    if (ch < ZOLT_CHANNELS) s.sent_count[ch] = s.recv_count[ch] = 0;
    s.peer_protocol_version = a.msg[2];
    s.role = 1;
    s.partial_allowed = (a.msg[3] >> 1) & 1;
    s.peer_version = r.version;
    RandomIDValueUpdate(&s.random_id, 0, r.id.value, r.id.value2);
    s.path_addr[ZOLT_PATH_LAN] = *a.src;
    s.connect.lan_state = ZOLT_LAN_ACCEPTED;
    s.peer_security_mode = a.msg[6];
    s.security_recorded = 1;
    return sid;
}

void opConnect(void *, int sid, const Request &r)
{
    const ZoltLanArrival &a = *static_cast<const ZoltLanArrival *>(r.arrival);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    // A reserved slot is promoted to connected; any other state is kept as it is.
    if (s->state == ZOLT_SESSION_RESERVED) s->state = ZOLT_SESSION_CONNECTED;
    _SetSendPath(ZOLT_PATH_LAN, sid, a.sock, a.src);
    s->connect.lan_state = ZOLT_LAN_CONNECTED;
}

void opReanswer(void *, int sid) { AddLanSearchPrecheckRTask(sid); }

void opSetLan(void *, int sid, int lan_state)
{
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) s->connect.lan_state = lan_state;
}

void opRelease(void *, int sid)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    // The session's tasks are cleaned before the slot is released.
    SessionTaskCleanAllNodes(&s->tasks);
    _ReleaseSession(s);
}

void opRequestWord(void *, uint16_t word) { zolt_ClassicLib().gbClientRequestSecureSession = word; }

void opAdmitKnocks(void *, const Request &r)
{
    zolt_ClassicArrangeLanPeer(static_cast<const ZoltLanArrival *>(r.arrival)->src);
}

void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

void opRefused(void *, const Request &r)
{
    zolt_DropFrom(*static_cast<const ZoltLanArrival *>(r.arrival)->message, "is on no network of ours");
}

// Positional, like kEnv: the order must match p2plan::Ops.
const p2plan::Ops kOps = {opSend,     opLock,   opArm,     opOpen,        opPace,        opAccept, opConnect,
                          opReanswer, opSetLan, opRelease, opRequestWord, opAdmitKnocks, opLog,    opRefused};

// ---- the task that runs the engine's timers (under gSessionLock) ----

}  // namespace

// Runs under gSessionLock. Only while gLanTask still owns this task does it advance the engine and
// re-arm for the deadline update returns; a run of a replaced task does nothing.
int zolt_ClassicLanTaskRun(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    if (lib.gLanTask.Owns(task)) lib.gLanTask.Arm(p2plan::update(zolt_ClassicLan(), pelk_platform_NowMs()));
    return 0;
}

namespace {

// The task is made and deleted under the session lock, taken before the
// engine's locks as the task's own runs take them.
bool opArm(void *, uint32_t now)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // Arms gLanTask for the engine's next deadline from now and returns Arm's result.
    return zolt_ClassicLib().gLanTask.Arm(p2plan::deadline(zolt_ClassicLan(), now));
}

}  // namespace

const p2plan::Traits &zolt_ClassicLanTraits(void)
{
    // A function-local static, built on the first call; C++11 makes that initialisation
    // thread-safe.
    static const p2plan::Traits traits = classicTraits();
    return traits;
}

p2plan::Lan &zolt_ClassicLan(void) { return zolt_ClassicLib().lan; }

// The context is nullptr, which is why every Env and Ops callback ignores its void* argument.
void zolt_ClassicLanWire(p2plan::Lan &lan) { lan = p2plan::wired(&zolt_ClassicLanTraits(), &kEnv, &kOps, nullptr); }

p2plan::Peer zolt_LanPeer(const sockaddr_in *a)
{
    p2plan::Peer p{};
    // A null address yields a zeroed Peer. Otherwise the host becomes dotted text and the port
    // stays in network order.
    if (!a) return p;
    inet_ntop(AF_INET, &a->sin_addr, p.host, sizeof p.host);
    p.port_n = a->sin_port;
    return p;
}

void zolt_LanSearchReset(void)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // The engine is reset before gLanTask forgets its task, both under gSessionLock like the
    // task's own runs.
    p2plan::reset(zolt_ClassicLan());
    zolt_ClassicLib().gLanTask.Forget();  // the task manager dropped it
}
