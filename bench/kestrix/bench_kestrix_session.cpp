// Session payload throughput: ZOLT_Session_Write on one session, the
// receive thread, the data handler, the read queue and ZOLT_Session_Read on
// its peer session (both in this process, over loopback), against plain
// sendto/recvfrom of the same payloads in the same run. With whole and with
// partial (64-byte) scrambling, and with a receive callback in place of the
// reads.
//
//   bench_kestrix_session [writes] [payload_bytes]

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
#include "zolt_test_hooks.h"

namespace {

constexpr int kWindow = 256;  // payloads in flight, so loopback never drops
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
    double mib_s;   // payload MiB per second
    double cpu_us;  // CPU microseconds per payload (both ends)
};

template <class Send>
Result run(long count, int payload, Send send) {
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
    return {got * (double)payload / t / (1024 * 1024), c * 1e6 / (got ? got : 1)};
}

// A connected session of `role` to `peer` on the P2P socket, without a
// connect: both sessions of the bench point at this process's own socket.
int session(int role, const sockaddr_in &peer) {
    return zolt_test_AdoptSession(&peer, role, 0x00017777u, 0x12345678u);
}

void countPayload(int, unsigned char, char *data, int, int) {
    if (data) gReceived++;
}

Result benchSession(long count, int payload, bool partial, bool callback) {
    if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) {
        fprintf(stderr, "library start failed\n");
        exit(1);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(zolt_test_LocalPort());
    int writer = session(0, self), reader = session(1, self);
    if (writer < 0 || reader < 0 || ZOLT_Set_Partial_Encryption(writer, partial ? 1 : 0) != 0) {
        fprintf(stderr, "session set-up failed\n");
        exit(1);
    }
    if (callback) ZOLT_Session_Set_Channel_RcvCb(reader, 0, countPayload, ZOLT_CALL_GUARD);
    std::atomic<bool> stop{false};
    std::thread rd([&] {
        char buf[1500];
        while (!stop && !callback)
            if (ZOLT_Session_Read(reader, buf, sizeof buf, 100, 0) > 0) gReceived++;
    });
    char msg[1388];
    memset(msg, 0x5A, sizeof msg);
    Result r = run(count, payload, [&] { return ZOLT_Session_Write(writer, msg, payload, 0) == payload; });
    stop = true;
    rd.join();
    ZOLT_DeInitialize();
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
        uint8_t buf[1500];
        while (!stop) {
            pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in src;
            socklen_t sl = sizeof src;
            if (recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &sl) > 0)
                gReceived++;
        }
    });
    uint8_t msg[1500];
    memset(msg, 0x5A, sizeof msg);
    Result r = run(count, payload, [&] {
        return sendto(tx, msg, (size_t)payload, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), sizeof a) > 0;
    });
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? atol(argv[1]) : 100000;
    int payload = argc > 2 ? atoi(argv[2]) : 1388;
    if (count < 1 || payload < 1 || payload > 1388) {
        fprintf(stderr, "usage: bench_kestrix_session [writes] [payload 1..1388]\n");
        return 2;
    }
    ZOLT_Set_Log_Path(nullptr, 0);  // no log file in the measured path
    Result plain = benchPlain(count, payload);
    // The library's first start pays for first touches; it is not measured.
    benchSession(count / 10 + 1, payload, true, false);
    Result whole = benchSession(count, payload, false, false);
    Result part = benchSession(count, payload, true, false);
    Result cb = benchSession(count, payload, true, true);
    printf("payloads: %ld x %d bytes, loopback, window %d\n", count, payload, kWindow);
    printf("%-36s: %8.1f MiB/s  %6.2f us CPU/payload\n", "plain sendto/recvfrom", plain.mib_s, plain.cpu_us);
    const struct {
        const char *name;
        Result r;
    } rows[] = {{"session write/read, whole scramble", whole},
                {"session write/read, first 64 bytes", part},
                {"session write/callback, first 64 b.", cb}};
    for (const auto &row : rows)
        printf("%-36s: %8.1f MiB/s  %6.2f us CPU/payload  ratio %.2f rate %.2f CPU\n", row.name, row.r.mib_s,
               row.r.cpu_us, row.r.mib_s / plain.mib_s, row.r.cpu_us / plain.cpu_us);
    return 0;
}
