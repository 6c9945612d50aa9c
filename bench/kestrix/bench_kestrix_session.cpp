// Session payload throughput: ZOLT_Session_Write on one session, the
// receive thread, the data handler, the read queue and ZOLT_Session_Read on
// its peer session (both in this process, over loopback), against plain
// sendto/recvfrom of the same payloads in the same run. With whole and with
// partial (64-byte) scrambling, and with a receive callback in place of the
// reads.
//
//   bench_kestrix_session [writes] [payload_bytes]

#include "loopback_run.h"

namespace {

using kxbench::gReceived;
using kxbench::kWindow;

struct Result {
    double mib_s;   // payload MiB per second
    double cpu_us;  // CPU microseconds per payload (both ends)
};

Result rates(const kxbench::Run &r, int payload)
{
    return {r.got * (double)payload / r.seconds / (1024 * 1024), r.cpu * 1e6 / (r.got ? r.got : 1)};
}

// A connected session of `role` to `peer` on the P2P socket, without a
// connect: both sessions of the bench point at this process's own socket.
int session(int role, const sockaddr_in &peer) { return zolt_test_AdoptSession(&peer, role, 0x00017777u, 0x12345678u); }

void countPayload(int, unsigned char, char *data, int, int)
{
    if (data) gReceived++;
}

Result benchSession(long count, int payload, bool partial, bool callback)
{
    sockaddr_in self = kxbench::startLibrary();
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
    Result r = rates(kxbench::windowed(count, [&] { return ZOLT_Session_Write(writer, msg, payload, 0) == payload; }),
                     payload);
    stop = true;
    rd.join();
    ZOLT_DeInitialize();
    return r;
}

Result benchPlain(long count, int payload) { return rates(kxbench::plainUdp(count, (size_t)payload), payload); }

}  // namespace

int main(int argc, char **argv)
{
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
