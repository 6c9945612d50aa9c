#ifndef KX_SIM_PUNCH_H
#define KX_SIM_PUNCH_H

// The try-port and NAT engines of either generation on the simulated
// internet: peers behind NATs of either kind, each with a P2P socket, and
// servers on the public network that answer with the address they saw. A
// peer is the try-port engine with that generation's traits over sockets
// of the simulated network (its knocks are small datagrams of this
// harness, answered from the socket they reach) and one session record; it
// runs the engine at its deadlines on the virtual clock and ends the
// runner as the drivers do. The NAT cases feed the NAT engine with what the
// servers saw.

#include <stdint.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nat_engine.h"
#include "sim_net.h"
#include "tryport_engine.h"

namespace sim {

// What a generation brings: its traits, and what they make of the cases
// that differ.
struct PunchGeneration {
    const char *name;
    const p2ptryport::Traits *tryport;
    const p2pnat::Traits *nat;
    bool guessing_makes_sockets;  // a guessing side makes the extra sockets too
    uint32_t next_sweep_socket;   // the socket a sweep after the pause starts at
    bool last_socket_pauses;      // the last socket's knock comes right before the pause
    uint32_t client_pace_ms;      // a client's guesses, ms a step
    bool keeps_answering;         // a session keeps the sockets that answered its client
    bool runner_lifetime;         // the runner ends 60 s after its start, nodes left or not
    bool logs;                    // writes the try-port and NAT log lines
    bool blocked_holds_type;      // after a UDP-blocked answer, equal answers leave type 1
    bool refresh_counts_tries;    // the refresh's 25 s count from the last try that found them
    bool newest_whole;            // an unmoved port must also be the newest WAN address's
};

struct Knock {
    uint64_t us;
    int from;  // the socket
    sockaddr_in to;
    int ttl;
};

class PunchPeer {
public:
    PunchPeer(Net &net, Host *host, const PunchGeneration &g, uint64_t seed);
    ~PunchPeer();
    PunchPeer(const PunchPeer &) = delete;
    PunchPeer &operator=(const PunchPeer &) = delete;

    p2ptryport::TryPort &tp() { return tp_; }
    Host *host() const { return host_; }
    int p2p() const { return p2p_; }
    // The P2P socket's public address as the server saw it (port 0 until
    // it answered).
    const sockaddr_in &seen() const { return seen_; }
    void Ask(const sockaddr_in &server);
    // The NAT engine with the generation's traits, fed every address a
    // server saw; `tcp_only` is what it reads of the library.
    p2pnat::Nat &nat() { return *nat_; }
    bool tcp_only = false;
    int seen_answers = 0;

    // A punch message towards `peer`: the plan for the NAT types, its node
    // and its runner. Answers the plan.
    p2ptryport::Plan Punch(int side, int own_nat, int peer_nat, const std::vector<sockaddr_in> &targets,
                           const ZoltRandomID &id);
    // The library stops: the runner ends at its next run, then everything
    // goes as the drivers let it at the stop (nodes and sockets).
    void Stop();
    void Restart() { running_ = true; }

    uint64_t NextUs() const;
    void Timer();

    // The one session of this peer.
    bool connected = false;
    int via = -1;  // the socket it reached its peer through
    p2ptryport::Held held = 0;
    ZoltRandomID id{};
    int answers = 0;              // answers this side sent
    std::set<int> answered_from;  // the extra sockets they went from

    std::vector<Knock> knocks;
    std::vector<std::string> log;
    int made = 0;  // extra sockets made
    int ttl_changes = 0;
    int OpenExtra() const;  // extra sockets open now

private:
    friend struct PunchGlue;
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len);

    Net &net_;
    Host *host_;
    const PunchGeneration &g_;
    p2ptryport::TryPort tp_;
    int p2p_;
    sockaddr_in seen_{};
    std::unique_ptr<p2pnat::Nat> nat_;
    bool running_ = true;
    std::map<int, int> ttl_;  // socket -> TTL now
    std::mt19937 rng_;
};

class PunchWorld {
public:
    // Peer a behind a NAT of kind `a`, peer b behind one of kind `b`; two
    // servers; every host's link `link`.
    PunchWorld(uint64_t seed, const PunchGeneration &g, NatKind a, NatKind b, const netmover::LinkSpec &link = {});
    ~PunchWorld();
    PunchPeer &a() { return *a_; }
    PunchPeer &b() { return *b_; }
    Net &net() { return net_; }
    sockaddr_in Server(int k) const;
    // Both peers learn their public address from server 0 (asking again
    // every 100 ms): false when one never heard back.
    bool Learn();
    bool Run(uint64_t ms, const std::function<bool()> &done = nullptr);
    uint32_t NowMs() const { return net_.NowMs(); }

private:
    Net net_;
    std::vector<Host *> servers_;
    std::unique_ptr<PunchPeer> a_, b_;
};

}  // namespace sim

#endif
