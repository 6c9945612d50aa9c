// Device logins through a NAT that drops UDP to the servers: the device
// (zt2_device over libzentoa.so) asks the masters over TCP and logs in
// through the first server that takes its TCP connection, in the blocking
// and the non-blocking form.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "nat_topology.h"
#include "netns.h"
#include "wait.h"

using cms::test::NatKind;
using cms::test::NatProcesses;
using cms::test::NatTopology;

namespace {

std::vector<std::string> serverLines(const std::string &log, const std::string &what, const std::string &uid)
{
    std::vector<std::string> out;
    for (const std::string &l : cms::test::Lines(log))
        if (l.find(what) != std::string::npos && l.find(uid) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace

TEST(DeviceNat, UdpBlockedLogsInOverTcp)
{
    CMS_REQUIRE_NETNS();
    NatProcesses net(NatKind::kPortPreserving, NatKind::kPortPreserving, 1);
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    ASSERT_TRUE(net.topo().BlockUdpToServers(NatTopology::kHostA, true));
    ASSERT_TRUE(net.topo().BlockUdpToServers(NatTopology::kHostB, true));
    const std::string server = NatTopology::ServerAddr(0);
    cms::test::TempDir dir;
    std::ofstream(dir.File("script")) << "";
    ASSERT_NE(nullptr, net.Start(NatTopology::kInternet, "server",
                                 {KX_SERVER_PATH, "--gen", "2", "--udp", server + ":10240", "--tcp-port", "21047",
                                  "--tcp-port", "80", "--script", dir.File("script")}));
    ASSERT_TRUE(net.WaitText("server", "READY", 10000)) << net.Read("server");
    const std::vector<std::string> env = {"ZENTOA_P2P2_MASTER_NAMES=" + server + ",",
                                          "ZENTOA_P2P2_DETECT_SERVERS=" + server + ":80"};
    struct Device {
        const char *name;
        const char *uid;
        int member;
        std::vector<std::string> args;
    } devices[] = {
        {"blocking", "ZTNATDEV000000000001", NatTopology::kHostA, {}},
        {"nb", "ZTNATDEV000000000002", NatTopology::kHostB, {"--nb"}},
    };
    for (const Device &d : devices) {
        std::vector<std::string> argv = {ZT2_DEVICE_PATH, d.uid, "--listen", "0", "--hold", "120000"};
        argv.insert(argv.end(), d.args.begin(), d.args.end());
        ASSERT_NE(nullptr, net.Start(d.member, d.name, argv, env));
    }
    for (const Device &d : devices) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(net.WaitText(d.name, "LOGIN ", 120000)) << net.Read(d.name);
        EXPECT_TRUE(cms::test::HasLine(net.Read(d.name), "LOGIN 0")) << net.Read(d.name) << net.Read("server");
        // Logged in at the server over TCP, and the server's answer arrived.
        ASSERT_TRUE(net.WaitText(d.name, "LOGININFO 7", 30000)) << net.Read(d.name) << net.Read("server");
        // The server logs its answer after sending it: the device may have
        // taken it before the line is written.
        cms::test::WaitFor([&] { return !serverLines(net.Read("server"), "SEND tcp 0x0106", d.uid).empty(); }, 30000);
        const std::string log = net.Read("server");
        EXPECT_FALSE(serverLines(log, "RECV tcp 0x1007", d.uid).empty()) << log;
        EXPECT_FALSE(serverLines(log, "RECV tcp 0x0105", d.uid).empty()) << log;
        EXPECT_FALSE(serverLines(log, "SEND tcp 0x0106", d.uid).empty()) << log;
        EXPECT_TRUE(serverLines(log, "RECV udp", d.uid).empty()) << log;
    }
    std::vector<std::string> states;
    for (const std::string &l : cms::test::Lines(net.Read("nb")))
        if (l.rfind("LOGIN_STATE ", 0) == 0) states.push_back(l);
    EXPECT_EQ((std::vector<std::string>{"LOGIN_STATE 1 0", "LOGIN_STATE 2 0", "LOGIN_STATE 4 0"}), states);
}
