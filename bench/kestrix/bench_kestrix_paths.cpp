// Connect time by UID per path across two NATs, and the UDP relay's
// throughput and latency next to the direct (hole-punched) path.
//
//   bench_kestrix_paths [connects per path, default 20] [one path's name]
//   (as root; about 1 min)
//   KX_BENCH_BEFORE=<dir> runs every path also with
//   the kx_client, kx_device and kx_server in <dir> (an earlier build), in
//   the same run, and prints the ratio of the two.
//
// The test bench's cast as separate processes: the scriptable server
// (kx_server) on the "internet" namespace answering every server step at
// once, a device (kx_device --servers) behind NAT B and a client (kx_client)
// behind NAT A, which times each connect (ZOLT_Get_SessionID +
// ZOLT_Connect_ByUID_Parallel, closed before the next one).
//
// Paths: LAN (the client beside the device behind NAT B), hole punch (the
// server never answers a relay request), try-port (NAT B symmetric, no
// relay), UDP relay (datagrams between the NATs dropped), TCP relay
// (ZOLT_TCPRelayOnly_TurnOn). Each reports median and p95 of its connects
// and the path the sessions took.
// Then, in five runs each, 16 MiB through the device's echo and 200 small
// round trips on the hole-punched path (reference) and through the UDP
// relay; the medians are compared. An idle library's cost is
// bench_p2p_idle's.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "nat_topology.h"
#include "wait.h"

using cms::test::NatKind;
using cms::test::NatProcesses;
using cms::test::NatTopology;

namespace {

const char kUid[] = "KXBENCHPATHS00000001";

std::string Master(int i) { return NatTopology::ServerAddr(i) + ":10240"; }

std::vector<std::string> Env()
{
    return {"KESTRIX_MASTER_SERVERS=" + Master(0) + "," + Master(1),
            "KESTRIX_DETECT_SERVERS=" + NatTopology::ServerAddr(0) + ":80",
            "KESTRIX_DIAG_SERVER=" + NatTopology::ServerAddr(0) + ":10999"};
}

struct Setup {
    NatKind b = NatKind::kPortPreserving;
    bool blocked = false;
    std::string script;
};

// The programs a run uses: this build's, or an earlier one's.
struct Tools {
    const char *name;
    std::string client = KX_CLIENT_PATH, device = KX_DEVICE_PATH, server = KX_SERVER_PATH;
};
const Tools *gTools = nullptr;

class Bench : public NatProcesses {
public:
    explicit Bench(const Setup &s) : NatProcesses(NatKind::kPortPreserving, s.b)
    {
        if (!topo().ok()) return;
        if (s.blocked && !topo().BlockBetweenNats(true)) return;
        std::ofstream(dir_.File("script")) << s.script;
        if (!Start(NatTopology::kInternet, "server",
                   {gTools->server, "--udp", Master(0), "--udp", Master(1), "--tcp-port", "21047", "--tcp-port", "8080",
                    "--tcp-port", "80", "--script", dir_.File("script")}) ||
            !WaitText("server", "READY", 10000))
            return;
        if (!Start(NatTopology::kHostB, "dev",
                   {gTools->device, kUid, "--servers", "--serve", "--listen", "1000", "--listen-timeout", "120000",
                    "--max-sessions", "32"},
                   Env()) ||
            !WaitText("dev", "LOGIN 0", 60000))
            return;
        ok_ = true;
    }
    bool ok() const { return ok_; }

    std::string Client(const std::string &name, std::vector<std::string> args, int member = NatTopology::kHostA)
    {
        cms::test::Subprocess *p = Spawn(name, args, member);
        if (!p || !p->Wait(300000)) return "";
        return Read(name);
    }
    cms::test::Subprocess *Spawn(const std::string &name, std::vector<std::string> args,
                                 int member = NatTopology::kHostA)
    {
        args.insert(args.begin(), gTools->client);
        return Start(member, name, args, Env());
    }

private:
    cms::test::TempDir dir_;
    bool ok_ = false;
};

// The words of the line that starts with `key `, or none.
std::vector<std::string> Words(const std::string &out, const std::string &key)
{
    for (const auto &l : cms::test::Lines(out))
        if (l.rfind(key + " ", 0) == 0) {
            std::vector<std::string> w;
            size_t at = key.size() + 1;
            while (at < l.size()) {
                size_t sp = l.find(' ', at);
                if (sp == std::string::npos) sp = l.size();
                w.push_back(l.substr(at, sp - at));
                at = sp + 1;
            }
            return w;
        }
    return {};
}

double Pct(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

const char *gOnly = nullptr;

bool ConnectTimes(const char *path, const Setup &s, std::vector<std::string> extra, int member, int n,
                  double *median = nullptr)
{
    if (gOnly && strcmp(gOnly, path) != 0) return true;
    Bench b(s);
    if (!b.ok()) {
        printf("%-10s %-6s set-up failed\n", path, gTools->name);
        return false;
    }
    std::vector<std::string> args = {"connect", kUid, "--parallel", "--times", std::to_string(n)};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = b.Client("c", args, member);
    std::vector<double> ms;
    int modes[3] = {0, 0, 0}, relays[3] = {0, 0, 0}, failed = 0;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        auto c = Words(out, "CONNECTED " + k);
        if (c.size() < 2) {
            ++failed;
            continue;
        }
        ms.push_back(atof(c[1].c_str()));
        auto m = Words(out, "MODE " + k), r = Words(out, "RELAYTYPE " + k);
        if (!m.empty() && atoi(m[0].c_str()) >= 0 && atoi(m[0].c_str()) < 3) ++modes[atoi(m[0].c_str())];
        if (!r.empty() && atoi(r[0].c_str()) >= 0 && atoi(r[0].c_str()) < 3) ++relays[atoi(r[0].c_str())];
    }
    printf("%-10s %-6s connects %2zu/%d  median %7.1f ms  p95 %7.1f ms  min %6.1f  max %7.1f  "
           "mode P2P/RLY/LAN %d/%d/%d  relay none/UDP/TCP %d/%d/%d\n",
           path, gTools->name, ms.size(), n, Pct(ms, 0.5), Pct(ms, 0.95), Pct(ms, 0), Pct(ms, 1), modes[0], modes[1],
           modes[2], relays[0], relays[1], relays[2]);
    if (median) *median = Pct(ms, 0.5);
    if (failed) {
        printf("%-10s failed connects: %d\n", path, failed);
        for (const auto &l : cms::test::Lines(out))
            if (l.rfind("ERROR", 0) == 0) printf("  %s\n", l.c_str());
        // KX_BENCH_LOGS=dir keeps the logs of a path with failures.
        if (const char *keep = getenv("KX_BENCH_LOGS"))
            (void)!system(("mkdir -p " + std::string(keep) + " && cp " + b.Dir("c") + "/log_kestrix.txt " +
                           b.Out("server") + " " + b.Out("c") + " " + keep)
                              .c_str());
    }
    fflush(stdout);
    return failed == 0;
}

// 16 MiB echoed and 200 small round trips on one session of the path, in
// `runs` client processes; answers the medians over the runs.
void Transfer(const char *path, const Setup &s, int runs, double *mbps, double *p50)
{
    *mbps = *p50 = -1;
    if (gOnly && strcmp(gOnly, "transfer") != 0) return;
    Bench b(s);
    if (!b.ok()) return;
    std::vector<double> rates, rts;
    for (int i = 0; i < runs; ++i) {
        const std::string name = "t" + std::to_string(i);
        const std::string out = b.Client(name, {"connect", kUid, "--parallel", "--ping", "200", "--echo", "16777216"});
        auto e = Words(out, "ECHO"), p = Words(out, "PING_US"), m = Words(out, "MODE");
        if (e.size() >= 3 && e[1] == "OK") rates.push_back(16.0 * 1000.0 / std::max(1.0, atof(e[2].c_str())));
        if (p.size() >= 2) rts.push_back(atof(p[0].c_str()));
        printf("%-10s run %d mode %s  echo 16 MiB %s ms  round trip median %s us, p95 %s us\n", path, i,
               m.empty() ? "?" : m[0].c_str(), e.size() >= 3 ? e[2].c_str() : "-", p.size() >= 2 ? p[0].c_str() : "-",
               p.size() >= 2 ? p[1].c_str() : "-");
    }
    *mbps = Pct(rates, 0.5);
    *p50 = Pct(rts, 0.5);
    printf("%-10s median of %d: %.1f MiB/s, round trip %.0f us\n", path, runs, *mbps, *p50);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int n = argc > 1 ? atoi(argv[1]) : 20;
    if (argc > 2) gOnly = argv[2];
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_kestrix_paths: network namespaces unavailable (%s); skipped\n", why.c_str());
        return 0;
    }
    Setup punch{NatKind::kPortPreserving, false, "0x0205 drop\n"};
    Setup tryport{NatKind::kSymmetricSmall, false, "0x0205 drop\n"};
    Setup relay{NatKind::kPortPreserving, true, ""};
    Setup plain{NatKind::kPortPreserving, false, ""};
    bench::Goals goals("bench_kestrix_paths");
    Tools now{"now"};
    std::vector<const Tools *> tools = {&now};
    Tools before{"before"};
    if (const char *dir = getenv("KX_BENCH_BEFORE")) {
        before.client = std::string(dir) + "/kx_client";
        before.device = std::string(dir) + "/kx_device";
        before.server = std::string(dir) + "/kx_server";
        tools.insert(tools.begin(), &before);
    }
    printf("connect by UID, %d per path, server steps answered at once\n", n);
    struct PathRun {
        const char *name;
        Setup setup;
        std::vector<std::string> extra;
        int member;
        double goalMs;  // the median's bound; 0: the LAN reference
    } paths[] = {{"LAN", plain, {}, NatTopology::kHostB, 0},
                 {"holepunch", punch, {}, NatTopology::kHostA, 1500},
                 {"try-port", tryport, {}, NatTopology::kHostA, 1500},
                 {"UDP relay", relay, {}, NatTopology::kHostA, 3000},
                 {"TCP relay", plain, {"--tcp-relay"}, NatTopology::kHostA, 3000}};
    double lanMs = -1;
    for (const PathRun &p : paths) {
        if (gOnly && strcmp(gOnly, p.name) != 0) continue;
        double median[2] = {-1, -1};
        bool all = true;
        for (size_t i = 0; i < tools.size(); ++i) {
            gTools = tools[i];
            all &= ConnectTimes(p.name, p.setup, p.extra, p.member, n, &median[i]);
        }
        const double now = median[tools.size() - 1];
        if (p.goalMs == 0) lanMs = now;
        char lan[48] = "-";
        if (lanMs >= 0) snprintf(lan, sizeof lan, "LAN %.1f ms", lanMs);
        if (p.goalMs > 0)
            goals.Value(std::string(p.name) + ": connect median", now, bench::AtMost(p.goalMs), "ms", lan);
        goals.Check(std::string(p.name) + ": every connect made", all, all ? "all" : "some failed");
        if (tools.size() == 2 && median[0] > 0 && median[1] > 0)
            printf("%-10s now / before: median %.2fx\n", p.name, median[1] / median[0]);
    }
    gTools = &now;
    double direct_mbps, direct_rt, relay_mbps, relay_rt;
    Transfer("direct", punch, 5, &direct_mbps, &direct_rt);
    Transfer("UDP relay", relay, 5, &relay_mbps, &relay_rt);
    if (direct_mbps > 0 && relay_mbps > 0)
        printf("UDP relay / direct: throughput %.2fx, round trip median %.2fx\n", relay_mbps / direct_mbps,
               relay_rt / direct_rt);
    return goals.Finish();
}
