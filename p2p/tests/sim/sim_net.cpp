/*
 * Simulates a small internet on a virtual microsecond clock that only RunUntil moves. A UDP
 * datagram either takes the shortcut inside one NAT, or is rewritten by translateOut and parked in
 * in_flight_ under a numeric id. That id rides the sender's up-link LinkModel. When it pops,
 * arrive applies the receiver's NAT mapping and filter and pushes it onto the receiver's
 * down-link, whose pop hands it to on_udp. TCP skips the links and is modelled by timed events
 * with fixed one-way delays; events run in time order, ties in scheduling order.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

namespace sim {

sockaddr_in Addr(const std::string &ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::string Text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool Same(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

namespace {

// Packs address and port into one number, the address still in network order and the port in host
// order, matching the allowed sets of Nat::Mapping.
uint64_t key(const sockaddr_in &a) { return (uint64_t)a.sin_addr.s_addr << 16 | ntohs(a.sin_port); }

}  // namespace

Nat *Net::AddNat(NatKind kind, const std::string &public_ip)
{
    // Nats and hosts are held by unique_ptr, so returned pointers stay valid as more are added.
    nats_.push_back(std::make_unique<Nat>());
    Nat *n = nats_.back().get();
    n->kind = kind;
    n->ip = Addr(public_ip, 0).sin_addr.s_addr;
    return n;
}

Host *Net::AddHost(const std::string &name, const std::string &ip, Nat *nat, const netmover::LinkSpec &link)
{
    hosts_.push_back(std::make_unique<Host>());
    Host *h = hosts_.back().get();
    h->name = name;
    h->ip = Addr(ip, 0).sin_addr.s_addr;
    h->nat = nat;
    h->link = link;
    // Each host draws two seeds from rng_, so adding hosts in another order changes every later
    // random choice.
    h->up = std::make_unique<netmover::LinkModel>(link, rng_());
    h->down = std::make_unique<netmover::LinkModel>(link, rng_());
    return h;
}

// Picks a random port in 20000–59999 that no socket of this host uses, giving up with 0 after
// 100000 tries.
uint16_t Net::freePort(Host *h)
{
    for (int i = 0; i < 100000; ++i) {
        uint16_t p = (uint16_t)(20000 + rng_() % 40000);
        bool used = false;
        for (auto &s : h->udp) used = used || s.second == p;
        if (!used) return p;
    }
    return 0;
}

int Net::UdpOpen(Host *h, uint16_t port)
{
    // Socket ids are unique across all hosts, starting at 3.
    const int sock = next_sock_++;
    h->udp[sock] = port ? port : freePort(h);
    return sock;
}

void Net::UdpClose(Host *h, int sock) { h->udp.erase(sock); }

// Gives the host's own inside address, with port 0 for a socket that is not open.
sockaddr_in Net::Local(Host *h, int sock) const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = h->ip;
    auto it = h->udp.find(sock);
    a.sin_port = htons(it == h->udp.end() ? 0 : it->second);
    return a;
}

// seq_ breaks ties, so events due at the same microsecond run in the order they were scheduled.
void Net::at(uint64_t us, std::function<void()> fn) { events_.push(Event{us, seq_++, std::move(fn)}); }

// A NAT's public address wins, and the result is then null with via_nat set. Hosts behind a NAT
// are never found here by their inside address.
Host *Net::hostAt(uint32_t ip, Nat **via_nat)
{
    *via_nat = nullptr;
    for (auto &n : nats_)
        if (n->ip == ip) {
            *via_nat = n.get();
            return nullptr;
        }
    for (auto &h : hosts_)
        if (h->ip == ip && !h->nat) return h.get();
    return nullptr;
}

bool Net::translateOut(Host *h, int sock, const sockaddr_in &to, sockaddr_in *src)
{
    *src = Local(h, sock);
    Nat *n = h->nat;
    if (!n) return true;
    const uint16_t in_port = ntohs(src->sin_port);
    // A cone mapping is keyed by inside address and port only, so every destination shares one
    // public port. Symmetric adds the destination's address and port, so each new destination gets
    // its own.
    std::vector<uint32_t> k = {h->ip, in_port};
    if (n->kind == NatKind::kSymmetric) k.insert(k.end(), {to.sin_addr.s_addr, ntohs(to.sin_port)});
    auto it = n->out.find(k);
    uint16_t pub;
    if (it != n->out.end()) {
        pub = it->second;
    } else {
        pub = 0;
        // A cone NAT keeps the inside port when no mapping already holds it as a public port.
        if (n->kind == NatKind::kCone && !n->in.count(in_port)) pub = in_port;
        for (int i = 0; !pub && i < 100000; ++i) {
            // Symmetric draws from lo..hi, which is 1000 ports with the defaults; cone draws from
            // 1024..65023.
            uint16_t p = n->kind == NatKind::kSymmetric ? (uint16_t)(n->lo + rng_() % (n->hi - n->lo + 1))
                                                        : (uint16_t)(1024 + rng_() % 64000);
            if (!n->in.count(p)) pub = p;
        }
        if (!pub) return false;  // the range is used up
        n->out[k] = pub;
        n->in[pub] = Nat::Mapping{h->ip, in_port, {}};
    }
    // Every send, on a new or reused mapping, adds the destination to the filter, and only that
    // lets its replies back in.
    n->in[pub].allowed.insert(key(to));
    src->sin_addr.s_addr = n->ip;
    src->sin_port = htons(pub);
    return true;
}

void Net::UdpSend(Host *h, int sock, const sockaddr_in &to, const uint8_t *data, size_t len)
{
    // Counted before any drop, so udp_sent includes datagrams that never leave.
    ++h->udp_sent;
    Datagram d;
    d.from = h;
    d.dst = to;
    d.data.assign(data, data + len);
    // Within one local network: straight there.
    if (h->nat) {
        // Another host behind the same NAT is reached by its inside address, untranslated.
        for (auto &o : hosts_)
            if (o.get() != h && o->nat == h->nat && o->ip == to.sin_addr.s_addr) {
                d.src = Local(h, sock);
                d.local = true;
                sendLocal(d);
                return;
            }
    }
    // Translation runs before the drop checks, so a blocked datagram still creates the mapping and
    // the filter entry.
    if (!translateOut(h, sock, to, &d.src)) return;
    Nat *dst_nat = nullptr;
    Host *dst_host = hostAt(to.sin_addr.s_addr, &dst_nat);
    if (h->nat && dst_nat && blocked_.count({h->nat, dst_nat})) return;
    if (h->nat && h->nat->drop_udp_to_servers && dst_host) return;
    if (!dst_nat && !dst_host) return;  // nobody there
    // The link model carries only an 8-byte copy of the id; the datagram itself waits in
    // in_flight_ until the id pops out.
    const uint64_t id = next_datagram_++;
    in_flight_[id] = d;
    uint8_t tag[8];
    memcpy(tag, &id, sizeof tag);
    h->up->Push(now_us_, tag, sizeof tag);
}

void Net::Broadcast(Host *h, int sock, uint16_t port, const uint8_t *data, size_t len)
{
    // Only hosts behind a NAT broadcast, and one call counts as one datagram sent however many
    // hosts receive it.
    if (!h->nat) return;
    ++h->udp_sent;
    for (auto &o : hosts_) {
        if (o.get() == h || o->nat != h->nat) continue;
        Datagram d;
        d.from = h;
        d.src = Local(h, sock);
        d.dst.sin_family = AF_INET;
        d.dst.sin_addr.s_addr = o->ip;
        d.dst.sin_port = htons(port);
        d.data.assign(data, data + len);
        d.local = true;
        sendLocal(d);
    }
}

void Net::sendLocal(const Datagram &d)
{
    // Without lan_links the datagram arrives after a fixed 200 us with no loss. With them it takes
    // the sender's up-link like any other.
    if (!d.from->nat->lan_links) {
        at(now_us_ + 200, [this, d] { arrive(d); });
        return;
    }
    const uint64_t id = next_datagram_++;
    in_flight_[id] = d;
    uint8_t tag[8];
    memcpy(tag, &id, sizeof tag);
    d.from->up->Push(now_us_, tag, sizeof tag);
}

// A datagram reaches the receiver's side: through its NAT's filter, then
// its down-link (local datagrams go straight to the socket).
void Net::arrive(const Datagram &d)
{
    Host *to = nullptr;
    sockaddr_in dst = d.dst;
    if (d.local) {
        // A local datagram finds its host by inside address within the sender's NAT.
        for (auto &o : hosts_)
            if (o->ip == d.dst.sin_addr.s_addr && o->nat == d.from->nat) to = o.get();
    } else {
        Nat *n = nullptr;
        to = hostAt(d.dst.sin_addr.s_addr, &n);
        if (n) {
            auto m = n->in.find(ntohs(d.dst.sin_port));
            // Dropped unless an inside socket holds this public port and has sent to exactly this
            // source address and port.
            if (m == n->in.end() || !m->second.allowed.count(key(d.src))) return;
            for (auto &o : hosts_)
                if (o->nat == n && o->ip == m->second.in_ip) to = o.get();
            // The destination is rewritten to the inside address and port so the socket lookup
            // matches.
            dst.sin_addr.s_addr = m->second.in_ip;
            dst.sin_port = htons(m->second.in_port);
        }
    }
    if (!to) return;
    // Hands the datagram to the first socket whose port matches; with none it is dropped quietly.
    auto deliver = [to, dst](const Datagram &x) {
        for (auto &s : to->udp)
            if (s.second == ntohs(dst.sin_port)) {
                if (to->on_udp) to->on_udp(s.first, x.src, x.data.data(), x.data.size());
                return;
            }
    };
    if (d.local && !to->nat->lan_links) return deliver(d);
    const uint64_t id = next_datagram_++;
    Datagram x = d;
    x.dst = dst;
    // From here on, from names the receiver, which RunUntil's down-link loop uses to find the
    // socket.
    x.from = to;  // now the receiver's
    in_flight_[id] = x;
    uint8_t tag[8];
    memcpy(tag, &id, sizeof tag);
    to->down->Push(now_us_, tag, sizeof tag);
}

uint64_t Net::oneWayUs(Host *a, Host *b) const
{
    // Sum of both hosts' fixed delays plus 100 us: 20 ms and 30 ms give 50,100 us. Without b only
    // a's delay counts.
    return (uint64_t)((a->link.delayMs + (b ? b->link.delayMs : 0)) * 1000) + 100;
}

int Net::TcpConnect(Host *h, const sockaddr_in &to)
{
    const int id = next_conn_++;
    Conn &c = conns_[id];
    c.host = h;
    c.remote = to;
    c.local.sin_family = AF_INET;
    // The client end takes the NAT's public address and a random port in 30000–59999; TCP makes no
    // NAT mapping.
    c.local.sin_addr.s_addr = h->nat ? h->nat->ip : h->ip;
    c.local.sin_port = htons((uint16_t)(30000 + rng_() % 30000));
    Nat *n = nullptr;
    Host *srv = hostAt(to.sin_addr.s_addr, &n);
    const uint64_t one = oneWayUs(h, srv);
    // A black-holed address gets a connection that never completes and is never refused.
    if (tcp_blackholes_.count(to.sin_addr.s_addr)) return id;
    if (!srv || !srv->tcp_listen.count(ntohs(to.sin_port))) {
        // Refusal comes after a round trip, unless the connection was closed first.
        at(now_us_ + 2 * one, [this, id, h] {
            if (!conns_.count(id) || conns_[id].closed) return;
            conns_[id].closed = true;
            if (h->on_tcp_connected) h->on_tcp_connected(id, ECONNREFUSED);
        });
        return id;
    }
    // Accept runs at the server after one way, and connected at the client after one more. Each
    // step first checks that the connection was not closed meanwhile.
    at(now_us_ + one, [this, id, srv, h, one] {
        if (!conns_.count(id) || conns_[id].closed) return;
        const int peer = next_conn_++;
        // std::map keeps references valid across this insertion.
        Conn &s = conns_[peer];
        s.host = srv;
        s.peer = id;
        s.peer_host = h;
        s.local = conns_[id].remote;
        s.remote = conns_[id].local;
        conns_[id].peer = peer;
        conns_[id].peer_host = srv;
        if (srv->on_tcp_accept) srv->on_tcp_accept(peer, s.remote, s.local);
        at(now_us_ + one, [this, id, h] {
            if (!conns_.count(id) || conns_[id].closed) return;
            if (h->on_tcp_connected) h->on_tcp_connected(id, 0);
        });
    });
    return id;
}

void Net::TcpSend(int conn, const uint8_t *data, size_t len)
{
    auto it = conns_.find(conn);
    // Only established connections send. The bytes arrive once after the one-way delay and are
    // dropped if the peer has closed by then.
    if (it == conns_.end() || it->second.closed || it->second.peer < 0) return;
    const int peer = it->second.peer;
    Host *to = it->second.peer_host;
    std::vector<uint8_t> bytes(data, data + len);
    at(now_us_ + oneWayUs(it->second.host, to), [this, peer, to, bytes] {
        if (!conns_.count(peer) || conns_[peer].closed) return;
        if (to->on_tcp_data) to->on_tcp_data(peer, bytes.data(), bytes.size());
    });
}

void Net::TcpClose(int conn)
{
    auto it = conns_.find(conn);
    if (it == conns_.end() || it->second.closed) return;
    // This end is closed at once; the peer learns of it after the one-way delay.
    it->second.closed = true;
    const int peer = it->second.peer;
    Host *to = it->second.peer_host;
    if (peer < 0 || !to) return;
    at(now_us_ + oneWayUs(it->second.host, to), [this, peer, to] {
        if (!conns_.count(peer) || conns_[peer].closed) return;
        conns_[peer].closed = true;
        if (to->on_tcp_closed) to->on_tcp_closed(peer);
    });
}

int Net::TcpOpenCount(Host *h) const
{
    int n = 0;
    // Counts this host's open ends, client and server side alike.
    for (const auto &c : conns_) n += c.second.host == h && !c.second.closed;
    return n;
}

bool Net::RunUntil(uint64_t until_us, const std::function<bool()> &done, const std::function<uint64_t()> &next_timer,
                   const std::function<void()> &on_timer)
{
    // Bounded by the events a connect makes; a loop that ran this far is a
    // fault of its own.
    for (int step = 0; step < 5'000'000; ++step) {
        if (done()) return true;
        uint64_t t = UINT64_MAX;
        // The next moment is the earliest of the scheduled events, any link's next due datagram
        // and the caller's timer.
        if (!events_.empty()) t = events_.top().at;
        for (auto &h : hosts_) {
            t = std::min(t, h->up->NextDueUs());
            t = std::min(t, h->down->NextDueUs());
        }
        const uint64_t timer = next_timer ? next_timer() : UINT64_MAX;
        t = std::min(t, timer);
        // With nothing due by until_us, the clock jumps to until_us and the result is whatever
        // done says then.
        if (t == UINT64_MAX || t > until_us) {
            now_us_ = std::max(now_us_, until_us);
            return done();
        }
        // The clock never moves backward, even when an overdue timer reports a past time.
        now_us_ = std::max(now_us_, t);
        for (auto &h : hosts_) {
            std::vector<uint8_t> tag;
            // Up-link pops go to arrive, which may push onto a down-link or deliver a local
            // datagram directly.
            while (h->up->PopDue(now_us_, &tag)) {
                uint64_t id;
                memcpy(&id, tag.data(), sizeof id);
                Datagram d = in_flight_[id];
                in_flight_.erase(id);
                arrive(d);
            }
            while (h->down->PopDue(now_us_, &tag)) {
                uint64_t id;
                memcpy(&id, tag.data(), sizeof id);
                Datagram d = in_flight_[id];
                in_flight_.erase(id);
                Host *to = d.from;
                for (auto &s : to->udp)
                    if (s.second == ntohs(d.dst.sin_port)) {
                        if (to->on_udp) to->on_udp(s.first, d.src, d.data.data(), d.data.size());
                        break;
                    }
            }
        }
        // Events run after datagrams, including ones scheduled for now by earlier events in this
        // same loop.
        while (!events_.empty() && events_.top().at <= now_us_) {
            Event e = events_.top();
            events_.pop();
            e.fn();
        }
        // The timer is asked again after the handlers ran, since they may have moved the deadline;
        // on_timer runs at most once per step.
        if (next_timer && next_timer() <= now_us_) on_timer();
    }
    // Reaching the step bound answers false.
    return false;
}

}  // namespace sim
