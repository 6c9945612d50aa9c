// SOUP over WebSocket through the node test relay to the simulated SOUP
// device, on loopback, in the same run:
//
// 1. Live frames the device pushes as fast as the relay takes them (SOUP
//    Live messages of 64 KiB): MiB/s at a host callback that reads every
//    byte, next to a bare WebSocketRecv loop reading the same relay stream
//    (node bounds both), and SOUP over TCP to the same device beside them.
// 2. Record list and playback start to first frame through the relay,
//    medians of 20, next to the device's own time to answer (it logs a
//    request's arrival and its answer's end on the same monotonic clock).
// 3. The same over "spook" virtual connections to the simulated bubble
//    device: a search of 350 entries in two pages, and playback start
//    (stream request, reply, playback request) to the first frame.
//
//   bench_zentoa_wsrelay

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "cross_log.h"
#include "peer_process.h"
#include "qv_p2p.h"
#include "wait.h"
#include "websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Benchmarks the SOUP SDK against simulated devices and a node relay, all started as child
// processes: live throughput through the relay, record list and playback latency through the
// relay, and the same latencies over direct connections to the bubble device. Live frames reach
// the shared g_live through the OnRecvFrameEx callback registered with qv_p2p_init, while bareLive
// reads the same relay stream with WebSocketRecv alone. Device-side times come from stamp lines
// the devices write to a log file or their output, matched to each request by counting lines
// before it. Results are printed and given to bench::Goals, whose Finish decides the exit status.
const size_t kPush = 65536;
// Also passed to the devices as --push-frames; 1500 * 65536 = 98,304,000 bytes a turn.
const int kFrames = 1500;  // about 94 MiB a turn
const int kRounds = 20;
// atoi gives 0 for a non-numeric value, which runs no live rounds; median then returns -1 for
// every live column.
const int kLiveRounds = getenv("BENCH_LIVE_ROUNDS") != nullptr ? atoi(getenv("BENCH_LIVE_ROUNDS")) : 7;
// Searches cover kRecordBase to kRecordBase + 86399 and playback kRecordBase to kRecordBase + 600.
const long long kRecordBase = 1700000000;
// sizeof includes the terminating NUL, so that byte is sent too.
const char kStart[] = "<SOUP version=\"1.0\"><streamreq ch=\"vin0\" stream=\"stream0\" opt=\"start\"/></SOUP>";

// The sum wraps modulo 2^32; it goes into the checksum printed at the end, so every byte read has
// an observable use.
unsigned readEveryByte(const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += p[i];
    return sum;
}

// A zero interval gives 0 rather than dividing by zero, as when only one frame arrived and first
// equals last.
double mibPerSecond(uint64_t bytes, Clock::duration d)
{
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / s : 0;
}

// Steady-clock microseconds with an arbitrary origin: only differences between two calls are used.
long long nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a copy to sort; for an even count it picks the upper middle, so 20 values give the 11th
// smallest. Empty input gives -1.
double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Shared between the SDK's callback and main: lock guards frames, bytes, first and last, and cv
// wakes Wait. sum is atomic and added outside the lock, so the byte read does not hold it.
struct Live {
    std::mutex lock;
    std::condition_variable cv;
    long frames = 0;
    uint64_t bytes = 0;
    Clock::time_point first, last;
    std::atomic<unsigned> sum{0};
    // sum is kept across resets as a running checksum; first and last need no reset because the
    // next frame with frames at 0 sets first.
    void Reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        frames = 0;
        bytes = 0;
    }
    void Add(const void *data, size_t length)
    {
        sum.fetch_add(readEveryByte(data, length), std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(lock);
        Clock::time_point now = Clock::now();
        if (frames++ == 0) first = now;
        last = now;
        bytes += length;
        cv.notify_all();
    }
    // MiB/s from the first frame to the last, or -1.
    double Wait(long want)
    {
        std::unique_lock<std::mutex> hold(lock);
        // Gives up after 120 s. The rate runs from the first arrival to the last, yet bytes
        // includes the first frame's own length.
        if (!cv.wait_for(hold, std::chrono::seconds(120), [&] { return frames >= want; })) return -1;
        return mibPerSecond(bytes, last - first);
    }
} g_live;

void OnFrameEx(P2PHandle, unsigned short type, const void *data, unsigned length, unsigned long long, unsigned,
               unsigned, unsigned, unsigned, unsigned, const char *)
{
    // Only frame types 1 and 2 are counted; other types are ignored.
    if (type == 1 || type == 2) g_live.Add(data, length);
}

// One host connection: through the relay (deviceId) or by address and port.
P2PHandle hostConnect(const char *deviceId, const char *address, unsigned short port)
{
    // On a failed connect or login the handle is closed and null returned, so callers only see a
    // logged-in handle.
    P2PHandle h = qv_p2p_create_p2phandle();
    if (h == nullptr || qv_p2p_connect3(h, deviceId, address, port) != 0 || qv_p2p_login(h, "admin", "admin") != 0) {
        if (h != nullptr) qv_p2p_close(h);
        return nullptr;
    }
    return h;
}

double sdkLive(const char *deviceId, const char *address, unsigned short port)
{
    // Counters are reset before connecting so frames from an earlier run cannot satisfy this Wait.
    g_live.Reset();
    P2PHandle h = hostConnect(deviceId, address, port);
    if (h == nullptr || qv_p2p_open_channel(h, 0, 0, 1) != 0) return -1;
    // Waits for exactly the frames one device push turn sends.
    double r = g_live.Wait(kFrames);
    qv_p2p_close(h);
    return r;
}

// The same relay stream read by WebSocketRecv alone.
double bareLive(unsigned short relayPort)
{
    // Connects straight to the relay and sends the same start request, so this loop sees the
    // stream the SDK would.
    WebSocket_s *ws = WebSocket("127.0.0.1", relayPort, "index?ovixid=BARE&bundleid=bench");
    if (ws == nullptr || WebSocketConnect(ws, 10) != 0) return -1;
    if (WebSocketSend(ws, WS_BINARY_FRAME, kStart, sizeof kStart) != 0) return -1;
    std::vector<unsigned char> buf(1 << 20);
    long frames = 0;
    uint64_t bytes = 0;
    unsigned sum = 0;
    Clock::time_point first, last;
    while (frames < kFrames) {
        unsigned char *payload = nullptr;
        wsFrameType type;
        int n = WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload);
        if (n < 0) break;
        if (payload == nullptr) continue;
        const char *text = reinterpret_cast<const char *>(payload);
        // Only messages holding both a "<Live " element and a closing "</SOUP>" count; any other
        // message is skipped.
        const char *live = static_cast<const char *>(memmem(text, static_cast<size_t>(n), "<Live ", 6));
        const char *end = static_cast<const char *>(memmem(text, static_cast<size_t>(n), "</SOUP>", 7));
        if (live == nullptr || end == nullptr) continue;
        // The media starts 8 bytes past the start of "</SOUP>", its 7 characters and one more
        // byte: with "</SOUP>" at offset 100 of a 65,644-byte message, head is 108 and 65,536
        // bytes are read.
        size_t head = static_cast<size_t>(end - text) + 8;
        if (head > static_cast<size_t>(n)) continue;
        sum += readEveryByte(payload + head, static_cast<size_t>(n) - head);
        Clock::time_point now = Clock::now();
        if (frames++ == 0) first = now;
        last = now;
        bytes += static_cast<size_t>(n) - head;
    }
    WebSocketClose(&ws);
    // The local sum joins the shared checksum so this read, too, has an observable use.
    g_live.sum.fetch_add(sum);
    return frames == kFrames ? mibPerSecond(bytes, last - first) : -1;
}

// The device's "<prefix> ... <us>" lines, last word.
std::vector<long long> stamps(const std::string &log, const std::string &prefix)
{
    std::vector<long long> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // Takes the number after the last space; a line with no space has rfind giving npos, and
        // npos + 1 wraps to 0, so the whole line is parsed.
        out.push_back(atoll(line.c_str() + line.rfind(' ') + 1));
    }
    return out;
}

// Device time of the "STAMP <what> <in> <out>" lines from index `from` on, in ms.
double stampSum(const std::string &log, const std::string &what, size_t from, size_t *count)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6 + what.size() + 1, "STAMP " + what + " ") == 0) lines.push_back(line);
    *count = lines.size();
    double sum = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        long long a = 0, b = 0;
        sscanf(lines[i].c_str() + 6 + what.size() + 1, "%lld %lld", &a, &b);
        // Microseconds to ms: "STAMP SEARCH 1000 3500" adds 2.5.
        sum += (b - a) / 1000.0;
    }
    return sum;
}

// Number of "STAMP <what>" lines so far, used to pick out the lines one request adds.
size_t stampCount(zt::PeerProcess &dev, const std::string &what)
{
    size_t n = 0;
    stampSum(dev.Output(), what, 0, &n);
    return n;
}

struct Played {
    std::mutex lock;
    std::condition_variable cv;
    long long firstUs = 0;
    // Playback callback: user is the Played that playToFirstFrame passed in, and only the first
    // frame's time is kept.
    static void OnFrame(const void *, uint32_t, uint32_t, uint32_t, uint32_t, const char *, uint32_t, uint32_t,
                        uint32_t, int, uint64_t, uint32_t, void *user)
    {
        Played *p = static_cast<Played *>(user);
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->firstUs == 0) p->firstUs = nowUs();
        p->cv.notify_all();
    }
};

// Playback start to the first frame at the host, in ms (-1: none came); then stop.
double playToFirstFrame(P2PHandle h, char *channels)
{
    Played p;
    // t0 is taken before the start call, so the result includes that call's own time.
    long long t0 = nowUs();
    _tagPlaybackHandle *pb = qv_p2p_rec_PlaybackStart(h, channels, 1, static_cast<int>(kRecordBase),
                                                      static_cast<int>(kRecordBase + 600), 0, Played::OnFrame, &p);
    if (pb == nullptr) return -1;
    bool came;
    {
        std::unique_lock<std::mutex> hold(p.lock);
        came = p.cv.wait_for(hold, std::chrono::seconds(20), [&] { return p.firstUs != 0; });
    }
    // Playback is stopped whether or not a frame came within 20 s.
    qv_p2p_rec_PlaybackStop(pb);
    if (!came) fprintf(stderr, "bench_zentoa_wsrelay: no played frame\n");
    return came ? (p.firstUs - t0) / 1000.0 : -1;
}

}  // namespace

int main()
{
    SetDebugLevel(getenv("BENCH_DEBUG") != nullptr ? 3 : 0);
    cms::test::TempDir dir;
    std::string liveLog = dir.File("live.log"), tcpLog = dir.File("tcp.log"), recLog = dir.File("rec.log");
    zt::PeerProcess liveDev, tcpDev, recDev, relay, recRelay;
    std::string push = std::to_string(kPush), frames = std::to_string(kFrames);
    // Port 0 lets each device pick a free port, read back later with port().
    if (!liveDev.Start({SOUPDEV_PATH, "--log", liveLog, "--port", "0", "--bind", "127.0.0.1", "--soup-live", "--push",
                        push, "--push-frames", frames}) ||
        !recDev.Start({SOUPDEV_PATH, "--log", recLog, "--port", "0", "--bind", "127.0.0.1", "--records", "350"})) {
        fprintf(stderr, "bench_zentoa_wsrelay: device: %s\n", liveDev.error().c_str());
        return 1;
    }
    // SOUP over TCP is taken by port 64444 only; skipped when it is in use.
    bool tcp = tcpDev.Start({SOUPDEV_PATH, "--log", tcpLog, "--port", "64444", "--bind", "127.0.0.1", "--push", push,
                             "--push-frames", frames});
    std::string script = std::string(ZT_TESTS_DIR) + "/ws_relay.js";
    if (!relay.StartNode(script, {"--device", "127.0.0.1:" + std::to_string(liveDev.port())}) ||
        !recRelay.StartNode(script, {"--device", "127.0.0.1:" + std::to_string(recDev.port())})) {
        fprintf(stderr, "bench_zentoa_wsrelay: relay: %s\n", relay.error().c_str());
        return 1;
    }
    setenv("ZENTOA_TCPT_SERVER", "127.0.0.1", 1);
    P2PSDKClientCallBack table;
    // Zeroing the table leaves every callback but OnRecvFrameEx null.
    memset(&table, 0, sizeof table);
    table.OnRecvFrameEx = OnFrameEx;
    if (qv_p2p_init(&table) != 0) return 1;

    printf("1. live frames of %zu bytes, %d a turn, MiB/s from the first frame to the last\n", kPush, kFrames);
    std::vector<double> sdkRuns, bareRuns, tcpRuns;
    for (int round = 0; round < kLiveRounds; ++round) {
        qv_p2p_set_tcpt_server("127.0.0.1", relay.port());
        // The first sdkLive goes through the relay just set by device id; the direct run names an
        // address and port instead.
        double sdk = sdkLive("BENCH", nullptr, 0);
        double bare = bareLive(relay.port());
        // Without the TCP device the column holds -1, and so does its median.
        double direct = tcp ? sdkLive(nullptr, "127.0.0.1", 64444) : -1;
        printf("  run %d: SDK through the relay %7.1f | bare WebSocketRecv of the same relay %7.1f | ratio %.2f"
               " | SOUP over TCP %7.1f%s\n",
               round + 1, sdk, bare, bare > 0 ? sdk / bare : 0, direct, tcp ? "" : " (64444 in use: skipped)");
        sdkRuns.push_back(sdk);
        bareRuns.push_back(bare);
        tcpRuns.push_back(direct);
    }
    printf("  medians: SDK through the relay %7.1f | bare WebSocketRecv %7.1f | ratio %.2f | SOUP over TCP %7.1f\n",
           median(sdkRuns), median(bareRuns), median(bareRuns) > 0 ? median(sdkRuns) / median(bareRuns) : 0,
           median(tcpRuns));
    bench::Goals goals("bench_zentoa_wsrelay");
    // The SDK median is checked with AtLeast(0.8) against the bare median, the same pair whose
    // sdk/bare ratio is printed above; 400 against 480 MiB/s is 0.83.
    goals.Ratio("live through the relay: SDK / bare WebSocketRecv", median(sdkRuns), median(bareRuns),
                bench::AtLeast(0.8), "MiB/s");

    printf("2. through the relay, medians of %d (ms): the host's time and the device's own time to answer\n", kRounds);
    qv_p2p_set_tcpt_server("127.0.0.1", recRelay.port());
    P2PHandle h = hostConnect("BENCHREC", nullptr, 0);
    if (h == nullptr) {
        fprintf(stderr, "bench_zentoa_wsrelay: no connection through the relay\n");
        return 1;
    }
    std::vector<double> search, searchDev, play, playDev;
    char channels[] = {0};
    for (int i = 0; i < kRounds; ++i) {
        std::string before = cms::test::ReadFile(recLog);
        // FETCH lines already logged give the index of this round's request in the log, so
        // in[asked] and out[asked] belong to this search.
        size_t asked = stamps(before, "FETCH ").size();
        long long t0 = nowUs();
        PlaybackSearchTask *task = qv_p2p_rec_FindFileTaskStart(h, channels, 1, static_cast<int>(kRecordBase),
                                                                static_cast<int>(kRecordBase + 86399), 0);
        long long t1 = nowUs();
        // The record device was started with --records 350, so any other count is a failed search.
        if (task == nullptr || qv_p2p_rec_FindFileCount(task) != 350) {
            fprintf(stderr, "bench_zentoa_wsrelay: search failed\n");
            return 1;
        }
        qv_p2p_rec_FindFileTaskClose(&task);
        // The device logs the answer's end once it has written it: maybe after the host has it.
        std::string log;
        cms::test::WaitFor(
            [&] {
                log = cms::test::ReadFile(recLog);
                return stamps(log, "ONFETCH ").size() > asked;
            },
            20000, 1);
        std::vector<long long> in = stamps(log, "FETCH "), out = stamps(log, "ONFETCH ");
        if (in.size() <= asked || out.size() <= asked) {
            fprintf(stderr, "bench_zentoa_wsrelay: device log short (1)\n");
            return 1;
        }
        search.push_back((t1 - t0) / 1000.0);
        // Device time is the answer's end minus the request's arrival, both device stamps in
        // microseconds, turned into ms.
        searchDev.push_back((out[asked] - in[asked]) / 1000.0);
        // Counted before playback so pin[plays] is this round's play request and frame stamps from
        // index shown on are the ones it may have caused.
        size_t plays = stamps(log, "REPLAY play ").size();
        size_t shown = stamps(log, "REPLAYFRAME ").size();
        double took = playToFirstFrame(h, channels);
        if (took < 0) return 1;
        play.push_back(took);
        if (!cms::test::WaitFor(
                [&] { return stamps(cms::test::ReadFile(recLog), "REPLAY stop ").size() > static_cast<size_t>(i); },
                20000, 1)) {
            fprintf(stderr, "bench_zentoa_wsrelay: no stop\n");
            return 1;
        }
        log = cms::test::ReadFile(recLog);
        std::vector<long long> pin = stamps(log, "REPLAY play "), pout = stamps(log, "REPLAYFRAME ");
        if (pin.size() <= plays) {
            fprintf(stderr, "bench_zentoa_wsrelay: device log short (2)\n");
            return 1;
        }
        // The first frame sent after this request arrived.
        auto firstOut = std::find_if(pout.begin() + static_cast<long>(std::min(shown, pout.size())), pout.end(),
                                     [&](long long us) { return us >= pin[plays]; });
        if (firstOut == pout.end()) {
            fprintf(stderr, "bench_zentoa_wsrelay: device log short (3)\n");
            return 1;
        }
        playDev.push_back((*firstOut - pin[plays]) / 1000.0);
    }
    qv_p2p_close(h);
    printf("  record list of 350 entries: host %.2f | device %.2f | above the device %.2f (bound 20)\n", median(search),
           median(searchDev), median(search) - median(searchDev));
    printf("  playback start to first frame: host %.2f | device %.2f | above the device %.2f (bound 20)\n",
           median(play), median(playDev), median(play) - median(playDev));
    // Passes a median host time, a median device time and a bound of 20 ms for the host's excess.
    goals.Above("relay: record list of 350, host above device", median(search), median(searchDev), 20, "ms");
    goals.Above("relay: playback start to first frame, host above device", median(play), median(playDev), 20, "ms");

    printf("3. spook virtual connections to the bubble device, medians of %d (ms)\n", kRounds);
    zt::PeerProcess bubble;
    if (!bubble.Start({BUBBLEDEV_PATH, "--port", "0", "--records", "350", "--play-frames", "100000"})) {
        fprintf(stderr, "bench_zentoa_wsrelay: bubble device: %s\n", bubble.error().c_str());
        return 1;
    }
    // The relay road races every connect: a closed port takes it out.
    qv_p2p_set_tcpt_server("127.0.0.1", 1);
    h = hostConnect(nullptr, "127.0.0.1", bubble.port());
    if (h == nullptr) {
        fprintf(stderr, "bench_zentoa_wsrelay: no bubble connection\n");
        return 1;
    }
    search.clear(), searchDev.clear(), play.clear(), playDev.clear();
    for (int i = 0; i < kRounds; ++i) {
        // The search comes back in two pages, each leaving its own SEARCH stamp, so two new stamps
        // mark this round done.
        size_t searches = stampCount(bubble, "SEARCH"), n = 0;
        long long t0 = nowUs();
        PlaybackSearchTask *task = qv_p2p_rec_FindFileTaskStart(h, channels, 1, static_cast<int>(kRecordBase),
                                                                static_cast<int>(kRecordBase + 86399), 0);
        PlaybackSearchBlock *first = task != nullptr ? qv_p2p_rec_FindFileNext(task) : nullptr;
        int firstCount = first != nullptr ? first->count : -1;
        PlaybackSearchBlock *second = first != nullptr ? qv_p2p_rec_FindFileNext(task) : nullptr;
        long long t1 = nowUs();
        // 200 plus 150 is the bubble device's 350 records.
        if (firstCount != 200 || second == nullptr || second->count != 150) {
            fprintf(stderr, "bench_zentoa_wsrelay: spook search failed (%d %d)\n", firstCount,
                    second != nullptr ? second->count : -1);
            return 1;
        }
        qv_p2p_rec_FindFileTaskClose(&task);
        cms::test::WaitFor([&] { return stampCount(bubble, "SEARCH") >= searches + 2; }, 20000, 1);
        search.push_back((t1 - t0) / 1000.0);
        // Sums the device time of both pages from the stamps added this round.
        searchDev.push_back(stampSum(bubble.Output(), "SEARCH", searches, &n));

        size_t lives = stampCount(bubble, "LIVE"), plays = stampCount(bubble, "PLAY");
        double took = playToFirstFrame(h, channels);
        if (took < 0) return 1;
        play.push_back(took);
        cms::test::WaitFor([&] { return stampCount(bubble, "PLAY") > plays; }, 20000, 1);
        std::string out = bubble.Output();
        // Device time for playback is the new LIVE stamps plus the new PLAY stamps, both counted
        // from before this round.
        playDev.push_back(stampSum(out, "LIVE", lives, &n) + stampSum(out, "PLAY", plays, &n));
    }
    qv_p2p_close(h);
    printf("  search of 350 entries (two pages): host %.2f | device %.2f | above the device %.2f (bound 20)\n",
           median(search), median(searchDev), median(search) - median(searchDev));
    printf("  playback start to first frame: host %.2f | device %.2f | above the device %.2f (bound 20)\n",
           median(play), median(playDev), median(play) - median(playDev));
    goals.Above("spook: search of 350, host above device", median(search), median(searchDev), 20, "ms");
    goals.Above("spook: playback start to first frame, host above device", median(play), median(playDev), 20, "ms");
    // Called after every handle has been closed.
    qv_p2p_exit();
    printf("(checksum %u)\n", g_live.sum.load());
    // Exit status comes from the recorded goals, not just from the transfers succeeding.
    return goals.Finish();
}
