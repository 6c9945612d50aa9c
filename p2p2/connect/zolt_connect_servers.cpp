// A connect's bookkeeping on the device's server entries: relay answers,
// relay success, the device status and protocol version each server
// reported, and the connect report to the servers that take it. Only the
// entry whose address and port are the sender's changes.

#include "zolt_connect_servers.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_address.h"
#include "zolt_connect_driver.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_nat_type.h"
#include "zolt_report_msg.h"
#include "ozk_object.h"
#include "zolt_send.h"
#include "zolt_sessions.h"
#include "pelk_platform.h"

namespace {

// These values are the per-entry relay states; the record's relay_state also moves to 4, which is
// set by number at the end of the UDP answer update.
enum { kRelayRequested = 1, kRelayRetry = 2, kRelayGranted = 3, kRelayConnected = 5 };
enum { kTcpPrecheck = 9, kTcpRelayRequested = 12, kTcpRetry = 13, kTcpGranted = 15, kTcpRelayConnected = 18 };
// The report body ends with the 4-byte elapsed time at offset 524, so 528 bytes hold it exactly.
enum { kReportLen = 528 };

// The entry whose UDP (tcp false) or TCP address is host:port.
ZoltSessionServer *entryIn(ZoltSessionServer *entries, const char *host, uint16_t port_n, bool tcp)
{
    ZoltNetAddr a;
    // A null host, or a host that cannot be converted, matches nothing.
    if (!host || zolt_netaddr_put_content(host, port_n, &a) != 0) return nullptr;
    for (int k = 0; k < ZOLT_SESSION_SERVERS; ++k) {
        const ZoltNetAddr &mine = tcp ? entries[k].tcp_addr : entries[k].udp_addr;
        // Entries with port 0 count as empty and never match; when several entries match, the
        // first one wins.
        if (mine.port != 0 && Check_Addr_TheSame(&mine, &a) == 0) return &entries[k];
    }
    return nullptr;
}

ZoltSessionServer *entryOf(int sid, const char *host, uint16_t port_n, bool tcp)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    return s ? entryIn(s->servers, host, port_n, tcp) : nullptr;
}

void putBlock(uint8_t *p, const ZoltNetAddr &a)
{
    // The IPv4 block of an address record (an IPv4-mapped one included).
    uint32_t ip = 0;
    // An IPv6 address counts as IPv4-mapped when bytes 10 and 11 are 0xFF; its IPv4 part is then
    // bytes 12 to 15.
    const bool mapped = a.family == ZOLT_NETADDR_V6 && a.addr[10] == 0xFF && a.addr[11] == 0xFF;
    memcpy(&ip, a.family == ZOLT_NETADDR_V4 ? a.addr : a.addr + 12, 4);
    // For any other IPv6 address, nothing is written to the block.
    if (a.family == ZOLT_NETADDR_V4 || mapped) zolt_PutAddrBlock(p, ip, a.port);
}

// The head of the success message and the report: UID, the first 16 bytes
// of the send-path address, the NAT types, the connection mode.
ZoltConnectSuccess headOf(const ZoltSessionRecord &s, uint8_t mode)
{
    // Zero-initialized, so fields not set below are zero; the UID is copied as 20 bytes and the
    // send-path address as 16.
    ZoltConnectSuccess m{};
    memcpy(m.uid, s.h.uid, 20);
    memcpy(m.peer, &s.send_addr, 16);
    m.peer_nat = s.h.peer_nat_type;
    m.own_nat = zolt2_Lib().nat.type.load();
    m.mode = mode;
    return m;
}

bool sendTo(TConnection *c, const ZoltNetAddr &a, uint8_t *msg, int len)
{
    char host[64];
    uint16_t port = 0;
    // A null connection, or an address that cannot be turned back into text, is reported as a
    // failed send.
    if (!c || zolt_netaddr_get_content(&a, sizeof host, host, &port, nullptr) != 0) return false;
    return zolt_SendMessage(c, msg, len, host, port) > 0;
}

}  // namespace

void _UpdateUdpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    ZoltSessionServer *e = entryOf(sid, host, port_n, false);
    if (!s || !e) return;
    const int32_t former = e->relay_state;
    // A -7 answer to a first request moves the entry to retry and changes nothing else.
    if (former == kRelayRequested && result == -7) {
        e->relay_state = kRelayRetry;
        return;
    }
    // Only a success (result 0) answering a request or a retry goes on; any other result, or a
    // success in any other state, is ignored.
    if (result != 0 || (former != kRelayRequested && former != kRelayRetry)) return;
    e->relay_state = kRelayGranted;
    // The record-level state follows only when it was still in the state this entry had, so a
    // record that has moved on is left alone.
    if (s->relay_state != former) return;
    s->relay_state = kRelayGranted;
    bool wanted = false;
    // info_wanted is set on this entry only when no entry has it yet, so this path does not give a
    // second entry the flag.
    for (const ZoltSessionServer &o : s->servers) wanted = wanted || o.info_wanted;
    if (!wanted) e->info_wanted = 1;
    s->relay_state = 4;
    // The record then uses this server's UDP address as its relay server.
    s->relay_server = e->udp_addr;
}

void _UpdateTcpServerRelayRequestRStatus(int sid, const char *host, uint16_t port_n, int result)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    ZoltSessionServer *e = entryOf(sid, host, port_n, true);
    if (!s || !e) return;
    const int32_t st = e->tcp_relay_state;
    // A TCP entry retries on -7 from either the precheck or the requested state; unlike the UDP
    // update, the record's state is not compared.
    if ((st == kTcpPrecheck || st == kTcpRelayRequested) && result == -7) {
        e->tcp_relay_state = kTcpRetry;
        return;
    }
    if (result != 0 || (st != kTcpPrecheck && st != kTcpRelayRequested && st != kTcpRetry)) return;
    e->tcp_relay_state = kTcpGranted;
    e->last_send_ms = 0;
    s->tcp_state = kTcpGranted;
}

void _UpdateUdpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n)
{
    ZoltSessionServer *e = entryOf(sid, host, port_n, false);
    // Only a granted entry becomes connected; any other state is left as it is.
    if (e && e->relay_state == kRelayGranted) e->relay_state = kRelayConnected;
}

void _UpdateTcpServerRelaySuccessStatus(int sid, const char *host, uint16_t port_n)
{
    ZoltSessionServer *e = entryOf(sid, host, port_n, true);
    if (e && e->tcp_relay_state == kTcpGranted) e->tcp_relay_state = kTcpRelayConnected;
}

// A server's TCP address goes on that server's entry: the one holding its
// UDP address (the entries follow the device's list, the engine's slots need
// not), else, where the servers are known by TCP alone, the first entry
// without an address.
void zolt_NoteServerTcp(ZoltSessionServer *entries, const p2pconn::Engine &e, int fd, const sockaddr_in &to)
{
    // A descriptor of 0 or below is ignored.
    if (fd <= 0) return;
    bool server = false;  // not a master's or the detection's connection
    // The descriptor must be held by one of the engine's server slots; other connections file
    // nothing.
    for (int k = 0; k < p2pconn::kServers; ++k) server = server || e.servers[k].tcp_socket == fd;
    if (!server) return;
    char text[INET_ADDRSTRLEN];
    zolt_AddrTextOf(to, text);
    ZoltNetAddr tcp;
    if (zolt_netaddr_put_content(text, to.sin_port, &tcp) != 0) return;
    ZoltSessionServer *same_host = nullptr, *empty = nullptr;
    for (int k = 0; k < ZOLT_SESSION_SERVERS; ++k) {
        ZoltSessionServer &x = entries[k];
        // An entry already holding this TCP address stops the search, so repeated calls do not
        // file the address twice.
        if (x.tcp_addr.port != 0 && Check_Addr_TheSame(&x.tcp_addr, &tcp) == 0) return;
        // Matching is by family and address bytes only, ignoring the port. With entries of UDP
        // A:10001 and B:10001, a TCP connection to B:443 files B:443 on the second entry.
        if (x.udp_addr.port != 0 && x.udp_addr.family == tcp.family &&
            memcmp(x.udp_addr.addr, tcp.addr, sizeof tcp.addr) == 0) {
            if (!same_host) same_host = &x;
        } else if (x.udp_addr.port == 0 && x.tcp_addr.port == 0 && !empty) {
            empty = &x;
        }
    }
    // A same-host entry wins over an empty one; with neither, the address is not filed.
    if (same_host) {
        same_host->tcp_addr = tcp;
    } else if (empty) {
        empty->tcp_addr = tcp;
    }
}

bool zolt_FileDeviceStatus(ZoltSessionServer *entries, const char *host, uint16_t port_n, uint16_t type)
{
    // The UDP addresses are searched first, then the TCP addresses.
    ZoltSessionServer *e = entryIn(entries, host, port_n, false);
    if (!e) e = entryIn(entries, host, port_n, true);
    if (!e) return false;
    e->device_status = type == MSG_DEVICE_NOT_LOGIN ? -19 : type == MSG_DEVICE_SLEEP ? -64 : -1;
    return true;
}

void _UpdateDeviceStatus(int sid, const char *host, uint16_t port_n, uint16_t type)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s || !zolt_FileDeviceStatus(s->servers, host, port_n, type)) return;
    // Only the first word starts the clock; later words leave first_status_ms as it is.
    if (s->first_status_ms == 0) s->first_status_ms = ozk_monotonic_ms();
}

bool zolt_ServersSayAsleep(const ZoltSessionServer *entries, uint64_t since_first_ms, uint32_t ms)
{
    int with_port = 0, asleep = 0;
    for (int k = 0; k < ZOLT_SESSION_SERVERS; ++k) {
        const ZoltSessionServer &e = entries[k];
        // Entries with neither port set are not counted at all.
        if (e.udp_addr.port == 0 && e.tcp_addr.port == 0) continue;
        ++with_port;
        if (e.device_status == -64) ++asleep;
    }
    // With 3 entries in use and 1 saying asleep, the result is false at 500 ms and true at 1500 ms
    // when ms is 1000; with all 3 asleep, it is true at once. No entries in use gives false.
    return (asleep > 0 && since_first_ms > ms) || (with_port > 0 && asleep == with_port);
}

bool isDeviceSleep(int sid, uint32_t ms)
{
    const ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return false;
    // Before any word, since is 0, so only the case where every entry says asleep could hold.
    const uint64_t since = s->first_status_ms ? ozk_monotonic_ms() - s->first_status_ms : 0;
    return zolt_ServersSayAsleep(s->servers, since, ms);
}

void _UpdateServerProtocolVersion(int sid, int kind, const char *host, uint16_t port_n, uint8_t version)
{
    // Kind 1 matches the TCP address; every other kind matches the UDP address.
    if (ZoltSessionServer *e = entryOf(sid, host, port_n, kind == 1)) e->proto_version = version;
}

void SendConnectResult(int sid, int result, uint8_t mode, const char *relay_host, uint16_t relay_port, int tcp)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    uint8_t msg[ZOLT_HEADER_SIZE + kReportLen];
    // A null body means the message did not fit, and nothing is sent.
    uint8_t *p = zolt_BeginMessageV2(msg, sizeof msg, MSG_CONNECT_REPORT, ZOLT_ROUTE_CLIENT, kReportLen);
    if (!p) return;
    zolt_PutConnectHead(p, headOf(*s, mode));
    cms::store_le32(p + 40, (uint32_t)result);
    cms::store_le32(p + 44, s->peer_lib_version);
    cms::store_le32(p + 48, ZOLT_LIBRARY_VERSION);
    cms::store_le32(p + 52, s->h.random_id.value);
    cms::store_le32(p + 56, s->h.random_id.value2);
    // Up to four local addresses go at 16-byte steps from offset 60.
    for (int k = 0; k < 4 && k < lib.gsLocalNetworkInfo.count; ++k)
        zolt_PutAddrBlock(p + 60 + 16 * k, lib.gsLocalNetworkInfo.addr[k], lib.gsLocalNetworkInfo.port[k]);
    ZoltWanAddr wan[ZOLT_OWN_WAN_ADDRS];
    zolt_OwnWanAddrs(wan);
    for (int k = 0; k < ZOLT_OWN_WAN_ADDRS; ++k) {
        // WAN blocks start at offset 124 and their flags at 444. A slot with a zero IP leaves its
        // block unwritten but still has its flags stored.
        if (wan[k].ip_n) zolt_PutAddrBlock(p + 124 + 16 * k, wan[k].ip_n, wan[k].port_n);
        cms::store_le32(p + 444 + 4 * k, wan[k].flags);
    }
    memcpy(p + 252, s->punch_lan, sizeof s->punch_lan);
    memcpy(p + 316, s->punch_wan, sizeof s->punch_wan);
    memcpy(p + 476, s->punch_extra, sizeof s->punch_extra);
    ZoltNetAddr relay;
    // The relay block is written only when a relay host is given and converts.
    if (relay_host && zolt_netaddr_put_content(relay_host, relay_port, &relay) == 0) putBlock(p + 508, relay);
    // This connect's own start: another connect may have started since.
    cms::store_le32(p + 524, pelk_platform_NowMs() - s->connect.start_ms);
    for (ZoltSessionServer &e : s->servers) {
        // Only servers at or above the report version get the report; older ones are left to
        // SendConnectSuccess.
        if (e.proto_version < p2pconn::kReportVersion) continue;
        char host[64];
        uint16_t port = 0;
        // When tcp is set and the entry has a TCP connection, the report goes over that
        // connection; otherwise it goes by UDP if the entry has a UDP port. Entries with neither
        // get nothing.
        if (tcp && e.tcp) {
            if (zolt_netaddr_get_content(&e.tcp_addr, sizeof host, host, &port, nullptr) == 0)
                zolt_SendMessage(e.tcp, msg, (int)sizeof msg, host, port);
        } else if (e.udp_addr.port != 0) {
            if (zolt_netaddr_get_content(&e.udp_addr, sizeof host, host, &port, nullptr) == 0)
                zolt_SendP2P(msg, (int)sizeof msg, host, port);
        }
    }
}

void SendConnectSuccess(int sid)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    sockaddr_in server{};
    // The engine chooses both the route and, for a direct send, the server address written into
    // server.
    const int to = p2pconn::engine_success_to(s->connect, s->conn_mode, &server);
    if (to == p2pconn::SUCCESS_NONE) return;
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_CONNECT_SUCCESS_LEN];
    const int len = zolt_EncodeConnectSuccess(msg, sizeof msg, ZOLT_VERSION, headOf(*s, s->conn_mode));
    switch (to) {
    // The relay routes send over the connection and to the address of the relay the record holds.
    case p2pconn::SUCCESS_TCP_RELAY: sendTo(s->tcp_relay_conn, s->tcp_relay_addr, msg, len); break;
    case p2pconn::SUCCESS_UDP_RELAY: sendTo(zolt2_Lib().gP2PConn, s->udp_relay_addr, msg, len); break;
    default: {
        char host[INET_ADDRSTRLEN];
        zolt_AddrTextOf(server, host);
        // Direct sends go to the address the engine wrote into server.
        zolt_SendP2P(msg, len, host, server.sin_port);
        break;
    }
    }
}
