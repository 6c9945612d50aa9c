// Connect time by UID to a device whose previous session closed a moment
// before, against the first connect of a fresh client process, between two
// network namespaces joined by a veth pair (device: LAN-only login and
// ZOLT_Listen; client: ZOLT_Get_SessionID + ZOLT_Connect_ByUID_Parallel, as
// the service connects).
//
//   bench_kestrix_reconnect            (as root; about 40 s)
//
// Reference: the first connect of each of kFirstRuns client processes.
// Measured: in one client process, connect, close, wait a pause, connect
// again, for pauses of 0.1, 0.2, 0.3 and 0.6 s.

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

const char *kUid = "BENCHRECONNECT000001";
constexpr int kFirstRuns = 8;
constexpr int kRepeats = 12;
const int kPausesMs[] = {100, 200, 300, 600};

std::atomic<bool> gStop{false};

// Hands out sessions and closes each once its peer has gone (or after 5 s).
int runDevice(int seconds)
{
    if (!KxLanDeviceLogin(kUid)) return 1;
    printf("READY\n");
    fflush(stdout);
    std::vector<std::thread> sessions;
    const uint64_t end = NowNs() + uint64_t(seconds) * 1000000000u;
    while (!gStop && NowNs() < end) {
        int sid = ZOLT_Listen(500);
        if (sid == ZOLT_ER_TIMEOUT) continue;
        if (sid < 0) break;
        sessions.emplace_back([sid] { KxHoldSession(sid, gStop); });
    }
    for (auto &t : sessions) t.join();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

int connectOnce(double *ms)
{
    uint64_t t0 = NowNs();
    int sid = ZOLT_Get_SessionID();
    if (sid < 0) return sid;
    int r = ZOLT_Connect_ByUID_Parallel(kUid, sid);
    *ms = double(NowNs() - t0) / 1e6;
    return r;
}

int runClient(const char *mode)
{
    const char *logs = getenv("BENCH_KX_LOG");
    ZOLT_Set_Log_Path(logs, 64u << 20);
    ZOLT_Setup_LANConnection_Timeout(20000);
    ZOLT_Setup_P2PConnection_Timeout(20000);
    if (ZOLT_Initialize2(0) != 0) {
        printf("CLIENT_ERROR init\n");
        return 1;
    }
    if (strcmp(mode, "first") == 0) {
        double ms = 0;
        int sid = connectOnce(&ms);
        if (sid < 0) {
            printf("CONNECT_ERROR %d\n", sid);
        } else {
            printf("first_ms %.3f \n", ms);
            ZOLT_Session_Close(sid);
        }
    } else {
        for (int pause : kPausesMs) {
            std::vector<double> v;
            for (int i = 0; i <= kRepeats; ++i) {
                double ms = 0;
                int sid = connectOnce(&ms);
                if (sid < 0) {
                    printf("CONNECT_ERROR %d\n", sid);
                    continue;
                }
                if (i > 0) v.push_back(ms);  // the first follows the previous pause
                ZOLT_Session_Close(sid);
                usleep(useconds_t(pause) * 1000);
            }
            std::string all;
            for (double x : v) all += std::to_string(int(x + 0.5)) + " ";
            printf("pause_%d_p50 %.3f \npause_%d_max %.3f \nsamples_%d %s\n", pause, vethbench::Quantile(v, 0.5), pause,
                   vethbench::Quantile(v, 1.0), pause, all.c_str());
        }
        double ms = 0;
        int sid = connectOnce(&ms);
        if (sid >= 0) {
            ZOLT_Session_Write(sid, "Q", 1, 0);
            usleep(50000);
            ZOLT_Session_Close(sid);
        }
    }
    ZOLT_DeInitialize();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "device") == 0) return runDevice(atoi(argv[2]));
    if (argc >= 4 && strcmp(argv[1], "client") == 0) return runClient(argv[3]);
    if (!vethbench::CanRun("bench_kestrix_reconnect")) return 0;

    std::vector<double> first;
    for (int i = 0; i < kFirstRuns; ++i) {
        vethbench::PairOutput r = vethbench::RunPair({"6"}, {"first"}, 30000);
        double ms = vethbench::Field(r.client, "first_ms");
        if (ms < 0) {
            printf("first connect failed: %s\n%s\n%s\n", r.why.c_str(), r.client.c_str(), r.device.c_str());
            return 1;
        }
        first.push_back(ms);
    }
    vethbench::PairOutput r = vethbench::RunPair({"60"}, {"again"}, 90000);
    if (r.client.find("pause_") == std::string::npos) {
        printf("reconnects failed: %s\n%s\n%s\n", r.why.c_str(), r.client.c_str(), r.device.c_str());
        return 1;
    }
    const double ref = vethbench::Quantile(first, 0.5);
    printf("bench_kestrix_reconnect: LAN connect by UID over a veth pair, median ms\n");
    printf("  first connect of a fresh process (%d runs): %.2f ms\n", kFirstRuns, ref);
    for (int pause : kPausesMs) {
        double p50 = vethbench::Field(r.client, "pause_" + std::to_string(pause) + "_p50");
        double mx = vethbench::Field(r.client, "pause_" + std::to_string(pause) + "_max");
        printf("  reconnect %d ms after a close (%d runs): %.2f ms (max %.2f), ratio %.2f\n", pause, kRepeats, p50, mx,
               ref > 0 ? p50 / ref : 0);
    }
    if (getenv("BENCH_VERBOSE")) printf("%s\n", r.client.c_str());
    return 0;
}
