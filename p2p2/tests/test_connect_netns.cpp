// A client (zt2_client) connects by UID to a device (zt2_device) logged in
// at the test server's second-generation mode, both over libzentoa.so in
// namespaces of their own: on one LAN, through two port-preserving NATs
// (hole punching), and through the server's relay when the NATs cannot
// reach each other. Data goes both ways through the device's echo, and an
// RDT stream each way on channel 1, checked byte by byte at both ends while
// the client's namespace drops every 16th large datagram each way.

#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "master_log.h"
#include "nat_topology.h"
#include "netns.h"
#include "ns_processes.h"
#include "output_words.h"
#include "wait.h"

using cms::test::NatKind;
using cms::test::NatProcesses;
using cms::test::NatTopology;

namespace {

const char kUid[] = "ZTCONNDEV00000000001";
const char kEcho[] = "65536";
const char kRdt[] = "524288";

// Every 16th datagram of 1200 bytes or more in and out of `run`'s namespace
// is dropped: full RDT segments, never the connect messages or the echo.
template <class RunIn>
bool dropEvery16th(RunIn run)
{
    for (const char *chain : {"INPUT", "OUTPUT"})
        if (run({"iptables", "-I", chain, "-p", "udp", "-m", "length", "--length", "1200:65535", "-m", "statistic",
                 "--mode", "nth", "--every", "16", "--packet", "0", "-j", "DROP"}) != 0)
            return false;
    return true;
}

// Datagrams the two rules above dropped.
template <class RunIn>
long droppedBy(RunIn run)
{
    long n = 0;
    for (const char *chain : {"INPUT", "OUTPUT"}) {
        std::string out;
        if (run({"iptables", "-L", chain, "-v", "-x", "-n"}, &out) != 0) return -1;
        for (const std::string &l : cms::test::Lines(out))
            if (l.find("statistic") != std::string::npos) n += atol(l.c_str());
    }
    return n;
}

long field(const std::string &out, const std::string &word)
{
    const std::vector<std::string> w = cms::test::WordsOfLine(out, word + " ");
    return w.size() < 2 ? -100 : atol(w[1].c_str());
}

// Server, device and client of one run; `who` names the member of each.
struct Parties {
    cms::test::ProcessSet &set;
    std::string server_addr;
    cms::test::TempDir dir;

    std::vector<std::string> env() const
    {
        return {"ZENTOA_P2P2_MASTER_NAMES=" + server_addr + ":10240,",
                "ZENTOA_P2P2_DETECT_SERVERS=" + server_addr + ":80"};
    }
    void Server(int member, const std::string &script, std::vector<std::string> more = {})
    {
        std::ofstream(dir.File("script")) << script;
        std::vector<std::string> argv = {KX_SERVER_PATH, "--gen", "2",        "--udp",           server_addr + ":10240",
                                         "--tcp-port",   "80",    "--script", dir.File("script")};
        argv.insert(argv.end(), more.begin(), more.end());
        ASSERT_NE(nullptr, set.Start(member, "server", argv));
        ASSERT_TRUE(set.WaitText("server", "READY", 10000)) << set.Read("server");
    }
    pid_t device_pid = -1;

    // Starts the device and waits until it listens and the server holds its
    // login: its READY comes when its login call returns, which may be
    // before the server heard a login of it (a client then hears "device
    // not logged in").
    void Device(int member, std::vector<std::string> more = {})
    {
        std::vector<std::string> argv = {ZT2_DEVICE_PATH, kUid, "--echo", "20000"};
        argv.insert(argv.end(), more.begin(), more.end());
        const int before = cms::test::MasterLoginsOf(set.Read("server"), kUid).recorded;
        cms::test::Subprocess *p = set.Start(member, "device", argv, env());
        ASSERT_NE(nullptr, p);
        device_pid = p->pid();
        ASSERT_TRUE(set.WaitText("device", "READY", 20000)) << set.Read("device") << set.Read("server");
        ASSERT_TRUE(cms::test::WaitMasterHoldsLogin(set, "server", kUid, before))
            << set.Read("device") << set.Read("server");
    }
    // The client's whole output once it ended.
    std::string Client(int member, std::vector<std::string> args, const std::string &name = "client")
    {
        std::vector<std::string> argv = {ZT2_CLIENT_PATH, "connect", kUid};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!set.Start(member, name, argv, env())) return "client not started";
        set.WaitText(name, "BYE ", 40000);
        return set.Read(name);
    }
};

// Sockets the process holds open.
int socketsOf(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

void expectSession(const std::string &out, int mode, const std::string &logs)
{
    EXPECT_GE(field(out, "CONNECTED"), 0) << out << logs;
    EXPECT_EQ(mode, field(out, "MODE")) << out << logs;
    EXPECT_NE(std::string::npos, out.find(std::string("ECHO ") + kEcho + " OK")) << out << logs;
}

// A session as above whose RDT streams crossed intact both ways despite the
// losses dropEvery16th put on them.
void expectRdtSession(const std::string &out, int mode, const std::string &logs, long dropped)
{
    expectSession(out, mode, logs);
    EXPECT_GT(dropped, 0) << "the RDT segments met no loss";
    EXPECT_NE(std::string::npos, out.find(std::string("RDT ") + kRdt + " OK")) << out << logs;
    EXPECT_NE(std::string::npos, logs.find(std::string(" ") + kRdt + " OK")) << out << logs;
}

TEST(ConnectNetns, OnTheLan)
{
    CMS_REQUIRE_NETNS();
    cms::test::NsProcesses set(3);
    ASSERT_TRUE(set.ns().ok()) << set.ns().error();
    Parties run{set, set.ns().Addr(0), {}};
    run.Server(0, "");
    run.Device(1, {"--rdt", kRdt});
    auto inClient = [&](std::vector<std::string> argv, std::string *out = nullptr) {
        return set.ns().Run(2, argv, out);
    };
    ASSERT_TRUE(dropEvery16th(inClient));
    const std::string out = run.Client(2, {"--rdt", kRdt, "--echo", kEcho});
    expectRdtSession(out, 2, set.Read("device") + set.Read("server"), droppedBy(inClient));
}

TEST(ConnectNetns, HolePunchingAcrossPortPreservingNats)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kPortPreserving, 1);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    // No relay: the session must come from the punched path.
    run.Server(NatTopology::kInternet, "0x0205 drop\n");
    run.Device(NatTopology::kHostB, {"--rdt", kRdt});
    auto inClient = [&](std::vector<std::string> argv, std::string *out = nullptr) {
        return set.topo().Run(NatTopology::kHostA, argv, out);
    };
    ASSERT_TRUE(dropEvery16th(inClient));
    const std::string out = run.Client(NatTopology::kHostA, {"--rdt", kRdt, "--echo", kEcho});
    const std::string server = set.Read("server");
    expectRdtSession(out, 0, set.Read("device") + server, droppedBy(inClient));
    // A server of the current version hears the report, not the success message.
    EXPECT_NE(std::string::npos, server.find("RECV udp 0x0804")) << server;
    EXPECT_EQ(std::string::npos, server.find("RECV udp 0x0801")) << server;
}

// The server loses the device's first login (the next comes a second
// later): the device's login call has returned (READY) while the server
// does not know it yet, and a client started then hears "device not logged
// in" (-90). Parties::Device waits until the server holds the login; the
// client connects.
TEST(ConnectNetns, ClientStartsOnceTheServerHoldsTheLogin)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kPortPreserving, 1);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    run.Server(NatTopology::kInternet, "0x0205 drop\n0x0105 drop 1\n");
    run.Device(NatTopology::kHostB);
    const std::string out = run.Client(NatTopology::kHostA, {"--echo", kEcho});
    const std::string server = set.Read("server");
    expectSession(out, 0, set.Read("device") + server);
    // The lost login was the device's first.
    size_t dropped = 0;
    for (const std::string &l : cms::test::Lines(server)) dropped += l.find(" DROP 0x0105 ") != std::string::npos;
    EXPECT_EQ(1u, dropped) << server;
}

// A server of version 11 takes the success message in place of the report:
// the client's one message names the punched path.
TEST(ConnectNetns, OlderServerHearsTheConnectSuccess)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kPortPreserving, 1);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    run.Server(NatTopology::kInternet, "0x0205 drop\n", {"--server-version", "11"});
    run.Device(NatTopology::kHostB);
    const std::string out = run.Client(NatTopology::kHostA, {"--echo", kEcho});
    ASSERT_TRUE(set.WaitText("server", "RECV udp 0x0801", 10000)) << set.Read("server");
    const std::string server = set.Read("server");
    expectSession(out, 0, set.Read("device") + server);
    size_t success = 0;
    for (const std::string &l : cms::test::Lines(server)) success += l.find("RECV udp 0x0801") != std::string::npos;
    EXPECT_EQ(1u, success) << server;
    EXPECT_NE(std::string::npos, server.find(std::string(kUid) + " mode=0")) << server;
    EXPECT_EQ(std::string::npos, server.find("RECV udp 0x0804")) << server;
}

TEST(ConnectNetns, UdpRelayWhenTheNatsCannotMeet)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kSymmetric, 1);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    ASSERT_TRUE(set.topo().BlockBetweenNats(true)) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    run.Server(NatTopology::kInternet, "");
    run.Device(NatTopology::kHostB, {"--rdt", kRdt});
    auto inClient = [&](std::vector<std::string> argv, std::string *out = nullptr) {
        return set.topo().Run(NatTopology::kHostA, argv, out);
    };
    ASSERT_TRUE(dropEvery16th(inClient));
    const std::string out = run.Client(NatTopology::kHostA, {"--p2p-timeout", "300", "--rdt", kRdt, "--echo", kEcho});
    expectRdtSession(out, 1, set.Read("device") + set.Read("server"), droppedBy(inClient));
}

}  // namespace

// A port-preserving NAT (type 2) against one that maps each destination to
// a random port of a small pool (type 3, --random-fully): the knocks of the
// punch-to cannot meet, try-port does. The device knocks from its 230 extra
// sockets, the client guesses ports around the device's; no relay.
TEST(ConnectNetns, TryPortBetweenPortPreservingAndRandomNats)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kSymmetricSmall, 2);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    // Two server addresses: the NATs show their kind in the ports they map.
    // The device's first logins may leave before the second address's
    // answer shows its NAT's kind; the server takes a later one.
    run.Server(NatTopology::kInternet, "0x0205 drop\n0x0105 drop 2\n",
               {"--udp", NatTopology::ServerAddr(1) + ":10240"});
    run.Device(NatTopology::kHostB, {"--hold", "30000"});
    // A login the server kept (not dropped) told NAT type 3.
    auto kept = [&] {
        const std::vector<std::string> l = cms::test::Lines(set.Read("server"));
        for (size_t i = 0; i + 1 < l.size(); ++i)
            if (l[i].find("RECV udp 0x0105") != std::string::npos && l[i].find(" nat=3 ") != std::string::npos &&
                l[i + 1].find(" DROP ") == std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(cms::test::WaitFor(kept, 20000, 20)) << set.Read("server");
    const std::string out = run.Client(NatTopology::kHostA, {"--echo", kEcho});
    expectSession(out, 0, set.Read("device") + set.Read("server"));
    // The extra sockets go once their peer is reached; the session's own
    // goes with the session.
    ASSERT_TRUE(set.WaitText("device", "SESSION_END", 20000)) << set.Read("device");
    EXPECT_TRUE(cms::test::WaitFor([&] { return socketsOf(run.device_pid) < 20; }, 20000, 20))
        << socketsOf(run.device_pid);
}

// UDP to the servers dropped on both sides and nothing between the NATs:
// the device (TCP only) logs in over TCP and the client reaches it through
// the server's TCP relay, blocking and then non-blocking.
TEST(ConnectNetns, TcpRelayWhenUdpIsDropped)
{
    CMS_REQUIRE_NETNS();
    NatProcesses set(NatKind::kPortPreserving, NatKind::kPortPreserving, 1);
    ASSERT_TRUE(set.topo().ok()) << set.topo().error();
    ASSERT_TRUE(set.topo().BlockBetweenNats(true)) << set.topo().error();
    ASSERT_TRUE(set.topo().BlockUdpToServers(NatTopology::kHostA, true)) << set.topo().error();
    ASSERT_TRUE(set.topo().BlockUdpToServers(NatTopology::kHostB, true)) << set.topo().error();
    Parties run{set, NatTopology::ServerAddr(0), {}};
    run.Server(NatTopology::kInternet, "", {"--tcp-port", "21047"});
    run.Device(NatTopology::kHostB, {"--tcp-relay", "--listen", "2"});
    for (const char *form : {"blocking", "nb"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args = {"--lan-timeout", "0", "--echo", kEcho};
        if (std::string(form) == "nb") args.push_back("--nb");
        const std::string out = run.Client(NatTopology::kHostA, args, form);
        expectSession(out, 1, set.Read("device") + set.Read("server"));
    }
    const std::string log = set.Read("server");
    EXPECT_NE(std::string::npos, log.find("RECV tcp 0x0205")) << log;
    EXPECT_EQ(std::string::npos, log.find("RECV udp")) << log;
}
