// The connect engine on a simulated internet with a virtual clock, run by
// the shared driver (its task entry on the virtual clock): a client behind
// NAT A, a device behind NAT B (or beside the client), the test server's
// core as master, P2P and relay server. Each path and each strategy
// connects; the servers' refusals give their codes; a stop at any step ends
// the connect with its code and leaves nothing running; and the same over
// lossy, delaying links for many seeds. After every call of the driver its
// entry stands at the engine's deadline; the blocking connect's wait is
// woken by its outcome.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

#include "kestrix.h"
#include "sim_peers.h"
#include "zolt_connect.h"
#include "zolt_punch_msg.h"

namespace {

using sim::NatKind;

enum Path { kLan = 0, kP2P = 1, kUdpRelay = 2, kTcpRelay = 3 };

struct SimSetup {
    NatKind a = NatKind::kCone, b = NatKind::kCone;
    bool same_lan = false;          // the device beside the client
    bool block_between = false;     // no punched path
    bool udp_blocked = false;       // the client's NAT drops UDP to the servers
    bool tcp_blocked = false;       // the masters' TCP ports are black holes
    bool detector_blocked = false;  // and the network-detection server too
    std::string script;
    sim::DeviceSpec device;
    sim::ClientSpec client;
    netmover::LinkSpec link;
    uint64_t seed = 1;
};

const uint32_t kOldDevice = 0x01000000;  // before parallel connects

SimSetup Base()
{
    SimSetup s;
    s.link.delayMs = 10;
    return s;
}

// One world: the network, the servers, a logged-in device and a client.
class World {
public:
    explicit World(const SimSetup &s) : net_(s.seed)
    {
        servers_ = std::make_unique<sim::Servers>(net_, s.link, s.script);
        sim::Nat *a = net_.AddNat(s.a, "203.0.113.10");
        sim::Nat *b = s.same_lan ? a : net_.AddNat(s.b, "203.0.113.20");
        if (s.block_between) net_.BlockBetween(a, b);
        a->drop_udp_to_servers = s.udp_blocked;
        if (s.tcp_blocked)
            for (const char *ip : {"198.51.100.10", "198.51.100.11"})
                net_.TcpBlackhole(sim::Addr(ip, 0).sin_addr.s_addr);
        if (s.detector_blocked) net_.TcpBlackhole(servers_->Detector().sin_addr.s_addr);
        sim::Host *client = net_.AddHost("client", "10.1.0.2", a, s.link);
        sim::Host *device = net_.AddHost("device", s.same_lan ? "10.1.0.3" : "10.2.0.2", b, s.link);
        sim::DeviceSpec d = s.device;
        if (d.nat_type == 2 && s.b == NatKind::kSymmetric && !s.same_lan) d.nat_type = 3;
        device_ = std::make_unique<sim::Device>(net_, device, servers_->Masters(), d);
        sim::ClientSpec c = s.client;
        c.own_nat = s.a == NatKind::kSymmetric ? 3 : 2;
        client_ = std::make_unique<sim::Client>(net_, client, servers_->Masters(), servers_->Detector(), c);
        // The device is logged in before the client asks for it.
        Run(30'000'000, [&] { return device_->logged_in(); });
    }

    bool Run(uint64_t for_us, const std::function<bool()> &done)
    {
        return net_.RunUntil(
            net_.NowUs() + for_us, done,
            [&] {
                uint64_t t = std::min(device_->NextUs(), started_ ? client_->NextUs() : UINT64_MAX);
                const uint64_t s = servers_->Tick(net_.NowMs());
                if (s != UINT64_MAX) t = std::min(t, s * 1000);
                return t;
            },
            [&] {
                if (device_->NextUs() <= net_.NowUs()) device_->Timer();
                if (started_ && client_->NextUs() <= net_.NowUs()) client_->Timer();
            });
    }

    void Start()
    {
        started_ = true;
        client_->Start();
    }

    // Starts the client's connect and runs until its outcome.
    bool Connect()
    {
        Start();
        return Run(300'000'000, [&] { return client_->decided(); });
    }

    sim::Client &client() { return *client_; }
    sim::Device &device() { return *device_; }
    sim::Net &net() { return net_; }

private:
    sim::Net net_;
    std::unique_ptr<sim::Servers> servers_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::Client> client_;
    bool started_ = false;
};

// After a successful connect the caller finishes it: the server steps end,
// the connections not in use close; the routes still running end by their
// own rules, and then nothing is left to run.
void ExpectCleanAfterSuccess(World &w)
{
    w.client().Finish();
    const p2pconn::Engine &e = w.client().engine();
    for (p2pconn::Timer t : {p2pconn::T_QUERY, p2pconn::T_HELLO, p2pconn::T_PRECHECK, p2pconn::T_TCP,
                             p2pconn::T_TCP_RELAY, p2pconn::T_DETECT})
        EXPECT_FALSE(e.timers[t].on) << t;
    // Only the connections chosen for the TCP relay stay (a relay server
    // that granted the relay after the first one is asked too).
    int chosen = 0;
    for (const p2pconn::ServerEntry &s : e.servers) chosen += s.tcp_chosen && s.tcp_socket > 0;
    EXPECT_EQ(chosen, w.client().open_tcp());
    if (w.client().proven_path() == kTcpRelay) {
        EXPECT_GE(chosen, 1);
    } else {
        EXPECT_EQ(0, chosen);
    }
    w.Run(130'000'000, [] { return false; });
    EXPECT_EQ(p2pconn::kNoDeadline, p2pconn::engine_deadline(e));
    EXPECT_EQ(p2pconn::kNoDeadline, w.client().driver().due());
    EXPECT_EQ(0, w.client().driver().misarmed());
}

struct PathCase {
    const char *name;
    SimSetup setup;
    Path path;
};

std::vector<PathCase> PathCases()
{
    std::vector<PathCase> cases;
    for (bool parallel : {true, false}) {
        auto add = [&](const char *name, SimSetup s, Path p) {
            if (!parallel) s.device.version = kOldDevice;
            cases.push_back({name, s, p});
        };
        SimSetup lan = Base();
        lan.same_lan = true;
        add("lan", lan, kLan);
        SimSetup punch = Base();
        punch.script = "0x0205 drop\n";
        add("punched", punch, kP2P);
        SimSetup relay = Base();
        relay.block_between = true;
        add("udp relay", relay, kUdpRelay);
        SimSetup tcp = Base();
        tcp.client.tcp_relay_mode = 1;
        tcp.client.lan_timeout = 0;
        add("tcp relay", tcp, kTcpRelay);
        if (parallel) {
            // A cone client guesses the ports that a symmetric device's
            // extra sockets open (an older device skips punching there).
            SimSetup tryport = Base();
            tryport.b = NatKind::kSymmetric;
            tryport.script = "0x0205 drop\n";
            add("try-port", tryport, kP2P);
        }
    }
    return cases;
}

TEST(ConnectSim, EachPathWithBothStrategies)
{
    for (const PathCase &c : PathCases()) {
        const bool parallel = c.setup.device.version != kOldDevice;
        SCOPED_TRACE(std::string(c.name) + (parallel ? " parallel" : " sequential"));
        World w(c.setup);
        ASSERT_TRUE(w.Connect());
        EXPECT_EQ(1, w.client().decisions());
        EXPECT_GE(w.client().result(), 0);
        EXPECT_EQ(c.path, w.client().proven_path());
        EXPECT_GE(w.client().reports(), 1);  // the connect result went to the servers
        if (c.path != kLan) {
            EXPECT_EQ(parallel ? STRATEGY_PARALLEL : STRATEGY_SEQUENTIAL, w.client().engine().strategy);
        }
        ExpectCleanAfterSuccess(w);
    }
}

// A server whose protocol version the lists lack is named on a line for
// standard output, which the engine hands to its driver's console.
TEST(ConnectSim, UnknownServerVersionIsNamedOnTheConsole)
{
    for (bool unknown : {false, true}) {
        SCOPED_TRACE(unknown ? "versions unknown" : "versions listed");
        SimSetup s = Base();
        s.client.versions_unknown = unknown;
        World w(s);
        ASSERT_TRUE(w.Connect());
        const std::vector<std::string> &lines = w.client().console();
        if (!unknown) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_FALSE(lines.empty());
        for (const std::string &l : lines) {
            char ip[32];
            int port = 0, end = 0;
            ASSERT_EQ(2, sscanf(l.c_str(), "ZOLT_Get_Server_Ver fail %31[0-9.]:%d\n%n", ip, &port, &end)) << l;
            EXPECT_EQ(l.size(), static_cast<size_t>(end)) << l;
            EXPECT_EQ(0, strncmp(ip, "198.51.100.", 11)) << l;
            EXPECT_GT(port, 0) << l;
        }
    }
}

TEST(ConnectSim, RefusalsGiveTheirCodes)
{
    struct Case {
        const char *name;
        SimSetup setup;
        int code;
    };
    std::vector<Case> cases;
    auto with = [](std::function<void(SimSetup &)> f) {
        SimSetup s = Base();
        s.client.lan_timeout = 0;
        f(s);
        return s;
    };
    cases.push_back(
        {"multi-login", with([](SimSetup &s) { s.script = "0x0211 multilogin\n"; }), ZOLT_ER_DEVICE_MULTI_LOGIN});
    cases.push_back(
        {"not logged in", with([](SimSetup &s) { s.script = "0x0211 notlogin\n"; }), ZOLT_ER_DEVICE_NOT_LOGGED_IN});
    cases.push_back({"device refuses the relay", with([](SimSetup &s) {
                         s.block_between = true;
                         s.script = "0x0205 result+received -1\n";
                     }),
                     ZOLT_ER_DEVICE_NOT_LISTENING});
    cases.push_back({"no relay for the device", with([](SimSetup &s) {
                         s.block_between = true;
                         s.script = "0x0205 result+received -5\n";
                     }),
                     ZOLT_ER_DEVICE_NO_RELAY});
    cases.push_back({"every route fails", with([](SimSetup &s) {
                         s.block_between = true;
                         s.script = "0x0205 drop\n";
                     }),
                     ZOLT_ER_CONNECT_FAILED});
    cases.push_back({"no TCP support", with([](SimSetup &s) {
                         s.client.tcp_relay_mode = 1;
                         s.script = "0x0211 notcp\n";
                     }),
                     ZOLT_ER_NO_TCP_SUPPORT});
    cases.push_back({"no masters over TCP, TCP relay only", with([](SimSetup &s) {
                         s.client.tcp_relay_mode = 1;
                         s.tcp_blocked = true;
                     }),
                     ZOLT_ER_TCP_MASTER_FAILED});
    cases.push_back({"nothing answers, no network", with([](SimSetup &s) {
                         s.udp_blocked = true;
                         s.tcp_blocked = true;
                         s.detector_blocked = true;
                     }),
                     ZOLT_ER_NETWORK_UNREACHABLE});
    cases.push_back({"the masters are silent, the network is there", with([](SimSetup &s) {
                         s.udp_blocked = true;
                         s.tcp_blocked = true;
                     }),
                     ZOLT_ER_DEVICE_INFO_UNAVAILABLE});
    cases.push_back({"pre-check unanswered", with([](SimSetup &s) {
                         s.udp_blocked = false;
                         s.tcp_blocked = true;
                         s.script = "0x0211 drop\n";
                     }),
                     ZOLT_ER_TCP_PRECHECK_FAILED});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.setup);
        ASSERT_TRUE(w.Connect());
        EXPECT_EQ(1, w.client().decisions());
        EXPECT_EQ(c.code, w.client().result());
        // A failed connect ends every route and connection at once, and
        // its record goes.
        w.client().Finish();
        EXPECT_EQ(p2pconn::kNoDeadline, p2pconn::engine_deadline(w.client().engine()));
        EXPECT_EQ(0, w.client().open_tcp());
        EXPECT_TRUE(w.client().driver().released());
        EXPECT_EQ(0, w.client().driver().misarmed());
    }
}

TEST(ConnectSim, AStopAtEachStepEndsTheConnectAndLeavesNothing)
{
    struct Step {
        const char *name;
        SimSetup setup;
        std::function<bool(const p2pconn::Engine &)> reached;
    };
    SimSetup blocked = Base();
    blocked.block_between = true;
    blocked.script = "0x0205 delay 5000\n";
    SimSetup tcp = Base();
    tcp.client.tcp_relay_mode = 1;
    tcp.script = "0x0205 delay 5000\n";
    SimSetup info = Base();
    info.block_between = true;
    info.script = "0x0209 delay 5000\n";
    SimSetup tcp_precheck = tcp;
    tcp_precheck.script = "0x0211 delay 5000\n";
    SimSetup tcp_info = tcp;
    tcp_info.script = "0x0209 delay 5000\n";
    SimSetup slow = Base();
    slow.script = "0x000B delay 3000\n0x8003 delay 3000\n0x0211 delay 3000\n0x0203 drop\n0x0205 drop\n";
    const std::vector<Step> steps = {
        {"at the start", slow, [](const p2pconn::Engine &) { return true; }},
        {"device query", slow,
         [](const p2pconn::Engine &e) { return e.eUDPPreConnectState == UDP_QUERY_DEVICE_START; }},
        {"hello", slow, [](const p2pconn::Engine &e) { return e.eUDPPreConnectState == UDP_HELLO_START; }},
        {"pre-check", slow, [](const p2pconn::Engine &e) { return e.eUDPPreConnectState == UDP_PRECHECK_START; }},
        {"punching", slow, [](const p2pconn::Engine &e) { return e.UDPP2PConnectState == P2P_PUNCHING; }},
        {"relay request", blocked, [](const p2pconn::Engine &e) { return e.udp_relay_state == RLY_REQUESTING; }},
        {"relay session information", info,
         [](const p2pconn::Engine &e) { return e.udp_relay_state == RLY_INFO_REQUESTED; }},
        {"TCP query", tcp, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_QUERY; }},
        {"TCP pre-check", tcp_precheck, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_PRECHECK; }},
        {"TCP relay request", tcp, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_RELAY_REQUEST; }},
        {"TCP relay session information", tcp_info,
         [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_RELAY_INFO_REQUESTED; }},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        World w(s.setup);
        w.client().Start();
        // The client's timers run from here on.
        ASSERT_TRUE(w.Run(200'000'000, [&] { return s.reached(w.client().engine()) || w.client().decided(); }));
        ASSERT_FALSE(w.client().decided());
        w.client().Cancel();
        EXPECT_EQ(ZOLT_ER_CONNECT_STOPPED, w.client().result());
        EXPECT_EQ(1, w.client().decisions());
        w.client().Finish();
        EXPECT_EQ(p2pconn::kNoDeadline, p2pconn::engine_deadline(w.client().engine()));
        EXPECT_EQ(0, w.client().open_tcp());
        const uint64_t sent = w.client().sent();
        w.Run(120'000'000, [] { return false; });
        EXPECT_EQ(sent, w.client().sent()) << "the client sent after its connect ended";
        EXPECT_EQ(0, w.client().driver().misarmed());
    }
}

// Many seeds over lossy, delaying links: every connect comes to a path
// its scenario allows (a lost datagram may make a later route win: the TCP
// route answers first when the UDP query was lost), the outcome comes
// once, and a finished connect leaves nothing running.
TEST(ConnectSim, SeedsOverLossyLinks)
{
    struct Scenario {
        const char *name;
        SimSetup setup;
        std::vector<int> paths;
    };
    std::vector<Scenario> scenarios;
    for (bool parallel : {true, false}) {
        auto add = [&](const char *name, SimSetup s, std::vector<int> paths) {
            if (!parallel) s.device.version = kOldDevice;
            scenarios.push_back({name, s, paths});
        };
        SimSetup lan = Base();
        lan.same_lan = true;
        add("lan", lan, {kLan, kP2P, kUdpRelay, kTcpRelay});
        add("cone and cone", Base(), {kP2P, kUdpRelay, kTcpRelay});
        SimSetup relay = Base();
        relay.block_between = true;
        add("punching blocked", relay, {kUdpRelay, kTcpRelay});
        SimSetup tcp = Base();
        tcp.client.tcp_relay_mode = 1;
        add("tcp relay only", tcp, {kTcpRelay});
        SimSetup sym = Base();
        sym.b = NatKind::kSymmetric;
        add("cone and symmetric", sym, {kP2P, kUdpRelay, kTcpRelay});
    }
    const int runs = getenv("KX_SIM_RUNS") ? atoi(getenv("KX_SIM_RUNS")) : 2000;
    const int first = getenv("KX_SIM_SEED") ? atoi(getenv("KX_SIM_SEED")) : 1;
    int failed = 0;
    for (int seed = first; seed < first + runs && failed < 5; ++seed) {
        Scenario c = scenarios[(size_t)seed % scenarios.size()];
        std::mt19937_64 rng((uint64_t)seed);
        c.setup.seed = (uint64_t)seed;
        c.setup.link.delayMs = 2 + (double)(rng() % 60);
        c.setup.link.jitterMs = (double)(rng() % 10);
        c.setup.link.loss = (double)(rng() % 6) / 100.0;
        World w(c.setup);
        const bool decided = w.Connect();
        const int path = w.client().proven_path();
        bool allowed = false;
        for (int p : c.paths) allowed = allowed || p == path;
        if (!decided || w.client().decisions() != 1 || w.client().result() < 0 || !allowed) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " " << c.name << ": decided " << decided << " result "
                          << w.client().result() << " path " << path << " delay " << c.setup.link.delayMs << " loss "
                          << c.setup.link.loss;
            continue;
        }
        w.client().Finish();
        w.Run(130'000'000, [] { return false; });
        if (p2pconn::engine_deadline(w.client().engine()) != p2pconn::kNoDeadline) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " " << c.name << ": the engine still has work after its routes ended";
        }
        if (w.client().driver().misarmed() != 0) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " " << c.name << ": the task entry left the engine's deadline";
        }
    }
}

// The blocking connect waits on a thread of its own while the engine runs
// on the world's: its outcome (a success, a refusal, a stop) wakes the wait
// with the engine's code; a record that goes under it wakes it with that.
TEST(ConnectSim, TheWaitIsWokenByItsOutcome)
{
    struct Case {
        const char *name;
        SimSetup setup;
        bool stop_at_hello;
        bool release;
    };
    SimSetup refused = Base();
    refused.client.lan_timeout = 0;
    refused.script = "0x0211 multilogin\n";
    SimSetup slow = Base();
    slow.script = "0x0211 delay 3000\n0x0203 drop\n0x0205 drop\n";
    const Case cases[] = {
        {"success", Base(), false, false},
        {"refusal", refused, false, false},
        {"stop", slow, true, false},
        {"record goes", slow, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.setup);
        w.Start();
        p2pconn::Driver &d = w.client().driver().driver();
        p2pconn::Waited got{-1, 0, 0};
        std::thread waiter([&] { got = p2pconn::driver_wait(d, 0, 60000); });
        if (c.release) {
            w.Run(500'000, [] { return false; });
            p2pconn::driver_release(d, 0);
        } else if (c.stop_at_hello) {
            w.Run(200'000'000, [&] { return w.client().engine().eUDPPreConnectState == UDP_HELLO_START; });
            w.client().Cancel();
        } else {
            w.Run(300'000'000, [&] { return w.client().decided(); });
        }
        waiter.join();
        if (c.release) {
            EXPECT_EQ(p2pconn::WAIT_GONE, got.end);
            EXPECT_FALSE(w.client().decided());
            continue;
        }
        ASSERT_TRUE(w.client().decided());
        EXPECT_EQ(p2pconn::WAIT_DECIDED, got.end);
        EXPECT_EQ(w.client().result(), got.code);
        if (c.stop_at_hello) {
            EXPECT_EQ(ZOLT_ER_CONNECT_STOPPED, got.code);
        }
        // Once the record went, a wait answers at once that it did.
        if (got.code < 0) {
            w.client().Finish();
            EXPECT_EQ(p2pconn::WAIT_GONE, p2pconn::driver_wait(d, 0, 60000).end);
        }
    }
}

// A connection's set-up reported done inside the engine call that started
// it reaches the engine once that call is over: the TCP relay route, which
// needs the masters' connections, connects.
TEST(ConnectSim, SetUpsReportedInsideTheirCallAreTakenAfterIt)
{
    SimSetup s = Base();
    s.client.tcp_relay_mode = 1;
    s.client.lan_timeout = 0;
    s.client.tcp_at_once = true;
    World w(s);
    ASSERT_TRUE(w.Connect());
    EXPECT_GT(w.client().inside_calls(), 0);
    EXPECT_GE(w.client().result(), 0);
    EXPECT_EQ(kTcpRelay, w.client().proven_path());
    ExpectCleanAfterSuccess(w);
}

// The classic generation's rules of the LAN route: an older device that
// answered in the short form is knocked at in the long form all the same,
// and an accepted local connect is reported as a local one (mode 2).
TEST(ConnectSim, ClassicKnocksAreLongAndALocalConnectIsReportedAsLocal)
{
    const sockaddr_in device = sim::Addr("10.1.0.3", 5000);
    sim::LoneEngine older(zolt_ClassicTraits());
    older.e.lan_state = LAN_SEARCHING;
    p2pconn::engine_on_lan_short_answer(older.e, 0, older.arrival(device), sim::Addr("10.1.0.2", 6000));
    EXPECT_EQ(LAN_KNOCKING, older.e.lan_state);
    EXPECT_EQ(ZOLT_KNOCK_LONG, older.lengthOf(MSG_P2P_KNOCK));

    sim::LoneEngine current(zolt_ClassicTraits());
    current.e.lan_state = LAN_SEARCHING;
    p2pconn::engine_on_lan_answer(current.e, 0, current.arrival(device), 1, 0x03010200);
    EXPECT_EQ(LAN_CONNECTED, current.e.lan_state);
    EXPECT_EQ(std::vector<int>{p2pconn::kModeLan}, current.report_modes);
}

// The longest bounds the configured time-outs give still leave the connect
// its routes: the bound's timer does not read as past at once.
TEST(ConnectSim, TheLongestBoundsLeaveTheConnectItsRoutes)
{
    const uint32_t kUnset = 0xFFFFFFFFu;
    for (const uint32_t bound : {zolt_ConnectBoundMs(0x7FFFFFFFu, 0x7FFFFFFFu),
                                 zolt_ConnectBoundMs(0x7FFFFFFFu, kUnset), p2pconn::kLongestSpan}) {
        SCOPED_TRACE(bound);
        SimSetup s = Base();
        s.script = "0x0205 drop\n";
        s.client.bound_ms = bound;
        World w(s);
        ASSERT_TRUE(w.Connect());
        EXPECT_GE(w.client().result(), 0);
        EXPECT_EQ(kP2P, w.client().proven_path());
    }
}

}  // namespace
