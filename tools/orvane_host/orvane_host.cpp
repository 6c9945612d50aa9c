// A small host of the video-client plug-in, for tests and by hand: it loads
// liborvane.so with dlopen (the codec wrapper beside it), shows one live
// channel of the service for a while and writes every n-th picture as a
// PNG file.
//
//   orvane_host <liborvane.so> <host> <live port> <request> <seconds> <out dir> [every n] [canvas WxH]
//
// <request> is the stream's first message, e.g. {"dev_id":"cam","channel":"1"}.
// Prints one line per written picture ("PNG <file> <w>x<h>"), the status
// values it was told ("STATUS <n>"), and a summary line at the end
// ("PICTURES <n> AUDIO <n> WRITTEN <n>"). Exits 0 when at least one picture
// was written.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane.h"
#include "png_writer.h"

namespace {

std::string g_out_dir;
int g_every = 25;
std::vector<uint8_t> g_picture, g_audio(ORVANE_MAX_AUDIO_PAYLOAD);
std::atomic<int> g_pictures{0}, g_audio_frames{0}, g_written{0};
std::mutex g_mu;
std::condition_variable g_cv;
bool g_ended = false;

void OnStatus(OrvaneHandle, int status, int)
{
    printf("STATUS %d\n", status);
    fflush(stdout);
    if (status == ORVANE_STATUS_ENDED) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_ended = true;
        g_cv.notify_all();
    }
}

void OnDecode(OrvaneHandle, int cw, int ch, int, int, int, int)
{
    const int n = g_pictures++;
    if (n % g_every != 0 || size_t(cw) * ch * 4 > g_picture.size()) return;
    char name[64];
    snprintf(name, sizeof name, "picture_%05d.png", n);
    if (WritePngRgba(g_out_dir + "/" + name, g_picture.data(), cw, ch)) {
        ++g_written;
        printf("PNG %s %dx%d\n", name, cw, ch);
        fflush(stdout);
    }
}

void OnAudio(OrvaneHandle, int, int, int, int, int) { ++g_audio_frames; }

template <typename T>
bool Bind(void *lib, T &fn, const char *name)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
    if (!fn) fprintf(stderr, "missing export %s\n", name);
    return fn != nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr,
                "usage: %s <liborvane.so> <host> <live port> <request> <seconds> <out dir> [every n] "
                "[canvas WxH]\n",
                argv[0]);
        return 2;
    }
    g_out_dir = argv[6];
    if (argc > 7) g_every = std::max(1, atoi(argv[7]));
    int cw = 0, ch = 0;
    if (argc > 8 && sscanf(argv[8], "%dx%d", &cw, &ch) != 2) cw = ch = 0;
    const int seconds = atoi(argv[5]);

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    decltype(&OrvaneInit) init;
    decltype(&OrvaneStream) stream;
    decltype(&OrvaneStopStream) stop;
    decltype(&OrvaneUnInit) uninit;
    if (!Bind(lib, init, "OrvaneInit") || !Bind(lib, stream, "OrvaneStream") || !Bind(lib, stop, "OrvaneStopStream") ||
        !Bind(lib, uninit, "OrvaneUnInit"))
        return 1;

    // The output buffer: the canvas, or the largest picture written at picture size.
    g_picture.assign(cw > 0 && ch > 0 ? size_t(cw) * ch * 4 : size_t(ORVANE_MAX_PICTURE_PIXELS) * 4, 0);
    init(argv[2], argv[3], argv[3], &OnStatus, &OnDecode, &OnAudio, nullptr);
    const OrvaneHandle h = stream(0, cw, ch, argv[4], g_picture.data(), g_audio.data(), nullptr, 0, 1);
    if (!h) {
        fprintf(stderr, "no stream\n");
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait_for(lock, std::chrono::seconds(seconds), [] { return g_ended; });
    }
    stop(h);
    {
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_ended; });
    }
    uninit();
    printf("PICTURES %d AUDIO %d WRITTEN %d\n", g_pictures.load(), g_audio_frames.load(), g_written.load());
    return g_written > 0 ? 0 : 1;
}
