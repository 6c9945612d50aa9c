// A scriptable test server for the classic peer-to-peer protocol: master,
// P2P server and relay server in one process, over UDP and TCP.
//
//   kx_server --udp IP:PORT [--udp IP:PORT ...] [--tcp-port PORT ...]
//             [--script FILE] [--ids A,B,C]
//
// Every --udp endpoint serves every role; the device query answers list all
// of them as the device's servers. Each --tcp-port listens on the address of
// every --udp endpoint (a connection there is served like UDP; port 80
// doubles as the network-detection server). The answers follow the wire
// formats of the library; what a real server decides (NAT types, relay
// session ids) is kept simple.
//
// Script (re-read on SIGHUP), one rule a line, '#' starts a comment:
//   TYPE[/UID][@udp|@tcp] ACTION[+ACTION...] [ARG]
//   TYPE    message type received, hex (0x0211); the most specific rule wins
//   ACTION  answer     answer as a server would (the default)
//           drop [N]   drop the first N (all without N), then answer
//           delay MS   answer after MS
//           result N   relay request (0x205): answer with result N only
//           received   relay request: "received" (-7) before the result
//           notlogin   pre-check: "device not logged in" (0x227)
//           multilogin pre-check: "logged in more than once" (0x213, -6)
//           notcp      also send "no TCP support" (0x00A) for the UID
//           old        pre-check: answer with an old version word
//           other      query: answer "from another master" (0x00D)
//
// Output, one line per event (ms since start first):
//   <ms> RECV <udp|tcp> <type> <from> <to> <uid> [key=value ...]
//   <ms> SEND <udp|tcp> <type> <to> <uid> [key=value ...]
//   <ms> KEEPNAT <from>
//   <ms> RELAY <sid> OPEN <client> <device>
//   <ms> FORWARD <sid> <type> <count>        every 1000th relayed message
//   <ms> DROP <type> <uid>    a rule dropped the message
// Relayed data is counted, not logged one by one; the totals go out on
// SIGTERM: "<ms> TOTAL relayed=<n> bytes=<b>".

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "byte_io.h"
#include "zolt_packet_header.h"
#include "zolt_punch_msg.h"
#include "zolt_relay_msg.h"
#include "zolt_scramble.h"
#include "zolt_server_msg.h"
#include "zolt_wire_addr.h"

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReload = 0;

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
uint64_t gStart = 0;

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...)
{
    printf("%llu ", (unsigned long long)(nowMs() - gStart));
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
}

std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string uidText(const char *p)
{
    std::string s(p, strnlen(p, 20));
    return s.empty() ? "-" : s;
}

bool parseAddr(const std::string &s, sockaddr_in &a)
{
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(s.c_str() + colon + 1));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

// ---- transports ----

struct Conn {
    int fd = -1;
    sockaddr_in peer{};
    sockaddr_in local{};
    std::vector<uint8_t> buf;
};

// Where a message came from, and so where its answers go.
struct Peer {
    int udp = -1;  // the endpoint socket it reached
    sockaddr_in addr{};
    Conn *tcp = nullptr;
    bool stream() const { return tcp != nullptr; }
};

struct Endpoint {
    int fd = -1;
    sockaddr_in addr{};
};

std::vector<Endpoint> gEndpoints;
std::vector<int> gListeners;
std::vector<std::unique_ptr<Conn>> gConns;

void sendTo(const Peer &p, const uint8_t *msg, int len, const std::string &uid, const char *extra = "")
{
    if (len < ZOLT_HEADER_SIZE) return;
    std::vector<uint8_t> buf(msg, msg + len);
    buf[3] |= ZOLT_FLAG_SENT;
    size_t count = (buf[3] & ZOLT_FLAG_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : buf.size();
    TransCodePartial(buf.data(), buf.data(), buf.size(), count);
    const uint16_t type = cms::load_le16(msg + 8);
    if (p.tcp) {
        send(p.tcp->fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (*extra != '\0' || (type & 0xFF00) != 0x0500)
            out("SEND tcp 0x%04X %s %s%s", type, text(p.tcp->peer).c_str(), uid.c_str(), extra);
        return;
    }
    sendto(p.udp, buf.data(), buf.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&p.addr), sizeof p.addr);
    if (*extra != '\0' || (type & 0xFF00) != 0x0500)
        out("SEND udp 0x%04X %s %s%s", type, text(p.addr).c_str(), uid.c_str(), extra);
}

// ---- the script ----

struct Rule {
    std::vector<std::string> actions;
    long arg = -1;
    long seen = 0;
};
std::map<std::string, Rule> gRules;
std::string gScriptPath;

void loadScript()
{
    gRules.clear();
    if (gScriptPath.empty()) return;
    std::ifstream in(gScriptPath);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string key, actions;
        if (!(ls >> key >> actions)) continue;
        Rule r;
        std::istringstream as(actions);
        std::string a;
        while (std::getline(as, a, '+')) r.actions.push_back(a);
        long arg;
        if (ls >> arg) r.arg = arg;
        // Normalise the type part to 0x%04X.
        size_t rest = key.find_first_of("/@");
        unsigned type = (unsigned)strtoul(key.substr(0, rest).c_str(), nullptr, 16);
        char norm[16];
        snprintf(norm, sizeof norm, "0x%04X", type);
        gRules[std::string(norm) + (rest == std::string::npos ? "" : key.substr(rest))] = r;
    }
    out("SCRIPT %zu rules", gRules.size());
}

Rule *ruleFor(uint16_t type, const std::string &uid, bool stream)
{
    char norm[16];
    snprintf(norm, sizeof norm, "0x%04X", type);
    const std::string t = norm, how = stream ? "@tcp" : "@udp";
    for (const std::string &key : {t + "/" + uid + how, t + "/" + uid, t + how, t}) {
        auto it = gRules.find(key);
        if (it != gRules.end()) return &it->second;
    }
    return nullptr;
}

bool has(const Rule *r, const char *action)
{
    if (!r) return false;
    for (const auto &a : r->actions)
        if (a == action) return true;
    return false;
}

// ---- delayed work ----

struct Delayed {
    uint64_t at;
    Peer to;
    std::vector<uint8_t> msg;
    std::string uid;
};
std::vector<Delayed> gDelayed;

// Sends now, or after the rule's delay.
void answer(const Rule *r, const Peer &p, const uint8_t *msg, int len, const std::string &uid, const char *extra = "")
{
    if (len <= 0) return;
    if (has(r, "delay") && r->arg > 0) {
        gDelayed.push_back({nowMs() + (uint64_t)r->arg, p, std::vector<uint8_t>(msg, msg + len), uid});
        return;
    }
    sendTo(p, msg, len, uid, extra);
}

// ---- what the servers know ----

const uint32_t kVersionWord = 0x0201080D;
const uint32_t kOldVersionWord = 0x01000000;
uint16_t gIds[3] = {1, 2, 3};

struct Device {
    Peer via;  // where its logins came from (its relay connection for a TCP device)
    sockaddr_in local{};
    uint32_t nat = 0;
    uint32_t version = 0;
    sockaddr_in wan[8]{};
};
std::map<std::string, Device> gDevices;

struct PendingRelay {
    Peer client;
    bool long_form = false;
    uint32_t rid = 0, pmac = 0;
};
std::multimap<std::string, PendingRelay> gPending;  // by UID

struct RelaySession {
    int sid;
    Peer client, device;
    uint64_t count = 0;
};
std::map<int, RelaySession> gRelays;
std::map<std::string, int> gRelayByIdentity;  // uid/rid -> sid
int gNextRelaySid = 100;
uint64_t gRelayed = 0, gRelayedBytes = 0;

std::string identityKey(const char *uid, uint32_t rid) { return uidText(uid) + "/" + std::to_string(rid); }

// ---- handlers ----

void onQuery(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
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
    a.count = (int)gEndpoints.size();
    zolt_MakeDeviceRecord(a.record, q.uid, gIds, (uint16_t)a.count);
    a.seen = from.addr;
    for (int i = 0; i < a.count; ++i) a.servers[i] = gEndpoints[(size_t)i].addr;
    answer(r, from, buf, zolt_EncodeQueryAnswer(buf, sizeof buf, a), uid);
    if (has(r, "notcp"))
        sendTo(from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_NO_TCP_SUPPORT, ZOLT_DIR_MASTER_TO_PEER, q.uid), uid);
}

void onHello(const Peer &from, const Rule *r)
{
    ZoltHelloAnswerMsg a;
    a.seen = from.addr;
    a.long_form = true;
    static uint32_t serial = 0;
    a.serial = ++serial;
    a.instance = 7;
    uint8_t buf[64];
    answer(r, from, buf, zolt_EncodeHelloAnswer(buf, sizeof buf, MSG_HELLO1_R_NEW, a), "-");
}

void onPrecheck(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    char uid20[20];
    if (zolt_DecodeUid(payload, len, uid20) != 0) return;
    const std::string uid = uidText(uid20);
    uint8_t buf[128];
    auto dev = gDevices.find(uid);
    if (has(r, "multilogin")) {
        ZoltUidResultMsg m;
        memcpy(m.uid, uid20, 20);
        m.result = -6;
        answer(r, from, buf, zolt_EncodeUidResult(buf, sizeof buf, MSG_MULTI_LOGIN_R, ZOLT_DIR_SERVER_TO_CLIENT, m),
               uid);
        return;
    }
    if (has(r, "notlogin") || (dev == gDevices.end() && !has(r, "answer") && !has(r, "old"))) {
        answer(r, from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_DEVICE_NOT_LOGIN, ZOLT_DIR_SERVER_TO_CLIENT, uid20),
               uid);
        return;
    }
    ZoltPrecheckAnswerMsg a;
    memcpy(a.uid, uid20, 20);
    a.nat = dev != gDevices.end() ? dev->second.nat : 2;
    a.version = has(r, "old") ? kOldVersionWord : dev != gDevices.end() ? dev->second.version : kVersionWord;
    answer(r, from, buf, zolt_EncodePrecheckAnswer(buf, sizeof buf, a), uid, (" nat=" + std::to_string(a.nat)).c_str());
    if (has(r, "notcp"))
        sendTo(from, buf, zolt_EncodeUid(buf, sizeof buf, MSG_NO_TCP_SUPPORT, ZOLT_DIR_SERVER_TO_CLIENT, uid20), uid);
}

void onLogin(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltLoginMsg l;
    if (zolt_DecodeLogin(payload, len, l) != 0) return;
    const std::string uid = uidText(l.uid);
    Device &d = gDevices[uid];
    d.via = from;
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

void onP2PRequest(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltP2PRequestMsg q;
    if (zolt_DecodeP2PRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    auto it = gDevices.find(uid);
    if (it == gDevices.end() || it->second.via.stream()) return;  // a TCP device cannot punch
    const Device &d = it->second;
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
    answer(r, from, buf, zolt_EncodePunch(buf, sizeof buf, c, ZOLT_DIR_SERVER_TO_CLIENT), uid, " to=client");
    // To the device, from the endpoint it logs in to: the client's.
    ZoltPunchMsg v = c;
    v.target = from.addr;
    memset(v.local, 0, sizeof v.local);
    memcpy(v.local, q.local, sizeof v.local);
    memcpy(v.extra, q.wan, sizeof v.extra);
    answer(r, d.via, buf, zolt_EncodePunch(buf, sizeof buf, v, ZOLT_DIR_SERVER_TO_DEVICE), uid, " to=device");
}

// The security word (header bytes 6-7) of the message being handled: the
// relay passes each side's mode on to the other.
uint16_t gSecurityWord = 0;

void relayAnswer(const Peer &to, const char *uid20, int32_t result, bool long_form, uint32_t rid, uint32_t pmac,
                 const Rule *r, uint16_t security = 0)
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

void onRelayRequest(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltRelayRequestMsg q;
    if (zolt_DecodeRelayRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    if (has(r, "result")) {
        if (has(r, "received"))
            relayAnswer(from, q.uid, ZOLT_RLY_RECEIVED, q.long_form, q.random_id, q.partial_mac, nullptr);
        relayAnswer(from, q.uid, (int32_t)r->arg, q.long_form, q.random_id, q.partial_mac, nullptr);
        return;
    }
    auto it = gDevices.find(uid);
    if (it == gDevices.end()) {
        relayAnswer(from, q.uid, ZOLT_RLY_NO_DEVICE, q.long_form, q.random_id, q.partial_mac, r);
        return;
    }
    relayAnswer(from, q.uid, ZOLT_RLY_RECEIVED, q.long_form, q.random_id, q.partial_mac, r);
    gPending.insert({uid, PendingRelay{from, q.long_form, q.random_id, q.partial_mac}});
    ZoltRelayKnockMsg k;
    memcpy(k.uid, q.uid, 20);
    k.has_identity = q.long_form;
    k.random_id = q.random_id;
    k.partial_mac = q.partial_mac;
    uint8_t buf[64];
    int n = zolt_EncodeRelayKnock(buf, sizeof buf, k);
    if (n >= ZOLT_HEADER_SIZE) cms::store_le16(buf + 6, gSecurityWord);  // the client's mode
    sendTo(it->second.via, buf, n, uid);
}

void onRelayKnockAnswer(const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltRelayResultMsg a;
    if (zolt_DecodeRelayResult(payload, len, a) != 0) return;
    const std::string uid = uidText(a.uid);
    // Every request the knock stood for hears the device's word once.
    auto range = gPending.equal_range(uid);
    std::vector<PendingRelay> waiting;
    for (auto it = range.first; it != range.second; ++it) waiting.push_back(it->second);
    gPending.erase(range.first, range.second);
    for (const PendingRelay &p : waiting)
        relayAnswer(p.client, a.uid, a.result == 0 ? ZOLT_RLY_READY : ZOLT_RLY_DEVICE_REFUSED, p.long_form, p.rid,
                    p.pmac, r, gSecurityWord);  // the device's mode
}

void onSessionInfoRequest(const Peer &from, const uint8_t *payload, size_t len, const Rule *r)
{
    ZoltSessionInfoRequestMsg q;
    if (zolt_DecodeSessionInfoRequest(payload, len, q) != 0) return;
    const std::string uid = uidText(q.uid);
    auto dev = gDevices.find(uid);
    if (dev == gDevices.end()) return;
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
    auto known = gRelayByIdentity.find(key);
    if (known != gRelayByIdentity.end()) {
        // Asked again (or at another server): the client hears it again
        // from where the session lives.
        RelaySession &s = gRelays[known->second];
        info.relay_sid = s.sid;
        answer(r, s.client, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " again=1");
        return;
    }
    RelaySession s;
    s.sid = gNextRelaySid++;
    s.client = from;
    s.device = dev->second.via;
    // A UDP device hears the relay from the endpoint the client asked.
    if (!s.device.stream()) s.device.udp = from.stream() ? gEndpoints[0].fd : from.udp;
    info.relay_sid = s.sid;
    gRelays[s.sid] = s;
    gRelayByIdentity[key] = s.sid;
    out("RELAY %d OPEN %s %s", s.sid, text(from.addr).c_str(), text(s.device.addr).c_str());
    answer(r, s.device, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " to=device");
    answer(r, s.client, buf, zolt_EncodeSessionInfo(buf, sizeof buf, info, ZOLT_PROTOCOL_VERSION), uid, " to=client");
}

void onRelayed(uint8_t *msg, int len, uint16_t type)
{
    const uint16_t sid = cms::load_le16(msg + 12);
    auto it = gRelays.find(sid);
    if (it == gRelays.end()) return;
    RelaySession &s = it->second;
    uint8_t dir = 0;
    const uint16_t to_type = zolt_RelayForwardType(type, &dir);
    cms::store_le16(msg + 8, to_type);
    msg[10] = dir;
    const bool to_device =
        to_type == MSG_RLY_PACKET_S2D || to_type == MSG_RLY_CLOSE_S2D || to_type == MSG_RLY_ALIVE_S2D;
    ++gRelayed;
    gRelayedBytes += (uint64_t)len;
    if (++s.count % 1000 == 0) out("FORWARD %d 0x%04X %llu", s.sid, type, (unsigned long long)s.count);
    const bool quiet = (type & 0xFFF0) == 0x0500;
    // A secure session's message: the outer header names the session, the
    // inner one (enciphered, already of the forwarded type) goes on alone.
    const bool inner = msg[11] == 0x40 && len >= 2 * ZOLT_HEADER_SIZE;
    sendTo(to_device ? s.device : s.client, inner ? msg + ZOLT_HEADER_SIZE : msg, inner ? len - ZOLT_HEADER_SIZE : len,
           quiet ? "" : std::to_string(s.sid), quiet ? "" : (" relay=" + std::to_string(s.sid)).c_str());
}

void handle(const Peer &from, uint8_t *msg, int len)
{
    ZoltPacketHeader h;
    if (zolt_DecodeHeader(msg, (size_t)len, h) != 0 || h.magic != ZOLT_MAGIC) return;
    gSecurityWord = h.number;
    const uint8_t *payload = msg + ZOLT_HEADER_SIZE;
    const size_t plen = h.length <= (size_t)(len - ZOLT_HEADER_SIZE) ? h.length : (size_t)(len - ZOLT_HEADER_SIZE);
    const std::string uid = plen >= 20 ? uidText(reinterpret_cast<const char *>(payload)) : "-";
    if (zolt_RelayForwardType(h.type, nullptr) != 0) {
        if ((h.type & 0xFFF0) != 0x0500)
            out("RECV %s 0x%04X %s - %s", from.stream() ? "tcp" : "udp", h.type, text(from.addr).c_str(), uid.c_str());
        onRelayed(msg, len, h.type);
        return;
    }
    std::string extra;
    if (h.type == MSG_DEVICE_LOGIN1 && plen >= ZOLT_LOGIN_LEN)
        extra = " serial=" + std::to_string(cms::load_le32(payload + 220)) +
                " period=" + std::to_string(cms::load_le16(payload + 226)) +
                " nat=" + std::to_string(cms::load_le32(payload + 36));
    if (h.type == 0x804 && plen >= 44)
        extra = " result=" + std::to_string((int32_t)cms::load_le32(payload + 40)) +
                " mode=" + std::to_string((int8_t)payload[38]);
    sockaddr_in to{};
    if (from.stream())
        to = from.tcp->local;
    else
        for (const Endpoint &e : gEndpoints)
            if (e.fd == from.udp) to = e.addr;
    out("RECV %s 0x%04X %s %s %s%s", from.stream() ? "tcp" : "udp", h.type, text(from.addr).c_str(), text(to).c_str(),
        uid.c_str(), extra.c_str());
    Rule *r = ruleFor(h.type, uid, from.stream());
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
    case MSG_TCP_SERVER_HELLO:
        if (from.stream())
            sendTo(from, buf, zolt_EncodeBare(buf, sizeof buf, MSG_TCP_SERVER_HELLO, ZOLT_DIR_HELLO), "-");
        break;
    default: break;  // reports, session-information answers, tests: logged only
    }
}

// Unscrambles a whole message in place: header, then the payload.
void unscramble(uint8_t *buf, size_t n)
{
    ReverseTransCodePartial(buf, buf, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    size_t payload = n - ZOLT_HEADER_SIZE;
    ReverseTransCodePartial(buf + ZOLT_HEADER_SIZE, buf + ZOLT_HEADER_SIZE, payload,
                            (buf[3] & ZOLT_FLAG_PARTIAL) ? 48 : payload);
}

void readUdp(const Endpoint &e)
{
    for (int i = 0; i < 64; ++i) {
        uint8_t buf[2048];
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(e.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &sl);
        if (n < 0) return;
        if (n == ZOLT_KEEP_NAT_LEN && memcmp(buf, kZoltKeepNat, ZOLT_KEEP_NAT_LEN) == 0) {
            out("KEEPNAT %s", text(src).c_str());
            continue;
        }
        if (n < ZOLT_HEADER_SIZE || n > ZOLT_MAX_DATAGRAM) continue;
        unscramble(buf, (size_t)n);
        Peer p;
        p.udp = e.fd;
        p.addr = src;
        handle(p, buf, (int)n);
    }
}

// Reads what a connection has; answers false when it closed.
bool readTcp(Conn &c)
{
    uint8_t tmp[4096];
    ssize_t n = recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.buf.insert(c.buf.end(), tmp, tmp + n);
    while (c.buf.size() >= ZOLT_HEADER_SIZE) {
        uint8_t head[ZOLT_HEADER_SIZE];
        ReverseTransCodePartial(c.buf.data(), head, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        if (cms::load_le16(head) != ZOLT_MAGIC) {
            c.buf.erase(c.buf.begin());
            continue;
        }
        size_t len = cms::load_le16(head + 4);
        if (len > ZOLT_MAX_PAYLOAD) {
            c.buf.erase(c.buf.begin(), c.buf.begin() + ZOLT_HEADER_SIZE);
            continue;
        }
        if (c.buf.size() < ZOLT_HEADER_SIZE + len) break;
        std::vector<uint8_t> msg(c.buf.begin(), c.buf.begin() + (long)(ZOLT_HEADER_SIZE + len));
        c.buf.erase(c.buf.begin(), c.buf.begin() + (long)(ZOLT_HEADER_SIZE + len));
        unscramble(msg.data(), msg.size());
        Peer p;
        p.tcp = &c;
        p.addr = c.peer;
        handle(p, msg.data(), (int)msg.size());
    }
    return true;
}

void forgetConn(Conn *c)
{
    // Sessions and devices that went by this connection lose it.
    for (auto it = gDevices.begin(); it != gDevices.end();)
        it = it->second.via.tcp == c ? gDevices.erase(it) : std::next(it);
    for (auto it = gRelays.begin(); it != gRelays.end();)
        it = (it->second.client.tcp == c || it->second.device.tcp == c) ? gRelays.erase(it) : std::next(it);
    for (auto it = gPending.begin(); it != gPending.end();)
        it = it->second.client.tcp == c ? gPending.erase(it) : std::next(it);
    gDelayed.erase(std::remove_if(gDelayed.begin(), gDelayed.end(), [c](const Delayed &d) { return d.to.tcp == c; }),
                   gDelayed.end());
    close(c->fd);
}

int listenOn(const sockaddr_in &a, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) {
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "bind %s: %s\n", text(a).c_str(), strerror(errno));
        exit(1);
    }
    if (type == SOCK_STREAM) listen(fd, 64);
    return fd;
}

void onSignal(int sig)
{
    if (sig == SIGHUP)
        gReload = 1;
    else
        gStop = 1;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    gStart = nowMs();
    std::vector<uint16_t> tcp_ports;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--udp") {
            Endpoint e;
            if (!parseAddr(val, e.addr)) return 2;
            gEndpoints.push_back(e);
        } else if (opt == "--tcp-port") {
            tcp_ports.push_back((uint16_t)atoi(val.c_str()));
        } else if (opt == "--script") {
            gScriptPath = val;
        } else if (opt == "--ids") {
            sscanf(val.c_str(), "%hu,%hu,%hu", &gIds[0], &gIds[1], &gIds[2]);
        } else {
            return 2;
        }
    }
    if (gEndpoints.empty()) {
        fprintf(stderr, "usage: kx_server --udp IP:PORT ... [--tcp-port PORT ...] [--script FILE] [--ids A,B,C]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGHUP, onSignal);
    loadScript();
    for (Endpoint &e : gEndpoints) e.fd = listenOn(e.addr, SOCK_DGRAM);
    for (const Endpoint &e : gEndpoints)
        for (uint16_t port : tcp_ports) {
            sockaddr_in a = e.addr;
            a.sin_port = htons(port);
            gListeners.push_back(listenOn(a, SOCK_STREAM));
        }
    out("READY");
    while (!gStop) {
        if (gReload) {
            gReload = 0;
            loadScript();
        }
        std::vector<pollfd> fds;
        for (const Endpoint &e : gEndpoints) fds.push_back({e.fd, POLLIN, 0});
        for (int l : gListeners) fds.push_back({l, POLLIN, 0});
        for (const auto &c : gConns) fds.push_back({c->fd, POLLIN, 0});
        int wait = 200;
        const uint64_t now = nowMs();
        for (const Delayed &d : gDelayed) wait = std::min<int>(wait, d.at > now ? (int)(d.at - now) : 0);
        int r = poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR) break;
        size_t k = 0;
        for (const Endpoint &e : gEndpoints)
            if (fds[k++].revents) readUdp(e);
        for (int l : gListeners) {
            if (!fds[k++].revents) continue;
            auto c = std::make_unique<Conn>();
            socklen_t sl = sizeof c->peer;
            c->fd = accept4(l, reinterpret_cast<sockaddr *>(&c->peer), &sl, SOCK_CLOEXEC);
            if (c->fd < 0) continue;
            sl = sizeof c->local;
            getsockname(c->fd, reinterpret_cast<sockaddr *>(&c->local), &sl);
            out("ACCEPT %s %s", text(c->peer).c_str(), text(c->local).c_str());
            gConns.push_back(std::move(c));
        }
        const size_t nconn = fds.size() - k;
        for (size_t i = 0; i < nconn && i < gConns.size(); ++i) {
            if (!fds[k + i].revents) continue;
            if (!readTcp(*gConns[i])) {
                out("CLOSE %s", text(gConns[i]->peer).c_str());
                forgetConn(gConns[i].get());
                gConns[i].reset();
            }
        }
        gConns.erase(std::remove_if(gConns.begin(), gConns.end(), [](const std::unique_ptr<Conn> &c) { return !c; }),
                     gConns.end());
        const uint64_t t = nowMs();
        for (size_t i = 0; i < gDelayed.size();) {
            if (gDelayed[i].at > t) {
                ++i;
                continue;
            }
            Delayed d = gDelayed[i];
            gDelayed.erase(gDelayed.begin() + (long)i);
            sendTo(d.to, d.msg.data(), (int)d.msg.size(), d.uid, " delayed=1");
        }
    }
    out("TOTAL relayed=%llu bytes=%llu", (unsigned long long)gRelayed, (unsigned long long)gRelayedBytes);
    return 0;
}
