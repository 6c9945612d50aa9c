// Punch instructions reach a logged-in device by its UDP socket from anyone
// who can send it a datagram. Only those of its own servers may make it
// knock: forged ones (raw datagrams with a stranger's source address) make
// it send nothing to the addresses they name and open no socket, and each
// instruction knocks at every address it names once at most.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kx_internet.h"
#include "netns.h"
#include "zolt_punch_msg.h"
#include "zolt_scramble.h"

namespace {

using kxnet::Field;
using kxnet::Internet;
using kxnet::NatTopology;
using kxnet::ServerLines;

const char kUid[] = "KXNATDEV000000000003";

sockaddr_in Addr(const std::string &ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A socket made inside namespace `ns`; it stays there after the thread that
// made it has gone.
int SocketIn(const std::string &ns, int type, int proto)
{
    int fd = -1;
    std::thread([&] {
        int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, proto);
        close(nsfd);
    }).join();
    return fd;
}

// One punch message as a server sends it (scrambled), inside a UDP
// datagram with the source address `from`, sent on a raw socket.
void SendPunch(int raw, const sockaddr_in &from, const sockaddr_in &to, const ZoltPunchMsg &p)
{
    uint8_t msg[512];
    const int n = zolt_EncodePunch(msg, sizeof msg, p);
    ASSERT_GT(n, 0);
    TransCodePartial(msg, msg, (size_t)n,
                     (msg[3] & ZOLT_FLAG_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : (size_t)n);
    std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + (size_t)n);
    iphdr *ip = reinterpret_cast<iphdr *>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons((uint16_t)pkt.size());
    ip->saddr = from.sin_addr.s_addr;
    ip->daddr = to.sin_addr.s_addr;
    udphdr *u = reinterpret_cast<udphdr *>(pkt.data() + sizeof(iphdr));
    u->source = from.sin_port;
    u->dest = to.sin_port;
    u->len = htons((uint16_t)(sizeof(udphdr) + (size_t)n));
    memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), msg, (size_t)n);
    ASSERT_EQ((ssize_t)pkt.size(),
              sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
}

ZoltPunchMsg Punch(int form, const sockaddr_in &target, uint32_t client_nat)
{
    ZoltPunchMsg p;
    p.form = form;
    memcpy(p.uid, kUid, 20);
    p.target = target;
    p.random_id = 0x01020304;
    p.partial_mac = 0x05060708;
    p.client_nat = client_nat;
    p.device_nat = 2;
    return p;
}

// Datagrams that arrive at a set of ports of one address, counted per port.
class Victims {
public:
    Victims(const std::string &ns, const std::string &ip, const std::vector<int> &ports)
    {
        for (int port : ports) {
            int fd = SocketIn(ns, SOCK_DGRAM, 0);
            sockaddr_in a = Addr(ip, port);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ok_ = false;
                if (fd >= 0) close(fd);
                continue;
            }
            fds_[port] = fd;
        }
    }
    ~Victims()
    {
        for (auto &f : fds_) close(f.second);
    }
    bool ok() const { return ok_; }
    // Reads what has arrived, waiting until `port` has `count` (bounded).
    bool WaitFor(int port, int count, int timeout_ms)
    {
        const uint64_t end = cms::test::NowMs() + (uint64_t)timeout_ms;
        for (;;) {
            Drain(0);
            if (counts_[port] >= count) return true;
            const uint64_t now = cms::test::NowMs();
            if (now >= end) return false;
            Drain((int)(end - now));
        }
    }
    int Count(int port) { return counts_[port]; }

private:
    void Drain(int timeout_ms)
    {
        std::vector<pollfd> pf;
        std::vector<int> ports;
        for (auto &f : fds_) {
            pf.push_back({f.second, POLLIN, 0});
            ports.push_back(f.first);
        }
        if (poll(pf.data(), pf.size(), timeout_ms) <= 0) return;
        for (size_t i = 0; i < pf.size(); ++i) {
            uint8_t buf[2048];
            while (recv(pf[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++counts_[ports[i]];
        }
    }
    std::map<int, int> fds_;
    std::map<int, int> counts_;
    bool ok_ = true;
};

TEST(NatPunch, OnlyTheDevicesServersMakeItKnockAndEachAddressOnce)
{
    CMS_REQUIRE_NETNS();
    Internet net;
    ASSERT_TRUE(net.topo().ok()) << net.topo().error();
    net.Server();
    net.Device("dev", kUid);
    ASSERT_EQ(2, Field(net.Read("dev"), "NAT")) << net.Read("dev");
    // The device's UDP port, as its logins show it (NAT B keeps ports).
    const std::string wan = NatTopology::WanAddr(NatTopology::kHostB) + ":";
    // The NAT type comes before the login: wait for the login itself.
    ASSERT_TRUE(net.WaitText("server", "RECV udp 0x0105 " + wan)) << net.Read("server");
    auto logins = ServerLines(net.Read("server"), {"RECV udp 0x0105 " + wan});
    ASSERT_FALSE(logins.empty()) << net.Read("server");
    const std::string &l = logins.back();
    const int port = atoi(l.c_str() + l.find(wan) + wan.size());
    const sockaddr_in device = Addr(NatTopology::HostAddr(NatTopology::kHostB), port);

    // Addresses named by the instructions, on the internet's bridge.
    const std::string victim = "203.0.113.1";
    std::vector<int> ports;
    for (int p = 40001; p <= 40009; ++p) ports.push_back(p);
    for (int p = 40011; p <= 40019; ++p) ports.push_back(p);
    Victims v(net.topo().Name(NatTopology::kInternet), victim, ports);
    ASSERT_TRUE(v.ok());
    const int raw = SocketIn(net.topo().Name(NatTopology::kHostB), SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    const pid_t dev = net.Pid("dev");
    const int sockets = kxnet::Sockets(dev);

    // A stranger: the third form with a client NAT that would start port
    // guessing, and the short form.
    const sockaddr_in stranger = Addr("198.51.100.77", 10240);
    ZoltPunchMsg forged = Punch(3, Addr(victim, 40011), 3);
    for (int k = 0; k < 7; ++k) forged.extra[k] = Addr(victim, 40012 + k);
    SendPunch(raw, stranger, device, forged);
    SendPunch(raw, stranger, device, Punch(1, Addr(victim, 40019), 0));
    // The device's server: the third form naming some addresses twice.
    const sockaddr_in server = Addr(NatTopology::ServerAddr(0), 10240);
    ZoltPunchMsg real = Punch(3, Addr(victim, 40001), 2);
    for (int k = 0; k < 7; ++k) real.extra[k] = Addr(victim, 40002 + k);
    real.extra[7] = Addr(victim, 40001);
    SendPunch(raw, server, device, real);
    // Last, a second form from the server: once its knocks are in, every
    // datagram the earlier instructions made has arrived.
    SendPunch(raw, server, device, Punch(2, Addr(victim, 40009), 2));
    ASSERT_TRUE(v.WaitFor(40009, 3, 20000)) << cms::test::ReadFile(net.Dir("dev") + "/log_kestrix.txt");
    close(raw);

    // A knock is two opening datagrams and the knock itself.
    for (int p = 40001; p <= 40009; ++p) EXPECT_EQ(3, v.Count(p)) << p;
    for (int p = 40011; p <= 40019; ++p) EXPECT_EQ(0, v.Count(p)) << p;
    EXPECT_EQ(sockets, kxnet::Sockets(dev));
    // The forged instructions did reach the device.
    const std::string log = cms::test::ReadFile(net.Dir("dev") + "/log_kestrix.txt");
    EXPECT_NE(std::string::npos, log.find("198.51.100.77")) << log;
}

}  // namespace
