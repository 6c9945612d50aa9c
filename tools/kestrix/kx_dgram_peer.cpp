// A process with its own kestrix library that exchanges datagrams through
// zolt_SendMessage, the receive thread and the dispatcher.
//
//   kx_dgram_peer echo <udp_port> <lifetime_ms>
//       answers every probe (type 0x7F01) with an echo (0x7F02) of the same
//       payload; ends on a quit message (0x7F0F) or after the lifetime.
//   kx_dgram_peer probe <peer_ip> <peer_port> <count> <timeout_ms>
//       sends `count` numbered probes, waits for their echoes, sends quit,
//       prints "ECHOED <n> BAD <m>".
//   kx_dgram_peer bprobe <peer_port> <count> <timeout_ms>
//       the same, but every probe goes to the broadcast address of each
//       local subnet (Broadcast_Message_By_Netmask).
// Both print "READY <port>" once their socket is open.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "kestrix.h"
#include "zolt_packet_header.h"
#include "zolt_test_hooks.h"

namespace {

constexpr uint16_t kProbe = 0x7F01, kEcho = 0x7F02, kQuit = 0x7F0F;
std::atomic<bool> gQuit{false};
std::atomic<int> gEchoed{0}, gBad{0};
std::vector<std::atomic<uint8_t>> *gGot = nullptr;

int sendTyped(uint16_t type, const uint8_t *payload, uint16_t len, sockaddr_in *to, uint8_t flags)
{
    uint8_t msg[ZOLT_MAX_DATAGRAM];
    ZoltPacketHeader h;
    h.type = type;
    h.length = len;
    h.direction = 0x21;
    h.flags = flags;
    zolt_EncodeHeader(msg, sizeof msg, h);
    if (len) memcpy(msg + ZOLT_HEADER_SIZE, payload, len);
    return zolt_test_P2PSend(msg, ZOLT_HEADER_SIZE + len, to);
}

void broadcastProbe(const uint8_t *payload, uint16_t len, uint16_t port)
{
    uint8_t msg[ZOLT_MAX_DATAGRAM];
    ZoltPacketHeader h;
    h.type = kProbe;
    h.length = len;
    h.direction = 0x21;
    zolt_EncodeHeader(msg, sizeof msg, h);
    memcpy(msg + ZOLT_HEADER_SIZE, payload, len);
    zolt_test_P2PBroadcast(msg, ZOLT_HEADER_SIZE + len, port);
}

void echoObserver(const ZoltTestMessage &m)
{
    if (m.type == kQuit) gQuit = true;
    if (m.type != kProbe) return;
    sockaddr_in to = *m.src;
    sendTyped(kEcho, m.payload, m.length, &to, m.flags & ZOLT_FLAG_PARTIAL);
}

// Probe payload: 4-byte sequence number, then bytes derived from it.
void fillProbe(uint8_t *p, uint16_t len, uint32_t seq)
{
    memcpy(p, &seq, 4);
    for (uint16_t i = 4; i < len; ++i) p[i] = (uint8_t)(seq * 13 + i);
}

void probeObserver(const ZoltTestMessage &m)
{
    if (m.type != kEcho) return;
    uint32_t seq;
    if (m.length < 4) {
        gBad++;
        return;
    }
    memcpy(&seq, m.payload, 4);
    uint8_t want[ZOLT_MAX_PAYLOAD];
    fillProbe(want, m.length, seq);
    if (seq >= gGot->size() || memcmp(want, m.payload, m.length) != 0) {
        gBad++;
        return;
    }
    if ((*gGot)[seq].exchange(1) == 0) gEchoed++;
}

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int start(uint16_t port)
{
    if (ZOLT_Initialize2(port) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) {
        fprintf(stderr, "kx_dgram_peer: cannot start the library\n");
        return -1;
    }
    printf("READY %d\n", (int)zolt_test_LocalPort());
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "echo") == 0) {
        zolt_test_SetObserver(echoObserver);
        if (start((uint16_t)atoi(argv[2])) != 0) return 2;
        uint64_t end = nowMs() + (uint64_t)atoll(argv[3]);
        while (!gQuit && nowMs() < end) usleep(10000);
        ZOLT_DeInitialize();
        return gQuit ? 0 : 3;
    }
    const bool bcast = argc >= 5 && strcmp(argv[1], "bprobe") == 0;
    if (bcast || (argc >= 6 && strcmp(argv[1], "probe") == 0)) {
        // bprobe takes the probe's arguments without the address.
        const char *ip = bcast ? "0.0.0.0" : argv[2];
        char **rest = bcast ? argv + 2 : argv + 3;  // port, count, timeout
        int count = atoi(rest[1]);
        if (count < 1 || count > 100000) return 2;
        std::vector<std::atomic<uint8_t>> got(count);
        gGot = &got;
        zolt_test_SetObserver(probeObserver);
        if (start(0) != 0) return 2;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons((uint16_t)atoi(rest[0]));
        if (inet_pton(AF_INET, ip, &peer.sin_addr) != 1) return 2;
        uint64_t end = nowMs() + (uint64_t)atoll(rest[2]);
        uint8_t payload[ZOLT_MAX_PAYLOAD];
        // Send in rounds; resend what has not come back (UDP may drop).
        for (int round = 0; round < 20 && gEchoed < count && nowMs() < end; ++round) {
            for (int i = 0; i < count; ++i) {
                if (got[i]) continue;
                uint16_t len = (uint16_t)(4 + (i * 97) % (ZOLT_MAX_PAYLOAD - 4));
                fillProbe(payload, len, (uint32_t)i);
                if (bcast)
                    broadcastProbe(payload, len, ntohs(peer.sin_port));
                else
                    sendTyped(kProbe, payload, len, &peer, i % 3 == 0 ? ZOLT_FLAG_PARTIAL : 0);
                if (i % 32 == 31) usleep(1000);
            }
            uint64_t wait_end = nowMs() + 500;
            while (gEchoed < count && nowMs() < wait_end) usleep(5000);
        }
        if (bcast) {
            uint8_t q[ZOLT_HEADER_SIZE];
            ZoltPacketHeader h;
            h.type = kQuit;
            h.direction = 0x21;
            zolt_EncodeHeader(q, sizeof q, h);
            for (int i = 0; i < 3; ++i) zolt_test_P2PBroadcast(q, sizeof q, ntohs(peer.sin_port));
        } else {
            for (int i = 0; i < 3; ++i) sendTyped(kQuit, nullptr, 0, &peer, 0);
        }
        printf("ECHOED %d BAD %d\n", gEchoed.load(), gBad.load());
        fflush(stdout);
        ZOLT_DeInitialize();
        zolt_test_SetObserver(nullptr);
        gGot = nullptr;
        return 0;
    }
    fprintf(stderr, "usage: kx_dgram_peer echo <port> <lifetime_ms> | probe <ip> <port> <count> <timeout_ms>"
                    " | bprobe <port> <count> <timeout_ms>\n");
    return 2;
}
