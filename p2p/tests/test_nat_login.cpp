// A device behind a NAT logs in at the test server: the order of its
// messages, the periods of its login and keep-NAT, what its callback hears,
// and the TCP fallback when UDP does not reach the masters.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix.h"
#include "kx_internet.h"
#include "netns.h"

namespace {

using cms::test::HasLine;
using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;
using kxnet::ServerLines;

const char kUid[] = "KXNATDEV000000000002";

long Ms(const std::string &line) { return atol(line.c_str()); }

// The first line index holding `words`, or -1.
long FirstAt(const std::string &log, const std::vector<std::string> &words)
{
    auto lines = ServerLines(log, words);
    return lines.empty() ? -1 : Ms(lines[0]);
}

TEST(NatLogin, QueryHelloLoginThenThePeriods)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // The first two login runs (one message to each server) go unanswered.
    net.Server("0x0105 drop 4\n");
    net.Device("dev", kUid);
    // Long enough to see the answered period of 25 s once.
    ASSERT_TRUE(net.WaitText("server", "serial=7 ", 45000)) << net.Read("server");
    const std::string log = net.Read("server");
    const std::string dev = NatTopology::WanAddr(NatTopology::kHostB);
    const long query = FirstAt(log, {"RECV udp 0x000B", dev});
    const long hello = FirstAt(log, {"RECV udp 0x8003", dev});
    const long login = FirstAt(log, {"RECV udp 0x0105", dev});
    ASSERT_GE(query, 0) << log;
    EXPECT_LE(query, hello) << log;
    EXPECT_LE(hello, login) << log;
    // One login message per server and run; a run every second until one is
    // answered (the third), then the answered period of 25 s.
    std::map<int, long> at;  // serial -> ms
    for (const auto &l : ServerLines(log, {"RECV udp 0x0105", dev})) {
        size_t k = l.find("serial=");
        at[atoi(l.c_str() + k + 7)] = Ms(l);
    }
    ASSERT_TRUE(at.count(1) && at.count(3) && at.count(5) && at.count(7)) << log;
    EXPECT_LT(at[3] - at[1], 4000) << log;
    EXPECT_LT(at[5] - at[3], 4000) << log;
    EXPECT_GT(at[7] - at[5], 15000) << log;
    EXPECT_NE(std::string::npos, log.find("period=25")) << log;
    // Keep-NAT to each server every 5 s meanwhile.
    for (int s = 0; s < 2; ++s) {
        long n = 0;
        for (const auto &l : ServerLines(log, {"KEEPNAT", dev})) n += Ms(l) >= at[5] && Ms(l) < at[7] ? 1 : 0;
        EXPECT_GE(n, 2 * 3) << log;
        EXPECT_LE(n, 2 * 7) << log;
    }
    // The callback heard the answer: login called, tasks running, answered.
    EXPECT_TRUE(net.WaitLine("dev", "LOGININFO 7")) << net.Read("dev");
    EXPECT_EQ(2, Field(net.Read("dev"), "NAT")) << net.Read("dev");
}

// UDP to the masters is blocked at the device's NAT: after the UDP query
// gives up the device connects to the masters over TCP, logs in over a TCP
// connection to a relay server, and counts as NAT type 10. A client then
// reaches it through the relay.
TEST(NatLogin, TcpOnlyMastersGiveTheTcpPath)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    ASSERT_TRUE(net.topo().BlockUdpToServers(NatTopology::kHostB, true)) << net.topo().error();
    net.Server();
    net.Device("dev", kUid, {"--login-again"});
    EXPECT_EQ(10, Field(net.Read("dev"), "NAT")) << net.Read("dev");
    // One login per initialisation.
    EXPECT_EQ(ZOLT_ER_LOGIN_RUNNING, Field(net.Read("dev"), "LOGIN_AGAIN")) << net.Read("dev");
    const std::string log = net.Read("server");
    EXPECT_FALSE(ServerLines(log, {"RECV tcp 0x000B", kUid}).empty()) << log;
    EXPECT_FALSE(ServerLines(log, {"RECV tcp 0x8001"}).empty()) << log;
    ASSERT_TRUE(net.WaitText("server", "RECV tcp 0x0105")) << net.Read("server");
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", "262144"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << net.Read("server");
    EXPECT_EQ(1, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 262144 OK")) << out;
}

// With UDP to the masters blocked, every master that accepts the TCP
// connection keeps it: the device query goes over each connection, and the
// close that follows the answer closes them all.
TEST(NatLogin, EveryTcpMasterThatAcceptsKeepsItsConnection)
{
    CMS_REQUIRE_NETNS();
    Internet net(kxnet::NatKind::kPortPreserving, kxnet::NatKind::kPortPreserving, 3);
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    ASSERT_TRUE(net.topo().BlockUdpToServers(NatTopology::kHostB, true)) << net.topo().error();
    // The first answer closes every master connection, also one whose connect
    // the device has not yet seen finish; the answer waits for the third query,
    // so that each connection has carried its query first.
    net.Server("0x000B@tcp drop 2\n");
    net.Device("dev", kUid);
    EXPECT_EQ(10, Field(net.Read("dev"), "NAT")) << net.Read("dev");
    // Master slot i listens on its own TCP port: 21047, 8080, 80.
    const std::vector<std::string> masters = {NatTopology::ServerAddr(0) + ":21047",
                                              NatTopology::ServerAddr(1) + ":8080", NatTopology::ServerAddr(2) + ":80"};
    std::vector<std::string> peers;  // the device's end of each master connection
    std::string log = net.Read("server");
    for (const auto &m : masters) {
        // The first connection to the master's address is the device's
        // (the relay connection to the same servers comes later).
        std::string peer;
        for (const auto &l : ServerLines(log, {" ACCEPT "}))
            if (peer.empty() && l.size() > m.size() && l.compare(l.size() - m.size() - 1, m.size() + 1, " " + m) == 0)
                peer = l.substr(l.find(" ACCEPT ") + 8, l.rfind(' ') - l.find(" ACCEPT ") - 8);
        ASSERT_FALSE(peer.empty()) << m << "\n" << log;
        EXPECT_EQ(1u, ServerLines(log, {"RECV tcp 0x000B " + peer + " " + m, kUid}).size()) << m << "\n" << log;
        peers.push_back(peer);
    }
    EXPECT_TRUE(cms::test::WaitFor([&] {
        log = net.Read("server");
        for (const auto &p : peers)
            if (ServerLines(log, {" CLOSE " + p}).empty()) return false;
        return true;
    })) << log;
    // Each was closed after its query.
    for (const auto &p : peers) {
        auto closes = ServerLines(log, {" CLOSE " + p});
        auto queries = ServerLines(log, {"RECV tcp 0x000B " + p});
        ASSERT_FALSE(closes.empty() || queries.empty()) << p << "\n" << log;
        // The server logs what happens in the order it happens.
        EXPECT_LT(log.find(queries[0]), log.find(closes[0])) << log;
    }
}

}  // namespace
