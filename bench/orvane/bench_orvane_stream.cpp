// Pictures through the plug-in next to the codec wrapper alone, on the same
// 1080p H.264 stream in the same run.
//
// Throughput: a loopback sender speaks the service's stream form (a JSON
// header text frame, then the access unit as a binary frame) as fast as the
// socket takes it; liborvane.so, loaded as a host loads it, decodes every
// unit into a 1920x1080 RGBA host buffer. Reference: the same units decoded
// straight through libsonvix.so into the same kind of buffer.
//
// Latency at 1080p25: the sender paces the units at 40 ms and stamps each
// send; the time from that stamp to the decode callback of the unit, next
// to the wrapper's own decode time per unit. CPU: the plug-in's share of the
// process (the sender's thread taken out) per second of stream.
//
//   bench_orvane_stream [frames]     (default 250: 10 s of stream)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annexb_units.h"
#include "orvane.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

double CpuSeconds(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

bool Run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

std::string Header(int type, size_t size)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"Live\":{\n      \"cmd\" : \"data\",\n      \"ticket\" : 0,    \"frameHead\" : {\n"
                  "        \"version\" : \"0.1\",\n        \"headtype\" : 0,\n        \"frametype\" : %d,\n"
                  "        \"framesize\" : %zu,\n        \"av\" :{\n                \"enc\" : \"H264\",\n"
                  "                \"fps\" : 25,\n                \"width\" : %d,\n                \"height\" : %d\n"
                  "            },\n        \"recchn\" : 0,\n        \"rectype\" : 0,\n        \"quality\" : 0\n"
                  "    }\n}\n}",
                  type, size, kW, kH);
    return buf;
}

void Frame(std::vector<uint8_t> &out, uint8_t opcode, const void *data, size_t size)
{
    out.push_back(uint8_t(0x80 | opcode));
    if (size < 126) {
        out.push_back(uint8_t(size));
    } else if (size <= 0xFFFF) {
        out.insert(out.end(), {126, uint8_t(size >> 8), uint8_t(size)});
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(uint8_t(uint64_t(size) >> (8 * i)));
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
}

bool SendAll(int fd, const std::vector<uint8_t> &b)
{
    for (size_t at = 0; at < b.size();) {
        const ssize_t k = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (k <= 0) return false;
        at += size_t(k);
    }
    return true;
}

// One stream: accepts the plug-in, answers its upgrade, reads its request,
// then sends every unit (paced at pace_ms when non-zero) and keeps the
// connection open until the plug-in closes it.
struct Sender {
    int lfd = -1, port = 0;
    std::vector<Clock::time_point> sent;
    double cpu = 0;  // the sender thread's CPU seconds

    Sender()
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("listen");
            std::exit(1);
        }
        port = ntohs(a.sin_port);
    }
    ~Sender() { close(lfd); }

    void Serve(const std::vector<std::vector<uint8_t>> &frames, const std::vector<bool> &keys, int pace_ms)
    {
        const int fd = accept(lfd, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string head;
        char c;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (recv(fd, &c, 1, 0) != 1) return;
            head += c;
        }
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        uint8_t h[2];
        if (recv(fd, h, 2, MSG_WAITALL) != 2) return;
        std::vector<uint8_t> request(h[1] & 0x7F);
        if (!request.empty()) recv(fd, request.data(), request.size(), MSG_WAITALL);

        const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        sent.assign(frames.size(), Clock::time_point());
        const auto start = Clock::now();
        std::vector<uint8_t> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (pace_ms) std::this_thread::sleep_until(start + std::chrono::milliseconds(pace_ms * long(i)));
            out.clear();
            const std::string text = Header(keys[i] ? 1 : 2, frames[i].size());
            Frame(out, 1, text.data(), text.size());
            Frame(out, 2, frames[i].data(), frames[i].size());
            sent[i] = Clock::now();
            if (!SendAll(fd, out)) break;
        }
        cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 600 && poll(&p, 1, 100) == 0; ++i) {}
        close(fd);
    }
};

// The host: counts the pictures and stamps each callback.
struct Host {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> shown;
    int ended = 0;
} g_host;

void OnStatus(OrvaneHandle, int status, int)
{
    std::lock_guard<std::mutex> lock(g_host.mu);
    if (status == ORVANE_STATUS_ENDED) ++g_host.ended;
    g_host.cv.notify_all();
}

void OnDecode(OrvaneHandle, int, int, int, int, int, int)
{
    std::lock_guard<std::mutex> lock(g_host.mu);
    g_host.shown.push_back(Clock::now());
    g_host.cv.notify_all();
}

struct PluginRun {
    double seconds = 0, cpu = 0;
    size_t pictures = 0;
    std::vector<double> latency_ms;
};

}  // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? std::max(50, std::atoi(argv[1])) : 250;
    char tmpl[] = "/tmp/bench_orvane_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl, clip = dir + "/clip.h264";
    if (!Run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
             std::to_string(frames) +
             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -x264-params "
             "keyint=25:min-keyint=25:scenecut=0:repeat-headers=1 -f h264 " +
             clip) ||
        !Run(std::string("cp ") + ORVANE_LIBRARY + " " + SONVIX_LIBRARY + " " + dir + "/")) {
        std::fprintf(stderr, "fixture failed\n");
        return 1;
    }
    std::vector<std::vector<uint8_t>> units;
    std::vector<bool> keys;
    for (auto &u : tools::SplitAccessUnits(tools::ReadAll(clip.c_str()))) {
        units.emplace_back(u.data.begin(), u.data.end());
        keys.push_back(u.key);
    }
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);

    // The wrapper alone.
    void *codec = dlopen((dir + "/libsonvix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto create = reinterpret_cast<long (*)()>(dlsym(codec, "CreateVideoDecoder"));
    auto init = reinterpret_cast<int (*)(long, int, int, int, int, int, int, int)>(dlsym(codec, "VideoDecoderInit"));
    auto decode = reinterpret_cast<int (*)(long, uint8_t *, int, uint8_t *, int *, int, int, int *, int *, int)>(
        dlsym(codec, "VideoDecoderDecode"));
    auto release = reinterpret_cast<int (*)(long)>(dlsym(codec, "VideoDeocderRelease"));
    if (!create || !init || !decode || !release) return 1;
    // per_unit: each decode's time, the units paced at 40 ms like a stream.
    auto direct = [&](std::vector<double> *per_unit) {
        const long d = create();
        init(d, 28, kW, kH, 0, 0, 0, 0);
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = Clock::now();
        size_t pictures = 0;
        for (auto &u : units) {
            int used = 0, w = kW, h = kH;
            if (per_unit) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * long(pictures)));
            const auto a = Clock::now();
            pictures += decode(d, u.data(), int(u.size()), picture.data(), &used, kW * 4, 4, &w, &h, 0) == 0;
            if (per_unit) per_unit->push_back(Ms(Clock::now() - a));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        release(d);
        return std::make_tuple(double(pictures) / seconds, cpu / seconds, pictures);
    };

    // The plug-in; its address is fixed by the first OrvaneInit, so one
    // listener serves every run, and every run uses the same pooled client.
    void *lib = dlopen((dir + "/liborvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto orvane_init = reinterpret_cast<decltype(&OrvaneInit)>(dlsym(lib, "OrvaneInit"));
    auto orvane_stream = reinterpret_cast<decltype(&OrvaneStream)>(dlsym(lib, "OrvaneStream"));
    auto orvane_stop = reinterpret_cast<decltype(&OrvaneStopStream)>(dlsym(lib, "OrvaneStopStream"));
    if (!orvane_init || !orvane_stream || !orvane_stop) return 1;
    Sender sender;
    const std::string port = std::to_string(sender.port);
    orvane_init("127.0.0.1", port.c_str(), port.c_str(), &OnStatus, &OnDecode, nullptr, nullptr);
    int ended = 0;
    auto through = [&](int pace_ms) {
        {
            std::lock_guard<std::mutex> lock(g_host.mu);
            g_host.shown.clear();
        }
        std::thread t([&] { sender.Serve(units, keys, pace_ms); });
        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const OrvaneHandle h =
            orvane_stream(0, 0, 0, "{\"dev_id\":\"bench\",\"channel\":\"1\"}", picture.data(), nullptr, nullptr, 0, 1);
        PluginRun r;
        {
            std::unique_lock<std::mutex> lock(g_host.mu);
            g_host.cv.wait_for(lock, std::chrono::seconds(120), [&] { return g_host.shown.size() >= units.size(); });
            r.pictures = g_host.shown.size();
        }
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        orvane_stop(h);
        {
            std::unique_lock<std::mutex> lock(g_host.mu);
            g_host.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g_host.ended > ended; });
            ended = g_host.ended;
        }
        t.join();
        std::lock_guard<std::mutex> lock(g_host.mu);
        if (r.pictures >= 2 && !sender.sent.empty()) {
            r.seconds = std::chrono::duration<double>(g_host.shown.back() - sender.sent.front()).count();
            r.cpu = (cpu - sender.cpu) / r.seconds;
            for (size_t i = 0; i < r.pictures && i < sender.sent.size(); ++i)
                r.latency_ms.push_back(Ms(g_host.shown[i] - sender.sent[i]));
        }
        return r;
    };

    std::printf("bench_orvane_stream: %d units of 1920x1080 H.264 (testsrc2, veryfast, GOP 25), RGBA output\n", frames);
    // Throughput: the two sides take turns, best of three each.
    double direct_fps = 0, direct_cpu = 0, plugin_fps = 0, plugin_cpu = 0;
    size_t plugin_pictures = 0;
    for (int round = 0; round < 3; ++round) {
        const auto [fps, cpu, n] = direct(nullptr);
        (void)n;
        if (fps > direct_fps) direct_fps = fps, direct_cpu = cpu;
        const PluginRun r = through(0);
        const double pfps = r.seconds > 0 ? double(r.pictures) / r.seconds : 0;
        if (pfps > plugin_fps) plugin_fps = pfps, plugin_cpu = r.cpu, plugin_pictures = r.pictures;
    }
    std::printf("throughput: orvane over loopback %.1f pictures/s (%zu of %zu; %.2f cores), sonvix direct %.1f "
                "pictures/s (%.2f cores); ratio %.2f\n",
                plugin_fps, plugin_pictures, units.size(), plugin_cpu, direct_fps, direct_cpu, plugin_fps / direct_fps);

    // Latency and CPU at 1080p25.
    std::vector<double> decode_ms;
    direct(&decode_ms);
    const PluginRun paced = through(40);
    std::printf("1080p25: send to decode callback p50 %.2f ms, p95 %.2f ms (%zu pictures); sonvix decode alone, "
                "paced the same, p50 %.2f ms, p95 %.2f ms; orvane CPU %.1f %% of one core\n",
                Percentile(paced.latency_ms, 0.50), Percentile(paced.latency_ms, 0.95), paced.pictures,
                Percentile(decode_ms, 0.50), Percentile(decode_ms, 0.95), paced.cpu * 100);
    Run("rm -rf " + dir);
    return 0;
}
