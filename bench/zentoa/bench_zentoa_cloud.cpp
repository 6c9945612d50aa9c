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
// Live frames, median of three connects: the device pushes 64 KiB video
// frames as fast as its stream takes them (the SDK's retry loop: SendBuff,
// then Wait(100) on refusal) to qv_p2p's frame callback, over the punched
// RUX1 stream ("frames-hole") and over a RUX2 relay channel with symmetric
// NATs ("frames-turn"). Reference in the same run: a bare stream of the same
// records sent the same way (ruxpeer connect --sdk) from the device's host,
// through the same relay channel to the client's host for the relay, and to
// a listener on the internet for the punched stream (a bare stream cannot
// cross NAT A unpunched; the difference is one NAT hop).
//
//   bench_zentoa_cloud            runs every kind
//   bench_zentoa_cloud <kind>     one kind: hole | turn | frames-hole |
//                                 frames-turn (the driver starts these)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_goals.h"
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
const int kFrameTurns = 3;
const unsigned kFrameBytes = 65536;
const int kFrames = 120;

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
    std::string Out() { return cms::test::ReadFile(dir.File("out")); }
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

// What the frame callback counted in the current turn.
struct Frames {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    unsigned long long bytes = 0;
    Clock::time_point first, last;
} g_frames;

void OnFrame(P2PHandle, unsigned short type, const void *data, unsigned length, unsigned long long, unsigned, unsigned,
             unsigned, unsigned, unsigned, const char *)
{
    if (type != 1 && type != 2) return;
    // Every byte is read, as a player would.
    const unsigned char *p = static_cast<const unsigned char *>(data);
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < length; i += 64) sum = sum + p[i];
    std::lock_guard<std::mutex> hold(g_frames.m);
    Clock::time_point now = Clock::now();
    if (g_frames.count++ == 0) g_frames.first = now;
    g_frames.last = now;
    g_frames.bytes += length;
    g_frames.cv.notify_all();
}

// The topology with the cloud, the device (RUX front of generation gen)
// and a relay of that generation; the SDK set up in the client's host.
struct Bench {
    explicit Bench(bool punchable)
        : topo(punchable ? cms::test::NatKind::kPortPreserving : cms::test::NatKind::kSymmetric,
               punchable ? cms::test::NatKind::kPortPreserving : cms::test::NatKind::kSymmetric, 2)
    {
    }
    Topo topo;
    std::unique_ptr<cloudsim::Gateway> gateway;
    std::unique_ptr<cloudsim::CloudServer> cloud;
    cms::test::TempDir tmp;
    Tool device, relay;
    std::string relayAt;  // ip:port
};

std::unique_ptr<Bench> Prepare(bool punchable, int gen, const std::vector<std::string> &deviceExtra)
{
    std::unique_ptr<Bench> b(new Bench(punchable));
    Topo &topo = b->topo;
    if (!topo.ok()) {
        fprintf(stderr, "topology: %s\n", topo.error().c_str());
        return nullptr;
    }
    const std::string server = Topo::ServerAddr(0), relayIp = Topo::ServerAddr(1);
    b->gateway = cms::test::MakeInNetns<cloudsim::Gateway>(topo.Name(Topo::kInternet),
                                                           [&] { return new cloudsim::Gateway(server, 60606); });
    b->cloud = cms::test::MakeInNetns<cloudsim::CloudServer>(topo.Name(Topo::kInternet),
                                                             [&] { return new cloudsim::CloudServer(server, 60101); });
    cloudsim::CloudServer *cloud = b->cloud.get();
    if (!b->gateway || !cloud || !b->gateway->ok() || !cloud->ok()) return nullptr;
    b->gateway->Script(kId, server);

    std::string clip = b->tmp.File("clip.h264");
    if (!cms::test::MakeTestClip(clip, "320x240", 2)) return nullptr;
    std::vector<std::string> argv = {SOUPDEV_PATH,
                                     "--log",
                                     b->tmp.File("device.log"),
                                     "--bind",
                                     "0.0.0.0",
                                     "--port",
                                     "0",
                                     "--rux",
                                     std::to_string(gen),
                                     "--video",
                                     clip,
                                     "--cloud",
                                     server + ":60101"};
    argv.insert(argv.end(), deviceExtra.begin(), deviceExtra.end());
    if (!b->device.Start(topo, Topo::kHostB, argv) ||
        !b->relay.Start(topo, Topo::kInternet,
                        {RUXPEER_PATH, "serve", "--bind", relayIp + ":0", "--gen", std::to_string(gen)}) ||
        !cloud->WaitFor("HELLO", 1, 20000)) {
        fprintf(stderr, "device or relay did not start\n");
        return nullptr;
    }
    b->relayAt = relayIp + ":" + std::to_string(b->relay.Port("READY"));
    sockaddr_in deviceAt = cloud->LogOf("HELLO")[0].from;
    std::string relayAt = relayIp + " " + std::to_string(b->relay.Port("READY"));
    cloudsim::DeviceScript s;
    s.dvrIp = cloudsim::Quad(deviceAt);
    s.dvrPort = ntohs(deviceAt.sin_port);
    s.method = gen;
    s.turnServer = b->relayAt;
    cloudsim::CloudServer *c = cloud;
    s.onHole = [c, deviceAt](const cloudsim::Datagram &d) {
        c->SendTo("PUNCH " + cloudsim::Quad(d.from) + " " + std::to_string(ntohs(d.from.sin_port)) + " " +
                      cloudsim::Tag(d.text, "random"),
                  deviceAt);
    };
    s.onTurn = [c, deviceAt, relayAt](const cloudsim::Datagram &d) {
        c->SendTo("JOIN " + relayAt + " " + cloudsim::Tag(d.text, "channelname"), deviceAt);
    };
    cloud->Script(kId, s);

    if (!cms::test::EnterNetns(topo.Name(Topo::kHostA))) return nullptr;
    setenv("ZENTOA_OVIX_GATEWAY", (server + ":60606").c_str(), 1);
    setenv("ZENTOA_OVIX_SERVER_PORT", "60101", 1);
    unsetenv("ZENTOA_OVIX_LIST_HOST");
    P2PSDKClientCallBack cb;
    memset(&cb, 0, sizeof cb);
    cb.OnRecvFrameEx = OnFrame;
    if (qv_p2p_init(&cb) != 0) return nullptr;
    qv_p2p_set_debug_level(0);
    qv_p2p_set_tcpt_server(server.c_str(), 9);
    return b;
}

// MB/s of one bare stream of the frame records through the SDK's send loop:
// the listener's span, first byte to last.
double BareStream(Topo &topo, int gen, const std::string &relayAt)
{
    Tool listener;
    std::vector<std::string> listen = {RUXPEER_PATH, "listen",      "--gen", std::to_string(gen),
                                       "--no-hash",  "--timeout-s", "60"};
    std::vector<std::string> send = {RUXPEER_PATH,  "connect",
                                     "--gen",       std::to_string(gen),
                                     "--sdk",       "--no-hash",
                                     "--bytes",     std::to_string((kFrameBytes + 40ULL) * kFrames),
                                     "--record",    std::to_string(kFrameBytes + 40),
                                     "--timeout-s", "60"};
    int listenAt = Topo::kInternet;
    std::string to;
    if (relayAt.empty()) {
        listen.insert(listen.end(), {"--bind", Topo::ServerAddr(1) + ":0"});
    } else {
        // Both ends on the relay channel, as the device and the client are.
        std::string channel = "BENCHBARE" + std::to_string(getpid());
        listenAt = Topo::kHostA;
        listen.insert(listen.end(), {"--bind", "0.0.0.0:0", "--relay", relayAt, "--channel", channel});
        send.insert(send.end(), {"--relay", relayAt, "--channel", channel});
        to = relayAt;
    }
    if (!listener.Start(topo, listenAt, listen)) return -1;
    if (to.empty()) to = Topo::ServerAddr(1) + ":" + std::to_string(listener.Port("READY"));
    send.insert(send.end(), {"--to", to});
    std::string out;
    topo.Run(Topo::kHostB, send, &out);
    // The listener prints its line once the end notice is answered.
    std::string line;
    cms::test::WaitFor(
        [&] {
            line = listener.Out();
            return line.find("RECEIVED ") != std::string::npos;
        },
        60000, 10);
    size_t at = line.find(" rate=");
    return at == std::string::npos ? -1 : atof(line.c_str() + at + 6);
}

// Live frames through the SDK and the bare stream, median of three each.
int RunFrames(bool punchable)
{
    const char *kind = punchable ? "hole" : "turn";
    int gen = punchable ? 1 : 2;
    std::unique_ptr<Bench> b =
        Prepare(punchable, gen, {"--push", std::to_string(kFrameBytes), "--push-frames", std::to_string(kFrames)});
    if (!b) return 1;
    std::vector<double> sdk, bare;
    int won = 0;
    for (int turn = 0; turn < kFrameTurns; ++turn) {
        {
            std::lock_guard<std::mutex> hold(g_frames.m);
            g_frames.count = 0;
            g_frames.bytes = 0;
        }
        P2PHandle h = qv_p2p_create_p2phandle();
        if (qv_p2p_connect3(h, kId, nullptr, 0) == 0 && qv_p2p_login(h, "admin", "admin") == 0 &&
            qv_p2p_open_channel(h, 0, 0, 1) == 0) {
            const char *proto = qv_p2p_GetConnectProto(h);
            won += proto != nullptr && strcmp(proto, kind) == 0;
            std::unique_lock<std::mutex> hold(g_frames.m);
            g_frames.cv.wait_for(hold, std::chrono::seconds(60), [] { return g_frames.count >= kFrames; });
            double span = std::chrono::duration<double>(g_frames.last - g_frames.first).count();
            if (g_frames.count >= kFrames && span > 0) sdk.push_back(g_frames.bytes / 1048576.0 / span);
        }
        qv_p2p_close(h);
        double r = BareStream(b->topo, gen, punchable ? std::string() : b->relayAt);
        if (r > 0) bare.push_back(r);
    }
    double s = Median(sdk), r = Median(bare);
    printf("live frames over %s (%s): SDK %.1f MB/s (%zu of %d turns, %d by %s), bare stream %.1f MB/s; "
           "ratio %.2f (%d frames of %u bytes a turn)\n",
           kind, punchable ? "punched RUX1 stream" : "RUX2 relay channel", s, sdk.size(), kFrameTurns, won, kind, r,
           r > 0 ? s / r : 0.0, kFrames, kFrameBytes);
    fflush(stdout);
    qv_p2p_exit();
    bench::Goals goals(std::string("bench_zentoa_cloud frames-") + kind);
    goals.Ratio(std::string("live frames over ") + kind + ": SDK / bare stream", s, r, bench::AtLeast(0.8), "MB/s");
    goals.Check(std::string("every turn connected by ") + kind + " and took its frames",
                sdk.size() == static_cast<size_t>(kFrameTurns) && won == kFrameTurns,
                std::to_string(sdk.size()) + " and " + std::to_string(won) + " of " + std::to_string(kFrameTurns));
    return goals.Finish();
}

int RunKind(const std::string &kind)
{
    std::unique_ptr<Bench> b = Prepare(kind == "hole", 1, {});
    if (!b) return 1;
    Topo &topo = b->topo;
    const std::string server = Topo::ServerAddr(0);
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
    char ref[64];
    snprintf(ref, sizeof ref, "bare RUX1 %.1f ms", bare);
    bench::Goals goals("bench_zentoa_cloud " + kind);
    // Symmetric NATs: hole punching gives up 2400 ms in, and the relay is taken then.
    goals.Value("connect by cloud id over " + kind + ", median", median, bench::AtMost(kind == "hole" ? 500 : 2800),
                "ms", ref);
    goals.Check("every connect by " + kind, connects.size() == static_cast<size_t>(kRuns) && won == kRuns,
                std::to_string(connects.size()) + " connected, " + std::to_string(won) + " by " + kind + " of " +
                    std::to_string(kRuns));
    return goals.Finish();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::string kind = argv[1];
        if (kind == "frames-hole" || kind == "frames-turn") return RunFrames(kind == "frames-hole");
        return RunKind(kind);
    }
    // Each kind in its own process: the SDK's services are process-wide. Each
    // prints its own goal table; a kind that did not run to its end outweighs a missed goal.
    int status = 0;
    for (const char *kind : {"hole", "turn", "frames-hole", "frames-turn"}) {
        std::string cmd = std::string("'") + argv[0] + "' " + kind;
        int rc = system(cmd.c_str());
        int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
        if (code == bench::kMissed && status == 0) status = bench::kMissed;
        if (code != 0 && code != bench::kMissed) status = 1;
    }
    return status;
}
