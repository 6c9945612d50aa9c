// The second generation's side of the connect engine: message builders over
// the version-0x11 codecs, the periods of its connect tasks and the codes
// its callers see. The builders read the library only through the engine's
// environment (and the hello serial).

#include "zolt_connect_traits.h"

#include <arpa/inet.h>
#include <string.h>

#include "zentoa_p2p.h"
#include "zolt_connect_codec.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"

namespace {

p2pconn::Config config(const p2pconn::Engine &e)
{
    // The environment is asked afresh on each call; fields it does not set stay zero.
    p2pconn::Config c{};
    e.env->config(e.ctx, &c);
    return c;
}

// Peers at kPeerNew or above get the long forms, which carry the random ID.
bool newForms(const p2pconn::Engine &e) { return e.peer_msg_level >= p2pconn::kPeerNew; }

// One TCP port per master slot, in slot order.
const uint16_t kTcpPorts[p2pconn::kMasters] = {21047, 8080, 80, 443, 8000, 80, 443, 0, 0, 0, 0, 0};

int buildQuery(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt2::EncodeQueryDevice5(buf, size, e.uid, 0);
}

int buildHello(const p2pconn::Engine &, uint8_t *buf, size_t size) { return zolt_BuildHello1(buf, size, 0, 0); }

int buildPrecheck(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt2::EncodeUidRequest(buf, size, MSG_P2P_PRECHECK1, ZOLT_ROUTE_CLIENT, e.uid);
}

// The request's length depends on both the peer's message level and the server's protocol version.
int buildP2PRequest(const p2pconn::Engine &e, uint8_t server_version, uint8_t *buf, size_t size)
{
    zolt2::P2PRequest r;
    memcpy(r.uid, e.uid, 20);
    r.length = zolt2::P2PRequestLength(e.peer_msg_level, server_version);
    const p2pconn::Config cfg = config(e);
    sockaddr_in local[4] = {};
    // Local addresses come from the environment only when the LAN timeout is non-zero and at least
    // one address is reported; slots the environment leaves unfilled stay zero from the
    // initializer.
    if (cfg.lan_timeout != 0 && e.env->local(e.ctx, local) > 0)
        for (int k = 0; k < 4; ++k) {
            r.local_ip[k] = local[k].sin_addr.s_addr;
            r.local_port[k] = local[k].sin_port;
        }
    r.w0 = e.id.value;
    r.w1 = e.id.value2;
    r.nat = (uint32_t)cfg.own_nat;
    sockaddr_in wan[8] = {};
    // The environment fills both the WAN addresses and their flags.
    e.env->wan(e.ctx, wan, r.wan_flags);
    for (int k = 0; k < 8; ++k) {
        r.wan_ip[k] = wan[k].sin_addr.s_addr;
        r.wan_port[k] = wan[k].sin_port;
    }
    return zolt2::EncodeP2PRequest(buf, size, r);
}

int buildRelayRequest(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt2::EncodeRlyRequest(buf, size, e.uid, newForms(e), e.id.value, e.id.value2);
}

int buildInfoRequest(const p2pconn::Engine &e, uint8_t chosen, uint8_t *buf, size_t size)
{
    zolt2::RlySessionInfoRequest r;
    memcpy(r.uid, e.uid, 20);
    r.long_form = newForms(e);
    r.w0 = e.id.value;
    r.w1 = e.id.value2;
    r.flag = chosen ? 1 : 0;
    r.nat = (uint32_t)config(e).own_nat;
    return zolt2::EncodeRlySessionInfoRequest(buf, size, r);
}

int buildInfoAnswer(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt2::EncodeRlySessionInfoR(buf, size, ZOLT_ROUTE_CLIENT, e.relay_session_id, e.uid, e.id.value,
                                        e.id.value2);
}

int buildKnock(const p2pconn::Engine &e, uint16_t type, uint32_t rid, uint32_t pmac, bool long_form, uint16_t word,
               uint8_t *buf, size_t size)
{
    zolt2::Knock k;
    memcpy(k.uid, e.uid, 20);
    k.w0 = rid;
    k.w1 = pmac;
    k.long_form = long_form;
    // A knock names the peer's message level in its last header byte.
    const uint8_t mark = type == MSG_P2P_KNOCK ? e.peer_msg_level : 0;
    return zolt2::EncodeKnock(buf, size, type, k, word, false, mark);
}

int buildOpening(const p2pconn::Engine &e, uint32_t rid, uint16_t, uint8_t *buf, size_t size)
{
    // A filler is a short-form knock that carries only rid; the word argument is not used.
    zolt2::Knock f;
    memcpy(f.uid, e.uid, 20);
    f.w0 = rid;
    f.long_form = false;
    return zolt2::EncodeKnock(buf, size, MSG_P2P_PUNCH_FILLER, f, 0, false, 0);
}

int buildPunchTo(const p2pconn::Engine &e, const sockaddr_in &target, uint8_t *buf, size_t size)
{
    zolt2::PunchTo p;
    memcpy(p.uid, e.uid, 20);
    p.ip_n = target.sin_addr.s_addr;
    p.port_n = target.sin_port;
    return zolt2::EncodePunchTo(buf, size, p);
}

int code(const p2pconn::Engine &e, p2pconn::Outcome o)
{
    switch (o) {
    case p2pconn::OUT_NOT_INITIALIZED: return ZOLT_ER_NOT_INITIALIZED;
    case p2pconn::OUT_STOPPED: return ZOLT_ER_CONNECT_STOPPED;
    case p2pconn::OUT_DEVICE_REFUSED:
        // A refusal maps by the peer's protocol: busy from version 7 on, not listening below that.
        return e.peer_protocol_version >= 7 ? ZOLT_ER_DEVICE_BUSY : ZOLT_ER_DEVICE_NOT_LISTENING;
    case p2pconn::OUT_MULTI_LOGIN: return ZOLT_ER_DEVICE_MULTI_LOGIN;
    case p2pconn::OUT_NO_RELAY: return ZOLT_ER_DEVICE_NO_RELAY;
    case p2pconn::OUT_PRECHECK_FAILED: return ZOLT_ER_DEVICE_OFFLINE;
    case p2pconn::OUT_HELLO_FAILED: return ZOLT_ER_NO_HELLO_ANSWER;
    case p2pconn::OUT_NETWORK_UNREACHABLE: return ZOLT_ER_NETWORK_UNREACHABLE;
    case p2pconn::OUT_NO_DEVICE_INFO: return ZOLT_ER_SERVER_NO_ANSWER;
    case p2pconn::OUT_SERVER_UNREACHABLE: return ZOLT_ER_SERVER_UNREACHABLE;
    case p2pconn::OUT_NOT_LOGGED_IN: return ZOLT_ER_NO_SERVER_HAS_DEVICE;
    case p2pconn::OUT_TCP_MASTER_FAILED: return ZOLT_ER_TCP_MASTER_FAILED;
    case p2pconn::OUT_NO_TCP_SUPPORT: return ZOLT_ER_CONNECT_REFUSED;
    case p2pconn::OUT_BOUND: return ZOLT_ER_TIMEOUT;
    case p2pconn::OUT_MASTERS_UNRESOLVED: return ZOLT_ER_MASTER_UNRESOLVED;
    case p2pconn::OUT_DEVICE_SLEEPING: return ZOLT_ER_DEVICE_SLEEPING;
    case p2pconn::OUT_ALL_FAILED:
    // Any outcome not listed maps to the all-routes-failed code.
    default: return ZOLT_ER_ALL_ROUTES_FAILED;
    }
}

p2pconn::Traits make()
{
    // Starts from the base traits, so fields not overridden here keep the base values.
    p2pconn::Traits t = p2pconn::traits_base();
    t.lib_version = ZOLT_LIBRARY_VERSION;
    t.masters = p2pconn::kMasters;
    t.master_tcp_ports = kTcpPorts;
    t.query = buildQuery;
    t.hello = buildHello;
    t.precheck = buildPrecheck;
    t.p2p_request = buildP2PRequest;
    t.relay_request = buildRelayRequest;
    t.session_info_request = buildInfoRequest;
    t.session_info_answer = buildInfoAnswer;
    t.knock = buildKnock;
    t.opening = buildOpening;
    t.punch_to = buildPunchTo;
    t.code = code;
    t.follow_confirmation = true;
    // Its knock senders take the peer's level (the long form from 10), and
    // a local connect is reported as a punched one.
    t.short_knocks_below_new = true;
    t.lan_report_mode = p2pconn::kModeP2P;
    return t;
}

}  // namespace

const p2pconn::Traits &zolt2_ConnectTraits(void)
{
    // A function-local static, so the traits are built once on the first call and shared by later
    // calls.
    static const p2pconn::Traits traits = make();
    return traits;
}
