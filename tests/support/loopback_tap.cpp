/*
 * Captures IPv4 UDP datagrams on loopback through a packet socket and records their addresses,
 * ports and payload sizes. Sync sends a numbered marker through an ordinary UDP socket, then
 * drains the packet socket through readOne until that marker comes back, so the recorded list
 * holds what was sent before it. CountTo and CountFrom filter that list by address. OwnLoopbackNet
 * moves the thread into a one-namespace NetnsGroup first, so a tap opened afterwards sees that
 * namespace's loopback.
 */
#include "loopback_tap.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace cms {
namespace test {

namespace {

const char kMarkerIp[] = "127.0.0.254";
const uint16_t kMarkerPort = 9;

sockaddr_in v4(uint32_t ip_n, uint16_t port_n)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_n;
    a.sin_port = port_n;
    return a;
}

// Matches on the address alone, at any port. When bytes is given, *bytes gets the payload sum of
// the matched datagrams.
int count(const std::vector<LoopbackTap::Datagram> &seen, const std::string &ip, bool to, size_t *bytes)
{
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    int n = 0;
    size_t b = 0;
    for (const LoopbackTap::Datagram &d : seen) {
        if ((to ? d.to : d.from).sin_addr.s_addr != a.s_addr) continue;
        ++n;
        b += d.payload;
    }
    if (bytes) *bytes = b;
    return n;
}

}  // namespace

LoopbackTap::LoopbackTap()
{
    const int cpu = sched_getcpu();
    // The old mask is saved only when the current CPU is known, and pinned_ records whether the
    // destructor must restore it.
    if (cpu >= 0 && sched_getaffinity(0, sizeof saved_, &saved_) == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    const unsigned lo = if_nametoindex("lo");
    // SOCK_DGRAM delivers the IP packet without its link-layer header, which lets readOne read an
    // iphdr at offset 0.
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0 || lo == 0) {
        if (fd >= 0) close(fd);
        return;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = (int)lo;
    // Room for every datagram of a flood between two reads.
    const int room = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    marker_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || marker_fd_ < 0) {
        close(fd);
        return;
    }
    // fd_ is set only once every step succeeded, so ok() is false after any failure above.
    fd_ = fd;
}

LoopbackTap::~LoopbackTap()
{
    if (fd_ >= 0) close(fd_);
    if (marker_fd_ >= 0) close(marker_fd_);
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
}

bool LoopbackTap::readOne(int timeout_ms, bool *marker)
{
    *marker = false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Short or non-UDP packets count as read (true) but are not recorded. False means only that
    // poll timed out or failed.
    if (n < (ssize_t)sizeof(iphdr)) return true;
    const iphdr *ip = reinterpret_cast<const iphdr *>(buf);
    const size_t head = (size_t)ip->ihl * 4;
    if (ip->protocol != IPPROTO_UDP || (size_t)n < head + sizeof(udphdr)) return true;
    const udphdr *u = reinterpret_cast<const udphdr *>(buf + head);
    Datagram d{v4(ip->saddr, u->source), v4(ip->daddr, u->dest), (size_t)ntohs(u->len) - sizeof(udphdr)};
    in_addr m{};
    inet_pton(AF_INET, kMarkerIp, &m);
    if (d.to.sin_addr.s_addr == m.s_addr && d.to.sin_port == htons(kMarkerPort)) {
        uint32_t seq = 0;
        if ((size_t)n >= head + sizeof(udphdr) + sizeof seq) memcpy(&seq, buf + head + sizeof(udphdr), sizeof seq);
        *marker = seq == marker_seq_;
        return true;
    }
    seen_.push_back(d);
    return true;
}

bool LoopbackTap::Sync(int timeout_ms)
{
    if (fd_ < 0) return false;
    ++marker_seq_;
    sockaddr_in to = v4(0, htons(kMarkerPort));
    inet_pton(AF_INET, kMarkerIp, &to.sin_addr);
    if (sendto(marker_fd_, &marker_seq_, sizeof marker_seq_, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is recomputed on each pass, so recorded datagrams and stale markers cannot
        // stretch the wait beyond timeout_ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        bool marker = false;
        if (readOne((int)left, &marker) && marker) return true;
    }
}

int LoopbackTap::CountTo(const std::string &ip, size_t *bytes) const { return count(seen_, ip, true, bytes); }
int LoopbackTap::CountFrom(const std::string &ip, size_t *bytes) const { return count(seen_, ip, false, bytes); }

bool OwnLoopbackNet::Enter(std::string *error)
{
    group_ = std::make_unique<NetnsGroup>(1);
    if (!group_->ok()) {
        *error = group_->error();
        return false;
    }
    // setns moves only the calling thread; threads started before this stay in their old
    // namespace.
    if (EnterNetns(group_->Name(0))) return true;
    *error = "cannot enter " + group_->Name(0);
    return false;
}

bool OwnLoopbackNet::Watch()
{
    tap_ = std::make_unique<LoopbackTap>();
    return tap_->ok();
}

}  // namespace test
}  // namespace cms
