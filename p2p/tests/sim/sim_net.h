#ifndef KX_SIM_NET_H
#define KX_SIM_NET_H

// A small internet in one process on a virtual clock, for the connect
// engine's tests: hosts with UDP sockets and TCP connections, on a public
// network or behind NATs, and a local network per NAT. Every datagram
// crosses its sender's up-link and its receiver's down-link, each a
// netmover LinkModel (loss, delay, jitter, reordering); TCP is reliable and
// takes the links' fixed delays. Nothing runs but what the test's loop
// runs: RunUntil advances the clock from event to event.
//
//   NATs: kCone     one public port per inside socket (the inside port when
//                   free), for every destination (Linux MASQUERADE);
//         kSymmetric a new random public port per destination
//                   (MASQUERADE --random-fully), from a small range.
//   Both let in only what comes from an address and port the inside socket
//   has sent to (address- and port-dependent filtering).

#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "link_model.h"

namespace sim {

sockaddr_in Addr(const std::string &ip, uint16_t port);
std::string Text(const sockaddr_in &a);
bool Same(const sockaddr_in &a, const sockaddr_in &b);

enum class NatKind { kCone, kSymmetric };

class Net;

struct Nat {
    NatKind kind;
    uint32_t ip;  // public, network order
    // (inside ip, inside port[, remote ip, remote port]) -> public port
    std::map<std::vector<uint32_t>, uint16_t> out;
    struct Mapping {
        uint32_t in_ip;
        uint16_t in_port;
        std::set<uint64_t> allowed;  // remote (ip << 16 | port) the inside socket sent to
    };
    std::map<uint16_t, Mapping> in;   // public port -> mapping
    uint16_t lo = 40000, hi = 40999;  // symmetric range
    bool drop_udp_to_servers = false;
    // Datagrams within the local network cross the hosts' links too (their
    // loss and delay); else they go straight there.
    bool lan_links = false;
};

struct Host {
    std::string name;
    netmover::LinkSpec link;
    uint32_t ip = 0;     // its own address, network order
    Nat *nat = nullptr;  // null: on the public network
    std::unique_ptr<netmover::LinkModel> up, down;
    // UDP sockets: id -> local port; handlers get (socket, sender, bytes).
    std::map<int, uint16_t> udp;
    std::function<void(int sock, const sockaddr_in &from, const uint8_t *data, size_t len)> on_udp;
    // TCP: a connection's end here.
    std::function<void(int conn, int status)> on_tcp_connected;
    std::function<void(int conn, const uint8_t *data, size_t len)> on_tcp_data;
    std::function<void(int conn, const sockaddr_in &peer, const sockaddr_in &local)> on_tcp_accept;
    std::function<void(int conn)> on_tcp_closed;
    std::set<uint16_t> tcp_listen;
    uint64_t udp_sent = 0;
};

class Net {
public:
    explicit Net(uint64_t seed) : rng_(seed) {}

    Nat *AddNat(NatKind kind, const std::string &public_ip);
    Host *AddHost(const std::string &name, const std::string &ip, Nat *nat, const netmover::LinkSpec &link);

    // UDP. Port 0 takes a free one. Answers the socket id.
    int UdpOpen(Host *h, uint16_t port = 0);
    void UdpClose(Host *h, int sock);
    sockaddr_in Local(Host *h, int sock) const;
    void UdpSend(Host *h, int sock, const sockaddr_in &to, const uint8_t *data, size_t len);
    // To every host of the sender's local network (its NAT, or the public
    // network) at `port`.
    void Broadcast(Host *h, int sock, uint16_t port, const uint8_t *data, size_t len);

    // TCP: a connection id; on_tcp_connected comes back (0, or an errno).
    int TcpConnect(Host *h, const sockaddr_in &to);
    void TcpSend(int conn, const uint8_t *data, size_t len);
    void TcpClose(int conn);
    bool TcpOpen(int conn) const { return conns_.count(conn) && !conns_.at(conn).closed; }
    int TcpOpenCount(Host *h) const;
    // Listeners at `ip`:`port` that never answer (a black hole for SYNs).
    void TcpBlackhole(uint32_t ip) { tcp_blackholes_.insert(ip); }

    // Drops every datagram between the two NATs (no punched path).
    void BlockBetween(Nat *a, Nat *b) { blocked_.insert({a, b}), blocked_.insert({b, a}); }

    uint64_t NowUs() const { return now_us_; }
    uint32_t NowMs() const { return (uint32_t)(now_us_ / 1000); }
    // Runs events until `done` says so or the clock passes `until_us`;
    // `timer` answers the next time (us) the caller needs to run (or
    // UINT64_MAX) and is called at it.
    bool RunUntil(uint64_t until_us, const std::function<bool()> &done, const std::function<uint64_t()> &next_timer,
                  const std::function<void()> &on_timer);
    std::mt19937_64 &rng() { return rng_; }

private:
    struct Datagram {
        sockaddr_in src, dst;  // public src after the sender's NAT; dst as sent
        Host *from;
        std::vector<uint8_t> data;
        bool local = false;  // within one local network: no NAT, no links
    };
    struct Conn {
        Host *host;
        Host *peer_host = nullptr;
        int peer = -1;
        bool closed = false;
        sockaddr_in local{}, remote{};
    };
    struct Event {
        uint64_t at;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void at(uint64_t us, std::function<void()> fn);
    // A datagram within a local network, from its sender's side.
    void sendLocal(const Datagram &d);
    uint16_t freePort(Host *h);
    bool translateOut(Host *h, int sock, const sockaddr_in &to, sockaddr_in *src);
    void arrive(const Datagram &d);
    Host *hostAt(uint32_t ip, Nat **via_nat);
    uint64_t oneWayUs(Host *a, Host *b) const;

    std::mt19937_64 rng_;
    uint64_t now_us_ = 10'000'000;  // the engine's clock starts away from 0
    std::vector<std::unique_ptr<Nat>> nats_;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::map<int, Conn> conns_;
    int next_sock_ = 3, next_conn_ = 1000;
    std::set<uint32_t> tcp_blackholes_;
    std::set<std::pair<Nat *, Nat *>> blocked_;
    // Datagrams on a link: the link model carries their index.
    std::map<uint64_t, Datagram> in_flight_;
    uint64_t next_datagram_ = 1;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
};

// An engine's deadline (ms, 0xFFFFFFFF none) in microseconds of the
// network's clock (UINT64_MAX: none).
inline uint64_t DueUs(const Net &net, uint32_t due_ms)
{
    if (due_ms == 0xFFFFFFFFu) return UINT64_MAX;
    const int32_t ahead = (int32_t)(due_ms - net.NowMs());
    return ahead <= 0 ? net.NowUs() : (uint64_t)(net.NowMs() + (uint32_t)ahead) * 1000;
}

}  // namespace sim

#endif
