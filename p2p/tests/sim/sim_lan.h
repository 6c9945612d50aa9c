#ifndef KX_SIM_LAN_H
#define KX_SIM_LAN_H

// The LAN engine of either generation on the simulated internet: libraries
// on one local network behind a NAT, each with a P2P socket and (a device)
// a search socket. A library is the engine with that generation's traits
// and message readers, over small tables of this harness: device-side
// records with their repeated acceptance, and a client's local connect that
// searches every 100 ms (with a delayed copy) and confirms an acceptance,
// as the connect engine's LAN route does. Engines run at their deadlines on
// the virtual clock; a blocking search waits its rounds by running the
// world (Ops::pace).

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lan_engine.h"
#include "sim_net.h"
#include "zolt_packet_header.h"

namespace sim {

const uint16_t kLanSearchPort = 32761;

// What a generation brings: its traits, its driver's readers of what
// arrives, and what its rules make of the cases that differ.
struct LanGeneration {
    const char *name;
    const p2plan::Traits *traits;
    // A search (header h, msg: header and payload) as a device takes it:
    // false when it leaves it.
    bool (*request)(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r);
    // An answer's payload: false when it is none.
    bool (*answer)(const uint8_t *payload, size_t len, p2plan::Answer *a);
    int interval_sends_100_50;  // searches of a 100 ms blocking search by 50 ms intervals
    bool first_accept_repeated;
    bool search_answer_has_id;
    bool list_after_lifetime;    // the device list takes answers after its search's lifetime
    bool answers_without_uid;    // a library without a UID of its own answers searches
    bool answers_other_uid;      // a search for all that names another device is answered
    bool stale_repeats_dropped;  // a queued connect request goes only while its connect searches
    bool unique_sends;           // an equal send waiting is not queued twice
    const char *unnamed;         // the name filed for a short answer without one
};

// The protocol's 16-byte header (both generations'): its type, and a new
// payload length.
uint16_t LanType(const uint8_t *msg);
void LanSetLength(uint8_t *msg, uint16_t len);

struct LanSpec {
    std::string uid;  // a device's own UID; empty: a client only
    std::string name = "camera";
    int records = 4;  // device-side records for local connects
};

class LanWorld;

class LanNode {
public:
    LanNode(LanWorld &w, Host *host, const LanSpec &spec);
    LanNode(const LanNode &) = delete;
    LanNode &operator=(const LanNode &) = delete;

    p2plan::Lan &lan() { return lan_; }
    Host *host() const { return host_; }
    const LanSpec &spec() const { return spec_; }
    sockaddr_in P2PAddr() const;

    // A client's local connect to the device of `uid`.
    enum { IDLE, SEARCHING, CONNECTED, REFUSED, STOPPED };
    void Connect(const std::string &uid);
    void StopConnect();
    int connect_state() const { return connect_state_; }
    const ZoltRandomID &connect_id() const { return connect_id_; }

    // Device-side records.
    struct Record {
        bool used = false;
        int state = 0;
        int lan_state = 0;
        p2plan::Peer lan{};
        ZoltRandomID id{};
        char uid[20] = {};
        p2pengine::Periodic reanswer{};
    };
    const std::vector<Record> &records() const { return records_; }
    int Records(int state) const;  // used records in that state

    // A raw datagram from this library's P2P socket.
    void SendRaw(const sockaddr_in &to, const uint8_t *msg, size_t len);

    // Messages it sent, by type; its log lines; acceptances it got.
    std::map<uint16_t, int> sent;
    std::vector<std::string> log;
    int acceptances = 0;
    // Older searchers whose knocks the device takes after its short answer.
    int admitted = 0;
    // What arrived: (ms, type).
    std::vector<std::pair<uint32_t, uint16_t>> received;
    // Called before each round's wait of a blocking search (with the count
    // of waits so far); the library stops when stop_pace is set.
    std::function<void(int)> on_pace;
    bool stop_pace = false;
    int paces = 0;
    int opens = 0;

    uint64_t NextUs();
    void Timer();

private:
    friend struct LanGlue;
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len);

    LanWorld &w_;
    Host *host_;
    LanSpec spec_;
    p2plan::Lan lan_;
    int p2p_ = -1, search_ = -1;
    std::vector<Record> records_;
    std::mt19937 rng_;
    int connect_state_ = IDLE;
    std::string connect_uid_;
    ZoltRandomID connect_id_{};
    p2pengine::Periodic connect_timer_{};
};

class LanWorld {
public:
    // Every library of the world runs `gen`; `link` is each host's link.
    LanWorld(uint64_t seed, const LanGeneration &gen, const netmover::LinkSpec &link = {});
    ~LanWorld();
    LanNode &Add(const LanSpec &spec);
    // Runs the world for `ms` of virtual time, or until `done`.
    bool Run(uint64_t ms, const std::function<bool()> &done = nullptr);
    uint32_t NowMs() const { return net_.NowMs(); }
    Net &net() { return net_; }
    const LanGeneration &gen() const { return gen_; }
    std::mt19937_64 &rng() { return net_.rng(); }

private:
    const LanGeneration &gen_;
    netmover::LinkSpec link_;
    Net net_;
    Nat *nat_;
    std::vector<std::unique_ptr<LanNode>> nodes_;
};

}  // namespace sim

#endif
