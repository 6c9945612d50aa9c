// Platform layer: socket wrappers, name resolution, and the interface walk on
// the host and inside a namespace whose interfaces the test sets up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "pelk_drop_log.h"
#include "pelk_platform.h"
#include "subprocess.h"

namespace {

// If getsockopt fails, v stays 0, so a bad descriptor reads as 0 here rather than failing on its
// own.
int GetInt(int fd, int opt)
{
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(fd, SOL_SOCKET, opt, &v, &len);
    return v;
}

TEST(PlatformSock, OpenKinds)
{
    // The last argument chooses blocking: with 0 a TCP socket comes out non-blocking, while the
    // UDP socket stays blocking.
    int tcp = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 0);
    int tcp_blocking = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
    int udp = pelk_Sock_Open(PELK_SOCK_UDP, 0, 0, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(tcp_blocking, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(GetInt(tcp, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(GetInt(udp, SO_TYPE), SOCK_DGRAM);
    EXPECT_TRUE(fcntl(tcp, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(tcp_blocking, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(udp, F_GETFL) & O_NONBLOCK);
    // Kind 2 is neither TCP nor UDP, so no socket is made.
    EXPECT_EQ(pelk_Sock_Open(2, 0, 0, 0), -1);
    // Kind checks of the stream-only calls.
    EXPECT_EQ(pelk_Sock_Listen(udp, PELK_SOCK_UDP, 5), -1);
    EXPECT_EQ(pelk_Sock_Accept(tcp, PELK_SOCK_UDP, nullptr, nullptr), -1);
    EXPECT_EQ(pelk_Sock_Bind(udp, 7, 1), 0);  // other kinds bind nothing
    pelk_Sock_Close(tcp);
    pelk_Sock_Close(tcp_blocking);
    pelk_Sock_Close(udp);
}

TEST(PlatformSock, SetOptRaisesSmallSendBuffer)
{
    int a = pelk_Sock_Open(PELK_SOCK_UDP, 0, 0, 0);
    int b = pelk_Sock_Open(PELK_SOCK_UDP, 0, 0, 0);
    // The arguments are descriptor, broadcast, send buffer and receive buffer. A send buffer of
    // 8192 is raised to 64000, so both sockets end with the same kernel sizes.
    ASSERT_EQ(pelk_Sock_SetOpt(a, 1, 8192, 70000), 0);
    ASSERT_EQ(pelk_Sock_SetOpt(b, 0, 64000, 70000), 0);
    EXPECT_EQ(GetInt(a, SO_BROADCAST), 1);
    EXPECT_EQ(GetInt(b, SO_BROADCAST), 0);
    EXPECT_EQ(GetInt(a, SO_SNDBUF), GetInt(b, SO_SNDBUF));  // 8192 became 64000
    EXPECT_EQ(GetInt(a, SO_RCVBUF), GetInt(b, SO_RCVBUF));
    // With a bad descriptor the result tells the steps apart: -1 when broadcast was asked for, -2
    // when it was not.
    EXPECT_EQ(pelk_Sock_SetOpt(-1, 1, 0, 0), -1);
    EXPECT_EQ(pelk_Sock_SetOpt(-1, 0, 0, 0), -2);
    pelk_Sock_Close(a);
    pelk_Sock_Close(b);
}

TEST(PlatformSock, AcceptedSocketIsNonBlocking)
{
    int l = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
    // The bound port is read back with getsockname, and the address is set to loopback for the
    // connect.
    ASSERT_EQ(pelk_Sock_Bind(l, PELK_SOCK_TCP, 0), 0);
    ASSERT_EQ(pelk_Sock_Listen(l, PELK_SOCK_TCP, 0x10004), 0);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ASSERT_EQ(pelk_Sock_getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int c = pelk_Sock_Open(PELK_SOCK_TCP, 0, 0, 1);
    // A blocking connect returns before accept runs because the kernel completes the handshake
    // into the listen queue.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    int s = pelk_Sock_Accept(l, PELK_SOCK_TCP, reinterpret_cast<sockaddr *>(&peer), &plen);
    ASSERT_GT(s, 0);
    // The listener is blocking, yet the socket accept hands back is non-blocking.
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    pelk_Sock_Close(s);
    pelk_Sock_Close(c);
    pelk_Sock_Close(l);
}

// The resolver answers on its own thread, so the callback and the test reach the answers only
// under this mutex.
std::mutex gDnsMutex;
std::vector<PelkDnsAnswer> gDnsAnswers;

void OnDns(PelkDnsAnswer answer)
{
    std::lock_guard<std::mutex> lock(gDnsMutex);
    gDnsAnswers.push_back(answer);
}

TEST(PlatformNet, DnsResolveAnswersEachNameInOrder)
{
    // Numeric and empty names: the resolver answers without any traffic.
    char hosts[2][128] = {"127.0.0.1", ""};
    PelkDnsRequest req{2, hosts};
    ASSERT_NE(pelk_Net_DnsResolve(&req, OnDns), pthread_t());
    memset(hosts, 'z', sizeof(hosts));  // the request was copied
    // Waits up to 2000 × 5 ms = 10 s for both answers, checking under the lock and sleeping
    // outside it.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(gDnsMutex);
            if (gDnsAnswers.size() == 2) break;
        }
        usleep(5000);
    }
    std::lock_guard<std::mutex> lock(gDnsMutex);
    ASSERT_EQ(gDnsAnswers.size(), 2u);
    EXPECT_STREQ(gDnsAnswers[0].host, "127.0.0.1");
    EXPECT_EQ(gDnsAnswers[0].result, 0);
    ASSERT_EQ(gDnsAnswers[0].count, 1);
    EXPECT_EQ(gDnsAnswers[0].addr[0].sin_family, AF_INET);
    EXPECT_EQ(gDnsAnswers[0].addr[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(gDnsAnswers[1].host, "");
    // An empty name fails with no addresses but still gets its answer, in request order.
    EXPECT_NE(gDnsAnswers[1].result, 0);
    EXPECT_EQ(gDnsAnswers[1].count, 0);
}

// Lines: result, MAC text, MAC bytes, then one "address/netmask" per recorded entry.
std::string Describe(const PelkNetInterfaceInfo &info, int rc)
{
    std::ostringstream os;
    char bytes[32];
    snprintf(bytes, sizeof(bytes), "%02x:%02x:%02x:%02x:%02x:%02x", info.mac[0], info.mac[1], info.mac[2], info.mac[3],
             info.mac[4], info.mac[5]);
    os << rc << "\n" << info.mac_text << "\n" << bytes << "\n";
    // Stops at 4 entries whatever count says, so a count above 4 never reads past the arrays.
    for (int i = 0; i < info.count && i < 4; ++i) {
        char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &info.addr[i], a, sizeof(a));
        inet_ntop(AF_INET, &info.netmask[i], m, sizeof(m));
        os << a << "/" << m << "\n";
    }
    return os.str();
}

TEST(PlatformNet, HostInterfacesSkipLoopback)
{
    PelkNetInterfaceInfo info;
    memset(&info, 0, sizeof(info));
    // A count of 9 going in shows the walk sets count itself: it must come back equal to the
    // return value and at most 4.
    info.count = 9;
    int rc = pelk_Net_GetInterfaceInfo(&info);
    ASSERT_GE(rc, 0);
    EXPECT_EQ(rc, info.count);
    EXPECT_LE(info.count, 4);
    for (int i = 0; i < info.count; ++i) EXPECT_NE(ntohl(info.addr[i]) >> 24, 127u);
}

// When the namespace test below starts this program inside its namespace, it
// only writes the interface walk's result and ends, before any test runs.
const bool gProbeMode = [] {
    // Set only in the child the namespace test spawns; in a normal run the initializer returns
    // false and the tests run.
    const char *out = getenv("KX_IFINFO_OUT");
    if (out == nullptr) return false;
    PelkNetInterfaceInfo info;
    memset(&info, 0, sizeof(info));
    int rc = pelk_Net_GetInterfaceInfo(&info);
    {
        // The inner scope closes the stream, so the file is flushed before _exit, which runs no
        // destructors.
        std::ofstream(out) << Describe(info, rc);
    }
    // Ending here, before main, means gtest never runs inside the probe.
    _exit(0);
}();

TEST(PlatformNet, NamespaceInterfaces)
{
    CMS_REQUIRE_NETNS();
    cms::test::NetnsGroup ns(1);
    ASSERT_TRUE(ns.ok()) << ns.error();
    const std::string net = "10.200." + ns.Subnet().substr(7, ns.Subnet().find(".0/") - 7);
    // Both veth ends stay in the namespace with fixed MACs, giving two up interfaces with one
    // address each, a /24 and a /16.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "a0", "address", "02:11:22:33:44:55", "type", "veth", "peer", "name", "a1", "address",
         "02:11:22:33:44:66"},
        {"ip", "addr", "add", net + ".1/24", "dev", "a0"},
        {"ip", "addr", "add", "10.201.0.1/16", "dev", "a1"},
        {"ip", "link", "set", "a0", "up"},
        {"ip", "link", "set", "a1", "up"},
        // A pair left down, with an address: it must be skipped.
        {"ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1"},
        {"ip", "addr", "add", "10.202.0.1/24", "dev", "b0"},
    };
    for (const auto &cmd : setup) {
        std::string out;
        ASSERT_EQ(ns.Run(0, cmd, &out), 0) << out;
    }
    char exe[PATH_MAX] = {};
    // One byte is held back so the zeroed buffer keeps its terminator.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    cms::test::TempDir dir;

    // Runs this same binary inside the namespace with KX_IFINFO_OUT set, so gProbeMode makes it
    // write Describe's text to the named file and exit. Its output goes to a log that is shown if
    // the exit code is not 0.
    auto probe = [&](const std::string &name) {
        cms::test::SpawnOptions opts;
        opts.argv = {exe};
        opts.env = {"KX_IFINFO_OUT=" + dir.File(name)};
        opts.workdir = dir.path();
        opts.stdout_path = opts.stderr_path = dir.File(name + ".log");
        std::string err;
        cms::test::Subprocess *p = ns.Spawn(0, opts, &err);
        EXPECT_NE(p, nullptr) << err;
        if (!p) return std::string();
        EXPECT_TRUE(p->Wait(30000));
        EXPECT_EQ(p->ExitCode(), 0) << cms::test::ReadFile(dir.File(name + ".log"));
        return cms::test::ReadFile(dir.File(name));
    };

    std::string two = probe("two");
    std::istringstream in(two);
    std::string rc, mac, bytes;
    std::getline(in, rc);
    std::getline(in, mac);
    std::getline(in, bytes);
    std::set<std::string> addrs;
    // Addresses go into a set because the walk's order is not checked.
    for (std::string w; std::getline(in, w);) addrs.insert(w);
    // Two: the down pair b0/b1 and loopback add nothing.
    EXPECT_EQ(rc, "2") << two;
    EXPECT_EQ(addrs, (std::set<std::string>{net + ".1/255.255.255.0", "10.201.0.1/255.255.0.0"})) << two;
    // Either end's MAC may be the one reported, but the text and the bytes must agree.
    EXPECT_TRUE(mac == "02:11:22:33:44:55" || mac == "02:11:22:33:44:66") << two;
    EXPECT_EQ(bytes, mac) << two;

    // A fifth IPv4 address is not recorded.
    for (int i = 2; i <= 4; ++i) {
        std::string out;
        ASSERT_EQ(ns.Run(0, {"ip", "addr", "add", net + "." + std::to_string(i) + "/24", "dev", "a0"}, &out), 0) << out;
    }
    // Adding .2 to .4 to a0 made five up addresses; the result and the count stop at 4.
    std::string five = probe("five");
    EXPECT_EQ(five.substr(0, 2), "4\n") << five;
}

}  // namespace

namespace {
std::vector<std::string> gDropLines;
// Formats each line into 256 bytes, truncating longer ones, and keeps it for the test to read.
void keepLine(int, const char *fmt, va_list ap)
{
    char line[256];
    vsnprintf(line, sizeof line, fmt, ap);
    gDropLines.push_back(line);
}
// Turns its varargs into a va_list for pelk_drop_logv, with keepLine as the writer.
void dropLine(PelkDropLog &log, uint32_t now, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pelk_drop_logv(log, now, keepLine, fmt, ap);
    va_end(ap);
}
void drop(PelkDropLog &log, uint32_t now, int n)
{
    // All n drops share one clock value.
    for (int i = 0; i < n; ++i) dropLine(log, now, "drop\n");
}
}  // namespace

// Lines about drops come at most kPelkDropLogBurst a window however many
// drops come; the next line written after a window with more says how many
// went unwritten, once. The clock is the caller's, and wraps.
TEST(PlatformDropLog, LinesComeAtAFixedRateAndSayWhatWentUnwritten)
{
    // The second start is 4096 below the 32-bit limit, so the later times may wrap past zero.
    for (uint32_t t0 : {1000u, 0xFFFFF000u}) {
        SCOPED_TRACE(t0);
        gDropLines.clear();
        PelkDropLog log;
        drop(log, t0, 1000);
        ASSERT_EQ((size_t)kPelkDropLogBurst, gDropLines.size());
        // One tick before the window ends still belongs to the first window, so these five drops
        // are held back too.
        drop(log, t0 + kPelkDropLogWindowMs - 1, 5);
        EXPECT_EQ((size_t)kPelkDropLogBurst, gDropLines.size());
        gDropLines.clear();
        drop(log, t0 + kPelkDropLogWindowMs, 1);
        drop(log, t0 + kPelkDropLogWindowMs + 1, 1);
        ASSERT_EQ(3u, gDropLines.size());
        // The unwritten count is the first window's 1000 minus the burst plus the 5 held back; a
        // burst of 10 would give 995.
        const std::string unwritten = std::to_string(1000 - kPelkDropLogBurst + 5);
        EXPECT_NE(std::string::npos, gDropLines[0].find(unwritten + " more dropped messages")) << gDropLines[0];
        EXPECT_EQ("drop\n", gDropLines[1]);
        EXPECT_EQ("drop\n", gDropLines[2]);
        // Two windows have opened, the first at t0 and the second at t0 plus the window length.
        EXPECT_EQ(2u, pelk_drop_log_windows(log));
        EXPECT_LE(gDropLines.size(), pelk_drop_log_most_lines(1));
    }
}
