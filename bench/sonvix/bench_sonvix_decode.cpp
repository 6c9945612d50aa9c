// bench_sonvix_decode: frames per second of VideoDecoderDecode on 1080p H.264
// and HEVC files of 300 frames made at run time, next to the ffmpeg command
// line on the same file with the same threads; and the picture conversions
// next to sws_scale with a context made once.
//
// The decoder runs 4 slice threads and never frame threads (a packet must
// give its own picture), so the reference runs ffmpeg with
// "-threads 4 -thread_type slice"; its scaler, like ours, runs 4 threads
// ("-filter_threads 4"). ffmpeg with frame threads is printed too,
// for information only.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sonvix.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr int kFrames = 300, kRuns = 5;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string g_dir;

bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<Bytes> read_packets(const std::string &path)
{
    std::vector<Bytes> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Wall time of one decode of every packet through the interface.
double sonvix_decode_seconds(const std::vector<Bytes> &packets, int codec, int format, int w, int h)
{
    static Bytes out(size_t(1920) * 1080 * 4);
    long d = CreateVideoDecoder();
    VideoDecoderInit(d, codec, 1920, 1080, 0, 0, 0, 0);
    int pictures = 0;
    const auto t0 = Clock::now();
    for (const auto &p : packets) {
        int used = 0, ow = w, oh = h;
        pictures += VideoDecoderDecode(d, const_cast<uint8_t *>(p.data()), int(p.size()), out.data(), &used, w * 4,
                                       format, &ow, &oh, 0) == 0;
    }
    const double t = seconds_since(t0);
    VideoDeocderRelease(d);
    if (pictures != int(packets.size()))
        std::fprintf(stderr, "warning: %d pictures of %zu\n", pictures, packets.size());
    return t;
}

// The "rtime" ffmpeg reports for its own transcode loop (start-up excluded).
double ffmpeg_seconds(const std::string &args)
{
    const std::string log = g_dir + "/ffmpeg.log";
    if (!run("ffmpeg -nostdin -hide_banner -loglevel info -benchmark " + args + " -f null - >" + log + " 2>&1"))
        return -1;
    double t = -1;
    FILE *f = std::fopen(log.c_str(), "r");
    char line[512];
    while (f && std::fgets(line, sizeof line, f))
        if (const char *p = std::strstr(line, "rtime=")) t = std::atof(p + 6);
    if (f) std::fclose(f);
    return t;
}

// Best of kRuns for each side, the two sides taking turns so that a change in
// the machine's load hits both alike.
template <class Ours, class Ref>
void compare(const char *what, Ours &&ours, Ref &&ref, int frames, const char *ref_name)
{
    double a = 1e9, b = 1e9;
    for (int r = 0; r < kRuns; ++r) {
        a = std::min(a, ours());
        b = std::min(b, ref());
    }
    const double ours_fps = frames / a, ref_fps = frames / b;
    std::printf("%-36s %8.1f /s   %-30s %8.1f /s   ratio %.2f\n", what, ours_fps, ref_name, ref_fps,
                ours_fps / ref_fps);
}

void bench_codec(const char *name, int codec, const std::string &file)
{
    const auto packets = read_packets(file);
    const int n = int(packets.size());
    std::printf("-- %s 1920x1080, %d packets (frames per second)\n", name, n);
    const std::string in = " -i " + file;
    // Same threads on both sides: 4 slice threads to decode, 4 to scale.
    const std::string slice = "-filter_threads 4 -threads 4 -thread_type slice";
    compare(
        "VideoDecoderDecode, no output", [&] { return sonvix_decode_seconds(packets, codec, 1, 1920, 1080); },
        [&] { return ffmpeg_seconds(slice + in); }, n, "ffmpeg 4 slice threads");
    compare(
        "VideoDecoderDecode RGBA 1920x1080", [&] { return sonvix_decode_seconds(packets, codec, 4, 1920, 1080); },
        [&] { return ffmpeg_seconds(slice + in + " -vf scale=1920:1080:flags=bicubic,format=rgba"); }, n,
        "ffmpeg same + scale,rgba");
    compare(
        "VideoDecoderDecode RGBA 704x408", [&] { return sonvix_decode_seconds(packets, codec, 4, 704, 408); },
        [&] { return ffmpeg_seconds(slice + in + " -vf scale=704:408:flags=bicubic,format=rgba"); }, n,
        "ffmpeg same + scale,rgba");
    const double frame_threads = ffmpeg_seconds("-threads 4 -thread_type frame" + in);
    std::printf("   (for information: ffmpeg with 4 frame threads decodes %.1f fps)\n", n / frame_threads);
}

template <class F>
double timed(int iterations, F &&f)
{
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    return seconds_since(t0);
}

void bench_conversions()
{
    constexpr int W = 1920, H = 1080, DW = 704, DH = 408, N = 100;
    Bytes yuv(W * H * 3 / 2), rgba(W * H * 4), small(DW * DH * 3 / 2);
    for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = uint8_t(i * 7 + i / W);
    std::printf("-- picture conversions from 1920x1080 (calls per second)\n");

    uint8_t *src[4] = {yuv.data(), yuv.data() + W * H, yuv.data() + W * H * 5 / 4, nullptr};
    int src_stride[4] = {W, W / 2, W / 2, 0};
    SwsContext *to_rgba =
        sws_getContext(W, H, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t *rgba_dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
    int rgba_stride[4] = {W * 4, 0, 0, 0};
    compare(
        "YV12ToRGBXX to RGBA", [&] { return timed(N, [&] { YV12ToRGBXX(yuv.data(), rgba.data(), W, H, 4, 1); }); },
        [&] { return timed(N, [&] { sws_scale(to_rgba, src, src_stride, 0, H, rgba_dst, rgba_stride); }); }, N,
        "sws_scale, one context");
    sws_freeContext(to_rgba);

    SwsContext *resize =
        sws_getContext(W, H, AV_PIX_FMT_YUV420P, DW, DH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t *small_dst[4] = {small.data(), small.data() + DW * DH, small.data() + DW * DH * 5 / 4, nullptr};
    int small_stride[4] = {DW, DW / 2, DW / 2, 0};
    compare(
        "ResizeYV12 to 704x408", [&] { return timed(N, [&] { ResizeYV12(yuv.data(), small.data(), W, H, DW, DH); }); },
        [&] { return timed(N, [&] { sws_scale(resize, src, src_stride, 0, H, small_dst, small_stride); }); }, N,
        "sws_scale, one context");
    sws_freeContext(resize);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/bench-sonvix-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    av_log_set_level(AV_LOG_ERROR);
    const std::string h264 = g_dir + "/hd.h264", hevc = g_dir + "/hd.hevc";
    const std::string src =
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
        std::to_string(kFrames);
    std::printf("making fixtures in %s ...\n", tmpl);
    bool ok =
        run(src + " -c:v libx264 -preset veryfast -g 25 -bf 0 -f h264 " + h264) &&
        run(src + " -c:v libx265 -preset ultrafast -x265-params bframes=0:keyint=25:log-level=none -f hevc " + hevc);
    if (ok) {
        bench_codec("H.264", 28, h264);
        bench_codec("HEVC", 174, hevc);
        bench_conversions();
    }
    run("rm -rf " + g_dir);
    return ok ? 0 : 1;
}
