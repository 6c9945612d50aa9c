// RUX stream benchmark (run as root; creates and removes its own namespaces).
//
//   bench_rux2 [--gen1] [--seconds S] [--runs N] [--paused P] [--tcp-runs T]
//              [--veth-runs V]
//
// Without --gen1 it measures RUX2 (ruxpeer --gen 2), with it the first
// generation (ruxpeer --gen 1); both the same way:
//
// 1. Through the packet mover at 1 % loss each way and 50 ms round trip:
//    N transfers of one stream of 64 KiB records and their spread (min,
//    median, max, each run) next to the medians of T TCP transfers with bbr
//    and T with cubic at the default socket buffers (the kernel's
//    autotuning, the send buffer's bounded by tcp_wmem), T with bbr at
//    buffers sized to the path (kPathBufferBytes on both ends), each named
//    as the kernel reports it for the sending socket (one the kernel refuses
//    is said so, and tcp_bbr is loaded first where the kernel has it as a
//    module), and of T UDT transfers (a failed one is said so, with UDT's
//    reason); then P transfers whose sender process the benchmark stops for
//    80 ms twice a second (SIGSTOP, SIGCONT), next to the unpaused median.
//    The mover's targets are against TCP bbr at the default buffers, the
//    stronger of the two at those buffers on this lossy link; without bbr
//    they are not measured, and so missed. The path-sized TCP is printed
//    with RUX's ratio to it, as what TCP does on this link at its best.
// 2. On a clean veth pair: throughput next to UDT (V turns of each, taking
//    turns, compared by their medians of rate and CPU), TCP and plain UDP in
//    datagrams of the stream's packet size (1024 bytes with the header),
//    sent 64 to a sendmmsg call, and with UDP segmentation offload (what
//    the link and kernel carry); CPU seconds per GB of both ends next to
//    UDT's and TCP's; time to the first MiB; 64-byte ping-pong round trips
//    next to TCP with TCP_NODELAY (each ping leaves from the read callback
//    of the pong before it, as each echo does; TCP's from a blocking read).
//    With --gen1, RUX2's throughput as well.
// 3. The goal table (bench_goals.h); the exit status is non-zero when a
//    goal is missed.
//
// S (seconds per transfer, default 10), N (10), P (3), T (3) and V (3)
// default to BENCH_RUX2_SECONDS, BENCH_RUX2_MOVER_RUNS, BENCH_RUX2_PAUSED_RUNS,
// BENCH_RUX2_TCP_RUNS and BENCH_RUX2_VETH_RUNS where set. With the defaults a
// whole run takes about six and a half minutes.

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

#include "bench_goals.h"
#include "netns.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

typedef std::map<std::string, std::string> Fields;

// The mover's link: one-way delay, so a 50 ms round trip, and no rate limit.
constexpr int kMoverDelayMs = 25;
// The path-sized TCP's send and receive buffers, asked on both ends. With no
// rate limit the path's rate is what the mover's one thread carries: about
// 80 MiB/s on a busy host and up to 140 on a quiet one, bandwidth-delay
// products of 4 to 7 MiB at 50 ms (the default send buffer's ceiling is
// 4 MiB). A sender needs several products: bbr keeps up to two in flight, at
// 1 % loss the bytes past a lost segment stay buffered until its resend is
// acknowledged a round trip later, and the kernel counts its per-segment
// overhead against the buffer. 32 MiB is 4.6 to 8 products; in sweeps on this
// link the rate grew with the buffer up to 32 MiB (16 MiB on the busy host)
// and no further at 64 or 128 MiB (RESULTS.md).
constexpr int kPathBufferBytes = 32 << 20;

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

std::string Text(const Fields &f, const char *k)
{
    auto it = f.find(k);
    return it == f.end() ? "?" : it->second;
}

bool WaitText(const std::string &path, const char *text, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (cms::test::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string LoadAverage()
{
    std::string s = cms::test::ReadFile("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Server in (gs, si), client in (gc, ci); answers both outputs. With pause,
// the client (the sender) is stopped for 80 ms twice a second while it runs.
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
    if (c != nullptr && c->Running()) c->Kill(15, 2000);
    // A receiver whose sender failed waits for no one.
    if (s->Running()) s->Wait(c != nullptr && c->ExitCode() == 0 ? 40000 : 2000);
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

// Where a transfer runs: receiver at (gs, si) on addr, sender at (gc, ci).
struct Link {
    NetnsGroup &gs;
    int si;
    std::string addr;
    NetnsGroup &gc;
    int ci;
    int seconds;
};

double CpuPerGB(const Fields &a, const Fields &b, double bytes)
{
    if (bytes <= 0 || Num(a, "cpu_s") < 0 || Num(b, "cpu_s") < 0) return -1;
    return (Num(a, "cpu_s") + Num(b, "cpu_s")) / (bytes / 1073741824.0);
}

void Ratio(const std::string &what, double x, const std::string &refName, double ref)
{
    if (ref > 0 && x >= 0) {
        printf("  %-40s %10.2f   %-36s %10.2f   ratio %.2f\n", what.c_str(), x, refName.c_str(), ref, x / ref);
    } else {
        printf("  %-40s %10.2f   %-36s %10s\n", what.c_str(), x, refName.c_str(), "n/a");
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double Min(const std::vector<double> &v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

void Runs(const std::string &what, const std::vector<double> &v)
{
    printf("  %s runs:", what.c_str());
    for (double x : v) printf(" %.2f", x);
    printf("\n");
}

struct Transfer {
    double rate = -1;  // MB/s at the receiver
    double cpuPerGB = -1;
    double firstMiBMs = -1;
};

// One stream of 64 KiB records of generation gen for link.seconds.
Transfer Rux(const Link &l, const char *gen, int port, bool pause = false)
{
    std::string secs = std::to_string(l.seconds), to = l.addr + ":" + std::to_string(port);
    auto rux = RunPair(
        l.gs, l.si, {RUXPEER_PATH, "listen", "--bind", to, "--timeout-s", "900", "--no-hash", "--gen", gen}, l.gc, l.ci,
        {RUXPEER_PATH, "connect", "--to", to, "--duration-s", secs, "--record", "65536", "--no-hash", "--timeout-s",
         "600", "--gen", gen},
        l.seconds + 120, pause);
    Fields rr = Parse(rux.first, "RECEIVED"), rs = Parse(rux.second, "SENT");
    if (rr.empty()) fprintf(stderr, "gen %s run failed:\n%s\n%s\n", gen, rux.first.c_str(), rux.second.c_str());
    Transfer t;
    t.rate = Num(rr, "rate");
    t.cpuPerGB = CpuPerGB(rr, rs, Num(rr, "bytes"));
    if (Num(rr, "first_mib_ms") >= 0 && Num(rs, "connect_ms") >= 0)
        t.firstMiBMs = Num(rr, "first_mib_ms") + Num(rs, "connect_ms");
    return t;
}

struct TcpRun {
    Transfer t;
    std::string asked;      // empty: the default
    std::string cc;         // as the kernel named it for the sending socket
    std::string defaultCc;  // the sender's namespace default
    std::string refused;    // why the kernel would not use the asked one
    // Each end's buffer at the end as the kernel reports it, and the
    // namespace's limits ("min,default,max").
    double sndbuf = -1, rcvbuf = -1;
    std::string wmem, rmem;
};

// cc empty: the namespace's default congestion control. buffers (bytes,
// with cc only) asked on both ends; 0: the kernel's autotuning.
TcpRun Tcp(const Link &l, const std::string &cc = "", int buffers = 0)
{
    std::vector<std::string> recv = {NETREF_PATH, "tcp-recv", "47221"};
    std::vector<std::string> send = {NETREF_PATH, "tcp-send", l.addr, "47221", std::to_string(l.seconds)};
    if (!cc.empty()) send.push_back(cc);
    if (!cc.empty() && buffers > 0) {
        recv.push_back(std::to_string(buffers));
        send.push_back(std::to_string(buffers));
    }
    auto tcp = RunPair(l.gs, l.si, recv, l.gc, l.ci, send, l.seconds + 60);
    TcpRun r;
    r.asked = cc;
    Fields tr = Parse(tcp.first, "RECV"), ts = Parse(tcp.second, "SEND"), no = Parse(tcp.second, "NOCC");
    if (!no.empty()) {
        r.refused = Text(no, "error") + "; the kernel offers " + Text(no, "available");
        return r;
    }
    Fields tb = Parse(tcp.first, "TCPBUF");
    r.t.rate = Num(tr, "rate");
    r.t.cpuPerGB = CpuPerGB(tr, ts, Num(tr, "bytes"));
    r.cc = Text(ts, "cc");
    r.defaultCc = Text(ts, "default_cc");
    r.sndbuf = Num(ts, "sndbuf");
    r.rcvbuf = Num(tb, "rcvbuf");
    r.wmem = Text(ts, "tcp_wmem");
    r.rmem = Text(tb, "tcp_rmem");
    return r;
}

double MiB(double bytes) { return bytes < 0 ? -1 : bytes / 1048576.0; }

// The last of a "min,default,max" limit, in MiB.
double MaxMiB(const std::string &limits)
{
    size_t comma = limits.rfind(',');
    return comma == std::string::npos ? -1 : MiB(atof(limits.c_str() + comma + 1));
}

Transfer Udt(const Link &l)
{
    Transfer t;
    if (!HAVE_UDT_REF) return t;
    auto u = RunPair(l.gs, l.si, {NETREF_PATH, "udt-recv", "47202"}, l.gc, l.ci,
                     {NETREF_PATH, "udt-send", l.addr, "47202", std::to_string(l.seconds)}, l.seconds + 60);
    Fields ur = Parse(u.first, "RECV"), us = Parse(u.second, "SEND");
    t.rate = Num(ur, "rate");
    t.cpuPerGB = CpuPerGB(ur, us, Num(ur, "bytes"));
    if (t.rate <= 0) {
        Fields fr = Parse(u.first, "UDTFAIL"), fs = Parse(u.second, "UDTFAIL");
        printf("  UDT transfer gave no figure: receiver %s%s, sender %s%s\n",
               u.first.empty() ? "did not start"
               : fr.empty()    ? "no failure named"
                               : Text(fr, "step").c_str(),
               fr.empty() ? "" : (" (" + Text(fr, "error") + ")").c_str(),
               u.second.empty() ? "gave no output"
               : fs.empty()     ? "no failure named"
                                : Text(fs, "step").c_str(),
               fs.empty() ? "" : (" (" + Text(fs, "error") + ")").c_str());
        t.rate = -1;
    }
    return t;
}

// Loads tcp_bbr when the kernel does not offer bbr yet; answers whether it
// is offered now, and why not in *why.
bool OfferBbr(std::string *why)
{
    const char *path = "/proc/sys/net/ipv4/tcp_available_congestion_control";
    auto offered = [&] { return (" " + cms::test::ReadFile(path) + " ").find(" bbr") != std::string::npos; };
    if (offered()) return true;
    int rc = system("modprobe tcp_bbr >/dev/null 2>&1");
    if (offered()) {
        printf("TCP bbr: module tcp_bbr loaded for the reference\n");
        return true;
    }
    std::string available = cms::test::ReadFile(path);
    available = available.substr(0, available.find('\n'));
    *why = "modprobe tcp_bbr " + std::string(rc == 0 ? "ran" : "failed") + "; the kernel offers " + available;
    return false;
}

// Plain UDP in datagrams of the stream's wire size, received by recvmmsg.
double Udp(const Link &l, bool gso)
{
    std::string secs = std::to_string(std::min(l.seconds, 5));
    std::vector<std::string> send = {NETREF_PATH, "udp-send", l.addr, "47203", secs, "1024"};
    if (gso) send.push_back("gso");
    auto u = RunPair(l.gs, l.si, {NETREF_PATH, "udp-recv", "47203", secs}, l.gc, l.ci, send, l.seconds + 60);
    return Num(Parse(u.first, "RECV"), "rate");
}

struct Options {
    int seconds = 10, runs = 10, paused = 3, tcpRuns = 3, vethRuns = 3;
};

// A TCP reference of the mover section: its congestion control, its buffers
// (0: the kernel's autotuning) and its name in the output.
struct TcpVariant {
    const char *cc;
    int buffers;
    const char *label;
};

// The stream of generation gen through the mover: `runs` transfers and their
// spread against TCP bbr's median at the default buffers (cubic's and the
// path-sized bbr's beside it), UDT's median, and `paused` transfers whose
// sender is stopped 80 ms twice a second.
int MoverSection(const char *gen, const std::string &name, const Options &o, bench::Goals &goals)
{
    std::string noBbr;
    const bool bbr = OfferBbr(&noBbr);
    Mover m("delay=" + std::to_string(kMoverDelayMs) + ",loss=0.01,queue=20000");
    if (!m.ok()) {
        fprintf(stderr, "bench_rux2: the packet mover did not start\n");
        return 1;
    }
    Link l{m.b_, 0, m.B(), m.a_, 0, o.seconds};
    std::vector<double> r;
    for (int i = 0; i < o.runs; ++i) r.push_back(Rux(l, gen, 47220).rate);
    // The first is the targets' reference; the path-sized one is printed only.
    const TcpVariant variants[] = {{"bbr", 0, "TCP bbr, default buffers"},
                                   {"cubic", 0, "TCP cubic, default buffers"},
                                   {"bbr", kPathBufferBytes, "TCP bbr, path-sized buffers"}};
    std::vector<std::vector<TcpRun>> tcp;
    for (const TcpVariant &v : variants) {
        tcp.emplace_back();
        for (int i = 0; i < o.tcpRuns; ++i) {
            tcp.back().push_back(Tcp(l, v.cc, v.buffers));
            if (!tcp.back().back().refused.empty()) break;
        }
    }
    std::string defaultCc = tcp[0].empty() ? "?" : tcp[0][0].defaultCc;
    std::vector<double> p;
    for (int i = 0; i < o.paused; ++i) p.push_back(Rux(l, gen, 47220, true).rate);
    std::vector<double> udt;
    for (int i = 0; i < o.tcpRuns; ++i)
        if (double u = Udt(l).rate; u > 0) udt.push_back(u);

    printf("mover, 1%% loss each way, %d ms round trip (MiB/s); load average %s\n", 2 * kMoverDelayMs,
           LoadAverage().c_str());
    printf("  TCP congestion control: bbr and cubic asked for each socket; the namespaces' default is %s\n",
           defaultCc.c_str());
    std::string wmem = "?", rmem = "?";
    for (const std::vector<TcpRun> &runs : tcp) {
        if (wmem == "?" && runs[0].refused.empty()) {
            wmem = runs[0].wmem;
            rmem = runs[0].rmem;
        }
    }
    printf("  TCP buffers: default = the kernel's autotuning, the sender's up to tcp_wmem's max (%.2f MiB), the "
           "receiver's up to tcp_rmem's (%.2f MiB); path-sized = %.0f MiB asked for both on both ends, beyond "
           "net.core's limits (the kernel reports twice that)\n",
           MaxMiB(wmem), MaxMiB(rmem), MiB(kPathBufferBytes));
    if (!bbr) printf("  TCP bbr: not to be had here (%s)\n", noBbr.c_str());
    Runs(name, r);
    printf("  %s spread of %zu: min %.2f median %.2f max %.2f\n", name.c_str(), r.size(), Min(r), Median(r),
           r.empty() ? -1 : *std::max_element(r.begin(), r.end()));
    std::vector<double> medians(tcp.size(), -1);
    for (size_t k = 0; k < tcp.size(); ++k) {
        if (tcp[k].empty()) continue;
        if (!tcp[k][0].refused.empty()) {
            printf("  %s: not available here (%s)\n", variants[k].label, tcp[k][0].refused.c_str());
            continue;
        }
        std::vector<double> v;
        for (const TcpRun &t : tcp[k]) v.push_back(t.t.rate);
        medians[k] = Median(v);
        printf("  %s runs (kernel: %s):", variants[k].label, tcp[k][0].cc.c_str());
        for (double x : v) printf(" %.2f", x);
        printf(" median %.2f; buffers at the end of the first: send %.2f MiB, receive %.2f MiB\n", medians[k],
               MiB(tcp[k][0].sndbuf), MiB(tcp[k][0].rcvbuf));
    }
    const double bbrMedian = medians[0], pathMedian = medians[2];
    if (pathMedian > 0) {
        const double bdp = pathMedian * 2 * kMoverDelayMs / 1000.0;
        printf("  bandwidth-delay product at the path-sized TCP's median: %.2f MiB/s x %d ms = %.2f MiB; its "
               "buffers are %.1f times that\n",
               pathMedian, 2 * kMoverDelayMs, bdp, MiB(kPathBufferBytes) / bdp);
    }
    if (HAVE_UDT_REF) {
        Runs("UDT", udt);
        printf("  UDT: %zu of %d transfers gave a figure, median %.2f\n", udt.size(), o.tcpRuns, Median(udt));
    } else {
        printf("  UDT: not built (libudt-dev missing)\n");
    }
    Ratio(name + " median", Median(r), "TCP bbr default buffers median", bbrMedian);
    Ratio(name + " slowest", Min(r), "TCP bbr default buffers median", bbrMedian);
    Ratio(name + " median", Median(r), "TCP bbr path-sized median", pathMedian);
    Ratio(name + " slowest", Min(r), "TCP bbr path-sized median", pathMedian);
    Ratio(name + " median", Median(r), "UDT median", Median(udt));
    goals.Ratio("mover: slowest transfer / TCP bbr's median (default buffers)", Min(r), bbrMedian, bench::AtLeast(0.8),
                "MiB/s");
    goals.Ratio("mover: median / TCP bbr's median (default buffers)", Median(r), bbrMedian, bench::AtLeast(1.3),
                "MiB/s");
    if (!p.empty()) {
        Runs(name + ", sender stopped 80 ms twice a second,", p);
        Ratio(name + " paused median", Median(p), name + " unpaused median", Median(r));
        Ratio(name + " paused slowest", Min(p), name + " unpaused median", Median(r));
        goals.Ratio("mover: paused median / unpaused median", Median(p), Median(r), bench::AtLeast(0.7), "MiB/s");
    }
    return 0;
}

// Rate and CPU per GiB each the median of the runs that moved data; the time
// to the first MiB the first such run's.
Transfer MedianOf(const std::vector<Transfer> &runs)
{
    std::vector<double> rate, cpu;
    Transfer m;
    for (const Transfer &t : runs) {
        if (t.rate < 0) continue;
        rate.push_back(t.rate);
        if (t.cpuPerGB >= 0) cpu.push_back(t.cpuPerGB);
        if (m.firstMiBMs < 0) m.firstMiBMs = t.firstMiBMs;
    }
    if (!rate.empty()) m.rate = Median(rate);
    if (!cpu.empty()) m.cpuPerGB = Median(cpu);
    return m;
}

void PrintTurns(const std::string &name, const std::vector<Transfer> &runs)
{
    printf("  %s turns (MiB/s, CPU s/GiB):", name.c_str());
    for (const Transfer &t : runs) printf(" %.2f/%.2f", t.rate, t.cpuPerGB);
    printf("\n");
}

// The clean veth pair: throughput, CPU, first MiB and ping-pong of gen next
// to its references.
int VethSection(const char *gen, const std::string &name, const Options &o, bench::Goals &goals)
{
    NetnsGroup g(2);
    if (!g.ok()) {
        fprintf(stderr, "bench_rux2: %s\n", g.error().c_str());
        return 1;
    }
    Link l{g, 1, g.Addr(1), g, 0, o.seconds};
    // A single transfer of either moves with the host's noise: both take
    // turns, and their medians are compared.
    std::vector<Transfer> ruxRuns, udtRuns;
    for (int i = 0; i < o.vethRuns; ++i) {
        ruxRuns.push_back(Rux(l, gen, 47200));
        udtRuns.push_back(Udt(l));
    }
    Transfer rux = MedianOf(ruxRuns), udt = MedianOf(udtRuns);
    Transfer rux2;
    if (std::string(gen) != "2") rux2 = Rux(l, "2", 47200);
    TcpRun tcp = Tcp(l);
    double udp = Udp(l, false), gso = Udp(l, true);

    auto rp = RunPair(
        g, 1, {RUXPEER_PATH, "listen", "--bind", g.Addr(1) + ":47210", "--echo", "--timeout-s", "120", "--gen", gen}, g,
        0, {RUXPEER_PATH, "connect", "--to", g.Addr(1) + ":47210", "--pingpong", "2000", "--gen", gen}, 120);
    auto tp = RunPair(g, 1, {NETREF_PATH, "tcp-echo", "47211"}, g, 0,
                      {NETREF_PATH, "tcp-ping", g.Addr(1), "47211", "2000"}, 120);
    Fields r = Parse(rp.second, "PINGPONG"), t = Parse(tp.second, "PING");

    printf("clean veth (MiB/s); load average %s:\n", LoadAverage().c_str());
    PrintTurns(name, ruxRuns);
    PrintTurns("UDT", udtRuns);
    Ratio(name, rux.rate, "UDP sendmmsg 1024 B", udp);
    Ratio(name, rux.rate, "UDP sendmmsg + GSO 1024 B", gso);
    Ratio(name, rux.rate, "UDT", udt.rate);
    Ratio(name, rux.rate, "TCP " + tcp.cc, tcp.t.rate);
    if (rux2.rate >= 0) Ratio(name, rux.rate, "RUX2", rux2.rate);
    printf("CPU seconds per GiB, sender and receiver (clean veth):\n");
    Ratio(name, rux.cpuPerGB, "UDT", udt.cpuPerGB);
    Ratio(name, rux.cpuPerGB, "TCP " + tcp.cc, tcp.t.cpuPerGB);
    printf("time to the first MiB, connect included (ms):\n");
    printf("  %-40s %10.1f\n", name.c_str(), rux.firstMiBMs);
    printf("64-byte ping-pong round trip (us):\n");
    Ratio(name + " p50", Num(r, "p50_us"), "TCP_NODELAY p50", Num(t, "p50_us"));
    Ratio(name + " p99", Num(r, "p99_us"), "TCP_NODELAY p99", Num(t, "p99_us"));
    goals.Ratio("veth: CPU per GiB / UDT's", rux.cpuPerGB, udt.cpuPerGB, bench::AtMost(0.5), "s/GiB");
    goals.Ratio("veth: throughput / UDT's", rux.rate, udt.rate, bench::AtLeast(2.0), "MiB/s");
    goals.Ratio("veth: ping-pong p50 / TCP_NODELAY's", Num(r, "p50_us"), Num(t, "p50_us"), bench::AtMost(3.0), "us");
    goals.Ratio("veth: ping-pong p99 / TCP_NODELAY's", Num(r, "p99_us"), Num(t, "p99_us"), bench::AtMost(4.0), "us");
    return 0;
}

int Usage()
{
    fprintf(stderr,
            "usage: bench_rux2 [--gen1] [--seconds S] [--runs N] [--paused P] [--tcp-runs T] [--veth-runs V]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    auto env = [](const char *name, int def) { return getenv(name) != nullptr ? atoi(getenv(name)) : def; };
    Options o;
    o.seconds = env("BENCH_RUX2_SECONDS", o.seconds);
    o.runs = env("BENCH_RUX2_MOVER_RUNS", o.runs);
    o.paused = env("BENCH_RUX2_PAUSED_RUNS", o.paused);
    o.tcpRuns = env("BENCH_RUX2_TCP_RUNS", o.tcpRuns);
    o.vethRuns = env("BENCH_RUX2_VETH_RUNS", o.vethRuns);
    bool gen1 = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int *value = a == "--seconds"     ? &o.seconds
                     : a == "--runs"      ? &o.runs
                     : a == "--paused"    ? &o.paused
                     : a == "--tcp-runs"  ? &o.tcpRuns
                     : a == "--veth-runs" ? &o.vethRuns
                                          : nullptr;
        if (a == "--gen1") {
            gen1 = true;
        } else if (value != nullptr && i + 1 < argc) {
            *value = atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    o.seconds = std::max(o.seconds, 2);
    o.runs = std::max(o.runs, 1);
    o.paused = std::max(o.paused, 0);
    o.tcpRuns = std::max(o.tcpRuns, 1);
    o.vethRuns = std::max(o.vethRuns, 1);

    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        fprintf(stderr, "bench_rux2: needs root and network namespaces: %s\n", why.c_str());
        return 1;
    }
    const char *gen = gen1 ? "1" : "2";
    std::string name = gen1 ? "first generation" : "RUX2";
    printf("%s stream benchmark, %d s per transfer, 64 KiB records; %d mover runs, %d paused, %d per TCP variant, "
           "%d veth turns; load average %s\n",
           name.c_str(), o.seconds, o.runs, o.paused, o.tcpRuns, o.vethRuns, LoadAverage().c_str());
    bench::Goals goals(gen1 ? "bench_rux2 --gen1" : "bench_rux2");
    if (MoverSection(gen, name, o, goals) != 0 || VethSection(gen, name, o, goals) != 0) return 1;
    return goals.Finish();
}
