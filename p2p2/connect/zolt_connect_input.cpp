// What the packet handler hands a client's connect: the messages of a
// connect, decoded and given to the engine of the record they name.

#include <string.h>

#include "zolt_connect_driver.h"
#include "zolt_connect_codec.h"
#include "zolt_handler.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_punch_gate.h"
#include "zolt_punch_target.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// A client record whose engine runs: by the message's random ID (connecting
// or connected) or, for the short forms, the connecting record of the UID.
int clientById(uint32_t w0, uint32_t w1)
{
    const ZoltRandomID id = zolt_TwoWordId(w0, w1);
    // The second lookup runs only when the first finds nothing, so a record found under argument 0
    // wins over one found under argument 1.
    int sid = __Search_SessionByClientRandomID(&id, 0);
    if (sid < 0) sid = __Search_SessionByClientRandomID(&id, 1);
    const ZoltSessionRecord *s = zolt_Record(sid);
    // A null record, a non-client role, an engine without ops or an engine not yet started all
    // give -1, which every caller here treats as no connect to deliver to.
    return s && s->h.role == 0 && s->connect.ops && s->connect.started ? sid : -1;
}

// Same acceptance test as clientById, applied to the one record the UID search returns.
int clientByUid(const char *uid)
{
    const int sid = __Search_OnConnectSessionByUID(uid);
    const ZoltSessionRecord *s = zolt_Record(sid);
    return s && s->h.role == 0 && s->connect.ops && s->connect.started ? sid : -1;
}

// Answers of servers count only from the servers of the device's list (or
// over a connection the connect itself opened); the masters' from masters.
bool fromDeviceServer(int sid, const ZoltRx &rx)
{
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return false;
    // An arrival over a stream connection the engine itself holds is accepted before the list
    // check, so a connection the connect opened needs no list entry.
    if (rx.transport && p2pconn::engine_holds(s->connect, zolt_ConnHandle(rx.conn))) return true;
    // The list is found by the connect's UID, not by the sender, so a server listed for another
    // device does not pass.
    return zolt_FromListedServer(_SearchServerListIndex(s->connect.uid), rx, true);
}

bool fromMaster(int sid, const ZoltRx &rx)
{
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return false;
    // Same shortcut for the engine's own connections; otherwise only the master addresses pass.
    if (rx.transport && p2pconn::engine_holds(s->connect, zolt_ConnHandle(rx.conn))) return true;
    return zolt_IsMasterAddress(rx.host, rx.port);
}

// A hello answer: from any listed server.
bool fromAnyServer(const ZoltRx &rx) { return zolt_ServerListPort(rx.host) == rx.port; }

// Carries the arrival together with the sockaddr that the arrival's src is set to point at.
struct In {
    const ZoltRx &rx;
    sockaddr_in src;
    p2pconn::Arrival a;
};

In arrivalOf(const ZoltRx &rx)
{
    // Both src and the arrival start zeroed, so fields not copied below are zero.
    In in{rx, {}, {}};
    zolt_SockaddrOf(rx.host, rx.port, &in.src);
    in.a.src = &in.src;
    in.a.sock = zolt_ConnHandle(rx.conn);
    in.a.stream = rx.transport;
    in.a.version = rx.h.version;
    in.a.flags = rx.h.flags;
    in.a.number = rx.h.number;
    // Direction goes in the low byte and flag_byte in the high byte: direction 0x01 with flag_byte
    // 0x02 gives 0x0201.
    in.a.flag_word = (uint16_t)(rx.h.direction | rx.h.flag_byte << 8);
    in.a.channel = rx.h.channel;
    return in;
}

template <class Fn>
bool give(int sid, const ZoltRx &rx, Fn fn)
{
    // A negative sid is refused before any arrival is built, so callers may pass an unchecked
    // lookup result.
    if (sid < 0) return false;
    In in = arrivalOf(rx);
    return p2pconn::driver_record_input<ZoltSessionRecord>(zolt2_Lib().connect.driver, sid, pelk_platform_NowMs(),
                                                           [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                               // The slot state is read inside the callback, so it
                                                               // is the record's state when the driver delivers,
                                                               // not when the message was decoded.
                                                               in.a.slot_state = s.h.state;
                                                               fn(e, now, in.a);
                                                           });
}

bool punchTo(const ZoltRx &rx)
{
    p2pconn::PunchTarget t;
    if (zolt2_PunchTargetOf(rx.p, rx.len, t) != 0) return false;
    // Form 1 names the record by UID; any other form names it by random ID and partial MAC.
    const int sid = t.form == 1 ? clientByUid(t.uid) : clientById(t.random_id, t.partial_mac);
    if (sid < 0) return false;
    // The target's UID is replaced with the record's own connect UID before the engine sees it.
    t.uid = zolt_Record(sid)->connect.uid;
    // A punch from a sender that is not the device's server is still reported as taken but never
    // reaches the engine.
    if (!fromDeviceServer(sid, rx)) return true;
    return give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        p2pconn::engine_on_punch(e, now, a, t);
    });
}

bool knock(const ZoltRx &rx)
{
    zolt2::Knock k;
    if (zolt2::DecodeKnock(rx.p, rx.len, k) != 0) return false;
    // There is no sender check here; a missing record leaves sid at -1, and give then returns
    // false.
    const int sid = k.long_form ? clientById(k.w0, k.w1) : clientByUid(k.uid);
    const p2pconn::KnockIn in{k.uid, k.w0, k.w1, k.long_form};
    // The type is copied out before the callback so the lambda branches on the header of this
    // message.
    const uint16_t type = rx.h.type;
    return give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        // Only the three knock types reach this function, so the last branch handles
        // MSG_P2P_KNOCK_RR.
        if (type == MSG_P2P_KNOCK)
            p2pconn::engine_on_knock(e, now, a, in);
        else if (type == MSG_P2P_KNOCK_R)
            p2pconn::engine_on_knock_answer(e, now, a, in);
        else
            p2pconn::engine_on_knock_confirm(e, now, a, in);
    });
}

bool relayAnswer(const ZoltRx &rx)
{
    zolt2::RlyRequestR r;
    if (zolt2::DecodeRlyRequestR(rx.p, rx.len, r) != 0) return false;
    const int sid = r.has_id ? clientById(r.w0, r.w1) : clientByUid(r.uid);
    // Unlike punchTo, a missing record is not refused here: it falls through to give, which
    // returns false for it.
    if (sid >= 0 && !fromDeviceServer(sid, rx)) return true;
    return give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        p2pconn::engine_on_relay_result(e, now, a, r.result, r.has_id);
    });
}

bool sessionInfo(const ZoltRx &rx)
{
    zolt2::RlySessionInfo info;
    if (zolt2::DecodeRlySessionInfo(rx.p, rx.len, false, info) != 0) return false;
    const int sid = info.long_form ? clientById(info.w0, info.w1) : clientByUid(info.uid);
    if (sid < 0) return false;
    if (!fromDeviceServer(sid, rx)) return true;
    p2pconn::SessionInfoIn in{};
    in.long_form = info.long_form;
    in.uid = info.uid;
    in.relay_sid = info.relay_sid;
    // The address at offset 40 is used when the message has one; otherwise the one at offset 24 is
    // used.
    in.device = zolt_SockaddrOfNetAddr(info.has40 ? info.at40 : info.at24);
    in.device_version = info.addr_word;
    in.device_protocol = info.version;
    in.has_nat = info.has_nat;
    in.device_nat = info.nat;
    return give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        p2pconn::engine_on_session_info(e, now, a, in);
    });
}

void lanRoute(const zolt2::LanSearchR &m, p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a)
{
    // Long answers give the peer's kind and version; short answers give only the address the
    // device saw, as ip and port.
    if (m.long_form)
        p2pconn::engine_on_lan_answer(e, now, a, m.kind, m.version);
    else
        p2pconn::engine_on_lan_short_answer(e, now, a, zolt_SockaddrV4(m.seen_ip, m.seen_port));
}

// A client record that no connect runs on (one set up by hand) takes the
// answer on the engine's LAN route all the same: its engine is wired for
// this one input over the record's own LAN state, strategy and first-answer
// flag, which take back what the route made of them, and let go again.
void lanAnswerWithoutConnect(const ZoltRx &rx, const zolt2::LanSearchR &m)
{
    int sid;
    if (m.long_form) {
        const ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);
        // This lookup uses argument 2, unlike the 0 and 1 used for running connects.
        sid = __Search_SessionByClientRandomID(&id, 2);
    } else {
        sid = __Search_OnConnectSessionByUID(m.uid);
    }
    ZoltSessionRecord *s = zolt_Record(sid);
    // Only client records whose connect has not started are handled here; running connects were
    // already offered the message through give.
    if (!s || s->h.role != 0 || s->connect.started) return;
    // A long-form answer must also carry the record's UID, compared over ZOLT_UID_LEN characters.
    if (m.long_form && strncmp(s->h.uid, m.uid, ZOLT_UID_LEN) != 0) return;
    // The second argument is true for every strategy except STRATEGY_SEQUENTIAL.
    zolt_ConnectWire(sid, s->strategy != STRATEGY_SEQUENTIAL, 0);
    p2pconn::Engine &e = s->connect;
    // The engine is loaded from the record before the route runs, because the route reads and
    // changes these engine fields.
    e.lan_state = s->h.lan_search_state;
    e.strategy = s->strategy;
    e.bFlagOnConnect = s->first_answer;
    In in = arrivalOf(rx);
    in.a.slot_state = s->h.state;
    const uint8_t was = s->h.state;
    lanRoute(m, e, pelk_platform_NowMs(), in.a);
    s->h.lan_search_state = e.lan_state;
    // first_answer becomes 2 only when this answer moved the record from connecting to connected.
    if (was == ZOLT_STATE_CONNECTING && s->h.state == ZOLT_STATE_CONNECTED) s->first_answer = 2;
    if (e.device_refused) {
        // A refusal is filed as connect_failed for header versions above 6 and as
        // device_not_listening for versions up to 6.
        if (rx.h.version > 6)
            s->connect_failed = 1;
        else
            s->device_not_listening = 1;
    }
    // Clearing ops unwires the engine again, so clientById and clientByUid keep rejecting this
    // record afterwards.
    e.ops = nullptr;
}

// The message is the connect's in any case.
bool lanAnswer(const ZoltRx &rx)
{
    zolt2::LanSearchR m;
    // An answer that fails to decode is still reported as taken, so nothing else handles it.
    if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return true;
    const int sid = m.long_form ? clientById(m.w0, m.w1) : clientByUid(m.uid);
    // The fallback runs whenever give returns false, which includes the case where no running
    // connect was found.
    if (!give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) { lanRoute(m, e, now, a); }))
        lanAnswerWithoutConnect(rx, m);
    return true;
}

// Server answers: the handler has merged what they carry first.
void queryAnswer(const ZoltRx &rx)
{
    zolt2::QueryDevice5R q;
    if (zolt2::DecodeQueryDevice5R(rx.p, rx.len, q) != 0) return;
    // The device and list indices are looked up before the sender check and are passed to the
    // engine as found.
    const int dev = __Search_DeviceInfo(q.uid);
    const int list = _SearchServerListIndex(q.uid);
    const int sid = clientByUid(q.uid);
    // Only an answer from a master, or from a connection the engine holds, reaches the engine.
    if (sid < 0 || !fromMaster(sid, rx)) return;
    give(sid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        p2pconn::engine_on_query_answer(e, now, a, dev, list);
    });
}

void helloAnswer(const ZoltRx &rx)
{
    Zolt2Library &lib = zolt2_Lib();
    // gSessionInfo is tested on every pass; with no table, the loop does not run.
    for (int sid = 0; lib.gSessionInfo && sid < lib.gSessionCount; ++sid) {
        const ZoltSessionRecord &s = lib.gSessionInfo[sid];
        if (s.h.role != 0 || !s.connect.ops || !s.connect.started) continue;
        // A hello answer is not tied to one UID: each running client connect whose check passes
        // receives it, from a master or from any listed server.
        if (!fromMaster(sid, rx) && !fromAnyServer(rx)) continue;
        p2pconn::driver_record_input<ZoltSessionRecord>(
            lib.connect.driver, sid, pelk_platform_NowMs(),
            [](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_hello_answer(e, now); });
    }
}

// A server answer naming a connect's UID.
template <class Fn>
void fromServer(const char *uid, const ZoltRx &rx, Fn fn)
{
    const int sid = clientByUid(uid);
    // The answer is dropped unless it names a running connect and comes from one of that device's
    // servers.
    if (sid >= 0 && fromDeviceServer(sid, rx)) give(sid, rx, fn);
}

void byUid(const ZoltRx &rx)
{
    // Holds the decoded UID for the two branches that decode only a UID.
    char uid[20];
    if (rx.h.type == MSG_P2P_PRECHECK1_R) {
        zolt2::PrecheckR m;
        if (zolt2::DecodePrecheckR(rx.p, rx.len, m) != 0) return;
        fromServer(m.uid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
            p2pconn::engine_on_precheck_answer(e, now, a, m.nat, m.version);
        });
        return;
    }
    if (rx.h.type == MSG_P2P_PRECHECK_RESULT) {
        int32_t result;
        // Only result -6 is passed on, as a multi-login; any other result, and any decode failure,
        // is dropped.
        if (zolt2::DecodeUidResult(rx.p, rx.len, uid, &result) != 0 || result != -6) return;
        // This path has no sender check, unlike the other answers in this function.
        give(clientByUid(uid), rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &) {
            p2pconn::engine_on_multi_login(e, now);
        });
        return;
    }
    if (zolt2::DecodeUid(rx.p, rx.len, uid) != 0) return;
    // A sleep word is on the server entries already: the checks that
    // follow the input read it.
    fromServer(uid, rx, [&](p2pconn::Engine &e, uint32_t now, const p2pconn::Arrival &a) {
        // MSG_DEVICE_SLEEP also reaches this lambda and matches neither branch, so the engine
        // receives it without a handler call.
        if (rx.h.type == MSG_DEVICE_NOT_LOGIN)
            p2pconn::engine_on_not_logged_in(e, now, a);
        else if (rx.h.type == MSG_NO_TCP_SUPPORT)
            p2pconn::engine_on_no_tcp_support(e, now);
    });
}

}  // namespace

// Returns true when the connect has taken the message; types not listed here give false.
bool zolt_ConnectTakes(ZoltRx &rx)
{
    switch (rx.h.type) {
    case MSG_P2P_PUNCH_TO: return punchTo(rx);
    case MSG_P2P_KNOCK:
    case MSG_P2P_KNOCK_R:
    case MSG_P2P_KNOCK_RR: return knock(rx);
    case MSG_RLY_REQUEST_R: return relayAnswer(rx);
    case MSG_RLY_SESSION_INFO: return sessionInfo(rx);
    case MSG_LAN_SEARCH_R: return lanAnswer(rx);
    default: return false;
    }
}

// Runs for server answers after the handler's own processing and returns nothing, so the handler's
// result does not depend on it.
void zolt_ConnectAfter(ZoltRx &rx)
{
    switch (rx.h.type) {
    case MSG_QUERY_DEVICE5_R: queryAnswer(rx); break;
    case MSG_HELLO1_R: helloAnswer(rx); break;
    case MSG_P2P_PRECHECK1_R:
    case MSG_P2P_PRECHECK_RESULT:
    case MSG_DEVICE_NOT_LOGIN:
    case MSG_DEVICE_SLEEP:
    case MSG_NO_TCP_SUPPORT: byUid(rx); break;
    default: break;
    }
}
