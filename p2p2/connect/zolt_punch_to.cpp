// The long punch-to forms: a server names the other end's addresses and
// both ends knock them. The device side takes a pre-session for a client it
// does not know yet and logs in again at a predicted port of the sending
// server; the client side keeps what the message named for its report and
// asks a device on its own network to answer on the LAN.

#include <arpa/inet.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_connect_codec.h"
#include "zolt_handler.h"
#include "zolt_device.h"
#include "zolt_lan_search.h"
#include "zolt_session_recycle.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_nat_type.h"
#include "zolt_punch_gate.h"
#include "zolt_punch_to.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"
#include "zolt_try_port.h"

namespace {

enum { kTargets = 8, kLanCopies = 17 };

struct Target {
    uint32_t ip_n;
    uint16_t port_n;
};

// The WAN address first; in mode 3 each further one that is set and new.
int targetsOf(const zolt2::PunchToLong &m, int mode, Target out[kTargets])
{
    int n = 0;
    out[n++] = {m.wan_ip, m.wan_port};
    if (mode != 3) return n;
    for (int k = 0; k < 8 && n < kTargets; ++k) {
        if (m.more_ip[k] == 0) continue;
        bool seen = false;
        for (int i = 0; i < n; ++i) seen = seen || (out[i].ip_n == m.more_ip[k] && out[i].port_n == m.more_port[k]);
        if (!seen) out[n++] = {m.more_ip[k], m.more_port[k]};
    }
    return n;
}

void knock(uint32_t ip_n, uint16_t port_n, const char *uid, const ZoltRandomID *id, uint8_t level, int role)
{
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip_n, host, sizeof host);
    _ZOLT_Send_Knock(host, port_n, uid, 0, id, level, role);
}

void knockPeerAddress(const ZoltSessionRecord &s)
{
    char host[64];
    uint16_t port_n = 0;
    if (zolt_netaddr_get_content(&s.p2p_addr, sizeof host, host, &port_n, nullptr) != 0 || port_n == 0) return;
    _ZOLT_Send_Knock(host, port_n, s.h.uid, 0, &s.h.random_id, s.h.peer_level, s.h.role);
}

// The client side: what the message named goes into the record for the
// connect report; the first punch-to also searches the device's LAN
// addresses, so a device on this network answers there.
void clientTakes(int sid, ZoltSessionRecord &s, const uint8_t *payload, int mode, const zolt2::PunchToLong &m,
                 const Target *targets, int n)
{
    Zolt2Library &lib = zolt2_Lib();
    _ResponseTimeTest(sid);
    memset(s.punch_wan, 0, sizeof s.punch_wan);
    for (int k = 0; k < n; ++k) zolt_PutAddrBlock(s.punch_wan[k], targets[k].ip_n, targets[k].port_n);
    memcpy(s.punch_lan, payload + 36, sizeof s.punch_lan);
    if (mode == 3) memcpy(s.punch_extra, payload + 244, sizeof s.punch_extra);
    if (s.punch_to_received) return;
    s.punch_to_received = 1;
    if (lib.gnLANConnectionTimeout.load() == 0) return;
    zolt2::LanSearch q;
    memcpy(q.uid, s.h.uid, 20);
    q.version = ZOLT_LIBRARY_VERSION;
    q.w0 = s.h.random_id.value;
    q.w1 = s.h.random_id.value2;
    q.kind = 1;
    uint8_t msg[128];
    const int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, q, 0);
    if (len <= 0) return;
    const uint16_t search_port = htons(lib.gSearchPort.load());
    for (int k = 0; k < 4; ++k) {
        if (m.lan_port[k] == 0) continue;
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &m.lan_ip[k], host, sizeof host);
        zolt_SendP2P(msg, len, host, search_port);
        for (int d = 0; d < kLanCopies - 1; ++d) AddSendLANSearch(msg, len, host, search_port, d);
    }
}

// The device side of a port-preserving and port-changing pair.
void deviceTryPort(const zolt2::PunchToLong &m, const Target *targets, int n, const ZoltRandomID &id)
{
    const p2ptryport::Plan tp = p2ptryport::plan(p2ptryport::SIDE_DEVICE, zolt2_Lib().nat.type.load(), (int)m.nat);
    if (!tp.on) return;
    sockaddr_in t[kTargets];
    for (int k = 0; k < n; ++k) t[k] = zolt_SockaddrV4(targets[k].ip_n, targets[k].port_n);
    AddTryPortNode(&id, tp.rounds, ZOLT_TRY_PORT_SIDE_DEVICE, t, n, tp.mode, m.uid, tp.period_ms);
}

}  // namespace

void zolt_LoginAtPredictedPort(const char *host)
{
    // The device logs in at the sending server on another port, so the
    // server sees how this end's NAT maps a second destination.
    const uint16_t listed = ntohs(zolt_ServerListPort(host));
    _ZOLT_SendDeviceLogin1(host, htons(zolt_NextProbePort(listed ? listed : -1)), 0);
}

void ZOLT_Handler_MSG_P2P_PUNCH_TO2(int mode, const uint8_t *msg, const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    (void)port_n;
    if (!msg || (mode != 2 && mode != 3)) return;
    const size_t len = cms::load_le16(msg + 4);
    const uint8_t *payload = msg + ZOLT_HEADER_SIZE;
    zolt2::PunchToLong m;
    if (zolt2::DecodePunchToLong(payload, len, mode, m) != 0) return;
    Target targets[kTargets];
    const int n = targetsOf(m, mode, targets);
    const ZoltRandomID id = zolt_TwoWordId(m.w0, m.w1);

    ZoltSessionGuard g;
    const ZoltRandomID *use_id = &id;
    uint8_t level = 10;
    int role = 1;
    bool device_login = false;
    int sid = __Search_SessionByClientRandomID(&id, 1);
    if (ZoltSessionRecord *c = zolt_Record(sid)) {
        if (c->p2p_state == ZOLT_P2P_CONNECTED) knockPeerAddress(*c);
        use_id = &c->h.random_id;
        level = c->h.peer_level;
        role = c->h.role;
    } else if (ZoltSessionRecord *s = zolt_Record(sid = __Search_SessionByClientRandomID(&id, 0))) {
        if (s->p2p_state == ZOLT_P2P_SKIPPED || s->p2p_state < 0) return;
        if (s->p2p_state == ZOLT_P2P_CONNECTED) {
            zolt_ArrangePunch(payload, len);
            knockPeerAddress(*s);
            return;
        }
        use_id = &s->h.random_id;
        level = s->h.peer_level;
        role = s->h.role;
        if (role == 1) {
            s->h.peer_nat_type = (uint8_t)m.nat;
            device_login = true;
        } else {
            clientTakes(sid, *s, payload, mode, m, targets, n);
        }
    } else {
        const int pre = __Search_PreSessionByClientRandomID(&id);
        ZoltSessionHead *p = pre >= 0 ? &lib.gPreSessionInfo[pre] : nullptr;
        if (!p) {
            // A client this device does not know yet: only for its own UID.
            if (!zolt_IsOwnUid(m.uid)) return;
            const int fresh = __Get_Free_PreSession(ZOLT_PRE_ANNOUNCED);
            if (fresh < 0) return;
            p = &lib.gPreSessionInfo[fresh];
            p->role = 1;
            p->peer_level = 10;
            memcpy(p->uid, m.uid, 20);
            p->random_id = id;
            creatingDeviceSessionRecycling(fresh, 1);
        }
        p->peer_nat_type = (uint8_t)m.nat;
        use_id = &p->random_id;
        level = p->peer_level;
        device_login = true;
    }
    zolt_ArrangePunch(payload, len);
    if (device_login) deviceTryPort(m, targets, n, *use_id);
    knock(targets[0].ip_n, targets[0].port_n, m.uid, use_id, level, role);
    if (lib.gnLANConnectionTimeout.load() != 0)
        for (int k = 0; k < 4; ++k)
            if (m.lan_port[k]) knock(m.lan_ip[k], m.lan_port[k], m.uid, use_id, level, role);
    for (int k = 1; k < n; ++k) knock(targets[k].ip_n, targets[k].port_n, m.uid, use_id, level, role);
    if (device_login && host) zolt_LoginAtPredictedPort(host);
}
