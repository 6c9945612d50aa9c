// An idle peer-to-peer library: a client holding 16 sessions to a device
// beside it on the LAN, no data moving, for a fixed window after every
// session is connected; both processes' CPU time and context switches per
// second, and per thread, so that the busy thread is named.
//
//   bench_p2p_idle [--seconds S (20)] [--rounds R (3)] [--sessions N (16)]
//                  [--settle S (2)] [--before DIR] [kestrix|zentoa]
//   (as root: namespaces; about (S + 10) s per measurement)
//
// Each library runs in the NAT topology of the paths benchmarks: the test
// server (kx_server, --gen 2 for zentoa) on the "internet" answering every
// server step, the device (kx_device / zt2_device, logged in at the server,
// listening N times, then holding) and the client (kx_client / zt2_client
// --count N --hold) both behind NAT B. The window starts --settle seconds
// after the client and the device have reported every session.
//
// --before DIR names a build tree of an earlier commit: each round then
// measures that tree's libraries and this build's in turn. The same tool
// binaries run with LD_LIBRARY_PATH set to the earlier libkestrix.so and
// libzentoa.so, except kx_client, which links the library's objects and is
// taken from DIR; every process's mapped library (or binary) is printed and
// checked against the tree it should come from.
//
// Per measurement: CPU in ms per second (the scheduler's per-thread run time;
// utime + stime in clock ticks beside it) and context switches per second
// (voluntary + involuntary, summed over the threads), for the client and the
// device, and each thread group by name (the thread's name, or for an
// unnamed thread its entry function as gdb shows it). At the end, per
// library and process, the medians and ranges of the rounds and the ratio of
// this build's medians to the earlier tree's.
// BENCH_IDLE_VERBOSE=1 prints both processes' whole output after each window.

#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nat_topology.h"
#include "output_words.h"
#include "wait.h"

using cms::test::NatKind;
using cms::test::NatProcesses;
using cms::test::NatTopology;

namespace {

struct Options {
    int seconds = 20, rounds = 3, sessions = 16, settle = 2;
    std::string before;  // earlier build tree, or empty
    std::string only;    // one library, or empty
};
Options gOpt;

// ---- /proc samples ----

struct ThreadSample {
    long long runNs = 0, ticks = 0;
    long vol = 0, invol = 0;
    std::string comm;
};

struct Sample {
    std::map<int, ThreadSample> threads;
    long long procTicks = 0;  // the whole process, exited threads included
};

std::string FirstLine(const std::string &path)
{
    std::ifstream f(path);
    std::string l;
    std::getline(f, l);
    return l;
}

// utime + stime (clock ticks) from a stat line.
long long Ticks(const std::string &stat)
{
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string f;
    long long t = 0;
    // After the name: state is field 3; utime 14, stime 15.
    for (int field = 3; field <= 15 && (in >> f); ++field)
        if (field >= 14) t += atoll(f.c_str());
    return t;
}

bool Take(pid_t pid, Sample *s)
{
    const std::string base = "/proc/" + std::to_string(pid);
    s->threads.clear();
    s->procTicks = Ticks(FirstLine(base + "/stat"));
    DIR *dir = opendir((base + "/task").c_str());
    if (!dir) return false;
    while (struct dirent *d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        const std::string task = base + "/task/" + d->d_name;
        ThreadSample t;
        t.runNs = atoll(FirstLine(task + "/schedstat").c_str());
        t.ticks = Ticks(FirstLine(task + "/stat"));
        t.comm = FirstLine(task + "/comm");
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.vol = atol(line.c_str() + 24);
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.invol = atol(line.c_str() + 27);
        }
        s->threads[atoi(d->d_name)] = t;
    }
    closedir(dir);
    return !s->threads.empty();
}

// The network namespace's UDP datagrams and TCP segments in and out, as
// /proc/<pid>/net/snmp shows them for the namespace of pid.
struct Traffic {
    long long udpIn = 0, udpOut = 0, tcpIn = 0, tcpOut = 0;
};

Traffic Snmp(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string names, values;
    Traffic t;
    while (std::getline(f, names) && std::getline(f, values)) {
        std::istringstream n(names), v(values);
        std::string name, value;
        n >> name;
        v >> value;
        const std::string proto = name;
        while (n >> name && v >> value) {
            const long long x = atoll(value.c_str());
            if (proto == "Udp:" && name == "InDatagrams") t.udpIn = x;
            if (proto == "Udp:" && name == "OutDatagrams") t.udpOut = x;
            if (proto == "Tcp:" && name == "InSegs") t.tcpIn = x;
            if (proto == "Tcp:" && name == "OutSegs") t.tcpOut = x;
        }
    }
    return t;
}

// ---- thread names ----

// Thread and runtime start-up frames, the C++ library's included.
bool Machinery(const std::string &fn)
{
    static const char *const kSkip[] = {"clone", "clone3", "start_thread", "_start", "execute_native_thread_routine",
                                        "??"};
    for (const char *k : kSkip)
        if (fn == k) return true;
    return fn.empty() || fn.rfind("__", 0) == 0 || fn.rfind("std::", 0) == 0;
}

// Each thread's entry function from gdb's outermost frames (nothing when gdb
// is missing or cannot attach).
std::map<int, std::string> Entries(pid_t pid)
{
    std::string out;
    cms::test::RunCommand({"gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt -8"}, 60000,
                          &out);
    std::map<int, std::string> entry;
    int tid = -1;
    std::vector<std::string> frames;  // innermost first
    auto settle = [&] {
        // The outermost frame that is not thread or runtime start-up.
        for (auto f = frames.rbegin(); tid > 0 && f != frames.rend(); ++f)
            if (!Machinery(*f)) {
                entry[tid] = *f;
                break;
            }
        frames.clear();
    };
    for (const std::string &l : cms::test::Lines(out)) {
        size_t lwp = l.find("(LWP ");
        if (l.rfind("Thread ", 0) == 0 && lwp != std::string::npos) {
            settle();
            tid = atoi(l.c_str() + lwp + 5);
        } else if (l.rfind("#", 0) == 0) {
            size_t at = l.find_first_of(' ');
            if (at == std::string::npos) continue;
            std::string rest = l.substr(l.find_first_not_of(' ', at));
            if (rest.rfind("0x", 0) == 0) {
                size_t in = rest.find(" in ");
                rest = in == std::string::npos ? "" : rest.substr(in + 4);
            }
            frames.push_back(rest.substr(0, rest.find(" (")));
        }
    }
    settle();
    return entry;
}

// ---- figures ----

struct Group {
    int threads = 0;
    double cpuMs = 0, wakeups = 0;  // per second
};

struct Figures {
    double cpuMs = -1, tickMs = -1, wakeups = -1, vol = -1, invol = -1;
    int threadsStart = 0, threadsEnd = 0;
    std::map<std::string, Group> groups;
};

Figures Compare(pid_t pid, const Sample &a, const Sample &b, const std::map<int, std::string> &entries)
{
    const std::string procComm = FirstLine("/proc/" + std::to_string(pid) + "/comm");
    Figures f;
    const double s = gOpt.seconds;
    long long run = 0, vol = 0, invol = 0;
    f.threadsStart = (int)a.threads.size();
    f.threadsEnd = (int)b.threads.size();
    for (const auto &t : b.threads) {
        ThreadSample from;  // a thread born in the window counts from zero
        auto was = a.threads.find(t.first);
        if (was != a.threads.end()) from = was->second;
        const long long dr = t.second.runNs - from.runNs;
        const long dv = t.second.vol - from.vol, di = t.second.invol - from.invol;
        run += dr;
        vol += dv;
        invol += di;
        std::string name = t.second.comm;
        auto e = entries.find(t.first);
        if (name == procComm && e != entries.end()) name = e->second;
        if (t.first == (int)pid) name = "main";
        Group &g = f.groups[name];
        ++g.threads;
        g.cpuMs += (double)dr / 1e6 / s;
        g.wakeups += (double)(dv + di) / s;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    f.cpuMs = (double)run / 1e6 / s;
    f.tickMs = (double)(b.procTicks - a.procTicks) * 1000.0 / (double)hz / s;
    f.vol = (double)vol / s;
    f.invol = (double)invol / s;
    f.wakeups = f.vol + f.invol;
    return f;
}

void Print(const char *who, const Figures &f)
{
    printf("    %-6s CPU %8.3f ms/s (%.4f %% of a core; utime+stime %.1f ms/s)  context switches %8.1f/s "
           "(voluntary %.1f, involuntary %.1f)  threads %d -> %d\n",
           who, f.cpuMs, f.cpuMs / 10.0, f.tickMs, f.wakeups, f.vol, f.invol, f.threadsStart, f.threadsEnd);
    std::vector<std::pair<std::string, Group>> g(f.groups.begin(), f.groups.end());
    std::sort(g.begin(), g.end(), [](const auto &x, const auto &y) { return x.second.cpuMs > y.second.cpuMs; });
    for (const auto &e : g)
        printf("           %2d x %-44.44s CPU %8.3f ms/s  switches %7.1f/s\n", e.second.threads, e.first.c_str(),
               e.second.cpuMs, e.second.wakeups);
}

// ---- one measurement ----

struct Lib {
    const char *name;
    bool gen2;
    std::string client, device, server;  // this build's tools
    std::string libRel;                  // the shared library, relative to a build tree
};

std::string Dirname(const std::string &p) { return p.substr(0, p.rfind('/')); }

// The path of the mapped file whose name holds `lib`, or the binary.
std::string Mapped(pid_t pid, const std::string &lib)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(lib) != std::string::npos) return line.substr(slash);
    }
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, (size_t)n) + " (static)" : "?";
}

bool Within(const std::string &path, const std::string &tree) { return path.rfind(tree + "/", 0) == 0; }

int Count(const std::string &out, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : cms::test::Lines(out)) n += l.rfind(prefix, 0) == 0;
    return n;
}

bool Measure(const Lib &lib, const std::string &tree, const std::string &side, Figures *client, Figures *device,
             Traffic *perSecond)
{
    const std::string uid = lib.gen2 ? "ZTBENCHIDLE000000001" : "KXBENCHIDLE000000001";
    const bool before = !tree.empty();
    const std::string soName = lib.libRel.substr(lib.libRel.rfind('/') + 1);
    NatProcesses set(NatKind::kPortPreserving, NatKind::kPortPreserving, lib.gen2 ? 1 : 2);
    if (!set.topo().ok()) {
        printf("  %s %s: topology failed: %s\n", lib.name, side.c_str(), set.topo().error().c_str());
        return false;
    }
    const std::string s0 = NatTopology::ServerAddr(0), s1 = NatTopology::ServerAddr(1);
    std::vector<std::string> env;
    if (lib.gen2)
        env = {"ZENTOA_P2P2_MASTER_NAMES=" + s0 + ":10240,", "ZENTOA_P2P2_DETECT_SERVERS=" + s0 + ":80"};
    else
        env = {"KESTRIX_MASTER_SERVERS=" + s0 + ":10240," + s1 + ":10240", "KESTRIX_DETECT_SERVERS=" + s0 + ":80",
               "KESTRIX_DIAG_SERVER=" + s0 + ":10999"};
    if (before) env.push_back("LD_LIBRARY_PATH=" + Dirname(tree + "/" + lib.libRel));
    std::vector<std::string> server = {lib.server, "--udp", s0 + ":10240", "--tcp-port", "80"};
    if (lib.gen2)
        server.insert(server.begin() + 1, {"--gen", "2"});
    else
        server.insert(server.end(), {"--udp", s1 + ":10240", "--tcp-port", "21047", "--tcp-port", "8080"});
    const std::string n = std::to_string(gOpt.sessions);
    const std::string hold = std::to_string((gOpt.settle + gOpt.seconds + 120) * 1000);
    std::vector<std::string> dev = {lib.device, uid, "--listen", n, "--listen-timeout", "120000", "--hold", hold};
    if (!lib.gen2) dev.insert(dev.end(), {"--servers", "--max-sessions", "32"});
    const std::string clientBin = before && !lib.gen2 ? tree + "/" KX_CLIENT_REL : lib.client;
    std::vector<std::string> cli = {clientBin, "connect", uid, "--count", n, "--hold", hold};
    // The second generation's device turns a connect away between two
    // listens: its sessions come one after the other.
    if (lib.gen2) cli.insert(cli.end(), {"--gap", "100"});
    cms::test::Subprocess *d = nullptr;
    if (!set.Start(NatTopology::kInternet, "server", server) || !set.WaitText("server", "READY", 10000) ||
        !(d = set.Start(NatTopology::kHostB, "dev", dev, env)) || !set.WaitText("dev", "READY", 60000)) {
        printf("  %s %s: set-up failed\n%s\n", lib.name, side.c_str(), set.Read("dev").c_str());
        return false;
    }
    cms::test::Subprocess *c = set.Start(NatTopology::kHostB, "client", cli, env);
    if (!c) return false;
    bool all = cms::test::WaitFor(
        [&] {
            const std::string out = set.Read("client");
            return Count(out, "ERROR ") > 0 ||
                   (Count(out, "MODE ") >= gOpt.sessions && Count(set.Read("dev"), "LISTEN ") >= gOpt.sessions);
        },
        90000);
    if (!all || Count(set.Read("client"), "ERROR ") > 0) {
        printf("  %s %s: not every session connected\n%s\n%s\n", lib.name, side.c_str(), set.Read("client").c_str(),
               set.Read("dev").c_str());
        return false;
    }
    const pid_t devPid = d->pid();
    // Which library each end runs.
    const std::string cl = Mapped(c->pid(), soName), dl = Mapped(devPid, soName);
    const std::string want = before ? tree : std::string(CMAKE_BINARY_DIR);
    printf("  client runs %s\n  device runs %s\n", cl.c_str(), dl.c_str());
    if (!Within(cl, want) || !Within(dl, want)) {
        printf("  %s %s: a process runs a library from the wrong tree (expected %s)\n", lib.name, side.c_str(),
               want.c_str());
        return false;
    }
    struct timespec settle = {gOpt.settle, 0}, window = {gOpt.seconds, 0};
    nanosleep(&settle, nullptr);
    const std::string clientOut = set.Read("client"), devOut = set.Read("dev");
    Sample c0, c1, d0, d1;
    const Traffic t0 = Snmp(devPid);
    if (!Take(c->pid(), &c0) || !Take(devPid, &d0)) return false;
    nanosleep(&window, nullptr);
    if (!Take(c->pid(), &c1) || !Take(devPid, &d1)) return false;
    const Traffic t1 = Snmp(devPid);
    const double s = gOpt.seconds;
    *perSecond = {llround((double)(t1.udpIn - t0.udpIn) / s), llround((double)(t1.udpOut - t0.udpOut) / s),
                  llround((double)(t1.tcpIn - t0.tcpIn) / s), llround((double)(t1.tcpOut - t0.tcpOut) / s)};
    // Idle means no session ended in the window; the library's own log
    // lines are counted (their writes are part of its cost).
    const std::string clientNew = set.Read("client").substr(clientOut.size()),
                      devNew = set.Read("dev").substr(devOut.size());
    for (const std::string &l : cms::test::Lines(clientNew + devNew))
        for (const char *end : {"ERROR ", "CLOSED ", "SESSION_END ", "LISTEN_ERROR ", "BYE "})
            if (l.rfind(end, 0) == 0) {
                printf("  %s %s: a session ended in the window: %s\n", lib.name, side.c_str(), l.c_str());
                return false;
            }
    const int busy = Count(clientOut, "BUSY ");
    printf("  lines written in the window: client %zu, device %zu%s\n", cms::test::Lines(clientNew).size(),
           cms::test::Lines(devNew).size(),
           busy ? (", " + std::to_string(busy) + " connects refused as busy first").c_str() : "");
    printf("  the namespace of both (per second): UDP datagrams in %lld, out %lld; TCP segments in %lld, out %lld\n",
           perSecond->udpIn, perSecond->udpOut, perSecond->tcpIn, perSecond->tcpOut);
    if (getenv("BENCH_IDLE_VERBOSE"))
        printf("---- client\n%s---- device\n%s", set.Read("client").c_str(), set.Read("dev").c_str());
    *client = Compare(c->pid(), c0, c1, Entries(c->pid()));
    *device = Compare(devPid, d0, d1, Entries(devPid));
    return true;
}

// ---- summary ----

struct Runs {
    std::vector<Figures> client, device;
    std::vector<Traffic> traffic;
};

std::string Spread(std::vector<double> v, const char *fmt)
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char buf[128];
    std::string f = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
    snprintf(buf, sizeof buf, f.c_str(), v[v.size() / 2], v.front(), v.back());
    return buf;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
std::vector<double> Of(const std::vector<Figures> &runs, F f)
{
    std::vector<double> v;
    for (const Figures &r : runs) v.push_back(f(r));
    return v;
}

void Summary(const char *lib, const char *who, const std::map<std::string, std::vector<Figures>> &sides)
{
    printf("%s %s, median (range) of %d s windows:\n", lib, who, gOpt.seconds);
    std::set<std::string> names;
    for (const auto &s : sides) {
        const auto &runs = s.second;
        printf("  %-7s CPU %s ms/s  context switches %s /s, voluntary %s /s  (%zu runs)\n", s.first.c_str(),
               Spread(Of(runs, [](const Figures &f) { return f.cpuMs; }), "%.3f").c_str(),
               Spread(Of(runs, [](const Figures &f) { return f.wakeups; }), "%.1f").c_str(),
               Spread(Of(runs, [](const Figures &f) { return f.vol; }), "%.1f").c_str(), runs.size());
        for (const Figures &f : runs)
            for (const auto &g : f.groups) names.insert(g.first);
    }
    auto b = sides.find("before"), a = sides.find("now");
    if (b != sides.end() && a != sides.end()) {
        auto cpu = [](const Figures &f) { return f.cpuMs; };
        auto wake = [](const Figures &f) { return f.wakeups; };
        auto vol = [](const Figures &f) { return f.vol; };
        printf("  now / before: CPU %.2fx, context switches %.2fx, voluntary %.2fx\n",
               Median(Of(a->second, cpu)) / Median(Of(b->second, cpu)),
               Median(Of(a->second, wake)) / Median(Of(b->second, wake)),
               Median(Of(a->second, vol)) / Median(Of(b->second, vol)));
    }
    for (const std::string &name : names) {
        printf("    %-44.44s", name.c_str());
        for (const auto &s : sides) {
            auto cpu = [&](const Figures &f) {
                auto g = f.groups.find(name);
                return g == f.groups.end() ? 0.0 : g->second.cpuMs;
            };
            auto wake = [&](const Figures &f) {
                auto g = f.groups.find(name);
                return g == f.groups.end() ? 0.0 : g->second.wakeups;
            };
            printf("  %s %7.3f ms/s %7.1f sw/s", s.first.c_str(), Median(Of(s.second, cpu)),
                   Median(Of(s.second, wake)));
        }
        printf("\n");
    }
}

std::string Load()
{
    std::string l = FirstLine("/proc/loadavg");
    return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more)
            gOpt.seconds = std::max(1, atoi(argv[++i]));
        else if (a == "--rounds" && more)
            gOpt.rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--sessions" && more)
            gOpt.sessions = std::max(1, atoi(argv[++i]));
        else if (a == "--settle" && more)
            gOpt.settle = std::max(0, atoi(argv[++i]));
        else if (a == "--before" && more)
            gOpt.before = argv[++i];
        else if (a == "kestrix" || a == "zentoa")
            gOpt.only = a;
        else {
            fprintf(stderr, "usage: bench_p2p_idle [--seconds S] [--rounds R] [--sessions N] [--settle S] "
                            "[--before DIR] [kestrix|zentoa]\n");
            return 2;
        }
    }
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_p2p_idle: network namespaces unavailable (%s); skipped\n", why.c_str());
        return 0;
    }
    if (!gOpt.before.empty()) {
        char real[4096];
        if (!realpath(gOpt.before.c_str(), real)) {
            printf("bench_p2p_idle: no such tree %s\n", gOpt.before.c_str());
            return 1;
        }
        gOpt.before = real;
    }
    std::vector<Lib> libs = {{"kestrix", false, KX_CLIENT_PATH, KX_DEVICE_PATH, KX_SERVER_PATH, KESTRIX_SO_REL},
                             {"zentoa", true, ZT2_CLIENT_PATH, ZT2_DEVICE_PATH, KX_SERVER_PATH, ZENTOA_SO_REL}};
    if (!gOpt.before.empty())
        for (const Lib &l : libs)
            for (const std::string &f : {gOpt.before + "/" + l.libRel, gOpt.before + "/" KX_CLIENT_REL})
                if (access(f.c_str(), R_OK) != 0) {
                    printf("bench_p2p_idle: %s missing in the earlier tree\n", f.c_str());
                    return 1;
                }
    printf("bench_p2p_idle: %d sessions, %d s windows after %d s, %d rounds, load %s\n", gOpt.sessions, gOpt.seconds,
           gOpt.settle, gOpt.rounds, Load().c_str());
    std::map<std::string, std::map<std::string, Runs>> runs;  // library, side
    bool failed = false;
    for (int round = 1; round <= gOpt.rounds; ++round)
        for (const Lib &lib : libs) {
            if (!gOpt.only.empty() && gOpt.only != lib.name) continue;
            std::vector<std::pair<std::string, std::string>> sides;
            if (!gOpt.before.empty()) sides.push_back({"before", gOpt.before});
            sides.push_back({"now", ""});
            for (const auto &side : sides) {
                printf("%s %s, round %d (load %s)\n", lib.name, side.first.c_str(), round, Load().c_str());
                Figures c, d;
                Traffic t;
                if (!Measure(lib, side.second, side.first, &c, &d, &t)) {
                    failed = true;
                    continue;
                }
                Print("client", c);
                Print("device", d);
                runs[lib.name][side.first].client.push_back(c);
                runs[lib.name][side.first].device.push_back(d);
                runs[lib.name][side.first].traffic.push_back(t);
            }
        }
    printf("summary (load %s)\n", Load().c_str());
    for (const auto &l : runs) {
        std::map<std::string, std::vector<Figures>> client, device;
        for (const auto &s : l.second) {
            client[s.first] = s.second.client;
            device[s.first] = s.second.device;
        }
        Summary(l.first.c_str(), "client", client);
        Summary(l.first.c_str(), "device", device);
        printf("%s, the namespace of both, per second, median (range):\n", l.first.c_str());
        for (const auto &s : l.second) {
            auto of = [&](long long Traffic::*m) {
                std::vector<double> v;
                for (const Traffic &t : s.second.traffic) v.push_back((double)(t.*m));
                return Spread(v, "%.0f");
            };
            printf("  %-7s UDP datagrams in %s, out %s; TCP segments in %s, out %s\n", s.first.c_str(),
                   of(&Traffic::udpIn).c_str(), of(&Traffic::udpOut).c_str(), of(&Traffic::tcpIn).c_str(),
                   of(&Traffic::tcpOut).c_str());
        }
    }
    return failed ? 1 : 0;
}
