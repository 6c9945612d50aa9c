// The classic generation of the connect: its message forms (the wire
// codecs), numbers and result codes. The builders read what they need of
// the library through the engine's environment only.

#include <string.h>

#include "kestrix.h"
#include "zolt_connect.h"
#include "zolt_lan.h"
#include "zolt_network.h"
#include "zolt_punch_msg.h"
#include "zolt_relay_msg.h"
#include "zolt_server_msg.h"
#include "zolt_state.h"

namespace {

// Fills a zero-initialised Config through the engine's environment. Each builder calls it again,
// so every message is built from the configuration as it stands at that moment.
p2pconn::Config config(const p2pconn::Engine &e)
{
    p2pconn::Config c{};
    e.env->config(e.ctx, &c);
    return c;
}

// One TCP port per master, in the same order as the master addresses; ports 80 and 443 are each
// used by two masters.
const uint16_t kTcpPorts[p2pconn::kMasters] = {21047, 8080, 80, 443, 8000, 80, 443};

int buildQuery(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    ZoltQueryMsg q;
    memcpy(q.uid, e.uid, 20);
    return zolt_EncodeQuery(buf, size, q);
}

int buildHello(const p2pconn::Engine &, uint8_t *buf, size_t size)
{
    return zolt_EncodeBare(buf, size, MSG_HELLO1, ZOLT_DIR_HELLO);
}

int buildPrecheck(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt_EncodeUid(buf, size, MSG_P2P_PRECHECK1, ZOLT_DIR_CLIENT, e.uid);
}

// The caller supplies the version, and it only matters for newer peers.
int buildP2PRequest(const p2pconn::Engine &e, uint8_t version, uint8_t *buf, size_t size)
{
    ZoltP2PRequestMsg r;
    memcpy(r.uid, e.uid, 20);
    // A peer below kPeerNew always gets the short form, whatever the version. For a newer peer,
    // version 11 or above gives the long form and versions up to 10 give the mid form; for
    // example, 10 gives mid and 11 gives long.
    r.form = e.peer_msg_level < p2pconn::kPeerNew ? ZOLT_P2P_REQUEST_SHORT
             : version > 10                       ? ZOLT_P2P_REQUEST_LONG
                                                  : ZOLT_P2P_REQUEST_MID;
    const p2pconn::Config cfg = config(e);
    sockaddr_in local[4] = {};
    // Local addresses are copied only when the environment reports at least one and the LAN
    // time-out is non-zero. With LAN disabled, the host's local addresses are left out of the
    // request.
    if (e.env->local(e.ctx, local) > 0 && cfg.lan_timeout != 0) memcpy(r.local, local, sizeof r.local);
    // The engine's ID pair travels as random ID (value) and partial MAC (value2), the same in
    // every request builder here.
    r.random_id = e.id.value;
    r.partial_mac = e.id.value2;
    r.nat = (uint32_t)cfg.own_nat;
    e.env->wan(e.ctx, r.wan, r.wan_params);
    return zolt_EncodeP2PRequest(buf, size, r);
}

int buildRelayRequest(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    ZoltRelayRequestMsg r;
    memcpy(r.uid, e.uid, 20);
    r.long_form = e.peer_msg_level >= p2pconn::kPeerNew;
    r.random_id = e.id.value;
    r.partial_mac = e.id.value2;
    // The relay request always asks for a 60000 ms lifetime, whatever the configured time-outs.
    r.timeout = 60000;
    return zolt_EncodeRelayRequest(buf, size, r, config(e).secure_mode);
}

int buildInfoRequest(const p2pconn::Engine &e, uint8_t chosen, uint8_t *buf, size_t size)
{
    ZoltSessionInfoRequestMsg r;
    memcpy(r.uid, e.uid, 20);
    r.long_form = e.peer_msg_level >= p2pconn::kPeerNew;
    r.random_id = e.id.value;
    r.partial_mac = e.id.value2;
    const p2pconn::Config cfg = config(e);
    // `chosen` is passed through unchanged from the engine; this builder does not interpret it.
    r.chosen = chosen;
    r.version = e.traits->lib_version;
    r.nat = (uint32_t)cfg.own_nat;
    return zolt_EncodeSessionInfoRequest(buf, size, r, cfg.secure_mode);
}

int buildInfoAnswer(const p2pconn::Engine &e, uint8_t *buf, size_t size)
{
    return zolt_EncodeSessionInfoAnswer(buf, size, e.uid, e.id.value, e.id.value2, e.relay_session_id,
                                        config(e).secure_mode, false);
}

// The random ID and partial MAC come from the caller rather than from e.id, so one builder can
// knock with either pair.
int buildKnock(const p2pconn::Engine &e, uint16_t type, uint32_t rid, uint32_t pmac, bool long_form, uint16_t word,
               uint8_t *buf, size_t size)
{
    ZoltKnockMsg k;
    memcpy(k.uid, e.uid, 20);
    k.random_id = rid;
    k.partial_mac = pmac;
    k.long_form = long_form;
    return zolt_EncodeKnock(buf, size, type, k, word, 0, 0);
}

int buildOpening(const p2pconn::Engine &e, uint32_t rid, uint16_t word, uint8_t *buf, size_t size)
{
    return zolt_EncodeOpening(buf, size, e.uid, rid, word, 0);
}

int buildPunchTo(const p2pconn::Engine &e, const sockaddr_in &target, uint8_t *buf, size_t size)
{
    ZoltPunchMsg p;
    memcpy(p.uid, e.uid, 20);
    // The punch this builder sends is always form 1 and carries only the UID and the target.
    p.form = 1;
    p.target = target;
    return zolt_EncodePunch(buf, size, p);
}

// Maps engine outcomes to classic result codes. A refusal is reported with the newer code only for
// peer protocol versions above 6. All-failed, the overall bound and any outcome not listed fall
// back to ZOLT_ER_CONNECT_FAILED.
int classicCode(const p2pconn::Engine &e, p2pconn::Outcome o)
{
    switch (o) {
    case p2pconn::OUT_NOT_INITIALIZED: return ZOLT_ER_NOT_INITIALIZED;
    case p2pconn::OUT_STOPPED: return ZOLT_ER_CONNECT_STOPPED;
    case p2pconn::OUT_DEVICE_REFUSED:
        return e.peer_protocol_version > 6 ? ZOLT_ER_DEVICE_NOT_LISTENING_NEW : ZOLT_ER_DEVICE_NOT_LISTENING;
    case p2pconn::OUT_MULTI_LOGIN: return ZOLT_ER_DEVICE_MULTI_LOGIN;
    case p2pconn::OUT_NO_RELAY: return ZOLT_ER_DEVICE_NO_RELAY;
    case p2pconn::OUT_PRECHECK_FAILED: return ZOLT_ER_TCP_PRECHECK_FAILED;
    case p2pconn::OUT_HELLO_FAILED: return ZOLT_ER_SERVER_CHECK_FAILED;
    case p2pconn::OUT_NETWORK_UNREACHABLE: return ZOLT_ER_NETWORK_UNREACHABLE;
    case p2pconn::OUT_NO_DEVICE_INFO: return ZOLT_ER_DEVICE_INFO_UNAVAILABLE;
    case p2pconn::OUT_SERVER_UNREACHABLE: return ZOLT_ER_SERVER_UNREACHABLE;
    case p2pconn::OUT_NOT_LOGGED_IN: return ZOLT_ER_DEVICE_NOT_LOGGED_IN;
    case p2pconn::OUT_TCP_MASTER_FAILED: return ZOLT_ER_TCP_MASTER_FAILED;
    case p2pconn::OUT_NO_TCP_SUPPORT: return ZOLT_ER_NO_TCP_SUPPORT;
    case p2pconn::OUT_ALL_FAILED:
    case p2pconn::OUT_BOUND:
    default: return ZOLT_ER_CONNECT_FAILED;
    }
}

p2pconn::Traits classicTraits()
{
    // Starts from the engine's base traits and overrides only the version, the master tables, the
    // message builders and the code mapping.
    p2pconn::Traits t = p2pconn::traits_base();
    t.lib_version = ZOLT_LIB_VERSION;
    t.masters = ZOLT_MASTER_ADDRS;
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
    t.code = classicCode;
    return t;
}

}  // namespace

const p2pconn::Traits &zolt_ClassicTraits(void)
{
    // The function-local static is built once, on first use, and every caller gets a reference to
    // that same object.
    static const p2pconn::Traits traits = classicTraits();
    return traits;
}

p2pconn::PunchTarget zolt_ClassicPunchTargetOf(const ZoltPunchMsg &p)
{
    p2pconn::PunchTarget t{};
    t.form = p.form;
    t.uid = p.uid;
    t.target = p.target;
    memcpy(t.local, p.local, sizeof t.local);
    memcpy(t.extra, p.extra, sizeof t.extra);
    memcpy(t.params, p.params, sizeof t.params);
    t.random_id = p.random_id;
    t.partial_mac = p.partial_mac;
    t.device_nat = p.device_nat;
    return t;
}

p2pconn::SessionInfoIn zolt_SessionInfoOf(const ZoltSessionInfoMsg &info)
{
    p2pconn::SessionInfoIn in{};
    // The form number is a threshold: at or above ZOLT_RLY_INFO_LONG means long form, and at or
    // above ZOLT_RLY_INFO_NAT means the device NAT field is valid.
    in.long_form = info.form >= ZOLT_RLY_INFO_LONG;
    in.uid = info.uid;
    in.relay_sid = (uint32_t)info.relay_sid;
    in.device = info.device;
    in.device_version = info.device_version;
    in.device_protocol = info.device_protocol;
    in.has_nat = info.form >= ZOLT_RLY_INFO_NAT;
    in.device_nat = info.device_nat;
    return in;
}
