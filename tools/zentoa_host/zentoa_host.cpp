// A small host of the connection SDK, for tests and by hand: it loads
// libzentoa.so with dlopen, runs the commands of its command line in order
// and prints every callback, with a hash of each payload.
//
//   zentoa_host <libzentoa.so> <command> [args] <command> [args] ...
//
// Commands (handles are named h0, h1, ... in the order made):
//   init                         qv_p2p_init with every callback set
//   tcpt <address> <port>        qv_p2p_set_tcpt_server
//   create                       qv_p2p_create_p2phandle
//   connect <h> <id|-> <address|-> <port>
//   login <h> <user> <password>
//   open <h> <channel> <stream> <open>
//   proto <h>                    prints the winning protocol's name
//   frames <h> <count> <ms>      waits until h got count frames (at most ms)
//   disconnected <h> <ms>        waits until h got an OnDisconnect (at most ms)
//   count <h>                    qv_p2p_getChannelCount
//   ptz <h> <ch> <action> <start> <p1> <p2>
//   call <h> <chn>               qv_p2p_vop2p_call; hangup <h>
//   talk <h> <file.alaw|-> <n>   n talk frames of 320 bytes (a pattern for -)
//   pull <h> <kind> <chn> <ticket>
//   alarms <h> <count> <ms>      waits until h got count alarm pieces
//   vcon <h> <application>       qv_p2p_vcon_create; virtual connections are v0, v1, ...
//   vsend <v> <bytes> <chunk>    sends bytes of a pattern in chunks
//   vrecv <h> <bytes> <ms>       waits until h received that many vcon bytes
//   vdestroy <v>
//   alive <seconds>              ZOLT_Setup_Session_Alive_Timeout of the same library
//   sleep <ms>
//   close <h>
//   search <n>                   n searches at once, each on its own thread
//   exit                         qv_p2p_exit
// Output lines: "> command" before each command, its result ("CONNECT3 h0 0",
// "LOGIN h0 0", ...), and "CB <callback> <handle> ..." for each callback, e.g.
//   CB OnRecvFrameEx h0 <type> <length> <time stamp> <width>x<height> <rate> <width> <channels> <codec> <hash>
// Audio frames also carry the hash of their payload behind the 36-byte
// head ("payload <hash>"); every command ends with "TOOK <command> <ms>".
// Hashes are 64-bit FNV-1a in hex. Exits 0 when every command ran.

#include <dlfcn.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_p2p.h"

namespace {

// Each pointer is filled from the loaded library by bind in main, and main stops with 2 unless all
// twenty resolve. Commands therefore call through them with no null check. The handles passed to
// them are whatever handle() or g_vcons yields, null included.
struct Api {
    int (*init)(const P2PSDKClientCallBack *);
    int (*exit)();
    int (*setTcpt)(const char *, unsigned short);
    P2PHandle (*create)();
    int (*connect3)(P2PHandle, const char *, const char *, unsigned short);
    int (*login)(P2PHandle, const char *, const char *);
    int (*open)(P2PHandle, int, int, int);
    const char *(*proto)(P2PHandle);
    void (*close)(P2PHandle);
    int (*search)(void (*)(SearchDeviceResult *, void *), void *);
    const char *(*version)();
    int (*count)(P2PHandle);
    int (*ptz)(P2PHandle, int, int, int, int, int);
    int (*call)(P2PHandle, int);
    int (*hangup)(P2PHandle);
    int (*talk)(P2PHandle, void *, size_t, unsigned long long, const char *, int, int, int, float);
    int (*pull)(P2PHandle, int, int, long);
    _tagVconHandle *(*vconCreate)(P2PHandle, const char *);
    int (*vconSend)(_tagVconHandle *, int, const void *);
    int (*vconDestroy)(_tagVconHandle *);
} api;

// Guards every map below and the writing of each output line. It is a plain std::mutex, so nothing
// that holds it may call line() or nameOf(), which lock it themselves. The callbacks and wait
// commands release it before printing for that reason.
std::mutex g_lock;
// Notified by the counting callbacks whenever a counter or the vcon totals grow. The frames,
// disconnected, alarms and vrecv commands wait on it with their own predicates.
std::condition_variable g_cv;
std::map<void *, std::string> g_names;
std::map<std::string, P2PHandle> g_handles;
// Counters keyed by the SDK's handle pointer. They only ever grow, so a wait command sees totals
// since start, not since the command.
std::map<void *, int> g_frames;
std::map<void *, int> g_disconnects;
std::map<void *, int> g_alarms;
std::map<std::string, _tagVconHandle *> g_vcons;
// Running totals of the vcon bytes received for one handle. The hash starts from FNV-1a's offset
// basis and is folded over each piece in arrival order. It therefore equals fnv() of all the bytes
// joined, however the peer chunked them, and can be compared with VSEND's hash.
struct Received {
    uint64_t bytes = 0;
    uint64_t hash = 1469598103934665603ULL;
};
std::map<void *, Received> g_vconData;

// Folds length bytes into h with FNV-1a, xor first and then multiply. Passing the result back in
// continues the same hash: fnvOn(fnvOn(b, "ab", 2), "c", 1) equals fnv("abc", 3).
uint64_t fnvOn(uint64_t h, const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

uint64_t fnv(const void *data, size_t length) { return fnvOn(1469598103934665603ULL, data, length); }

// The bytes the vsend and talk commands send: byte i is i * 131 + 7.
std::vector<char> pattern(size_t n, size_t from = 0)
{
    // from shifts the sequence, so talk's frame 1 starts at byte 320 rather than repeating frame
    // 0. The value is truncated to char; byte 2, for example, is 269, stored as 13.
    std::vector<char> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((from + i) * 131 + 7);
    return out;
}

std::string nameOf(void *h)
{
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_names.find(h);
    // Pointers never registered by create, such as a null handle or one from a callback the SDK
    // raised unasked, print as "h?".
    return it != g_names.end() ? it->second : "h?";
}

void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char *fmt, ...)
{
    // Anything longer than 511 characters is cut by vsnprintf. Formatting happens before the lock,
    // so arguments such as nameOf(h), which lock themselves, are already evaluated.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Held across printf so lines from callback threads and the main thread never interleave. The
    // flush makes each line visible at once to a test reading a pipe.
    std::lock_guard<std::mutex> hold(g_lock);
    printf("%s\n", text);
    fflush(stdout);
}

void OnConnect(P2PHandle h, const char *text) { line("CB OnConnect %s %s", nameOf(h).c_str(), text ? text : ""); }
void OnDisconnect(P2PHandle h, int reason)
{
    // Printed before the count is raised, so the "CB OnDisconnect" line always precedes the
    // DISCONNECTED result it wakes.
    line("CB OnDisconnect %s %d", nameOf(h).c_str(), reason);
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_disconnects[h];
    g_cv.notify_all();
}
void OnRecvFrame(P2PHandle h, int, unsigned short type, const void *data, unsigned length)
{
    line("CB OnRecvFrame %s %u %u %016" PRIx64, nameOf(h).c_str(), type, length, fnv(data, length));
}
void OnRecvFrameEx(P2PHandle h, unsigned short type, const void *data, unsigned length, unsigned long long ts,
                   unsigned width, unsigned height, unsigned rate, unsigned sampleWidth, unsigned channels,
                   const char *codec)
{
    char payload[40] = "";
    // Only frames of type 0 with at least the 36-byte head get the extra hash of what follows the
    // head. A 356-byte frame hashes its last 320 bytes.
    if (type == 0 && length >= 36)
        snprintf(payload, sizeof payload, " payload %016" PRIx64,
                 fnv(static_cast<const char *>(data) + 36, length - 36));
    line("CB OnRecvFrameEx %s %u %u %llu %ux%u %u %u %u %s %016" PRIx64 "%s", nameOf(h).c_str(), type, length, ts,
         width, height, rate, sampleWidth, channels, codec ? codec : "-", fnv(data, length), payload);
    std::lock_guard<std::mutex> hold(g_lock);
    // Only this callback counts toward the frames command; frames delivered through OnRecvFrame
    // are printed but never counted.
    ++g_frames[h];
    g_cv.notify_all();
}
void OnLoginResult(P2PHandle h, int r) { line("CB OnLoginResult %s %d", nameOf(h).c_str(), r); }
void OnPtzResult(P2PHandle h, int r) { line("CB OnPtzResult %s %d", nameOf(h).c_str(), r); }
void OnVconRecv(P2PHandle h, const void *data, unsigned length)
{
    line("CB OnVconRecv %s %u %016" PRIx64, nameOf(h).c_str(), length, fnv(data, length));
    std::lock_guard<std::mutex> hold(g_lock);
    // operator[] creates the entry on the first piece. Only this callback feeds vrecv; OnVconRecv2
    // data is printed but not totalled.
    Received &r = g_vconData[h];
    r.bytes += length;
    r.hash = fnvOn(r.hash, data, length);
    g_cv.notify_all();
}
void OnVconEvent(P2PHandle h, int id, int event) { line("CB OnVconEvent %s %d %d", nameOf(h).c_str(), id, event); }
void OnP2PError(P2PHandle h, int error) { line("CB OnP2PError %s %d", nameOf(h).c_str(), error); }
void OnVconRecv2(_tagVconHandle *v, const void *data, unsigned length)
{
    line("CB OnVconRecv2 %d %u %016" PRIx64, v ? v->id : -1, length, fnv(data, length));
}
void OnConnectReq(P2PHandle h, int a, int b, unsigned ip, unsigned short port, unsigned c)
{
    line("CB OnConnectReq %s %d %d %u %u %u", nameOf(h).c_str(), a, b, ip, port, c);
}
void OnOpenChannel(P2PHandle h, int channel, int stream, const char *text)
{
    line("CB OnOpenChannel %s %d %d %s", nameOf(h).c_str(), channel, stream, text ? text : "");
}
void OnRecvAlarmMsg(P2PHandle h, const _tagAlarmMsgImg *a)
{
    // A null message is dropped without a line or a count.
    if (a == nullptr) return;
    // Hashes only the cur_length bytes of this piece, and alarms counts pieces, not whole
    // messages.
    line("CB OnRecvAlarmMsg %s %d %d %d %d %016" PRIx64, nameOf(h).c_str(), a->type, a->chn, a->length, a->cur_length,
         fnv(a->data, static_cast<size_t>(a->cur_length)));
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_alarms[h];
    g_cv.notify_all();
}

void OnDevice(SearchDeviceResult *r, void *)
{
    // An empty id or model prints as "-" so every DEVICE line keeps the same number of
    // space-separated fields.
    line("DEVICE %s %s %u %u %s", r->id[0] ? r->id : "-", r->address, r->port, r->channelCount,
         r->model[0] ? r->model : "-");
}

template <typename T>
bool bind(void *lib, T &fn, const char *name)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
    if (!fn) fprintf(stderr, "missing export %s\n", name);
    return fn != nullptr;
}

P2PHandle handle(const std::string &name)
{
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_handles.find(name);
    // An unknown name gives nullptr, which is passed on to the SDK unchanged rather than rejected
    // here.
    return it != g_handles.end() ? it->second : nullptr;
}

const char *orNull(const char *s) { return strcmp(s, "-") == 0 ? nullptr : s; }

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <libzentoa.so> <command> [args] ...\n", argv[0]);
        return 2;
    }
    // RTLD_NOW resolves the library's own undefined symbols at load, so a broken dependency fails
    // here rather than in the middle of a command.
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
        return 2;
    }
    // The && chain stops at the first missing export, so only that one is reported before exiting
    // with 2.
    bool ok = bind(lib, api.init, "qv_p2p_init") && bind(lib, api.exit, "qv_p2p_exit") &&
              bind(lib, api.setTcpt, "qv_p2p_set_tcpt_server") && bind(lib, api.create, "qv_p2p_create_p2phandle") &&
              bind(lib, api.connect3, "qv_p2p_connect3") && bind(lib, api.login, "qv_p2p_login") &&
              bind(lib, api.open, "qv_p2p_open_channel") && bind(lib, api.proto, "qv_p2p_GetConnectProto") &&
              bind(lib, api.close, "qv_p2p_close") && bind(lib, api.search, "qv_p2p_search_device") &&
              bind(lib, api.version, "_Z17qv_p2p_GetVersionv") && bind(lib, api.count, "qv_p2p_getChannelCount") &&
              bind(lib, api.ptz, "qv_p2p_ptz_ctrl") && bind(lib, api.call, "qv_p2p_vop2p_call") &&
              bind(lib, api.hangup, "qv_p2p_vop2p_hangup") && bind(lib, api.talk, "qv_p2p_vop2p_talk_send") &&
              bind(lib, api.pull, "qv_p2p_pull_alarmmsg") && bind(lib, api.vconCreate, "qv_p2p_vcon_create") &&
              bind(lib, api.vconSend, "qv_p2p_vcon_send") && bind(lib, api.vconDestroy, "qv_p2p_vcon_destroy");
    if (!ok) return 2;
    // Initialized positionally, so the order must match P2PSDKClientCallBack's fields. It is
    // static so the address given to init stays valid for the whole process.
    static const P2PSDKClientCallBack table = {OnConnect,    OnDisconnect,  OnRecvFrame,   OnRecvFrameEx, OnLoginResult,
                                               OnPtzResult,  OnVconRecv,    OnVconEvent,   OnP2PError,    OnVconRecv2,
                                               OnConnectReq, OnOpenChannel, OnRecvAlarmMsg};
    // True when argv[i+1] through argv[i+n] exist. With argc 5, i 2 and n 2, 4 < 5 holds, so
    // argv[3] and argv[4] are read. A false result makes the command fall through to the
    // unknown-command branch.
    auto need = [&](int i, int n) {
        if (i + n < argc) return true;
        fprintf(stderr, "%s needs %d arguments\n", argv[i], n);
        return false;
    };
    // Each branch advances i past the arguments it consumed, so the loop's ++i lands on the next
    // command word.
    for (int i = 2; i < argc; ++i) {
        std::string cmd = argv[i];
        line("> %s", cmd.c_str());
        auto started = std::chrono::steady_clock::now();
        if (cmd == "init") {
            line("INIT %d %s", api.init(&table), api.version());
        } else if (cmd == "exit") {
            line("EXIT %d", api.exit());
        } else if (cmd == "tcpt" && need(i, 2)) {
            line("TCPT %d", api.setTcpt(argv[i + 1], static_cast<unsigned short>(atoi(argv[i + 2]))));
            i += 2;
        } else if (cmd == "create") {
            P2PHandle h = api.create();
            std::string name;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                // Names come from the map's size and handles are never removed, so names stay
                // unique. A null handle is still named and stored.
                name = "h" + std::to_string(g_handles.size());
                g_handles[name] = h;
                g_names[h] = name;
            }
            line("CREATE %s %s", name.c_str(), h ? "ok" : "null");
        } else if (cmd == "connect" && need(i, 4)) {
            int rc = api.connect3(handle(argv[i + 1]), orNull(argv[i + 2]), orNull(argv[i + 3]),
                                  static_cast<unsigned short>(atoi(argv[i + 4])));
            line("CONNECT3 %s %d", argv[i + 1], rc);
            i += 4;
        } else if (cmd == "login" && need(i, 3)) {
            line("LOGIN %s %d", argv[i + 1], api.login(handle(argv[i + 1]), argv[i + 2], argv[i + 3]));
            i += 3;
        } else if (cmd == "open" && need(i, 4)) {
            int rc = api.open(handle(argv[i + 1]), atoi(argv[i + 2]), atoi(argv[i + 3]), atoi(argv[i + 4]));
            line("OPEN %s %d", argv[i + 1], rc);
            i += 4;
        } else if (cmd == "proto" && need(i, 1)) {
            const char *p = api.proto(handle(argv[i + 1]));
            line("PROTO %s %s", argv[i + 1], p ? p : "(null)");
            i += 1;
        } else if (cmd == "frames" && need(i, 3)) {
            P2PHandle h = handle(argv[i + 1]);
            int want = atoi(argv[i + 2]);
            std::unique_lock<std::mutex> hold(g_lock);
            // wait_for with a predicate returns the predicate's value at the end, so "short" means
            // the total is still below want. Example: "frames h0 10 5000" after 4 earlier frames
            // needs 6 more within 5000 ms.
            bool got =
                g_cv.wait_for(hold, std::chrono::milliseconds(atoi(argv[i + 3])), [&] { return g_frames[h] >= want; });
            int n = g_frames[h];
            hold.unlock();
            line("FRAMES %s %d %s", argv[i + 1], n, got ? "ok" : "short");
            i += 3;
        } else if (cmd == "disconnected" && need(i, 2)) {
            P2PHandle h = handle(argv[i + 1]);
            std::unique_lock<std::mutex> hold(g_lock);
            // Any disconnect seen since start satisfies this, even one before the command ran.
            bool got =
                g_cv.wait_for(hold, std::chrono::milliseconds(atoi(argv[i + 2])), [&] { return g_disconnects[h] > 0; });
            hold.unlock();
            line("DISCONNECTED %s %s", argv[i + 1], got ? "ok" : "no");
            i += 2;
        } else if (cmd == "alive" && need(i, 1)) {
            // How soon a silent device's session counts as gone.
            unsigned (*setAlive)(unsigned) = nullptr;
            // Looked up only when used, so a library without this export still runs every other
            // command. The result is then -1.
            bool found = bind(lib, setAlive, "ZOLT_Setup_Session_Alive_Timeout");
            line("ALIVE %d", found ? static_cast<int>(setAlive(static_cast<unsigned>(atoi(argv[i + 1])))) : -1);
            i += 1;
        } else if (cmd == "sleep" && need(i, 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[i + 1])));
            i += 1;
        } else if (cmd == "close" && need(i, 1)) {
            api.close(handle(argv[i + 1]));
            line("CLOSED %s", argv[i + 1]);
            i += 1;
        } else if (cmd == "search" && need(i, 1)) {
            int n = atoi(argv[i + 1]);
            std::vector<std::thread> searches;
            // At most 16 threads are started whatever n is. Each prints its own SEARCH line with
            // its duration, and all are joined before TOOK.
            for (int k = 0; k < n && k < 16; ++k) {
                searches.emplace_back([] {
                    auto start = std::chrono::steady_clock::now();
                    int rc = api.search(OnDevice, nullptr);
                    long long ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count();
                    line("SEARCH %d %lld", rc, ms);
                });
            }
            for (auto &t : searches) t.join();
            i += 1;
        } else if (cmd == "count" && need(i, 1)) {
            line("COUNT %s %d", argv[i + 1], api.count(handle(argv[i + 1])));
            i += 1;
        } else if (cmd == "ptz" && need(i, 6)) {
            int rc = api.ptz(handle(argv[i + 1]), atoi(argv[i + 2]), atoi(argv[i + 3]), atoi(argv[i + 4]),
                             atoi(argv[i + 5]), atoi(argv[i + 6]));
            line("PTZ %s %d", argv[i + 1], rc);
            i += 6;
        } else if (cmd == "call" && need(i, 2)) {
            line("CALL %s %d", argv[i + 1], api.call(handle(argv[i + 1]), atoi(argv[i + 2])));
            i += 2;
        } else if (cmd == "hangup" && need(i, 1)) {
            line("HANGUP %s %d", argv[i + 1], api.hangup(handle(argv[i + 1])));
            i += 1;
        } else if (cmd == "talk" && need(i, 3)) {
            std::vector<char> all;
            if (strcmp(argv[i + 2], "-") != 0) {
                FILE *f = fopen(argv[i + 2], "rb");
                if (f != nullptr) {
                    char chunk[4096];
                    size_t n;
                    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.insert(all.end(), chunk, chunk + n);
                    fclose(f);
                }
            }
            int frames = atoi(argv[i + 3]);
            for (int k = 0; k < frames; ++k) {
                // Frame k takes file bytes [k*320, (k+1)*320) only if the file holds all of them.
                // With a 700-byte file and n = 3, frames 0 and 1 come from the file and frame 2
                // from pattern bytes 640 to 959; the file's last 60 bytes are never sent.
                std::vector<char> frame = all.size() >= static_cast<size_t>(k + 1) * 320
                                              ? std::vector<char>(all.begin() + k * 320, all.begin() + (k + 1) * 320)
                                              : pattern(320, static_cast<size_t>(k) * 320);
                int rc = api.talk(handle(argv[i + 1]), frame.data(), frame.size(),
                                  static_cast<unsigned long long>(k) * 40, "G711A", 8000, 16, 1, 1.0f);
                line("TALK %s %d %zu %016" PRIx64, argv[i + 1], rc, frame.size(), fnv(frame.data(), frame.size()));
            }
            i += 3;
        } else if (cmd == "pull" && need(i, 4)) {
            int rc = api.pull(handle(argv[i + 1]), atoi(argv[i + 2]), atoi(argv[i + 3]), atol(argv[i + 4]));
            line("PULL %s %d", argv[i + 1], rc);
            i += 4;
        } else if (cmd == "alarms" && need(i, 3)) {
            P2PHandle h = handle(argv[i + 1]);
            int want = atoi(argv[i + 2]);
            std::unique_lock<std::mutex> hold(g_lock);
            bool got =
                g_cv.wait_for(hold, std::chrono::milliseconds(atoi(argv[i + 3])), [&] { return g_alarms[h] >= want; });
            int n = g_alarms[h];
            hold.unlock();
            line("ALARMS %s %d %s", argv[i + 1], n, got ? "ok" : "short");
            i += 3;
        } else if (cmd == "vcon" && need(i, 2)) {
            _tagVconHandle *v = api.vconCreate(handle(argv[i + 1]), argv[i + 2]);
            std::string name;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                // Like handle names, the index comes from the map's size, and a null result is
                // stored too.
                name = "v" + std::to_string(g_vcons.size());
                g_vcons[name] = v;
            }
            line("VCON %s %s", name.c_str(), v ? "ok" : "null");
            i += 2;
        } else if (cmd == "vsend" && need(i, 3)) {
            _tagVconHandle *v;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                // An unknown name inserts and returns null, which is then sent on as is.
                v = g_vcons[argv[i + 1]];
            }
            size_t total = static_cast<size_t>(atol(argv[i + 2])), chunk = static_cast<size_t>(atol(argv[i + 3]));
            std::vector<char> bytes = pattern(total);
            int failed = 0;
            // A chunk of 0 sends nothing. Example: 1000 bytes in chunks of 300 makes sends of 300,
            // 300, 300 and 100. failed counts the sends returning nonzero, while the hash covers
            // the whole pattern either way.
            for (size_t at = 0; at < total && chunk > 0; at += chunk) {
                size_t n = std::min(chunk, total - at);
                if (api.vconSend(v, static_cast<int>(n), bytes.data() + at) != 0) ++failed;
            }
            line("VSEND %s %zu %d %016" PRIx64, argv[i + 1], total, failed, fnv(bytes.data(), bytes.size()));
            i += 3;
        } else if (cmd == "vrecv" && need(i, 3)) {
            P2PHandle h = handle(argv[i + 1]);
            uint64_t want = static_cast<uint64_t>(atoll(argv[i + 2]));
            std::unique_lock<std::mutex> hold(g_lock);
            // Waits on the cumulative byte total; the hash printed is of everything received so
            // far.
            bool got = g_cv.wait_for(hold, std::chrono::milliseconds(atoi(argv[i + 3])),
                                     [&] { return g_vconData[h].bytes >= want; });
            Received r = g_vconData[h];
            hold.unlock();
            line("VRECV %s %" PRIu64 " %016" PRIx64 " %s", argv[i + 1], r.bytes, r.hash, got ? "ok" : "short");
            i += 3;
        } else if (cmd == "vdestroy" && need(i, 1)) {
            _tagVconHandle *v;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                v = g_vcons[argv[i + 1]];
            }
            // The entry stays in g_vcons after destruction, so later vcon names keep counting
            // upward.
            line("VDESTROY %s %d", argv[i + 1], api.vconDestroy(v));
            i += 1;
        } else {
            // An unknown command or one short of arguments ends the run at once with 2, and the
            // commands after it never run.
            fprintf(stderr, "unknown command or missing arguments: %s\n", cmd.c_str());
            return 2;
        }
        // Measured from just before the command, so the waits and search threads are included.
        long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        line("TOOK %s %lld", cmd.c_str(), took);
    }
    return 0;
}
