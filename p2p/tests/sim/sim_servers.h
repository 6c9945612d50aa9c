#ifndef KX_SIM_SERVERS_H
#define KX_SIM_SERVERS_H

// The servers engine of either generation on the simulated internet: a
// device behind a NAT asks three masters for its server list and checks its
// group's two servers, with the generation's traits. The harness is the
// driver: its Env and Ops run over small tables of its own and a message
// form of its own (the engine builds no message):
//   'Q' uid[20]                       a query, to a master (UDP or its TCP connection)
//   'A' record[84] n (ip4 port2)*n    a master's answer: the record and the servers
//   'N' uid[20]                       a master's refusal of TCP for the device
//   'H' / 'h'                         a hello to a server, its answer
// The engine runs at its deadlines on the virtual clock and at every
// arrival, as a blocking driver's wait wakes on each answer.

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers_engine.h"
#include "sim_net.h"

namespace sim {

// What a generation brings: its traits, and what its rules make of the
// cases that differ.
struct ServersGeneration {
    const char *name;
    const p2pservers::Traits *traits;
    bool asks_portless_master;  // a master with port 0 (and an address) is asked over UDP
    bool asks_zero_master;      // a master 0.0.0.0 (with a port) is asked over UDP
    int stop_code;              // a query that stops
    int check_ms;               // the check gives up after this long
    int list_max;               // servers one list holds (0: no bound)
    int answer_max;             // servers of one answer taken
    bool wan_keeps_address;     // a port change leaves the stored WAN address
    bool forget_clears_record;  // a forgotten device is no longer found
    bool forced_answer_replaces;
};

extern const char kServersUid[];  // the device's UID (20 characters)

struct MastersSpec {
    int masters = 3;
    bool answer = true;       // they answer queries (else they stay silent)
    bool refuse_tcp = false;  // they answer with 'N'
    int servers = 2;          // the group's servers they name
    uint16_t ids[3] = {7, 8, 9};
    bool servers_answer = true;  // the group's servers answer hellos
    unsigned tcp_listen = 0;     // bit k: master k takes TCP on its slot's try port
};

class ServersWorld {
public:
    ServersWorld(uint64_t seed, const ServersGeneration &gen, const MastersSpec &spec = {},
                 const netmover::LinkSpec &link = {});
    ~ServersWorld();

    p2pservers::Servers &srv() { return srv_; }
    const ServersGeneration &gen() const { return gen_; }
    Net &net() { return net_; }
    uint32_t NowMs() const { return net_.NowMs(); }

    // The master table as the engine reads it (slot order).
    std::vector<p2pservers::Master> masters;
    // The servers the masters name.
    std::vector<sockaddr_in> group;

    // A query of the device's list; the world runs until it ends (or ms).
    void StartQuery();
    int RunQuery(uint32_t ms = 10000);
    // The server check with the generation's plan.
    void StartCheck(int rounds, int every);
    int RunCheck(uint32_t ms = 10000);
    bool Run(uint64_t ms, const std::function<bool()> &done = nullptr);

    // TCP connections of the query's owner to the masters that listen on
    // their slot's try port; the world runs until every connect ended.
    void ConnectMasters();
    bool tcp_mode = false;

    // What happened.
    std::vector<int> udp_queries;  // per master
    std::vector<int> tcp_queries;  // per master
    std::vector<int> hellos;       // per group server
    int closes = 0;                // close_masters calls
    bool stop = false;             // the owner stops
    // A callback before every query step (with the rounds run so far).
    std::function<void(int)> on_step;

    // The answer's servers as the engine keeps them.
    static p2pservers::Addr AddrOf(const sockaddr_in &a);

    struct Glue;

private:
    void onDevice(int sock, const sockaddr_in &from, const uint8_t *data, size_t len);
    void onMaster(int k, const sockaddr_in &from, const uint8_t *data, size_t len, int conn);
    std::vector<uint8_t> answer() const;
    void step();
    uint64_t nextUs() const;

    const ServersGeneration &gen_;
    MastersSpec spec_;
    Net net_;
    Nat *nat_;
    Host *device_;
    int p2p_ = -1;
    std::vector<Host *> master_hosts_;
    std::vector<int> master_socks_;
    std::vector<Host *> server_hosts_;
    p2pservers::Servers srv_;
    bool no_tcp_ = false;
    bool hello_ = false;
    bool querying_ = false, checking_ = false;
    p2pservers::Query q_{};
    p2pservers::Check c_{};
    int result_ = p2pservers::kPending;
    std::vector<int> tcp_conn_;   // per master: the device's connection, -1 none
    std::vector<int> tcp_state_;  // 0 none, 1 connecting, 2 connected, 3 failed
};

}  // namespace sim

#endif
