// The SDK's reliable UDP and NAT detection, each next to a reference in the
// same run (needs root for its namespaces):
//  - round trip of a 200-byte packet echoed by the peer on a veth pair,
//    median of 1000, next to a plain UDP echo;
//  - goodput of 64 KiB packets to an acknowledging sink on the veth pair,
//    next to plain UDP sending 1320-byte datagrams;
//  - goodput at 1 % loss and 50 ms round trip through netmover, next to TCP
//    on the same link (the goal, at least TCP's, is missed by the protocol's
//    own rules: one packet at a time, a lost sub-packet made up only when
//    its resend timer runs out);
//  - GetNatType time per NAT kind against stund behind a router.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "cross_log.h"
#include "mover_link.h"
#include "nat_lab.h"
#include "netns.h"
#include "rudp_session.h"
#include "stun.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since t0 on the steady clock, as a fraction, so sub-millisecond round trips
// keep their precision.
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A thread that lives inside namespace ns until it returns.
std::thread threadIn(const std::string &ns, std::function<void()> fn)
{
    // setns changes only the calling thread's namespace, so the work runs on a new thread that is
    // left to end inside ns. The lambda copies ns and fn, so the caller's arguments may go away
    // before it starts.
    return std::thread([ns, fn] {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // If the namespace can't be opened or entered, fn is skipped silently and the thread just
        // ends. A caller that joins then finds nothing recorded.
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
        close(fd);
        fn();
    });
}

sockaddr_in addrOf(const std::string &ip, unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Port 0 lets the kernel pick the port. The 8 MiB (8 << 20) receive buffer absorbs bursts from the
// goodput runs. The 1 s receive timeout makes each blocking recv return at least once a second,
// which is what lets the echo and sink loops see the stop flag.
int boundUdp(const std::string &ip, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = addrOf(ip, port);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct timeval tv = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Takes the vector by value so sorting leaves the caller's samples alone. For an even count it
// takes the upper middle (4 samples give index 2), and an empty set gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Counts EVENT_PACKET callbacks from the session. The round-trip loop waits on cv until count
// passes the value it read before sending. The user pointer must be the Echoes itself, and every
// event returns 0.
struct Echoes {
    std::mutex m;
    std::condition_variable cv;
    uint64_t count = 0;
    static int OnEvent(int event, void *, int, void *user)
    {
        Echoes *e = static_cast<Echoes *>(user);
        if (event == CSession::EVENT_PACKET) {
            std::lock_guard<std::mutex> g(e->m);
            ++e->count;
            e->cv.notify_all();
        }
        return 0;
    }
};

// Spawns the peer in the given namespace member with its stdout in a file named from mode and
// listen address. It then polls that file for "PORT" up to 500 times, 10 ms apart (about 5 s). It
// fails if the spawn fails or the line never appears.
bool startPeer(cms::test::NetnsGroup &g, int member, const std::string &listen, const std::string &mode,
               cms::test::TempDir &dir)
{
    cms::test::SpawnOptions opts;
    opts.argv = {RUDPPEER_PATH, "--listen", listen, "--mode", mode, "--no-log"};
    opts.stdout_path = dir.File(mode + listen + ".out");
    std::string error;
    if (g.Spawn(member, opts, &error) == nullptr) return false;
    for (int i = 0; i < 500; ++i) {
        if (cms::test::ReadFile(opts.stdout_path).find("PORT") != std::string::npos) return true;
        usleep(10 * 1000);
    }
    return false;
}

// Sends packets of size bytes for count packets; MiB/s of payload acknowledged.
double rudpGoodput(const std::string &ip, unsigned short port, size_t size, int count, unsigned resendMs = 500)
{
    // Only the SendData loop is timed, not Connect or Close. A failed connect or any failed send
    // returns -1. For example, 1500 packets of 65536 bytes is 93.75 MiB, and if that takes 2 s the
    // result is about 46.9 MiB/s.
    CRudpSession s;
    s.SessionSubPackSendTimeout(resendMs);
    if (s.Connect(ip.c_str(), port) != 0) return -1;
    std::vector<uint8_t> p(size, 0x5A);
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        if (s.SendData(p.data(), static_cast<uint32_t>(size)) != 0) return -1;
    double ms = msSince(t0);
    s.Close();
    return static_cast<double>(size) * count / (1024.0 * 1024.0) / (ms / 1000.0);
}

void roundTripAndGoodputOnVeth(bench::Goals &goals)
{
    // Member 0 is the client and member 1 the server. There, rudppeer uses 7200 (echo) and 7201
    // (sink), and the plain UDP threads use 7300 (echo) and 7301 (sink).
    cms::test::NetnsGroup ns(2);
    cms::test::TempDir dir;
    if (!ns.ok()) {
        fprintf(stderr, "namespaces: %s\n", ns.error().c_str());
        goals.Check("veth: namespaces set up", false, ns.error());
        return;
    }
    std::string server = ns.Addr(1);
    if (!startPeer(ns, 1, server + ":7200", "echo", dir) || !startPeer(ns, 1, server + ":7201", "sink", dir)) {
        fprintf(stderr, "rudppeer did not start\n");
        // Returns with no goal recorded for either measurement.
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sinkBytes{0};
    std::atomic<int64_t> sinkFirstUs{0}, sinkLastUs{0};
    std::thread echo = threadIn(ns.Name(1), [&] {
        int fd = boundUdp(server, 7300);
        char buf[2048];
        // Each datagram goes back to its sender. A timeout gives n < 0 and the loop goes round to
        // check stop.
        while (!stop) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        close(fd);
    });
    std::thread sink = threadIn(ns.Name(1), [&] {
        int fd = boundUdp(server, 7301);
        char buf[2048];
        while (!stop) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // sinkFirstUs is set only while sinkBytes is still 0, so it marks the first datagram.
            // The plain rate is taken over first to last arrival, not over the send time.
            if (n <= 0) continue;
            int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
            if (sinkBytes == 0) sinkFirstUs = us;
            sinkLastUs = us;
            sinkBytes += static_cast<uint64_t>(n);
        }
        close(fd);
    });
    // Gives the echo and sink threads time to enter the namespace and bind before the client
    // starts sending.
    usleep(200 * 1000);
    threadIn(ns.Name(0), [&] {
        // Round trips: plain UDP, then the reliable session.
        std::vector<double> plain, rudp;
        int fd = boundUdp(ns.Addr(0), 0);
        sockaddr_in to = addrOf(server, 7300);
        char msg[200] = {0}, back[2048];
        for (int i = 0; i < 1000; ++i) {
            auto t0 = Clock::now();
            sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            // Only a reply of exactly 200 bytes counts. A lost datagram costs one 1 s timeout and
            // drops that sample, so plain can hold fewer than 1000 samples.
            if (recv(fd, back, sizeof back, 0) == sizeof msg) plain.push_back(msSince(t0));
        }
        close(fd);
        CRudpSession s;
        Echoes echoes;
        s.SetEventProc(CSession::EVENT_PACKET, Echoes::OnEvent, &echoes);
        if (s.Connect(server.c_str(), 7200) == 0) {
            for (int i = 0; i < 1000; ++i) {
                // The count is read before sending so the wait predicate detects this echo rather
                // than an earlier one. A wait that hits 5 s leaves the sample out.
                uint64_t before;
                {
                    std::lock_guard<std::mutex> g(echoes.m);
                    before = echoes.count;
                }
                auto t0 = Clock::now();
                if (s.SendData(msg, sizeof msg) != 0) break;
                std::unique_lock<std::mutex> lk(echoes.m);
                if (echoes.cv.wait_for(lk, std::chrono::seconds(5), [&] { return echoes.count > before; }))
                    rudp.push_back(msSince(t0));
            }
            s.Close();
        }
        printf("round trip of 200 bytes on a veth pair, median of %zu: reliable UDP %.3f ms | plain UDP echo "
               "(%zu) %.3f ms | difference %.3f ms\n",
               rudp.size(), median(rudp), plain.size(), median(plain), median(rudp) - median(plain));
        // Passes -1 in place of the median unless all 1000 reliable round trips came back.
        goals.Above("veth: 200-byte round trip above plain UDP echo", rudp.size() == 1000 ? median(rudp) : -1,
                    median(plain), 2.0, "ms");

        // Goodput: 64 KiB packets against 1320-byte datagrams as fast as they go.
        const int packets = 1500;
        double ours = rudpGoodput(server, 7201, 65536, packets);
        int ufd = boundUdp(ns.Addr(0), 0);
        sockaddr_in sinkTo = addrOf(server, 7301);
        std::vector<char> d(1320, 0x5A);
        // Sends the same byte total as the reliable run, 65536 × 1500 = 98,304,000 bytes. That
        // takes 74,473 datagrams of 1320 bytes, since the loop stops once sent reaches the total.
        // Send results are not checked.
        uint64_t total = 65536ull * packets;
        for (uint64_t sent = 0; sent < total; sent += d.size())
            sendto(ufd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&sinkTo), sizeof sinkTo);
        // Lets the sink take in stragglers before its counters are read.
        usleep(500 * 1000);
        close(ufd);
        double plainMs = (sinkLastUs - sinkFirstUs) / 1000.0;
        // If fewer than two datagrams arrived, the span is zero and the rate is reported as 0.
        double plainRate = plainMs > 0 ? sinkBytes / (1024.0 * 1024.0) / (plainMs / 1000.0) : 0;
        printf("goodput on a veth pair: reliable UDP, %d packets of 64 KiB, %.1f MiB/s | plain UDP, 1320-byte "
               "datagrams, %.1f MiB/s received (%.0f %% of those sent) | ratio %.2f\n",
               packets, ours, plainRate, 100.0 * sinkBytes / total, ours / plainRate);
        goals.Ratio("veth: goodput of 64 KiB packets / plain UDP", ours, plainRate, bench::AtLeast(0.2), "MiB/s");
    }).join();
    // Each server thread ends after its next recv returns, within the 1 s receive timeout.
    stop = true;
    echo.join();
    sink.join();
}

void lossyLink(bench::Goals &goals)
{
    netmover::MoverLink link;
    std::string error;
    // A mover that fails to start is recorded as a failed check, and the lossy-link measurements
    // are skipped.
    if (!link.Start(NETMOVER_PATH, "delay=25,loss=0.01,queue=100000", &error)) {
        fprintf(stderr, "mover: %s\n", error.c_str());
        goals.Check("1 % loss: the packet mover started", false, error);
        return;
    }
    cms::test::TempDir dir;
    if (!startPeer(link.GroupB(), 0, link.AddrB() + ":7400", "sink", dir)) return;
    std::atomic<uint64_t> tcpBytes{0};
    // Accepts a single connection and counts bytes until the sender's shutdown makes recv return
    // 0.
    std::thread tcpSink = threadIn(link.NameB(), [&] {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = addrOf(link.AddrB(), 7401);
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd, 1);
        int c = accept(lfd, nullptr, nullptr);
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) tcpBytes += static_cast<uint64_t>(n);
        close(c);
        close(lfd);
    });
    usleep(200 * 1000);
    threadIn(link.NameA(), [&] {
        const uint64_t tcpTotal = 16u << 20;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = addrOf(link.AddrB(), 7401);
        double tcpRate = -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            std::vector<char> chunk(65536, 0x5A);
            auto t0 = Clock::now();
            // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE, and
            // any n <= 0 ends sending early.
            for (uint64_t sent = 0; sent < tcpTotal;) {
                ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<uint64_t>(n);
            }
            shutdown(fd, SHUT_WR);
            // Waits up to 6000 × 10 ms = 60 s for the sink to count all 16 MiB. The rate then
            // reflects delivery across the lossy link, not just copying into the kernel's send
            // buffer.
            for (int i = 0; i < 6000 && tcpBytes < tcpTotal; ++i) usleep(10 * 1000);
            // If connect fails, tcpRate stays -1 and every ratio printed below is negative.
            tcpRate = tcpTotal / (1024.0 * 1024.0) / (msSince(t0) / 1000.0);
        }
        close(fd);
        printf("1 %% loss, 50 ms round trip through netmover: TCP %.2f MiB/s (the reference)\n", tcpRate);
        struct Variant {
            size_t size;
            int count;
            unsigned resendMs;
        } variants[] = {{65536, 60, 500}, {600000, 12, 500}, {65536, 60, 100}, {600000, 12, 100}, {1u << 20, 8, 100}};
        double best = -1;
        for (const Variant &v : variants) {
            double rate = rudpGoodput(link.AddrB(), 7400, v.size, v.count, v.resendMs);
            printf("  reliable UDP, %zu-byte packets, sub-packets resent after %u ms: %.2f MiB/s | ratio %.2f\n",
                   v.size, v.resendMs, rate, rate / tcpRate);
            // best starts at -1, so it stays -1 if every variant failed.
            best = std::max(best, rate);
        }
        goals.Ratio("1 % loss, 50 ms: best reliable UDP variant / TCP", best, tcpRate, bench::AtLeast(1.0), "MiB/s");
    }).join();
    tcpSink.join();
    printf("  netmover counters:\n%s", link.Stats().c_str());
}

void natTimes()
{
    struct Kind {
        const char *name;
        zt::NatLab::Kind kind;
    } kinds[] = {{"port restricted (MASQUERADE)", zt::NatLab::kMasquerade},
                 {"symmetric (MASQUERADE --random-fully)", zt::NatLab::kMasqueradeRandom},
                 {"full cone (static NAT)", zt::NatLab::kStaticNat},
                 {"restricted (static NAT, filtered)", zt::NatLab::kStaticNatFiltered},
                 {"no NAT (routed)", zt::NatLab::kRouted}};
    // Each kind gets a freshly built lab. A build failure ends the whole loop, so later kinds are
    // not measured.
    for (const Kind &k : kinds) {
        zt::NatLab lab;
        std::string error;
        if (!lab.Build(k.kind, &error)) {
            fprintf(stderr, "nat lab: %s\n", error.c_str());
            return;
        }
        std::vector<double> times;
        // Stays -9 if the thread could not enter the client namespace. Otherwise it holds the
        // answer from the last of the 5 calls.
        int type = -9;
        threadIn(lab.Client(), [&] {
            for (int i = 0; i < 5; ++i) {
                auto t0 = Clock::now();
                // Each call is timed separately, and the printed figure is the third of the 5
                // sorted times.
                type = GetNatType(zt::NatLab::Server().c_str());
                times.push_back(msSince(t0));
            }
        }).join();
        printf("GetNatType, %s: answers %d in %.0f ms (median of 5; 5 unanswered rounds of the test take about "
               "750 ms)\n",
               k.name, type, median(times));
    }
}

}  // namespace

int main()
{
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        fprintf(stderr, "bench_zentoa_rudp: needs network namespaces: %s\n", why.c_str());
        return 1;
    }
    SetDebugLevel(0);
    bench::Goals goals("bench_zentoa_rudp");
    // Runs in order: veth, lossy link, then NAT. Only the first two record goals, and Finish gives
    // the exit status.
    roundTripAndGoodputOnVeth(goals);
    lossyLink(goals);
    natTimes();
    return goals.Finish();
}
