/*
 * Builds whole Ethernet frames, each carrying one IPv4 or IPv6 UDP datagram, and writes them
 * through a packet socket addressed to one interface index. Flood paces many such sends against
 * the receiver's counter. The helpers compute the one's-complement Internet checksum: sum16 adds
 * big-endian 16-bit words, fold adds the carries back and inverts, and put16 stores a value in
 * network order.
 */
#include "raw_udp.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace cms {
namespace test {

namespace {

// An odd trailing byte counts as the high byte of a word padded with zero. acc lets sums chain, as
// the pseudo-header sum does.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) acc += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += (uint32_t)(p[n - 1] << 8);
    return acc;
}

uint16_t fold(uint32_t acc)
{
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    // Example: acc 0x1fffe folds to 0xffff, whose complement is 0.
    return (uint16_t)~acc;
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

}  // namespace

RawUdp::RawUdp(const char *ifname)
{
    ifindex_ = (int)if_nametoindex(ifname);
    // With an unknown interface no socket is opened, so ok() is false and every Send answers
    // false.
    if (ifindex_ > 0) fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
}

RawUdp::~RawUdp()
{
    if (fd_ >= 0) close(fd_);
}

bool RawUdp::Send(const std::string &from, uint16_t from_port, const std::string &to, uint16_t to_port,
                  const uint8_t *data, size_t size)
{
    // With either header, 1400 bytes keep the frame within a 1500-byte Ethernet payload: 1400 + 8
    // + 40 = 1448.
    if (fd_ < 0 || size > 1400) return false;
    uint8_t src[16], dst[16];
    bool v6;
    // Both addresses must be of one family; a mixed pair answers false.
    if (inet_pton(AF_INET, from.c_str(), src) == 1 && inet_pton(AF_INET, to.c_str(), dst) == 1)
        v6 = false;
    else if (inet_pton(AF_INET6, from.c_str(), src) == 1 && inet_pton(AF_INET6, to.c_str(), dst) == 1)
        v6 = true;
    else
        return false;
    const size_t alen = v6 ? 16 : 4, ip_len = v6 ? 40 : 20, udp_len = 8 + size;
    std::vector<uint8_t> f(ETH_HLEN + ip_len + udp_len, 0);
    put16(&f[12], v6 ? ETH_P_IPV6 : ETH_P_IP);  // both MACs zero, as loopback has
    uint8_t *ip = &f[ETH_HLEN], *udp = ip + ip_len;
    if (v6) {
        // 0x60 is version 6. The payload length counts only the UDP part, followed by next header
        // UDP and hop limit 64.
        ip[0] = 0x60;
        put16(ip + 4, (uint16_t)udp_len);
        ip[6] = IPPROTO_UDP;
        ip[7] = 64;
        memcpy(ip + 8, src, 16);
        memcpy(ip + 24, dst, 16);
    } else {
        // 0x45 is version 4 with a 5-word header, and the total length includes that header. The
        // header checksum is summed while its own field is still zero.
        ip[0] = 0x45;
        put16(ip + 2, (uint16_t)(ip_len + udp_len));
        ip[6] = 0x40;  // don't fragment
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        memcpy(ip + 12, src, 4);
        memcpy(ip + 16, dst, 4);
        put16(ip + 10, fold(sum16(ip, 20)));
    }
    put16(udp, from_port);
    put16(udp + 2, to_port);
    put16(udp + 4, (uint16_t)udp_len);
    memcpy(udp + 8, data, size);
    // Over the pseudo-header: both addresses, the protocol and the length.
    uint32_t acc = sum16(src, alen, sum16(dst, alen)) + IPPROTO_UDP + (uint32_t)udp_len;
    uint16_t check = fold(sum16(udp, udp_len, acc));
    // A computed zero is sent as 0xffff, because zero in the UDP field means no checksum.
    put16(udp + 6, check ? check : 0xffff);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_ifindex = ifindex_;
    at.sll_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
    at.sll_halen = ETH_ALEN;
    return sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof at) == (ssize_t)f.size();
}

bool RawUdp::Flood(const std::string &from, uint16_t from_port, const std::string &to, uint16_t to_port,
                   const std::vector<std::vector<uint8_t>> &kinds, int count, const std::function<uint64_t()> &taken,
                   int timeout_ms)
{
    // A fresh deadline is set for each batch, so timeout_ms bounds each pause, not the whole
    // flood. Example: count 600 sends batches of 256, 256 and 88.
    const int kBatch = 256;
    const uint64_t start = taken();
    for (int sent = 0; sent < count;) {
        for (int k = 0; k < kBatch && sent < count; ++k, ++sent) {
            const std::vector<uint8_t> &m = kinds[(size_t)sent % kinds.size()];
            // Source ports take 64 values in turn from from_port, wrapping at 16 bits.
            if (!Send(from, (uint16_t)(from_port + sent % 64), to, to_port, m.data(), m.size())) return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Handled packets are counted from the value read at the start, so earlier traffic to the
        // receiver does not count toward this flood.
        while (taken() - start < (uint64_t)sent) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace test
}  // namespace cms
