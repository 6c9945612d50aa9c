// The connect by UID with this library's message forms on the simulated
// internet (virtual clock), run by the shared driver: each route connects,
// the servers' and the device's refusals give their codes, a stop at each
// step ends the connect and leaves nothing running, many seeds over lossy
// links connect, and the blocking connect's wait is woken by its outcome.
// After every call of the driver its entry stands at the engine's deadline.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "byte_io.h"
#include "connect_driver.h"
#include "connect_engine.h"
#include "zentoa_p2p.h"
#include "zolt_connect_traits.h"
#include "zolt_message_types.h"
#include "zolt_address.h"
#include "zolt_connect_servers.h"
#include "zolt_session_record.h"
#include "sim_glue.h"
#include "zt2_sim_world.h"

namespace {

using zt2sim::World;
using zt2sim::WorldSetup;

enum Path { kLan = 0, kP2P = 1, kUdpRelay = 2 };

struct RouteCase {
    const char *name;
    bool same_lan;
    bool block_between;
    int connect_option;  // 1 parallel, 0 sequential
    int path;
};

TEST(ConnectSim2, EachRouteConnectsWithBothStrategies)
{
    const RouteCase cases[] = {
        {"lan parallel", true, false, 1, kLan},
        {"lan sequential", true, false, 0, kLan},
        {"punch parallel", false, false, 1, kP2P},
        {"punch sequential", false, false, 0, kP2P},
        {"udp relay parallel", false, true, 1, kUdpRelay},
        {"udp relay sequential", false, true, 0, kUdpRelay},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        WorldSetup s;
        s.same_lan = c.same_lan;
        s.block_between = c.block_between;
        s.client.connect_option = c.connect_option;
        World w(s);
        ASSERT_TRUE(w.Connect());
        EXPECT_GE(w.result(), 0);
        EXPECT_EQ(w.decisions(), 1);
        EXPECT_EQ(w.proven_path(), c.path);
        // The routes that may still find a better path end by their rules.
        w.Run(130'000'000, [] { return false; });
        EXPECT_EQ(p2pconn::engine_deadline(w.engine()), p2pconn::kNoDeadline);
        EXPECT_EQ(w.driver().due(), p2pconn::kNoDeadline);
        EXPECT_EQ(w.driver().misarmed(), 0);
    }
}

// A connect started while the master names still resolve sends its query
// and TCP connects once they are known, not a query period later.
TEST(ConnectSim2, ServerStepsStartWhenTheMastersResolve)
{
    WorldSetup s;
    s.client.masters_pending = true;
    World w(s);
    w.Start();
    w.Run(50'000, [] { return false; });
    EXPECT_EQ(w.engine().eUDPPreConnectState, 0);
    EXPECT_EQ(w.engine().eTCPConnectState, 0);
    const uint32_t settled = w.net().NowMs();
    w.MastersSettled();
    ASSERT_TRUE(w.Run(300'000'000, [&] { return w.decided(); }));
    EXPECT_GE(w.result(), 0);
    EXPECT_EQ(w.proven_path(), kP2P);
    // The query's period is 500 ms; the round trips of the steps take far less.
    EXPECT_LT(w.net().NowMs() - settled, 400u);
}

// A port-preserving NAT against a port-changing one: the punch-to's knocks
// meet nothing, the client's port guesses meet one of the device's extra
// sockets' mappings; with the relay refused the session is the punched one.
TEST(ConnectSim2, TryPortReachesADeviceBehindAPortChangingNat)
{
    WorldSetup s;
    s.b = sim::NatKind::kSymmetric;
    s.rules.relay_result = -7;
    World w(s);
    ASSERT_TRUE(w.Connect());
    EXPECT_GE(w.result(), 0);
    EXPECT_EQ(w.proven_path(), kP2P);
    EXPECT_GT(w.guesses(), 0);
    // The guesses stop once the session is made.
    const int made = w.guesses();
    w.Run(5'000'000, [] { return false; });
    EXPECT_EQ(w.guesses(), made);
}

// The P2P request's form follows the device's message level and the
// server's version; the long punch-to forms both reach a connect.
TEST(ConnectSim2, RequestAndPunchFormsFollowVersions)
{
    struct Case {
        uint8_t server_version;
        size_t request, punch;
    } cases[] = {{12, 272, 276}, {10, 96, 116}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server_version);
        WorldSetup s;
        s.rules.version = c.server_version;
        World w(s);
        // The engine learns the server's version from its answers; a server
        // of version 11 or later gets the form with the WAN addresses.
        ASSERT_TRUE(w.Connect());
        EXPECT_EQ(w.proven_path(), kP2P);
        ASSERT_FALSE(w.p2p_requests().empty());
        ASSERT_FALSE(w.punches().empty());
        EXPECT_EQ(w.p2p_requests().back(), c.request);
        EXPECT_EQ(w.punches().front(), c.punch);
    }
    // A device below the parallel version gets the bare request.
    WorldSetup s;
    s.device.version = 0x01000000;
    World w(s);
    ASSERT_TRUE(w.Connect());
    ASSERT_FALSE(w.p2p_requests().empty());
    EXPECT_EQ(w.p2p_requests().front(), 36u);
}

// What a connect tells the servers: the server of version 11 or older that
// found the device gets the success message (by the relay server on a
// relayed connect), servers of version 12 and later get the report and
// never the success message.
TEST(ConnectSim2, OlderServerGetsTheSuccessMessageNewerOnesTheReport)
{
    struct Case {
        const char *name;
        bool relay;
        uint8_t versions[2];
        int success[2];  // success messages each server address gets
        bool report[2];  // whether it gets reports
        int8_t mode;     // of the success message
    } cases[] = {
        {"punched, older and newer", false, {11, 12}, {1, 0}, {false, true}, 0},
        {"punched, both older", false, {11, 11}, {1, 0}, {false, false}, 0},
        {"punched, both newer", false, {12, 12}, {0, 0}, {true, true}, 0},
        {"relayed, both older", true, {11, 11}, {1, 0}, {false, false}, 1},
        {"relayed, older and newer", true, {11, 12}, {1, 0}, {false, true}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorldSetup s;
        s.block_between = c.relay;
        s.rules.versions[0] = c.versions[0];
        s.rules.versions[1] = c.versions[1];
        World w(s);
        ASSERT_TRUE(w.Connect());
        ASSERT_GE(w.result(), 0);
        EXPECT_EQ(w.proven_path(), c.relay ? kUdpRelay : kP2P);
        // The server address 0 answers first and so found the device.
        EXPECT_EQ(w.engine().found_server_index, 0);
        w.Run(2'000'000, [] { return false; });
        for (int k = 0; k < 2; ++k) {
            int success = 0, reports = 0;
            for (const World::Told &t : w.told(k)) {
                if (t.type == MSG_CONNECT_SUCCESS) {
                    ++success;
                    EXPECT_EQ(t.mode, c.mode);
                } else {
                    ++reports;
                }
            }
            EXPECT_EQ(success, c.success[k]) << "server " << k;
            EXPECT_EQ(reports > 0, c.report[k]) << "server " << k;
        }
    }
}

struct ErrorCase {
    const char *name;
    WorldSetup setup;
    int code;
};

WorldSetup base() { return WorldSetup(); }

TEST(ConnectSim2, RefusalsGiveTheirCodes)
{
    std::vector<ErrorCase> cases;
    {
        WorldSetup s = base();
        s.rules.device_known = false;
        cases.push_back({"no server has the device", s, ZOLT_ER_NO_SERVER_HAS_DEVICE});
    }
    {
        WorldSetup s = base();
        s.block_between = true;
        s.rules.relay_result = -5;
        cases.push_back({"device takes no relay", s, ZOLT_ER_DEVICE_NO_RELAY});
    }
    {
        WorldSetup s = base();
        s.block_between = true;
        s.rules.relay_result = -6;
        cases.push_back({"device logged in twice", s, ZOLT_ER_DEVICE_MULTI_LOGIN});
    }
    {
        WorldSetup s = base();
        s.same_lan = true;
        s.device.busy = true;
        cases.push_back({"device busy", s, ZOLT_ER_DEVICE_BUSY});
    }
    {
        // The same refusal from a device older than header version 7.
        WorldSetup s = base();
        s.same_lan = true;
        s.device.busy = true;
        s.device.header_version = 6;
        cases.push_back({"older device busy", s, ZOLT_ER_DEVICE_NOT_LISTENING});
    }
    {
        // The servers greet the client but none confirms the device; the
        // LAN search and the TCP route end without it.
        WorldSetup s = base();
        s.rules.answer_precheck = false;
        cases.push_back({"pre-check unanswered", s, ZOLT_ER_DEVICE_OFFLINE});
    }
    {
        WorldSetup s = base();
        s.rules.answer_query = false;
        s.client.lan_timeout = 0;
        cases.push_back({"no master answers", s, ZOLT_ER_NETWORK_UNREACHABLE});
    }
    {
        WorldSetup s = base();
        s.rules.answer_query = false;
        s.client.lan_timeout = 0;
        s.client.detector = true;
        cases.push_back({"no master answers, network reachable", s, ZOLT_ER_SERVER_NO_ANSWER});
    }
    {
        // A master answers the query over TCP only, and no server of the
        // device's list takes a TCP connection.
        WorldSetup s = base();
        s.rules.answer_query = false;
        s.rules.tcp_query = true;
        s.client.lan_timeout = 0;
        cases.push_back({"no server over TCP", s, ZOLT_ER_SERVER_UNREACHABLE});
    }
    {
        // No master name resolved; the LAN search ends without the device.
        WorldSetup s = base();
        s.client.masters_failed = true;
        cases.push_back({"masters unresolved", s, ZOLT_ER_MASTER_UNRESOLVED});
    }
    {
        WorldSetup s = base();
        s.block_between = true;
        s.rules.relay_result = -7;
        cases.push_back({"every route fails", s, ZOLT_ER_ALL_ROUTES_FAILED});
    }
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.setup);
        ASSERT_TRUE(w.Connect());
        EXPECT_EQ(w.result(), c.code);
        EXPECT_EQ(w.decisions(), 1);
        // The failed connect's record went with every route.
        EXPECT_TRUE(w.driver().released());
        EXPECT_EQ(p2pconn::engine_deadline(w.engine()), p2pconn::kNoDeadline);
        EXPECT_EQ(w.driver().misarmed(), 0);
    }
}

// The servers' word on a sleeping device, whichever way it comes. One
// server's "asleep" waits two seconds for the others' answers and then ends
// the connect before the pre-check runs out; every server saying so ends it
// on the first round; a word that came in the pre-check's last two seconds
// gives the code when the pre-check runs out. "Not logged in" from one
// server is no such word. Over TCP (the TCP relay only, or no datagram
// reaching a server) the word comes on the server connections and counts
// the same.
TEST(ConnectSim2, SleepingDeviceGivesItsCode)
{
    const uint16_t kSleep = MSG_DEVICE_SLEEP, kNotIn = MSG_DEVICE_NOT_LOGIN;
    enum Route { kUdp, kTcpRelayOnly, kUdpBlocked };
    struct Case {
        const char *name;
        Route route;
        uint16_t says[2];
        uint32_t from_ms;  // the first server's word comes this late
        int code;
        int32_t state;     // the route's pre-check state at the outcome
        bool first_round;  // the outcome came on the first pre-check's answers
    } cases[] = {
        {"one server says asleep",
         kUdp,
         {kSleep, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_SLEEPING,
         UDP_PRECHECK_START,
         false},
        {"every server says asleep", kUdp, {kSleep, kSleep}, 0, ZOLT_ER_DEVICE_SLEEPING, UDP_PRECHECK_START, true},
        {"asleep as the pre-check ends",
         kUdp,
         {kSleep, zt2sim::kSilent},
         58800,
         ZOLT_ER_DEVICE_SLEEPING,
         UDP_PRECHECK_TIMEOUT,
         false},
        {"one server says not logged in",
         kUdp,
         {kNotIn, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_OFFLINE,
         UDP_PRECHECK_TIMEOUT,
         false},
        {"tcp relay only: one server says asleep",
         kTcpRelayOnly,
         {kSleep, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_SLEEPING,
         TCP_PRECHECK,
         false},
        {"tcp relay only: every server says asleep",
         kTcpRelayOnly,
         {kSleep, kSleep},
         0,
         ZOLT_ER_DEVICE_SLEEPING,
         TCP_PRECHECK,
         true},
        {"tcp relay only: one server says not logged in",
         kTcpRelayOnly,
         {kNotIn, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_OFFLINE,
         TCP_PRECHECK_TIMEOUT,
         false},
        {"udp blocked: one server says asleep",
         kUdpBlocked,
         {kSleep, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_SLEEPING,
         TCP_PRECHECK,
         false},
        {"udp blocked: one server says not logged in",
         kUdpBlocked,
         {kNotIn, zt2sim::kSilent},
         0,
         ZOLT_ER_DEVICE_OFFLINE,
         TCP_PRECHECK_TIMEOUT,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorldSetup s;
        s.rules.precheck_says[0] = c.says[0];
        s.rules.precheck_says[1] = c.says[1];
        s.rules.precheck_from_ms[0] = c.from_ms;
        s.rules.tcp_servers = c.route != kUdp;
        s.client.tcp_relay_mode = c.route == kTcpRelayOnly;
        s.udp_blocked = c.route == kUdpBlocked;
        World w(s);
        ASSERT_TRUE(w.Connect());
        EXPECT_EQ(w.result(), c.code);
        EXPECT_EQ(w.decisions(), 1);
        const p2pconn::Engine &e = w.engine();
        EXPECT_EQ(c.route == kUdp ? e.eUDPPreConnectState : e.eTCPConnectState, c.state);
        EXPECT_EQ(w.prechecks(0) == 1, c.first_round) << w.prechecks(0);
    }
}

// A server's "asleep" followed within two seconds by another server's
// pre-check answer: the device is there, and the word no longer counts
// while the sequential strategy punches in vain for seconds and then
// relays.
// A server's TCP connection is filed on that server's entry, whichever
// engine slot it took (a failed socket for the first server moves the second
// one's connection to slot 0), and in a connect that knows its servers by
// TCP alone on the first entry without an address.
TEST(ConnectSim2, ServerTcpAddressGoesOnItsOwnEntry)
{
    auto addr = [](const char *host, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    };
    std::unique_ptr<p2pconn::Engine> e(new p2pconn::Engine());
    std::vector<ZoltSessionServer> entries(ZOLT_SESSION_SERVERS);
    memset(entries.data(), 0, entries.size() * sizeof(ZoltSessionServer));
    ASSERT_EQ(0, zolt_netaddr_put_content("198.51.100.10", htons(10240), &entries[0].udp_addr));
    ASSERT_EQ(0, zolt_netaddr_put_content("198.51.100.11", htons(10240), &entries[1].udp_addr));
    e->servers[0].tcp_socket = 7;
    zolt_NoteServerTcp(entries.data(), *e, 7, addr("198.51.100.11", 21047));
    EXPECT_EQ(0, entries[0].tcp_addr.port);
    ZoltNetAddr want;
    ASSERT_EQ(0, zolt_netaddr_put_content("198.51.100.11", htons(21047), &want));
    EXPECT_EQ(0, Check_Addr_TheSame(&want, &entries[1].tcp_addr));
    // A connection the engine holds for no server (a master's) is not filed.
    zolt_NoteServerTcp(entries.data(), *e, 8, addr("198.51.100.1", 21047));
    int filed = 0;
    for (const ZoltSessionServer &x : entries) filed += x.tcp_addr.port != 0;
    EXPECT_EQ(1, filed);

    std::vector<ZoltSessionServer> tcp_only(ZOLT_SESSION_SERVERS);
    memset(tcp_only.data(), 0, tcp_only.size() * sizeof(ZoltSessionServer));
    e->servers[1].tcp_socket = 9;
    zolt_NoteServerTcp(tcp_only.data(), *e, 7, addr("198.51.100.11", 21047));
    zolt_NoteServerTcp(tcp_only.data(), *e, 9, addr("198.51.100.10", 21047));
    zolt_NoteServerTcp(tcp_only.data(), *e, 7, addr("198.51.100.11", 21047));  // filed once
    EXPECT_EQ(0, Check_Addr_TheSame(&want, &tcp_only[0].tcp_addr));
    ASSERT_EQ(0, zolt_netaddr_put_content("198.51.100.10", htons(21047), &want));
    EXPECT_EQ(0, Check_Addr_TheSame(&want, &tcp_only[1].tcp_addr));
    EXPECT_EQ(0, tcp_only[2].tcp_addr.port);
}

TEST(ConnectSim2, OneServersSleepWordWaitsForTheOthers)
{
    WorldSetup s;
    s.block_between = true;
    s.client.connect_option = 0;
    s.rules.precheck_says[0] = MSG_DEVICE_SLEEP;
    s.rules.precheck_from_ms[1] = 400;  // the second server answers the second pre-check
    World w(s);
    ASSERT_TRUE(w.Connect());
    EXPECT_GE(w.result(), 0);
    EXPECT_EQ(w.proven_path(), kUdpRelay);
    EXPECT_GE(w.prechecks(1), 2);
}

TEST(ConnectSim2, StopEndsTheConnect)
{
    WorldSetup s;
    s.block_between = true;
    s.rules.answer_query = true;
    World w(s);
    w.Start();
    // Stopped while the relay is being asked for: no path yet.
    ASSERT_TRUE(w.Run(60'000'000, [&] { return w.engine().udp_relay_state != 0; }));
    ASSERT_FALSE(w.decided());
    w.Stop();
    EXPECT_TRUE(w.decided());
    EXPECT_EQ(w.result(), ZOLT_ER_CONNECT_STOPPED);
    EXPECT_EQ(w.decisions(), 1);
}

TEST(ConnectSim2, AStopAtEachStepEndsTheConnectAndLeavesNothing)
{
    struct Step {
        const char *name;
        WorldSetup setup;
        std::function<bool(const p2pconn::Engine &)> reached;
    };
    WorldSetup silent_masters;
    silent_masters.rules.answer_query = false;
    WorldSetup silent_servers;
    silent_servers.rules.answer_precheck = false;
    WorldSetup blocked;
    blocked.block_between = true;
    WorldSetup tcp;
    tcp.client.tcp_relay_mode = true;
    tcp.rules.tcp_servers = true;
    const std::vector<Step> steps = {
        {"at the start", WorldSetup(), [](const p2pconn::Engine &) { return true; }},
        {"device query", silent_masters,
         [](const p2pconn::Engine &e) { return e.eUDPPreConnectState == UDP_QUERY_DEVICE_START; }},
        {"pre-check", silent_servers,
         [](const p2pconn::Engine &e) { return e.eUDPPreConnectState == UDP_PRECHECK_START; }},
        {"punching", blocked, [](const p2pconn::Engine &e) { return e.UDPP2PConnectState == P2P_PUNCHING; }},
        {"relay request", blocked, [](const p2pconn::Engine &e) { return e.udp_relay_state == RLY_REQUESTING; }},
        {"relay session information", blocked,
         [](const p2pconn::Engine &e) { return e.udp_relay_state == RLY_INFO_REQUESTED; }},
        {"TCP query", tcp, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_QUERY; }},
        {"TCP pre-check", tcp, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_PRECHECK; }},
        {"TCP relay request", tcp, [](const p2pconn::Engine &e) { return e.eTCPConnectState == TCP_RELAY_REQUEST; }},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        World w(st.setup);
        w.Start();
        ASSERT_TRUE(w.Run(200'000'000, [&] { return st.reached(w.engine()) || w.decided(); }));
        ASSERT_FALSE(w.decided());
        w.Stop();
        EXPECT_EQ(w.result(), ZOLT_ER_CONNECT_STOPPED);
        EXPECT_EQ(w.decisions(), 1);
        w.Finish();
        EXPECT_TRUE(w.driver().released());
        EXPECT_EQ(p2pconn::engine_deadline(w.engine()), p2pconn::kNoDeadline);
        const uint64_t sent = w.sent();
        w.Run(120'000'000, [] { return false; });
        EXPECT_EQ(sent, w.sent()) << "the client sent after its connect ended";
        EXPECT_EQ(w.driver().misarmed(), 0);
    }
}

// Many seeds over lossy, delaying links: every connect comes to a path its
// scenario allows, the outcome comes once, and a finished connect leaves
// nothing running.
TEST(ConnectSim2, SeedsOverLossyLinks)
{
    struct Scenario {
        const char *name;
        WorldSetup setup;
        std::vector<int> paths;
    };
    std::vector<Scenario> scenarios;
    for (int option : {1, 0}) {
        WorldSetup lan;
        lan.same_lan = true;
        lan.client.connect_option = option;
        scenarios.push_back({"lan", lan, {kLan, kP2P, kUdpRelay}});
        WorldSetup cone;
        cone.client.connect_option = option;
        scenarios.push_back({"cone and cone", cone, {kP2P, kUdpRelay}});
        // The grant comes as the first answer: a lost one is asked for again
        // (a "received" first makes the client wait for the grant alone).
        WorldSetup blocked = cone;
        blocked.block_between = true;
        blocked.rules.relay_received_first = false;
        scenarios.push_back({"punching blocked", blocked, {kUdpRelay}});
    }
    WorldSetup sym;
    sym.b = sim::NatKind::kSymmetric;
    scenarios.push_back({"cone and symmetric", sym, {kP2P, kUdpRelay}});
    const int runs = getenv("ZT2_SIM_RUNS") ? atoi(getenv("ZT2_SIM_RUNS")) : 1000;
    const int first = getenv("ZT2_SIM_SEED") ? atoi(getenv("ZT2_SIM_SEED")) : 1;
    int failed = 0;
    for (int seed = first; seed < first + runs && failed < 5; ++seed) {
        Scenario c = scenarios[(size_t)seed % scenarios.size()];
        std::mt19937_64 rng((uint64_t)seed);
        c.setup.seed = (uint64_t)seed;
        c.setup.delay_ms = 2 + (double)(rng() % 60);
        c.setup.jitter_ms = (double)(rng() % 10);
        c.setup.loss = (double)(rng() % 6) / 100.0;
        World w(c.setup);
        const bool decided = w.Connect();
        const int path = w.proven_path();
        bool allowed = false;
        for (int p : c.paths) allowed = allowed || p == path;
        if (!decided || w.decisions() != 1 || w.result() < 0 || !allowed) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " " << c.name << ": decided " << decided << " result " << w.result()
                          << " path " << path << " delay " << c.setup.delay_ms << " loss " << c.setup.loss;
            continue;
        }
        w.Run(130'000'000, [] { return false; });
        if (p2pconn::engine_deadline(w.engine()) != p2pconn::kNoDeadline || w.driver().misarmed() != 0) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " " << c.name << ": work left after the routes ended, or the task "
                          << "entry away from the engine's deadline";
        }
    }
}

// The blocking connect waits on a thread of its own while the engine runs
// on the world's: its outcome (a success, a refusal, a stop) wakes the wait
// with the engine's code; a record that goes under it wakes it with that.
TEST(ConnectSim2, TheWaitIsWokenByItsOutcome)
{
    struct Case {
        const char *name;
        WorldSetup setup;
        bool stop, release;
    };
    WorldSetup refused;
    refused.block_between = true;
    refused.rules.relay_result = -5;
    WorldSetup silent;
    silent.rules.answer_precheck = false;
    const Case cases[] = {
        {"success", WorldSetup(), false, false},
        {"refusal", refused, false, false},
        {"stop", silent, true, false},
        {"record goes", silent, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.setup);
        w.Start();
        p2pconn::Driver &d = w.driver().driver();
        p2pconn::Waited got{-1, 0, 0};
        std::thread waiter([&] { got = p2pconn::driver_wait(d, 0, 60000); });
        if (c.stop || c.release) {
            w.Run(200'000'000, [&] { return w.engine().eUDPPreConnectState == UDP_PRECHECK_START; });
            if (c.stop)
                w.Stop();
            else
                p2pconn::driver_release(d, 0);
        } else {
            w.Run(300'000'000, [&] { return w.decided(); });
        }
        waiter.join();
        if (c.release) {
            EXPECT_EQ(got.end, p2pconn::WAIT_GONE);
            EXPECT_FALSE(w.decided());
            continue;
        }
        ASSERT_TRUE(w.decided());
        EXPECT_EQ(got.end, p2pconn::WAIT_DECIDED);
        EXPECT_EQ(got.code, w.result());
        if (c.stop) {
            EXPECT_EQ(got.code, ZOLT_ER_CONNECT_STOPPED);
        }
        if (got.code < 0) {
            w.Finish();
            EXPECT_EQ(p2pconn::driver_wait(d, 0, 60000).end, p2pconn::WAIT_GONE);
        }
    }
}

TEST(ConnectSim2, TimeOutsOfZeroSkipTheirRoutes)
{
    // LAN time-out 0: a device beside the client is reached by punching.
    WorldSetup s;
    s.same_lan = true;
    s.client.lan_timeout = 0;
    World w(s);
    ASSERT_TRUE(w.Connect());
    EXPECT_GE(w.result(), 0);
    EXPECT_NE(w.proven_path(), kLan);
    // P2P time-out 0: the relay carries the connect.
    WorldSetup r;
    r.client.p2p_timeout = 0;
    World v(r);
    ASSERT_TRUE(v.Connect());
    EXPECT_EQ(v.proven_path(), kUdpRelay);
}

// The longest bounds the configured time-outs give still leave the connect
// its routes: the bound's timer does not read as past at once.
TEST(ConnectSim2, TheLongestBoundsLeaveTheConnectItsRoutes)
{
    for (const uint32_t bound : {p2pconn::driver_bound_ms(600000, 0x7FFFFFFFu, 0x7FFFFFFFu),
                                 p2pconn::driver_bound_ms(600000, 0x7FFFFFFFu, 0), p2pconn::kLongestSpan}) {
        SCOPED_TRACE(bound);
        WorldSetup s;
        s.client.bound_ms = bound;
        World w(s);
        ASSERT_TRUE(w.Connect());
        EXPECT_GE(w.result(), 0);
        EXPECT_EQ(w.proven_path(), kP2P);
    }
}

// ---- the knock handshake against a device that knocks from many sockets

// The client's engine alone, fed knock answers and confirmations from two of
// the device's extra sockets in a chosen order; it records the confirmations
// it sends and the path it takes.
struct KnockClient {
    p2pconn::Engine e{};
    p2pconn::Env env{};
    p2pconn::Ops ops{};
    bool has_path = false;
    sockaddr_in path{};
    std::vector<uint16_t> confirmed;  // ports the confirmations went to
    std::vector<uint32_t> sent_to;    // the address of every datagram sent
    int strangers = 0;                // messages dropped as a stranger's

    static KnockClient &of(void *ctx) { return *static_cast<KnockClient *>(ctx); }

    KnockClient()
    {
        env.config = [](void *, p2pconn::Config *o) {
            *o = p2pconn::Config{};
            o->lan_timeout = -1;
            o->p2p_timeout = -1;
            o->own_nat = 2;
            o->p2p_socket = 1;
        };
        env.private_addr = [](void *, const sockaddr_in *) { return false; };
        ops.send = [](void *ctx, int, const sockaddr_in *to, uint8_t *msg, int len, int) {
            of(ctx).sent_to.push_back(to->sin_addr.s_addr);
            if (len >= 10 && cms::load_le16(msg + 8) == MSG_P2P_KNOCK_RR)
                of(ctx).confirmed.push_back(ntohs(to->sin_port));
            return len;
        };
        ops.try_port_done = [](void *, int) {};
        ops.learn = [](void *ctx, int fact, uint32_t, uint32_t, uint32_t) {
            if (fact == p2pconn::FACT_STRANGER) ++of(ctx).strangers;
        };
        ops.prove = [](void *ctx, const p2pconn::Proof &p) {
            of(ctx).has_path = true;
            of(ctx).path = *p.src;
        };
        ops.report = [](void *, int, int, const sockaddr_in *, int) {};
        ops.log = [](void *, const char *, va_list) {};
        ZoltRandomID id{};
        RandomIDValueUpdate(&id, 0, 0x00A10001, 0x12345678);
        p2pconn::engine_init(e, &zolt2_ConnectTraits(), &env, &ops, this, 0, zt2sim::kDeviceUid, id, true, 120000);
        e.UDPP2PConnectState = P2P_PUNCHING;
    }
    void gets(uint16_t type, uint16_t port, const char *ip = "203.0.113.7")
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(ip);
        from.sin_port = htons(port);
        p2pconn::Arrival a{};
        a.src = &from;
        a.sock = 1;
        a.version = 0x11;
        a.slot_state = has_path ? 2 : 1;
        const p2pconn::KnockIn k{zt2sim::kDeviceUid, e.id.value, e.id.value2, true};
        if (type == MSG_P2P_KNOCK)
            p2pconn::engine_on_knock(e, 0, a, k);
        else if (type == MSG_P2P_KNOCK_R)
            p2pconn::engine_on_knock_answer(e, 0, a, k);
        else
            p2pconn::engine_on_knock_confirm(e, 0, a, k);
    }
};

// The client took one socket's answer; the device settled on another socket
// (the client's answer to that socket's knock came first) and confirms from
// it: the client sends there from then on, and does not answer the
// confirmation.
TEST(ConnectSim2, ConnectedClientFollowsTheDevicesConfirmation)
{
    KnockClient c;
    c.gets(MSG_P2P_KNOCK_R, 40364);
    ASSERT_TRUE(c.has_path);
    EXPECT_EQ(htons(40364), c.path.sin_port);
    c.gets(MSG_P2P_KNOCK_RR, 40383);
    EXPECT_EQ(htons(40383), c.path.sin_port);
    EXPECT_EQ((std::vector<uint16_t>{40364}), c.confirmed);
    // Another answer once connected is confirmed but moves nothing.
    c.gets(MSG_P2P_KNOCK_R, 40401);
    EXPECT_EQ(htons(40383), c.path.sin_port);
    EXPECT_EQ((std::vector<uint16_t>{40364, 40401}), c.confirmed);
}

// Once connected, a confirmation with the session's ID moves the path only
// from an address the server's punch named or the path went to: a stranger's
// is dropped and counted, and the session keeps its path.
TEST(ConnectSim2, ConnectedClientFollowsNoStrangersConfirmation)
{
    KnockClient c;
    c.e.punch_wan[1].sin_addr.s_addr = inet_addr("192.0.2.5");  // the device's other public address
    c.gets(MSG_P2P_KNOCK_R, 40364);
    ASSERT_TRUE(c.has_path);
    c.gets(MSG_P2P_KNOCK_RR, 40383, "198.51.100.9");
    EXPECT_EQ(inet_addr("203.0.113.7"), c.path.sin_addr.s_addr);
    EXPECT_EQ(htons(40364), c.path.sin_port);
    EXPECT_EQ(1, c.strangers);
    c.gets(MSG_P2P_KNOCK_RR, 40385, "192.0.2.5");
    EXPECT_EQ(inet_addr("192.0.2.5"), c.path.sin_addr.s_addr);
    EXPECT_EQ(htons(40385), c.path.sin_port);
    EXPECT_EQ(1, c.strangers);
}

// Once connected, a knock with the session's ID is answered (two openings
// and the answer: the hole is refreshed) only when it comes from an address
// the server's punch named or the path went to: a stranger's gets nothing
// and is counted.
TEST(ConnectSim2, ConnectedClientAnswersNoStrangersKnock)
{
    KnockClient c;
    c.e.punch_wan[1].sin_addr.s_addr = inet_addr("192.0.2.5");  // the device's other public address
    c.gets(MSG_P2P_KNOCK_R, 40364);
    ASSERT_TRUE(c.has_path);
    c.sent_to.clear();
    c.gets(MSG_P2P_KNOCK, 40383, "198.51.100.9");
    EXPECT_TRUE(c.sent_to.empty());
    EXPECT_EQ(1, c.strangers);
    for (const char *peer : {"203.0.113.7", "192.0.2.5"}) {
        c.sent_to.clear();
        c.gets(MSG_P2P_KNOCK, 40385, peer);
        EXPECT_EQ(std::vector<uint32_t>(3, inet_addr(peer)), c.sent_to) << peer;
    }
    EXPECT_EQ(1, c.strangers);
}

// This generation's rules of the LAN route and the knock handshake: an older
// device that answered in the short form is knocked at in the short form,
// and a knock answer takes the form of the knock's level (long from level
// 10); an accepted local connect is reported as a punched one (mode 0).
TEST(ConnectSim2, KnocksFollowThePeersLevelAndALocalConnectIsReportedAsPunched)
{
    const sockaddr_in device = sim::Addr("10.1.0.3", 5000);
    sim::LoneEngine older(zolt2_ConnectTraits());
    older.e.lan_state = LAN_SEARCHING;
    p2pconn::engine_on_lan_short_answer(older.e, 0, older.arrival(device), sim::Addr("10.1.0.2", 6000));
    EXPECT_EQ(older.e.lan_state, LAN_KNOCKING);
    EXPECT_EQ(older.lengthOf(MSG_P2P_KNOCK), 24);

    for (const int level : {0, (int)p2pconn::kPeerNew}) {
        SCOPED_TRACE(level);
        sim::LoneEngine l(zolt2_ConnectTraits());
        l.e.peer_msg_level = (uint8_t)level;
        l.e.lan_state = LAN_KNOCKING;
        const bool long_form = level == p2pconn::kPeerNew;
        const p2pconn::KnockIn k{l.e.uid, l.e.id.value, long_form ? l.e.id.value2 : 0, long_form};
        p2pconn::engine_on_knock(l.e, 0, l.arrival(device), k);
        EXPECT_EQ(l.lengthOf(MSG_P2P_KNOCK_R), long_form ? 28 : 24);
    }

    sim::LoneEngine current(zolt2_ConnectTraits());
    current.e.lan_state = LAN_SEARCHING;
    p2pconn::engine_on_lan_answer(current.e, 0, current.arrival(device), 1, 0x03010200);
    EXPECT_EQ(current.e.lan_state, LAN_CONNECTED);
    EXPECT_EQ(current.report_modes, std::vector<int>{p2pconn::kModeP2P});
}

}  // namespace
