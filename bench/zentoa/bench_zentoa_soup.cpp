// SOUP over TCP against the simulated device, the SDK next to a plain LTCP
// reader of the same device in the same run (root: namespaces).
//
// 1. Live path across a veth pair: the device pushes 64 KiB and 1 MiB frames
//    as fast as the socket takes them; MB/s and frames/s at a callback that
//    reads every byte, from the first frame to the last, and the client
//    process's CPU time per MB over the same span. About 1 GiB a turn, five
//    alternating turns each, compared by their medians (a turn of a few
//    hundred milliseconds moves with every other process on a busy host).
// 2. qv_p2p_open_channel to the first frame on loopback (inside the device's
//    namespace, where port 64444 is ours), median of 20.
//
//   bench_zentoa_soup            runs both, alternating SDK and plain turns
//   bench_zentoa_soup <mode> ... one client run (the driver starts these)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "byte_io.h"
#include "clips.h"
#include "ns_processes.h"
#include "qv_p2p.h"
#include "stream_io.h"
#include "subprocess.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kStreamMagic = 0x534F55FF;
const char kStart[] = "<SOUP version=\"1.0\"><streamreq ch=\"vin0\" stream=\"stream0\" opt=\"start\"/></SOUP>";
const char kStop[] = "<SOUP version=\"1.0\"><streamreq ch=\"vin0\" stream=\"stream0\" opt=\"stop\"/></SOUP>";

unsigned readEveryByte(const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += p[i];
    return sum;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU seconds of this process so far.
double cpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the SDK as a host uses it

struct SdkState {
    std::mutex lock;
    std::condition_variable cv;
    long frames = 0;
    uint64_t bytes = 0;
    Clock::time_point first, last;
    double firstCpu = 0;
    long want = 0;   // the count a waiter waits for: only that one wakes it
    long mark = -1;  // the frame whose arrival an open round waits for
    Clock::time_point markTime;
    std::atomic<unsigned> sum{0};
} g_sdk;

void OnFrameEx(P2PHandle, unsigned short type, const void *data, unsigned length, unsigned long long, unsigned,
               unsigned, unsigned, unsigned, unsigned, const char *)
{
    if (type == 0) return;
    g_sdk.sum.fetch_add(readEveryByte(data, length), std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(g_sdk.lock);
    Clock::time_point now = Clock::now();
    if (g_sdk.frames++ == 0) {
        g_sdk.first = now;
        g_sdk.firstCpu = cpuSeconds();
    }
    g_sdk.last = now;
    if (g_sdk.frames == g_sdk.mark) g_sdk.markTime = now;
    g_sdk.bytes += length;
    // Waking the waiter on every frame would cost the measured thread a
    // futex call a frame, which the plain reader does not pay.
    if (g_sdk.frames == g_sdk.want) g_sdk.cv.notify_all();
}

P2PHandle sdkConnect(const char *address)
{
    static P2PSDKClientCallBack table;
    memset(&table, 0, sizeof table);
    table.OnRecvFrameEx = OnFrameEx;
    if (qv_p2p_init(&table) != 0) return nullptr;
    P2PHandle h = qv_p2p_create_p2phandle();
    if (h == nullptr || qv_p2p_connect3(h, nullptr, address, 64444) != 0 || qv_p2p_login(h, "admin", "admin") != 0)
        return nullptr;
    return h;
}

bool waitFrames(long n, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(g_sdk.lock);
    g_sdk.want = n;
    return g_sdk.cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return g_sdk.frames >= n; });
}

int sdkLive(const char *address, long frames)
{
    P2PHandle h = sdkConnect(address);
    if (h == nullptr || qv_p2p_open_channel(h, 0, 0, 1) != 0) return 1;
    if (!waitFrames(frames, 120000)) return 1;
    std::lock_guard<std::mutex> hold(g_sdk.lock);
    printf("LIVE %ld %llu %.3f %.4f\n", g_sdk.frames, static_cast<unsigned long long>(g_sdk.bytes),
           ms(g_sdk.last - g_sdk.first), cpuSeconds() - g_sdk.firstCpu);
    fflush(stdout);
    _exit(0);  // the device keeps pushing; the measurement is done
}

int sdkOpen(const char *address, int rounds)
{
    P2PHandle h = sdkConnect(address);
    if (h == nullptr) return 1;
    for (int i = 0; i < rounds; ++i) {
        long before;
        {
            std::lock_guard<std::mutex> hold(g_sdk.lock);
            before = g_sdk.frames;
            g_sdk.mark = before + 1;
        }
        Clock::time_point t0 = Clock::now();
        if (qv_p2p_open_channel(h, 0, 0, 1) != 0 || !waitFrames(before + 1, 20000)) return 1;
        Clock::time_point t1;
        {
            std::lock_guard<std::mutex> hold(g_sdk.lock);
            t1 = g_sdk.markTime;
        }
        printf("OPEN %.3f\n", ms(t1 - t0));
        qv_p2p_open_channel(h, 0, 0, 0);
        usleep(200000);  // frames in flight drain before the next round
    }
    fflush(stdout);
    qv_p2p_close(h);
    qv_p2p_exit();
    return 0;
}

// ---- a plain LTCP client

bool sendSoup(int fd, const char *text)
{
    size_t n = strlen(text) + 1;
    std::vector<uint8_t> out(8 + n);
    cms::store_be32(out.data(), 0x4C544350);
    cms::store_be32(out.data() + 4, static_cast<uint32_t>(n));
    memcpy(out.data() + 8, text, n);
    return tools::WriteFull(fd, out.data(), out.size());
}

// Reads one LTCP message; true for a video stream frame (every byte read).
bool readMessage(int fd, std::vector<uint8_t> &buf, bool *video, size_t *payload)
{
    uint8_t head[8];
    if (!tools::ReadFull(fd, head, sizeof head)) return false;
    uint32_t n = cms::load_be32(head + 4);
    if (cms::load_be32(head) != 0x4C544350 || n > 1048576) return false;
    buf.resize(n);
    if (n > 0 && !tools::ReadFull(fd, buf.data(), n)) return false;
    *video = n >= 40 && cms::load_le32(buf.data()) == kStreamMagic && cms::load_le32(buf.data() + 8) != 0;
    if (*video) {
        size_t offset = 40 + 4 * static_cast<size_t>(cms::load_le32(buf.data() + 24));
        *payload = n > offset ? n - offset : 0;
        g_sdk.sum.fetch_add(readEveryByte(buf.data() + offset, *payload), std::memory_order_relaxed);
    }
    return true;
}

int plainConnect(const char *address)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(64444);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int plainLive(const char *address, long frames)
{
    int fd = plainConnect(address);
    if (fd < 0 || !sendSoup(fd, kStart)) return 1;
    std::vector<uint8_t> buf;
    long got = 0;
    uint64_t bytes = 0;
    Clock::time_point first, last;
    double firstCpu = 0;
    while (got < frames) {
        bool video = false;
        size_t payload = 0;
        if (!readMessage(fd, buf, &video, &payload)) return 1;
        if (!video) continue;
        last = Clock::now();
        if (got++ == 0) {
            first = last;
            firstCpu = cpuSeconds();
        }
        bytes += payload;
    }
    printf("LIVE %ld %llu %.3f %.4f\n", got, static_cast<unsigned long long>(bytes), ms(last - first),
           cpuSeconds() - firstCpu);
    fflush(stdout);
    _exit(0);
}

int plainOpen(const char *address, int rounds)
{
    int fd = plainConnect(address);
    if (fd < 0) return 1;
    std::vector<uint8_t> buf;
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point t0 = Clock::now();
        if (!sendSoup(fd, kStart)) return 1;
        bool video = false;
        size_t payload = 0;
        while (!video)
            if (!readMessage(fd, buf, &video, &payload)) return 1;
        printf("OPEN %.3f\n", ms(Clock::now() - t0));
        if (!sendSoup(fd, kStop)) return 1;
        // Drain what was in flight, as the SDK round does.
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
        for (;;) {
            int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (left <= 0) break;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            if (!readMessage(fd, buf, &video, &payload)) return 1;
        }
    }
    fflush(stdout);
    close(fd);
    return 0;
}

// ---- the driver

struct Live {
    double mbps, fps, cpuMsPerMB;
};

bool parseLive(const std::string &out, Live *l)
{
    long frames;
    unsigned long long bytes;
    double msSpan, cpu;
    for (const std::string &line : cms::test::Lines(out)) {
        if (sscanf(line.c_str(), "LIVE %ld %llu %lf %lf", &frames, &bytes, &msSpan, &cpu) == 4 && msSpan > 0) {
            l->mbps = bytes / 1e6 / (msSpan / 1000);
            l->fps = (frames - 1) / (msSpan / 1000);
            l->cpuMsPerMB = bytes > 0 ? cpu * 1000 / (bytes / 1e6) : -1;
            return true;
        }
    }
    return false;
}

// The median of one field over the turns.
double medianOf(const std::vector<Live> &turns, double Live::*field)
{
    std::vector<double> v;
    for (const Live &l : turns) v.push_back(l.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double median(const std::string &out)
{
    std::vector<double> v;
    double x;
    for (const std::string &line : cms::test::Lines(out))
        if (sscanf(line.c_str(), "OPEN %lf", &x) == 1) v.push_back(x);
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string self()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return path;
}

// Runs a client mode in a namespace member and answers its output.
std::string client(cms::test::NsProcesses &ns, int member, const std::string &name,
                   const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {self()};
    argv.insert(argv.end(), args.begin(), args.end());
    cms::test::Subprocess *p = ns.Start(member, name, argv);
    int status = -1;
    if (p == nullptr || !p->Wait(300000, &status)) {
        if (p != nullptr) p->Kill();
        return "";
    }
    return ns.Read(name);
}

int driver()
{
    cms::test::NsProcesses ns(2);
    if (!ns.ns().ok()) {
        fprintf(stderr, "namespaces: %s\n", ns.ns().error().c_str());
        return 1;
    }
    std::string dev = ns.ns().Addr(1);
    cms::test::TempDir tmp;
    bench::Goals goals("bench_zentoa_soup");
    int run = 0;
    // An LTCP message holds at most 1 MiB: the "1 MiB" frame is 1 MiB with its 40-byte head.
    struct Size {
        const char *name;
        long bytes, frames;
    } sizes[] = {{"64 KiB", 65536, 16000}, {"1 MiB", 1048536, 1000}};
    for (const Size &s : sizes) {
        std::vector<Live> turns[2];
        for (int turn = 0; turn < 5; ++turn) {
            for (int sdk = 0; sdk < 2; ++sdk) {
                std::string name = "dev" + std::to_string(run++);
                cms::test::Subprocess *d =
                    ns.Start(1, name,
                             {SOUPDEV_PATH, "--log", tmp.File(name + ".log"), "--push", std::to_string(s.bytes),
                              "--push-frames", std::to_string(s.frames + 10)});
                if (d == nullptr || !ns.WaitLine(name, "READY 64444")) return 1;
                std::string out =
                    client(ns, 0, name + "c", {sdk ? "sdk-live" : "plain-live", dev, std::to_string(s.frames)});
                Live l;
                if (!parseLive(out, &l)) {
                    fprintf(stderr, "no result: %s\n", out.c_str());
                    return 1;
                }
                turns[sdk].push_back(l);
                d->Kill(15);
            }
        }
        for (int sdk = 1; sdk >= 0; --sdk) {
            printf("live %s frames across veth, %s turns (MB/s, CPU ms/MB):", s.name, sdk ? "SDK" : "plain LTCP");
            for (const Live &l : turns[sdk]) printf(" %.0f/%.2f", l.mbps, l.cpuMsPerMB);
            printf("\n");
        }
        const double sdkMB = medianOf(turns[1], &Live::mbps), plainMB = medianOf(turns[0], &Live::mbps);
        const double sdkCpu = medianOf(turns[1], &Live::cpuMsPerMB), plainCpu = medianOf(turns[0], &Live::cpuMsPerMB);
        printf("live %s frames across veth, medians: SDK %.0f MB/s %.0f frames/s %.2f CPU ms/MB, plain LTCP %.0f MB/s "
               "%.0f frames/s %.2f CPU ms/MB; ratio %.2f, CPU ratio %.2f\n",
               s.name, sdkMB, medianOf(turns[1], &Live::fps), sdkCpu, plainMB, medianOf(turns[0], &Live::fps), plainCpu,
               sdkMB / plainMB, sdkCpu / plainCpu);
        goals.Ratio(std::string("live ") + s.name + " frames / plain LTCP reader, medians", sdkMB, plainMB,
                    bench::AtLeast(0.8), "MB/s");
    }

    std::string clip = tmp.File("clip.h264");
    if (!cms::test::MakeTestClip(clip, "320x240", 2)) return 1;
    cms::test::Subprocess *d = ns.Start(1, "paced", {SOUPDEV_PATH, "--log", tmp.File("paced.log"), "--video", clip});
    if (d == nullptr || !ns.WaitLine("paced", "READY 64444")) return 1;
    double sdkMs = -1, plainMs = -1;
    for (int turn = 0; turn < 2; ++turn) {
        double s = median(client(ns, 1, "open-sdk" + std::to_string(turn), {"sdk-open", "127.0.0.1", "20"}));
        double p = median(client(ns, 1, "open-plain" + std::to_string(turn), {"plain-open", "127.0.0.1", "20"}));
        if (sdkMs < 0 || s < sdkMs) sdkMs = s;
        if (plainMs < 0 || p < plainMs) plainMs = p;
    }
    d->Kill(15);
    printf("open_channel to first frame on loopback, median of 20: SDK %.3f ms, plain LTCP %.3f ms, "
           "difference %.3f ms\n",
           sdkMs, plainMs, sdkMs - plainMs);
    goals.Above("open_channel to first frame, above plain LTCP", sdkMs, plainMs, 5.0, "ms");
    return goals.Finish();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 1) return driver();
    std::string mode = argv[1];
    if (argc == 4 && mode == "sdk-live") return sdkLive(argv[2], atol(argv[3]));
    if (argc == 4 && mode == "plain-live") return plainLive(argv[2], atol(argv[3]));
    if (argc == 4 && mode == "sdk-open") return sdkOpen(argv[2], atoi(argv[3]));
    if (argc == 4 && mode == "plain-open") return plainOpen(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: %s [sdk-live|plain-live|sdk-open|plain-open <address> <n>]\n", argv[0]);
    return 2;
}
