// netmover: moves IP packets between two network namespaces through a TUN
// device in each, with delay, jitter, loss, reordering, duplication and a
// rate limit per direction. TCP, UDP and ICMP all cross the same link.
//
//   netmover --ns-a NS1 --ns-b NS2 --addr-a 10.9.0.1/24 --addr-b 10.9.0.2/24
//            [--dev mv0] [--mtu 1500] [--link SPEC] [--a2b SPEC] [--b2a SPEC]
//            [--seed N] [--duration-s N] [--stats-file PATH]
//
// SPEC is a comma list of delay=MS, jitter=MS, loss=P, reorder=P, dup=P,
// rate=KBIT, queue=PACKETS; --link sets both directions, --a2b and --b2a
// then change one. "READY" on standard output once both devices are up;
// SIGTERM or SIGINT (or the duration) ends it, and the counters go to
// standard error (and the stats file).

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link_model.h"
#include "tun_device.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

uint64_t nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

int usage(const char *why)
{
    fprintf(stderr,
            "netmover: %s\n"
            "usage: netmover --ns-a NS1 --ns-b NS2 --addr-a A/LEN --addr-b B/LEN [--dev NAME] [--mtu N]\n"
            "                [--link SPEC] [--a2b SPEC] [--b2a SPEC] [--seed N] [--duration-s N]\n"
            "                [--stats-file PATH]\n"
            "SPEC: delay=MS,jitter=MS,loss=P,reorder=P,dup=P,rate=KBIT,queue=PACKETS\n",
            why);
    return 2;
}

struct Side {
    int fd = -1;
    uint64_t readErrors = 0;
    uint64_t writeDrops = 0;
};

std::string statsLine(const char *name, const netmover::LinkModel &m, const Side &to)
{
    const netmover::LinkStats &s = m.stats();
    char line[256];
    snprintf(line, sizeof line,
             "%s in=%llu out=%llu lost=%llu overflow=%llu reordered=%llu duplicated=%llu "
             "write_drops=%llu\n",
             name, (unsigned long long)s.in, (unsigned long long)s.out, (unsigned long long)s.lost,
             (unsigned long long)s.overflow, (unsigned long long)s.reordered, (unsigned long long)s.duplicated,
             (unsigned long long)to.writeDrops);
    return line;
}

// Reads every packet waiting on from (bounded per round) into the model.
void drain(Side &from, netmover::LinkModel &model, std::vector<uint8_t> &buf)
{
    for (int i = 0; i < 256; ++i) {
        ssize_t n = read(from.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) ++from.readErrors;
            return;
        }
        if (n == 0) return;
        model.Push(nowUs(), buf.data(), static_cast<size_t>(n));
    }
}

void deliver(netmover::LinkModel &model, Side &to)
{
    std::vector<uint8_t> packet;
    uint64_t now = nowUs();
    while (model.PopDue(now, &packet)) {
        if (write(to.fd, packet.data(), packet.size()) < 0) ++to.writeDrops;  // the device queue is full
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::string nsA, nsB, addrA, addrB, dev = "mv0", statsFile;
    std::string linkSpec, a2bSpec, b2aSpec;
    int mtu = 1500;
    uint64_t seed = 1;
    double duration = 3600;  // a forgotten mover ends by itself
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
        std::string v = argv[++i];
        if (arg == "--ns-a")
            nsA = v;
        else if (arg == "--ns-b")
            nsB = v;
        else if (arg == "--addr-a")
            addrA = v;
        else if (arg == "--addr-b")
            addrB = v;
        else if (arg == "--dev")
            dev = v;
        else if (arg == "--mtu")
            mtu = atoi(v.c_str());
        else if (arg == "--link")
            linkSpec = v;
        else if (arg == "--a2b")
            a2bSpec = v;
        else if (arg == "--b2a")
            b2aSpec = v;
        else if (arg == "--seed")
            seed = strtoull(v.c_str(), nullptr, 10);
        else if (arg == "--duration-s")
            duration = atof(v.c_str());
        else if (arg == "--stats-file")
            statsFile = v;
        else
            return usage(("unknown option " + arg).c_str());
    }
    if (nsA.empty() || nsB.empty() || addrA.empty() || addrB.empty())
        return usage("namespaces and addresses are needed");
    if (mtu < 576 || mtu > 65535) return usage("mtu out of range");

    netmover::LinkSpec specA2B, specB2A;
    std::string error;
    if (!netmover::ParseLinkSpec(linkSpec, &specA2B, &error) || !netmover::ParseLinkSpec(linkSpec, &specB2A, &error) ||
        !netmover::ParseLinkSpec(a2bSpec, &specA2B, &error) || !netmover::ParseLinkSpec(b2aSpec, &specB2A, &error))
        return usage(error.c_str());

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Side a, b;
    a.fd = netmover::OpenTunIn(nsA, dev, addrA, mtu, &error);
    if (a.fd >= 0) b.fd = netmover::OpenTunIn(nsB, dev, addrB, mtu, &error);
    if (a.fd < 0 || b.fd < 0) {
        fprintf(stderr, "netmover: %s\n", error.c_str());
        return 1;
    }
    netmover::LinkModel a2b(specA2B, seed), b2a(specB2A, seed * 2654435761ULL + 1);
    printf("READY\n");
    fflush(stdout);

    std::vector<uint8_t> buf(65536);
    uint64_t end = nowUs() + static_cast<uint64_t>(duration * 1e6);
    while (!g_stop) {
        uint64_t now = nowUs();
        if (now >= end) break;
        uint64_t due = std::min(std::min(a2b.NextDueUs(), b2a.NextDueUs()), end);
        uint64_t waitUs = due > now ? due - now : 0;
        if (waitUs > 1000000) waitUs = 1000000;
        struct timespec ts = {static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
        struct pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        int rc = ppoll(fds, 2, &ts, nullptr);
        if (rc < 0 && errno != EINTR) {
            perror("netmover: poll");
            break;
        }
        if (rc > 0) {
            if (fds[0].revents & POLLIN) drain(a, a2b, buf);
            if (fds[1].revents & POLLIN) drain(b, b2a, buf);
        }
        deliver(a2b, b);
        deliver(b2a, a);
    }
    std::string stats = statsLine("a2b", a2b, b) + statsLine("b2a", b2a, a);
    fputs(stats.c_str(), stderr);
    if (!statsFile.empty()) {
        FILE *f = fopen(statsFile.c_str(), "w");
        if (f != nullptr) {
            fputs(stats.c_str(), f);
            fclose(f);
        }
    }
    close(a.fd);
    close(b.fd);
    return 0;
}
