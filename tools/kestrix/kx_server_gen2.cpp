// The second-generation mode of the test server (kx_server_gen2.h).

#include "kx_server_gen2.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_io.h"
#include "zolt_address.h"
#include "zolt_connect_codec.h"
#include "zolt_message_codec.h"
#include "zolt_login_codec.h"
#include "zolt_message_types.h"
#include "zolt_packet_header.h"

namespace {

// Formats an address as "ip:port" with the port in host order; if inet_ntop fails, the address
// part stays empty and only ":port" remains.
std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Reads at most 20 bytes and stops at the first NUL. An empty UID becomes "-" so that every log
// line keeps the same number of fields.
std::string uidText(const uint8_t *p)
{
    std::string s(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 20));
    return s.empty() ? "-" : s;
}

// Builds the key that grants and relay sessions are filed under. It takes all 20 UID bytes, NULs
// included. The long form appends the two words, e.g. UID, "/5", "/7", so long-form requests for
// one device with different words get separate grants, while every short-form request for that UID
// shares one.
std::string idKey(const char *uid20, bool long_form, uint32_t w0, uint32_t w1)
{
    std::string k(uid20, 20);
    if (long_form) k += "/" + std::to_string(w0) + "/" + std::to_string(w1);
    return k;
}

// If either side is a TCP connection, only the connection ids are compared, so a UDP peer (conn
// -1) never matches a TCP one. UDP peers match on IP and port alone, whatever endpoint index they
// arrived on.
bool samePeer(const KxPeer &a, const KxPeer &b)
{
    if (a.stream() || b.stream()) return a.conn == b.conn;
    return a.addr.sin_addr.s_addr == b.addr.sin_addr.s_addr && a.addr.sin_port == b.addr.sin_port;
}

// The first 16 bytes of an IPv4 address record.
ZoltNetAddr record(const sockaddr_in &a)
{
    // Bytes 0-1 stay zero. The port (bytes 2-3) and the address (bytes 4-7) are copied as they
    // are, in network order.
    ZoltNetAddr r{};
    uint8_t *b = reinterpret_cast<uint8_t *>(&r);
    memcpy(b + 2, &a.sin_port, 2);
    memcpy(b + 4, &a.sin_addr.s_addr, 4);
    return r;
}

// What the log line of a message adds.
std::string details(uint16_t type, const uint8_t *p, size_t len, uint8_t version)
{
    // s starts empty, so any type not handled below adds nothing to the log line.
    char s[160] = "";
    zolt2::DeviceLogin1 l;
    zolt2::ConnectOutcome c;
    zolt2::RlyRequestR k;
    // A login that fails to decode falls through the checks below and adds nothing.
    if (type == MSG_DEVICE_LOGIN1 && zolt2::DecodeDeviceLogin1(p, len, l) == 0) {
        std::string out = " serial=" + std::to_string(l.serial) + " period=" + std::to_string(l.period) +
                          " nat=" + std::to_string(l.nat) + " len=" + std::to_string(len);
        if (l.has_mac) {
            snprintf(s, sizeof s, " mac=%02x:%02x:%02x:%02x:%02x:%02x", l.mac[0], l.mac[1], l.mac[2], l.mac[3],
                     l.mac[4], l.mac[5]);
            out += s;
        }
        return out;
    }
    // A server of version 12 and later takes reports, an older one success messages.
    if (type == MSG_CONNECT_REPORT || type == MSG_CONNECT_SUCCESS) {
        // Which of the two outcome messages counts depends on this mode's version: at version 12 a
        // success message is logged "ignored=1", and at version 11 a report is.
        if ((type == MSG_CONNECT_REPORT) != (version >= 12)) return " ignored=1";
        if (zolt2::DecodeConnectOutcome(type, p, len, c) != 0) return " short=1";
        if (type == MSG_CONNECT_SUCCESS) return " mode=" + std::to_string(c.mode);
        // After a report's fields are formatted, control falls through the knock check, which
        // cannot match, and returns s.
        snprintf(s, sizeof s, " result=%d mode=%d ms=%u", c.result, c.mode, c.ms);
    }
    if (type == MSG_RLY_KNOCK && zolt2::DecodeRlyKnockR(p, len, k) == 0) snprintf(s, sizeof s, " result=%d", k.result);
    return s;
}

}  // namespace

// Relayed traffic is forwarded at once. Every other message is logged as RECV, checked against the
// script's drop and pass actions, and only then dispatched to its handler.
void KxServerGen2::Handle(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len)
{
    const uint16_t type = cms::load_le16(msg + 8);
    // The type is read from header bytes 8-9, and the payload length from bytes 4-5 clamped to
    // what arrived. For example, if the header claims 100 bytes but only 40 payload bytes came,
    // plen is 40.
    const size_t plen = std::min<size_t>(cms::load_le16(msg + 4), (size_t)len - ZOLT_HEADER_SIZE);
    const uint8_t *p = msg + ZOLT_HEADER_SIZE;
    switch (type) {
    case MSG_RLY_PACKET_D2S:
    case MSG_RLY_PACKET_C2S:
    case MSG_RLY_CLOSE_D2S:
    case MSG_RLY_CLOSE_C2S:
    case MSG_RLY_ALIVE_D2S:
    // Relayed messages skip the RECV line and the rules, and are cut to header plus plen so bytes
    // past the declared length are not passed on.
    case MSG_RLY_ALIVE_C2S: onRelayed(core, from, msg, (int)(ZOLT_HEADER_SIZE + plen)); return;
    default: break;
    }
    const std::string uid = plen >= 20 ? uidText(p) : "-";
    // The server-side address the message arrived at: the TCP connection's own end, or the UDP
    // endpoint's address. It stays zeroed if the endpoint index is out of range.
    sockaddr_in to{};
    if (from.stream())
        to = from.local;
    else if (from.endpoint >= 0 && (size_t)from.endpoint < core.endpoints_.size())
        to = core.endpoints_[(size_t)from.endpoint];
    core.out("RECV %s 0x%04X %s %s %s%s", from.stream() ? "tcp" : "udp", type, text(from.addr).c_str(),
             text(to).c_str(), uid.c_str(), details(type, p, plen, version_).c_str());
    KxServerCore::Rule *r = core.ruleFor(type, uid, from);
    // With "drop" and no N (arg < 0), every match is dropped. With N, seen counts matches and the
    // first N are dropped: "drop 2" drops two, and the third is answered.
    const bool dropped = KxServerCore::has(r, "drop") && (r->arg < 0 || r->seen++ < r->arg);
    // "pass N" works the other way: the first N messages go through and every later one is
    // dropped. For example, with "pass 2", seen values 0 and 1 pass and 2 drops.
    if (dropped || (KxServerCore::has(r, "pass") && r->seen++ >= r->arg)) {
        core.out("DROP 0x%04X %s", type, uid.c_str());
        return;
    }
    switch (type) {
    case MSG_QUERY_DEVICE5: onQuery5(core, from, p, plen, r); break;
    case MSG_HELLO1:
    case MSG_DIAG_HELLO: onHello(core, from, type, r); break;
    case MSG_DEVICE_LOGIN1: onLogin(core, from, msg, p, plen, r); break;
    case MSG_P2P_PRECHECK1: onPrecheck(core, from, p, plen, r); break;
    case MSG_P2P_REQUEST: onP2PRequest(core, from, p, plen, r); break;
    case MSG_RLY_REQUEST: onRelayRequest(core, from, p, plen, r); break;
    case MSG_RLY_KNOCK: onRelayKnockAnswer(core, from, p, plen); break;
    case MSG_RLY_SESSION_INFO_REQUEST: onSessionRequest(core, from, msg, p, plen, r); break;
    case MSG_RLY_SESSION_INFO_R: onSessionAnswer(core, from, msg); break;
    default: break;  // wake-ups, reports: logged only
    }
}

void KxServerGen2::Closed(int conn)
{
    // Ends each session that used this connection on either side, which also discards its grant.
    // The loop advances with the iterator that endRelay returns.
    for (auto it = relays_.begin(); it != relays_.end();)
        it = (it->second.client.conn == conn || it->second.device.conn == conn) ? endRelay(it) : std::next(it);
    // Connections that asked for a grant that is still held are removed from its askers, so no
    // relay result is sent down a closed connection.
    for (auto &g : grants_) {
        auto &a = g.second.askers;
        a.erase(std::remove_if(a.begin(), a.end(), [conn](const KxPeer &p) { return p.conn == conn; }), a.end());
    }
}

// A session ends with its grant: the next connect asks the device again.
std::map<int, KxServerGen2::Relay>::iterator KxServerGen2::endRelay(std::map<int, Relay>::iterator it)
{
    // Returns the iterator after the erased session so that callers can end sessions while walking
    // relays_.
    relay_by_key_.erase(it->second.key);
    grants_.erase(it->second.key);
    return relays_.erase(it);
}

// Looks up the core's login record. The result is null for a UID that never logged in, or whose
// record the core has dropped.
const KxServerCore::Device *KxServerGen2::device(KxServerCore &core, const std::string &uid) const
{
    auto it = core.devices_.find(uid);
    return it == core.devices_.end() ? nullptr : &it->second;
}

void KxServerGen2::onQuery5(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r)
{
    // A payload shorter than one UID gets no answer.
    if (len < 20) return;
    const std::string uid = uidText(p);
    const char *uid20 = reinterpret_cast<const char *>(p);
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    // "notcp" and "other" replace the whole query answer, and are checked in that order.
    if (KxServerCore::has(r, "notcp")) {
        core.answer(r, from, buf, zolt2::EncodeUidOnly(buf, sizeof buf, MSG_NO_TCP_SUPPORT, version_, uid20), uid);
        return;
    }
    if (KxServerCore::has(r, "other")) {
        core.answer(r, from, buf, zolt2::EncodeBareAnswer(buf, sizeof buf, MSG_QUERY_DEVICE4_R_OTHER, version_), uid);
        return;
    }
    // Lists every UDP endpoint of the core, with addresses and ports kept in network order, next
    // to the sender's address as seen here and the core's three ids.
    std::vector<uint32_t> ips;
    std::vector<uint16_t> ports;
    for (const sockaddr_in &e : core.endpoints_) {
        ips.push_back(e.sin_addr.s_addr);
        ports.push_back(e.sin_port);
    }
    const int n = zolt2::EncodeQueryDevice5R(buf, sizeof buf, version_, uid20, from.addr.sin_addr.s_addr,
                                             from.addr.sin_port, core.ids_, ips.data(), ports.data(), (int)ips.size());
    core.answer(r, from, buf, n, uid, (" servers=" + std::to_string(ips.size())).c_str());
}

void KxServerGen2::onHello(KxServerCore &core, const KxPeer &from, uint16_t type, const Rule *r)
{
    uint8_t buf[64];
    // A diagnostic hello gets the diagnostic answer types; both answers carry the sender's address
    // as seen from here.
    const bool diag = type == MSG_DIAG_HELLO;
    if (KxServerCore::has(r, "other")) {
        const uint16_t t = diag ? MSG_DIAG_HELLO_R_OTHER : MSG_HELLO1_R_OTHER;
        core.answer(r, from, buf, zolt2::EncodeBareAnswer(buf, sizeof buf, t, version_), "-");
        return;
    }
    const int n = zolt2::EncodeHelloR(buf, sizeof buf, diag ? MSG_DIAG_HELLO_R : MSG_HELLO1_R, version_,
                                      from.addr.sin_addr.s_addr, from.addr.sin_port);
    core.answer(r, from, buf, n, "-");
}

void KxServerGen2::onLogin(KxServerCore &core, const KxPeer &from, const uint8_t *msg, const uint8_t *p, size_t len,
                           const Rule *r)
{
    zolt2::DeviceLogin1 l;
    // A login that does not decode is neither recorded nor answered.
    if (zolt2::DecodeDeviceLogin1(p, len, l) != 0) return;
    const std::string uid = uidText(p);
    DeviceExtra &x = extra_[uid];
    // The login's WAN records and its header byte 2 are kept for later: the records go into long
    // punch messages, and byte 2 goes into the session information sent to a client.
    memcpy(x.wan, l.wan, sizeof x.wan);
    x.header_version = msg[2];
    // recordLogin writes the LOGGEDIN line before any answer, so a pre-check finds the device even
    // while a rule delays this answer.
    KxServerCore::Device &d = core.recordLogin(uid, from);
    d.local.sin_family = AF_INET;
    d.local.sin_addr.s_addr = l.local_ip;
    d.local.sin_port = l.local_port;
    d.nat = l.nat;
    d.version = l.version;
    uint8_t buf[64];
    const int n = zolt2::EncodeUidSeen(buf, sizeof buf, MSG_DEVICE_LOGIN1_R, version_, l.uid, from.addr.sin_addr.s_addr,
                                       from.addr.sin_port);
    core.answer(r, from, buf, n, uid);
}

void KxServerGen2::onPrecheck(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r)
{
    if (len < 20) return;
    const std::string uid = uidText(p);
    const char *uid20 = reinterpret_cast<const char *>(p);
    const KxServerCore::Device *d = device(core, uid);
    uint8_t buf[64];
    int n;
    // Rule actions win in this order: multilogin, sleep, notlogin. A UID that never logged in is
    // reported as not logged in unless "old" is set.
    if (KxServerCore::has(r, "multilogin"))
        n = zolt2::EncodeUidResult(buf, sizeof buf, MSG_P2P_PRECHECK_RESULT, version_, uid20, -6);
    else if (KxServerCore::has(r, "sleep"))
        n = zolt2::EncodeUidOnly(buf, sizeof buf, MSG_DEVICE_SLEEP, version_, uid20);
    else if (KxServerCore::has(r, "notlogin") || (!d && !KxServerCore::has(r, "old")))
        n = zolt2::EncodeUidOnly(buf, sizeof buf, MSG_DEVICE_NOT_LOGIN, version_, uid20);
    else {
        // Under "old" with no record, NAT type 2 is reported. d->version is read only when "old"
        // is unset, and in that case d is non-null because of the check above.
        const uint8_t nat = d ? (uint8_t)d->nat : 2;
        const uint32_t lib = KxServerCore::has(r, "old") ? 0x01000000u : d->version;
        n = zolt2::EncodePrecheckR(buf, sizeof buf, version_, uid20, nat, lib);
        core.answer(r, from, buf, n, uid, (" nat=" + std::to_string(nat)).c_str());
        return;
    }
    core.answer(r, from, buf, n, uid);
}

void KxServerGen2::onP2PRequest(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r)
{
    zolt2::P2PRequest q;
    if (zolt2::DecodeP2PRequest(p, len, q) != 0) return;
    const std::string uid = uidText(p);
    const KxServerCore::Device *d = device(core, uid);
    if (!d) return;  // the pre-check told the client already
    // The request's length picks the form: the long one is mode 3, the middle one mode 2, and
    // anything else mode 1.
    const int mode = q.length == zolt2::P2P_REQUEST_LONG ? 3 : q.length == zolt2::P2P_REQUEST_MID ? 2 : 1;
    const std::string m = " mode=" + std::to_string(mode);
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    // In mode 1 each side gets a PunchTo with the other's address as seen here. The device's copy
    // goes to where its login came from, which for a TCP device is its connection.
    if (mode == 1) {
        // An older peer: the other end's address alone.
        zolt2::PunchTo c;
        memcpy(c.uid, q.uid, 20);
        c.ip_n = d->via.addr.sin_addr.s_addr;
        c.port_n = d->via.addr.sin_port;
        int n = zolt2::EncodePunchTo(buf, sizeof buf, c);
        // After a successful encode, header byte 2 is overwritten with this mode's version.
        if (n > 0) buf[2] = version_;
        core.answer(r, from, buf, n, uid, (" to=client" + m).c_str());
        c.ip_n = from.addr.sin_addr.s_addr;
        c.port_n = from.addr.sin_port;
        n = zolt2::EncodePunchTo(buf, sizeof buf, c);
        if (n > 0) buf[2] = version_;
        core.answer(r, d->via, buf, n, uid, (" to=device" + m).c_str());
        return;
    }
    // To the client: the device's addresses.
    zolt2::PunchToLong c;
    memcpy(c.uid, q.uid, 20);
    c.wan_ip = d->via.addr.sin_addr.s_addr;
    c.wan_port = d->via.addr.sin_port;
    c.lan_ip[0] = d->local.sin_addr.s_addr;
    c.lan_port[0] = d->local.sin_port;
    c.w0 = q.w0;
    c.w1 = q.w1;
    // The client hears the device's seen WAN address, the first LAN address from its login, the
    // words from the request echoed back, and up to eight more addresses from the login's WAN
    // records.
    c.nat = c.decision_nat = d->nat;
    auto x = extra_.find(uid);
    if (x != extra_.end())
        for (int k = 0; k < 8; ++k) zolt_GetAddrBlock(x->second.wan[k], &c.more_ip[k], &c.more_port[k]);
    int n = zolt2::EncodePunchToLong(buf, sizeof buf, mode, c);
    if (n > 0) buf[2] = version_;
    core.answer(r, from, buf, n, uid, (" to=client" + m).c_str());
    // To the device: the client's.
    zolt2::PunchToLong v = c;
    v.wan_ip = from.addr.sin_addr.s_addr;
    v.wan_port = from.addr.sin_port;
    memcpy(v.lan_ip, q.local_ip, sizeof v.lan_ip);
    memcpy(v.lan_port, q.local_port, sizeof v.lan_port);
    v.nat = v.decision_nat = q.nat;
    memcpy(v.more_ip, q.wan_ip, sizeof v.more_ip);
    memcpy(v.more_port, q.wan_port, sizeof v.more_port);
    n = zolt2::EncodePunchToLong(buf, sizeof buf, mode, v);
    if (n > 0) buf[2] = version_;
    core.answer(r, d->via, buf, n, uid, (" to=device" + m).c_str());
}

void KxServerGen2::relayResult(KxServerCore &core, const KxPeer &to, const char *uid20, int32_t result, const Grant &g,
                               const Rule *r)
{
    uint8_t buf[64];
    // The grant's two words are encoded only in the long form.
    const int n = zolt2::EncodeRlyRequestR(buf, sizeof buf, version_, uid20, result, g.long_form ? g.id : nullptr);
    core.answer(r, to, buf, n, uidText(reinterpret_cast<const uint8_t *>(uid20)),
                (" result=" + std::to_string(result)).c_str());
}

void KxServerGen2::onRelayRequest(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len, const Rule *r)
{
    zolt2::RlyRequest q;
    if (zolt2::DecodeRlyRequest(p, len, q) != 0) return;
    const std::string uid = uidText(p);
    Grant asked;
    asked.long_form = q.long_form;
    asked.id[0] = q.w0;
    asked.id[1] = q.w1;
    // A "result" rule answers the client directly. It neither knocks at the device nor records a
    // grant, and these answers are sent with no rule.
    if (KxServerCore::has(r, "result")) {
        if (KxServerCore::has(r, "received")) relayResult(core, from, q.uid, -7, asked, nullptr);
        relayResult(core, from, q.uid, (int32_t)r->arg, asked, nullptr);
        return;
    }
    const KxServerCore::Device *d = device(core, uid);
    if (!d) {
        // An unknown device gets result -1 at once.
        relayResult(core, from, q.uid, -1, asked, r);
        return;
    }
    // emplace keeps an existing grant, so `asked` only seeds a new one. The check below adds each
    // asking peer once, however often it asks.
    Grant &g = grants_.emplace(idKey(q.uid, q.long_form, q.w0, q.w1), asked).first->second;
    if (std::none_of(g.askers.begin(), g.askers.end(), [&](const KxPeer &a) { return samePeer(a, from); }))
        g.askers.push_back(from);
    // Once the device has accepted, any later asker, new or repeat, hears 0 without another knock.
    if (g.accepted) {
        relayResult(core, from, q.uid, 0, g, r);
        return;
    }
    // Every request knocks again: a knock or its answer may be lost, and
    // the client asks until it hears.
    uint8_t buf[64];
    const int n = zolt2::EncodeRlyKnock(buf, sizeof buf, version_, q.uid, q.long_form ? g.id : nullptr);
    core.answer(r, d->via, buf, n, uid, " to=device");
}

void KxServerGen2::onRelayKnockAnswer(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len)
{
    zolt2::RlyRequestR a;
    if (zolt2::DecodeRlyKnockR(p, len, a) != 0) return;
    const std::string uid = uidText(p);
    const KxServerCore::Device *d = device(core, uid);
    // Only an answer from the peer the device logged in from counts. Any other is logged as
    // REFUSED.
    if (!d || !samePeer(d->via, from)) {
        core.out("REFUSED 0x%04X %s %s", MSG_RLY_KNOCK, text(from.addr).c_str(), uid.c_str());
        return;
    }
    auto it = grants_.find(idKey(a.uid, a.has_id, a.w0, a.w1));
    // A knock answer for an unknown or already accepted grant changes nothing.
    if (it == grants_.end() || it->second.accepted) return;
    Grant &g = it->second;
    // Every asker recorded so far hears the outcome, with any nonzero device result passed on as
    // -1. A refusal erases the grant, so the next request knocks again.
    for (const KxPeer &to : g.askers) relayResult(core, to, a.uid, a.result == 0 ? 0 : -1, g, nullptr);
    if (a.result == 0)
        g.accepted = true;
    else
        grants_.erase(it);
}

void KxServerGen2::onSessionRequest(KxServerCore &core, const KxPeer &from, const uint8_t *msg, const uint8_t *p,
                                    size_t len, const Rule *r)
{
    zolt2::RlySessionInfoRequest q;
    if (zolt2::DecodeRlySessionInfoRequest(p, len, q) != 0) return;
    const std::string uid = uidText(p);
    const std::string key = idKey(q.uid, q.long_form, q.w0, q.w1);
    auto g = grants_.find(key);
    const KxServerCore::Device *d = device(core, uid);
    // Only a client the device accepted opens a session towards it.
    if (!d || g == grants_.end() || !g->second.accepted ||
        std::none_of(g->second.askers.begin(), g->second.askers.end(),
                     [&](const KxPeer &a) { return samePeer(a, from); })) {
        core.out("REFUSED 0x%04X %s %s", MSG_RLY_SESSION_INFO_REQUEST, text(from.addr).c_str(), uid.c_str());
        return;
    }
    // relay_by_key_ and relays_ are erased together in endRelay, so a key found here always names
    // a live session.
    auto known = relay_by_key_.find(key);
    if (known != relay_by_key_.end()) {
        // Asked again: the information may have been lost on the way.
        Relay &s = relays_[known->second];
        const std::string sid = " relay=" + std::to_string(s.sid) + " again=1";
        core.answer(r, s.client, s.to_client.data(), (int)s.to_client.size(), uid, (" to=client" + sid).c_str());
        // The device's copy is resent only until the device confirms it with a session answer.
        if (!s.device_answered)
            core.answer(r, s.device, s.to_device.data(), (int)s.to_device.size(), uid, (" to=device" + sid).c_str());
        return;
    }
    Relay s;
    s.sid = next_sid_;
    // Session ids run up to 0xFFFF and then wrap to 0x100; for example, the id after 0xFFFF is
    // 0x100.
    next_sid_ = next_sid_ >= 0xFFFF ? 0x100 : next_sid_ + 1;
    s.key = key;
    s.client = from;
    s.device = d->via;
    auto x = extra_.find(uid);
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    zolt2::RlySessionInfo info;
    memcpy(info.uid, q.uid, 20);
    info.relay_sid = (uint16_t)s.sid;
    info.long_form = q.long_form;
    info.w0 = q.w0;
    info.w1 = q.w1;
    // Each end hears of the other.
    info.at24 = info.at40 = record(s.device.addr);
    // The word the ends keep as the other's library version.
    info.addr_word = d->version;
    info.version = x != extra_.end() ? x->second.header_version : (uint8_t)ZOLT_VERSION;
    info.nat = (uint8_t)d->nat;
    int n = zolt2::EncodeRlySessionInfo(buf, sizeof buf, version_, false, info);
    if (n > 0) s.to_client.assign(buf, buf + n);
    info.at24 = info.at40 = record(from.addr);
    info.addr_word = q.lib_version;
    info.version = msg[2];
    info.nat = (uint8_t)q.nat;
    n = zolt2::EncodeRlySessionInfo(buf, sizeof buf, version_, true, info);
    if (n > 0) s.to_device.assign(buf, buf + n);
    core.out("RELAY %d OPEN %s %s", s.sid, text(s.client.addr).c_str(), text(s.device.addr).c_str());
    const std::string sid = " relay=" + std::to_string(s.sid);
    // The device is told before the client, and the session is indexed only after both sends.
    core.answer(r, s.device, s.to_device.data(), (int)s.to_device.size(), uid, (" to=device" + sid).c_str());
    core.answer(r, s.client, s.to_client.data(), (int)s.to_client.size(), uid, (" to=client" + sid).c_str());
    relay_by_key_[key] = s.sid;
    relays_[s.sid] = std::move(s);
}

void KxServerGen2::onSessionAnswer(KxServerCore &core, const KxPeer &from, const uint8_t *msg)
{
    // The session id is read from header bytes 12-13. Only that session's device may confirm,
    // which stops the resends in onSessionRequest.
    auto it = relays_.find(cms::load_le16(msg + 12));
    if (it == relays_.end()) return;
    if (!samePeer(it->second.device, from)) {
        core.out("REFUSED 0x%04X %s %d", MSG_RLY_SESSION_INFO_R, text(from.addr).c_str(), it->first);
        return;
    }
    it->second.device_answered = true;
}

void KxServerGen2::onRelayed(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len)
{
    const uint16_t type = cms::load_le16(msg + 8);
    // Any type whose low nibble is not 2 is treated as coming from the client.
    const int sid = cms::load_le16(msg + 12);
    // 0x5x2 comes from the device and goes on as 0x5x3, 0x5x4 from the
    // client as 0x5x1.
    const bool from_device = (type & 0x0F) == 0x02;
    auto it = relays_.find(sid);
    // A message is forwarded only for a known session, and only from the peer holding the matching
    // side of it; anything else is logged as REFUSED.
    if (it == relays_.end() || !samePeer(from_device ? it->second.device : it->second.client, from)) {
        core.out("REFUSED 0x%04X %s %d", type, text(from.addr).c_str(), sid);
        return;
    }
    Relay &s = it->second;
    // For example, 0x0512 from the device leaves as 0x0513, and 0x0504 from the client leaves as
    // 0x0501. Byte 10 is cleared before forwarding.
    cms::store_le16(msg + 8, (uint16_t)(from_device ? type + 1 : type - 3));
    msg[10] = 0;
    ++core.relayed_;
    core.relayed_bytes_ += (uint64_t)len;
    // The count covers both directions of the session, so FORWARD appears at every 1000th message
    // in total.
    if (++s.count % 1000 == 0) core.out("FORWARD %d 0x%04X %llu", s.sid, type, (unsigned long long)s.count);
    // Data goes by unlogged; closes and alives are rare enough to show.
    const bool quiet = (type & 0xFFF0) == 0x0500;
    core.sendTo(from_device ? s.client : s.device, msg, len, quiet ? "" : std::to_string(s.sid),
                quiet ? "" : (" relay=" + std::to_string(s.sid)).c_str());
    // A 0x051x message is forwarded first, and then the session ends along with its grant, so the
    // next relay request knocks at the device again.
    if ((type & 0xFFF0) == 0x0510) {
        core.out("RELAY %d CLOSE", s.sid);
        endRelay(it);
    }
}
