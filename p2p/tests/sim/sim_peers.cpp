/*
 * Builds the peers of a connect test on a Net. Two master servers and a detector host wrap a
 * KxServerCore. A Device answers logins, LAN searches, punches, knocks and relay messages. A
 * Client runs the p2pconn engine, which reaches the world only through Env and Ops tables built
 * from ClientGlue's static functions. What arrives on the Client's UDP socket or TCP connections
 * goes through Client::onUdp, which decodes the header, builds an Arrival and hands the message to
 * the engine through the driver. Start must precede Timer, and the test's loop calls Timer at
 * NextUs.
 */
#include "sim_peers.h"

#include "sim_glue.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_connect.h"
#include "zolt_lan_codec.h"
#include "zolt_packet_header.h"
#include "zolt_punch_msg.h"
#include "zolt_relay_msg.h"
#include "zolt_server_msg.h"
#include "zolt_try_port.h"

namespace sim {

// Twenty characters, copied as exactly 20 bytes without the terminator. The Device, the Client's
// knocks and its guesses all use this one id, so their uid checks match.
const char kDeviceUid[] = "KXSIMDEV000000000001";

namespace {

const uint16_t kMasterPort = 10240;
// Every server listens for TCP on all three; Client::onUdp maps master index k below 3 to
// kTcpPorts[k].
const uint16_t kTcpPorts[] = {21047, 8080, 80};
// The Device's LAN socket port and the port the Client's broadcasts go to.
const uint16_t kSearchPort = 32761;

uint64_t key(const sockaddr_in &a) { return (uint64_t)a.sin_addr.s_addr << 16 | ntohs(a.sin_port); }

// The random ports of port guessing: a fixed sequence, so a run repeats.
uint32_t guessRandom(void *)
{
    static uint32_t x = 12345;
    x = x * 1103515245u + 12345u;
    return x & 0x7FFFFFFF;
}

struct Decoded {
    ZoltPacketHeader h;
    const uint8_t *payload = nullptr;
    size_t len = 0;
};

bool decode(const uint8_t *data, size_t n, Decoded &d)
{
    // Rejects a header that does not decode, a wrong magic, or a declared length longer than the
    // bytes received; trailing extra bytes are allowed.
    if (zolt_DecodeHeader(data, n, d.h) != 0 || d.h.magic != ZOLT_MAGIC) return false;
    if ((size_t)d.h.length + ZOLT_HEADER_SIZE > n) return false;
    // The payload points into the caller's buffer, so it is valid only as long as that buffer is.
    d.payload = data + ZOLT_HEADER_SIZE;
    d.len = d.h.length;
    return true;
}

}  // namespace

// ---- servers ----

Servers::Servers(Net &net, const netmover::LinkSpec &link, const std::string &script) : net_(net)
{
    std::vector<sockaddr_in> endpoints;
    // Endpoint index i is the position in this loop, 0 for .10 and 1 for .11, and KxPeer::endpoint
    // carries it.
    for (const char *ip : {"198.51.100.10", "198.51.100.11"}) {
        Host *h = net.AddHost(std::string("server ") + ip, ip, nullptr, link);
        for (uint16_t p : kTcpPorts) h->tcp_listen.insert(p);
        hosts_.push_back(h);
        socks_.push_back(net.UdpOpen(h, kMasterPort));
        endpoints.push_back(Addr(ip, kMasterPort));
    }
    KxServerCore::Io io;
    io.send = [this](const KxPeer &to, const uint8_t *msg, int len) {
        std::vector<uint8_t> m(msg, msg + len);
        // Byte 3 is the header's flags byte, where Client::arrival reads it; every reply leaves
        // with ZOLT_FLAG_SENT set.
        m[3] |= ZOLT_FLAG_SENT;
        // A TCP peer is answered on its connection, a UDP peer from the endpoint host and socket
        // it wrote to.
        if (to.stream())
            net_.TcpSend(to.conn, m.data(), m.size());
        else
            net_.UdpSend(hosts_[(size_t)to.endpoint], socks_[(size_t)to.endpoint], to.addr, m.data(), m.size());
    };
    // The detector only accepts TCP on port 80 and has no handlers, so whatever reaches it is
    // dropped.
    Host *detector = net.AddHost("detector", "198.51.100.20", nullptr, link);
    detector->tcp_listen.insert(80);
    // The core is made after io is filled, because it receives io here.
    core_ = std::make_unique<KxServerCore>(endpoints, io);
    core_->SetScript(script);
    for (size_t i = 0; i < hosts_.size(); ++i) {
        Host *h = hosts_[i];
        h->on_udp = [this, i](int, const sockaddr_in &from, const uint8_t *data, size_t len) {
            std::vector<uint8_t> m(data, data + len);
            KxPeer p;
            p.endpoint = (int)i;
            p.addr = from;
            core_->Handle(p, m.data(), (int)m.size(), net_.NowMs());
        };
        // One table per server host, shared by its accept and data handlers, mapping connection id
        // to the peer and local addresses seen at accept.
        auto locals = std::make_shared<std::map<int, std::pair<sockaddr_in, sockaddr_in>>>();
        h->on_tcp_accept = [locals](int conn, const sockaddr_in &peer, const sockaddr_in &local) {
            (*locals)[conn] = {peer, local};
        };
        h->on_tcp_data = [this, locals](int conn, const uint8_t *data, size_t len) {
            std::vector<uint8_t> m(data, data + len);
            KxPeer p;
            p.conn = conn;
            p.addr = (*locals)[conn].first;
            p.local = (*locals)[conn].second;
            core_->Handle(p, m.data(), (int)m.size(), net_.NowMs());
        };
        h->on_tcp_closed = [this](int conn) { core_->Closed(conn); };
    }
}

std::vector<sockaddr_in> Servers::Masters() const
{
    // Must list the same addresses and port as the constructor.
    return {Addr("198.51.100.10", kMasterPort), Addr("198.51.100.11", kMasterPort)};
}

sockaddr_in Servers::Detector() const { return Addr("198.51.100.20", 80); }

// ---- device ----

Device::Device(Net &net, Host *host, const std::vector<sockaddr_in> &servers, const DeviceSpec &spec)
    : net_(net), host_(host), servers_(servers), spec_(spec)
{
    // The login and answer socket is on port 5000; LAN searches arrive on the second socket.
    p2p_ = net.UdpOpen(host, 5000);
    lan_ = net.UdpOpen(host, kSearchPort);
    host->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *data, size_t len) {
        onUdp(sock, from, data, len);
    };
    // The first login is due at once.
    next_login_us_ = net.NowUs();
}

void Device::Timer()
{
    ZoltLoginMsg l;
    memcpy(l.uid, kDeviceUid, 20);
    l.local = net_.Local(host_, p2p_);
    l.nat = (uint32_t)spec_.nat_type;
    l.version = spec_.version;
    // Serials start at 1 and rise by one per Timer call.
    l.serial = ++serial_;
    l.period = 25;
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    const int n = zolt_EncodeLogin(buf, sizeof buf, l);
    for (const sockaddr_in &s : servers_) net_.UdpSend(host_, p2p_, s, buf, (size_t)n);
    // Once any login answer has arrived, logins go every 25 s; before that, every second.
    // logged_in_ is never cleared.
    next_login_us_ = net_.NowUs() + (logged_in_ ? 25'000'000 : 1'000'000);
}

void Device::knock(int sock, uint16_t type, const sockaddr_in &to, uint32_t rid, uint32_t pmac)
{
    ZoltKnockMsg k;
    memcpy(k.uid, kDeviceUid, 20);
    k.random_id = rid;
    k.partial_mac = pmac;
    uint8_t buf[64];
    // Every type but RR is preceded by two opening messages, always sent from p2p_ whatever socket
    // the knock uses, so answering a knock costs three datagrams.
    if (type != MSG_P2P_KNOCK_RR) {
        const int o = zolt_EncodeOpening(buf, sizeof buf, kDeviceUid, rid, 0, 0);
        for (int i = 0; i < 2; ++i) net_.UdpSend(host_, p2p_, to, buf, (size_t)o);
    }
    const int n = zolt_EncodeKnock(buf, sizeof buf, type, k, 0, 0, 0);
    net_.UdpSend(host_, sock, to, buf, (size_t)n);
}

// The symmetric side of a cone and symmetric pair: a knock from each extra
// socket opens a mapping of its own towards the peer.
void Device::tryPort(const std::vector<sockaddr_in> &targets, uint32_t rid, uint32_t pmac)
{
    while ((int)extra_.size() < spec_.extra_sockets) extra_.push_back(net_.UdpOpen(host_));
    // Extra sockets are opened once and reused on later punches. Each knocks every target: two
    // extra sockets and three targets make six knocks, plus two openings from p2p_ for each.
    for (int s : extra_)
        for (const sockaddr_in &t : targets) knock(s, MSG_P2P_KNOCK, t, rid, pmac);
}

void Device::onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len)
{
    Decoded d;
    if (!decode(data, len, d)) return;
    uint8_t buf[ZOLT_MAX_DATAGRAM];
    switch (d.h.type) {
    // Any login answer marks the device logged in; the payload is not read.
    case MSG_DEVICE_LOGIN1_R: logged_in_ = true; break;
    case MSG_LAN_SEARCH:
    case MSG_LAN_SEARCH3: {
        ZoltLanSearchMsg m;
        if (zolt_DecodeLanSearch(d.payload, d.len, d.h.type, (uint8_t)d.h.extra, m) != 0) return;
        // Searches for another uid get no answer.
        if (memcmp(m.uid, kDeviceUid, 20) != 0) return;
        // A confirm counts as a finished connection and is not answered.
        if (m.connect_flag == ZOLT_LAN_FLAG_CONFIRM) {
            ++connected_;
            return;
        }
        ZoltLanAnswerMsg a;
        memcpy(a.uid, kDeviceUid, 20);
        a.seen = from;
        a.version = spec_.version;
        a.random_id = m.random_id;
        a.partial_mac = m.partial_mac;
        // A connect request is accepted; any other flag gets a search result.
        a.result = m.connect_flag == ZOLT_LAN_FLAG_CONNECT ? ZOLT_LAN_RESULT_ACCEPT : ZOLT_LAN_RESULT_SEARCH;
        const int n = zolt_EncodeLanAnswer(buf, sizeof buf, a, ZOLT_LAN_ANSWER_LEN, 0);
        // The answer goes from p2p_ even when the search came in on the LAN socket, so the client
        // sees the device's login port.
        net_.UdpSend(host_, p2p_, from, buf, (size_t)n);
        return;
    }
    case MSG_P2P_PUNCH_TO: {
        ZoltPunchMsg p;
        if (zolt_DecodePunch(d.payload, d.len, p) != 0 || memcmp(p.uid, kDeviceUid, 20) != 0) return;
        std::vector<sockaddr_in> targets = {p.target};
        // Extra targets with a zero address are unused slots and are skipped.
        for (const sockaddr_in &x : p.extra)
            if (x.sin_addr.s_addr != 0) targets.push_back(x);
        for (const sockaddr_in &t : targets) knock(p2p_, MSG_P2P_KNOCK, t, p.random_id, p.partial_mac);
        // Runs only when the device's nat_type is 3 and the client's reported NAT is 2, since the
        // sum must be 5.
        if ((int)p.client_nat + spec_.nat_type == 5 && spec_.nat_type == 3)
            tryPort(targets, p.random_id, p.partial_mac);
        return;
    }
    case MSG_P2P_KNOCK:
    case MSG_P2P_KNOCK_R: {
        ZoltKnockMsg k;
        if (zolt_DecodeKnock(d.payload, d.len, k) != 0 || memcmp(k.uid, kDeviceUid, 20) != 0) return;
        // A first knock is answered on the socket it arrived on, to its sender.
        if (d.h.type == MSG_P2P_KNOCK) return knock(sock, MSG_P2P_KNOCK_R, from, k.random_id, k.partial_mac);
        // An answer to this device's knock is counted as a connection and then confirmed with RR.
        ++connected_;
        return knock(sock, MSG_P2P_KNOCK_RR, from, k.random_id, k.partial_mac);
    }
    case MSG_P2P_KNOCK_RR: ++connected_; return;
    case MSG_RLY_KNOCK: {
        ZoltRelayKnockMsg k;
        // No uid check here; the knock's uid, id and mac are echoed back in the result.
        if (zolt_DecodeRelayKnock(d.payload, d.len, k) != 0) return;
        ZoltRelayResultMsg r;
        memcpy(r.uid, k.uid, 20);
        r.has_identity = k.has_identity;
        r.random_id = k.random_id;
        r.partial_mac = k.partial_mac;
        const int n = zolt_EncodeRelayResult(buf, sizeof buf, MSG_RLY_KNOCK_R, ZOLT_DIR_DEVICE, r, 0);
        net_.UdpSend(host_, p2p_, from, buf, (size_t)n);
        return;
    }
    case MSG_RLY_SESSION_INFO: {
        ZoltSessionInfoMsg info;
        if (zolt_DecodeSessionInfo(d.payload, d.len, info) != 0) return;
        // Answers with the relay session id cut to 16 bits, and counts the relay session as a
        // connection.
        const int n = zolt_EncodeSessionInfoAnswer(buf, sizeof buf, info.uid, info.random_id, info.partial_mac,
                                                   (uint16_t)info.relay_sid, 0, true);
        net_.UdpSend(host_, p2p_, from, buf, (size_t)n);
        ++connected_;
        return;
    }
    default: return;
    }
}

// ---- client ----

struct ClientGlue {
    // The context is the Client passed to engine_init.
    static Client &c(void *ctx) { return *static_cast<Client *>(ctx); }

    // Read on each call, so tcp_port_ and hello_ give what the client has learned so far.
    static void config(void *ctx, p2pconn::Config *o)
    {
        Client &x = c(ctx);
        o->lan_timeout = x.spec_.lan_timeout;
        o->p2p_timeout = x.spec_.p2p_timeout;
        o->connect_option = x.spec_.connect_option;
        o->tcp_relay_mode = x.spec_.tcp_relay_mode;
        o->own_nat = x.spec_.own_nat;
        o->p2p_socket = x.p2p_;
        o->secure_mode = 0;
        o->tcp_port = x.tcp_port_;
        o->server_hello = x.hello_;
    }
    // Fills up to seven entries, padding past the known masters with zero addresses. With two
    // masters and max 8 it returns 7, with entries 2 to 6 zero.
    static int masters(void *ctx, sockaddr_in *out, int max)
    {
        Client &x = c(ctx);
        int n = 0;
        for (; n < max && n < 7; ++n) out[n] = n < (int)x.masters_.size() ? x.masters_[(size_t)n] : sockaddr_in{};
        return n;
    }
    static int lists(void *) { return 1; }
    // Only list 0 exists, and it is empty until a query answer has stored list_.
    static int list(void *ctx, int index, sockaddr_in *out, int max)
    {
        Client &x = c(ctx);
        if (index != 0 || !x.list_known_) return 0;
        int n = 0;
        for (; n < max && n < (int)x.list_.size(); ++n) out[n] = x.list_[(size_t)n];
        return n;
    }
    // Returns 0 once the list is known and -1 before; the uid is ignored.
    static int deviceList(void *ctx, const char *) { return c(ctx).list_known_ ? 0 : -1; }
    // Versions come from hello and precheck answers, keyed by server address. The list index is
    // ignored, and versions_unknown makes every lookup fail.
    static bool listVersion(void *ctx, int, const sockaddr_in *s, uint8_t *v)
    {
        Client &x = c(ctx);
        if (x.spec_.versions_unknown) return false;
        auto it = x.versions_.find(key(*s));
        if (it == x.versions_.end()) return false;
        *v = it->second;
        return true;
    }
    // Answers the engine's own connect id for any uid.
    static uint32_t connectingId(void *ctx, const char *) { return c(ctx).e_.id.value; }
    static bool uidConnected(void *, const char *) { return false; }
    static int detectors(void *ctx, sockaddr_in *out, int max)
    {
        if (max < 1) return 0;
        out[0] = c(ctx).detector_;
        return 1;
    }
    static bool privateAddr(void *, const sockaddr_in *a) { return IsPrivate(*a); }
    // Four kinds, 0 to 3, each filled in by prove.
    static bool path(void *ctx, int kind, int *sock, sockaddr_in *addr)
    {
        Client &x = c(ctx);
        if (kind < 0 || kind > 3 || !x.paths_[kind].set) return false;
        *sock = x.paths_[kind].sock;
        *addr = x.paths_[kind].addr;
        return true;
    }
    // Draws from the network's generator, so every engine draw shifts what the links and NATs pick
    // afterwards.
    static uint32_t random(void *ctx) { return (uint32_t)c(ctx).net_.rng()(); }
    // Only the first of four slots is set, but all four are reported.
    static int local(void *ctx, sockaddr_in out[4])
    {
        Client &x = c(ctx);
        memset(out, 0, sizeof(sockaddr_in) * 4);
        out[0] = x.net_.Local(x.host_, x.p2p_);
        return 4;
    }
    // Leaves all eight addresses and parameters zero.
    static void wan(void *, sockaddr_in out[8], uint32_t params[8])
    {
        memset(out, 0, sizeof(sockaddr_in) * 8);
        memset(params, 0, sizeof(uint32_t) * 8);
    }

    static int send(void *ctx, int sock, const sockaddr_in *to, uint8_t *msg, int len, int stream)
    {
        Client &x = c(ctx);
        // Marks the buffer in place before sending, as the server side does for its replies.
        msg[3] |= ZOLT_FLAG_SENT;
        if (stream) {
            auto it = x.fd_conn_.find(sock);
            // Reports 0 when the descriptor has no connection or the connection has closed.
            if (it == x.fd_conn_.end() || !x.net_.TcpOpen(it->second)) return 0;
            x.net_.TcpSend(it->second, msg, (size_t)len);
            return len;
        }
        if (!x.host_->udp.count(sock)) return 1;
        x.net_.UdpSend(x.host_, sock, *to, msg, (size_t)len);
        // Returns len for a UDP send even if the network later drops it.
        return len;
    }
    static void sendPredicted(void *ctx, const sockaddr_in *server, uint8_t *msg, int len)
    {
        Client &x = c(ctx);
        sockaddr_in to = *server;
        // The predicted address is the server's port plus one, wrapping in 16 bits: 10240 gives
        // 10241, and 65535 gives 0.
        to.sin_port = htons((uint16_t)(ntohs(server->sin_port) + 1));
        x.net_.UdpSend(x.host_, x.p2p_, to, msg, (size_t)len);
    }
    // Descriptors are plain counters, not real sockets.
    static int tcpSocket(void *ctx) { return c(ctx).next_fd_++; }
    static int tcpConnect(void *ctx, int fd, const sockaddr_in *to)
    {
        Client &x = c(ctx);
        const int conn = x.net_.TcpConnect(x.host_, *to);
        // Both directions are kept: sends look up the connection by fd, and arrivals look up the
        // fd by connection.
        x.fd_conn_[fd] = conn;
        x.conn_fd_[conn] = fd;
        // With tcp_at_once, success is posted at once and the connection is marked, so its real
        // on_tcp_connected is ignored later.
        if (x.spec_.tcp_at_once) {
            x.reported_at_once_.insert(conn);
            // Counts connects made while the driver is inside an engine call.
            if (x.driver_.driver().depth > 0) ++x.inside_calls_;
            p2pconn::driver_post(x.driver_.driver(), 0, x.net_.NowMs(), [fd](p2pconn::Engine &e, uint32_t now) {
                p2pconn::engine_on_tcp_done(e, now, fd, 0);
            });
        }
        return 0;
    }
    // Received bytes arrive through the host's on_tcp_data handler instead.
    static void tcpReceive(void *, int) {}
    static void tcpClose(void *ctx, int fd)
    {
        Client &x = c(ctx);
        auto it = x.fd_conn_.find(fd);
        if (it == x.fd_conn_.end()) return;
        x.net_.TcpClose(it->second);
        x.conn_fd_.erase(it->second);
        // Erasing both maps drops any data or close that later arrives for this connection.
        x.fd_conn_.erase(it);
    }
    static void tcpPortFound(void *ctx, uint16_t port)
    {
        Client &x = c(ctx);
        // The first port reported is kept.
        if (!x.tcp_port_) x.tcp_port_ = port;
    }
    static void lanSearch(void *ctx, uint32_t flag, const sockaddr_in *dst, int delay)
    {
        Client &x = c(ctx);
        if (delay > 0) return;  // the spread copies add nothing here
        ZoltLanSearchMsg m;
        memcpy(m.uid, x.e_.uid, 20);
        m.random_id = x.e_.id.value;
        m.partial_mac = x.e_.id.value2;
        m.connect_flag = flag;
        uint8_t buf[ZOLT_MAX_DATAGRAM];
        const int n = zolt_EncodeLanSearch(buf, sizeof buf, m);
        // A set destination gets a single datagram. Without one, the search is broadcast to
        // kSearchPort across the NAT's local network.
        if (dst)
            x.net_.UdpSend(x.host_, x.p2p_, *dst, buf, (size_t)n);
        else
            x.net_.Broadcast(x.host_, x.p2p_, kSearchPort, buf, (size_t)n);
    }
    static void tryPort(void *ctx, const ZoltRandomID &id, uint32_t rounds, const sockaddr_in *addrs, int n,
                        uint32_t mode)
    {
        Client &x = c(ctx);
        // Only guess mode is served, and a call while a guess run is under way is ignored.
        if (mode != p2ptryport::MODE_GUESS || !x.guess_.empty()) return;
        x.guess_.assign(addrs, addrs + n);
        // base_ holds each target's port, the starting point of its guesses.
        for (int i = 0; i < n; ++i) x.base_.push_back(ntohs(addrs[i].sin_port));
        x.guess_id_ = id;
        x.guess_step_ = 0;
        x.guess_next_us_ = x.net_.NowUs();
        // The run lasts rounds × kGuesses × kGuessPaceMs milliseconds from now, and the first step
        // is due at once.
        x.guess_end_us_ = x.net_.NowUs() + (uint64_t)rounds * p2ptryport::kGuesses * p2ptryport::kGuessPaceMs * 1000;
    }
    static void tryPortDone(void *ctx, int)
    {
        Client &x = c(ctx);
        x.guess_.clear();
        x.guess_next_us_ = UINT64_MAX;
    }
    static void learn(void *, int, uint32_t, uint32_t, uint32_t) {}
    static void prove(void *ctx, const p2pconn::Proof &p)
    {
        Client &x = c(ctx);
        // Lower kinds are preferred, so proven_path_ keeps the smallest kind proven so far.
        const int kind = PathOfProof(p);
        x.paths_[kind] = {true, p.sock, *p.src};
        if (x.proven_path_ < 0 || kind < x.proven_path_) x.proven_path_ = kind;
        // Every Arrival built from now on carries slot state 2.
        x.slot_state_ = 2;
    }
    static void report(void *ctx, int, int, const sockaddr_in *, int) { ++c(ctx).reports_; }
    static void success(void *) {}
    static void stamp(void *, p2pconn::Stamp *) {}
    static void log(void *ctx, const char *fmt, va_list ap)
    {
        // Silent unless KX_SIM_DEBUG is set; each line starts with the network's millisecond
        // clock.
        if (!getenv("KX_SIM_DEBUG")) return;
        printf("%u ", c(ctx).net_.NowMs());
        vprintf(fmt, ap);
    }
    static void console(void *ctx, const char *fmt, va_list ap)
    {
        char line[256];
        // Truncated at 255 characters.
        vsnprintf(line, sizeof line, fmt, ap);
        c(ctx).console_.push_back(line);
    }
    static void decided(void *ctx, int code)
    {
        Client &x = c(ctx);
        // decisions_ counts calls, so a second decision shows up. The driver is told only after
        // the result is stored.
        ++x.decisions_;
        x.decided_ = true;
        x.result_ = code;
        p2pconn::driver_decided(x.driver_.driver(), 0);
    }
};

Client::Client(Net &net, Host *host, const std::vector<sockaddr_in> &masters, const sockaddr_in &detector,
               const ClientSpec &spec)
    : net_(net), host_(host), masters_(masters), detector_(detector), spec_(spec), driver_(net, false)
{
    // The Client's engine socket is on port 6000.
    p2p_ = net.UdpOpen(host, 6000);
    host->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *data, size_t len) {
        onUdp(sock, from, data, len, 0);
    };
    host->on_tcp_data = [this](int conn, const uint8_t *data, size_t len) {
        auto it = conn_fd_.find(conn);
        if (it == conn_fd_.end()) return;
        // masters_[0] is only a first guess at the sender, which onUdp replaces from the engine's
        // server entries or master sockets; at least one master is required.
        onUdp(it->second, masters_[0], data, len, conn);
    };
    host->on_tcp_connected = [this](int conn, int status) {
        auto it = conn_fd_.find(conn);
        // Connections already reported through tcp_at_once, or no longer mapped to a descriptor,
        // are ignored.
        if (it == conn_fd_.end() || reported_at_once_.count(conn)) return;
        const int fd = it->second;
        // The result reaches the engine through driver_post, whereas a close goes through
        // driver_input.
        p2pconn::driver_post(driver_.driver(), 0, net_.NowMs(), [fd, status](p2pconn::Engine &e, uint32_t now) {
            p2pconn::engine_on_tcp_done(e, now, fd, status);
        });
    };
    host->on_tcp_closed = [this](int conn) {
        auto it = conn_fd_.find(conn);
        if (it == conn_fd_.end()) return;
        const int fd = it->second;
        p2pconn::driver_input(driver_.driver(), 0, net_.NowMs(),
                              [fd](p2pconn::Engine &e, uint32_t now) { p2pconn::engine_on_tcp_closed(e, now, fd); });
    };
    // Positional: this order must match p2pconn::Env's fields, and the last member is left null.
    // The same holds for ops_ and p2pconn::Ops.
    env_ = {ClientGlue::config,       ClientGlue::masters,      ClientGlue::lists,
            ClientGlue::list,         ClientGlue::deviceList,   ClientGlue::listVersion,
            ClientGlue::connectingId, ClientGlue::uidConnected, ClientGlue::detectors,
            ClientGlue::privateAddr,  ClientGlue::path,         ClientGlue::random,
            ClientGlue::local,        ClientGlue::wan,          nullptr};
    ops_ = {ClientGlue::send,
            ClientGlue::sendPredicted,
            ClientGlue::tcpSocket,
            ClientGlue::tcpConnect,
            ClientGlue::tcpReceive,
            ClientGlue::tcpClose,
            ClientGlue::tcpPortFound,
            ClientGlue::lanSearch,
            ClientGlue::tryPort,
            ClientGlue::tryPortDone,
            ClientGlue::learn,
            ClientGlue::prove,
            ClientGlue::report,
            ClientGlue::success,
            ClientGlue::stamp,
            ClientGlue::log,
            ClientGlue::decided,
            ClientGlue::console,
            nullptr};
}

Client::~Client()
{
    // The host belongs to the Net and outlives the Client, while these handlers capture this.
    host_->on_udp = nullptr;
    host_->on_tcp_data = nullptr;
    host_->on_tcp_connected = nullptr;
    host_->on_tcp_closed = nullptr;
}

void Client::Start()
{
    ZoltRandomID id{};
    // A fixed id, so runs repeat.
    RandomIDValueUpdate(&id, 0, 0x00A10001, 0x12345678);
    // The engine is initialised first, then wired into the driver, then started.
    p2pconn::engine_init(e_, &zolt_ClassicTraits(), &env_, &ops_, this, 0, kDeviceUid, id, true, spec_.bound_ms);
    driver_.Wire(&e_);
    p2pconn::driver_start(driver_.driver(), 0, net_.NowMs(), false);
}

// The earlier of the next guess step and the driver's deadline.
uint64_t Client::NextUs() const { return std::min<uint64_t>(guess_next_us_, driver_.NextUs()); }

void Client::tryPortStep()
{
    // Stops when no run is active or its end time has passed.
    if (guess_.empty() || net_.NowUs() >= guess_end_us_) {
        guess_next_us_ = UINT64_MAX;
        return;
    }
    uint8_t buf[64];
    ZoltKnockMsg k;
    memcpy(k.uid, kDeviceUid, 20);
    k.random_id = guess_id_.value;
    k.partial_mac = guess_id_.value2;
    const int n = zolt_EncodeKnock(buf, sizeof buf, MSG_P2P_KNOCK, k, 0, 0, 0);
    // Every target gets one knock per step, its port guessed from its own base port and the
    // current step.
    for (size_t i = 0; i < guess_.size(); ++i) {
        sockaddr_in to = guess_[i];
        to.sin_port =
            htons(p2ptryport::guess(zolt_ClassicTryPortTraits().rules, base_[i], guess_step_, guessRandom, nullptr));
        net_.UdpSend(host_, p2p_, to, buf, (size_t)n);
    }
    // The step wraps to 0 after kGuesses, so guesses cycle until the end time.
    if (++guess_step_ >= p2ptryport::kGuesses) guess_step_ = 0;
    guess_next_us_ = net_.NowUs() + p2ptryport::kGuessPaceMs * 1000;
}

void Client::Timer()
{
    // A due guess step runs first, then the driver's timers.
    if (guess_next_us_ <= net_.NowUs()) tryPortStep();
    driver_.Timer();
}

p2pconn::Arrival Client::arrival(const sockaddr_in &from, int sock, int stream, const uint8_t *msg) const
{
    // Reads raw header bytes: version at 2, flags at 3, a little-endian number at 6 and a flag
    // word at 10, and the channel at 14. slot_state_ comes from the last prove.
    p2pconn::Arrival a{};
    a.src = &from;
    a.sock = sock;
    a.stream = stream ? 1 : 0;
    a.version = msg[2];
    a.flags = msg[3];
    a.number = cms::load_le16(msg + 6);
    a.flag_word = cms::load_le16(msg + 10);
    a.channel = msg[14];
    a.slot_state = slot_state_;
    return a;
}

// What the library's handlers do for a client's connect, in short: the
// decoded message goes to the engine's input (the server-list bookkeeping
// of the library first).
void Client::onUdp(int sock, const sockaddr_in &from_in, const uint8_t *data, size_t len, int stream)
{
    Decoded d;
    if (!decode(data, len, d)) return;
    sockaddr_in from = from_in;
    // For TCP the simulated sender is only a placeholder, so the address is taken from the
    // engine's state by descriptor.
    if (stream) {
        // A TCP connection's peer: the server entry's address.
        for (const p2pconn::ServerEntry &s : e_.servers)
            if (s.tcp_socket == sock) from = s.tcp_addr;
        for (int k = 0; k < 7; ++k)
            if (e_.master_socket[k] == sock && k < (int)masters_.size()) {
                from = masters_[(size_t)k];
                from.sin_port = htons(kTcpPorts[k < 3 ? k : 0]);
            }
    }
    const p2pconn::Arrival a = arrival(from, sock, stream, data);
    // What the library's handlers hand the engine, through the driver.
    p2pconn::driver_input(driver_.driver(), 0, net_.NowMs(), [&](p2pconn::Engine &e, uint32_t now) {
        switch (d.h.type) {
        case MSG_QUREY_DEVICE2_R: {
            ZoltQueryAnswerMsg q;
            if (zolt_DecodeQueryAnswer(d.payload, d.len, q) != 0) return;
            // list_ and list_known_ are set before the engine's handler runs, so list and
            // deviceList already show the new list.
            list_.assign(q.servers, q.servers + q.count);
            list_known_ = true;
            p2pconn::engine_on_query_answer(e, now, a, 0, 0);
            break;
        }
        case MSG_HELLO1_R_NEW:
        case MSG_HELLO1_R:
            // hello_ and the version are stored first, so config and listVersion called from the
            // handler see them.
            hello_ = true;
            versions_[key(from)] = d.h.version;
            p2pconn::engine_on_hello_answer(e, now);
            break;
        case MSG_P2P_PRECHECK1_R: {
            ZoltPrecheckAnswerMsg p;
            if (zolt_DecodePrecheckAnswer(d.payload, d.len, p) != 0) return;
            versions_[key(from)] = d.h.version;
            p2pconn::engine_on_precheck_answer(e, now, a, p.nat, p.version);
            break;
        }
        case MSG_DEVICE_NOT_LOGIN: p2pconn::engine_on_not_logged_in(e, now, a); break;
        case MSG_NO_TCP_SUPPORT: p2pconn::engine_on_no_tcp_support(e, now); break;
        case MSG_MULTI_LOGIN_R: p2pconn::engine_on_multi_login(e, now); break;
        case MSG_P2P_PUNCH_TO: {
            ZoltPunchMsg p;
            if (zolt_DecodePunch(d.payload, d.len, p) != 0) return;
            p2pconn::engine_on_punch(e, now, a, zolt_ClassicPunchTargetOf(p));
            break;
        }
        case MSG_P2P_KNOCK:
        case MSG_P2P_KNOCK_R:
        case MSG_P2P_KNOCK_RR: {
            ZoltKnockMsg k;
            if (zolt_DecodeKnock(d.payload, d.len, k) != 0) return;
            const p2pconn::KnockIn in{k.uid, k.random_id, k.partial_mac, k.long_form};
            // Each knock type goes to its own engine handler.
            if (d.h.type == MSG_P2P_KNOCK)
                p2pconn::engine_on_knock(e, now, a, in);
            else if (d.h.type == MSG_P2P_KNOCK_R)
                p2pconn::engine_on_knock_answer(e, now, a, in);
            else
                p2pconn::engine_on_knock_confirm(e, now, a, in);
            break;
        }
        case MSG_RLY_REQUEST_R: {
            ZoltRelayResultMsg r;
            if (zolt_DecodeRelayResult(d.payload, d.len, r) != 0) return;
            p2pconn::engine_on_relay_result(e, now, a, r.result, r.has_identity);
            break;
        }
        case MSG_RLY_SESSION_INFO: {
            ZoltSessionInfoMsg info;
            if (zolt_DecodeSessionInfo(d.payload, d.len, info) != 0) return;
            p2pconn::engine_on_session_info(e, now, a, zolt_SessionInfoOf(info));
            break;
        }
        case MSG_LAN_SEARCH_R: {
            ZoltLanAnswerMsg m;
            if (zolt_DecodeLanAnswer(d.payload, d.len, m) != 0) return;
            // A current answer carries the result and version; otherwise only the address the
            // device saw is passed on.
            if (m.current)
                p2pconn::engine_on_lan_answer(e, now, a, m.result, m.version);
            else
                p2pconn::engine_on_lan_short_answer(e, now, a, m.seen);
            break;
        }
        default: return;
        }
    });
}

}  // namespace sim
