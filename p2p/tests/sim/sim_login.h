#ifndef KX_SIM_LOGIN_H
#define KX_SIM_LOGIN_H

// The login engine of either generation on the simulated internet: a
// device behind a NAT logs in to its group's two servers with the
// generation's traits. The harness is the driver: its Env and Ops run over
// small tables of its own and a message form of its own:
//   'L' serial4 period2   a login, to a server
//   'K'                   keep-NAT, to a server
//   'R' ip4 port2         a server's answer: the address it saw
//   'F' / 'f'             a server sets / clears the login flag
// The engine runs at its deadlines on the virtual clock.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "login_engine.h"
#include "sim_net.h"

namespace sim {

struct LoginGeneration {
    const char *name;
    const p2plogin::Traits *traits;
    bool keep_nat_at_once;    // the first keep-NAT run is at once
    bool failed_counts_runs;  // the failed count goes up every run (else per run that sent)
    bool slow_while_lost;     // 10 s after one miss also while still at 1 s
    bool tells_task_bits;     // the sockets and tasks bits reach the callback
    uint32_t first_serial;
};

struct LoginSpec {
    int servers = 2;
    bool answer = true;  // the servers answer logins
};

class LoginWorld {
public:
    LoginWorld(uint64_t seed, const LoginGeneration &gen, const LoginSpec &spec = {},
               const netmover::LinkSpec &link = {});
    ~LoginWorld();

    p2plogin::Login &login() { return l_; }
    Net &net() { return net_; }
    uint32_t NowMs() const { return net_.NowMs(); }

    bool Start();
    void Stop();  // the library stops: the record starts over
    void Run(uint64_t ms, const std::function<bool()> &done = nullptr);
    // The servers answer logins (or stop answering) from now on.
    void Answer(bool on) { spec_.answer = on; }
    // Server k sends a flag message.
    void Flag(int k, bool set);
    // Server k's answers report a port change (count) from now on; 0: no
    // more.
    int wan = 1;
    uint32_t changes = 0;

    // The driver's tables the engine reads.
    bool fixed_port = false, tcp = false, relay_up = true, busy = false, force = false;
    int own = 0;  // 0: the list; -1: the list missing; -2: the device unknown

    // What happened.
    struct Login {
        uint32_t at;
        int server;  // -1 over the relay connection
        uint32_t serial;
        uint16_t period;
    };
    std::vector<Login> logins;
    std::vector<uint32_t> keep_nats;  // times
    std::vector<uint32_t> infos;      // the login-info words told
    std::vector<int> states;          // states told (tell) or set
    std::vector<uint32_t> moves, requeries, dailies, relays;
    std::vector<std::string> lines;
    bool arm_fails = false;
    uint16_t local_port() const;

    struct Glue;

private:
    void onDevice(const sockaddr_in &from, const uint8_t *d, size_t len);
    uint64_t nextUs() const;

    const LoginGeneration &gen_;
    LoginSpec spec_;
    Net net_;
    Nat *nat_;
    Host *device_;
    int p2p_ = -1;
    std::vector<Host *> server_hosts_;
    std::vector<int> server_socks_;
    std::vector<sockaddr_in> group_;
    std::vector<sockaddr_in> seen_;  // per server: where the device's logins came from
    p2plogin::Login l_;
};

}  // namespace sim

#endif
