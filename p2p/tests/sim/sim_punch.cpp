/*
 * Simulates a hole punch between two peers behind simulated NATs. Two public servers answer a
 * one-byte question with the address they saw; each peer feeds those answers to its NAT
 * classifier. Punch then plans and starts the try-port runner, which opens sockets, sets TTLs and
 * sends knocks through the PunchGlue callbacks. Knocks are answered from the socket they reached,
 * and the first answer marks the peer connected and is reported to the runner. PunchWorld builds
 * the network, Learn gathers both seen addresses, and Run advances the virtual clock, firing each
 * peer's Timer at the runner deadlines.
 */
#include "sim_punch.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace sim {

namespace {

// The harness's datagrams: a question to a server and its answer with the
// address it saw; a knock and its answer, with the identity.
enum : uint8_t { kAsk = 'W', kSeen = 'S', kKnock = 'K', kAnswer = 'A' };

// Lays out 13 bytes: the type, then value, value2 and kind as 4 bytes each at offsets 1, 5 and 9,
// in host byte order.
std::vector<uint8_t> withId(uint8_t type, const ZoltRandomID &id)
{
    std::vector<uint8_t> m(13);
    m[0] = type;
    memcpy(&m[1], &id.value, 4);
    memcpy(&m[5], &id.value2, 4);
    memcpy(&m[9], &id.kind, 4);
    return m;
}

// Reads the same offsets as withId, so the caller must have checked the length is 13, as onUdp
// does.
ZoltRandomID idOf(const uint8_t *data)
{
    ZoltRandomID id{};
    memcpy(&id.value, data + 1, 4);
    memcpy(&id.value2, data + 5, 4);
    memcpy(&id.kind, data + 9, 4);
    return id;
}

}  // namespace

// The engine's Env and Ops over a peer.
struct PunchGlue {
    // ctx is the PunchPeer given when the runner and the NAT classifier were set up.
    static PunchPeer &p(void *ctx) { return *static_cast<PunchPeer *>(ctx); }
    static bool running(void *ctx) { return p(ctx).running_; }
    // The mask clears the top bit, so the value stays within 0 to 0x7FFFFFFF.
    static uint32_t random(void *ctx) { return p(ctx).rng_() & 0x7FFFFFFF; }
    // Each socket starts with the default TTL on record, so a knock from it reports a TTL even
    // before any change. Every open is counted in made and reported as MADE.
    static int open(void *ctx, int, p2ptryport::Sock *sock)
    {
        PunchPeer &x = p(ctx);
        *sock = x.net_.UdpOpen(x.host_);
        x.ttl_[(int)*sock] = p2ptryport::kDefaultTtl;
        ++x.made;
        return p2ptryport::MADE;
    }
    static void close(void *ctx, p2ptryport::Sock sock)
    {
        PunchPeer &x = p(ctx);
        x.net_.UdpClose(x.host_, (int)sock);
        x.ttl_.erase((int)sock);
    }
    // The TTL is only recorded and counted; it shows up later in the knock log.
    static void ttl(void *ctx, p2ptryport::Sock sock, int ttl)
    {
        p(ctx).ttl_[(int)sock] = ttl;
        ++p(ctx).ttl_changes;
    }
    static void knock(void *ctx, const p2ptryport::Sock *from, const sockaddr_in &to, const char *,
                      const ZoltRandomID &id)
    {
        PunchPeer &x = p(ctx);
        // A null socket means the main socket. It never gets a TTL entry, so its knocks are logged
        // with the default TTL.
        const int sock = from ? (int)*from : x.p2p_;
        const auto t = x.ttl_.find(sock);
        x.knocks.push_back({x.net_.NowUs(), sock, to, t == x.ttl_.end() ? p2ptryport::kDefaultTtl : t->second});
        const std::vector<uint8_t> m = withId(kKnock, id);
        x.net_.UdpSend(x.host_, sock, to, m.data(), m.size());
    }
    static void log(void *ctx, const char *fmt, va_list ap)
    {
        char line[256];
        // vsnprintf cuts longer lines to 255 characters.
        vsnprintf(line, sizeof line, fmt, ap);
        p(ctx).log.push_back(line);
    }
    static bool tcpOnly(void *ctx) { return p(ctx).tcp_only; }
};

namespace {
const p2ptryport::Env kEnv = {PunchGlue::running, PunchGlue::random};
// A generation without these log lines has no log op.
const p2ptryport::Ops kOps = {PunchGlue::open, PunchGlue::close, PunchGlue::ttl, PunchGlue::knock, PunchGlue::log};
// With logs off, the log op is null.
const p2ptryport::Ops kQuietOps = {PunchGlue::open, PunchGlue::close, PunchGlue::ttl, PunchGlue::knock, nullptr};
const p2pnat::Env kNatEnv = {PunchGlue::tcpOnly};
const p2pnat::Ops kNatOps = {PunchGlue::log};
const p2pnat::Ops kQuietNatOps = {nullptr};
}  // namespace

PunchPeer::PunchPeer(Net &net, Host *host, const PunchGeneration &g, uint64_t seed)
    : net_(net), host_(host), g_(g), rng_((uint32_t)seed)
{
    p2ptryport::wire(tp_, g.tryport, &kEnv, g.logs ? &kOps : &kQuietOps, this);
    nat_.reset(new p2pnat::Nat{g.nat, &kNatEnv, g.logs ? &kNatOps : &kQuietNatOps, this});
    // The main socket uses the fixed port 40123; extra sockets from open get their own ports.
    p2p_ = net_.UdpOpen(host_, 40123);
    host_->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *data, size_t len) {
        onUdp(sock, from, data, len);
    };
}

// The callback captures this, so it is cleared before the peer goes away.
PunchPeer::~PunchPeer() { host_->on_udp = nullptr; }

void PunchPeer::Ask(const sockaddr_in &server)
{
    const uint8_t m = kAsk;
    net_.UdpSend(host_, p2p_, server, &m, 1);
}

p2ptryport::Plan PunchPeer::Punch(int side, int own_nat, int peer_nat, const std::vector<sockaddr_in> &targets,
                                  const ZoltRandomID &peer_id)
{
    // Kept so that reached can name this peer when the first answer comes in.
    id = peer_id;
    const p2ptryport::Plan plan = p2ptryport::plan(side, own_nat, peer_nat);
    if (!plan.on) return plan;
    const uint32_t now = net_.NowMs();
    p2ptryport::add(tp_, now, peer_id, plan.rounds, (uint32_t)side, targets.data(), (int)targets.size(), plan.mode,
                    "SIMPUNCH000000000001");
    // If the runner starts while running_ is false, it is told the start failed.
    if (p2ptryport::start(tp_, now, plan.period_ms) && !running_) p2ptryport::start_failed(tp_);
    return plan;
}

void PunchPeer::Stop()
{
    // Cleared first so the running callback already reports stopped while the runner winds down.
    running_ = false;
    // The runner, woken by the stop, ends; the stop then takes the rest.
    if (p2ptryport::running(tp_) && p2ptryport::update(tp_, net_.NowMs()) == p2ptryport::kNoDeadline)
        p2ptryport::end(tp_);
    p2ptryport::discard(tp_);
    p2ptryport::close_sockets(tp_);
}

// Counts every UDP socket on the host except the main one.
int PunchPeer::OpenExtra() const { return (int)host_->udp.size() - 1; }

uint64_t PunchPeer::NextUs() const { return DueUs(net_, p2ptryport::deadline(tp_)); }

void PunchPeer::Timer()
{
    // Does nothing until the runner's deadline on the virtual clock is due.
    if (!p2ptryport::running(tp_) || NextUs() > net_.NowUs()) return;
    if (p2ptryport::update(tp_, net_.NowMs()) == p2ptryport::kNoDeadline) p2ptryport::end(tp_);
}

void PunchPeer::onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len)
{
    // The seen answer is 7 bytes: the type, 4 address bytes, then 2 port bytes, both copied as
    // they were sent. Each answer is classified again.
    if (len == 7 && data[0] == kSeen) {
        seen_.sin_family = AF_INET;
        memcpy(&seen_.sin_addr.s_addr, data + 1, 4);
        memcpy(&seen_.sin_port, data + 5, 2);
        ++seen_answers;
        p2pnat::classify(*nat_, &seen_, false);
        return;
    }
    // Knocks and answers are ignored once the peer has stopped.
    if (len != 13 || !running_) return;
    const ZoltRandomID got = idOf(data);
    if (data[0] == kKnock) {
        // Answered from the socket it reached, as the knock handlers do.
        const std::vector<uint8_t> m = withId(kAnswer, got);
        net_.UdpSend(host_, sock, from, m.data(), m.size());
        ++answers;
        if (sock != p2p_) answered_from.insert(sock);
        // Only knocks that arrive on extra sockets go to the runner, with 0 once connected and -1
        // before.
        if (sock != p2p_) p2ptryport::answered(tp_, sock, got, connected ? 0 : -1, held);
        return;
    }
    // Only the first answer counts, and via keeps the socket it came in on.
    if (data[0] != kAnswer || connected) return;
    connected = true;
    via = sock;
    const p2ptryport::Sock k = sock;
    p2ptryport::reached(tp_, 0, held, id, sock == p2p_ ? nullptr : &k);
}

PunchWorld::PunchWorld(uint64_t seed, const PunchGeneration &g, NatKind a, NatKind b, const netmover::LinkSpec &link)
    : net_(seed)
{
    // Each server answers only kAsk and echoes the sender's address and port as the NAT mapped
    // them.
    for (const char *ip : {"198.51.100.1", "198.51.100.2"}) {
        Host *s = net_.AddHost(ip, ip, nullptr, {});
        const int sock = net_.UdpOpen(s, 10240);
        s->on_udp = [this, s, sock](int, const sockaddr_in &from, const uint8_t *data, size_t len) {
            if (len != 1 || data[0] != kAsk) return;
            uint8_t m[7] = {kSeen};
            memcpy(m + 1, &from.sin_addr.s_addr, 4);
            memcpy(m + 5, &from.sin_port, 2);
            net_.UdpSend(s, sock, from, m, sizeof m);
        };
        servers_.push_back(s);
    }
    Nat *na = net_.AddNat(a, "203.0.113.1");
    Nat *nb = net_.AddNat(b, "203.0.113.2");
    // Distinct odd and even seeds, for example seed 5 gives 11 and 12.
    a_.reset(new PunchPeer(net_, net_.AddHost("a", "10.0.1.2", na, link), g, seed * 2 + 1));
    b_.reset(new PunchPeer(net_, net_.AddHost("b", "10.0.2.2", nb, link), g, seed * 2 + 2));
}

PunchWorld::~PunchWorld()
{
    for (Host *s : servers_) s->on_udp = nullptr;
}

// Any k other than 0 selects the second server.
sockaddr_in PunchWorld::Server(int k) const { return Addr(k == 0 ? "198.51.100.1" : "198.51.100.2", 10240); }

bool PunchWorld::Learn()
{
    // Tries at most 50 rounds of 100 ms, about 5 virtual seconds. Each round asks only the first
    // server, and only for peers that still lack a port.
    for (int i = 0; i < 50; ++i) {
        if (a_->seen().sin_port && b_->seen().sin_port) return true;
        if (!a_->seen().sin_port) a_->Ask(Server(0));
        if (!b_->seen().sin_port) b_->Ask(Server(0));
        Run(100);
    }
    return a_->seen().sin_port && b_->seen().sin_port;
}

bool PunchWorld::Run(uint64_t ms, const std::function<bool()> &done)
{
    const uint64_t until = net_.NowUs() + ms * 1000;
    // Wakes at the earlier of the two peers' deadlines; each Timer then checks whether it is
    // actually due.
    auto next = [this] { return std::min(a_->NextUs(), b_->NextUs()); };
    auto fire = [this] {
        a_->Timer();
        b_->Timer();
    };
    // Without a done test, the run goes on until the full time has passed.
    const std::function<bool()> never = [] { return false; };
    return net_.RunUntil(until, done ? done : never, next, fire);
}

}  // namespace sim
