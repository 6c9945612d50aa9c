// Searches for devices on the local network over the shared LAN engine:
// this generation's traits (the version-0x11 search and answer forms, its
// records and rules), the engine's window on the library (Env, Ops), the
// blocking searches and the search socket of a device.

#include "zolt_lan_search.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pelk_addr_class.h"
#include "pelk_platform.h"
#include "tconn_manager.h"
#include "zentoa_p2p.h"
#include "zolt_address.h"
#include "zolt_handler.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

// The records are a fixed interface.
static_assert(sizeof(ZoltLanSearchInfo) == 42 && offsetof(ZoltLanSearchInfo, port) == 38, "layout");
// The named record puts its device name at byte 40; a change to either struct that moves a checked
// offset or its size fails the build.
static_assert(sizeof(ZoltLanSearchInfo2) == 174 && offsetof(ZoltLanSearchInfo2, DeviceName) == 40, "layout");
static_assert(sizeof(ZoltSearchDeviceInfo) == 208 && offsetof(ZoltSearchDeviceInfo, port) == 68 &&
                  offsetof(ZoltSearchDeviceInfo, DeviceName) == 70 && offsetof(ZoltSearchDeviceInfo, nNew) == 204,
              "layout");

namespace {

using p2plan::Held;
using p2plan::Peer;
using p2plan::Request;

// ---- traits ----

// The sender's text in IPv4 form: IPv4 or IPv4-mapped only.
bool ipv4Text(const char *host, char *out, size_t size)
{
    // Works on a copy in out, so the caller's host is untouched; true only when the converted text
    // parses as dotted IPv4, so a plain IPv6 sender gives false.
    snprintf(out, size, "%s", host);
    zolt_convert_to_IPv4_addr(out);
    struct in_addr a;
    return inet_pton(AF_INET, out, &a) == 1;
}

// Builds the engine's outgoing search: a nonzero round selects the MSG_LAN_SEARCH3 form carrying
// that round, a zero round the plain MSG_LAN_SEARCH form.
int buildSearch(const p2plan::Lan &, const p2plan::SearchOut &s, uint8_t *buf, size_t size)
{
    zolt2::LanSearch m;
    // strnlen bounds the copy, so a uid with no terminator within ZOLT_UID_LEN copies exactly
    // ZOLT_UID_LEN bytes.
    if (s.uid) memcpy(m.uid, s.uid, strnlen(s.uid, ZOLT_UID_LEN));
    m.version = ZOLT_LIBRARY_VERSION;
    // Without an id the two id words keep the values LanSearch is constructed with.
    if (s.id) {
        m.w0 = s.id->value;
        m.w1 = s.id->value2;
    }
    m.kind = s.flag;
    m.round = s.round;
    return zolt2::EncodeLanSearch(buf, size, s.round ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, m, s.search_flag);
}

// Builds the device's answer to a search from its own uid and name, taken through the Env, in the
// short or long form the engine chose.
int buildAnswer(const p2plan::Lan &l, const Peer &to, const p2plan::AnswerOut &a, uint8_t *buf, size_t size)
{
    p2plan::Own own;
    l.env->own(l.ctx, &own);
    zolt2::LanSearchR m;
    memcpy(m.uid, own.uid, ZOLT_UID_LEN);
    memcpy(m.name, own.name, sizeof m.name - 1);
    if (a.short_form) {
        // The searcher's address as an IPv4 block (0 when it is IPv6).
        m.long_form = false;
        char text[p2plan::kHostMax];
        struct in_addr v4;
        // Both steps must pass; an IPv6 searcher fails ipv4Text and gets seen_ip 0, and s_addr
        // stays in network order as inet_pton gives it.
        m.seen_ip = ipv4Text(to.host, text, sizeof text) && inet_pton(AF_INET, text, &v4) == 1 ? v4.s_addr : 0;
        m.seen_port = to.port_n;
    } else {
        // The long form carries the library version, the engine's result and the request's two id
        // words back to the searcher.
        m.long_form = true;
        m.version = ZOLT_LIBRARY_VERSION;
        m.kind = a.result;
        if (a.id) {
            m.w0 = a.id->value;
            m.w1 = a.id->value2;
        }
    }
    return zolt2::EncodeLanSearchR(buf, size, m);
}

// Results name IPv4 peers in their IPv4 form.
void toIPv4(void *record) { zolt_convert_to_IPv4_addr(static_cast<ZoltSearchDeviceInfo *>(record)->IP); }

// Describes this generation to the shared engine: the record layouts of the three result kinds,
// the fix applied to listed records, the two message builders and the rule set; built once by
// zolt2_LanTraits.
p2plan::Traits secondTraits()
{
    p2plan::Traits t{};
    t.lib_version = ZOLT_LIBRARY_VERSION;
    t.info = p2plan::layoutOf<ZoltLanSearchInfo>();
    t.info2 = p2plan::namedLayoutOf<ZoltLanSearchInfo2>();
    t.listed = p2plan::listedLayoutOf<ZoltSearchDeviceInfo>();
    t.listed_fix = toIPv4;
    t.unnamed = "";
    t.search = buildSearch;
    t.answer = buildAnswer;
    t.rules = p2plan::RULE_UNIQUE_SENDS | p2plan::RULE_INTERVAL_FLOOR | p2plan::RULE_LIST_WHILE_RUNNING |
              p2plan::RULE_KEEP_HEARD | p2plan::RULE_DEVICE_ONLY | p2plan::RULE_OWN_UID_ONLY |
              p2plan::RULE_REPEAT_FIRST_ACCEPT;
    return t;
}

// ---- env ----

// A device-side record of a handle: a session, or a pre-session.
ZoltSessionHead *headOf(int handle, int *pre)
{
    Zolt2Library &lib = zolt2_Lib();
    *pre = -1;
    // Handles at or above ZOLT_LAN_PRE_HANDLE name pre-sessions, e.g. ZOLT_LAN_PRE_HANDLE + 3 is
    // pre-session 3 with *pre set to 3; smaller ones are session ids looked up by zolt_Record,
    // with *pre left at -1.
    if (handle >= ZOLT_LAN_PRE_HANDLE) {
        const int p = handle - ZOLT_LAN_PRE_HANDLE;
        // Null when the pre-session table is not allocated or the index is past ZOLT_PRE_SESSIONS.
        if (!lib.gPreSessionInfo || p >= ZOLT_PRE_SESSIONS) return nullptr;
        *pre = p;
        return &lib.gPreSessionInfo[p];
    }
    ZoltSessionRecord *s = zolt_Record(handle);
    return s ? &s->h : nullptr;
}

// Fills the engine's snapshot of a record; a record in ZOLT_STATE_FREE reads as missing, just like
// an unknown handle.
bool heldOf(int handle, Held *out)
{
    int pre;
    const ZoltSessionHead *h = headOf(handle, &pre);
    if (!h || h->state == ZOLT_STATE_FREE) return false;
    memset(out, 0, sizeof *out);
    out->handle = handle;
    out->state = h->state;
    out->lan_state = h->lan_search_state;
    // An address with no text form leaves an empty host instead of failing the lookup.
    if (!zolt2_AddrText(h->lan_addr, out->lan.host, sizeof out->lan.host, &out->lan.port_n)) out->lan.host[0] = 0;
    out->id = h->random_id;
    return true;
}

void envOwn(void *, p2plan::Own *o)
{
    Zolt2Library &lib = zolt2_Lib();
    memcpy(o->uid, lib.gMyUID, sizeof o->uid);
    // Copies the whole device-name buffer, then terminates at kNameLen so o->name holds at most
    // kNameLen characters.
    memcpy(o->name, lib.gDeviceName, sizeof lib.gDeviceName);
    o->name[p2plan::kNameLen] = '\0';
    o->secure_mode = 0;
}

bool envIsOwn(void *, const char *uid) { return zolt_IsOwnUid(uid); }

// Only a device answers.
bool envDevice(void *) { return zolt2_Lib().gMyUID[0] != '\0'; }

// The engine's random values come from the platform's secure random source.
uint32_t envRandom(void *) { return pelk_platform_SecureRandom32(); }

bool envFind(void *, const ZoltRandomID &id, Held *out)
{
    // Sessions are searched first; only when none matches is the pre-session table tried, and a
    // pre-session is returned under its shifted handle so later engine calls reach it through
    // headOf.
    const int sid = __Search_SessionByClientRandomID(&id, 2);
    if (sid >= 0) return heldOf(sid, out);
    const int pre = __Search_PreSessionByClientRandomID(&id);
    return pre >= 0 && heldOf(ZOLT_LAN_PRE_HANDLE + pre, out);
}

bool envHeld(void *, int handle, Held *out) { return heldOf(handle, out); }

bool envIpv4(void *, const char *host, char out[p2plan::kHostMax]) { return ipv4Text(host, out, p2plan::kHostMax); }

bool envLocal(void *, const Peer &from)
{
    // The sender's text is tested against gLocalNets at the current time.
    return pelk_addr_local_text(zolt2_Lib().gLocalNets, from.host, pelk_platform_NowMs());
}

// Positional: each entry must sit at the place of its member in p2plan::Env, and the null entry is
// a member this library does not supply.
const p2plan::Env kEnv = {envOwn, envIsOwn, envDevice, envRandom, envFind, envHeld, nullptr, envIpv4, envLocal};

// ---- ops ----

void opSend(void *, const Peer *to, uint8_t *msg, int len)
{
    // A given peer gets a unicast; a null peer means a broadcast on the configured search port,
    // put in network order.
    if (to)
        zolt_SendP2P(msg, len, to->host, to->port_n);
    else
        zolt_BroadcastP2P(msg, len, htons(zolt2_Lib().gSearchPort.load()));
}

bool opArm(void *, uint32_t now) { return zolt_LanArm(now); }

// The rounds of a blocking search are its pacing; only the library's stop
// ends one early.
// Waits one round of ms; false when the library stops.
bool opPace(void *, uint32_t ms)
{
    Zolt2Library &lib = zolt2_Lib();
    std::unique_lock<std::mutex> l(lib.gPaceLock);
    // The predicate is true only once the library stopped, so a timed-out wait means a whole round
    // passed and is counted, while a stop is seen at once even if it came before the wait began.
    if (lib.gPaceCv.wait_for(l, std::chrono::milliseconds(ms), [] { return !zolt_Running(); })) return false;
    lib.gPaceRounds.fetch_add(1);
    return true;
}

void opLock(void *, int part, bool on)
{
    Zolt2Library &lib = zolt2_Lib();
    // PART_SEARCH maps to gDeviceSearchTaskLock and every other part to gSendLANSearchTaskLock;
    // the second argument of ozk_mutex_lock is passed as 1 on every lock.
    OzkMutex &m = part == p2plan::PART_SEARCH ? lib.gDeviceSearchTaskLock : lib.gSendLANSearchTaskLock;
    if (on)
        ozk_mutex_lock(&m, 1);
    else
        ozk_mutex_unlock(&m);
}

int opOpen(void *) { return ZOLT_OpenUDP_P2PSocket(); }

// With none free, a local request takes only the place of another local
// one; finding none, the engine answers "no free session".
int opAccept(void *, const Request &r)
{
    // A negative index is passed on as -1, the engine's sign that no place was found.
    const int pre = __Get_Free_PreSession(ZOLT_PRE_LOCAL);
    if (pre < 0) return -1;
    ZoltSessionHead &p = zolt2_Lib().gPreSessionInfo[pre];
    // Role 1 marks this as the device's answered pre-session; opRelease releases only pre-sessions
    // with this role.
    p.role = 1;
    p.lan_search_state = ZOLT_LAN_ANSWERED;
    memcpy(p.uid, r.uid, ZOLT_UID_LEN);
    p.random_id = r.id;
    zolt_netaddr_put_content(r.from.host, r.from.port_n, &p.lan_addr);
    // Returned as an engine handle so the engine's later calls reach this pre-session through
    // headOf.
    return ZOLT_LAN_PRE_HANDLE + pre;
}

// Confirms a connect: an existing session only switches to the LAN send path, while a pre-session
// is moved into a free session and set up as a LAN connection.
void opConnect(void *, int handle, const Request &r)
{
    const Zolt2LanArrival &a = *static_cast<const Zolt2LanArrival *>(r.arrival);
    int pre;
    if (!headOf(handle, &pre)) return;
    if (pre < 0) {
        ZoltSessionRecord *s = zolt_Record(handle);
        // Only a session still connecting becomes connected and calls zolt_WakeListen; one in
        // another state keeps it but still gets the LAN path.
        if (s->h.state == ZOLT_STATE_CONNECTING) {
            s->h.state = ZOLT_STATE_CONNECTED;
            zolt_WakeListen();
        }
        _SetSendPath(ZOLT_PATH_LAN, handle, a.conn, r.from.host, r.from.port_n);
        s->h.lan_search_state = ZOLT_LAN_CONNECTED;
        return;
    }
    const int sid = __Get_Free_Session();
    // With no free session, or an arrival without a header (a data or keep-alive message's check),
    // the pre-session is left as it is.
    if (sid < 0 || !a.h) return;
    zolt_MovePreSession(pre, sid);
    ZoltSessionRecord &s = *zolt_Record(sid);
    s.h.state = ZOLT_STATE_CONNECTED;
    zolt_WakeListen();
    _SetSendPath(ZOLT_PATH_LAN, sid, a.conn, r.from.host, r.from.port_n);
    s.h.lan_search_state = ZOLT_LAN_CONNECTED;
    // Partial delivery is allowed when the confirming packet's header had ZOLT_HF_SENT set.
    s.partial_allowed = (a.h->flags & ZOLT_HF_SENT) != 0;
    s.peer_lib_version = r.version;
    s.peer_header_version = a.h->version;
    s.conn_mode = ZOLT_MODE_LAN;
    s.relay_sid = 0;
    // The channel the confirming packet came on has its expected sequence and receive count reset
    // to zero.
    const uint8_t ch = a.h->channel & (ZOLT_CHANNELS - 1);
    s.expected_seq[ch] = 0;
    s.recv_count[ch] = 0;
}

void opReanswer(void *, int handle)
{
    // Only pre-sessions get the repeated-answer task; session handles are ignored.
    if (handle >= ZOLT_LAN_PRE_HANDLE) AddLanSearchPrecheckRTask(handle - ZOLT_LAN_PRE_HANDLE);
}

void opSetLan(void *, int handle, int lan_state)
{
    int pre;
    if (ZoltSessionHead *h = headOf(handle, &pre)) h->lan_search_state = lan_state;
}

void opAdmitKnocks(void *, const Request &r) { zolt2_ArrangeLanPeer(r.from.host, r.from.port_n); }

// A pre-session of the device that nobody confirmed goes.
void opRelease(void *, int handle)
{
    // Only a pre-session with role 1, as opAccept sets it, is released; sessions and other
    // pre-sessions stay.
    int pre;
    ZoltSessionHead *h = headOf(handle, &pre);
    if (h && pre >= 0 && h->role == 1) _ReleasePreSession(h);
}

void opRefused(void *, const Request &r)
{
    const Zolt2LanArrival &a = *static_cast<const Zolt2LanArrival *>(r.arrival);
    // Counted in gRxCounters.not_local and logged, with the port shown in host order.
    zolt2_LogDrop(zolt2_Lib().gRxCounters.not_local,
                  "[_ZOLT_Packet_Handler] type[0x%X] from %s:%d is on no network of ours, dropped\n",
                  a.h ? a.h->type : 0, r.from.host, ntohs(r.from.port_n));
}

// Positional like kEnv: each entry must sit at its member's place in p2plan::Ops.
const p2plan::Ops kOps = {opSend,     opLock,   opArm,     opOpen,  opPace,        opAccept, opConnect,
                          opReanswer, opSetLan, opRelease, nullptr, opAdmitKnocks, nullptr,  opRefused};

// ---- blocking searches ----

int prepare(const ZoltWaitingCall &call, void *infos, size_t rec_size, int capacity, int ms)
{
    // Arguments are checked before entering the library; after that the P2P socket is opened and
    // the caller's records zeroed, so slots past the found count read as zero.
    if (!infos || capacity < 1 || ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    memset(infos, 0, rec_size * (size_t)capacity);
    return 0;
}

}  // namespace

const p2plan::Traits &zolt2_LanTraits(void)
{
    // A function-local static is built once, on the first call, with thread-safe initialization,
    // so every wired engine shares one Traits object that stays valid.
    static const p2plan::Traits traits = secondTraits();
    return traits;
}

// The engine gets pointers to the static tables and a null context, and every Env and Ops callback
// here ignores its context argument.
p2plan::Lan zolt2_WiredLan(void) { return p2plan::wired(&zolt2_LanTraits(), &kEnv, &kOps, nullptr); }

int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int count, int ms)
{
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, ms);
    if (r < 0) return r;
    // Answers are kept in IPv4 form as they are filed.
    return p2plan::blocking_search(zolt2_Lib().lan, infos, false, count, ms, 0);
}

int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int count, int ms)
{
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, ms);
    if (r < 0) return r;
    // True selects the named ZoltLanSearchInfo2 records; the last argument is the interval, which
    // only the _Ex form takes from its caller.
    return p2plan::blocking_search(zolt2_Lib().lan, infos, true, count, ms, 0);
}

int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int count, int total_ms, int interval_ms)
{
    // The interval is checked here; total_ms goes through prepare like the ms of the other
    // searches.
    if (interval_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, total_ms);
    if (r < 0) return r;
    return p2plan::blocking_search(zolt2_Lib().lan, infos, true, count, total_ms, interval_ms);
}

int ZOLT_Setup_Device_Search_VirtualPort(unsigned int n)
{
    if (n > 3) return ZOLT_ER_INVALID_ARGUMENT;
    // n 0..3 selects ports 32761..32764, e.g. n 2 gives 32763; the value is read when the search
    // socket opens and at each broadcast.
    zolt2_Lib().gSearchPort = (uint16_t)(32761 + n);
    return 0;
}

int ZOLT_OpenUDP_LANSocket(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        // A quick check under the lock; the socket is made outside it and the check repeated
        // before storing.
        if (lib.gLanConn) return 0;
    }
    TConnManager *m = TConnManager_get();
    int r = -1;
    if (m) {
        TConnection *c = nullptr;
        // A bound UDP connection whose received messages go to P2PConnectionRecvCallback.
        r = LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c);
        if (r == 0) {
            LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
            uint16_t port = htons(lib.gSearchPort.load());
            r = LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr);
            if (r == 0) {
                int size = 1416;
                LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
                ZoltSessionGuard g;
                // Another caller may have stored its socket meanwhile; this one is then destroyed
                // and the call still returns 0.
                if (!lib.gLanConn) {
                    lib.gLanConn = c;
                    c = nullptr;
                }
            }
            if (c) LinuxConnMgr_destroyConnection(m, c);
        }
        // Drops the reference on the manager that TConnManager_get returned.
        TObject_decRef(&m->base);
    }
    // A missing manager or any failed step clears gbDeviceLoggedIn and reports
    // ZOLT_ER_SOCKET_FAILED.
    if (r != 0) {
        lib.gbDeviceLoggedIn = 0;
        return ZOLT_ER_SOCKET_FAILED;
    }
    return 0;
}

uint64_t zolt_LanSearchRounds(void) { return zolt2_Lib().gPaceRounds.load(); }

void zolt_LanSearchWake(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        // Taking and releasing gPaceLock before the notify means a search that checked
        // zolt_Running but has not started waiting gets into its wait first, so the notify reaches
        // it.
        std::lock_guard<std::mutex> l(lib.gPaceLock);
    }  // a search between its look and its wait
    lib.gPaceCv.notify_all();
}

void zolt_LanSearchStop(void)
{
    Zolt2Library &lib = zolt2_Lib();
    // Wakes blocking searches first so their rounds end before the engine is reset.
    zolt_LanSearchWake();
    {
        // A running search answers the count it has; it clears that itself.
        ZoltSessionGuard g;
        p2plan::reset(lib.lan);
        // Disarms the timer task under the same lock it is armed under.
        zolt_LanTaskEnd();
    }
    TConnection *c;
    {
        ZoltSessionGuard g;
        // Detached under the lock and destroyed outside it, so a socket taken here is destroyed by
        // this caller alone.
        c = lib.gLanConn;
        lib.gLanConn = nullptr;
    }
    if (!c) return;
    if (TConnManager *m = TConnManager_get()) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}
