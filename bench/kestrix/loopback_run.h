#ifndef KX_BENCH_LOOPBACK_RUN_H
#define KX_BENCH_LOOPBACK_RUN_H

// What the library's loopback benchmarks share: the clocks, a send loop that
// keeps a window of sends in flight against what the receiving side counted,
// plain sendto/recvfrom as the reference, and the library's start.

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

namespace kxbench {

constexpr int kWindow = 256;  // sends in flight, so loopback never drops
inline std::atomic<long> gReceived{0};

inline double nowSec()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double cpuSec()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct Run {
    long got;        // arrivals counted
    double seconds;  // wall time
    double cpu;      // CPU seconds of the whole process
};

// Sends `count` times (send() answers whether it went), never more than
// kWindow ahead of gReceived, then waits (bounded) for the rest to arrive.
template <class Send>
Run windowed(long count, Send send)
{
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
    return {gReceived.load(), nowSec() - t0, cpuSec() - c0};
}

// Plain UDP on loopback: `count` datagrams of `bytes` bytes, counted by a
// reader thread.
inline Run plainUdp(long count, size_t bytes)
{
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
            if (recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&src), &sl) > 0) gReceived++;
        }
    });
    uint8_t msg[1500];
    memset(msg, 0x5A, sizeof msg);
    Run r = windowed(
        count, [&] { return sendto(tx, msg, bytes, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), sizeof a) > 0; });
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    return r;
}

// Starts the library with its P2P socket; answers that socket's loopback
// address. Exits when the library does not start.
inline sockaddr_in startLibrary()
{
    if (ZOLT_Initialize2(0) != 0 || ZOLT_OpenUDP_P2PSocket() != 0) {
        fprintf(stderr, "library start failed\n");
        exit(1);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(zolt_test_LocalPort());
    return self;
}

}  // namespace kxbench

#endif
