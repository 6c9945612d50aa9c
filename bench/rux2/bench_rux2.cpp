// RUX2 stream benchmark (run as root; creates and removes its own namespaces).
//
// 1. Through the packet mover at 1 % loss each way and 50 ms round trip:
//    BENCH_RUX2_MOVER_RUNS (10) transfers of one stream of 64 KiB records and
//    their spread, next to TCP with the kernel's default congestion control
//    and with each of cubic and bbr (named as the kernel reports them for the
//    socket), and UDT; then BENCH_RUX2_PAUSED_RUNS (3) transfers whose sender
//    the benchmark stops for 80 ms twice a second (SIGSTOP, SIGCONT), next to
//    the unpaused median.
// 2. On a clean veth pair, next to plain UDP sent with sendmmsg in datagrams
//    of RUX2's packet size (what the link and kernel carry), UDT and TCP.
// 3. 64-byte ping-pong round trips next to TCP with TCP_NODELAY.
// 4. CPU per GB (sender and receiver together) and time to the first MiB.
//
// Each figure is printed next to its reference from the same run. The
// duration of each transfer is BENCH_RUX2_SECONDS (10 by default).
//
// bench_rux2 --gen1: the first-generation back end (ruxpeer --gen 1): the
// mover runs, their spread and the paused runs as above, then the clean veth
// next to RUX2.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

typedef std::map<std::string, std::string> Fields;

Fields Parse(const std::string &out, const std::string &tag)
{
    Fields f;
    size_t at = out.find(tag + " ");
    if (at == std::string::npos) return f;
    size_t end = out.find('\n', at);
    std::istringstream line(
        out.substr(at + tag.size() + 1, end == std::string::npos ? std::string::npos : end - at - tag.size() - 1));
    std::string kv;
    while (line >> kv) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

double Num(const Fields &f, const char *k)
{
    auto it = f.find(k);
    return it == f.end() ? -1 : atof(it->second.c_str());
}

bool WaitText(const std::string &path, const char *text, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (cms::test::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Server in (gs, si), client in (gc, ci); answers both outputs. With pause,
// the client is stopped for 80 ms twice a second while it runs.
std::pair<std::string, std::string> RunPair(NetnsGroup &gs, int si, std::vector<std::string> server, NetnsGroup &gc,
                                            int ci, std::vector<std::string> client, int maxSeconds, bool pause = false)
{
    TempDir dir;
    SpawnOptions so;
    so.argv = server;
    so.stdout_path = dir.File("s.out");
    so.stderr_path = dir.File("s.err");
    Subprocess *s = gs.Spawn(si, so);
    if (s == nullptr || !WaitText(dir.File("s.out"), "READY", 10000)) return {"", ""};
    SpawnOptions co;
    co.argv = client;
    co.stdout_path = dir.File("c.out");
    co.stderr_path = dir.File("c.err");
    Subprocess *c = gc.Spawn(ci, co);
    if (c != nullptr && pause) {
        // The child is not reaped while Wait says it runs, so its pid stays ours.
        for (int i = 0; i < maxSeconds * 2 && !c->Wait(420); ++i) {
            kill(c->pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            kill(c->pid(), SIGCONT);
        }
    }
    if (c != nullptr) c->Wait(maxSeconds * 1000);
    if (s->Running()) s->Wait(40000);
    if (s->Running()) s->Kill(15, 2000);
    return {cms::test::ReadFile(dir.File("s.out")), cms::test::ReadFile(dir.File("c.out"))};
}

class Mover {
public:
    explicit Mover(const std::string &link)
    {
        octet_ = static_cast<int>((static_cast<unsigned>(getpid()) * 17u) % 250u) + 1;
        SpawnOptions o;
        o.argv = {NETMOVER_PATH, "--ns-a", a_.Name(0), "--ns-b", b_.Name(0), "--addr-a",     A() + "/24", "--addr-b",
                  B() + "/24",   "--link", link,       "--seed", "11",       "--duration-s", "3000"};
        o.stdout_path = dir_.File("m.out");
        o.stderr_path = dir_.File("m.err");
        ok_ = a_.ok() && b_.ok() && proc_.Start(o) && WaitText(dir_.File("m.out"), "READY", 10000);
    }
    ~Mover() { proc_.Kill(15, 3000); }
    bool ok() const { return ok_; }
    std::string A() const { return "10.205." + std::to_string(octet_) + ".1"; }
    std::string B() const { return "10.205." + std::to_string(octet_) + ".2"; }
    NetnsGroup a_{1}, b_{1};

private:
    TempDir dir_;
    Subprocess proc_;
    int octet_ = 1;
    bool ok_ = false;
};

struct Figures {
    double rux = -1, tcp = -1, udt = -1, udp = -1;
    std::string tcpCc;
    double ruxCpuPerGB = -1, tcpCpuPerGB = -1, udtCpuPerGB = -1;
    double ruxFirstMiB = -1, tcpFirstMiB = -1;
};

double CpuPerGB(const Fields &a, const Fields &b, double bytes)
{
    if (bytes <= 0) return -1;
    return (Num(a, "cpu_s") + Num(b, "cpu_s")) / (bytes / 1073741824.0);
}

void Ratio(const char *what, double x, const char *refName, double ref)
{
    if (ref > 0 && x >= 0) {
        printf("  %-36s %10.2f   %-30s %10.2f   ratio %.2f\n", what, x, refName, ref, x / ref);
    } else {
        printf("  %-36s %10.2f   %-30s %10s\n", what, x, refName, "n/a");
    }
}

// One stream of 64 KiB records for `seconds`; the receiver's rate in MB/s.
double RuxRate(NetnsGroup &gs, int si, const std::string &addr, NetnsGroup &gc, int ci, int seconds, const char *gen,
               bool pause = false)
{
    std::string secs = std::to_string(seconds);
    auto rux = RunPair(
        gs, si, {RUXPEER_PATH, "listen", "--bind", addr + ":47220", "--timeout-s", "900", "--no-hash", "--gen", gen},
        gc, ci,
        {RUXPEER_PATH, "connect", "--to", addr + ":47220", "--duration-s", secs, "--record", "65536", "--no-hash",
         "--timeout-s", "600", "--gen", gen},
        seconds + 120, pause);
    Fields rr = Parse(rux.first, "RECEIVED");
    if (rr.empty()) fprintf(stderr, "gen %s run failed:\n%s\n%s\n", gen, rux.first.c_str(), rux.second.c_str());
    return Num(rr, "rate");
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

struct TcpRun {
    double rate = -1;
    std::string cc;  // as the kernel named it for the sender's socket
};

// cc empty: the kernel's default congestion control.
TcpRun TcpRate(NetnsGroup &gs, int si, const std::string &addr, NetnsGroup &gc, int ci, int seconds,
               const std::string &cc = "")
{
    std::vector<std::string> send = {NETREF_PATH, "tcp-send", addr, "47221", std::to_string(seconds)};
    if (!cc.empty()) send.push_back(cc);
    auto tcp = RunPair(gs, si, {NETREF_PATH, "tcp-recv", "47221"}, gc, ci, send, seconds + 60);
    TcpRun r;
    r.rate = Num(Parse(tcp.first, "RECV"), "rate");
    Fields f = Parse(tcp.second, "SEND");
    r.cc = f.count("cc") != 0 ? f["cc"] : "?";
    return r;
}

std::string Label(const char *what, const std::string &name) { return std::string(what) + " (" + name + ")"; }

// The stream of generation gen through the mover: `runs` transfers, their
// spread against TCP's median, TCP with the default, cubic and bbr, and
// `paused` transfers whose sender is stopped 80 ms twice a second.
int MoverSection(const char *gen, const char *name, int seconds, int runs, int paused)
{
    Mover m("delay=25,loss=0.01,queue=20000");
    if (!m.ok()) {
        fprintf(stderr, "bench_rux2: the packet mover did not start\n");
        return 1;
    }
    std::vector<double> r;
    for (int i = 0; i < runs; ++i) r.push_back(RuxRate(m.b_, 0, m.B(), m.a_, 0, seconds, gen));
    std::vector<TcpRun> tcp;
    for (const char *cc : {"", "cubic", "bbr"}) {
        for (int i = 0; i < 3; ++i) tcp.push_back(TcpRate(m.b_, 0, m.B(), m.a_, 0, seconds, cc));
    }
    std::vector<double> p;
    for (int i = 0; i < paused; ++i) p.push_back(RuxRate(m.b_, 0, m.B(), m.a_, 0, seconds, gen, true));
    double udt = -1;
    if (HAVE_UDT_REF && std::string(gen) == "2") {
        auto u = RunPair(m.b_, 0, {NETREF_PATH, "udt-recv", "47202"}, m.a_, 0,
                         {NETREF_PATH, "udt-send", m.B(), "47202", std::to_string(seconds)}, seconds + 60);
        udt = Num(Parse(u.first, "RECV"), "rate");
    }
    printf("mover, 1%% loss each way, 50 ms round trip (MB/s):\n  %s runs:", name);
    for (double x : r) printf(" %.2f", x);
    printf("\n");
    std::vector<double> tcpDefault;
    for (size_t i = 0; i < 3 && i < tcp.size(); ++i) tcpDefault.push_back(tcp[i].rate);
    double tcpMedian = Median(tcpDefault);
    std::string defaultCc = tcp.empty() ? "?" : tcp[0].cc;
    for (size_t k = 0; k < tcp.size(); k += 3) {
        std::vector<double> v;
        for (size_t i = k; i < k + 3 && i < tcp.size(); ++i) v.push_back(tcp[i].rate);
        printf("  TCP %s%s runs:", tcp[k].cc.c_str(), k == 0 ? " (the kernel's default)" : "");
        for (double x : v) printf(" %.2f", x);
        printf(" median %.2f\n", Median(v));
    }
    double lo = r.empty() ? -1 : *std::min_element(r.begin(), r.end());
    double hi = r.empty() ? -1 : *std::max_element(r.begin(), r.end());
    printf("  %s spread of %zu: min %.2f median %.2f max %.2f\n", name, r.size(), lo, Median(r), hi);
    Ratio(Label(name, "median").c_str(), Median(r), Label("TCP", defaultCc + " median").c_str(), tcpMedian);
    Ratio(Label(name, "slowest").c_str(), lo, Label("TCP", defaultCc + " median").c_str(), tcpMedian);
    if (udt >= 0) Ratio(Label(name, "median").c_str(), Median(r), "UDT", udt);
    if (!p.empty()) {
        printf("  %s, sender stopped 80 ms twice a second, runs:", name);
        for (double x : p) printf(" %.2f", x);
        printf("\n");
        Ratio(Label(name, "paused median").c_str(), Median(p), Label(name, "unpaused median").c_str(), Median(r));
        Ratio(Label(name, "paused slowest").c_str(), *std::min_element(p.begin(), p.end()),
              Label(name, "unpaused median").c_str(), Median(r));
    }
    return 0;
}

int FirstGeneration(int seconds, int runs, int paused)
{
    printf("first-generation RUX stream benchmark, %d s per transfer, 64 KiB records\n", seconds);
    if (MoverSection("1", "first generation", seconds, runs, paused) != 0) return 1;
    NetnsGroup g(2);
    if (!g.ok()) {
        fprintf(stderr, "bench_rux2: %s\n", g.error().c_str());
        return 1;
    }
    double g1 = RuxRate(g, 1, g.Addr(1), g, 0, seconds, "1");
    double g2 = RuxRate(g, 1, g.Addr(1), g, 0, seconds, "2");
    printf("clean veth (MB/s):\n");
    Ratio("first generation", g1, "RUX2", g2);
    return 0;
}

// RUX2 on a clean link with its references: TCP, UDT and plain UDP.
Figures Transfers(NetnsGroup &gs, int si, const std::string &addr, NetnsGroup &gc, int ci, int seconds)
{
    Figures f;
    std::string secs = std::to_string(seconds);
    auto rux =
        RunPair(gs, si, {RUXPEER_PATH, "listen", "--bind", addr + ":47200", "--timeout-s", "900", "--no-hash"}, gc, ci,
                {RUXPEER_PATH, "connect", "--to", addr + ":47200", "--duration-s", secs, "--record", "65536",
                 "--no-hash", "--timeout-s", "600"},
                seconds + 120);
    Fields rr = Parse(rux.first, "RECEIVED"), rs = Parse(rux.second, "SENT");
    f.rux = Num(rr, "rate");
    f.ruxCpuPerGB = CpuPerGB(rr, rs, Num(rr, "bytes"));
    f.ruxFirstMiB = Num(rr, "first_mib_ms") + Num(rs, "connect_ms");
    if (rr.empty()) fprintf(stderr, "rux2 run failed:\n%s\n%s\n", rux.first.c_str(), rux.second.c_str());

    auto tcp = RunPair(gs, si, {NETREF_PATH, "tcp-recv", "47201"}, gc, ci,
                       {NETREF_PATH, "tcp-send", addr, "47201", secs}, seconds + 60);
    Fields tr = Parse(tcp.first, "RECV"), ts = Parse(tcp.second, "SEND");
    f.tcp = Num(tr, "rate");
    f.tcpCc = ts.count("cc") != 0 ? ts["cc"] : "?";
    f.tcpCpuPerGB = CpuPerGB(tr, ts, Num(tr, "bytes"));

    if (HAVE_UDT_REF) {
        auto udt = RunPair(gs, si, {NETREF_PATH, "udt-recv", "47202"}, gc, ci,
                           {NETREF_PATH, "udt-send", addr, "47202", secs}, seconds + 60);
        Fields ur = Parse(udt.first, "RECV"), us = Parse(udt.second, "SEND");
        f.udt = Num(ur, "rate");
        f.udtCpuPerGB = CpuPerGB(ur, us, Num(ur, "bytes"));
    }
    int us = seconds < 10 ? seconds : 10;
    auto u = RunPair(gs, si, {NETREF_PATH, "udp-recv", "47203", std::to_string(us)}, gc, ci,
                     {NETREF_PATH, "udp-send", addr, "47203", std::to_string(us), "1024"}, us + 60);
    f.udp = Num(Parse(u.first, "RECV"), "rate");
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        fprintf(stderr, "bench_rux2: needs root and network namespaces: %s\n", why.c_str());
        return 1;
    }
    auto env = [](const char *name, int def, int lo) {
        int v = getenv(name) != nullptr ? atoi(getenv(name)) : def;
        return v < lo ? lo : v;
    };
    int seconds = env("BENCH_RUX2_SECONDS", 10, 2);
    int runs = env("BENCH_RUX2_MOVER_RUNS", 10, 1);
    int paused = env("BENCH_RUX2_PAUSED_RUNS", 3, 0);
    if (argc > 1 && std::string(argv[1]) == "--gen1") return FirstGeneration(seconds, runs, paused);
    printf("RUX2 stream benchmark, %d s per transfer, 64 KiB records\n", seconds);
    // A mover queue deep enough that neither protocol is cut by the mover itself.
    if (MoverSection("2", "RUX2", seconds, runs, paused) != 0) return 1;
    NetnsGroup g(2);
    if (!g.ok()) {
        fprintf(stderr, "bench_rux2: %s\n", g.error().c_str());
        return 1;
    }
    Figures f = Transfers(g, 1, g.Addr(1), g, 0, seconds);
    printf("clean veth (MB/s):\n");
    Ratio("RUX2", f.rux, "UDP sendmmsg 1024 B", f.udp);
    Ratio("RUX2", f.rux, "UDT", f.udt);
    Ratio("RUX2", f.rux, Label("TCP", f.tcpCc).c_str(), f.tcp);
    printf("CPU seconds per GB, sender and receiver (clean veth):\n");
    Ratio("RUX2", f.ruxCpuPerGB, "TCP", f.tcpCpuPerGB);
    Ratio("RUX2", f.ruxCpuPerGB, "UDT", f.udtCpuPerGB);
    printf("time to the first MiB, connect included (ms):\n");
    printf("  %-34s %10.1f\n", "RUX2", f.ruxFirstMiB);

    auto rp = RunPair(g, 1, {RUXPEER_PATH, "listen", "--bind", g.Addr(1) + ":47210", "--echo", "--timeout-s", "120"}, g,
                      0, {RUXPEER_PATH, "connect", "--to", g.Addr(1) + ":47210", "--pingpong", "2000"}, 120);
    auto tp = RunPair(g, 1, {NETREF_PATH, "tcp-echo", "47211"}, g, 0,
                      {NETREF_PATH, "tcp-ping", g.Addr(1), "47211", "2000"}, 120);
    Fields r = Parse(rp.second, "PINGPONG"), t = Parse(tp.second, "PING");
    printf("64-byte ping-pong round trip (us):\n");
    Ratio("RUX2 p50", Num(r, "p50_us"), "TCP_NODELAY p50", Num(t, "p50_us"));
    Ratio("RUX2 p99", Num(r, "p99_us"), "TCP_NODELAY p99", Num(t, "p99_us"));
    return 0;
}
