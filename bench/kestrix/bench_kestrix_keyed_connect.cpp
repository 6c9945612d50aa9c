// Keyed connect time against a plain connect to the same device, between two
// network namespaces joined by a veth pair (LAN path). The device listens
// with ZOLT_Listen2 in mode 2 (secure when asked); one client process
// connects with ZOLT_Connect_ByUID2 in mode 0 (a plain session, the
// reference) and in mode 1 (the key exchange on top), in alternation.
//
//   bench_kestrix_keyed_connect            (as root; about 20 s)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "kx_lan_device.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

const char *kUid = "BENCHKEYEDCONNECT001";
const char *kKey = "bench key";
constexpr int kRuns = 20;      // per mode
constexpr int kPauseMs = 100;  // between a close and the next connect

std::atomic<bool> gStop{false};

// Hands out sessions and closes each once its peer has gone (or after 5 s).
int runDevice()
{
    if (!KxLanDeviceLogin(kUid)) return 1;
    printf("READY\n");
    fflush(stdout);
    std::vector<std::thread> sessions;
    const uint64_t end = NowNs() + 90ull * 1000000000u;
    while (!gStop && NowNs() < end) {
        int sid = ZOLT_Listen2(500, kKey, 2);
        if (sid < 0) continue;
        sessions.emplace_back([sid] { KxHoldSession(sid, gStop); });
    }
    for (auto &t : sessions) t.join();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

int runClient()
{
    ZOLT_Set_Log_Path(nullptr, 0);
    ZOLT_Setup_LANConnection_Timeout(20000);
    if (ZOLT_Initialize2(0) != 0) {
        printf("CLIENT_ERROR init\n");
        return 1;
    }
    std::vector<double> ms[2];
    for (int i = 0; i < 2 * kRuns; ++i) {
        const int mode = i % 2;
        const uint64_t t0 = NowNs();
        int sid = ZOLT_Connect_ByUID2(kUid, kKey, mode);
        const double took = double(NowNs() - t0) / 1e6;
        if (sid < 0) {
            printf("CONNECT_ERROR mode %d code %d\n", mode, sid);
            continue;
        }
        ZoltSessionInfo info{};
        ZOLT_Session_Check(sid, &info);
        if (info.isSecure != mode) printf("SECURE_MISMATCH mode %d secure %u\n", mode, info.isSecure);
        ms[mode].push_back(took);
        ZOLT_Session_Close(sid);
        usleep(kPauseMs * 1000);
    }
    for (int mode = 0; mode < 2; ++mode) {
        std::string all;
        for (double x : ms[mode]) all += std::to_string(int(x + 0.5)) + " ";
        printf("mode%d_n %zu \nmode%d_p50 %.3f \nmode%d_p95 %.3f \nsamples%d %s\n", mode, ms[mode].size(), mode,
               vethbench::Quantile(ms[mode], 0.5), mode, vethbench::Quantile(ms[mode], 0.95), mode, all.c_str());
    }
    // A plain session ends the device: its listen hands it over at once.
    int sid = ZOLT_Connect_ByUID2(kUid, kKey, 0);
    if (sid >= 0) {
        ZOLT_Session_Write(sid, "Q", 1, 0);
        usleep(200000);
        ZOLT_Session_Close(sid);
    }
    ZOLT_DeInitialize();
    return 0;
}

int runBench()
{
    if (!vethbench::CanRun("bench_kestrix_keyed_connect")) return 0;
    vethbench::PairOutput r = vethbench::RunPair({}, {}, 90000);
    using vethbench::Field;
    if (!r.ok || Field(r.client, "mode1_n") < 1 || Field(r.client, "mode0_n") < 1) {
        printf("run failed: %s\n--- device\n%s--- client\n%s", r.why.c_str(), r.device.c_str(), r.client.c_str());
        return 1;
    }
    const double p50 = Field(r.client, "mode1_p50"), ref50 = Field(r.client, "mode0_p50");
    const double p95 = Field(r.client, "mode1_p95"), ref95 = Field(r.client, "mode0_p95");
    printf("bench_kestrix_keyed_connect: ZOLT_Connect_ByUID2 over a veth pair (LAN path), %d runs per mode; "
           "reference: a plain connect (mode 0) to the same device, same run\n",
           kRuns);
    printf("  keyed connect (mode 1), median: %8.2f ms  reference %8.2f ms  ratio %.2f\n", p50, ref50,
           ref50 > 0 ? p50 / ref50 : 0);
    printf("  keyed connect (mode 1), p95:    %8.2f ms  reference %8.2f ms  ratio %.2f\n", p95, ref95,
           ref95 > 0 ? p95 / ref95 : 0);
    if (r.client.find("CONNECT_ERROR") != std::string::npos || r.client.find("SECURE_MISMATCH") != std::string::npos ||
        getenv("BENCH_VERBOSE"))
        printf("%s", r.client.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) { return vethbench::RunPart(argc, argv, runDevice, runClient, runBench); }
