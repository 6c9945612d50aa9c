/*
 * Runs the p2plogin engine for one device against a few simulated servers on a Net, with the
 * harness acting as the engine's driver. Glue's static functions fill the engine's Env and Ops
 * tables. Each one turns the context back into the LoginWorld, reads the flags the test sets,
 * records what the engine asked for in the world's vectors, and sends the harness's one-letter
 * datagrams. Servers answer an 'L' login with an 'R' naming the address they saw, and onDevice
 * hands answers and flags back to the engine. Call order is construct, Start, then Run; Stop
 * resets the engine's record.
 */
#include "sim_login.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace sim {

namespace {

const uint16_t kServerPort = 32100;

}  // namespace

// Adapters the engine reaches only through kEnv and kOps; every function takes the context given
// to p2plogin::wire, which is the LoginWorld itself.
struct LoginWorld::Glue {
    static LoginWorld &w(void *ctx) { return *static_cast<LoginWorld *>(ctx); }

    static uint32_t second(void *) { return 1000; }
    static bool fixedPort(void *ctx) { return w(ctx).fixed_port; }
    static bool tcpMode(void *ctx) { return w(ctx).tcp; }
    static bool relayUp(void *ctx) { return w(ctx).relay_up; }
    static bool busy(void *ctx) { return w(ctx).busy; }
    // A negative own is handed back unchanged as the result. Otherwise the group's addresses are
    // copied in order up to max, so two servers with max 1 yield 1.
    static int ownServers(void *ctx, p2pservers::Addr *out, int max)
    {
        LoginWorld &x = w(ctx);
        if (x.own < 0) return x.own;
        int n = 0;
        for (; n < (int)x.group_.size() && n < max; ++n)
            out[n] = p2pservers::v4(x.group_[(size_t)n].sin_addr.s_addr, x.group_[(size_t)n].sin_port);
        return n;
    }
    static bool force(void *ctx) { return w(ctx).force; }

    static bool arm(void *ctx, uint32_t) { return !w(ctx).arm_fails; }
    // The serial is drawn once per call, before the target is checked, so relay and direct logins
    // both use one up. A null target records server -1 and sends nothing on the simulated network.
    static void sendLogin(void *ctx, const p2pservers::Addr *to)
    {
        LoginWorld &x = w(ctx);
        const uint32_t serial = p2plogin::next_serial(x.l_);
        const uint16_t period = (uint16_t)x.l_.period_s;
        if (!to) {
            x.logins.push_back({x.NowMs(), -1, serial, period});
            return;
        }
        for (size_t i = 0; i < x.group_.size(); ++i) {
            if (!p2pservers::same(p2pservers::v4(x.group_[i].sin_addr.s_addr, x.group_[i].sin_port), *to)) continue;
            x.logins.push_back({x.NowMs(), (int)i, serial, period});
            // Layout: 'L', then the serial in bytes 1–4 and the period in bytes 5–6, both in host
            // byte order as memcpy copies them.
            uint8_t m[7] = {'L'};
            memcpy(m + 1, &serial, 4);
            memcpy(m + 5, &period, 2);
            x.net_.UdpSend(x.device_, x.p2p_, x.group_[i], m, sizeof m);
        }
    }
    // Rebuilds a sockaddr from the engine's address form and sends a single 'K' byte from the
    // device's login socket.
    static void sendKeepNat(void *ctx, const p2pservers::Addr &to)
    {
        LoginWorld &x = w(ctx);
        x.keep_nats.push_back(x.NowMs());
        uint32_t ip = 0;
        p2pservers::v4Of(to, &ip);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip;
        a.sin_port = to.port_n;
        const uint8_t k = 'K';
        x.net_.UdpSend(x.device_, x.p2p_, a, &k, 1);
    }
    // Reopening with port 0 lets Net pick a fresh random local port, so the cone NAT gives the
    // next outbound datagram a new mapping. The new socket id replaces p2p_, which every later
    // send uses.
    static bool movePort(void *ctx)
    {
        LoginWorld &x = w(ctx);
        x.moves.push_back(x.NowMs());
        x.net_.UdpClose(x.device_, x.p2p_);
        x.p2p_ = x.net_.UdpOpen(x.device_, 0);
        return true;
    }
    static void requery(void *ctx) { w(ctx).requeries.push_back(w(ctx).NowMs()); }
    static void daily(void *ctx) { w(ctx).dailies.push_back(w(ctx).NowMs()); }
    static void relay(void *ctx) { w(ctx).relays.push_back(w(ctx).NowMs()); }
    static void info(void *ctx, uint32_t v) { w(ctx).infos.push_back(v); }
    // Only calls with tell set are recorded.
    static void state(void *ctx, int s, bool tell)
    {
        if (tell) w(ctx).states.push_back(s);
    }
    static void log(void *ctx, const char *fmt, va_list ap)
    {
        char line[256];
        vsnprintf(line, sizeof line, fmt, ap);
        w(ctx).lines.push_back(line);
    }

    static const p2plogin::Env kEnv;
    static const p2plogin::Ops kOps;
};

// Aggregate initialisers are positional, so this order must match the field order of
// p2plogin::Env, and kOps that of p2plogin::Ops.
const p2plogin::Env LoginWorld::Glue::kEnv = {second, fixedPort, tcpMode, relayUp, busy, ownServers, force};
const p2plogin::Ops LoginWorld::Glue::kOps = {arm,   sendLogin, sendKeepNat, movePort, requery,
                                              daily, relay,     info,        state,    log};

LoginWorld::LoginWorld(uint64_t seed, const LoginGeneration &gen, const LoginSpec &spec, const netmover::LinkSpec &link)
    : gen_(gen), spec_(spec), net_(seed)
{
    p2plogin::wire(l_, gen.traits, &Glue::kEnv, &Glue::kOps, this);
    nat_ = net_.AddNat(NatKind::kCone, "203.0.113.9");
    device_ = net_.AddHost("device", "10.0.0.5", nat_, link);
    p2p_ = net_.UdpOpen(device_, 5000);
    device_->on_udp = [this](int, const sockaddr_in &from, const uint8_t *d, size_t len) { onDevice(from, d, len); };
    for (int i = 0; i < spec.servers; ++i) {
        // Server i gets 198.51.100.(21+i), so the default two servers are .21 and .22, both on the
        // same UDP port.
        const std::string ip = "198.51.100." + std::to_string(21 + i);
        Host *h = net_.AddHost("server " + ip, ip, nullptr, link);
        const int sock = net_.UdpOpen(h, kServerPort);
        server_hosts_.push_back(h);
        server_socks_.push_back(sock);
        group_.push_back(Addr(ip, kServerPort));
        // A zeroed placeholder per server until its first login arrives; Flag sends to whatever is
        // stored here.
        seen_.push_back(sockaddr_in{});
        h->on_udp = [this, h, sock, i](int, const sockaddr_in &from, const uint8_t *d, size_t len) {
            // Only 7-byte 'L' datagrams count. The source recorded is the NAT's public address and
            // port, not the device's inside one.
            if (len != 7 || d[0] != 'L') return;
            seen_[(size_t)i] = from;
            // spec_ is read at each arrival, so Answer(false) silences the servers for every later
            // login.
            if (!spec_.answer) return;
            uint8_t a[7] = {'R'};
            memcpy(a + 1, &from.sin_addr.s_addr, 4);
            memcpy(a + 5, &from.sin_port, 2);
            net_.UdpSend(h, sock, from, a, sizeof a);
        };
    }
}

// The device Host belongs to net_, and this handler captures this, so it is cleared first.
LoginWorld::~LoginWorld() { device_->on_udp = nullptr; }

uint16_t LoginWorld::local_port() const { return ntohs(net_.Local(device_, p2p_).sin_port); }

// What a driver's packet handler does with the servers' messages.
void LoginWorld::onDevice(const sockaddr_in &, const uint8_t *d, size_t len)
{
    if (len == 7 && d[0] == 'R') {
        // Fields are positional. wan and changes are taken from the public members when the answer
        // arrives, and the seen address stays in network order as the server wrote it.
        p2plogin::Answer a{true, true, wan, changes, 0, 0};
        memcpy(&a.seen_ip, d + 1, 4);
        memcpy(&a.seen_port_n, d + 5, 2);
        p2plogin::on_answer(l_, NowMs(), a);
    } else if (len == 1 && (d[0] == 'F' || d[0] == 'f')) {
        p2plogin::on_flag(l_, d[0] == 'F');
    }
}

// k must be below the number of servers. Before server k has seen a login, the flag goes to the
// zeroed placeholder.
void LoginWorld::Flag(int k, bool set)
{
    const uint8_t m = set ? 'F' : 'f';
    net_.UdpSend(server_hosts_[(size_t)k], server_socks_[(size_t)k], seen_[(size_t)k], &m, 1);
}

// Turns the engine's millisecond deadline into microseconds on the network clock. The signed
// difference keeps the order right across 32-bit wrap. At 10000 ms, a deadline of 10250 gives
// 10,250,000 us. A deadline of 9990 gives -10 and so the current time, making an overdue deadline
// run at once.
uint64_t LoginWorld::nextUs() const
{
    const uint32_t d = p2plogin::deadline(l_, net_.NowMs());
    if (d == p2plogin::kNoDeadline) return UINT64_MAX;
    const int32_t ahead = (int32_t)(d - net_.NowMs());
    return ahead <= 0 ? net_.NowUs() : (uint64_t)(net_.NowMs() + (uint32_t)ahead) * 1000;
}

bool LoginWorld::Start() { return p2plogin::start(l_, NowMs()); }

void LoginWorld::Stop() { p2plogin::reset(l_); }

void LoginWorld::Run(uint64_t ms, const std::function<bool()> &done)
{
    // A null done becomes one that never ends the run, so Run lasts the full ms; RunUntil's result
    // is dropped.
    const std::function<bool()> never = [] { return false; };
    net_.RunUntil(
        net_.NowUs() + ms * 1000, done ? done : never, [this] { return nextUs(); },
        [this] { p2plogin::update(l_, net_.NowMs()); });
}

}  // namespace sim
