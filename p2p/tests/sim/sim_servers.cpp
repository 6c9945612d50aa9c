/*
 * Runs the servers engine against a simulated device, masters and group servers, with the harness
 * acting as its driver. The constructor wires the engine to the static Glue callbacks, which read
 * and write the world's master table, counters and TCP state. Masters answer queries through
 * onMaster, and each arrival at the device goes through onDevice into the engine's list and record
 * calls and then into step. step advances whichever query or check is running and stores the
 * outcome in result_, which both share. Run drives the virtual clock to the earliest deadline that
 * nextUs reports.
 */
#include "sim_servers.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace sim {

const char kServersUid[] = "SRVSIM00000000000001";

namespace {

const uint16_t kMasterPort = 10240;
const uint16_t kServerPort = 32100;

// Turns an engine deadline in ms into an absolute virtual time in µs. The signed difference
// survives ms wraparound: at 5000 ms a deadline of 5200 gives 5,200,000 µs, and a deadline of 4990
// gives the current time, so it runs at once.
uint64_t usOf(const Net &net, uint32_t deadline)
{
    if (deadline == p2pservers::kNoDeadline) return UINT64_MAX;
    const int32_t ahead = (int32_t)(deadline - net.NowMs());
    return ahead <= 0 ? net.NowUs() : (uint64_t)(net.NowMs() + (uint32_t)ahead) * 1000;
}

}  // namespace

struct ServersWorld::Glue {
    static ServersWorld &w(void *ctx) { return *static_cast<ServersWorld *>(ctx); }

    // Copies at most `max` masters in slot order, and reports a master as TCP-connected only while
    // its connection state is 2.
    static int masters(void *ctx, const void *, p2pservers::Master *out, int max)
    {
        ServersWorld &x = w(ctx);
        int n = 0;
        for (; n < (int)x.masters.size() && n < max; ++n) {
            out[n] = x.masters[(size_t)n];
            out[n].tcp_connected = (size_t)n < x.tcp_state_.size() && x.tcp_state_[(size_t)n] == 2;
        }
        return n;
    }
    static bool tcpMode(void *ctx) { return w(ctx).tcp_mode; }
    static bool noTcp(void *ctx, const void *) { return w(ctx).no_tcp_; }
    static bool stopped(void *ctx, const void *) { return w(ctx).stop; }
    static bool hello(void *ctx) { return w(ctx).hello_; }

    // Sends the 21-byte 'Q' plus UID message. Over TCP it fails with -1 unless slot k's connection
    // is established. Over UDP it goes from the device's P2P socket to the master's stored address
    // and port, both already in network order.
    static int sendQuery(void *ctx, const void *, int k, bool tcp, const char *uid)
    {
        ServersWorld &x = w(ctx);
        uint8_t msg[1 + 20];
        msg[0] = 'Q';
        memcpy(msg + 1, uid, 20);
        if (tcp) {
            if (x.tcp_state_[(size_t)k] != 2) return -1;
            ++x.tcp_queries[(size_t)k];
            x.net_.TcpSend(x.tcp_conn_[(size_t)k], msg, sizeof msg);
            return (int)sizeof msg;
        }
        ++x.udp_queries[(size_t)k];
        uint32_t ip = 0;
        p2pservers::v4Of(x.masters[(size_t)k].addr, &ip);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip;
        to.sin_port = x.masters[(size_t)k].addr.port_n;
        x.net_.UdpSend(x.device_, x.p2p_, to, msg, sizeof msg);
        return (int)sizeof msg;
    }
    // Sends one 'H' to each group server whose address equals `to` and counts it per server; an
    // address outside the group sends nothing.
    static void sendHello(void *ctx, const p2pservers::Addr &to)
    {
        ServersWorld &x = w(ctx);
        for (size_t i = 0; i < x.group.size(); ++i) {
            if (!p2pservers::same(AddrOf(x.group[i]), to)) continue;
            ++x.hellos[i];
            const uint8_t h = 'H';
            x.net_.UdpSend(x.device_, x.p2p_, x.group[i], &h, 1);
        }
    }
    // Closes every open master connection. Slots that were ever tried become failed (3), and
    // untouched slots stay 0.
    static void closeMasters(void *ctx, const void *)
    {
        ServersWorld &x = w(ctx);
        ++x.closes;
        for (size_t k = 0; k < x.tcp_conn_.size(); ++k) {
            if (x.tcp_conn_[k] >= 0) x.net_.TcpClose(x.tcp_conn_[k]);
            x.tcp_conn_[k] = -1;
            if (x.tcp_state_[k] != 0) x.tcp_state_[k] = 3;
        }
    }

    static const p2pservers::Env kEnv;
    static const p2pservers::Ops kOps;
};

const p2pservers::Env ServersWorld::Glue::kEnv = {masters, tcpMode, noTcp, stopped, hello};
// The order must match the field order of the engine's Env and Ops structs, since these are
// positional aggregate initialisers.
const p2pservers::Ops ServersWorld::Glue::kOps = {nullptr, sendQuery, sendHello, closeMasters, nullptr};

p2pservers::Addr ServersWorld::AddrOf(const sockaddr_in &a) { return p2pservers::v4(a.sin_addr.s_addr, a.sin_port); }

ServersWorld::ServersWorld(uint64_t seed, const ServersGeneration &gen, const MastersSpec &spec,
                           const netmover::LinkSpec &link)
    : gen_(gen), spec_(spec), net_(seed), srv_{}
{
    p2pservers::wire(srv_, gen.traits, &Glue::kEnv, &Glue::kOps, this);
    nat_ = net_.AddNat(NatKind::kCone, "203.0.113.9");
    device_ = net_.AddHost("device", "10.0.0.5", nat_, link);
    p2p_ = net_.UdpOpen(device_, 5000);
    device_->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *d, size_t len) {
        onDevice(sock, from, d, len);
    };
    device_->on_tcp_connected = [this](int conn, int status) {
        // A status of 0 means established (2), and any other status means failed (3).
        for (size_t k = 0; k < tcp_conn_.size(); ++k)
            if (tcp_conn_[k] == conn) tcp_state_[k] = status == 0 ? 2 : 3;
    };
    // TCP replies carry no sender, so they reach onDevice with socket -1 and an empty address.
    device_->on_tcp_data = [this](int, const uint8_t *d, size_t len) { onDevice(-1, sockaddr_in{}, d, len); };
    for (int k = 0; k < spec.masters; ++k) {
        const std::string ip = "198.51.100." + std::to_string(1 + k);
        Host *h = net_.AddHost("master " + ip, ip, nullptr, link);
        master_hosts_.push_back(h);
        master_socks_.push_back(net_.UdpOpen(h, kMasterPort));
        // Bit k of tcp_listen opens master k's slot try port; without the bit, that master takes
        // no TCP.
        if (spec.tcp_listen & (1u << k)) h->tcp_listen.insert(p2pservers::kTcpTryPort[k]);
        h->on_udp = [this, k](int, const sockaddr_in &from, const uint8_t *d, size_t len) {
            onMaster(k, from, d, len, -1);
        };
        h->on_tcp_data = [this, k](int conn, const uint8_t *d, size_t len) { onMaster(k, {}, d, len, conn); };
        p2pservers::Master m{};
        m.addr = AddrOf(Addr(ip, kMasterPort));
        m.tcp_port = p2pservers::kTcpTryPort[k];
        masters.push_back(m);
    }
    for (int i = 0; i < spec.servers; ++i) {
        const std::string ip = "198.51.100." + std::to_string(21 + i);
        Host *h = net_.AddHost("server " + ip, ip, nullptr, link);
        server_hosts_.push_back(h);
        const int sock = net_.UdpOpen(h, kServerPort);
        group.push_back(Addr(ip, kServerPort));
        h->on_udp = [this, h, sock](int, const sockaddr_in &from, const uint8_t *d, size_t len) {
            // A group server replies 'h' only to a single-byte 'H', and only when the spec lets
            // servers answer.
            if (len == 1 && d[0] == 'H' && spec_.servers_answer) {
                const uint8_t a = 'h';
                net_.UdpSend(h, sock, from, &a, 1);
            }
        };
    }
    // Sized after the tables are filled, so each counter has one entry per master or group server.
    udp_queries.assign(masters.size(), 0);
    tcp_queries.assign(masters.size(), 0);
    hellos.assign(group.size(), 0);
    tcp_conn_.assign(masters.size(), -1);
    tcp_state_.assign(masters.size(), 0);
}

ServersWorld::~ServersWorld()
{
    // The engine is reset first so nothing it holds outlives the world. The device's UDP callback
    // is then cleared before the network and its hosts go away.
    p2pservers::reset(srv_);
    device_->on_udp = nullptr;
}

std::vector<uint8_t> ServersWorld::answer() const
{
    // Layout: 'A', then an 84-byte record with the UID at its start, ids little-endian at record
    // bytes 68 to 73 and the server count at byte 74, then the count n at byte 85. For example, id
    // 7 becomes bytes 7 and 0, and two servers make 86 + 12 = 98 bytes.
    std::vector<uint8_t> m(1 + 84 + 1, 0);
    m[0] = 'A';
    memcpy(&m[1], kServersUid, 20);
    for (int k = 0; k < 3; ++k) {
        m[1 + 68 + 2 * k] = (uint8_t)spec_.ids[k];
        m[1 + 69 + 2 * k] = (uint8_t)(spec_.ids[k] >> 8);
    }
    m[1 + 74] = (uint8_t)group.size();
    m[85] = (uint8_t)group.size();
    for (const sockaddr_in &s : group) {
        const uint8_t *ip = reinterpret_cast<const uint8_t *>(&s.sin_addr.s_addr);
        const uint8_t *port = reinterpret_cast<const uint8_t *>(&s.sin_port);
        m.insert(m.end(), ip, ip + 4);
        m.insert(m.end(), port, port + 2);
    }
    return m;
}

void ServersWorld::onMaster(int k, const sockaddr_in &from, const uint8_t *d, size_t len, int conn)
{
    // Only an exact 21-byte query for this device's UID gets a reply. A refusal echoes the query
    // with 'N' and takes priority over an answer, and it goes out over either transport.
    if (len != 21 || d[0] != 'Q' || memcmp(d + 1, kServersUid, 20) != 0) return;
    std::vector<uint8_t> out;
    if (spec_.refuse_tcp) {
        out.assign(d, d + len);
        out[0] = 'N';
    } else if (spec_.answer) {
        out = answer();
    } else {
        return;
    }
    // The reply goes back over the transport the query came in on: the TCP connection, or master
    // k's UDP socket to the sender.
    if (conn >= 0)
        net_.TcpSend(conn, out.data(), out.size());
    else
        net_.UdpSend(master_hosts_[(size_t)k], master_socks_[(size_t)k], from, out.data(), out.size());
}

// What a driver's packet handler does with the answers.
void ServersWorld::onDevice(int, const sockaddr_in &, const uint8_t *d, size_t len)
{
    if (len >= 1 + 84 + 1 && d[0] == 'A') {
        const uint8_t *record = d + 1;
        const int n = d[85];
        // A truncated server list, one shorter than 86 + 6 * n bytes, is dropped whole, and the
        // engine is not stepped.
        if (len < 86 + (size_t)n * 6) return;
        std::vector<p2pservers::Addr> servers;
        for (int i = 0; i < n; ++i) {
            uint32_t ip;
            uint16_t port;
            memcpy(&ip, d + 86 + 6 * i, 4);
            memcpy(&port, d + 90 + 6 * i, 2);
            servers.push_back(p2pservers::v4(ip, port));
        }
        const bool own = memcmp(record, kServersUid, 20) == 0;
        // In a generation whose forced answer replaces, an own answer for which own_answer returns
        // true drops the UID's list before any merge.
        if (own && gen_.forced_answer_replaces && p2pservers::own_answer(srv_, n > 0))
            p2pservers::list_drop(srv_, p2pservers::list_of(srv_, kServersUid));
        // An answer that names no servers updates neither the record nor the list.
        if (n > 0) {
            uint16_t ids[3];
            for (int k = 0; k < 3; ++k) ids[k] = (uint16_t)(record[68 + 2 * k] | record[69 + 2 * k] << 8);
            p2pservers::device_update(srv_, record);
            p2pservers::list_merge(srv_, ids, servers.data(), n);
            // In the other generation, the own answer is marked only after the merge, and only
            // when servers came.
            if (own && !gen_.forced_answer_replaces) p2pservers::own_answer(srv_, true);
        }
    } else if (len == 21 && d[0] == 'N') {
        no_tcp_ = true;
    } else if (len == 1 && d[0] == 'h') {
        hello_ = true;
    } else {
        // Unknown messages return before step, so only recognised arrivals wake the engine.
        return;
    }
    step();
}

void ServersWorld::step()
{
    const uint32_t now = net_.NowMs();
    // Query and check can run at once and share result_; whichever ends last sets the value the
    // Run* calls return.
    if (querying_) {
        if (on_step) on_step(q_.round);
        const int r = p2pservers::query_step(srv_, q_, now);
        if (r != p2pservers::kPending) {
            querying_ = false;
            result_ = r;
        }
    }
    if (checking_) {
        const int r = p2pservers::check_step(srv_, c_, now);
        if (r != p2pservers::kPending) {
            checking_ = false;
            result_ = r;
        }
    }
}

uint64_t ServersWorld::nextUs() const
{
    uint64_t t = UINT64_MAX;
    // With neither running, this returns UINT64_MAX, so the clock advances only on network events.
    if (querying_) t = std::min(t, usOf(net_, p2pservers::query_deadline(q_)));
    if (checking_) t = std::min(t, usOf(net_, p2pservers::check_deadline(c_)));
    return t;
}

bool ServersWorld::Run(uint64_t ms, const std::function<bool()> &done)
{
    const std::function<bool()> never = [] { return false; };
    return net_.RunUntil(
        net_.NowUs() + ms * 1000, done ? done : never, [this] { return nextUs(); }, [this] { step(); });
}

void ServersWorld::StartQuery()
{
    result_ = p2pservers::kPending;
    querying_ = true;
    p2pservers::query_start(srv_, q_, this, kServersUid, NowMs());
    // The first step runs at start time, so the first queries go out now instead of at a later
    // deadline.
    step();
}

int ServersWorld::RunQuery(uint32_t ms)
{
    Run(ms, [this] { return !querying_; });
    // If the query is still running after `ms`, the result is kPending and not a stale result_.
    return querying_ ? p2pservers::kPending : result_;
}

void ServersWorld::StartCheck(int rounds, int every)
{
    result_ = p2pservers::kPending;
    checking_ = true;
    p2pservers::check_start(c_, NowMs(), rounds, every);
    step();
}

int ServersWorld::RunCheck(uint32_t ms)
{
    Run(ms, [this] { return !checking_; });
    return checking_ ? p2pservers::kPending : result_;
}

void ServersWorld::ConnectMasters()
{
    for (size_t k = 0; k < masters.size(); ++k) {
        // Only slots with a simulated master host are connected; any other entries in the public
        // master table are left at state 0.
        if (k < master_hosts_.size()) {
            uint32_t ip = 0;
            p2pservers::v4Of(masters[k].addr, &ip);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = ip;
            to.sin_port = htons(p2pservers::kTcpTryPort[k]);
            tcp_state_[k] = 1;
            tcp_conn_[k] = net_.TcpConnect(device_, to);
        }
    }
    // Waits up to 60 s of virtual time until no slot is still connecting (1); each slot's outcome
    // arrives through on_tcp_connected.
    Run(60000, [this] { return std::none_of(tcp_state_.begin(), tcp_state_.end(), [](int s) { return s == 1; }); });
}

}  // namespace sim
