// A client behind one NAT reaches a device behind another by its UID, as in
// the field: a real client (kx_client) and a real device (kx_device) in
// namespaces of their own, the scriptable test server (kx_server) on the
// "internet" between them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kx_internet.h"
#include "netns.h"

namespace {

using cms::test::HasLine;
using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;
using kxnet::ServerLines;

const char kUid[] = "KXNATDEV000000000001";

TEST(NatConnect, HolePunchAcrossTwoPortPreservingNats) {
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // No relay: the session must come from hole punching.
    net.Server("0x0205 drop\n");
    net.Device("dev", kUid);
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", "1048576"});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out << net.Read("server");
    if (getenv("KX_DUMP")) {
        system(("cp " + net.Dir("c") + "/log_kestrix.txt /tmp/kxdbg/client.log").c_str());
        system(("cp " + net.Dir("dev") + "/log_kestrix.txt /tmp/kxdbg/dev.log").c_str());
        system(("cp " + net.Out("server") + " /tmp/kxdbg/server.log").c_str());
    }
    EXPECT_EQ(0, Field(out, "MODE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 1048576 OK")) << out;
}

// Open sockets of a process.
int Sockets(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char target[64] = "";
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

// Packets of a FORWARD rule's counter in a namespace (-1 when unreadable).
long RuleCount(Internet &net, int member, const std::string &match) {
    std::string out;
    if (net.topo().Run(member, {"iptables", "-L", "FORWARD", "-v", "-x", "-n"}, &out) != 0) return -1;
    for (const auto &l : cms::test::Lines(out))
        if (l.find(match) != std::string::npos) return atol(l.c_str());
    return -1;
}

// The size of the big echoes: 16 MiB with KX_FULL_ECHO set, else 4 MiB.
std::string BigEcho() { return getenv("KX_FULL_ECHO") ? "16777216" : "4194304"; }

TEST(NatConnect, UdpRelayWhenPunchingIsBlocked) {
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    ASSERT_TRUE(net.topo().BlockBetweenNats(true)) << net.topo().error();
    net.Server();
    net.Device("dev", kUid);
    const std::string size = BigEcho();
    std::string out = net.Client("c", {"connect", kUid, "--parallel", "--echo", size});
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out;
    EXPECT_EQ(1, Field(out, "MODE")) << out;
    EXPECT_EQ(1, Field(out, "RELAYTYPE")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO " + size + " OK")) << out;
    // The client's close went through the relay: the device saw the peer close.
    EXPECT_TRUE(net.WaitText("dev", " -22")) << net.Read("dev");
    EXPECT_FALSE(ServerLines(net.Read("server"), {"RECV udp 0x0514"}).empty()) << net.Read("server");
}

TEST(NatConnect, TcpRelayOnly) {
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
}

// A cone NAT meets a symmetric one (NAT types 2 and 3): the client guesses
// ports, the device knocks from 230 extra sockets with a time-to-live of
// 12. The connect succeeds (by the relay at first with the parallel
// strategy, then on the punched path when a guess hits), and once the
// try-port thread is done only the socket that won stays open.
TEST(NatConnect, TryPortBetweenConeAndSymmetricNat) {
    CMS_REQUIRE_NETNS();
    Internet net(cms::test::NatKind::kPortPreserving, cms::test::NatKind::kSymmetricSmall);
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    // Counts the knocks NAT B forwards with the short time-to-live (12 - 1).
    ASSERT_EQ(0, net.topo().Run(NatTopology::kNatB,
                                {"iptables", "-I", "FORWARD", "-i", "lan", "-p", "udp", "-m", "ttl", "--ttl-eq", "11"}));
    net.Server();
    net.Device("dev", kUid, {}, NatTopology::kHostB);
    EXPECT_EQ(3, Field(net.Read("dev"), "NAT")) << net.Read("dev");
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
    EXPECT_GE(peak, idle + 230) << "idle " << idle;
    ASSERT_TRUE(c->Wait(60000)) << net.Read("c");
    std::string out = net.Read("c");
    EXPECT_GE(Field(out, "CONNECTED"), 0) << out;
    EXPECT_EQ(2, Field(out, "NAT")) << out;
    EXPECT_NE(std::string::npos, out.find("ECHO 65536 OK")) << out;
    EXPECT_GT(RuleCount(net, NatTopology::kNatB, "TTL == 11"), 0);
    if (getenv("KX_SHOW")) printf("%s", out.c_str());
    // Once the try-port thread is done (a knock won, or its node aged out
    // after 60 s) no extra socket is left but the one that won.
    EXPECT_TRUE(cms::test::WaitFor([&] { return Sockets(dev) <= idle + 1; }, 75000, 100))
        << Sockets(dev) << " sockets, idle " << idle << "\n" << out;
}

}  // namespace
