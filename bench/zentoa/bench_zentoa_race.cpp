// Time from a protocol's connect succeeding to the host's OnConnect, through
// the connect race and qv_p2p_connect3 (waits that wake on each status
// change); next to it, in the same run, a model of two waits that look every
// 10 ms instead (an arbiter looking at the status word, then a caller looking
// at the reported status), the shape that wakes only on its next look.
// 50 connects each; median and 95th percentile in milliseconds.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "scripted_sdk.h"

namespace {

using namespace zentoa::fake;
using Clock = std::chrono::steady_clock;

std::atomic<long long> g_connectedAt{0};

long long nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void onConnect(P2PHandle, const char *) { g_connectedAt.store(nowUs()); }

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1))];
}

// The SDK: the protocol's connect is held, then released; OnConnect ends the sample.
double sdkSample()
{
    P2PHandle h = qv_p2p_create_p2phandle();
    std::thread host([h] { qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444); });
    FakeProtocol *stcp = Bench::Latest(3);
    Bench::Await([stcp] { return stcp->connectCalls() == 1; }, 30000);
    long long t0 = nowUs();
    stcp->Release(0);
    host.join();
    double ms = (g_connectedAt.load() - t0) / 1000.0;
    qv_p2p_close(h);
    return ms;
}

// The model: a word set by the connector, an arbiter and a caller that each look every 10 ms.
double pollingSample()
{
    std::atomic<int> word{0}, status{0};
    std::atomic<long long> seen{0};
    std::thread arbiter([&] {
        for (int i = 0; i < 1000 && word.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status.store(1);
    });
    std::thread caller([&] {
        for (int i = 0; i < 1000 && status.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen.store(nowUs());
    });
    // The protocol connects at a moment unrelated to the looks.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + (nowUs() % 7000)));
    long long t0 = nowUs();
    word.store(1);
    arbiter.join();
    caller.join();
    return (seen.load() - t0) / 1000.0;
}

}  // namespace

int main()
{
    Script stcp;
    stcp.connectHeld = true;
    P2PSDKClientCallBack table;
    memset(&table, 0, sizeof table);
    table.OnConnect = onConnect;
    if (!StartScriptedSdk(stcp, table)) return 1;
    std::vector<double> sdk, polling;
    for (int i = 0; i < 50; ++i) {
        sdk.push_back(sdkSample());
        polling.push_back(pollingSample());
    }
    qv_p2p_exit();
    double sm = percentile(sdk, 0.5), pm = percentile(polling, 0.5);
    printf("race decision to OnConnect: SDK median %.3f ms (p95 %.3f), two 10 ms polls median %.3f ms (p95 %.3f), "
           "ratio %.3f\n",
           sm, percentile(sdk, 0.95), pm, percentile(polling, 0.95), sm / pm);
    char ref[48];
    snprintf(ref, sizeof ref, "polls %.3f ms", pm);
    bench::Goals goals("bench_zentoa_race");
    goals.Value("race decision to OnConnect, median", sm, bench::AtMost(2.0), "ms", ref);
    return goals.Finish();
}
