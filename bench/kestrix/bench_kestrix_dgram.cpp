// Datagrams per second and CPU per datagram through zolt_SendMessage, the
// receive thread and the dispatcher, against plain sendto/recvfrom on the
// same loopback in the same run.
//
//   bench_kestrix_dgram [count] [payload_bytes]

#include "loopback_run.h"
#include "zolt_packet_header.h"

namespace {

using kxbench::gReceived;
using kxbench::kWindow;

struct Result {
    double rate;    // datagrams per second
    double cpu_us;  // CPU microseconds per datagram (both ends)
};

Result rates(const kxbench::Run &r) { return {r.got / r.seconds, r.cpu * 1e6 / (r.got ? r.got : 1)}; }

void countProbe(const ZoltTestMessage &m)
{
    if (m.type == 0x7F01) gReceived++;
}

Result benchKestrix(long count, int payload)
{
    zolt_test_SetObserver(countProbe);
    sockaddr_in self = kxbench::startLibrary();
    uint8_t msg[ZOLT_MAX_DATAGRAM];
    ZoltPacketHeader h;
    h.type = 0x7F01;
    h.length = (uint16_t)payload;
    h.direction = 0x21;
    zolt_EncodeHeader(msg, sizeof msg, h);
    memset(msg + ZOLT_HEADER_SIZE, 0x5A, payload);
    Result r =
        rates(kxbench::windowed(count, [&] { return zolt_test_P2PSend(msg, ZOLT_HEADER_SIZE + payload, &self) > 1; }));
    ZOLT_DeInitialize();
    zolt_test_SetObserver(nullptr);
    return r;
}

Result benchPlain(long count, int payload) { return rates(kxbench::plainUdp(count, ZOLT_HEADER_SIZE + payload)); }

}  // namespace

int main(int argc, char **argv)
{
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
    printf("ratio kestrix/plain   : %10.2f rate     %6.2f CPU\n", kx.rate / plain.rate, kx.cpu_us / plain.cpu_us);
    return 0;
}
