// Connect by UID per route with the second-generation library (zt2_client
// and zt2_device over libzentoa.so, kx_server --gen 2 answering every server
// step at once), next to kestrix's connect over the same route on the same
// topology in the same run (bench_kestrix_paths, one route at a time); then
// RDT over the LAN, hole-punched and UDP-relay routes: 64 MiB each way at
// 1 % loss, checked byte by byte at both ends, and the goodput of the clean
// hole-punched path against the clean LAN pair (seven turns each, medians:
// either path's goodput moves by a third from turn to turn on a shared host).
//
//   bench_zentoa_paths [connects per route, default 20] [MiB each way, 64] [one route's connects only]
//   BENCH_ZT_VERBOSE=1 prints every client's output, the device's and the server's.
//   (as root; a few minutes)
//
// Routes, as bench_kestrix_paths lays them out: LAN (the client beside the
// device behind NAT B), hole punch (both NATs port-preserving, the server
// never relays), try-port (NAT B maps each destination to a random port of
// a small pool, the server never relays), UDP relay (NAT B symmetric,
// datagrams between the NATs dropped), TCP relay (UDP to the servers
// dropped on both sides and between the NATs; the device logs in over TCP
// only; kestrix's client turns TCP-relay-only on instead, its device on
// UDP). Each session then carries 1000 bytes through the device's echo,
// so a session that connects but carries nothing counts as a failure. The
// RDT runs over the LAN use a pair of namespaces on one link
// (server, device and client each in their own), as the connect tests do.
// Loss is iptables' random drop in the client's namespace: its output on
// the LAN pair and the client beside the device, input and output behind
// NAT A, so 1 % each way.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "nat_topology.h"
#include "ns_processes.h"
#include "output_words.h"
#include "wait.h"

using cms::test::NatKind;
using cms::test::NatProcesses;
using cms::test::NatTopology;
using cms::test::ProcessSet;

namespace {

const char kUid[] = "ZTBENCHPATHS00000001";
const char kEchoBytes[] = "1000";
const int kRdtTurns = 7;  // clean RDT transfers per path

// The median of the runs that gave a figure; -1 when one did not.
double MedianOf(std::vector<double> v)
{
    if (v.empty() || *std::min_element(v.begin(), v.end()) < 0) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string LoadAndKernel()
{
    std::string load = cms::test::ReadFile("/proc/loadavg");
    std::string kernel = cms::test::ReadFile("/proc/sys/kernel/osrelease");
    load = load.substr(0, load.find('\n'));
    kernel = kernel.substr(0, kernel.find('\n'));
    return "kernel " + kernel + ", load " + load;
}

double Pct(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The number after `word ` in text, or -1.
double After(const std::string &text, const std::string &word)
{
    size_t at = text.find(word + " ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + word.size() + 1);
}

enum class Route { kLan, kPunch, kTryPort, kRelay, kTcpRelay, kLanPair };

// Server, device and a client slot of one route, in their namespaces.
class Stage {
public:
    Stage(Route route, const std::vector<std::string> &deviceArgs)
    {
        if (route == Route::kLanPair) {
            pair_.reset(new cms::test::NsProcesses(3));
            set_ = pair_.get();
            if (!pair_->ns().ok()) return;
            server_ = pair_->ns().Addr(0);
            serverAt_ = 0;
            deviceAt_ = 1;
            clientAt_ = 2;
        } else {
            const NatKind b = route == Route::kRelay     ? NatKind::kSymmetric
                              : route == Route::kTryPort ? NatKind::kSymmetricSmall
                                                         : NatKind::kPortPreserving;
            // Try-port: two server addresses, so that NAT B shows its kind
            // in the ports it maps.
            nat_.reset(new NatProcesses(NatKind::kPortPreserving, b, route == Route::kTryPort ? 2 : 1));
            set_ = nat_.get();
            NatTopology &topo = nat_->topo();
            if (!topo.ok()) return;
            if ((route == Route::kRelay || route == Route::kTcpRelay) && !topo.BlockBetweenNats(true)) return;
            if (route == Route::kTcpRelay && (!topo.BlockUdpToServers(NatTopology::kHostA, true) ||
                                              !topo.BlockUdpToServers(NatTopology::kHostB, true)))
                return;
            server_ = NatTopology::ServerAddr(0);
            serverAt_ = NatTopology::kInternet;
            deviceAt_ = NatTopology::kHostB;
            clientAt_ = route == Route::kLan ? NatTopology::kHostB : NatTopology::kHostA;
        }
        std::vector<std::string> server = {KX_SERVER_PATH,     "--gen",      "2",  "--udp",
                                           server_ + ":10240", "--tcp-port", "80", "--script",
                                           dir_.File("script")};
        // Hole punch and try-port must not fall back on the relay. The
        // device's first logins may leave before the second address's
        // answer shows NAT B's kind; the server takes a later one.
        std::ofstream(dir_.File("script")) << (route == Route::kPunch     ? "0x0205 drop\n"
                                               : route == Route::kTryPort ? "0x0205 drop\n0x0105 drop 2\n"
                                                                          : "");
        if (route == Route::kTryPort) server.insert(server.end(), {"--udp", NatTopology::ServerAddr(1) + ":10240"});
        if (route == Route::kTcpRelay) server.insert(server.end(), {"--tcp-port", "21047"});
        if (!set_->Start(serverAt_, "server", server) || !set_->WaitText("server", "READY", 10000)) return;
        std::vector<std::string> argv = {ZT2_DEVICE_PATH, kUid};
        argv.insert(argv.end(), deviceArgs.begin(), deviceArgs.end());
        if (route == Route::kTcpRelay) argv.push_back("--tcp-relay");
        if (!set_->Start(deviceAt_, "device", argv, Env()) || !set_->WaitText("device", "READY", 60000)) return;
        if (route == Route::kTryPort && !cms::test::WaitFor([&] { return KeptTypeThreeLogin(); }, 20000, 20)) {
            printf("  no login told NAT type 3:\n%s\n", set_->Read("server").c_str());
            return;
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }

    // 1 % of the client's datagrams dropped each way.
    bool Lossy()
    {
        // Beside the device, every datagram of both passes the output once.
        std::vector<const char *> chains = {"OUTPUT"};
        if (clientAt_ != deviceAt_) chains.push_back("INPUT");
        for (const char *chain : chains) {
            std::vector<std::string> rule = {"iptables", "-I",     chain,           "-p",   "udp", "-m",  "statistic",
                                             "--mode",   "random", "--probability", "0.01", "-j",  "DROP"};
            int rc = pair_ ? pair_->ns().Run(clientAt_, rule) : nat_->topo().Run(clientAt_, rule);
            if (rc != 0) return false;
        }
        return true;
    }

    // A client run to its end; its whole output.
    std::string Client(const std::string &name, std::vector<std::string> args, int limitMs)
    {
        std::vector<std::string> argv = {ZT2_CLIENT_PATH, "connect", kUid};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!set_->Start(clientAt_, name, argv, Env())) return "";
        set_->WaitText(name, "BYE ", limitMs);
        return set_->Read(name);
    }
    std::string Read(const std::string &name) { return set_->Read(name); }
    // The device's line for its RDT exchange, once it printed it.
    std::string DeviceRdt()
    {
        set_->WaitText("device", "\nRDT ", 60000);
        const std::vector<std::string> w = cms::test::WordsOfLine(set_->Read("device"), "RDT ");
        return w.size() >= 4 ? w[3] : set_->Read("device");
    }

private:
    // A login the server kept (not dropped) told NAT type 3.
    bool KeptTypeThreeLogin()
    {
        const std::vector<std::string> l = cms::test::Lines(set_->Read("server"));
        for (size_t i = 0; i + 1 < l.size(); ++i)
            if (l[i].find("RECV udp 0x0105") != std::string::npos && l[i].find(" nat=3 ") != std::string::npos &&
                l[i + 1].find(" DROP ") == std::string::npos)
                return true;
        return false;
    }

    std::vector<std::string> Env() const
    {
        return {"ZENTOA_P2P2_MASTER_NAMES=" + server_ + ":10240,", "ZENTOA_P2P2_DETECT_SERVERS=" + server_ + ":80"};
    }

    std::unique_ptr<cms::test::NsProcesses> pair_;
    std::unique_ptr<NatProcesses> nat_;
    ProcessSet *set_ = nullptr;
    cms::test::TempDir dir_;
    std::string server_;
    int serverAt_ = 0, deviceAt_ = 0, clientAt_ = 0;
    bool ok_ = false;
};

struct Times {
    double median = -1, p95 = -1;
    int failed = 0;  // connects that failed or whose session carried no echo
};

// kestrix's connects over the route, from its own benchmark in this run.
Times Kestrix(const char *path, int n)
{
    std::string out;
    cms::test::RunCommand({BENCH_KESTRIX_PATHS, std::to_string(n), path}, 600000, &out);
    Times r;
    bool seen = false;
    for (const std::string &l : cms::test::Lines(out)) {
        if (l.rfind(path, 0) == 0 && l.find("median") != std::string::npos) {
            printf("  kestrix: %s\n", l.c_str());
            r.median = After(l, "median");
            r.p95 = After(l, "p95");
            seen = true;
        }
        // Its failed connects and their errors.
        if ((l.rfind(path, 0) == 0 && l.find("failed") != std::string::npos) || l.rfind("  ERROR", 0) == 0)
            printf("  kestrix: %s\n", l.c_str());
    }
    if (!seen) printf("  kestrix: no figure (%s)\n", out.c_str());
    return r;
}

Times Zentoa(const char *path, Route route, int n)
{
    // The device echoes channel 0 until the client closes, then listens again.
    Stage st(route, {"--listen", std::to_string(n), "--listen-timeout", "120000", "--echo", "20000"});
    if (!st.ok()) {
        printf("  zentoa:  %s set-up failed\n", path);
        return {};
    }
    std::vector<double> ms;
    int modes[3] = {0, 0, 0};
    // All connects in one client process, as kestrix's client times them.
    // A session that carries nothing shows as a failed echo (20 s each at
    // most), hence the wider bound.
    const std::string out = st.Client("c", {"--times", std::to_string(n), "--echo", kEchoBytes}, 900000);
    if (getenv("BENCH_ZT_VERBOSE")) printf("---- client\n%s\n", out.c_str());
    int echoed = 0;
    for (const std::string &l : cms::test::Lines(out)) {
        const std::vector<std::string> c = cms::test::WordsOfLine(l, "CONNECTED ");
        if (c.size() >= 3) ms.push_back(atof(c[2].c_str()));
        const int mode = l.rfind("MODE ", 0) == 0 ? atoi(l.c_str() + 5) : -1;
        if (mode >= 0 && mode < 3) ++modes[mode];
        if (l.rfind(std::string("ECHO ") + kEchoBytes + " OK", 0) == 0) ++echoed;
        if (l.rfind("ERROR ", 0) == 0 || (l.rfind("ECHO ", 0) == 0 && l.find(" OK") == std::string::npos))
            printf("  zentoa:  %s\n", l.c_str());
    }
    if (getenv("BENCH_ZT_VERBOSE"))
        printf("---- device\n%s\n---- server\n%s\n", st.Read("device").c_str(), st.Read("server").c_str());
    Times r{Pct(ms, 0.5), Pct(ms, 0.95), n - echoed};
    printf("  zentoa:  %-10s connects %2zu/%d  median %7.1f ms  p95 %7.1f ms  min %6.1f  max %7.1f  "
           "mode P2P/RLY/LAN %d/%d/%d  echo OK %d\n",
           path, ms.size(), n, r.median, r.p95, Pct(ms, 0), Pct(ms, 1), modes[0], modes[1], modes[2], echoed);
    if (r.failed) printf("  zentoa:  %s failed connects (or sessions without echo): %d\n", path, r.failed);
    return r;
}

// One RDT exchange of `mib` MiB each way; answers MiB/s each way, or -1.
double Rdt(const char *path, Route route, int mib, bool lossy)
{
    const std::string bytes = std::to_string((long long)mib << 20);
    Stage st(route, {"--listen", "1", "--listen-timeout", "120000", "--rdt", bytes});
    if (!st.ok() || (lossy && !st.Lossy())) {
        printf("  RDT %-10s set-up failed\n", path);
        return -1;
    }
    const std::string out = st.Client("c", {"--rdt", bytes}, 300000);
    const std::vector<std::string> w = cms::test::WordsOfLine(out, "RDT ");
    const bool ok = w.size() >= 4 && w[2] == "OK";
    const std::string device = st.DeviceRdt();
    const bool deviceOk = device == "OK";
    const double ms = ok ? atof(w[3].c_str()) : -1;
    const double rate = ok ? (double)mib * 1000.0 / std::max(1.0, ms) : -1;
    printf("  RDT %-10s %s %d MiB each way: client %s, device %s, %.0f ms, %.1f MiB/s each way (mode %.0f)\n", path,
           lossy ? "1 % loss" : "no loss ", mib, ok ? "exact" : "FAILED", deviceOk ? "exact" : "FAILED", ms, rate,
           After(out, "MODE"));
    if (!ok || !deviceOk) printf("%s\n%s\n", out.c_str(), device.c_str());
    fflush(stdout);
    return ok && deviceOk ? rate : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int n = argc > 1 ? atoi(argv[1]) : 20;
    const int mib = argc > 2 ? atoi(argv[2]) : 64;
    // A third argument runs only the connects of that route.
    const char *only = argc > 3 ? argv[3] : nullptr;
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_zentoa_paths: network namespaces unavailable (%s); skipped\n", why.c_str());
        return 0;
    }
    printf("bench_zentoa_paths: %s\n", LoadAndKernel().c_str());
    printf("connect by UID, %d per route, server steps answered at once\n", n);
    struct {
        const char *name;
        Route route;
    } routes[] = {{"LAN", Route::kLan},
                  {"holepunch", Route::kPunch},
                  {"try-port", Route::kTryPort},
                  {"UDP relay", Route::kRelay},
                  {"TCP relay", Route::kTcpRelay}};
    bench::Goals goals("bench_zentoa_paths");
    for (const auto &r : routes) {
        if (only && strcmp(only, r.name) != 0) continue;
        printf("%s\n", r.name);
        const Times k = Kestrix(r.name, n);
        const Times z = Zentoa(r.name, r.route, n);
        // Medians of a few milliseconds are counted in whole ones: 0.1 ms stands for "under 1".
        goals.Ratio(std::string(r.name) + ": connect median / kestrix's", z.median < 0 ? -1 : std::max(0.1, z.median),
                    k.median < 0 ? -1 : std::max(0.1, k.median), bench::AtMost(2.0), "ms");
        goals.Check(std::string(r.name) + ": every session connected and carried its echo",
                    z.median >= 0 && z.failed == 0, std::to_string(z.failed) + " failed of " + std::to_string(n));
    }
    if (only) return goals.Finish();
    printf("RDT, %d MiB each way at once, checked at both ends (%s)\n", mib, LoadAndKernel().c_str());
    // A clean transfer lasts a few seconds and neither end is busy (RDT's
    // window and send list set the pace): single runs move with the host, so
    // the two paths take turns and their medians are compared.
    std::vector<double> lan, punch;
    for (int turn = 0; turn < kRdtTurns; ++turn) {
        lan.push_back(Rdt("LAN pair", Route::kLanPair, mib, false));
        punch.push_back(Rdt("holepunch", Route::kPunch, mib, false));
    }
    goals.Ratio("RDT hole-punched / LAN pair goodput, medians", MedianOf(punch), MedianOf(lan), bench::AtLeast(0.8),
                "MiB/s");
    int exact = 0;
    exact += Rdt("LAN pair", Route::kLanPair, mib, true) > 0;
    exact += Rdt("LAN", Route::kLan, mib, true) > 0;
    exact += Rdt("holepunch", Route::kPunch, mib, true) > 0;
    exact += Rdt("UDP relay", Route::kRelay, mib, true) > 0;
    goals.Check("RDT at 1 % loss: every byte exact at both ends", exact == 4, std::to_string(exact) + " of 4 routes");
    printf("bench_zentoa_paths: done (%s)\n", LoadAndKernel().c_str());
    return goals.Finish();
}
