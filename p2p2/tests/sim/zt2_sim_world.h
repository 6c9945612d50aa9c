#ifndef ZT2_SIM_WORLD_H
#define ZT2_SIM_WORLD_H

// The second generation's connect on the simulated internet: a test server
// speaking version 0x11 (master, P2P and relay server on two public
// addresses), a device that logs in and answers searches, punch-to
// messages, knocks and relay knocks, and a client that runs the connect
// engine with the second generation's traits through the shared driver.
// One virtual clock; every message scrambled on the way out and checked on
// the way in.

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connect_engine.h"
#include "sim_glue.h"
#include "sim_net.h"

namespace zt2sim {

extern const char kDeviceUid[];
// A server that leaves a pre-check unanswered (ServerRules::precheck_says).
const uint16_t kSilent = 0xFFFF;

// What the server answers (refusals and silences chosen by the test).
struct ServerRules {
    bool answer_query = true;
    bool device_known = true;          // false: every pre-check gets "not logged in"
    int32_t relay_result = 0;          // 0x206's result: 0, -5, -6, -7
    bool relay_received_first = true;  // "received" (-7) goes before the verdict (the
                                       // client asks no more once a server said it)
    bool multi_login = false;          // pre-check answered with 0x213 as well
    bool answer_precheck = true;       // false: pre-checks go unanswered
    bool tcp_query = false;            // the masters take TCP and answer the query over it,
                                       // listing a server that takes no TCP connection
    bool tcp_servers = false;          // the masters take TCP and list the device's servers, which
                                       // take TCP connections and answer pre-checks over them
    uint8_t version = 12;              // header byte 2 of its answers
    // Per server address: header byte 2 of its UDP answers (0: version).
    uint8_t versions[2] = {0, 0};
    // Per server address: its answer to a pre-check in place of the rules
    // above (0 the rules, MSG_DEVICE_SLEEP, MSG_DEVICE_NOT_LOGIN or
    // kSilent), and how long after its first pre-check it starts answering.
    uint16_t precheck_says[2] = {0, 0};
    uint32_t precheck_from_ms[2] = {0, 0};
};

struct DeviceSpec {
    uint32_t version = 0x03010200;
    bool busy = false;           // no free session: LAN answers kind 3, knocks carry the busy bit
    uint8_t header_version = 0;  // header byte 2 of what it sends; 0: the library's own
};

struct ClientSpec {
    int32_t lan_timeout = -1;
    int32_t p2p_timeout = -1;
    int connect_option = 1;
    int own_nat = 2;
    bool detector = false;         // a detection server answers on TCP 80
    bool masters_pending = false;  // the master names resolve only at World::MastersSettled
    bool masters_failed = false;   // no master name resolved: the client knows no master
    bool tcp_relay_mode = false;   // connect through the TCP relay only
    uint32_t bound_ms = 120000;
};

struct WorldSetup {
    uint64_t seed = 7;
    // Every host's link (delay, jitter, loss).
    double delay_ms = 10, jitter_ms = 0, loss = 0;
    sim::NatKind a = sim::NatKind::kCone, b = sim::NatKind::kCone;
    bool same_lan = false;
    bool block_between = false;
    bool udp_blocked = false;  // the client's datagrams to public hosts are dropped
    bool device_on = true;
    ServerRules rules;
    DeviceSpec device;
    ClientSpec client;
};

class World {
public:
    explicit World(const WorldSetup &s);
    ~World();
    // Runs the client's connect to its outcome and takes it as the library
    // does (false: none within 300 s).
    bool Connect();
    void Start();
    void Stop();            // a stop of the connect now
    void Finish();          // the outcome taken, as the library takes it
    void MastersSettled();  // the master names resolved now
    bool Run(uint64_t for_us, const std::function<bool()> &done);

    int result() const;
    bool decided() const;
    int decisions() const;
    int proven_path() const;  // 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay, -1 none
    uint64_t sent() const;    // datagrams the client sent
    const p2pconn::Engine &engine() const;
    // The shared driver that runs the client's engine, and its task entry.
    sim::SimDriver &driver();
    sim::Net &net() { return net_; }
    // Payload lengths of the P2P requests and punch-to messages seen by the server.
    const std::vector<size_t> &p2p_requests() const;
    const std::vector<size_t> &punches() const;
    // Port guesses the client's try-port sent.
    int guesses() const;
    // Pre-checks server address `k` received.
    int prechecks(int k) const;
    // What the client told server address `k` of its connect: the success
    // messages (0x801) and the reports (0x804), with the mode each names.
    struct Told {
        uint16_t type;
        int8_t mode;
    };
    const std::vector<Told> &told(int k) const;

    struct Server;
    struct Device;
    struct Client;

private:
    sim::Net net_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Device> device_;
    std::unique_ptr<Client> client_;
    bool started_ = false;
};

}  // namespace zt2sim

#endif
