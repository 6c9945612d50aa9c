// mirelo's HTTP control server against nginx doing the same work (the same
// body bytes from memory with the same headers as far as nginx allows, ended
// by a close, and a log line per request; see writeNginxConfig) on another
// port of the same loopback address, in the same run; GET /hello, 64
// connections. The load generator (wrk) has half the cores and the
// servers the other half (taskset): a client that connects, asks and reads
// to the close costs about what the server does, so with fewer cores the
// generator, not the server, would be the bound.
//  1. As fast as they go, 10 s each: requests/s and p99, and the bound named
//     from the busy shares of the generator's cores and of the server's.
//  2. The same offered load for both, well under either's capacity: every
//     connection waits kThinkMs before its next request (wrk's delay()), so
//     both servers see the same request rate; the server CPU time per
//     request (mirelo's process; nginx's master and workers) is compared
//     there: the goal.
// Then the service's thread count and resident memory at baseline and after
// at least 100,000 requests: connections are served by a pool that keeps up
// to kKeptWorkers idle threads and ends the others after a few seconds
// without work, so after the settle the threads must be back at baseline
// plus at most those.
//
// Needs wrk and nginx; without them it says how to install them and exits 0.
// The service's ports are fixed, so it runs on a loopback address of its own
// (127.93.x.1) where no other instance listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "service_bench_kit.h"

namespace {

using namespace benchkit;

namespace fs = std::filesystem;

constexpr int kConnections = 64;
constexpr int kSeconds = 10;
constexpr int kThinkMs = 32;  // 64 connections: about 2000 requests/s offered
// CPU per request at the same offered load, mirelo / nginx: see RESULTS.md
// for what bounds it.
constexpr double kCpuPerRequestGoal = 1.3;
constexpr long kRequestsBeforeCount = 100000;
constexpr int kSettleMs = 1000;
constexpr int kSettleLimitMs = 15000;  // threads still up after this are a fault
constexpr int kKeptWorkers = 8;        // CWebServer::kKeepIdleWorkers

// Looks in PATH and the sbin folders (nginx lives there, and a user's PATH may lack them).
std::string findProgram(const char *name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs argv to its end; its standard output and error together, and the CPU
// seconds it used (user and system) in *cpu when given.
std::string runCapture(std::vector<std::string> argv, int *exitCode, double *cpu = nullptr)
{
    *exitCode = -1;
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> args = cStrings(argv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0)
                out.append(buf, (size_t)n);
            else if (!(n < 0 && errno == EINTR))
                break;
        }
        int status = 0;
        struct rusage use {};
        wait4(pid, &status, 0, &use);
        if (cpu != nullptr)
            *cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                   double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(fds[0]);
    return out;
}

unsigned short freePort(const std::string &addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

struct ProcSample {
    long threads = -1;
    long rssKb = -1;
};

ProcSample readProc(pid_t pid)
{
    ProcSample s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0)
            s.threads = atol(line.c_str() + 8);
        else if (line.compare(0, 6, "VmRSS:") == 0)
            s.rssKb = atol(line.c_str() + 6);
    }
    return s;
}

struct WrkResult {
    bool ok = false;
    double rps = 0;
    double p99Ms = 0;
    long requests = 0;
    long connectErrors = 0, readErrors = 0, writeErrors = 0, timeouts = 0, non2xx = 0;
    double loadCpuShare = -1;  // wrk's CPU time over its cores' time: near 1, wrk is the bound
    double wall = 0;
    std::string output;
};

// "98.42ms", "1.02s", "850.00us", "1.10m" in milliseconds.
double toMs(const char *text)
{
    char *unit = nullptr;
    double v = strtod(text, &unit);
    if (strncmp(unit, "us", 2) == 0) return v / 1000;
    if (strncmp(unit, "ms", 2) == 0) return v;
    if (*unit == 's') return v * 1000;
    if (*unit == 'm') return v * 60000;
    return -1;
}

WrkResult parseWrk(const std::string &output)
{
    WrkResult r;
    r.output = output;
    bool haveRate = false, haveP99 = false;
    std::stringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const char *s = line.c_str() + start;
        if (strncmp(s, "Requests/sec:", 13) == 0) {
            r.rps = strtod(s + 13, nullptr);
            haveRate = true;
        } else if (strncmp(s, "99%", 3) == 0) {
            r.p99Ms = toMs(s + 3 + strspn(s + 3, " "));
            haveP99 = r.p99Ms >= 0;
        } else if (strstr(s, " requests in ")) {
            r.requests = atol(s);
        } else if (strncmp(s, "Socket errors:", 14) == 0) {
            sscanf(s, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &r.connectErrors, &r.readErrors,
                   &r.writeErrors, &r.timeouts);
        } else if (strncmp(s, "Non-2xx or 3xx responses:", 25) == 0) {
            r.non2xx = atol(s + 25);
        }
    }
    r.ok = haveRate && haveP99 && r.requests > 0;
    return r;
}

// The load generator's cores and the servers' cores, half each: "0-3" and
// "4-7" on eight; no pinning (empty) below four.
long halfCores() { return sysconf(_SC_NPROCESSORS_ONLN) >= 4 ? sysconf(_SC_NPROCESSORS_ONLN) / 2 : 0; }

std::string loadCores() { return halfCores() ? "0-" + std::to_string(halfCores() - 1) : ""; }

std::string serverCores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return halfCores() ? std::to_string(halfCores()) + "-" + std::to_string(n - 1) : "";
}

long loadCoreCount() { return halfCores() ? halfCores() : sysconf(_SC_NPROCESSORS_ONLN); }

long serverCoreCount()
{
    return halfCores() ? sysconf(_SC_NPROCESSORS_ONLN) - halfCores() : sysconf(_SC_NPROCESSORS_ONLN);
}

// argv run on the given cores (through taskset, which executes it in place).
std::vector<std::string> onCores(const std::string &cores, std::vector<std::string> argv)
{
    std::string taskset = findProgram("taskset");
    if (cores.empty() || taskset.empty()) return argv;
    argv.insert(argv.begin(), {taskset, "-c", cores});
    return argv;
}

// CPU seconds (user and system) of a process, and of its children that run
// (nginx's workers) when withChildren.
double cpuSeconds(pid_t pid, bool withChildren)
{
    auto one = [](const std::string &statPath, pid_t *parent) {
        std::ifstream in(statPath);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t close = text.rfind(')');
        if (close == std::string::npos) return 0.0;
        std::stringstream f(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        f >> state >> ppid;
        std::string skip;
        for (int i = 0; i < 9; ++i) f >> skip;  // fields 5 to 13
        unsigned long long ut = 0, st = 0;
        f >> ut >> st;
        if (parent != nullptr) *parent = static_cast<pid_t>(ppid);
        return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    double total = one("/proc/" + std::to_string(pid) + "/stat", nullptr);
    if (!withChildren) return total;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t parent = 0;
        double c = one(e.path().string() + "/stat", &parent);
        if (parent == pid) total += c;
    }
    return total;
}

// wrk against url for `seconds`; with script, wrk runs that Lua script (the
// think time of the same-load runs).
WrkResult runWrk(const std::string &wrk, const std::string &url, int seconds, const std::string &script = {})
{
    int code = -1;
    double cpu = -1;
    std::vector<std::string> argv = {wrk, "-t" + std::to_string(loadCoreCount()), "-c" + std::to_string(kConnections),
                                     "-d" + std::to_string(seconds) + "s", "--latency"};
    if (!script.empty()) argv.insert(argv.end(), {"-s", script});
    argv.push_back(url);
    auto t0 = std::chrono::steady_clock::now();
    std::string out = runCapture(onCores(loadCores(), argv), &code, &cpu);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    WrkResult r = parseWrk(out);
    r.ok = r.ok && code == 0;
    r.wall = wall;
    if (cpu >= 0 && wall > 0) r.loadCpuShare = cpu / (wall * double(loadCoreCount()));
    return r;
}

// One server under one wrk run: wrk's figures and the server's CPU seconds.
struct Load {
    WrkResult wrk;
    double serverCpu = -1;
    double cpuPerRequestUs() const { return wrk.requests > 0 ? serverCpu * 1e6 / double(wrk.requests) : -1; }
    // The server's CPU time over its cores' time in the run.
    double serverShare() const { return wrk.wall > 0 ? serverCpu / (wrk.wall * double(serverCoreCount())) : -1; }
};

Load measure(const std::string &wrk, const std::string &url, pid_t server, bool withChildren, int seconds,
             const std::string &script = {})
{
    Load l;
    double cpu0 = cpuSeconds(server, withChildren);
    l.wrk = runWrk(wrk, url, seconds, script);
    l.serverCpu = cpuSeconds(server, withChildren) - cpu0;
    return l;
}

// Which side a flat-out run saturated: the busier of the two, when near full.
std::string boundOf(const Load &l)
{
    const double g = l.wrk.loadCpuShare, s = l.serverShare();
    if (g >= 0.9 && g >= s) return "the load generator (wrk's cores full)";
    if (s >= 0.9) return "the server (its cores full)";
    return "neither side's cores full (the kernel's loopback and connection work, waits, or other processes on "
           "these cores: see the load average)";
}

// Highest thread count and resident size of a process while it runs.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  ProcSample s = readProc(pid);
                  peak_.threads = std::max(peak_.threads, s.threads);
                  peak_.rssKb = std::max(peak_.rssKb, s.rssKb);
                  sleepMs(20);
              }
          })
    {
    }
    ~PeakSampler() { finish(); }
    ProcSample finish()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    ProcSample peak_;
    std::thread thread_;
};

// nginx does for GET /hello what the service does: it answers the body bytes
// of mirelo's answer from memory (return, no file opened and read for each
// request) with its headers, Content-Type as the type and the rest with
// add_header; its own Server line stays (nginx cannot rename it), and it
// adds Date and Connection. It writes a line per request to its access log
// at once, as the service writes its log lines. mirelo ends each body by
// closing the connection, without Content-Length, and so must nginx: after a
// body ended by a close wrk counts a read error and opens one spare
// connection, which the server accepts and sees closed without a request, so
// an answer with a length would spare nginx half its connections. Stock
// nginx drops the length only in a body filter; the SSI filter does it with
// one pass over a body that includes nothing (the sub and charset filters
// measured the same, RESULTS.md), and with chunked encoding off nginx marks
// the end by closing.
bool writeNginxConfig(const fs::path &dir, const std::string &addr, unsigned short port, const std::string &answer)
{
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // The body goes into the config as it is (its NUL too); these would be read as escapes or variables.
    const std::string body = answer.substr(headEnd + 4);
    if (body.find_first_of("\"\\$") != std::string::npos) return false;

    std::string type = "text/html", extra;
    std::stringstream head(answer.substr(0, headEnd));
    std::string line;
    std::getline(head, line);  // status line
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (value.find_first_of("\"\\;{}$") != std::string::npos)
            continue;  // not quotable in the config; our own headers never need it
        if (strcasecmp(name.c_str(), "Content-Type") == 0)
            type = value;
        else if (strcasecmp(name.c_str(), "Server") != 0)
            extra += "      add_header " + name + " \"" + value + "\";\n";
    }

    std::string d = dir.string();
    fs::create_directories(dir);
    std::ofstream conf(dir / "nginx.conf", std::ios::binary);
    long serverCpus = std::max(1L, serverCoreCount());
    conf << "daemon off;\n"
         << "worker_processes " << serverCpus
         << ";\n"
            "pid "
         << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
            "http {\n"
         << "  access_log " << d
         << "/access.log;\n"
            "  server_tokens off;\n"
            "  keepalive_timeout 0;\n"
            "  ssi on;\n"
            "  chunked_transfer_encoding off;\n"
         << "  client_body_temp_path " << d << "/tmp_body;\n"
         << "  proxy_temp_path " << d << "/tmp_proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp_fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp_uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp_scgi;\n"
         << "  server {\n"
         << "    listen " << addr << ":" << port << ";\n"
         << "    location = /hello {\n"
         << "      default_type \"" << type << "\";\n"
         << extra << "      return 200 \"" << body << "\";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    return conf.good();
}

// Every answer here ends with a close, which wrk counts as one read error;
// read errors beyond that are connections closed without an answer.
long closedUnanswered(const WrkResult &r) { return std::max(0L, r.readErrors - r.requests); }

void printRun(const char *name, const Load &l)
{
    const WrkResult &r = l.wrk;
    printf("  %-7s %7.0f req/s   p99 %7.2f ms   %7ld requests   CPU %6.1f us/request   busy: wrk %3.0f %%, server "
           "%3.0f %% of their cores   errors: connect %ld, write %ld, timeout %ld, non-2xx %ld, closed unanswered "
           "%ld\n",
           name, r.rps, r.p99Ms, r.requests, l.cpuPerRequestUs(), 100 * r.loadCpuShare, 100 * l.serverShare(),
           r.connectErrors, r.writeErrors, r.timeouts, r.non2xx, closedUnanswered(r));
}

std::string bodyOf(const std::string &answer)
{
    size_t headEnd = answer.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : answer.substr(headEnd + 4);
}

int fail(const char *what, const std::string &detail = {})
{
    fprintf(stderr, "bench_http_control: %s\n", what);
    fwrite(detail.data(), 1, detail.size(), stderr);
    return 1;
}

int run(const fs::path &tmp)
{
    std::string wrk = findProgram("wrk"), nginx = findProgram("nginx");

    std::string addr = pickAddress(93);
    if (addr.empty()) return fail("no free loopback address for the service's fixed ports");
    Child mirelo;
    fs::create_directories(tmp / "home");
    if (!mirelo.start(onCores(serverCores(), {MIRELO_PROGRAM}),
                      {"MIRELO_HOME=" + (tmp / "home").string(), "MIRELO_LISTEN_ADDR=" + addr},
                      (tmp / "mirelo.out").string()) ||
        !waitAnswering(addr, kMireloPort, mirelo))
        return fail("mirelo did not answer /hello", "program: " MIRELO_PROGRAM "\n");
    std::string mireloAnswer = httpGet(addr, kMireloPort, "/hello");

    unsigned short nginxPort = freePort(addr);
    fs::path ngDir = tmp / "nginx";
    Child ng;
    if (nginxPort == 0 || !writeNginxConfig(ngDir, addr, nginxPort, mireloAnswer) ||
        !ng.start(onCores(serverCores(), {nginx, "-p", ngDir.string() + "/", "-c", (ngDir / "nginx.conf").string(),
                                          "-e", (ngDir / "error.log").string()}),
                  {}, (ngDir / "nginx.out").string()) ||
        !waitAnswering(addr, nginxPort, ng)) {
        std::ifstream log(ngDir / "error.log");
        return fail("nginx did not start", std::string(std::istreambuf_iterator<char>(log), {}));
    }
    std::string nginxAnswer = httpGet(addr, nginxPort, "/hello");
    if (bodyOf(mireloAnswer) != bodyOf(nginxAnswer))
        return fail("nginx does not serve mirelo's body bytes",
                    "mirelo:\n" + mireloAnswer + "\nnginx:\n" + nginxAnswer + "\n");

    sleepMs(kSettleMs);  // the probes' threads end
    ProcSample base = readProc(mirelo.pid());
    PeakSampler peak(mirelo.pid());

    std::string mUrl = "http://" + addr + ":" + std::to_string(kMireloPort) + "/hello";
    std::string nUrl = "http://" + addr + ":" + std::to_string(nginxPort) + "/hello";
    const std::string think = (tmp / "think.lua").string();
    std::ofstream(think) << "function delay()\n  return " << kThinkMs << "\nend\n";

    Load mFast = measure(wrk, mUrl, mirelo.pid(), false, kSeconds);
    if (!mirelo.alive()) return fail(("mirelo ended under load: " + mirelo.status() + "\n").c_str(), mFast.wrk.output);
    Load nFast = measure(wrk, nUrl, ng.pid(), true, kSeconds);
    Load mSame = measure(wrk, mUrl, mirelo.pid(), false, kSeconds, think);
    Load nSame = measure(wrk, nUrl, ng.pid(), true, kSeconds, think);
    for (const Load *l : {&mFast, &nFast, &mSame, &nSame})
        if (!l->wrk.ok) return fail("wrk gave no figures", l->wrk.output);
    const WrkResult &m = mFast.wrk;

    // Top up to the request count for the thread and memory figures.
    long total = m.requests + mSame.wrk.requests, refused = m.connectErrors + mSame.wrk.connectErrors;
    for (int round = 0; round < 5 && total < kRequestsBeforeCount; ++round) {
        double remaining = double(kRequestsBeforeCount - total);
        int seconds = std::clamp(int(std::ceil(remaining / std::max(m.rps, 100.0))) + 1, 1, 120);
        WrkResult more = runWrk(wrk, mUrl, seconds);
        if (!more.ok || !mirelo.alive()) return fail("mirelo failed while topping up the request count", more.output);
        total += more.requests;
        refused += more.connectErrors;
    }
    ProcSample top = peak.finish();

    // Settle: the pool's extra threads end after a few idle seconds.
    auto t0 = std::chrono::steady_clock::now();
    sleepMs(kSettleMs);
    ProcSample after = readProc(mirelo.pid());
    for (int waited = kSettleMs; after.threads > base.threads + kKeptWorkers && waited < kSettleLimitMs;
         waited += 100) {
        sleepMs(100);
        after = readProc(mirelo.pid());
    }
    double settled = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    printf("GET /hello, %d connections, %d s a run; wrk, %ld threads on cores %s; servers on cores %s; both close "
           "each connection after its answer; answer bytes: mirelo %zu, nginx %zu, same %zu-byte body\n",
           kConnections, kSeconds, loadCoreCount(), loadCores().empty() ? "(any)" : loadCores().c_str(),
           serverCores().empty() ? "(any)" : serverCores().c_str(), mireloAnswer.size(), nginxAnswer.size(),
           bodyOf(mireloAnswer).size());
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    printf("as fast as they go (mirelo %s:%u, nginx %s:%u); load average %s:\n", addr.c_str(), kMireloPort,
           addr.c_str(), nginxPort, load.c_str());
    printRun("mirelo", mFast);
    printRun("nginx", nFast);
    printf("  bound: mirelo's run %s; nginx's run %s\n", boundOf(mFast).c_str(), boundOf(nFast).c_str());
    printf("  ratio mirelo / nginx: requests/s %.2f, p99 latency %.2f (above 1: mirelo slower)\n",
           m.rps / nFast.wrk.rps, m.p99Ms / nFast.wrk.p99Ms);
    printf("the same offered load, each connection waiting %d ms between requests (about %.0f requests/s):\n", kThinkMs,
           kConnections * 1000.0 / kThinkMs);
    printRun("mirelo", mSame);
    printRun("nginx", nSame);
    printf("  server CPU per request: mirelo %.1f us, nginx %.1f us (ratio %.2f); as fast as they go: %.1f / %.1f "
           "us (%.2f)\n",
           mSame.cpuPerRequestUs(), nSame.cpuPerRequestUs(), mSame.cpuPerRequestUs() / nSame.cpuPerRequestUs(),
           mFast.cpuPerRequestUs(), nFast.cpuPerRequestUs(), mFast.cpuPerRequestUs() / nFast.cpuPerRequestUs());
    printf("mirelo after %ld requests, settled %.1f s later:\n", total, settled);
    printf("              baseline   peak under load      after\n");
    printf("  threads   %10ld %14ld %10ld\n", base.threads, top.threads, after.threads);
    printf("  VmRSS kB  %10ld %14ld %10ld\n", base.rssKb, top.rssKb, after.rssKb);

    if (!mirelo.alive()) return fail(("mirelo ended after the load: " + mirelo.status()).c_str());
    bench::Goals goals("bench_http_control");
    // Both served the same requests: a rate that fell short of the other's is no longer the same load.
    // (Each connection's cycle is the think time plus the answer's latency, so the think time is long
    // beside any latency here.)
    const double served = std::min(mSame.wrk.rps, nSame.wrk.rps) / std::max(mSame.wrk.rps, nSame.wrk.rps);
    goals.Check("same offered load: both served within 5 % of each other's rate", served >= 0.95,
                std::to_string(int(mSame.wrk.rps)) + " / " + std::to_string(int(nSame.wrk.rps)) + " req/s");
    goals.Ratio("server CPU per request at the same offered load / nginx's", mSame.cpuPerRequestUs(),
                nSame.cpuPerRequestUs(), bench::AtMost(kCpuPerRequestGoal), "us");
    goals.Check("threads back to baseline plus the kept workers", after.threads <= base.threads + kKeptWorkers,
                std::to_string(after.threads) + " after, " + std::to_string(base.threads) + " at baseline");
    goals.Check("no connection refused under load", refused == 0, std::to_string(refused) + " refused");
    return goals.Finish();
}

}  // namespace

int main()
{
    if (findProgram("wrk").empty() || findProgram("nginx").empty()) {
        printf("bench_http_control: skipped, needs wrk and nginx (Debian: apt-get install wrk nginx)\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    const char *tmpRoot = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(tmpRoot) + "/bench_http_control.XXXXXX";
    if (!mkdtemp(pattern.data())) return fail("cannot make a temporary folder");
    int rc = run(pattern);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return rc;
}
