// rudppeer: the answering side of the reliable-UDP protocol on a UDP socket,
// for tests and benchmarks.
//
//   rudppeer [--listen IP:PORT] [--mode MODE] [--relay-head BYTES] [--nrut 1]
//            [--heartbeat-ms N] [--duration-s N] [--no-log]
//   rudppeer --relay 1 [--listen IP:PORT] [--duration-s N] [--no-log]
//
// --relay 1 makes it the SDK's relay server instead (nrut_relay.h): it
// forwards between two peers that asked for a channel with the same id.
//
// MODE: echo (default), silent, wrongnonce, error, noacks, reversed, stale,
// otherack, hugecount, short, overlong, peerclose, quiet, sink (see
// rudp_answerer.h). Prints "PORT <n>" first, then one line per event:
// "<ms since start> <event> ...". Ends on SIGTERM/SIGINT or after the
// duration (default 600 s), printing the counters.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nrut_relay.h"
#include "peer_keys.h"
#include "rudp_answerer.h"

namespace {

// Set only by the SIGTERM/SIGINT handler and read by both loops, which recheck it after each poll
// of at most one second.
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

using rudppeer::AddressOf;
using rudppeer::KeyOf;
using rudppeer::NowMs;

// Prints the reason and the usage line to standard error and returns exit status 2 for main to
// return.
int usage(const char *why)
{
    fprintf(stderr,
            "rudppeer: %s\nusage: rudppeer [--listen IP:PORT] [--mode MODE] [--relay-head BYTES] [--nrut 1] "
            "[--heartbeat-ms N] [--duration-s N] [--no-log] | --relay 1 [--listen IP:PORT]\n",
            why);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string listen = "127.0.0.1:0";
    rudppeer::Options options;
    double duration = 600;
    bool logging = true;
    bool relay = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-log") {
            logging = false;
            continue;
        }
        // Every option but --no-log takes the next argument as its value; an option with nothing
        // after it is an error.
        if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
        std::string v = argv[++i];
        if (arg == "--listen")
            listen = v;
        else if (arg == "--mode") {
            if (!rudppeer::ParseMode(v, &options.mode)) return usage(("unknown mode " + v).c_str());
        } else if (arg == "--nrut")
            options.nrut = v == "1";
        else if (arg == "--relay")
            relay = v == "1";
        else if (arg == "--relay-head")
            options.relayHead = static_cast<uint32_t>(atoi(v.c_str()));
        else if (arg == "--heartbeat-ms")
            options.heartbeatMs = static_cast<uint32_t>(atoi(v.c_str()));
        else if (arg == "--duration-s")
            duration = atof(v.c_str());
        else
            return usage(("unknown option " + arg).c_str());
    }
    size_t colon = listen.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(listen.c_str() + colon + 1)));
    if (colon == std::string::npos || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return usage("bad --listen");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("rudppeer: bind");
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the bound address, so a port of 0 is reported as the one the system picked.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The PORT line is printed and flushed before any event line, so a test driver can read it
    // first.
    printf("PORT %u\n", ntohs(addr.sin_port));
    fflush(stdout);

    uint64_t start = NowMs();
    // Both the relay and the answerer send through this; the peer key is turned back into an IPv4
    // address and port.
    auto output = [fd](uint64_t to, const uint8_t *data, size_t length) {
        sockaddr_in a = AddressOf(to);
        sendto(fd, data, length, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    };
    // Event lines are stamped with milliseconds since start and flushed at once; --no-log silences
    // them but not the PORT and COUNTERS lines.
    auto logLine = [start, logging](const std::string &line) {
        if (!logging) return;
        printf("%llu %s\n", static_cast<unsigned long long>(NowMs() - start), line.c_str());
        fflush(stdout);
    };
    // The seed mixes the start time with the process id, so two instances started together draw
    // different tokens and ids.
    uint64_t seed = static_cast<uint64_t>(start) ^ static_cast<uint64_t>(getpid());
    std::vector<uint8_t> buf(65536);
    // end is start plus the duration in milliseconds; for example, the default 600 s gives start +
    // 600000.
    uint64_t end = start + static_cast<uint64_t>(duration * 1000);
    if (relay) {
        rudppeer::NrutRelay server(output, seed, logLine);
        while (!g_stop && NowMs() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            // After poll reports input, up to 256 datagrams are drained without blocking before
            // the stop and end checks run again.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n =
                    recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
                // A negative result, including no more data under MSG_DONTWAIT, ends the drain.
                if (n < 0) break;
                server.Input(KeyOf(from), buf.data(), static_cast<size_t>(n));
            }
        }
        printf("COUNTERS requests=%llu forwarded=%llu dropped=%llu\n", (unsigned long long)server.requests(),
               (unsigned long long)server.forwarded(), (unsigned long long)server.dropped());
        close(fd);
        return 0;
    }
    rudppeer::Answerer answerer(options, output, seed, logLine);
    while (!g_stop && NowMs() < end) {
        uint64_t now = NowMs();
        // Update runs first on each pass, so its deadline sets the poll time-out.
        uint64_t due = answerer.Update(now);
        // The wait is capped at 1000 ms and is 0 when the deadline has passed; for example, a
        // deadline 250 ms ahead gives 250, and no deadline waits the full second.
        int timeout = due == UINT64_MAX ? 1000 : due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1000));
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0) continue;
        for (int i = 0; i < 256; ++i) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0) break;
            // Each datagram is stamped with the time it was taken, not with the pass's now.
            answerer.Input(KeyOf(from), buf.data(), static_cast<size_t>(n), NowMs());
        }
    }
    // The counters are printed once the loop ends, whether by signal or by duration.
    const rudppeer::Counters &c = answerer.counters();
    printf("COUNTERS requests=%zu delivered=%llu closes=%llu closeacks=%llu heartbeats=%llu unheaded=%llu "
           "relayrequests=%llu malformed=%llu\n",
           c.requests.size(), (unsigned long long)c.delivered, (unsigned long long)c.closes,
           (unsigned long long)c.closeAcks, (unsigned long long)c.heartbeats, (unsigned long long)c.unheaded,
           (unsigned long long)c.relayRequests, (unsigned long long)c.malformed);
    close(fd);
    return 0;
}
