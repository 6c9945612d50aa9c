// RUX2 services benchmark (run as root; creates and removes its own namespaces).
//
// 1. Relay: a stream A -> B through R's relay engine, next to the same stream
//    routed by R's kernel over the same veths, and to plain UDP datagrams of
//    the stream's wire size (1024 bytes) sent as fast as they go through a
//    one-thread user-space forwarder on R (recvmmsg and sendmmsg of 64, no
//    protocol at all: what one core forwards through the same kernel path,
//    the relay engine's bound); R's engine CPU per GB. The goal is against
//    the forwarder: the kernel forwards a routed packet without a copy out
//    to user space and a send back, which no relay of one socket can match.
// 2. File: a 256 MiB file through the stream's file transfer, next to raw
//    SendBuff of 10 KiB records on the same kind of stream and link. The
//    file's data waits for the offer and its acceptance and then leaves the
//    stream's slow start, where the raw records go from the connect on: the
//    goal is what that start leaves (RESULTS.md).
// 3. Hole punching through two NAT routers: median of 20 attempts, next to the
//    ping round trip from a client to the rendezvous server on the same path.
//
// Relay and file are three rounds each, compared by their medians in the goal
// table. BENCH_RUX2_SERVICES_SECONDS sets the relay transfers' duration (10 s).

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "netns_topology.h"
#include "ruxpeer_output.h"
#include "subprocess.h"

using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;
using rux2test::Topology;

namespace {

using rux2test::Fields;

Fields Parse(const std::string &out, const std::string &tag) { return rux2test::ParseFields(out, tag); }

double Num(const Fields &f, const char *k)
{
    auto it = f.find(k);
    return it == f.end() ? -1 : atof(it->second.c_str());
}

bool WaitText(const std::string &path, const char *text, int ms) { return rux2test::WaitForText(path, text, ms); }

struct Run {
    TempDir dir;
    std::vector<Subprocess *> procs;
    ~Run()
    {
        for (Subprocess *p : procs) {
            if (p != nullptr && p->Running()) p->Kill(15, 3000);
        }
    }
    Subprocess *Start(Topology &net, int i, const std::string &tag, std::vector<std::string> args)
    {
        args.insert(args.begin(), RUXPEER_PATH);
        return StartProgram(net, i, tag, args);
    }
    Subprocess *StartProgram(Topology &net, int i, const std::string &tag, const std::vector<std::string> &argv)
    {
        SpawnOptions o;
        o.argv = argv;
        o.stdout_path = dir.File(tag + ".out");
        o.stderr_path = dir.File(tag + ".err");
        Subprocess *p = net.Group(i).Spawn(0, o);
        procs.push_back(p);
        return p;
    }
    std::string Out(const std::string &tag) { return cms::test::ReadFile(dir.File(tag + ".out")); }
};

void Ratio(const char *what, double x, const char *refName, double ref)
{
    if (ref > 0 && x >= 0) {
        printf("  %-30s %10.2f   %-26s %10.2f   ratio %.2f\n", what, x, refName, ref, x / ref);
    } else {
        printf("  %-30s %10.2f   %-26s %10s\n", what, x, refName, "n/a");
    }
}

// The relay stream against the forwarder's plain datagrams: see RESULTS.md.
const double kRelayGoal = 0.5;
// The file transfer against raw records, bounded by its start: see RESULTS.md.
const double kFileGoal = 0.3;

double Median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// A -- R -- B; R routes between them and runs the relay engine.
void RelayBench(int seconds, bench::Goals &goals)
{
    Topology net(3);
    if (!net.ok() || !net.Link(0, "eth0", "10.91.1.2/24", 1, "ra", "10.91.1.1/24") ||
        !net.Link(2, "eth0", "10.91.2.2/24", 1, "rb", "10.91.2.1/24") ||
        !net.Run(1, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !net.Run(0, {"ip", "route", "add", "10.91.2.0/24", "via", "10.91.1.1"}) ||
        !net.Run(2, {"ip", "route", "add", "10.91.1.0/24", "via", "10.91.2.1"})) {
        fprintf(stderr, "relay topology: %s\n", net.error().c_str());
        goals.Check("relay: topology set up", false, net.error());
        return;
    }
    std::string secs = std::to_string(seconds);
    std::vector<double> routedRuns, relayedRuns, forwardedRuns;
    printf("relay, %d s per transfer, 64 KiB records (MB/s):\n", seconds);
    for (int round = 0; round < 3; ++round) {
        double routed = -1, relayed = -1, cpuPerGB = -1;
        {
            Run r;
            Subprocess *b =
                r.Start(net, 2, "b", {"listen", "--bind", "10.91.2.2:47900", "--no-hash", "--timeout-s", "600"});
            if (!WaitText(r.dir.File("b.out"), "READY", 10000)) {
                fprintf(stderr, "listener: %s %s\n", r.Out("b").c_str(),
                        cms::test::ReadFile(r.dir.File("b.err")).c_str());
                continue;
            }
            Subprocess *a = r.Start(
                net, 0, "a",
                {"connect", "--to", "10.91.2.2:47900", "--duration-s", secs, "--no-hash", "--timeout-s", "300"});
            a->Wait((seconds + 120) * 1000);
            b->Wait(30000);
            routed = Num(Parse(r.Out("b"), "RECEIVED"), "rate");
            if (routed < 0) fprintf(stderr, "routed run failed:\n%s\n%s\n", r.Out("a").c_str(), r.Out("b").c_str());
        }
        {
            Run r;
            Subprocess *relay = r.Start(net, 1, "r", {"serve", "--bind", "0.0.0.0:47901", "--timeout-s", "600"});
            if (!WaitText(r.dir.File("r.out"), "READY", 10000)) continue;
            Subprocess *b = r.Start(net, 2, "b",
                                    {"listen", "--bind", "10.91.2.2:47902", "--relay", "10.91.2.1:47901", "--channel",
                                     "bench-relay", "--no-hash", "--timeout-s", "600"});
            if (!WaitText(r.dir.File("b.out"), "READY", 10000)) continue;
            Subprocess *a = r.Start(net, 0, "a",
                                    {"connect", "--to", "0.0.0.0:0", "--relay", "10.91.1.1:47901", "--channel",
                                     "bench-relay", "--duration-s", secs, "--no-hash", "--timeout-s", "300"});
            a->Wait((seconds + 120) * 1000);
            b->Wait(30000);
            Fields got = Parse(r.Out("b"), "RECEIVED");
            relayed = Num(got, "rate");
            if (relayed < 0)
                fprintf(stderr, "relayed run failed:\n%s\n%s\n%s\n", r.Out("a").c_str(), r.Out("b").c_str(),
                        cms::test::ReadFile(r.dir.File("r.err")).c_str());
            relay->Kill(15, 5000);
            double cpu = Num(Parse(r.Out("r"), "SERVED"), "cpu_s");
            double bytes = Num(got, "bytes");
            if (cpu >= 0 && bytes > 0) cpuPerGB = cpu / (bytes / 1073741824.0);
        }
        double forwarded = -1, forwarderCpuPerGB = -1;
        {
            Run r;
            Subprocess *b = r.StartProgram(net, 2, "b", {NETREF_PATH, "udp-recv", "47903", secs});
            Subprocess *f =
                r.StartProgram(net, 1, "f", {NETREF_PATH, "udp-forward", "47904", "10.91.2.2", "47903", secs});
            if (WaitText(r.dir.File("b.out"), "READY", 10000) && WaitText(r.dir.File("f.out"), "READY", 10000)) {
                Subprocess *a =
                    r.StartProgram(net, 0, "a", {NETREF_PATH, "udp-send", "10.91.1.1", "47904", secs, "1024"});
                a->Wait((seconds + 60) * 1000);
                b->Wait(60000);
                f->Wait(10000);
                Fields got = Parse(r.Out("b"), "RECV"), fw = Parse(r.Out("f"), "FORWARD");
                forwarded = Num(got, "rate");
                if (Num(fw, "cpu_s") >= 0 && Num(fw, "bytes") > 0)
                    forwarderCpuPerGB = Num(fw, "cpu_s") / (Num(fw, "bytes") / 1073741824.0);
            }
            if (forwarded < 0)
                fprintf(stderr, "forwarder run failed:\n%s\n%s\n", r.Out("f").c_str(), r.Out("b").c_str());
        }
        Ratio("through the relay", relayed, "routed by R's kernel", routed);
        Ratio("through the relay", relayed, "UDP through a forwarder", forwarded);
        printf("  %-30s %10.2f s/GB   %-26s %10.2f s/GB\n", "relay engine CPU", cpuPerGB, "forwarder CPU",
               forwarderCpuPerGB);
        routedRuns.push_back(routed);
        relayedRuns.push_back(relayed);
        forwardedRuns.push_back(forwarded);
    }
    printf("  medians: relay %.2f, routed %.2f (ratio %.2f), forwarder %.2f\n", Median(relayedRuns), Median(routedRuns),
           Median(routedRuns) > 0 ? Median(relayedRuns) / Median(routedRuns) : 0.0, Median(forwardedRuns));
    goals.Ratio("relay: median / one-thread UDP forwarder", Median(relayedRuns), Median(forwardedRuns),
                bench::AtLeast(kRelayGoal), "MB/s");
}

void WriteRandom(const std::string &path, uint64_t size)
{
    std::mt19937_64 rng(5);
    std::ofstream f(path, std::ios::binary);
    std::vector<uint64_t> block(8192);
    for (uint64_t done = 0; done < size; done += sizeof(uint64_t) * block.size()) {
        for (auto &v : block) v = rng();
        f.write(reinterpret_cast<char *>(block.data()), static_cast<std::streamsize>(sizeof(uint64_t) * block.size()));
    }
}

void FileBench(bench::Goals &goals)
{
    Topology net(2);
    if (!net.ok() || !net.Link(0, "eth0", "10.92.1.1/24", 1, "eth0", "10.92.1.2/24")) {
        fprintf(stderr, "file topology: %s\n", net.error().c_str());
        goals.Check("file: topology set up", false, net.error());
        return;
    }
    std::vector<double> fileRuns, rawRuns;
    TempDir files;
    const uint64_t size = 256ull << 20;
    std::string src = files.File("big.bin");
    WriteRandom(src, size);
    printf("file of 256 MiB on a veth pair (MB/s):\n");
    for (int round = 0; round < 3; ++round) {
        double file = -1, raw = -1;
        {
            Run r;
            std::string in = r.dir.File("in");
            mkdir(in.c_str(), 0755);
            r.Start(net, 1, "l", {"listen", "--bind", "10.92.1.2:47910", "--save-dir", in, "--timeout-s", "600"});
            // (the listener ends by itself once the file is complete)
            if (!WaitText(r.dir.File("l.out"), "READY", 10000)) continue;
            Subprocess *s =
                r.Start(net, 0, "s", {"connect", "--to", "10.92.1.2:47910", "--file", src, "--timeout-s", "500"});
            s->Wait(600000);
            Fields f = Parse(r.Out("s"), "FILESENT");
            if (Num(f, "ok") == 1) file = Num(f, "rate");
        }
        {
            Run r;
            Subprocess *l =
                r.Start(net, 1, "l", {"listen", "--bind", "10.92.1.2:47911", "--no-hash", "--timeout-s", "600"});
            if (!WaitText(r.dir.File("l.out"), "READY", 10000)) continue;
            Subprocess *s = r.Start(net, 0, "s",
                                    {"connect", "--to", "10.92.1.2:47911", "--bytes", std::to_string(size), "--record",
                                     "10240", "--no-hash", "--timeout-s", "500"});
            s->Wait(600000);
            l->Wait(30000);
            raw = Num(Parse(r.Out("s"), "SENT"), "rate");
        }
        Ratio("file transfer", file, "SendBuff, 10 KiB records", raw);
        fileRuns.push_back(file);
        rawRuns.push_back(raw);
    }
    goals.Ratio("file: median / SendBuff of 10 KiB records", Median(fileRuns), Median(rawRuns),
                bench::AtLeast(kFileGoal), "MB/s");
}

void PunchBench()
{
    Topology net(5);  // 0 P, 1 NAT1, 2 H1, 3 NAT2, 4 H2
    bool ok = net.ok() && net.Link(0, "n1", "10.93.1.1/24", 1, "pub", "10.93.1.2/24") &&
              net.Link(0, "n2", "10.93.2.1/24", 3, "pub", "10.93.2.2/24") &&
              net.Link(1, "lan", "192.168.1.1/24", 2, "eth0", "192.168.1.2/24") &&
              net.Link(3, "lan", "192.168.2.1/24", 4, "eth0", "192.168.2.2/24") &&
              net.Run(0, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
              net.Run(1, {"ip", "route", "add", "default", "via", "10.93.1.1"}) &&
              net.Run(3, {"ip", "route", "add", "default", "via", "10.93.2.1"}) &&
              net.Run(2, {"ip", "route", "add", "default", "via", "192.168.1.1"}) &&
              net.Run(4, {"ip", "route", "add", "default", "via", "192.168.2.1"});
    for (int nat : {1, 3}) {
        ok = ok && net.Run(nat, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
             net.Run(nat, {"iptables", "-A", "INPUT", "-i", "pub", "-p", "udp", "-j", "DROP"}) &&
             net.Run(nat, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "pub", "-j", "MASQUERADE"});
    }
    if (!ok) {
        fprintf(stderr, "nat topology: %s\n", net.error().c_str());
        return;
    }
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        Run r;
        Subprocess *srv = r.Start(
            net, 0, "p", {"serve", "--bind", "10.93.1.1:47920", "--bind2", "10.93.1.1:47921", "--timeout-s", "60"});
        if (!WaitText(r.dir.File("p.out"), "READY", 10000)) continue;
        // Fresh local ports each time, so no NAT mapping of an earlier attempt helps.
        std::string p1 = std::to_string(48000 + 2 * i), p2 = std::to_string(48001 + 2 * i);
        Subprocess *h1 = r.Start(net, 2, "h1",
                                 {"punch", "--bind", "192.168.1.2:" + p1, "--server", "10.93.1.1:47920", "--name",
                                  "cam" + std::to_string(i), "--peer", "viewer", "--timeout-s", "15"});
        Subprocess *h2 = r.Start(net, 4, "h2",
                                 {"punch", "--bind", "192.168.2.2:" + p2, "--server", "10.93.1.1:47920", "--name",
                                  "viewer", "--peer", "cam" + std::to_string(i), "--timeout-s", "15"});
        h1->Wait(30000);
        h2->Wait(30000);
        srv->Kill(15, 3000);
        Fields a = Parse(r.Out("h1"), "P2P"), b = Parse(r.Out("h2"), "P2P");
        if (Num(a, "result") == 0 && Num(b, "result") == 0) times.push_back(std::max(Num(a, "ms"), Num(b, "ms")));
    }
    // Reference on the same path: a RUX2 stream from H1 to an engine at the
    // server's address (its connect time, and the round trip of 64 bytes).
    double connectMs = -1, rttMs = -1;
    {
        Run r;
        Subprocess *l = r.Start(net, 0, "echo", {"listen", "--bind", "10.93.1.1:47930", "--echo", "--timeout-s", "60"});
        if (WaitText(r.dir.File("echo.out"), "READY", 10000)) {
            Subprocess *c = r.Start(net, 2, "ping",
                                    {"connect", "--to", "10.93.1.1:47930", "--pingpong", "50", "--timeout-s", "30"});
            c->Wait(60000);
            Fields f = Parse(r.Out("ping"), "PINGPONG");
            connectMs = Num(f, "connect_ms");
            rttMs = Num(f, "p50_us") / 1000.0;
        }
        l->Kill(15, 3000);
    }
    std::sort(times.begin(), times.end());
    printf("hole punching through two NAT routers, %zu of 20 connected (ms):\n", times.size());
    double median = times.empty() ? -1 : times[times.size() / 2];
    Ratio("punch time, median", median, "RUX2 connect to the server", connectMs);
    Ratio("punch time, median", median, "64-byte round trip (p50)", rttMs);
    if (!times.empty()) printf("  %-30s %10.2f .. %.2f\n", "range", times.front(), times.back());
}

}  // namespace

int main()
{
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        fprintf(stderr, "bench_rux2_services: needs root and network namespaces: %s\n", why.c_str());
        return 1;
    }
    int seconds = getenv("BENCH_RUX2_SERVICES_SECONDS") != nullptr ? atoi(getenv("BENCH_RUX2_SERVICES_SECONDS")) : 10;
    if (seconds < 2) seconds = 2;
    printf("RUX2 services benchmark\n");
    bench::Goals goals("bench_rux2_services");
    RelayBench(seconds, goals);
    FileBench(goals);
    PunchBench();
    return goals.Finish();
}
