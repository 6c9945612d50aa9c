// How well a well-behaved client is served while others attack the service:
// the latency of GET /hello (connect, request, whole answer) for probes sent
// one after another, under each attack, next to the same probes with no
// attack just before it in the same run:
//   - 500 clients that trickle their request heads a byte a second (those the
//     service drops come back at once);
//   - 64 WebSocket connections that upgrade and then send nothing (those
//     closed come back at once, so every slot stays taken);
//   - 300 /connect requests of three channels of an absent device whose
//     clients leave at once, again every two seconds.
// The goal, per attack: the p99 of all its probes under attack (both rounds)
// at most 2x that of the quiet probes beside them, and every probe answered.
// The service runs in a network namespace of its own with loopback only, so
// the device connects it makes reach nothing outside.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "netns.h"
#include "service_bench_kit.h"

namespace {

using namespace benchkit;
namespace fs = std::filesystem;

const std::string kAddr = "127.0.0.1";
constexpr int kProbes = 1000;
constexpr int kProbeGapMs = 3;
constexpr int kRounds = 2;         // quiet, then under attack, this often
constexpr int kBuildUpMs = 1500;   // the attack in full swing before probing
constexpr int kRecoverMs = 12000;  // time-outs of the last attack have passed

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Probes {
    std::vector<double> ms;  // answered ones
    int failed = 0;
};

Probes probe()
{
    Probes p;
    for (int i = 0; i < kProbes; ++i) {
        int64_t t = nowUs();
        std::string a = httpGet(kAddr, kMireloPort, "/hello");
        if (a.find("re: hello") == std::string::npos)
            ++p.failed;
        else
            p.ms.push_back((double)(nowUs() - t) / 1000.0);
        sleepMs(kProbeGapMs);
    }
    std::sort(p.ms.begin(), p.ms.end());
    return p;
}

double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty()) return -1;
    size_t i = (size_t)(q * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// A connection that is still open (nothing to read, no end seen).
bool stillOpen(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// One attack: runs on its own thread until stop is set.
using Attack = std::function<void(std::atomic<bool> &stop)>;

void slowSenders(std::atomic<bool> &stop)
{
    const std::string head = "GET /hello HTTP/1.0\r\nX-Slow: " + std::string(4000, 'a');
    struct Conn {
        int fd = -1;
        size_t sent = 0;
    };
    std::vector<Conn> conns(500);
    while (!stop) {
        for (Conn &c : conns) {
            if (c.fd >= 0 && (!stillOpen(c.fd) || c.sent >= head.size())) {
                close(c.fd);
                c.fd = -1;
            }
            if (c.fd < 0) {
                c.fd = connectTo(kAddr, kMireloPort);
                c.sent = 0;
            }
            if (c.fd >= 0 && send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
        }
        for (int i = 0; i < 10 && !stop; ++i) sleepMs(100);
    }
    for (Conn &c : conns)
        if (c.fd >= 0) close(c.fd);
}

void idleSessions(std::atomic<bool> &stop)
{
    const std::string upgrade = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    std::vector<int> fds(64, -1);
    while (!stop) {
        for (int &fd : fds) {
            if (fd >= 0 && !stillOpen(fd)) {
                close(fd);
                fd = -1;
            }
            if (fd < 0 && (fd = connectTo(kAddr, kMireloPort + 1)) >= 0)
                send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        }
        sleepMs(50);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

void abandonedConnects(std::atomic<bool> &stop)
{
    const std::string body = "{\"user\":\"admin\",\"pwd\":\"x\",\"address\":\"BENCHGONE00000000001\","
                             "\"address_type\":1,\"port\":0,\"dev_id\":\"gone\",\"dev_type\":0,\"channel\":["
                             "{\"ch\":\"1\",\"stream\":0},{\"ch\":\"2\",\"stream\":0},{\"ch\":\"3\",\"stream\":0}]}";
    const std::string req =
        "POST /connect HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    while (!stop) {
        for (int i = 0; i < 300 && !stop; ++i) {
            int fd = connectTo(kAddr, kMireloPort);
            if (fd < 0) continue;
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            close(fd);
        }
        for (int i = 0; i < 20 && !stop; ++i) sleepMs(100);
    }
}

int threadsOf(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

}  // namespace

int main()
{
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_hostile_clients: needs network namespaces (%s); skipped\n", why.c_str());
        return 0;
    }
    cms::test::NetnsGroup ns(1);
    if (!ns.ok()) {
        fprintf(stderr, "namespace: %s\n", ns.error().c_str());
        return 1;
    }
    // Everything from here on (the service, the attackers, the probes) lives
    // in the namespace: threads made later and the child inherit it.
    int nsfd = open(("/var/run/netns/" + ns.Name(0)).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
        fprintf(stderr, "cannot enter the namespace\n");
        return 1;
    }
    close(nsfd);

    char tmpl[] = "/tmp/bench_hostile_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    Child mirelo;
    if (!mirelo.start({MIRELO_PROGRAM}, {"MIRELO_HOME=" + dir}, dir + "/mirelo.out") ||
        !waitAnswering(kAddr, kMireloPort, mirelo)) {
        fprintf(stderr, "mirelo did not start: %s\n", mirelo.status().c_str());
        return 1;
    }

    const struct {
        const char *name;
        Attack attack;
    } attacks[] = {
        {"500 slow senders", slowSenders},
        {"64 idle WebSocket sessions", idleSessions},
        {"300 abandoned 3-channel connects every 2 s", abandonedConnects},
    };
    printf("GET /hello, %d probes %d ms apart, latency in ms (connect to the server's close)\n", kProbes, kProbeGapMs);
    int status = 0;
    bench::Goals goals("bench_hostile_clients");
    for (const auto &a : attacks) {
        Probes allQuiet, allUnder;
        for (int round = 0; round < kRounds; ++round) {
            Probes quiet = probe();
            std::atomic<bool> stop{false};
            std::thread attacker([&] { a.attack(stop); });
            sleepMs(kBuildUpMs);
            const int threads = threadsOf(mirelo.pid());
            Probes under = probe();
            stop = true;
            attacker.join();
            const double q99 = quantile(quiet.ms, 0.99), u99 = quantile(under.ms, 0.99);
            printf("%-44s p50 %6.2f / %6.2f   p99 %7.2f / %7.2f   ratio %5.2f   unanswered %d / %d   "
                   "threads %d\n",
                   a.name, quantile(under.ms, 0.5), quantile(quiet.ms, 0.5), u99, q99, q99 > 0 ? u99 / q99 : -1.0,
                   under.failed, quiet.failed, threads);
            allQuiet.ms.insert(allQuiet.ms.end(), quiet.ms.begin(), quiet.ms.end());
            allUnder.ms.insert(allUnder.ms.end(), under.ms.begin(), under.ms.end());
            allUnder.failed += under.failed;
            sleepMs(kRecoverMs);
        }
        std::sort(allQuiet.ms.begin(), allQuiet.ms.end());
        std::sort(allUnder.ms.begin(), allUnder.ms.end());
        goals.Ratio(std::string(a.name) + ": p99 / quiet p99", quantile(allUnder.ms, 0.99), quantile(allQuiet.ms, 0.99),
                    bench::AtMost(2.0), "ms");
        goals.Check(std::string(a.name) + ": every probe answered", allUnder.failed == 0,
                    std::to_string(allUnder.failed) + " unanswered");
    }
    printf("(each line: under the attack / no attack just before it)\n");
    if (!mirelo.alive()) {
        fprintf(stderr, "mirelo ended: %s\n", mirelo.status().c_str());
        status = 1;
    }
    mirelo.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    const int missed = goals.Finish();
    return status != 0 ? status : missed;
}
