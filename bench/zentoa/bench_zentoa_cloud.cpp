// Connects by cloud id through NATs (root: namespaces), the SDK next to the
// bare costs of its path measured in the same run:
//
//   port-preserving NATs ("hole"): median qv_p2p_connect3 of 20, next to a
//     UDP round trip from the client to the cloud server and a bare
//     first-generation RUX stream connect from the client's host;
//   symmetric NATs ("turn"): the same median; hole punching gives up after
//     its fifth request (2400 ms in), and the race then takes the relay.
//
// The cloud answers at once; the device (soupdev with a RUX1 front) punches
// where it is told or joins the relay channel it is told.
//
//   bench_zentoa_cloud            runs both topologies
//   bench_zentoa_cloud <kind>     one topology: hole | turn (the driver starts these)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloudsim.h"
#include "clips.h"
#include "nat_topology.h"
#include "netns.h"
#include "qv_p2p.h"
#include "subprocess.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using Topo = cms::test::NatTopology;
const char kId[] = "BENCHDEV1";
const int kRuns = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A tool in a member of the topology; its READY line holds its ports.
struct Tool {
    cms::test::TempDir dir;
    bool Start(Topo &topo, int member, const std::vector<std::string> &argv)
    {
        cms::test::SpawnOptions opts;
        opts.argv = argv;
        opts.stdout_path = dir.File("out");
        opts.stderr_path = dir.File("err");
        return topo.Spawn(member, opts) != nullptr && cms::test::WaitText(dir.File("out"), "READY ", 20000, 10);
    }
    unsigned short Port(const std::string &word)
    {
        std::string out = cms::test::ReadFile(dir.File("out"));
        size_t at = out.find(word + " ");
        return at == std::string::npos ? 0 : static_cast<unsigned short>(atoi(out.c_str() + at + word.size() + 1));
    }
};

// Median UDP round trip from this namespace to the cloud server (a 20003
// question it answers at once).
double CloudRoundTrip(const std::string &ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(60101);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    std::vector<double> rtts;
    for (int i = 0; i < kRuns; ++i) {
        std::string q = "<ovix ver=\"1.0\"><head><cmd>20003</cmd><tick>" + std::to_string(i + 1) +
                        "</tick></head><id>" + kId + "</id></ovix>";
        Clock::time_point t0 = Clock::now();
        sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof buf, 0) > 0) rtts.push_back(ms(Clock::now() - t0));
    }
    close(fd);
    return Median(rtts);
}

// Median connect of a bare first-generation RUX stream from the client's
// host to a listener on the internet.
double BareRuxConnect(Topo &topo)
{
    Tool listener;
    if (!listener.Start(topo, Topo::kInternet,
                        {RUXPEER_PATH, "listen", "--bind", Topo::ServerAddr(1) + ":0", "--gen", "1", "--echo",
                         "--timeout-s", "120"}))
        return -1;
    std::string to = Topo::ServerAddr(1) + ":" + std::to_string(listener.Port("READY"));
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        std::string out;
        if (topo.Run(Topo::kHostA, {RUXPEER_PATH, "connect", "--to", to, "--gen", "1", "--sdk", "--pingpong", "1"},
                     &out) != 0)
            continue;
        size_t at = out.find("connect_ms=");
        if (at != std::string::npos) times.push_back(atof(out.c_str() + at + 11));
    }
    return Median(times);
}

int RunKind(const std::string &kind)
{
    bool hole = kind == "hole";
    Topo topo(hole ? cms::test::NatKind::kPortPreserving : cms::test::NatKind::kSymmetric,
              hole ? cms::test::NatKind::kPortPreserving : cms::test::NatKind::kSymmetric, 2);
    if (!topo.ok()) {
        fprintf(stderr, "topology: %s\n", topo.error().c_str());
        return 1;
    }
    const std::string server = Topo::ServerAddr(0), relayIp = Topo::ServerAddr(1);
    auto gateway = cms::test::MakeInNetns<cloudsim::Gateway>(topo.Name(Topo::kInternet),
                                                             [&] { return new cloudsim::Gateway(server, 60606); });
    auto cloud = cms::test::MakeInNetns<cloudsim::CloudServer>(
        topo.Name(Topo::kInternet), [&] { return new cloudsim::CloudServer(server, 60101); });
    if (!gateway || !cloud || !gateway->ok() || !cloud->ok()) return 1;
    gateway->Script(kId, server);

    cms::test::TempDir tmp;
    std::string clip = tmp.File("clip.h264");
    if (!cms::test::MakeTestClip(clip, "320x240", 2)) return 1;
    Tool device, relay;
    if (!device.Start(topo, Topo::kHostB,
                      {SOUPDEV_PATH, "--log", tmp.File("device.log"), "--bind", "0.0.0.0", "--port", "0", "--rux", "1",
                       "--video", clip, "--cloud", server + ":60101"}) ||
        !relay.Start(topo, Topo::kInternet, {RUXPEER_PATH, "serve", "--bind", relayIp + ":0", "--gen", "1"}) ||
        !cloud->WaitFor("HELLO", 1, 20000)) {
        fprintf(stderr, "device or relay did not start\n");
        return 1;
    }
    sockaddr_in deviceAt = cloud->LogOf("HELLO")[0].from;
    std::string relayAt = relayIp + " " + std::to_string(relay.Port("READY"));
    cloudsim::DeviceScript s;
    s.dvrIp = cloudsim::Quad(deviceAt);
    s.dvrPort = ntohs(deviceAt.sin_port);
    s.turnServer = relayIp + ":" + std::to_string(relay.Port("READY"));
    cloudsim::CloudServer *c = cloud.get();
    s.onHole = [c, deviceAt](const cloudsim::Datagram &d) {
        c->SendTo("PUNCH " + cloudsim::Quad(d.from) + " " + std::to_string(ntohs(d.from.sin_port)) + " " +
                      cloudsim::Tag(d.text, "random"),
                  deviceAt);
    };
    s.onTurn = [c, deviceAt, relayAt](const cloudsim::Datagram &d) {
        c->SendTo("JOIN " + relayAt + " " + cloudsim::Tag(d.text, "channelname"), deviceAt);
    };
    cloud->Script(kId, s);

    if (!cms::test::EnterNetns(topo.Name(Topo::kHostA))) return 1;
    setenv("ZENTOA_OVIX_GATEWAY", (server + ":60606").c_str(), 1);
    setenv("ZENTOA_OVIX_SERVER_PORT", "60101", 1);
    unsetenv("ZENTOA_OVIX_LIST_HOST");
    P2PSDKClientCallBack cb;
    memset(&cb, 0, sizeof cb);
    if (qv_p2p_init(&cb) != 0) return 1;
    qv_p2p_set_debug_level(0);
    qv_p2p_set_tcpt_server(server.c_str(), 9);

    std::vector<double> connects;
    int won = 0;
    for (int i = 0; i < kRuns; ++i) {
        P2PHandle h = qv_p2p_create_p2phandle();
        Clock::time_point t0 = Clock::now();
        int r = qv_p2p_connect3(h, kId, nullptr, 0);
        double took = ms(Clock::now() - t0);
        if (r == 0) {
            connects.push_back(took);
            const char *proto = qv_p2p_GetConnectProto(h);
            won += proto != nullptr && kind == proto;
        }
        qv_p2p_close(h);
    }
    double rtt = CloudRoundTrip(server);
    double bare = BareRuxConnect(topo);
    double median = Median(connects);
    printf("cloud %s: connect3 median %.1f ms (%zu of %d connected, %d by %s); cloud UDP round trip %.2f ms, "
           "bare RUX1 connect %.1f ms; ratio to the bare connect %.1fx\n",
           kind.c_str(), median, connects.size(), kRuns, won, kind.c_str(), rtt, bare, bare > 0 ? median / bare : 0.0);
    fflush(stdout);
    qv_p2p_exit();
    return connects.size() == static_cast<size_t>(kRuns) && won == kRuns ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) return RunKind(argv[1]);
    // Each topology in its own process: the SDK's services are process-wide.
    int status = 0;
    for (const char *kind : {"hole", "turn"}) {
        std::string cmd = std::string("'") + argv[0] + "' " + kind;
        if (system(cmd.c_str()) != 0) status = 1;
    }
    return status;
}
