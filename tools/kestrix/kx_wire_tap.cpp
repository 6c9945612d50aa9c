// Records the UDP datagrams that cross the interfaces of its network
// namespace, unscrambled as a receiver of the library would unscramble
// them (but never deciphered), so that a test can look for plain payload
// on the wire.
//
//   kx_wire_tap <out-file> <ms>
//
// Prints "READY" once it captures, and "COUNT <datagrams>" when it ends
// after <ms>. The file holds each datagram as a 16-bit length (host order)
// and its bytes.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zolt_packet_header.h"
#include "zolt_scramble.h"

namespace {

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: kx_wire_tap <out-file> <ms>\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "wb");
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (!out || fd < 0) {
        perror("kx_wire_tap");
        return 1;
    }
    int rcvbuf = 16 << 20;  // a slow tap should miss little of a burst
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    printf("READY\n");
    const uint64_t end = nowMs() + (uint64_t)atoi(argv[2]);
    unsigned long count = 0;
    uint8_t pkt[65536];
    for (uint64_t now = nowMs(); now < end; now = nowMs()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(end - now)) <= 0) continue;
        ssize_t n = recv(fd, pkt, sizeof pkt, 0);
        if (n < (ssize_t)sizeof(iphdr)) continue;
        const iphdr *ip = reinterpret_cast<const iphdr *>(pkt);
        size_t ihl = ip->ihl * 4u;
        if (ip->protocol != IPPROTO_UDP || (size_t)n < ihl + sizeof(udphdr)) continue;
        uint8_t *d = pkt + ihl + sizeof(udphdr);
        size_t len = (size_t)n - ihl - sizeof(udphdr);
        if (len < ZOLT_HEADER_SIZE || len > 0xFFFF) continue;
        ReverseTransCodePartial(d, d, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        // The flag that says how much was scrambled travels enciphered in a
        // secure message; unscramble the payload whole then (the first 48
        // bytes come out the same either way).
        size_t payload = len - ZOLT_HEADER_SIZE;
        const bool readable = d[0] == 0x04 && d[1] == 0x02;
        size_t scrambled = readable && (d[3] & ZOLT_FLAG_PARTIAL) ? 48 : payload;
        ReverseTransCodePartial(d + ZOLT_HEADER_SIZE, d + ZOLT_HEADER_SIZE, payload, scrambled);
        uint16_t l16 = (uint16_t)len;
        fwrite(&l16, sizeof l16, 1, out);
        fwrite(d, 1, len, out);
        fflush(out);  // the test may end the tap at any moment
        ++count;
    }
    fclose(out);
    printf("COUNT %lu\n", count);
    return 0;
}
