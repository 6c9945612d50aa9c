// A client behind one NAT reaches a device behind another by its UID, as in
// the field: a real client (kx_client) and a real device (kx_device) in
// namespaces of their own, the scriptable test server (kx_server) on the
// "internet" between them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx_internet.h"
#include "netns.h"

namespace {

using cms::test::HasLine;
using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;
using kxnet::ServerLines;
using kxnet::Sockets;

const char kUid[] = "KXNATDEV000000000001";

TEST(NatConnect, HolePunchAcrossTwoPortPreservingNats)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // No relay: the session must come from hole punching.
    net.Server("0x0205 drop\n");
    net.Device("dev", kUid);
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", "16777216"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << net.Read("server");
    EXPECT_EQ(0, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 16777216 OK")) << out;
    // The knocks measured the round trip: a few ms between namespaces
    // answer the floor of 10 (a loaded machine may add some); a slip of
    // unit or of starting point would show seconds.
    EXPECT_GE(Field(out, "RT"), 10) << out;
    EXPECT_LT(Field(out, "RT"), 5000) << out;
    // The silence count of a session just made: the once-a-second
    // keep-alive check may tick between the connect and the question on a
    // busy machine, but the session is far from the five quiet checks that
    // start its alive messages; a slip shows 255 or an error code.
    EXPECT_GE(Field(out, "AT"), 0) << out;
    EXPECT_LT(Field(out, "AT"), 5) << out;
}

// The server loses the device's first login run (one message to each of
// its two servers): the device's login call has returned (READY) while the
// server does not know it yet, and a client started then hears "device not
// logged in". Internet::Device waits until the server holds the login; the
// client connects.
TEST(NatConnect, ClientStartsOnceTheServerHoldsTheLogin)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    net.Server("0x0205 drop\n0x0105 drop 2\n");
    net.Device("dev", kUid);
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", "65536"});
    const std::string server = net.Read("server");
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << server;
    EXPECT_EQ(0, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 65536 OK")) << out;
    EXPECT_EQ(2u, ServerLines(server, {" DROP 0x0105 ", kUid}).size()) << server;
}

// The last lines of a side's library log, without the try-port thread's
// knocks that would fill any tail: what a failed run needs shown.
std::string LogTail(Internet &net, const std::string &who, size_t count = 80)
{
    std::vector<std::string> kept;
    for (const auto &l : cms::test::Lines(cms::test::ReadFile(net.Dir(who) + "/log_kestrix.txt")))
        if (l.find("Send MSG_P2P_KNOCK, to") == std::string::npos) kept.push_back(l);
    std::string out = "--- " + who + " log, last lines:\n";
    for (size_t i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
}

// Four connects side by side from one client, and the sequential strategy,
// all on the punched path.
TEST(NatConnect, ParallelAndSequentialStrategies)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    net.Server("0x0205 drop\n");
    net.Device("dev", kUid);
    std::string out = net.Client("four", {"connect", kUid, "--count", "4", "--echo", "1048576"});
    std::vector<long> sids;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        const long sid = Field(out, "CONNECTED " + n);
        EXPECT_GE(sid, 0) << out;
        sids.push_back(sid);
        EXPECT_EQ(0, Field(out, "MODE " + n)) << out;
    }
    size_t echoes = 0;
    for (const auto &l : cms::test::Lines(out)) echoes += l.find("ECHO 1048576 OK") != std::string::npos;
    EXPECT_EQ(4u, echoes) << out << LogTail(net, "four", 200);
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(sids.end(), std::unique(sids.begin(), sids.end())) << out;
    // The device handed out four sessions of its own.
    EXPECT_TRUE(cms::test::WaitFor([&] {
        size_t n = 0;
        for (const auto &l : cms::test::Lines(net.Read("dev")))
            n += l.rfind("SESSION ", 0) == 0 && l.find(" MODE 0 ") != std::string::npos;
        return n >= 4;
    })) << net.Read("dev")
        << LogTail(net, "dev") << LogTail(net, "four");

    out = net.Client("seq", {"connect", kUid, "--sequential", "--echo", "1048576"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out;
    EXPECT_EQ(0, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
}

// Packets of a FORWARD rule's counter in a namespace (-1 when unreadable).
long RuleCount(Internet &net, int member, const std::string &match)
{
    std::string out;
    if (net.topo().Run(member, {"iptables", "-L", "FORWARD", "-v", "-x", "-n"}, &out) != 0) return -1;
    for (const auto &l : cms::test::Lines(out))
        if (l.find(match) != std::string::npos) return atol(l.c_str());
    return -1;
}

TEST(NatConnect, UdpRelayWhenPunchingIsBlocked)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    ASSERT_TRUE(net.topo().BlockBetweenNats(true)) << net.topo().error();
    net.Server();
    net.Device("dev", kUid);
    const std::string size = "16777216";
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", size});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out;
    EXPECT_EQ(1, Field(out, "MODE")) << out;
    EXPECT_EQ(1, Field(out, "RELAYTYPE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO " + size + " OK")) << out;
    EXPECT_GE(Field(out, "RT"), 10) << out;
    // The client's close went through the relay: the device saw the peer close.
    EXPECT_TRUE(net.WaitText("dev", " -22")) << net.Read("dev");
    EXPECT_FALSE(ServerLines(net.Read("server"), {"RECV udp 0x0514"}).empty()) << net.Read("server");
}

TEST(NatConnect, TcpRelayOnly)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    net.Server();
    net.Device("dev", kUid);
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--tcp-relay", "--echo", "1048576"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << net.Read("server");
    EXPECT_EQ(1, Field(out, "MODE")) << out;
    EXPECT_EQ(2, Field(out, "RELAYTYPE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
    EXPECT_TRUE(net.WaitText("dev", " -22")) << net.Read("dev");
    // Not one UDP query went out: the TCP-relay-only mode asks over TCP.
    EXPECT_TRUE(ServerLines(net.Read("server"), {"RECV udp 0x000B", "203.0.113.10"}).empty()) << net.Read("server");
    // Connects one after the other: each closes its master connections
    // while the next opens new ones, which often get the same numbers.
    out = net.Client("again", {"connect", kUid, "--parallel", "--tcp-relay", "--times", "8", "--step-ms", "10000"});
    for (int i = 0; i < 8; ++i) EXPECT_GE(Field(out, "CONNECTED " + std::to_string(i)), 0) << out;
}

// A cone NAT meets a symmetric one (NAT types 2 and 3): the client guesses
// ports, the device knocks from 230 extra sockets with a time-to-live of
// 12. The connect succeeds (by the relay at first with the parallel
// strategy, then on the punched path when a guess hits), and once the
// try-port thread is done only the socket that won stays open.
TEST(NatConnect, TryPortBetweenConeAndSymmetricNat)
{
    CMS_REQUIRE_NETNS();
    Internet net(cms::test::NatKind::kPortPreserving, cms::test::NatKind::kSymmetricSmall);
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // Counts the knocks NAT B forwards with the short time-to-live (12 - 1).
    ASSERT_EQ(0, net.topo().Run(NatTopology::kNatB, {"iptables", "-I", "FORWARD", "-i", "lan", "-p", "udp", "-m", "ttl",
                                                     "--ttl-eq", "11"}));
    // The login returns on the first server's hello answer, before the
    // second address's answers (held back here) show the NAT's kind: its
    // first logins say 2. They go unanswered, so the device logs in again
    // each second until the server keeps one that says 3.
    net.Server("0x000B:1 delay 300\n0x8003:1 delay 300\n0x0105 drop 2\n");
    net.Device("dev", kUid, {}, NatTopology::kHostB);
    auto kept = [&] {
        const std::vector<std::string> l = cms::test::Lines(net.Read("server"));
        for (size_t i = 0; i + 1 < l.size(); ++i)
            if (l[i].find("RECV udp 0x0105") != std::string::npos && l[i].find(" nat=3") != std::string::npos &&
                l[i + 1].find(" DROP ") == std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(cms::test::WaitFor(kept, 60000, 20))
        << net.Read("dev") << LogTail(net, "dev", 200) << net.Read("server");
    const pid_t dev = net.Pid("dev");
    const int idle = Sockets(dev);
    cms::test::Subprocess *c = net.Start(NatTopology::kHostA, "c",
                                         {KX_CLIENT_PATH, "connect", kUid, "--parallel", "--wait-mode", "0", "20000",
                                          "--echo", "65536", "--hold", "1000"},
                                         kxnet::ServerEnv());
    ASSERT_NE(c, nullptr);
    // The device opens its 230 extra sockets for the knocks.
    int peak = 0;
    cms::test::WaitFor([&] { return (peak = std::max(peak, Sockets(dev))) >= idle + 230; }, 20000, 5);
    ASSERT_TRUE(c->Wait(60000)) << net.Read("c") << LogTail(net, "c") << LogTail(net, "dev");
    std::string out = net.Read("c");
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out;
    EXPECT_EQ(2, Field(out, "NAT")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 65536 OK")) << out << LogTail(net, "c") << LogTail(net, "dev");
    EXPECT_GT(RuleCount(net, NatTopology::kNatB, "TTL == 11"), 0);
    // A punch that wins at once may open and close them between two looks;
    // the log then shows they were opened, none failing.
    const std::string dev_log = cms::test::ReadFile(net.Dir("dev") + "/log_kestrix.txt");
    EXPECT_TRUE(peak >= idle + 230 || (cms::test::Contains(dev_log, "ZOLT_OpenTryPortSocket") &&
                                       !cms::test::Contains(dev_log, "open try port socket failed")))
        << "peak " << peak << ", idle " << idle;
    if (getenv("KX_SHOW")) printf("%s", out.c_str());
    // Once the try-port thread is done (a knock won, or its node aged out
    // after 60 s) no extra socket is left but the one that won.
    EXPECT_TRUE(cms::test::WaitFor([&] { return Sockets(dev) <= idle + 1; }, 75000, 100))
        << Sockets(dev) << " sockets, idle " << idle << "\n"
        << out;
    // Each side ran one try-port thread, however many punch messages came.
    for (const char *who : {"dev", "c"}) {
        const std::string log = cms::test::ReadFile(net.Dir(who) + "/log_kestrix.txt");
        size_t n = 0;
        for (const auto &l : cms::test::Lines(log))
            n += l.find("*** Create try port thread OK ***") != std::string::npos;
        EXPECT_EQ(1u, n) << who << " log of " << log.size() << " bytes";
    }
}

}  // namespace
