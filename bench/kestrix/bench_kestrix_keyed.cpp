// Keyed sessions and reliable writes between two network namespaces on a
// veth pair (LAN path).
//
// 1. Secure against plain session writes: one plain and one secure session
//    between the same two processes (the device listens in mode 2, the
//    client connects in mode 0 and in mode 1), 1388-byte writes with at most
//    kWindow unacknowledged (the receiver acks its count every kAckEvery
//    writes), turns taken in alternation, kRounds each; MB/s at the receiver
//    and CPU per MB of both processes, the best turn of each counting.
// 2. Reliable writes per second on one channel (each waits for its
//    acknowledgement), next to plain write-and-echo round trips on the same
//    session; then again with 1% random loss each way (iptables statistic
//    drop in the device's namespace).
//
//   bench_kestrix_keyed            (as root, ~30 s)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "kestrix.h"
#include "kx_lan_device.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

const char *kUid = "BENCHKEYEDDEVICE0001";
const char *kKey = "bench key";
constexpr int kWrite = 1388;
constexpr int kWindow = 64;
constexpr int kAckEvery = 16;
constexpr uint32_t kBulkWrites = 40000;  // 55 MB per turn
constexpr int kRounds = 3;
constexpr int kReliableMs = 3000;
constexpr int kReliableLossMs = 8000;

double cpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// ---- device -----------------------------------------------------------------

// Per session: bulk writes counted on channel 0; a one-byte write with the
// first byte 'E' is echoed; 'R' reports the turn.
struct Turn {
    uint32_t writes = 0;
    uint64_t bytes = 0, first_ns = 0, last_ns = 0;
    double cpu0 = 0;
};
std::mutex gTurnLock;
Turn gTurns[64];
std::atomic<bool> gStop{false};

void onData(int sid, unsigned char ch, char *data, int len, int)
{
    if (!data || len < 1 || sid < 0 || sid >= 64) return;
    if (ch == 2) {  // echo of the round-trip reference
        ZOLT_Session_Write(sid, data, len, 2);
        return;
    }
    uint32_t ack = 0;
    {
        std::lock_guard<std::mutex> l(gTurnLock);
        Turn &t = gTurns[sid];
        if (len == 1 && data[0] == 'R') {
            double secs = double(t.last_ns - t.first_ns) / 1e9;
            double mb = double(t.bytes) / 1e6;
            printf("RESULT sid %d writes %u mbps %.2f device_cpu_ms_per_mb %.3f\n", sid, t.writes,
                   secs > 0 ? mb / secs : 0, mb > 0 ? (cpuMs() - t.cpu0) / mb : 0);
            fflush(stdout);
            t = Turn();
            ack = 0xFFFFFFFFu;
        } else if (len == 1 && data[0] == 'L') {
            // 1% random loss each way from now on.
            int r = system("iptables -A INPUT -p udp -m statistic --mode random --probability 0.01 -j DROP && "
                           "iptables -A OUTPUT -p udp -m statistic --mode random --probability 0.01 -j DROP");
            ack = r == 0 ? 0xFFFFFFFEu : 0xFFFFFFFDu;
        } else if (len == 1 && data[0] == 'Q') {
            gStop = true;
            return;
        } else {
            uint64_t now = NowNs();
            if (t.writes == 0) {
                t.first_ns = now;
                t.cpu0 = cpuMs();
            }
            t.last_ns = now;
            t.bytes += uint64_t(len);
            if (++t.writes % kAckEvery == 0) ack = t.writes;
        }
    }
    if (ack) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&ack), 4, 0);
}

int runDevice()
{
    if (!KxLanDeviceLogin(kUid)) return 1;
    printf("READY\n");
    fflush(stdout);
    const uint64_t end = NowNs() + 120ull * 1000000000u;
    std::vector<int> sids;
    while (!gStop && NowNs() < end) {
        int sid = ZOLT_Listen2(500, kKey, 2);
        if (sid < 0) continue;
        for (unsigned char ch = 0; ch <= 2; ++ch) {
            ZOLT_Session_Channel_ON(sid, ch);
            ZOLT_Session_Set_Channel_RcvCb(sid, ch, onData, ZOLT_CALL_GUARD);
        }
        ZoltSessionInfo info{};
        ZOLT_Session_Check(sid, &info);
        printf("SESSION %d secure %u\n", sid, info.isSecure);
        fflush(stdout);
        sids.push_back(sid);
    }
    for (int sid : sids) ZOLT_Session_Close(sid);
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- client -----------------------------------------------------------------

struct Acks {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t acked = 0;
    uint32_t control = 0;  // the last report or loss answer
    uint64_t echoes = 0;
};
Acks gAcks[64];

void onClientData(int sid, unsigned char, char *data, int len, int)
{
    if (!data || sid < 0 || sid >= 64) return;
    Acks &a = gAcks[sid];
    {
        std::lock_guard<std::mutex> l(a.mu);
        if (len == 4) {
            uint32_t v;
            memcpy(&v, data, 4);
            if (v >= 0xFFFFFFF0u)
                a.control = v;
            else if (v > a.acked)
                a.acked = v;
        } else {
            ++a.echoes;
        }
    }
    a.cv.notify_all();
}

// Sends a one-byte command until the device answers it (bounded).
uint32_t command(int sid, char c)
{
    Acks &a = gAcks[sid];
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard<std::mutex> l(a.mu);
            a.control = 0;
        }
        ZOLT_Session_Write(sid, &c, 1, 0);
        std::unique_lock<std::mutex> l(a.mu);
        if (a.cv.wait_for(l, std::chrono::milliseconds(100), [&] { return a.control != 0; })) return a.control;
    }
    return 0;
}

// One bulk turn: client CPU per MB and the wall time.
void bulkTurn(int sid, const char *tag)
{
    Acks &a = gAcks[sid];
    {
        std::lock_guard<std::mutex> l(a.mu);
        a.acked = 0;
    }
    char buf[kWrite];
    for (int i = 0; i < kWrite; ++i) buf[i] = char(i * 7 + 1);
    const double cpu0 = cpuMs();
    for (uint32_t k = 0; k < kBulkWrites; ++k) {
        std::unique_lock<std::mutex> l(a.mu);
        // A lost write leaves the count behind: after 200 ms of a full window
        // the sender goes on.
        a.cv.wait_for(l, std::chrono::milliseconds(200), [&] { return k - a.acked < uint32_t(kWindow); });
        l.unlock();
        ZOLT_Session_Write(sid, buf, kWrite, 0);
    }
    const double mb = double(kBulkWrites) * kWrite / 1e6;
    printf("CLIENT %s client_cpu_ms_per_mb %.3f\n", tag, (cpuMs() - cpu0) / mb);
    usleep(100000);
    command(sid, 'R');
}

// Reliable writes on channel 1 for `ms`: writes per second and failures.
void reliableTurn(int sid, const char *tag, int ms)
{
    ZOLT_Session_Channel_ON(sid, 1);
    char buf[64] = "reliable";
    uint64_t ok = 0, failed = 0;
    const uint64_t start = NowNs(), end = start + uint64_t(ms) * 1000000u;
    while (NowNs() < end) {
        if (ZOLT_Session_Write_Reliable(sid, buf, sizeof buf, 1, 2000) == 0)
            ++ok;
        else
            ++failed;
    }
    double secs = double(NowNs() - start) / 1e9;
    printf("RELIABLE %s per_s %.1f failed %llu\n", tag, double(ok) / secs, (unsigned long long)failed);
}

// Plain writes echoed by the device on channel 2, one at a time: round
// trips per second (a lost one waits 200 ms).
void echoTurn(int sid, int ms)
{
    Acks &a = gAcks[sid];
    char buf[64] = "echo";
    uint64_t done = 0;
    const uint64_t start = NowNs(), end = start + uint64_t(ms) * 1000000u;
    while (NowNs() < end) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(a.mu);
            seen = a.echoes;
        }
        ZOLT_Session_Write(sid, buf, sizeof buf, 2);
        std::unique_lock<std::mutex> l(a.mu);
        if (a.cv.wait_for(l, std::chrono::milliseconds(200), [&] { return a.echoes != seen; })) ++done;
    }
    printf("ECHO per_s %.1f\n", double(done) / (double(NowNs() - start) / 1e9));
}

int runClient()
{
    ZOLT_Set_Log_Path(nullptr, 0);
    ZOLT_Setup_LANConnection_Timeout(20000);
    if (ZOLT_Initialize2(0) != 0) return 1;
    int plain = ZOLT_Connect_ByUID2(kUid, kKey, 0);
    int secure = ZOLT_Connect_ByUID2(kUid, kKey, 1);
    if (plain < 0 || secure < 0) {
        printf("CONNECT_ERROR %d %d\n", plain, secure);
        return 1;
    }
    for (int sid : {plain, secure}) {
        ZOLT_Session_Channel_ON(sid, 2);
        for (unsigned char ch : {0, 2}) ZOLT_Session_Set_Channel_RcvCb(sid, ch, onClientData, ZOLT_CALL_GUARD);
    }
    printf("SIDS plain %d secure %d\n", plain, secure);
    for (int r = 0; r < kRounds; ++r) {
        bulkTurn(plain, "plain");
        bulkTurn(secure, "secure");
    }
    echoTurn(plain, kReliableMs);
    reliableTurn(plain, "clean", kReliableMs);
    if (command(plain, 'L') == 0xFFFFFFFEu) {
        reliableTurn(plain, "loss", kReliableLossMs);
    } else {
        printf("LOSS_ERROR\n");
    }
    ZOLT_Session_Write(plain, "Q", 1, 0);
    usleep(100000);
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- the run ----------------------------------------------------------------

void printRow(const char *what, double value, double ref, const char *unit)
{
    printf("  %-46s %10.2f %-9s reference %10.2f  ratio %.2f\n", what, value, unit, ref, ref > 0 ? value / ref : 0);
}

int runBench()
{
    if (!vethbench::CanRun("bench_kestrix_keyed")) return 0;
    vethbench::PairOutput out = vethbench::RunPair({}, {}, 150000);
    using vethbench::Field;
    const double plain_sid = Field(out.client, "plain"), secure_sid = Field(out.client, "secure");
    if (!out.ok || plain_sid < 0) {
        fprintf(stderr, "run failed: %s\n--- device\n%s--- client\n%s", out.why.c_str(), out.device.c_str(),
                out.client.c_str());
        return 1;
    }
    // The best turn of each kind: MB/s, and the CPU figures of that turn.
    struct Best {
        double mbps = 0, dev_cpu = 0, cli_cpu = 0;
        std::string turns;
    } best[2];
    std::vector<double> client_cpu[2];
    for (size_t at = 0; (at = out.client.find("CLIENT ", at)) != std::string::npos; ++at) {
        std::string l = out.client.substr(at, out.client.find('\n', at) - at);
        client_cpu[l.find("secure") != std::string::npos].push_back(Field(l, "client_cpu_ms_per_mb"));
    }
    size_t turn[2] = {0, 0};
    for (size_t at = 0; (at = out.device.find("RESULT ", at)) != std::string::npos; ++at) {
        std::string l = out.device.substr(at, out.device.find('\n', at) - at);
        if (Field(l, "writes") <= 0) continue;  // a repeated report
        const int k = Field(l, "sid") == secure_sid ? 1 : 0;
        const double mbps = Field(l, "mbps");
        const double cli = turn[k] < client_cpu[k].size() ? client_cpu[k][turn[k]] : 0;
        ++turn[k];
        char b[64];
        snprintf(b, sizeof b, " %.0f", mbps);
        best[k].turns += b;
        if (mbps > best[k].mbps) best[k] = {mbps, Field(l, "device_cpu_ms_per_mb"), cli, best[k].turns};
    }
    printf("kestrix keyed sessions over a veth pair (LAN path), %d-byte writes, window %d; "
           "reference: a plain session between the same processes, same run\n",
           kWrite, kWindow);
    printf("  turns, MB/s: secure%s, plain%s\n", best[1].turns.c_str(), best[0].turns.c_str());
    printRow("throughput, secure session (best turn)", best[1].mbps, best[0].mbps, "MB/s");
    printRow("sender CPU per MB, secure", best[1].cli_cpu, best[0].cli_cpu, "ms/MB");
    printRow("receiver CPU per MB, secure", best[1].dev_cpu, best[0].dev_cpu, "ms/MB");
    const double echo = Field(out.client, "per_s");
    size_t at = out.client.find("RELIABLE clean");
    const double clean = at == std::string::npos ? 0 : Field(out.client.substr(at), "per_s");
    at = out.client.find("RELIABLE loss");
    const double loss = at == std::string::npos ? 0 : Field(out.client.substr(at), "per_s");
    const double loss_failed = at == std::string::npos ? -1 : Field(out.client.substr(at), "failed");
    printf("reliable writes on one channel, 64 bytes each, one at a time\n");
    printRow("reliable writes, no loss (ref: echo trips)", clean, echo, "writes/s");
    printRow("reliable writes, 1% loss each way (ref: none)", loss, clean, "writes/s");
    printf("  writes that failed under loss (time-out 2000 ms): %.0f\n", loss_failed);
    bench::Goals goals("bench_kestrix_keyed");
    goals.Ratio("secure / plain session writes, best turns", best[1].mbps, best[0].mbps, bench::AtLeast(0.7), "MB/s");
    return goals.Finish();
}

}  // namespace

int main(int argc, char **argv) { return vethbench::RunPart(argc, argv, runDevice, runClient, runBench); }
