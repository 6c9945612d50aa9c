// The second-generation mode of the test server (kx_server_gen2.h).

#include "kx_server_gen2.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_io.h"
#include "zolt_login_codec.h"
#include "zolt_message_types.h"
#include "zolt_packet_header.h"

namespace {

std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string uidText(const uint8_t *p)
{
    std::string s(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), 20));
    return s.empty() ? "-" : s;
}

// What the log line of a message adds.
std::string details(uint16_t type, const uint8_t *p, size_t len)
{
    zolt2::DeviceLogin1 l;
    if (type != MSG_DEVICE_LOGIN1 || zolt2::DecodeDeviceLogin1(p, len, l) != 0) return "";
    char s[160];
    snprintf(s, sizeof s, " serial=%u period=%u nat=%u len=%zu", l.serial, l.period, l.nat, len);
    std::string out = s;
    if (l.has_mac) {
        snprintf(s, sizeof s, " mac=%02x:%02x:%02x:%02x:%02x:%02x", l.mac[0], l.mac[1], l.mac[2], l.mac[3], l.mac[4],
                 l.mac[5]);
        out += s;
    }
    return out;
}

}  // namespace

void KxServerGen2::Handle(KxServerCore &core, const KxPeer &from, uint8_t *msg, int len)
{
    const uint16_t type = cms::load_le16(msg + 8);
    const size_t plen = std::min<size_t>(cms::load_le16(msg + 4), (size_t)len - ZOLT_HEADER_SIZE);
    const uint8_t *p = msg + ZOLT_HEADER_SIZE;
    const std::string uid = plen >= 20 ? uidText(p) : "-";
    sockaddr_in to{};
    if (from.stream())
        to = from.local;
    else if (from.endpoint >= 0 && (size_t)from.endpoint < core.endpoints_.size())
        to = core.endpoints_[(size_t)from.endpoint];
    core.out("RECV %s 0x%04X %s %s %s%s", from.stream() ? "tcp" : "udp", type, text(from.addr).c_str(),
             text(to).c_str(), uid.c_str(), details(type, p, plen).c_str());
    KxServerCore::Rule *r = core.ruleFor(type, uid, from.stream());
    const bool dropped = KxServerCore::has(r, "drop") && (r->arg < 0 || r->seen++ < r->arg);
    if (dropped || (KxServerCore::has(r, "pass") && r->seen++ >= r->arg)) {
        core.out("DROP 0x%04X %s", type, uid.c_str());
        return;
    }
    switch (type) {
    case MSG_QUERY_DEVICE5: onQuery5(core, from, p, plen, r); break;
    case MSG_HELLO1:
    case MSG_DIAG_HELLO: onHello(core, from, type, r); break;
    case MSG_DEVICE_LOGIN1: onLogin(core, from, p, plen, r); break;
    default: break;  // wake-ups, reports: logged only
    }
}

void KxServerGen2::onQuery5(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len,
                            const KxServerCore::Rule *r)
{
    if (len < 20) return;
    const std::string uid = uidText(p);
    const char *uid20 = reinterpret_cast<const char *>(p);
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    if (KxServerCore::has(r, "notcp")) {
        core.answer(r, from, buf, zolt2::EncodeUidOnly(buf, sizeof buf, MSG_NO_TCP_SUPPORT, version_, uid20), uid);
        return;
    }
    if (KxServerCore::has(r, "other")) {
        core.answer(r, from, buf, zolt2::EncodeBareAnswer(buf, sizeof buf, MSG_QUERY_DEVICE4_R_OTHER, version_), uid);
        return;
    }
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

void KxServerGen2::onHello(KxServerCore &core, const KxPeer &from, uint16_t type, const KxServerCore::Rule *r)
{
    uint8_t buf[64];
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

void KxServerGen2::onLogin(KxServerCore &core, const KxPeer &from, const uint8_t *p, size_t len,
                           const KxServerCore::Rule *r)
{
    zolt2::DeviceLogin1 l;
    if (zolt2::DecodeDeviceLogin1(p, len, l) != 0) return;
    const std::string uid = uidText(p);
    KxServerCore::Device &d = core.devices_[uid];
    d.via = from;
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
