#ifndef KX_SIM_PEERS_H
#define KX_SIM_PEERS_H

// The cast of the connect simulation: the test server (kx_server's core on
// two public addresses), a device as the library's device side answers
// (searches, knocks, punches with extra-socket try-port, relay knocks and
// session information), and a client that runs the connect engine with the
// classic traits over the simulated network through the shared driver (its
// task entry on the virtual clock). All on one virtual clock.

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connect_engine.h"
#include "kx_server_core.h"
#include "sim_glue.h"
#include "sim_net.h"

namespace sim {

extern const char kDeviceUid[];

// The master, P2P and relay servers, and the network-detection server.
class Servers {
public:
    Servers(Net &net, const netmover::LinkSpec &link, const std::string &script = "");
    std::vector<sockaddr_in> Masters() const;  // UDP port 10240 of each address
    sockaddr_in Detector() const;              // TCP port 80 of a host of its own
    KxServerCore &core() { return *core_; }
    uint64_t Tick(uint64_t now_ms) { return core_->Tick(now_ms); }

private:
    Net &net_;
    std::vector<Host *> hosts_;
    std::vector<int> socks_;
    std::unique_ptr<KxServerCore> core_;
};

struct DeviceSpec {
    uint32_t version = 0x0201080D;  // a newer device: the parallel strategy
    int nat_type = 2;               // what its login says (2 cone, 3 symmetric)
    int extra_sockets = 230;        // its try-port sockets (symmetric side)
};

class Device {
public:
    Device(Net &net, Host *host, const std::vector<sockaddr_in> &servers, const DeviceSpec &spec);
    // Logs in again every second until answered (its timer).
    uint64_t NextUs() const { return next_login_us_; }
    void Timer();
    bool logged_in() const { return logged_in_; }
    int connected() const { return connected_; }  // knock handshakes and relays taken

private:
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len);
    void knock(int sock, uint16_t type, const sockaddr_in &to, uint32_t rid, uint32_t pmac);
    void tryPort(const std::vector<sockaddr_in> &targets, uint32_t rid, uint32_t pmac);

    Net &net_;
    Host *host_;
    std::vector<sockaddr_in> servers_;
    DeviceSpec spec_;
    int p2p_ = -1, lan_ = -1;
    std::vector<int> extra_;
    bool logged_in_ = false;
    uint64_t next_login_us_ = 0;
    uint32_t serial_ = 0;
    int connected_ = 0;
};

struct ClientSpec {
    int32_t lan_timeout = -1;  // ms; 0 off, -1 the default
    int32_t p2p_timeout = -1;
    int connect_option = 1;
    int tcp_relay_mode = 0;
    int own_nat = 2;
    uint32_t bound_ms = 120000;
    bool versions_unknown = false;  // the server lists hold no protocol versions
    // Every TCP set-up is reported done inside the engine call that starts
    // it (as a connection manager may report one that stands at once).
    bool tcp_at_once = false;
};

// A client with one connect.
class Client {
public:
    Client(Net &net, Host *host, const std::vector<sockaddr_in> &masters, const sockaddr_in &detector,
           const ClientSpec &spec);
    ~Client();
    void Start();
    // A stop of this connect, and the outcome taken, through the driver.
    void Cancel() { p2pconn::driver_stop_own(driver_.driver(), 0, net_.NowMs()); }
    void Finish() { p2pconn::driver_finish(driver_.driver(), 0, net_.NowMs(), result_); }
    uint64_t NextUs() const;
    void Timer();
    SimDriver &driver() { return driver_; }
    // Set-ups reported inside the engine call that started them.
    int inside_calls() const { return inside_calls_; }

    const p2pconn::Engine &engine() const { return e_; }
    bool decided() const { return decided_; }
    int result() const { return result_; }
    int decisions() const { return decisions_; }
    int proven_path() const { return proven_path_; }  // 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay, -1 none
    int reports() const { return reports_; }
    const std::vector<std::string> &console() const { return console_; }  // lines for standard output
    int open_tcp() const { return net_.TcpOpenCount(host_); }
    uint64_t sent() const { return host_->udp_sent; }

private:
    friend struct ClientGlue;
    void onUdp(int sock, const sockaddr_in &from, const uint8_t *data, size_t len, int stream);
    p2pconn::Arrival arrival(const sockaddr_in &from, int sock, int stream, const uint8_t *msg) const;
    void tryPortStep();

    Net &net_;
    Host *host_;
    std::vector<sockaddr_in> masters_;
    sockaddr_in detector_;
    ClientSpec spec_;
    p2pconn::Engine e_{};
    SimDriver driver_;
    p2pconn::Env env_{};
    p2pconn::Ops ops_{};
    int p2p_ = -1;
    int slot_state_ = 1;  // 1 connecting, 2 connected
    std::vector<sockaddr_in> list_;
    std::map<uint64_t, uint8_t> versions_;
    bool list_known_ = false;
    bool hello_ = false;
    uint16_t tcp_port_ = 0;
    std::map<int, int> fd_conn_;  // the engine's TCP handles -> the network's connections
    std::map<int, int> conn_fd_;
    std::set<int> reported_at_once_;  // connections whose set-up was reported at once
    int inside_calls_ = 0;
    int next_fd_ = 100;
    struct Path {
        bool set = false;
        int sock = -1;
        sockaddr_in addr{};
    } paths_[4];
    bool decided_ = false;
    int result_ = 0;
    int decisions_ = 0;
    int proven_path_ = -1;
    int reports_ = 0;
    std::vector<std::string> console_;
    // Port guessing of a cone client (try-port mode 1).
    std::vector<sockaddr_in> guess_;
    std::vector<uint32_t> base_;
    uint32_t guess_step_ = 0;
    uint64_t guess_next_us_ = UINT64_MAX, guess_end_us_ = 0;
    ZoltRandomID guess_id_{};
};

}  // namespace sim

#endif
