// The live frame path of the connection SDK: a scripted protocol hands 64 KiB
// video frames and 640-byte audio frames through the client and the handle
// to a host callback that reads every byte; next to it, in the same run, the
// same frames handed straight to that callback. Frames per second and CPU
// time per frame of the delivering thread, best of five alternating turns.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "bench_goals.h"
#include "scripted_sdk.h"

namespace {

using namespace zentoa::fake;

std::atomic<unsigned> g_sink{0};

void readEveryByte(P2PHandle, int, unsigned short, const void *data, unsigned length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += p[i];
    g_sink.fetch_add(sum, std::memory_order_relaxed);
}

double threadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Turn {
    double framesPerSecond;
    double cpuUsPerFrame;
};

template <typename Fn>
Turn measure(int frames, Fn deliver)
{
    double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) deliver();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = threadCpuSeconds() - cpu0;
    return Turn{frames / wall, cpu * 1e6 / frames};
}

// Frames per second of the SDK and of the direct call, best turns.
std::pair<double, double> compare(const char *what, int frames, FakeProtocol *stcp, unsigned bytes, bool audio)
{
    std::vector<unsigned char> same(bytes);
    for (unsigned i = 0; i < bytes; ++i) same[i] = static_cast<unsigned char>(i * 131 + 7);
    // Called through a pointer, as the SDK calls it.
    void (*volatile callback)(P2PHandle, int, unsigned short, const void *, unsigned) = readEveryByte;
    Turn bestSdk{0, 1e30}, bestRef{0, 1e30};
    for (int turn = 0; turn < 5; ++turn) {
        Turn ref = measure(frames, [&] { callback(nullptr, 0, 1, same.data(), bytes); });
        Turn sdk = measure(frames, [&] {
            if (audio) {
                stcp->PushAudio(bytes);
            } else {
                stcp->PushVideo(bytes);
            }
        });
        if (ref.framesPerSecond > bestRef.framesPerSecond) bestRef = ref;
        if (sdk.framesPerSecond > bestSdk.framesPerSecond) bestSdk = sdk;
    }
    printf("%s: SDK %.0f frames/s (%.2f us CPU/frame), direct %.0f frames/s (%.2f us CPU/frame), ratio %.2f\n", what,
           bestSdk.framesPerSecond, bestSdk.cpuUsPerFrame, bestRef.framesPerSecond, bestRef.cpuUsPerFrame,
           bestSdk.framesPerSecond / bestRef.framesPerSecond);
    return {bestSdk.framesPerSecond, bestRef.framesPerSecond};
}

}  // namespace

int main()
{
    Script stcp;
    stcp.connectResult = 0;
    stcp.videoFrames = 1;  // sizes the fake's frame buffer; one frame at the open
    stcp.videoBytes = 65536;
    P2PSDKClientCallBack table;
    memset(&table, 0, sizeof table);
    table.OnRecvFrame = readEveryByte;
    if (!StartScriptedSdk(stcp, table)) return 1;
    P2PHandle h = qv_p2p_create_p2phandle();
    if (qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444) != 0 || qv_p2p_login(h, "u", "p") != 0 ||
        qv_p2p_open_channel(h, 0, 0, 1) != 0) {
        fprintf(stderr, "the scripted connect failed\n");
        return 1;
    }
    FakeProtocol *fake = Bench::Latest(3);
    std::pair<double, double> video = compare("video 64 KiB", 20000, fake, 65536, false);
    compare("audio 640 B", 400000, fake, 640, true);  // recorded, no goal: each audio frame is copied behind its head
    qv_p2p_close(h);
    qv_p2p_exit();
    bench::Goals goals("bench_zentoa_frames");
    goals.Ratio("video 64 KiB: SDK / direct callback", video.first, video.second, bench::AtLeast(0.9), "frames/s");
    const int status = goals.Finish();
    return g_sink.load() == 12345 ? 2 : status;  // keeps the reads
}
