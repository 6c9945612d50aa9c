// The scriptable test server's protocol, without sockets (kx_server_core.h).

#include "kx_server_core.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "byte_io.h"
#include "zolt_packet_header.h"
#include "zolt_punch_msg.h"
#include "zolt_relay_msg.h"
#include "zolt_server_msg.h"
#include "zolt_wire_addr.h"

namespace {

std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Reads at most 20 bytes and stops at the first NUL, so a uid that fills its whole 20-byte field
// without a terminator still works. An empty uid becomes "-" so log lines keep the same number of
// fields.
std::string uidText(const char *p)
{
    std::string s(p, strnlen(p, 20));
    return s.empty() ? "-" : s;
}

// Keys relay sessions by uid and random id, for example uid "ABC" with rid 5 gives "ABC/5". A
// repeated session-information request from the same identity therefore finds the session it
// already has.
std::string identityKey(const char *uid, uint32_t rid) { return uidText(uid) + "/" + std::to_string(rid); }

// The version a pre-check answers for a device that has no login record; kOldVersionWord replaces
// it under the "old" action.
const uint32_t kVersionWord = 0x0201080D;
const uint32_t kOldVersionWord = 0x01000000;

}  // namespace

// The endpoints keep the caller's order: a KxPeer's endpoint number indexes this vector, and so
// does a rule's ":N".
KxServerCore::KxServerCore(const std::vector<sockaddr_in> &endpoints, Io io) : endpoints_(endpoints), io_(std::move(io))
{
}

// These three ids go into every device record that a query answer builds.
void KxServerCore::SetIds(uint16_t a, uint16_t b, uint16_t c)
{
    ids_[0] = a;
    ids_[1] = b;
    ids_[2] = c;
}

// Lines longer than 511 characters are cut by vsnprintf; with no output callback nothing is
// formatted.
void KxServerCore::out(const char *fmt, ...)
{
    if (!io_.out) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    io_.out(line);
}

// Anything shorter than a header is not sent. The type is read little-endian from bytes 8–9. Types
// 0x05xx with no extra text are sent but not logged, which keeps bulk relayed traffic out of the
// log; a message with a tag is always logged.
void KxServerCore::sendTo(const KxPeer &p, const uint8_t *msg, int len, const std::string &uid, const char *extra)
{
    if (len < ZOLT_HEADER_SIZE) return;
    io_.send(p, msg, len);
    const uint16_t type = cms::load_le16(msg + 8);
    if (*extra != '\0' || (type & 0xFF00) != 0x0500)
        out("SEND %s 0x%04X %s %s%s", p.stream() ? "tcp" : "udp", type, text(p.addr).c_str(), uid.c_str(), extra);
}

// Drives three timers: re-sent knocks for pending relay requests, re-sent READY answers, and
// delayed answers. It returns the earliest next due time, or UINT64_MAX when nothing waits, and
// the caller bounds its poll wait by that.
uint64_t KxServerCore::Tick(uint64_t now_ms)
{
    now_ = now_ms;
    uint64_t next = UINT64_MAX;
    for (auto &p : pending_) {
        PendingRelay &r = p.second;
        auto dev = devices_.find(p.first);
        // Knock counts start at 1, because onRelayRequest already sent the first knock. An entry
        // stops once it reaches kKnocks, when no knock was encoded, or when the device's record is
        // gone.
        if (r.knocks >= kKnocks || r.knock.empty() || dev == devices_.end()) continue;
        if (r.next_knock <= now_ms) {
            // Goes to the device's current path, so a device that logged in again elsewhere hears
            // the knock there.
            sendTo(dev->second.via, r.knock.data(), (int)r.knock.size(), p.first, " again=1");
            r.next_knock = now_ms + kKnockEveryMs;
            ++r.knocks;
        }
        next = std::min(next, r.next_knock);
    }
    // READY answers repeat every kKnockEveryMs until kKnocks are sent or until a
    // session-information request for that uid and rid removes the entry.
    for (Ready &x : ready_) {
        if (x.count >= kKnocks) continue;
        if (x.next <= now_ms) {
            // A null rule means script actions such as drop and delay never apply to these
            // re-sends.
            relayAnswer(x.client, x.uid.data(), ZOLT_RLY_READY, x.long_form, x.rid, x.pmac, nullptr, x.security);
            x.next = now_ms + kKnockEveryMs;
            ++x.count;
        }
        next = std::min(next, x.next);
    }
    // Indexed loop: after an erase the same index holds the next entry, so i only advances past
    // entries that are not yet due. The entry is copied first because erase would invalidate a
    // reference to it.
    for (size_t i = 0; i < delayed_.size();) {
        if (delayed_[i].at > now_ms) {
            next = std::min(next, delayed_[i].at);
            ++i;
            continue;
        }
        Delayed d = delayed_[i];
        delayed_.erase(delayed_.begin() + (long)i);
        sendTo(d.to, d.msg.data(), (int)d.msg.size(), d.uid, " delayed=1");
    }
    return next;
}

// Drops every piece of state that was reached through this TCP connection id.
void KxServerCore::Closed(int conn)
{
    // Sessions and devices that went by this connection lose it.
    if (gen2_) gen2_->Closed(conn);
    // Only records whose latest login came through this connection go. A device that has since
    // logged in by another path has a different via and keeps its record.
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->second.via.conn != conn) {
            ++it;
            continue;
        }
        out("LOGGEDOUT %s", it->first.c_str());
        it = devices_.erase(it);
    }
    // A relay session ends if either its client or its device used the connection.
    for (auto it = relays_.begin(); it != relays_.end();)
        it = (it->second.client.conn == conn || it->second.device.conn == conn) ? relays_.erase(it) : std::next(it);
    // Pending requests are matched only by the client's connection.
    for (auto it = pending_.begin(); it != pending_.end();)
        it = it->second.client.conn == conn ? pending_.erase(it) : std::next(it);
    // Delayed answers meant for this connection are discarded.
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [conn](const Delayed &d) { return d.to.stream() && d.to.conn == conn; }),
                   delayed_.end());
}

// ---- the script ----

void KxServerCore::SetScript(const std::string &text)
{
    // Each call starts from an empty rule set, so lines removed from a reloaded script stop
    // applying. Per-rule "seen" counts also restart.
    rules_.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Everything from '#' onwards is cut before the line is split.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string key, actions;
        // A line needs at least a key and an action list; blank lines, comments and lone keys are
        // skipped.
        if (!(ls >> key >> actions)) continue;
        Rule r;
        std::istringstream as(actions);
        std::string a;
        while (std::getline(as, a, '+')) r.actions.push_back(a);
        long arg;
        // The optional third token is a number; without it the Rule keeps its default arg.
        if (ls >> arg) r.arg = arg;
        // Normalise the type part to 0x%04X.
        size_t rest = key.find_first_of("/@:");
        // The type is read as hex, with or without "0x", and the rest of the key is kept verbatim.
        // For example "211/ABC@tcp" becomes "0x0211/ABC@tcp". When a key appears twice, the later
        // line replaces the earlier one.
        unsigned type = (unsigned)strtoul(key.substr(0, rest).c_str(), nullptr, 16);
        char norm[16];
        snprintf(norm, sizeof norm, "0x%04X", type);
        rules_[std::string(norm) + (rest == std::string::npos ? "" : key.substr(rest))] = r;
    }
    out("SCRIPT %zu rules", rules_.size());
}

// Tries keys from most to least specific. For a UDP 0x0211 from uid ABC to endpoint 1 the order is
// "0x0211/ABC@udp:1", "0x0211/ABC@udp", "0x0211/ABC:1", "0x0211/ABC", "0x0211@udp:1" and so on,
// down to "0x0211". The pointer into rules_ stays valid until the next SetScript.
KxServerCore::Rule *KxServerCore::ruleFor(uint16_t type, const std::string &uid, const KxPeer &from)
{
    char norm[16];
    snprintf(norm, sizeof norm, "0x%04X", type);
    const std::string t = norm, how = from.stream() ? "@tcp" : "@udp";
    // A rule for the endpoint the datagram came to is more specific still.
    const std::string at = from.stream() || from.endpoint < 0 ? "" : ":" + std::to_string(from.endpoint);
    for (const std::string &key : {t + "/" + uid + how, t + "/" + uid, t + how, t}) {
        if (!at.empty()) {
            auto it = rules_.find(key + at);
            if (it != rules_.end()) return &it->second;
        }
        auto it = rules_.find(key);
        if (it != rules_.end()) return &it->second;
    }
    return nullptr;
}

// With no rule every action test is false, so the handlers fall back to their default answers.
bool KxServerCore::has(const Rule *r, const char *action)
{
    if (!r) return false;
    for (const auto &a : r->actions)
        if (a == action) return true;
    return false;
}

// ---- delayed work ----

// Sends now, or after the rule's delay.
void KxServerCore::answer(const Rule *r, const KxPeer &p, const uint8_t *msg, int len, const std::string &uid,
                          const char *extra)
{
    // A length of zero or less means the encoder produced nothing, so nothing is sent.
    if (len <= 0) return;
    // A delayed answer is sent later by Tick with " delayed=1" instead of the extra text given
    // here. Its due time uses now_, which Handle or Tick set last.
    if (has(r, "delay") && r->arg > 0) {
        delayed_.push_back({now_ + (uint64_t)r->arg, p, std::vector<uint8_t>(msg, msg + len), uid});
        return;
    }
    sendTo(p, msg, len, uid, extra);
}

// ---- what the servers know ----
uint16_t ids_[3] = {1, 2, 3};

// ---- handlers ----

// The line tells a test that the master now knows the device: a client's
// pre-check from here on finds it (the device's own "logged in" line may
// come before its first login reached the server).
KxServerCore::Device &KxServerCore::recordLogin(const std::string &uid, const KxPeer &from)
{
    // operator[] creates the record or keeps the existing one. Only the path is replaced here;
    // onLogin fills the other fields.
    Device &d = devices_[uid];
    d.via = from;
    out("LOGGEDIN %s %s %s", uid.c_str(), from.stream() ? "tcp" : "udp", text(from.addr).c_str());
    return d;
}

// Under "other" the answer is only the bare "from another master" message. Otherwise the answer
// lists every endpoint as the device's servers and reports the sender's address as seen.
void KxServerCore::onQuery(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltQueryMsg q;
    if (zolt_DecodeQuery(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    if (has(r, "other")) {
        answer(r, from, buf, zolt_EncodeBare(buf, sizeof buf, MSG_QUERY_DEVICE2_R_OTHER, ZOLT_DIR_MASTER_TO_PEER), uid);
        return;
    }
    ZoltQueryAnswerMsg a;
    a.count = (int)endpoints_.size();
    zolt_MakeDeviceRecord(a.record, q.uid, ids_, (uint16_t)a.count);
    a.seen = from.addr;
    for (int i = 0; i < a.count; ++i) a.servers[i] = endpoints_[(size_t)i];
    answer(r, from, buf, zolt_EncodeQueryAnswer(buf, sizeof buf, a), uid);
    // "notcp" goes out at once, even when a delay rule holds back the answer before it; buf can be
    // reused because answer has already sent or copied it.
    if (has(r, "notcp"))
        sendTo(from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_NO_TCP_SUPPORT, ZOLT_DIR_MASTER_TO_PEER, q.uid), uid);
}

// Each hello gets the next serial, starting at 1, with a fixed instance of 7.
void KxServerCore::onHello(const KxPeer &from, const Rule *r)
{
    ZoltHelloAnswerMsg a;
    a.seen = from.addr;
    a.long_form = true;
    a.serial = ++hello_serial_;
    a.instance = 7;
    uint8_t buf[64];
    answer(r, from, buf, zolt_EncodeHelloAnswer(buf, sizeof buf, MSG_HELLO1_R_NEW, a), "-");
}

// Precedence: "multilogin" wins, then "notlogin". An unrecorded device is "not logged in" unless
// the rule says "answer" or "old".
void KxServerCore::onPrecheck(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    char uid20[20];
    if (zolt_DecodeUid(payload, len, uid20) != 0) return;
    const std::string uid = uidText(uid20);
    uint8_t buf[128];
    auto dev = devices_.find(uid);
    if (has(r, "multilogin")) {
        ZoltUidResultMsg m;
        memcpy(m.uid, uid20, 20);
        m.result = -6;
        answer(r, from, buf, zolt_EncodeUidResult(buf, sizeof buf, MSG_MULTI_LOGIN_R, ZOLT_DIR_SERVER_TO_CLIENT, m),
               uid);
        return;
    }
    if (has(r, "notlogin") || (dev == devices_.end() && !has(r, "answer") && !has(r, "old"))) {
        answer(r, from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_DEVICE_NOT_LOGIN, ZOLT_DIR_SERVER_TO_CLIENT, uid20),
               uid);
        return;
    }
    ZoltPrecheckAnswerMsg a;
    memcpy(a.uid, uid20, 20);
    // An unrecorded device answered under "answer" reports NAT 2 and kVersionWord; "old" overrides
    // any recorded version.
    a.nat = dev != devices_.end() ? dev->second.nat : 2;
    a.version = has(r, "old") ? kOldVersionWord : dev != devices_.end() ? dev->second.version : kVersionWord;
    answer(r, from, buf, zolt_EncodePrecheckAnswer(buf, sizeof buf, a), uid, (" nat=" + std::to_string(a.nat)).c_str());
    if (has(r, "notcp"))
        sendTo(from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_NO_TCP_SUPPORT, ZOLT_DIR_SERVER_TO_CLIENT, uid20), uid);
}

// Stores the addresses, NAT, version and WAN bytes that later pre-checks, punch requests and
// session information read. The answer echoes the login's serial, instance and period.
void KxServerCore::onLogin(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltLoginMsg l;
    if (zolt_DecodeLogin(payload, len, l) != 0) return;
    const std::string uid = uidText(l.uid);
    Device &d = recordLogin(uid, from);
    d.local = l.local;
    d.nat = l.nat;
    d.version = l.version;
    memcpy(d.wan, l.wan, sizeof d.wan);
    ZoltLoginAnswerMsg a;
    memcpy(a.uid, l.uid, 20);
    a.seen = from.addr;
    a.long_form = true;
    a.serial = l.serial;
    a.instance = l.instance;
    a.period = l.period;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LOGIN_R_LONG];
    answer(r, from, buf, zolt_EncodeLoginAnswer(buf, sizeof buf, MSG_DEVICE_LOGIN1_R, a), uid);
}

void KxServerCore::onP2PRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltP2PRequestMsg q;
    if (zolt_DecodeP2PRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    auto it = devices_.find(uid);
    if (it == devices_.end() || it->second.via.stream()) return;  // a TCP device cannot punch
    const Device &d = it->second;
    // The request form maps to punch form 1, 2 or 3 for short, mid and any other form.
    const int form = q.form == ZOLT_P2P_REQUEST_SHORT ? 1 : q.form == ZOLT_P2P_REQUEST_MID ? 2 : 3;
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    // To the client: the device's addresses.
    ZoltPunchMsg c;
    c.form = form;
    memcpy(c.uid, q.uid, 20);
    c.target = d.via.addr;
    c.local[0] = d.local;
    c.random_id = q.random_id;
    c.partial_mac = q.partial_mac;
    c.client_nat = q.nat;
    c.device_nat = d.nat;
    memcpy(c.extra, d.wan, sizeof c.extra);
    // The client hears the device's path address, its local address and WAN bytes, and both NAT
    // types.
    answer(r, from, buf, zolt_EncodePunch(buf, sizeof buf, c, ZOLT_DIR_SERVER_TO_CLIENT), uid, " to=client");
    // To the device, from the endpoint it logs in to: the client's.
    ZoltPunchMsg v = c;
    // The device's copy swaps in the client's seen address, its local list and its WAN bytes. It
    // keeps the form, ids and NAT fields.
    v.target = from.addr;
    memset(v.local, 0, sizeof v.local);
    memcpy(v.local, q.local, sizeof v.local);
    memcpy(v.extra, q.wan, sizeof v.extra);
    answer(r, d.via, buf, zolt_EncodePunch(buf, sizeof buf, v, ZOLT_DIR_SERVER_TO_DEVICE), uid, " to=device");
}

// A null rule lets a caller bypass drop and delay; the security word is handed to the encoder.
void KxServerCore::relayAnswer(const KxPeer &to, const char *uid20, int32_t result, bool long_form, uint32_t rid,
                               uint32_t pmac, const Rule *r, uint16_t security)
{
    ZoltRelayResultMsg a;
    memcpy(a.uid, uid20, 20);
    a.result = result;
    a.has_identity = long_form;
    a.random_id = rid;
    a.partial_mac = pmac;
    uint8_t buf[64];
    answer(r, to, buf,
           zolt_EncodeRelayResult(buf, sizeof buf, MSG_RLY_REQUEST_R, ZOLT_DIR_SERVER_TO_CLIENT, a, security),
           uidText(uid20), (" result=" + std::to_string(result)).c_str());
}

void KxServerCore::onRelayRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltRelayRequestMsg q;
    if (zolt_DecodeRelayRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    // "result" answers without any device lookup or pending state; with "received" a RECEIVED
    // answer comes first.
    if (has(r, "result")) {
        if (has(r, "received"))
            relayAnswer(from, q.uid, ZOLT_RLY_RECEIVED, q.long_form, q.random_id, q.partial_mac, nullptr);
        relayAnswer(from, q.uid, (int32_t)r->arg, q.long_form, q.random_id, q.partial_mac, nullptr);
        return;
    }
    auto it = devices_.find(uid);
    if (it == devices_.end()) {
        relayAnswer(from, q.uid, ZOLT_RLY_NO_DEVICE, q.long_form, q.random_id, q.partial_mac, r);
        return;
    }
    // A known device gives the client RECEIVED at once; the device's own word comes later through
    // onRelayKnockAnswer.
    relayAnswer(from, q.uid, ZOLT_RLY_RECEIVED, q.long_form, q.random_id, q.partial_mac, r);
    ZoltRelayKnockMsg k;
    memcpy(k.uid, q.uid, 20);
    k.has_identity = q.long_form;
    k.random_id = q.random_id;
    k.partial_mac = q.partial_mac;
    uint8_t buf[64];
    int n = zolt_EncodeRelayKnock(buf, sizeof buf, k);
    // Bytes 6–7 of the knock header carry the number field of the client's request header.
    if (n >= ZOLT_HEADER_SIZE) cms::store_le16(buf + 6, security_word_);  // the client's mode
    // knocks starts at 1 for the knock sent below; Tick re-sends from now_ + kKnockEveryMs.
    // pending_ is a multimap, so several requests for one uid wait together.
    PendingRelay pr{from, q.long_form, q.random_id, q.partial_mac, {}, now_ + kKnockEveryMs, 1};
    if (n > 0) pr.knock.assign(buf, buf + n);
    pending_.insert({uid, pr});
    // The knock goes out directly, so no delay rule holds it back.
    sendTo(it->second.via, buf, n, uid);
}

// The device's answer settles every pending request for that uid; removing them stops Tick's
// knocks.
void KxServerCore::onRelayKnockAnswer(const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltRelayResultMsg a;
    if (zolt_DecodeRelayResult(payload, len, a) != 0) return;
    const std::string uid = uidText(a.uid);
    // Every request the knock stood for hears the device's word once.
    auto range = pending_.equal_range(uid);
    std::vector<PendingRelay> waiting;
    for (auto it = range.first; it != range.second; ++it) waiting.push_back(it->second);
    pending_.erase(range.first, range.second);
    for (const PendingRelay &p : waiting) {
        // Result 0 gives READY, which is then repeated through ready_; any other result gives
        // DEVICE_REFUSED. security_word_ here is the number field of the device's answer header.
        relayAnswer(p.client, a.uid, a.result == 0 ? ZOLT_RLY_READY : ZOLT_RLY_DEVICE_REFUSED, p.long_form, p.rid,
                    p.pmac, r, security_word_);  // the device's mode
        if (a.result == 0)
            ready_.push_back(Ready{p.client, std::string(a.uid, 20), p.long_form, p.rid, p.pmac, security_word_,
                                   now_ + kKnockEveryMs, 1});
    }
}

void KxServerCore::onSessionInfoRequest(const KxPeer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltSessionInfoRequestMsg q;
    if (zolt_DecodeSessionInfoRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    // Asking for session information ends the READY repeats for this uid and random id.
    ready_.erase(
        std::remove_if(ready_.begin(), ready_.end(),
                       [&](const Ready &x) { return x.rid == q.random_id && memcmp(x.uid.data(), q.uid, 20) == 0; }),
        ready_.end());
    auto dev = devices_.find(uid);
    // An unrecorded device gets no answer.
    if (dev == devices_.end()) return;
    const std::string key = identityKey(q.uid, q.random_id);
    uint8_t buf[256];
    ZoltSessionInfoMsg info;
    info.form = q.long_form ? ZOLT_RLY_INFO_NAT : ZOLT_RLY_INFO_MIN;
    memcpy(info.uid, q.uid, 20);
    info.client = from.addr;
    info.device = dev->second.via.addr;
    info.random_id = q.random_id;
    info.partial_mac = q.partial_mac;
    info.client_version = q.version;
    info.device_version = dev->second.version;
    info.client_protocol = ZOLT_PROTOCOL_VERSION;
    info.device_protocol = ZOLT_PROTOCOL_VERSION;
    info.client_nat = (uint8_t)q.nat;
    info.device_nat = (uint8_t)dev->second.nat;
    auto known = relay_by_identity_.find(key);
    if (known != relay_by_identity_.end()) {
        // Asked again (or at another server): the client hears it again
        // from where the session lives.
        RelaySession &s = relays_[known->second];
        info.relay_sid = s.sid;
        answer(r, s.client, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " again=1");
        return;
    }
    RelaySession s;
    // Session ids count up from next_relay_sid_.
    s.sid = next_relay_sid_++;
    s.client = from;
    s.device = dev->second.via;
    // A UDP device hears the relay from the endpoint the client asked.
    if (!s.device.stream()) s.device.endpoint = from.stream() ? 0 : from.endpoint;
    // Client and device receive the same information, naming the new session id.
    info.relay_sid = s.sid;
    relays_[s.sid] = s;
    relay_by_identity_[key] = s.sid;
    out("RELAY %d OPEN %s %s", s.sid, text(from.addr).c_str(), text(s.device.addr).c_str());
    answer(r, s.device, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " to=device");
    answer(r, s.client, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " to=client");
}

void KxServerCore::onRelayed(uint8_t *msg, int len, uint16_t type)
{
    // The session id is read from bytes 12–13; a message for an unknown session is dropped
    // silently.
    const uint16_t sid = cms::load_le16(msg + 12);
    auto it = relays_.find(sid);
    if (it == relays_.end()) return;
    RelaySession &s = it->second;
    uint8_t dir = 0;
    const uint16_t to_type = zolt_RelayForwardType(type, &dir);
    // The type and direction are rewritten in place to the forwarded ones; to_device picks which
    // side receives the message.
    cms::store_le16(msg + 8, to_type);
    msg[10] = dir;
    const bool to_device =
        to_type == MSG_RLY_PACKET_S2D || to_type == MSG_RLY_CLOSE_S2D || to_type == MSG_RLY_ALIVE_S2D;
    ++relayed_;
    relayed_bytes_ += (uint64_t)len;
    // With count at 1000, 2000 and so on, one FORWARD line is logged; every message adds to the
    // totals.
    if (++s.count % 1000 == 0) out("FORWARD %d 0x%04X %llu", s.sid, type, (unsigned long long)s.count);
    // Messages of types 0x050x carry no uid or tag, so sendTo logs them only when the forwarded
    // type falls outside 0x05xx.
    const bool quiet = (type & 0xFFF0) == 0x0500;
    // A secure session's message: the outer header names the session, the
    // inner one (enciphered, already of the forwarded type) goes on alone.
    const bool inner = msg[11] == 0x40 && len >= 2 * ZOLT_HEADER_SIZE;
    sendTo(to_device ? s.device : s.client, inner ? msg + ZOLT_HEADER_SIZE : msg, inner ? len - ZOLT_HEADER_SIZE : len,
           quiet ? "" : std::to_string(s.sid), quiet ? "" : (" relay=" + std::to_string(s.sid)).c_str());
}

void KxServerCore::Handle(const KxPeer &from, uint8_t *msg, int len, uint64_t now_ms)
{
    ZoltPacketHeader h;
    if (zolt_DecodeHeader(msg, (size_t)len, h) != 0 || h.magic != ZOLT_MAGIC) return;
    // The header's number field is kept for relay handlers as the sender's mode.
    security_word_ = h.number;
    now_ = now_ms;
    // A second-generation handler takes every message, so the handlers below and the rules are not
    // consulted.
    if (gen2_) {
        gen2_->Handle(*this, from, msg, len);
        return;
    }
    const uint8_t *payload = msg + ZOLT_HEADER_SIZE;
    // The declared payload length is capped at what arrived; for example, a header claiming 300
    // bytes with 100 received gives plen 100.
    const size_t plen = h.length <= (size_t)(len - ZOLT_HEADER_SIZE) ? h.length : (size_t)(len - ZOLT_HEADER_SIZE);
    const std::string uid = plen >= 20 ? uidText(reinterpret_cast<const char *>(payload)) : "-";
    // Relayed types skip the rules entirely: they are never dropped or delayed.
    if (zolt_RelayForwardType(h.type, nullptr) != 0) {
        if ((h.type & 0xFFF0) != 0x0500)
            out("RECV %s 0x%04X %s - %s", from.stream() ? "tcp" : "udp", h.type, text(from.addr).c_str(), uid.c_str());
        onRelayed(msg, len, h.type);
        return;
    }
    std::string extra;
    // Login fields are read at fixed payload offsets for the log line.
    if (h.type == MSG_DEVICE_LOGIN1 && plen >= ZOLT_LOGIN_LEN)
        extra = " serial=" + std::to_string(cms::load_le32(payload + 220)) +
                " period=" + std::to_string(cms::load_le16(payload + 226)) +
                " nat=" + std::to_string(cms::load_le32(payload + 36));
    if (h.type == 0x804 && plen >= 44)
        extra = " result=" + std::to_string((int32_t)cms::load_le32(payload + 40)) +
                " mode=" + std::to_string((int8_t)payload[38]);
    // "to" is the local address: the accepted socket's name for TCP, or the configured endpoint
    // for UDP.
    sockaddr_in to{};
    if (from.stream())
        to = from.local;
    else if (from.endpoint >= 0 && (size_t)from.endpoint < endpoints_.size())
        to = endpoints_[(size_t)from.endpoint];
    out("RECV %s 0x%04X %s %s %s%s", from.stream() ? "tcp" : "udp", h.type, text(from.addr).c_str(), text(to).c_str(),
        uid.c_str(), extra.c_str());
    Rule *r = ruleFor(h.type, uid, from);
    // A negative arg drops every match. Otherwise "drop 2" drops the first two (seen 0 and 1) and
    // answers from the third on; seen lasts until the script is reloaded.
    if (r && has(r, "drop") && (r->arg < 0 || r->seen++ < r->arg)) {
        out("DROP 0x%04X %s", h.type, uid.c_str());
        return;
    }
    uint8_t buf[64];
    switch (h.type) {
    case MSG_QUREY_DEVICE2: onQuery(from, payload, plen, r); break;
    case MSG_HELLO1:
    case MSG_HELLO1_DIAG: onHello(from, r); break;
    case MSG_P2P_PRECHECK1: onPrecheck(from, payload, plen, r); break;
    case MSG_DEVICE_LOGIN1: onLogin(from, payload, plen, r); break;
    case MSG_P2P_REQUEST: onP2PRequest(from, payload, plen, r); break;
    case MSG_RLY_REQUEST: onRelayRequest(from, payload, plen, r); break;
    case MSG_RLY_KNOCK_R: onRelayKnockAnswer(payload, plen, r); break;
    case MSG_RLY_SESSION_INFO_REQUEST: onSessionInfoRequest(from, payload, plen, r); break;
    // The TCP hello is answered only on a stream connection; over UDP it is only logged.
    case MSG_TCP_SERVER_HELLO:
        if (from.stream())
            sendTo(from, buf, zolt_EncodeBare(buf, sizeof buf, MSG_TCP_SERVER_HELLO, ZOLT_DIR_HELLO), "-");
        break;
    default: break;  // reports, session-information answers, tests: logged only
    }
}
