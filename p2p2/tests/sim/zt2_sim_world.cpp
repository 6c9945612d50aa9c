/*
 * Builds a simulated world for the connect engine: two server addresses that act as master, P2P
 * and relay server, an optional device behind its own NAT, and a client that runs the engine
 * through the shared driver. Server and Device answer straight from the simulated hosts'
 * callbacks, encoding replies with the library's codecs and scrambling them in send. Client maps
 * the engine's Env and Ops callbacks onto the simulated network and feeds every received message
 * back to the engine through driver_input. World's constructor builds the server, NATs and hosts,
 * then the device and client, and waits for the device's login; Start must come before the
 * client's timers run, and Connect then runs until the engine decides and passes the outcome to
 * driver_finish.
 */
#include "zt2_sim_world.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "sim_glue.h"
#include "zolt_address.h"
#include "zolt_connect_codec.h"
#include "zolt_connect_traits.h"
#include "zolt_connect_servers.h"
#include "zolt_message_codec.h"
#include "zolt_punch_target.h"
#include "zolt_report_msg.h"
#include "zolt_session_record.h"
#include "zolt_try_port.h"

namespace zt2sim {

// The device's uid: the device writes it in its login, knocks and search answers, the server puts
// it in relay knocks, and the client starts its engine on it and names it in success and report
// heads.
const char kDeviceUid[] = "ZTSIMDEV000000000001";

namespace {

// Each server address opens its UDP socket on this port, and Addrs builds both the device's login
// targets and the client's masters from it.
const uint16_t kMasterPort = 10240;
// The device binds its LAN socket here, and the client's broadcast searches go to this port;
// searches arriving on any other device socket are ignored.
const uint16_t kSearchPort = 32761;
// Opened only when the rules ask for a TCP query or TCP servers; otherwise the servers accept no
// TCP at all.
const uint16_t kMasterTcpPort = 21047;  // the first master's TCP port
// The single address a TCP query's answer lists when rules.tcp_servers is false, in place of the
// real server addresses.
const char *const kNoTcpServerIp = "198.51.100.12";
// Index k of the server's hosts, socks, device_at, prechecks and told follows this order.
const char *const kServerIps[] = {"198.51.100.10", "198.51.100.11"};

// The random ports of port guessing, from the world's generator.
uint32_t rngDraw(void *net) { return (uint32_t) static_cast<sim::Net *>(net)->rng()(); }

// Every UDP message leaves here: a length of zero or less, as an encoder gives on failure, sends
// nothing; otherwise the sent flag is set in header byte 3 of msg itself, and only the scrambled
// copy in out goes on the wire.
void send(sim::Net &net, sim::Host *h, int sock, const sockaddr_in &to, uint8_t *msg, int len)
{
    if (len <= 0) return;
    msg[3] |= ZOLT_HF_SENT;
    uint8_t out[ZOLT_MESSAGE_MAX];
    zolt_ScrambleForSend(msg, out, (size_t)len);
    net.UdpSend(h, sock, to, out, (size_t)len);
}

// A received message taken apart in place: buf holds the copy, h its header, p the payload just
// after the header and len the header's length field; p and len are meaningful only after receive
// returns true.
struct Rx {
    uint8_t buf[ZOLT_MESSAGE_MAX];
    ZoltPacketHeader h;
    const uint8_t *p = nullptr;
    size_t len = 0;
};

// Copies the const datagram into rx.buf, which zolt_ReceiveMessage gets as its writable buffer;
// data larger than the buffer or refused by the library gives false and leaves rx unusable.
bool receive(const uint8_t *data, size_t n, Rx &rx)
{
    if (n > sizeof rx.buf) return false;
    memcpy(rx.buf, data, n);
    if (zolt_ReceiveMessage(rx.buf, n, rx.h) != ZOLT_RX_OK) return false;
    rx.p = rx.buf + ZOLT_HEADER_SIZE;
    rx.len = rx.h.length;
    return true;
}

// Dotted text of an IPv4 address, as the library's netaddr functions take it; if inet_ntop fails
// the result is the empty string the buffer started as.
std::string ipText(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return ip;
}

// Writes a 16-byte block: bytes 0-1 zero, the port at 2-3 and the address at 4-7 in network order
// exactly as stored in the sockaddr, bytes 8-15 zero.
void putNetAddr(uint8_t *p, const sockaddr_in &a)
{
    memset(p, 0, 16);
    memcpy(p + 2, &a.sin_port, 2);
    memcpy(p + 4, &a.sin_addr.s_addr, 4);
}

}  // namespace

// ---- the server: master, P2P and relay server on two addresses ----

struct World::Server {
    sim::Net &net;
    ServerRules rules;
    std::vector<sim::Host *> hosts;
    std::vector<int> socks;
    // Set by the first accepted login and never cleared; it gates pre-check answers, punches,
    // relay knocks and session info.
    bool device_in = false;
    // Overwritten by every login at either address, so it holds the source of the most recent one.
    sockaddr_in device{};           // as the server saw its login
    sockaddr_in device_at[2] = {};  // ... at each address (a port-changing NAT maps each its own)
    sockaddr_in device_lan{};
    // The NAT type and version the device reported at offsets 36 and 40 of its login; the NAT
    // stays 2 until a login arrives.
    uint32_t device_nat = 2, device_version = 0;
    // Fixed relay session id written into every session info message.
    uint16_t relay_sid = 0x4242;
    sockaddr_in relay_client{};
    // p2p_requests holds the payload length of each decodable P2P request, answered or not;
    // punches holds the payload length of each punch sent to a client.
    std::vector<size_t> p2p_requests, punches;
    std::map<int, sockaddr_in> tcp_peers;  // accepted connection -> client
    std::map<int, size_t> tcp_server;      // accepted connection -> the server address it reached
    // prechecks counts every pre-check per address, answered or not; first_precheck_ms is when the
    // first one came, the start of that address's precheck_from_ms delay.
    int prechecks[2] = {0, 0};
    uint32_t first_precheck_ms[2] = {0, 0};
    // Per address, the type and mode of every connect success or report that decoded.
    std::vector<World::Told> told[2];

    // One host per server address, with a 10 ms link and no NAT; k is captured in each callback so
    // an answer leaves from the address that was asked.
    Server(sim::Net &n, const ServerRules &r) : net(n), rules(r)
    {
        netmover::LinkSpec link;
        link.delayMs = 10;
        for (const char *ip : kServerIps) {
            sim::Host *h = net.AddHost(std::string("server ") + ip, ip, nullptr, link);
            const int sock = net.UdpOpen(h, kMasterPort);
            const size_t k = hosts.size();
            h->on_udp = [this, k](int, const sockaddr_in &from, const uint8_t *d, size_t n) { onUdp(k, from, d, n); };
            // TCP is set up only when a rule needs it; an accept records the client's address and
            // which server address it reached, which onTcp later needs for the query and pre-check
            // answers.
            if (rules.tcp_query || rules.tcp_servers) {
                h->tcp_listen.insert(kMasterTcpPort);
                h->on_tcp_accept = [this, k](int conn, const sockaddr_in &peer, const sockaddr_in &) {
                    tcp_peers[conn] = peer;
                    tcp_server[conn] = k;
                };
                h->on_tcp_data = [this](int conn, const uint8_t *d, size_t n) { onTcp(conn, d, n); };
            }
            hosts.push_back(h);
            socks.push_back(sock);
        }
    }
    // The UDP addresses in kServerIps order; the device logs in to both and the client gets both
    // as its masters.
    std::vector<sockaddr_in> Addrs() const
    {
        std::vector<sockaddr_in> v;
        for (const char *ip : kServerIps) v.push_back(sim::Addr(ip, kMasterPort));
        return v;
    }
    // The server's version goes in header byte 2 of its answers.
    void reply(size_t k, const sockaddr_in &to, uint8_t *msg, int len)
    {
        // A non-zero per-address version overrides rules.version; with versions {0, 12} and
        // version 11, address 0 answers with 11 and address 1 with 12.
        msg[2] = rules.versions[k] ? rules.versions[k] : rules.version;
        send(net, hosts[k], socks[k], to, msg, len);
    }
    // Starts a message of the given type with route 0 and the given payload length and returns
    // where the payload begins.
    uint8_t *begin(uint8_t *buf, uint16_t type, size_t len)
    {
        uint8_t *p = zolt_BeginMessageV2(buf, ZOLT_MESSAGE_MAX, type, 0, len);
        return p;
    }

    // Payload: the request's first 20 bytes echoed, the asker's seen address at 36, 16-bit 1 at
    // 54, byte 2 at 56, the list's byte length at 58 and one 16-byte address per server from 60;
    // two servers give a 32-byte list, a 92-byte payload and a return of ZOLT_HEADER_SIZE + 92.
    int queryAnswer(uint8_t *out, const Rx &rx, const sockaddr_in &from, const std::vector<sockaddr_in> &a)
    {
        const size_t list = 16 * a.size();
        uint8_t *p = begin(out, MSG_QUERY_DEVICE5_R, 56 + 4 + list);
        memcpy(p, rx.p, 20);
        zolt_PutAddrBlock(p + 36, from.sin_addr.s_addr, from.sin_port);
        cms::store_le16(p + 54, 1);
        p[56] = 2;
        cms::store_le16(p + 58, (uint16_t)list);
        for (size_t i = 0; i < a.size(); ++i) zolt_PutAddrBlock(p + 60 + 16 * i, a[i].sin_addr.s_addr, a[i].sin_port);
        return (int)(ZOLT_HEADER_SIZE + 60 + list);
    }
    // The simulated TCP hands each send over whole: one message a call.
    void onTcp(int conn, const uint8_t *data, size_t n)
    {
        Rx rx;
        if (!receive(data, n, rx) || rx.len < 20) return;
        uint8_t out[ZOLT_MESSAGE_MAX];
        int len = 0;
        if (rx.h.type == MSG_QUERY_DEVICE5)
            len = queryAnswer(out, rx, tcp_peers[conn],
                              rules.tcp_servers ? Addrs()
                                                : std::vector<sockaddr_in>{sim::Addr(kNoTcpServerIp, kMasterPort)});
        else if (rx.h.type == MSG_P2P_PRECHECK1 && rules.tcp_servers)
            len = precheckAnswer(tcp_server[conn], rx, out);
        if (len <= 0) return;
        // TCP answers carry rules.version alone; the per-address versions apply only through reply
        // on UDP.
        out[2] = rules.version;
        out[3] |= ZOLT_HF_SENT;
        uint8_t wire[ZOLT_MESSAGE_MAX];
        zolt_ScrambleForSend(out, wire, (size_t)len);
        net.TcpSend(conn, wire, (size_t)len);
    }

    // The answer of server address `k` to a pre-check (its length; 0 none).
    int precheckAnswer(size_t k, const Rx &rx, uint8_t *out)
    {
        if (rx.len < 20) return 0;
        // Every pre-check is counted, including ones that get no answer; only the first sets the
        // delay's start.
        if (prechecks[k]++ == 0) first_precheck_ms[k] = net.NowMs();
        // Nothing is answered until precheck_from_ms[k] has passed since the first pre-check here:
        // with 500 and a first one at 1000 ms, a retry at 1300 ms gets nothing and one at 1500 ms
        // is answered.
        if (net.NowMs() - first_precheck_ms[k] < rules.precheck_from_ms[k]) return 0;
        const uint16_t says = rules.precheck_says[k];
        // kSilent never answers; a says of 0 means the normal answer, given only when
        // answer_precheck is set.
        if (says == kSilent || (says == 0 && !rules.answer_precheck)) return 0;
        // A forced type goes out as-is with the 20-byte echo; without one, an unknown or not yet
        // logged-in device gives DEVICE_NOT_LOGIN.
        if (says != 0 || !rules.device_known || !device_in) {
            uint8_t *p = begin(out, says != 0 ? says : (uint16_t)MSG_DEVICE_NOT_LOGIN, 20);
            memcpy(p, rx.p, 20);
            return ZOLT_HEADER_SIZE + 20;
        }
        // With multi_login the answer is a pre-check result carrying -6 after the echo.
        if (rules.multi_login) {
            uint8_t *p = begin(out, MSG_P2P_PRECHECK_RESULT, 24);
            memcpy(p, rx.p, 20);
            cms::store_le32(p + 20, (uint32_t)-6);
            return ZOLT_HEADER_SIZE + 24;
        }
        // The normal answer carries the NAT type and version from the device's last login.
        uint8_t *p = begin(out, MSG_P2P_PRECHECK1_R, 44);
        memcpy(p, rx.p, 20);
        p[36] = (uint8_t)device_nat;
        cms::store_le32(p + 40, device_version);
        return ZOLT_HEADER_SIZE + 44;
    }

    void onUdp(size_t k, const sockaddr_in &from, const uint8_t *data, size_t n)
    {
        Rx rx;
        if (!receive(data, n, rx)) return;
        uint8_t out[ZOLT_MESSAGE_MAX];
        switch (rx.h.type) {
        case MSG_DEVICE_LOGIN1: {
            // The device sends a 272-byte payload; at least 56 are needed for the LAN address at
            // 20, NAT at 36 and version at 40. The answer tells the device its address as seen
            // here.
            if (rx.len < 56) return;
            device_in = true;
            device = from;
            device_at[k] = from;
            uint32_t ip;
            uint16_t port;
            zolt_GetAddrBlock(rx.p + 20, &ip, &port);
            device_lan = zolt_SockaddrV4(ip, port);
            device_nat = cms::load_le32(rx.p + 36);
            device_version = cms::load_le32(rx.p + 40);
            uint8_t *p = begin(out, MSG_DEVICE_LOGIN1_R, 36);
            memcpy(p, rx.p, 20);
            zolt_PutAddrBlock(p + 20, from.sin_addr.s_addr, from.sin_port);
            reply(k, from, out, ZOLT_HEADER_SIZE + 36);
            break;
        }
        case MSG_QUERY_DEVICE5: {
            // With answer_query off a UDP query gets no answer, so a client must get its list some
            // other way.
            if (!rules.answer_query || rx.len < 20) return;
            reply(k, from, out, queryAnswer(out, rx, from, Addrs()));
            break;
        }
        // The answer tells the sender its address as this server address sees it.
        case MSG_HELLO1: {
            uint8_t *p = begin(out, MSG_HELLO1_R, 24);
            zolt_PutAddrBlock(p, from.sin_addr.s_addr, from.sin_port);
            reply(k, from, out, ZOLT_HEADER_SIZE + 24);
            break;
        }
        case MSG_P2P_PRECHECK1: {
            const int len = precheckAnswer(k, rx, out);
            if (len > 0) reply(k, from, out, len);
            break;
        }
        // Each decodable request is counted first; only one at least P2P_REQUEST_MID long, with
        // the device logged in, gets punches.
        case MSG_P2P_REQUEST: {
            zolt2::P2PRequest r;
            if (zolt2::DecodeP2PRequest(rx.p, rx.len, r) != 0) return;
            p2p_requests.push_back(rx.len);
            if (!device_in || r.length < zolt2::P2P_REQUEST_MID) return;
            // Server version 11 or more encodes long punches in mode 3, older ones in mode 2; both
            // punches use the same mode.
            const int mode = rules.version >= 11 ? 3 : 2;
            // To the client: the device's addresses.
            zolt2::PunchToLong c;
            memcpy(c.uid, r.uid, 20);
            c.wan_ip = device.sin_addr.s_addr;
            c.wan_port = device.sin_port;
            c.lan_ip[0] = device_lan.sin_addr.s_addr;
            c.lan_port[0] = device_lan.sin_port;
            c.w0 = r.w0;
            c.w1 = r.w1;
            c.nat = c.decision_nat = device_nat;
            int len = zolt2::EncodePunchToLong(out, sizeof out, mode, c);
            // Recorded without the header, so tests see the payload length the mode produced.
            punches.push_back((size_t)len - ZOLT_HEADER_SIZE);
            reply(k, from, out, len);
            // To the device: the client's.
            zolt2::PunchToLong d = c;
            d.wan_ip = from.sin_addr.s_addr;
            d.wan_port = from.sin_port;
            memcpy(d.lan_ip, r.local_ip, sizeof d.lan_ip);
            memcpy(d.lan_port, r.local_port, sizeof d.lan_port);
            d.nat = d.decision_nat = r.nat;
            len = zolt2::EncodePunchToLong(out, sizeof out, mode, d);
            // Sent to where the device logged in at this same server address, so it arrives
            // through the mapping this address holds.
            reply(k, device_at[k], out, len);
            break;
        }
        case MSG_RLY_REQUEST: {
            if (rx.len < 32) return;
            // "Received" first (unless the rules say not), then the verdict.
            for (int32_t result : {-7, rules.relay_result}) {
                if (result == -7 && !rules.relay_received_first) continue;
                uint8_t *p = begin(out, MSG_RLY_REQUEST_R, 32);
                memcpy(p, rx.p, 20);
                cms::store_le32(p + 20, (uint32_t)result);
                // The 8 bytes after the request's uid are echoed after the result.
                memcpy(p + 24, rx.p + 20, 8);
                reply(k, from, out, ZOLT_HEADER_SIZE + 32);
                if (result == rules.relay_result) break;
            }
            // Only a 0 verdict with the device logged in goes on to knock the device, and the
            // client's address is kept.
            if (rules.relay_result != 0 || !device_in) return;
            relay_client = from;
            uint8_t *p = begin(out, MSG_RLY_KNOCK, 28);
            memcpy(p, kDeviceUid, 20);
            memcpy(p + 20, rx.p + 20, 8);
            // The knock goes to the device's most recent login source, not to device_at[k].
            reply(k, device, out, ZOLT_HEADER_SIZE + 28);
            break;
        }
        // Both messages go through the same decoder; only the type and mode are kept.
        case MSG_CONNECT_SUCCESS:
        case MSG_CONNECT_REPORT: {
            zolt2::ConnectOutcome o;
            if (zolt2::DecodeConnectOutcome(rx.h.type, rx.p, rx.len, o) == 0) told[k].push_back({rx.h.type, o.mode});
            break;
        }
        case MSG_RLY_SESSION_INFO_REQUEST: {
            // Needs a 44-byte payload and a logged-in device; each side gets its own message with
            // its own address at 24 and the other end's at 40.
            if (rx.len < 44 || !device_in) return;
            // Both ends learn the relay session; each is told the other's address.
            for (int side = 0; side < 2; ++side) {
                const sockaddr_in to = side == 0 ? from : device;
                const sockaddr_in other = side == 0 ? device : from;
                uint8_t *p = begin(out, MSG_RLY_SESSION_INFO, 104);
                memcpy(p, rx.p, 20);
                cms::store_le16(p + 20, relay_sid);
                putNetAddr(p + 24, to);
                putNetAddr(p + 40, other);
                memcpy(p + 56, rx.p + 20, 8);
                // Side 0 is the asking client: byte 76 set to 0x11 and byte 84 to the device's
                // NAT; side 1 is the device: byte 72 set to 0x11 and byte 80 to 2.
                p[side == 0 ? 76 : 72] = 0x11;
                p[side == 0 ? 84 : 80] = (uint8_t)(side == 0 ? device_nat : 2);
                reply(k, to, out, ZOLT_HEADER_SIZE + 104);
            }
            break;
        }
        default: break;
        }
    }
};

// ---- the device ----

struct World::Device {
    sim::Net &net;
    sim::Host *host;
    std::vector<sockaddr_in> servers;
    DeviceSpec spec;
    // p2p is bound to port 7000 and carries logins, knocks and search answers; lan is bound to
    // kSearchPort and only receives searches.
    int p2p = -1, lan = -1;
    bool logged_in = false;
    // Starts at the construction time, so the first World::Run tick logs in at once.
    uint64_t next_login_us = 0;
    // Counts knock answers and confirms received, one per KNOCK_R or KNOCK_RR.
    int connected = 0;
    std::vector<int> extra;  // try-port sockets

    Device(sim::Net &n, sim::Host *h, const std::vector<sockaddr_in> &s, const DeviceSpec &d)
        : net(n), host(h), servers(s), spec(d)
    {
        p2p = net.UdpOpen(host, 7000);
        lan = net.UdpOpen(host, kSearchPort);
        host->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *data, size_t len) {
            onUdp(sock, from, data, len);
        };
        next_login_us = net.NowUs();
    }
    // Each due round logs in to every server; rounds repeat every 1 s until a login answer
    // arrives, then every 25 s, since logged_in is never reset.
    void Timer()
    {
        if (next_login_us > net.NowUs()) return;
        uint8_t out[ZOLT_MESSAGE_MAX];
        for (const sockaddr_in &s : servers) {
            uint8_t *p = zolt_BeginMessageV2(out, sizeof out, MSG_DEVICE_LOGIN1, ZOLT_ROUTE_DEVICE, 272);
            memcpy(p, kDeviceUid, 20);
            const sockaddr_in local = net.Local(host, p2p);
            zolt_PutAddrBlock(p + 20, local.sin_addr.s_addr, local.sin_port);
            // A symmetric NAT in front of the host makes the device report 3, otherwise 2; the
            // server passes this on as device_nat.
            cms::store_le32(p + 36, symmetric() ? 3 : 2);
            cms::store_le32(p + 40, spec.version);
            tx(p2p, s, out, ZOLT_HEADER_SIZE + 272);
        }
        next_login_us = net.NowUs() + (logged_in ? 25'000'000 : 1'000'000);
    }
    void tx(int sock, const sockaddr_in &to, uint8_t *msg, int len)
    {
        // A set header_version overrides byte 2 only for a real message, so a failed encode stays
        // untouched and send drops it.
        if (len > 0 && spec.header_version) msg[2] = spec.header_version;
        send(net, host, sock, to, msg, len);
    }
    bool symmetric() const { return host->nat && host->nat->kind == sim::NatKind::kSymmetric; }
    // Sends from the P2P socket unless a socket is given; a MSG_P2P_KNOCK is preceded by two
    // short-form filler messages, and only the knock itself carries the busy flag.
    void knock(uint16_t type, const sockaddr_in &to, uint32_t w0, uint32_t w1, int from = -1)
    {
        if (from < 0) from = p2p;
        uint8_t out[64];
        zolt2::Knock k;
        memcpy(k.uid, kDeviceUid, 20);
        k.w0 = w0;
        k.w1 = w1;
        if (type == MSG_P2P_KNOCK) {
            zolt2::Knock f = k;
            f.long_form = false;
            for (int i = 0; i < 2; ++i)
                tx(from, to, out, zolt2::EncodeKnock(out, sizeof out, MSG_P2P_PUNCH_FILLER, f, 0, false, 0));
        }
        tx(from, to, out, zolt2::EncodeKnock(out, sizeof out, type, k, 0, spec.busy, 0));
    }
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t n)
    {
        Rx rx;
        if (!receive(data, n, rx)) return;
        uint8_t out[ZOLT_MESSAGE_MAX];
        switch (rx.h.type) {
        // Switches the login period from 1 s to 25 s.
        case MSG_DEVICE_LOGIN1_R: logged_in = true; break;
        case MSG_P2P_PUNCH_TO: {
            zolt2::PunchToLong m;
            const int mode = zolt2::PunchToMode(rx.len);
            // Mode 1 punches are ignored; for the rest the device knocks the WAN address and every
            // LAN address with a non-zero port.
            if (mode == 1 || zolt2::DecodePunchToLong(rx.p, rx.len, mode, m) != 0) return;
            const sockaddr_in wan = zolt_SockaddrV4(m.wan_ip, m.wan_port);
            knock(MSG_P2P_KNOCK, wan, m.w0, m.w1);
            for (int i = 0; i < 4; ++i)
                if (m.lan_port[i]) knock(MSG_P2P_KNOCK, zolt_SockaddrV4(m.lan_ip[i], m.lan_port[i]), m.w0, m.w1);
            // Behind the port-changing NAT facing a port-preserving one: each
            // extra socket opens a mapping of its own for the peer's guesses.
            if (symmetric() && m.nat + 3 == 5) {
                while (extra.size() < ZOLT_TRY_PORT_SOCKETS) extra.push_back(net.UdpOpen(host));
                for (int x : extra) knock(MSG_P2P_KNOCK, wan, m.w0, m.w1, x);
            }
            break;
        }
        // Answers a knock with KNOCK_R and a KNOCK_R with KNOCK_RR, from the socket it came in on
        // and to its source, so the answer follows the same NAT mapping.
        case MSG_P2P_KNOCK:
        case MSG_P2P_KNOCK_R: {
            zolt2::Knock k;
            if (zolt2::DecodeKnock(rx.p, rx.len, k) != 0) return;
            tx(sock, from, out,
               zolt2::EncodeKnock(out, sizeof out, rx.h.type == MSG_P2P_KNOCK ? MSG_P2P_KNOCK_R : MSG_P2P_KNOCK_RR, k,
                                  0, spec.busy, 0));
            if (rx.h.type == MSG_P2P_KNOCK_R) ++connected;
            break;
        }
        case MSG_P2P_KNOCK_RR: ++connected; break;
        case MSG_LAN_SEARCH:
        case MSG_LAN_SEARCH3: {
            // Only searches on the LAN socket naming this device's uid are answered, and the
            // answer goes from the P2P socket.
            if (sock != lan) return;
            zolt2::LanSearch s;
            if (zolt2::DecodeLanSearch(rx.p, rx.len, rx.h.type, s) != 0 || memcmp(s.uid, kDeviceUid, 20) != 0) return;
            zolt2::LanSearchR r;
            memcpy(r.uid, kDeviceUid, 20);
            r.version = spec.version;
            r.w0 = s.w0;
            r.w1 = s.w1;
            // Kind 3 when busy, otherwise 1 for a kind-1 search and 0 for any other kind.
            r.kind = spec.busy ? 3 : s.kind == 1 ? 1 : 0;
            tx(p2p, from, out, zolt2::EncodeLanSearchR(out, sizeof out, r));
            break;
        }
        case MSG_RLY_KNOCK: {
            zolt2::RlyKnock k;
            if (zolt2::DecodeRlyKnock(rx.p, rx.len, k) != 0) return;
            const uint32_t id[2] = {k.w0, k.w1};
            // The ids are echoed only when the relay knock carried them.
            tx(p2p, from, out, zolt2::EncodeRlyKnockR(out, sizeof out, kDeviceUid, 0, k.has_id ? id : nullptr));
            break;
        }
        default: break;
        }
    }
};

// ---- the client: the engine with the second generation's traits, run by
// the shared driver with this generation's rule (inputs go to started
// engines only) ----

struct World::Client {
    sim::Net &net;
    sim::Host *host;
    std::vector<sockaddr_in> masters;
    std::vector<sockaddr_in> detectors;
    ClientSpec spec;
    p2pconn::Engine e{};
    sim::SimDriver driver{net, true};
    p2pconn::Env env{};
    p2pconn::Ops ops{};
    int p2p = -1;
    // 1 until a path is proven, then 2; every arrival passes it to the engine.
    int slot_state = 1;
    // The servers of the last query answer, the only list the Env reports (index 0).
    std::vector<sockaddr_in> list;
    // Header version of each server that answered a pre-check, keyed by key(); list_version reads
    // it.
    std::map<uint64_t, uint8_t> versions;
    // The library's server entries of the session: the UDP addresses of a
    // query answered over UDP, the TCP addresses of the server connections,
    // what each server said of the device, and when the first word came.
    ZoltSessionServer servers[ZOLT_SESSION_SERVERS] = {};
    // Time of the first device status filed into servers; 0 means none yet, which device_asleep
    // turns into 0 ms elapsed.
    uint32_t first_status_ms = 0;
    // Map the engine's TCP fds to simulated connections and back; a connection missing from
    // conn_fd is ignored by the TCP callbacks.
    std::map<int, int> fd_conn, conn_fd;
    std::map<int, sockaddr_in> conn_to;  // connection -> the address it went to
    uint16_t tcp_port = 0;               // the TCP port that reached a master
    int next_fd = 100;
    // Indexed by the kind sim::PathOfProof gives, 0 to 3; env.path and success read them.
    struct Path {
        bool set = false;
        int sock = -1;
        sockaddr_in addr{};
    } paths[4];
    bool decided = false;
    // result is the last decided code, decisions counts decided calls, proven the smallest proven
    // path kind or -1.
    int result = 0, decisions = 0, proven = -1;
    // Try-port guesses, one step a millisecond.
    struct Guess {
        std::vector<sockaddr_in> targets;
        std::vector<uint32_t> base;
        ZoltRandomID id{};
        uint32_t n = 0, rounds = 0, limit = 0;
        uint64_t next_us = UINT64_MAX;
    } guess;
    int guesses = 0;

    // Recovers the client from ctx, which is the this passed to engine_init.
    static Client &c(void *ctx) { return *static_cast<Client *>(ctx); }
    // Address in the high bits and the host-order port in the low 16, so each address and port
    // pair gets its own key.
    static uint64_t key(const sockaddr_in &a) { return (uint64_t)a.sin_addr.s_addr << 16 | ntohs(a.sin_port); }

    // The TCP callbacks turn the simulated connection back into the engine's fd; a completed
    // connect is posted to the driver while a close goes in as input.
    Client(sim::Net &n, sim::Host *h, const std::vector<sockaddr_in> &m, const ClientSpec &s)
        : net(n), host(h), masters(m), spec(s)
    {
        p2p = net.UdpOpen(host, 6000);
        host->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *d, size_t len) {
            onUdp(sock, from, d, len);
        };
        host->on_tcp_connected = [this](int conn, int status) {
            auto it = conn_fd.find(conn);
            if (it == conn_fd.end()) return;
            const int fd = it->second;
            p2pconn::driver_post(driver.driver(), 0, net.NowMs(), [fd, status](p2pconn::Engine &e, uint32_t now) {
                p2pconn::engine_on_tcp_done(e, now, fd, status);
            });
        };
        host->on_tcp_data = [this](int conn, const uint8_t *d, size_t len) {
            auto it = conn_fd.find(conn);
            auto to = conn_to.find(conn);
            if (it != conn_fd.end() && to != conn_to.end()) onMessage(it->second, to->second, d, len, true);
        };
        host->on_tcp_closed = [this](int conn) {
            auto it = conn_fd.find(conn);
            if (it == conn_fd.end()) return;
            const int fd = it->second;
            p2pconn::driver_input(driver.driver(), 0, net.NowMs(), [fd](p2pconn::Engine &e, uint32_t now) {
                p2pconn::engine_on_tcp_closed(e, now, fd);
            });
        };
        // Reads spec and the current fields each call, so a port from tcp_port_found or a cleared
        // masters_pending show up in later configs.
        env.config = [](void *ctx, p2pconn::Config *o) {
            Client &x = c(ctx);
            o->lan_timeout = x.spec.lan_timeout;
            o->p2p_timeout = x.spec.p2p_timeout;
            o->connect_option = x.spec.connect_option;
            o->own_nat = x.spec.own_nat;
            o->p2p_socket = x.p2p;
            o->server_hello = 0;
            o->masters_pending = x.spec.masters_pending;
            o->masters_failed = x.spec.masters_failed;
            o->tcp_port = x.tcp_port;
            o->tcp_relay_mode = x.spec.tcp_relay_mode;
        };
        // No masters at all when masters_failed is set; otherwise up to max of them.
        env.masters = [](void *ctx, sockaddr_in *out, int max) {
            Client &x = c(ctx);
            if (x.spec.masters_failed) return 0;
            int n = 0;
            for (; n < max && n < (int)x.masters.size(); ++n) out[n] = x.masters[(size_t)n];
            return n;
        };
        env.lists = [](void *) { return 1; };
        env.list = [](void *ctx, int index, sockaddr_in *out, int max) {
            Client &x = c(ctx);
            if (index != 0) return 0;
            int n = 0;
            for (; n < max && n < (int)x.list.size(); ++n) out[n] = x.list[(size_t)n];
            return n;
        };
        // -1 until a query answer has filled the list, 0 after.
        env.device_list = [](void *ctx, const char *) { return c(ctx).list.empty() ? -1 : 0; };
        env.list_version = [](void *ctx, int, const sockaddr_in *s, uint8_t *v) {
            auto it = c(ctx).versions.find(key(*s));
            if (it == c(ctx).versions.end()) return false;
            *v = it->second;
            return true;
        };
        env.uid_connecting_id = [](void *ctx, const char *) { return c(ctx).e.id.value; };
        env.uid_connected = [](void *, const char *) { return false; };
        env.detectors = [](void *ctx, sockaddr_in *out, int max) {
            Client &x = c(ctx);
            int n = 0;
            for (; n < max && n < (int)x.detectors.size(); ++n) out[n] = x.detectors[(size_t)n];
            return n;
        };
        env.private_addr = [](void *, const sockaddr_in *a) { return sim::IsPrivate(*a); };
        // Kinds outside 0-3 or not yet proven give false.
        env.path = [](void *ctx, int kind, int *sock, sockaddr_in *addr) {
            Client &x = c(ctx);
            if (kind < 0 || kind > 3 || !x.paths[kind].set) return false;
            *sock = x.paths[kind].sock;
            *addr = x.paths[kind].addr;
            return true;
        };
        env.random = [](void *ctx) { return (uint32_t)c(ctx).net.rng()(); };
        // Only the first of four entries is filled, with the P2P socket's local address; the rest
        // are zeroed.
        env.local = [](void *ctx, sockaddr_in out[4]) {
            Client &x = c(ctx);
            memset(out, 0, sizeof(sockaddr_in) * 4);
            out[0] = x.net.Local(x.host, x.p2p);
            return 4;
        };
        // The engine gets no WAN addresses or parameters: all eight of each are zero.
        env.wan = [](void *, sockaddr_in out[8], uint32_t params[8]) {
            memset(out, 0, sizeof(sockaddr_in) * 8);
            memset(params, 0, sizeof(uint32_t) * 8);
        };
        // Elapsed time is counted from the first filed status, or 0 if none; the library decides
        // from the entries.
        env.device_asleep = [](void *ctx, uint32_t ms) {
            Client &x = c(ctx);
            const uint64_t since = x.first_status_ms ? x.net.NowMs() - x.first_status_ms : 0;
            return zolt_ServersSayAsleep(x.servers, since, ms);
        };
        // A stream send needs an fd mapped to an open connection, else 0 is returned; a UDP send
        // on a socket the host lacks returns 1 without sending.
        ops.send = [](void *ctx, int sock, const sockaddr_in *to, uint8_t *msg, int len, int stream) {
            Client &x = c(ctx);
            if (stream) {
                auto it = x.fd_conn.find(sock);
                if (it == x.fd_conn.end() || !x.net.TcpOpen(it->second)) return 0;
                msg[3] |= ZOLT_HF_SENT;
                uint8_t out[ZOLT_MESSAGE_MAX];
                zolt_ScrambleForSend(msg, out, (size_t)len);
                x.net.TcpSend(it->second, out, (size_t)len);
                return len;
            }
            if (!x.host->udp.count(sock)) return 1;
            send(x.net, x.host, sock, *to, msg, len);
            return len;
        };
        // Sends from the P2P socket to the server's address with its port plus one, e.g. 10240
        // becomes 10241.
        ops.send_predicted = [](void *ctx, const sockaddr_in *server, uint8_t *msg, int len) {
            Client &x = c(ctx);
            sockaddr_in to = *server;
            to.sin_port = htons((uint16_t)(ntohs(server->sin_port) + 1));
            send(x.net, x.host, x.p2p, to, msg, len);
        };
        // Fds count up from 100 and are never reused.
        ops.tcp_socket = [](void *ctx) { return c(ctx).next_fd++; };
        // Records the connection both ways and its target, notes the server's TCP address in the
        // session entries and returns 0 at once; completion comes later through on_tcp_connected.
        ops.tcp_connect = [](void *ctx, int fd, const sockaddr_in *to) {
            Client &x = c(ctx);
            const int conn = x.net.TcpConnect(x.host, *to);
            x.fd_conn[fd] = conn;
            x.conn_fd[conn] = fd;
            x.conn_to[conn] = *to;
            zolt_NoteServerTcp(x.servers, x.e, fd, *to);
            return 0;
        };
        ops.tcp_receive = [](void *, int) {};
        // After the close the connection is gone from conn_fd, so later data or close callbacks
        // for it are ignored.
        ops.tcp_close = [](void *ctx, int fd) {
            Client &x = c(ctx);
            auto it = x.fd_conn.find(fd);
            if (it == x.fd_conn.end()) return;
            x.net.TcpClose(it->second);
            x.conn_fd.erase(it->second);
            x.fd_conn.erase(it);
        };
        ops.tcp_port_found = [](void *ctx, uint16_t port) { c(ctx).tcp_port = port; };
        // Only immediate searches are sent; a positive delay sends nothing. With dst the search
        // goes there from the P2P socket, otherwise it is broadcast to kSearchPort.
        ops.lan_search = [](void *ctx, uint32_t flag, const sockaddr_in *dst, int delay) {
            Client &x = c(ctx);
            if (delay > 0) return;
            zolt2::LanSearch m;
            memcpy(m.uid, x.e.uid, 20);
            m.version = ZOLT_LIBRARY_VERSION;
            m.w0 = x.e.id.value;
            m.w1 = x.e.id.value2;
            m.kind = flag;
            uint8_t buf[ZOLT_MESSAGE_MAX];
            const int n = zolt2::EncodeLanSearch(buf, sizeof buf, MSG_LAN_SEARCH, m, 0);
            if (n <= 0) return;
            buf[3] |= ZOLT_HF_SENT;
            uint8_t out[ZOLT_MESSAGE_MAX];
            zolt_ScrambleForSend(buf, out, (size_t)n);
            if (dst)
                x.net.UdpSend(x.host, x.p2p, *dst, out, (size_t)n);
            else
                x.net.Broadcast(x.host, x.p2p, kSearchPort, out, (size_t)n);
        };
        // Only guess mode is handled, and only the first such request, since targets stay filled
        // after it.
        ops.try_port = [](void *ctx, const ZoltRandomID &id, uint32_t rounds, const sockaddr_in *addrs, int n,
                          uint32_t mode) {
            Client &x = c(ctx);
            if (mode != ZOLT_TRY_PORT_MODE_GUESS || !x.guess.targets.empty()) return;
            x.guess.targets.assign(addrs, addrs + n);
            for (int i = 0; i < n; ++i) x.guess.base.push_back(ntohs(addrs[i].sin_port));
            x.guess.id = id;
            x.guess.limit = rounds;
            x.guess.next_us = x.net.NowUs();
        };
        // Stops the stepping; the targets stay, so guessing does not restart.
        ops.try_port_done = [](void *ctx, int) { c(ctx).guess.next_us = UINT64_MAX; };
        ops.learn = [](void *, int, uint32_t, uint32_t, uint32_t) {};
        // Keeps the smallest proven kind in proven and marks the slot as connected for later
        // arrivals.
        ops.prove = [](void *ctx, const p2pconn::Proof &p) {
            Client &x = c(ctx);
            const int kind = sim::PathOfProof(p);
            x.paths[kind] = {true, p.sock, *p.src};
            if (x.proven < 0 || kind < x.proven) x.proven = kind;
            x.slot_state = 2;
        };
        // As the library tells the servers: the report to the newer ones,
        // the success message where the engine sends it.
        ops.report = [](void *ctx, int result, int mode, const sockaddr_in *, int stream) {
            Client &x = c(ctx);
            for (const p2pconn::ServerEntry &s : x.e.servers) {
                if (s.server_version < p2pconn::kReportVersion || s.udp_addr.sin_port == 0) continue;
                uint8_t msg[ZOLT_MESSAGE_MAX];
                uint8_t *p = zolt_BeginMessageV2(msg, sizeof msg, MSG_CONNECT_REPORT, ZOLT_ROUTE_CLIENT,
                                                 zolt2::CONNECT_REPORT_LEN);
                zolt_PutConnectHead(p, x.head((uint8_t)mode));
                cms::store_le32(p + 40, (uint32_t)result);
                x.tell(s.udp_addr, stream && s.tcp_socket > 0 ? s.tcp_socket : 0, msg,
                       ZOLT_HEADER_SIZE + zolt2::CONNECT_REPORT_LEN);
            }
        };
        ops.success = [](void *ctx) {
            Client &x = c(ctx);
            // proven 0 maps to mode 2, 1 to 0, anything else (including -1) to 1;
            // engine_success_to then picks the destination, and SUCCESS_NONE sends nothing.
            const uint8_t mode = x.proven == 0 ? 2 : x.proven == 1 ? 0 : 1;
            sockaddr_in server{};
            const int to = p2pconn::engine_success_to(x.e, mode, &server);
            if (to == p2pconn::SUCCESS_NONE) return;
            uint8_t msg[ZOLT_MESSAGE_MAX];
            const int len = zolt_EncodeConnectSuccess(msg, sizeof msg, ZOLT_VERSION, x.head(mode));
            if (to == p2pconn::SUCCESS_TCP_RELAY)
                x.tell(x.paths[3].addr, x.paths[3].sock, msg, len);
            else
                x.tell(to == p2pconn::SUCCESS_UDP_RELAY ? x.paths[2].addr : server, 0, msg, len);
        };
        ops.stamp = [](void *, p2pconn::Stamp *) {};
        // Prints only when ZT2_SIM_DEBUG is set in the environment, prefixed by the simulated
        // milliseconds.
        ops.log = [](void *ctx, const char *fmt, va_list ap) {
            if (!getenv("ZT2_SIM_DEBUG")) return;
            printf("%u ", c(ctx).net.NowMs());
            vprintf(fmt, ap);
        };
        // Every call counts, so tests can check there was exactly one decision; the driver is told
        // as well.
        ops.decided = [](void *ctx, int code) {
            Client &x = c(ctx);
            ++x.decisions;
            x.decided = true;
            x.result = code;
            p2pconn::driver_decided(x.driver.driver(), 0);
        };
    }
    // Clears the host's callbacks, which capture this, so they no longer reach the client once it
    // is gone.
    ~Client()
    {
        host->on_udp = nullptr;
        host->on_tcp_connected = nullptr;
        host->on_tcp_data = nullptr;
        host->on_tcp_closed = nullptr;
    }
    // The head of both messages: the send path is the best proven one.
    ZoltConnectSuccess head(uint8_t mode) const
    {
        ZoltConnectSuccess m{};
        memcpy(m.uid, kDeviceUid, 20);
        if (proven >= 0) {
            ZoltNetAddr a;
            if (zolt_netaddr_put_content(ipText(paths[proven].addr).c_str(), paths[proven].addr.sin_port, &a) == 0)
                memcpy(m.peer, &a, 16);
        }
        m.peer_nat = e.peer_nat_type;
        m.own_nat = (uint8_t)spec.own_nat;
        m.mode = mode;
        return m;
    }
    // Over TCP connection `fd` when given, else a datagram from the P2P socket.
    void tell(const sockaddr_in &to, int fd, uint8_t *msg, int len)
    {
        if (fd > 0) {
            ops.send(this, fd, &to, msg, len, 1);
            return;
        }
        send(net, host, p2p, to, msg, len);
    }
    // A fixed id makes every run repeat; the engine must be initialised before the driver is wired
    // to it and started.
    void Start()
    {
        ZoltRandomID id{};
        RandomIDValueUpdate(&id, 0, 0x00A10001, 0x12345678);
        p2pconn::engine_init(e, &zolt2_ConnectTraits(), &env, &ops, this, 0, kDeviceUid, id, true, spec.bound_ms);
        driver.Wire(&e);
        p2pconn::driver_start(driver.driver(), 0, net.NowMs(), false);
    }
    // The earlier of the next guess step and the driver's next event.
    uint64_t NextUs() const { return std::min<uint64_t>(guess.next_us, driver.NextUs()); }
    // One knock per target from the P2P socket, its port from p2ptryport::guess on the target's
    // base port and step n; after ZOLT_TRY_PORT_GUESSES steps a round ends, and after limit rounds
    // stepping stops, so limit 2 means 2 × ZOLT_TRY_PORT_GUESSES steps one millisecond apart.
    void guessStep()
    {
        Guess &g = guess;
        zolt2::Knock k;
        memcpy(k.uid, kDeviceUid, 20);
        k.w0 = g.id.value;
        k.w1 = g.id.value2;
        uint8_t out[64];
        for (size_t i = 0; i < g.targets.size(); ++i) {
            sockaddr_in to = g.targets[i];
            to.sin_port = htons(p2ptryport::guess(zolt2_TryPortTraits().rules, g.base[i], g.n, rngDraw, &net));
            send(net, host, p2p, to, out, zolt2::EncodeKnock(out, sizeof out, MSG_P2P_KNOCK, k, 0, false, 0));
            ++guesses;
        }
        if (++g.n >= ZOLT_TRY_PORT_GUESSES) {
            g.n = 0;
            ++g.rounds;
        }
        g.next_us = g.rounds >= g.limit ? UINT64_MAX : net.NowUs() + 1000;
    }
    void Timer()
    {
        // A due guess step runs before the driver's own timer.
        if (guess.next_us <= net.NowUs()) guessStep();
        driver.Timer();
    }
    p2pconn::Arrival arrival(const sockaddr_in &from, int sock, const Rx &rx) const
    {
        p2pconn::Arrival a{};
        a.src = &from;
        a.sock = sock;
        a.version = rx.h.version;
        a.flags = rx.h.flags;
        a.number = rx.h.number;
        // Direction in the low byte and the flag byte in the high byte.
        a.flag_word = (uint16_t)(rx.h.direction | rx.h.flag_byte << 8);
        a.channel = rx.h.channel;
        a.slot_state = slot_state;
        return a;
    }
    // The query's list into the entries, each address once.
    void takeUdpServers()
    {
        for (size_t k = 0; k < list.size() && k < ZOLT_SESSION_SERVERS; ++k) {
            ZoltNetAddr a;
            if (zolt_netaddr_put_content(ipText(list[k]).c_str(), list[k].sin_port, &a) != 0) continue;
            bool present = false;
            for (const ZoltSessionServer &e : servers) present = present || Check_Addr_TheSame(&e.udp_addr, &a) == 0;
            if (!present) servers[k].udp_addr = a;
        }
    }
    // What the library's handler hands the engine for each message.
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t n)
    {
        onMessage(sock, from, data, n, false);
    }
    void onMessage(int sock, const sockaddr_in &from, const uint8_t *data, size_t n, bool stream)
    {
        Rx rx;
        if (!receive(data, n, rx)) return;
        p2pconn::Arrival a = arrival(from, sock, rx);
        a.stream = stream;
        // What the library's handler hands the engine, through the driver.
        p2pconn::driver_input(driver.driver(), 0, net.NowMs(), [&](p2pconn::Engine &e, uint32_t now) {
            switch (rx.h.type) {
            case MSG_QUERY_DEVICE5_R: {
                zolt2::QueryDevice5R q;
                if (zolt2::DecodeQueryDevice5R(rx.p, rx.len, q) != 0) return;
                // Each answer replaces the list; only a UDP answer also fills the session entries.
                list.clear();
                for (int i = 0; i < q.server_count; ++i) {
                    uint32_t ip;
                    uint16_t port;
                    zolt_GetAddrBlock(q.servers + 16 * i, &ip, &port);
                    list.push_back(zolt_SockaddrV4(ip, port));
                }
                if (!stream) takeUdpServers();
                p2pconn::engine_on_query_answer(e, now, a, 0, 0);
                break;
            }
            case MSG_HELLO1_R: p2pconn::engine_on_hello_answer(e, now); break;
            case MSG_P2P_PRECHECK1_R: {
                zolt2::PrecheckR p;
                if (zolt2::DecodePrecheckR(rx.p, rx.len, p) != 0) return;
                // Records the answering server's header version before the engine sees the answer.
                versions[key(from)] = rx.h.version;
                p2pconn::engine_on_precheck_answer(e, now, a, p.nat, p.version);
                break;
            }
            case MSG_P2P_PRECHECK_RESULT: p2pconn::engine_on_multi_login(e, now); break;
            case MSG_DEVICE_NOT_LOGIN:
            case MSG_DEVICE_SLEEP:
                // first_status_ms is set only by the first status zolt_FileDeviceStatus accepts; a
                // sleep status is only filed, while not-logged-in also reaches the engine.
                if (zolt_FileDeviceStatus(servers, ipText(from).c_str(), from.sin_port, rx.h.type) &&
                    first_status_ms == 0)
                    first_status_ms = now;
                if (rx.h.type == MSG_DEVICE_NOT_LOGIN) p2pconn::engine_on_not_logged_in(e, now, a);
                break;
            case MSG_P2P_PUNCH_TO: {
                p2pconn::PunchTarget t;
                if (zolt2_PunchTargetOf(rx.p, rx.len, t) != 0) return;
                // The target's uid is always the device's, whatever the message decoded to.
                t.uid = kDeviceUid;
                p2pconn::engine_on_punch(e, now, a, t);
                break;
            }
            case MSG_P2P_KNOCK:
            case MSG_P2P_KNOCK_R:
            case MSG_P2P_KNOCK_RR: {
                zolt2::Knock k;
                if (zolt2::DecodeKnock(rx.p, rx.len, k) != 0) return;
                const p2pconn::KnockIn in{k.uid, k.w0, k.w1, k.long_form};
                if (rx.h.type == MSG_P2P_KNOCK)
                    p2pconn::engine_on_knock(e, now, a, in);
                else if (rx.h.type == MSG_P2P_KNOCK_R)
                    p2pconn::engine_on_knock_answer(e, now, a, in);
                else
                    p2pconn::engine_on_knock_confirm(e, now, a, in);
                break;
            }
            case MSG_RLY_REQUEST_R: {
                zolt2::RlyRequestR r;
                if (zolt2::DecodeRlyRequestR(rx.p, rx.len, r) != 0) return;
                p2pconn::engine_on_relay_result(e, now, a, r.result, r.has_id);
                break;
            }
            case MSG_RLY_SESSION_INFO: {
                zolt2::RlySessionInfo info;
                if (zolt2::DecodeRlySessionInfo(rx.p, rx.len, false, info) != 0) return;
                p2pconn::SessionInfoIn in{};
                in.long_form = info.long_form;
                in.uid = kDeviceUid;
                in.relay_sid = info.relay_sid;
                in.device = zolt_SockaddrOfNetAddr(info.at40);
                in.device_version = info.addr_word;
                in.device_protocol = info.version;
                in.has_nat = info.has_nat;
                in.device_nat = info.nat;
                p2pconn::engine_on_session_info(e, now, a, in);
                break;
            }
            case MSG_LAN_SEARCH_R: {
                zolt2::LanSearchR m;
                if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return;
                // A long answer gives its kind and version; a short one gives the address the
                // device saw.
                if (m.long_form)
                    p2pconn::engine_on_lan_answer(e, now, a, m.kind, m.version);
                else
                    p2pconn::engine_on_lan_short_answer(e, now, a, zolt_SockaddrV4(m.seen_ip, m.seen_port));
                break;
            }
            // Any other type is not handed to the engine.
            default: return;
            }
        });
    }
};

World::World(const WorldSetup &s) : net_(s.seed)
{
    server_ = std::make_unique<Server>(net_, s.rules);
    netmover::LinkSpec link;
    link.delayMs = s.delay_ms;
    link.jitterMs = s.jitter_ms;
    link.loss = s.loss;
    sim::Nat *a = net_.AddNat(s.a, "203.0.113.10");
    sim::Nat *b = s.same_lan ? a : net_.AddNat(s.b, "203.0.113.20");
    if (s.block_between) net_.BlockBetween(a, b);
    a->drop_udp_to_servers = s.udp_blocked;
    sim::Host *client = net_.AddHost("client", "10.1.0.2", a, link);
    sim::Host *device = net_.AddHost("device", s.same_lan ? "10.1.0.3" : "10.2.0.2", b, link);
    if (s.device_on) device_ = std::make_unique<Device>(net_, device, server_->Addrs(), s.device);
    client_ = std::make_unique<Client>(net_, client, server_->Addrs(), s.client);
    // The detector only accepts TCP on port 80 and the client learns its address through
    // env.detectors.
    if (s.client.detector) {
        sim::Host *d = net_.AddHost("detector", "198.51.100.80", nullptr, link);
        d->tcp_listen.insert(80);
        client_->detectors.push_back(sim::Addr("198.51.100.80", 80));
    }
    if (device_) Run(30'000'000, [&] { return device_->logged_in; });
}

World::~World() = default;

// Returns RunUntil's outcome; the next event is the device's login time and, only after Start, the
// client's next step.
bool World::Run(uint64_t for_us, const std::function<bool()> &done)
{
    return net_.RunUntil(
        net_.NowUs() + for_us, done,
        [&] {
            uint64_t t = device_ ? device_->next_login_us : UINT64_MAX;
            if (started_) t = std::min(t, client_->NextUs());
            return t;
        },
        [&] {
            if (device_) device_->Timer();
            if (started_) client_->Timer();
        });
}

void World::Start()
{
    started_ = true;
    client_->Start();
}

// Bounded by 300 s of simulated time; false when the engine has not decided, and Finish runs only
// after a decision.
bool World::Connect()
{
    Start();
    if (!Run(300'000'000, [&] { return client_->decided; })) return false;
    // The library takes the outcome as its blocking connect does.
    Finish();
    return true;
}

// Hands the driver the last code the engine decided.
void World::Finish() { p2pconn::driver_finish(client_->driver.driver(), 0, net_.NowMs(), client_->result); }

void World::Stop() { p2pconn::driver_stop_own(client_->driver.driver(), 0, net_.NowMs()); }

// The flag is cleared first, so config reports no pending masters when the driver learns of them.
void World::MastersSettled()
{
    client_->spec.masters_pending = false;
    p2pconn::driver_masters_known(client_->driver.driver(), net_.NowMs());
}

sim::SimDriver &World::driver() { return client_->driver; }

int World::result() const { return client_->result; }
bool World::decided() const { return client_->decided; }
int World::decisions() const { return client_->decisions; }
int World::proven_path() const { return client_->proven; }
// All UDP the client host sent, searches and guesses included.
uint64_t World::sent() const { return client_->host->udp_sent; }
const p2pconn::Engine &World::engine() const { return client_->e; }
const std::vector<size_t> &World::p2p_requests() const { return server_->p2p_requests; }
const std::vector<size_t> &World::punches() const { return server_->punches; }
int World::guesses() const { return client_->guesses; }
int World::prechecks(int k) const { return server_->prechecks[k]; }
const std::vector<World::Told> &World::told(int k) const { return server_->told[k]; }

}  // namespace zt2sim
