// Datagrams per second and CPU per datagram through zolt_SendMessage, the
// receive thread and the dispatcher, against plain sendto/recvfrom on the
// same loopback in the same run.
//
//   bench_kestrix_dgram [count] [payload_bytes]

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kestrix.h"
#include "zolt_packet_header.h"
#include "zolt_test_hooks.h"

namespace {

constexpr int kWindow = 256;  // datagrams in flight, so loopback never drops
std::atomic<long> gReceived{0};

double nowSec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpuSec() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct Result {
    double rate;        // datagrams per second
    double cpu_us;      // CPU microseconds per datagram (both ends)
};

template <class Send>
Result run(long count, Send send) {
    gReceived = 0;
    double t0 = nowSec(), c0 = cpuSec();
    double give_up = t0 + 60;
    for (long sent = 0; sent < count;) {
        if (sent - gReceived.load() >= kWindow) {
            if (nowSec() > give_up) break;  // a lost datagram must not hang the run
            sched_yield();
            continue;
        }
        if (send()) ++sent;
    }
    double deadline = nowSec() + 10;
    while (gReceived.load() < count && nowSec() < deadline) sched_yield();
    double t = nowSec() - t0, c = cpuSec() - c0;
    long got = gReceived.load();
    return {got / t, c * 1e6 / (got ? got : 1)};
}

void countProbe(const ZoltTestMessage &m) {
    if (m.type == 0x7F01) gReceived++;
}

Result benchKestrix(long count, int payload) {
    zolt_test_SetObserver(countProbe);
    if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) {
        fprintf(stderr, "library start failed\n");
        exit(1);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(zolt_test_LocalPort());
    uint8_t msg[ZOLT_MAX_DATAGRAM];
    ZoltPacketHeader h;
    h.type = 0x7F01;
    h.length = (uint16_t)payload;
    h.direction = 0x21;
    zolt_EncodeHeader(msg, sizeof msg, h);
    memset(msg + ZOLT_HEADER_SIZE, 0x5A, payload);
    Result r = run(count, [&] { return zolt_test_P2PSend(msg, ZOLT_HEADER_SIZE + payload, &self) > 1; });
    ZOLT_DeInitialize();
    zolt_test_SetObserver(nullptr);
    return r;
}

Result benchPlain(long count, int payload) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 1024000;  // the buffers the library gives its P2P socket
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[ZOLT_MAX_DATAGRAM];
        while (!stop) {
            pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in src;
            socklen_t sl = sizeof src;
            if (recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &sl) > 0)
                gReceived++;
        }
    });
    uint8_t msg[ZOLT_MAX_DATAGRAM];
    memset(msg, 0x5A, sizeof msg);
    Result r = run(count, [&] {
        return sendto(tx, msg, ZOLT_HEADER_SIZE + payload, MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr *>(&a), sizeof a) > 0;
    });
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? atol(argv[1]) : 200000;
    int payload = argc > 2 ? atoi(argv[2]) : 1000;
    if (count < 1 || payload < 0 || payload > ZOLT_MAX_PAYLOAD) {
        fprintf(stderr, "usage: bench_kestrix_dgram [count] [payload 0..1400]\n");
        return 2;
    }
    ZOLT_Set_Log_Path(nullptr, 0);  // no log file in the measured path
    Result plain = benchPlain(count, payload);
    Result kx = benchKestrix(count, payload);
    printf("datagrams: %ld x %d payload bytes, loopback, window %d\n", count, payload, kWindow);
    printf("plain sendto/recvfrom : %10.0f dgram/s  %6.2f us CPU/dgram\n", plain.rate, plain.cpu_us);
    printf("kestrix send+recv path: %10.0f dgram/s  %6.2f us CPU/dgram\n", kx.rate, kx.cpu_us);
    printf("ratio kestrix/plain   : %10.2f rate     %6.2f CPU\n", kx.rate / plain.rate,
           kx.cpu_us / plain.cpu_us);
    return 0;
}
