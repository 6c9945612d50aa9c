// Video frames through avSendFrameData -> avRecvFrameData2 between two
// network namespaces joined by a veth pair (device: LAN-only login,
// ZOLT_Listen, avServStart3; client: ZOLT_Connect_ByUID, avClientStart2 or
// avClientStart), with resend on and off, next to raw session writes
// (ZOLT_Session_Write / ZOLT_Session_Read on channel 1) of the same frame
// bytes in the same run; frame latency at a paced rate; and the IO-control
// round trip (avSendIOCtrl -> avRecvIOCtrl echo) against a plain UDP echo;
// and, with resend on, a flat-out run while 5 % of the datagrams are dropped
// both ways (iptables in the client's namespace), where no frame may be lost.
//
// Frames: GOP 25, a 150 KiB key frame then 24 frames of 20 KiB. Flat-out
// runs measure what gets through; the raw run with resend on keeps at most as
// many bytes unacknowledged as the AV resend buffer holds (256 KiB), the one
// with resend off sends without any window, like the AV layer does. Flat-out
// runs take turns with their reference, kRounds each; the best of each
// counts. Both readers poll every kPollUs when nothing is ready.
//
//   bench_av_veth            (as root: the whole run, ~30 s)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "avapi.h"
#include "kestrix.h"
#include "veth_pair_run.h"

using vethbench::NowNs;

namespace {

const char *kUid = "BENCHAVDEVICE0000001";
constexpr uint32_t kKeySize = 150 * 1024;
constexpr uint32_t kOtherSize = 20 * 1024;
constexpr uint32_t kGop = 25;
constexpr uint32_t kFloodFrames = 2000;  // 80 GOPs, 52 MB
constexpr uint32_t kPacedFrames = 250;
constexpr uint32_t kPacedGapUs = 10000;   // 100 frames/s
constexpr uint32_t kRawWindow = 0x40000;  // the AV layer's default resend buffer
constexpr int kRawChunk = 1388 - 8;       // frame bytes per raw write
constexpr int kAvChunk = 1024;            // frame bytes per AV video packet
constexpr int kPollUs = 100;
constexpr int kEchoes = 40;
constexpr int kRounds = 3;
constexpr uint16_t kUdpEchoPort = 47320;
constexpr uint8_t kRawChannel = 1;

enum Command : unsigned {
    kCmdFrames = 0x7001,  // {count, gap_us, run}
    kCmdRaw = 0x7002,     // {count, gap_us, window, run, chunk}
    kCmdEcho = 0x7003,    // {count, polled}
    kCmdNext = 0x7004,    // this session is done, listen again
    kCmdQuit = 0x7005,
};

uint32_t frameSize(uint32_t n) { return n % kGop == 0 ? kKeySize : kOtherSize; }

// Bytes of frames 0..n-1.
uint64_t bytesBefore(uint32_t n)
{
    uint64_t keys = (n + kGop - 1) / kGop;
    return keys * kKeySize + (n - keys) * uint64_t(kOtherSize);
}

// Head of every frame's bytes.
// Head of every frame's bytes. Frames of an earlier run may still come out
// of the reader's buffer after a run ended early (a lost last frame ends it
// by time); the run number tells them apart.
struct FrameStamp {
    uint32_t frame;
    uint32_t run;
    uint64_t sent_ns;
};

void stampFrame(std::vector<char> &buf, uint32_t n, uint32_t run)
{
    FrameStamp s{n, run, NowNs()};
    memcpy(buf.data(), &s, sizeof s);
}

// ---- device ---------------------------------------------------------------

std::atomic<uint32_t> gRawAcked{0};  // frames the raw reader finished

void onRawAck(int, unsigned char, char *data, int len, int)
{
    if (!data || len != 4) return;
    uint32_t f;
    memcpy(&f, data, 4);
    if (f + 1 > gRawAcked) gRawAcked = f + 1;
}

int acceptAll(const char *, const char *) { return 1; }

void sendFrames(int idx, uint32_t count, uint32_t gap_us, uint32_t run, std::vector<char> &buf)
{
    char info[16] = {0x4E};
    uint64_t t = NowNs();
    const uint64_t deadline = t + 30ull * 1000000000u;
    for (uint32_t n = 0; n < count && NowNs() < deadline; ++n) {
        if (gap_us) vethbench::SleepUntilNs(t += gap_us * 1000ull);
        int rc = AV_ER_TIMEOUT;
        do {  // a full resend buffer refuses until the client's acks free it
            stampFrame(buf, n, run);
            rc = avSendFrameData(idx, buf.data(), int(frameSize(n)), info, sizeof info);
            if (rc == AV_ER_TOO_LARGE) sched_yield();  // waits as the raw sender does
        } while (rc == AV_ER_TOO_LARGE && NowNs() < deadline);
        if (rc != 0) {
            printf("SEND_ERROR %u %d\n", n, rc);
            return;
        }
    }
}

void sendRaw(int sid, uint32_t count, uint32_t gap_us, uint32_t window, uint32_t run, uint32_t chunk,
             std::vector<char> &buf)
{
    if (chunk == 0 || chunk > uint32_t(kRawChunk)) chunk = kRawChunk;
    gRawAcked = 0;
    uint8_t w[1388];
    uint64_t t = NowNs();
    const uint64_t deadline = t + 30ull * 1000000000u;
    for (uint32_t n = 0; n < count && NowNs() < deadline; ++n) {
        if (gap_us) vethbench::SleepUntilNs(t += gap_us * 1000ull);
        // A lost write never gets its frame acked: after 500 ms the sender goes on.
        uint64_t stall_end = NowNs() + 500000000u;
        while (window && bytesBefore(n) - bytesBefore(gRawAcked.load()) >= window && NowNs() < stall_end) sched_yield();
        stampFrame(buf, n, run);
        const uint32_t size = frameSize(n);
        for (uint32_t off = 0; off < size; off += chunk) {
            uint32_t len = size - off < chunk ? size - off : chunk;
            const uint32_t tagged = n | run << 24;  // frame numbers stay below 2^24
            memcpy(w, &tagged, 4);
            memcpy(w + 4, &off, 4);
            memcpy(w + 8, buf.data() + off, len);
            if (ZOLT_Session_Write(sid, reinterpret_cast<char *>(w), int(len + 8), kRawChannel) < 0) {
                printf("RAW_SEND_ERROR %u\n", n);
                return;
            }
        }
    }
}

void echo(int idx, uint32_t count, bool polled)
{
    for (uint32_t k = 0; k < count; ++k) {
        unsigned type = 0;
        char b[1100];
        int rc = AV_ER_TIMEOUT;
        for (int tries = 0; tries < (polled ? 50000 : 10); ++tries) {
            rc = avRecvIOCtrl(idx, &type, b, sizeof b, polled ? 0 : 1000);
            if (rc != AV_ER_DATA_NOT_READY && rc != AV_ER_TIMEOUT) break;
            if (polled) usleep(kPollUs);
        }
        if (rc < 0 || avSendIOCtrl(idx, type, b, rc) != 0) return;
    }
}

void udpEcho(std::atomic<bool> &stop)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpEchoPort);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    char b[2048];
    while (!stop) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n > 0) sendto(s, b, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
    close(s);
}

int runDevice()
{
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0 ||
        ZOLT_Device_Login(kUid, nullptr, nullptr) != 0) {
        printf("DEVICE_ERROR login\n");
        return 1;
    }
    avInitialize(16);
    std::atomic<bool> stop{false};
    std::thread udp(udpEcho, std::ref(stop));
    std::vector<char> buf(kKeySize);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = char(i * 13);
    printf("READY\n");
    bool quit = false;
    for (int session = 0; session < 4 && !quit; ++session) {
        int sid = ZOLT_Listen(30000);
        if (sid < 0) break;
        int resend = 0;
        int idx = avServStart3(sid, acceptAll, 20, 1, 0, &resend);
        printf("SERV %d %d\n", idx, resend);
        if (idx < 0) {
            ZOLT_Session_Close(sid);
            continue;
        }
        ZOLT_Session_Channel_ON(sid, kRawChannel);
        ZOLT_Session_Set_Channel_RcvCb(sid, kRawChannel, onRawAck, ZOLT_CALL_GUARD);
        for (int waits = 0; waits < 120;) {
            unsigned type = 0;
            uint32_t a[5] = {};
            int rc = avRecvIOCtrl(idx, &type, reinterpret_cast<char *>(a), sizeof a, 1000);
            if (rc == AV_ER_TIMEOUT || rc == AV_ER_DATA_NOT_READY) {
                ++waits;
                continue;
            }
            if (rc < 0) break;
            waits = 0;
            if (type == kCmdFrames)
                sendFrames(idx, a[0], a[1], a[2], buf);
            else if (type == kCmdRaw)
                sendRaw(sid, a[0], a[1], a[2], a[3], a[4], buf);
            else if (type == kCmdEcho)
                echo(idx, a[0], a[1] != 0);
            else if (type == kCmdQuit)
                quit = true;
            if (type == kCmdNext || type == kCmdQuit) break;
        }
        ZOLT_Session_Set_Channel_RcvCb(sid, kRawChannel, nullptr, ZOLT_CALL_GUARD);
        avServStop(idx);
        ZOLT_Session_Close(sid);
    }
    stop = true;
    udp.join();
    avDeInitialize();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- client ---------------------------------------------------------------

struct Received {
    uint32_t frames = 0, lost = 0;
    uint64_t bytes = 0, first_sent = 0, last_arrival = 0;
    std::vector<double> lat_ms;

    void take(const char *p, int len, uint64_t now)
    {
        FrameStamp s;
        if (len < int(sizeof s)) return;
        memcpy(&s, p, sizeof s);
        if (frames == 0) first_sent = s.sent_ns;
        ++frames;
        bytes += uint64_t(len);
        last_arrival = now;
        lat_ms.push_back(double(int64_t(now - s.sent_ns)) / 1e6);
    }
    void print(const char *tag) const
    {
        double secs = double(last_arrival - first_sent) / 1e9;
        printf("RESULT %s frames %u lost %u fps %.1f mbits %.1f p50 %.2f p99 %.2f\n", tag, frames, lost,
               secs > 0 ? frames / secs : 0, secs > 0 ? double(bytes) * 8 / 1e6 / secs : 0,
               vethbench::Quantile(lat_ms, 0.5), vethbench::Quantile(lat_ms, 0.99));
    }
};

bool command(int idx, unsigned type, std::vector<uint32_t> args)
{
    int rc = avSendIOCtrl(idx, type, reinterpret_cast<const char *>(args.data()), int(args.size() * 4));
    if (rc != 0) printf("COMMAND_ERROR %x %d\n", type, rc);
    return rc == 0;
}

// Frames through avRecvFrameData2 until the last one showed or 1 s passed
// without anything.
uint32_t gRun = 0;  // number of the current run, for the stamps

void recvFrames(int idx, uint32_t count, uint32_t gap_us, const char *tag)
{
    const uint32_t run = ++gRun;
    if (!command(idx, kCmdFrames, {count, gap_us, run})) return;
    std::vector<char> buf(kKeySize + 1024);
    char info[16];
    Received got;
    int64_t base = 0;
    bool have_base = false;
    uint64_t idle_end = NowNs() + 5000000000ull;  // the first frame may take the command's ack
    while (NowNs() < idle_end) {
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        int rc = avRecvFrameData2(idx, buf.data(), int(buf.size()), &actual, &fsize, info, sizeof info, &isize, &fno);
        if (rc == AV_ER_DATA_NOT_READY) {
            usleep(kPollUs);
            continue;
        }
        // The layer numbers frames across runs; the stamp gives this run's number.
        if (rc > 0) {
            FrameStamp s;
            memcpy(&s, buf.data(), sizeof s);
            if (s.run != run) continue;  // left from an earlier run
            got.take(buf.data(), rc, NowNs());
            base = int64_t(fno) - int64_t(s.frame);
            have_base = true;
        } else if (rc != AV_ER_INCOMPLETE_FRAME && rc != AV_ER_LOSED_THIS_FRAME) {
            printf("RECV_ERROR %d\n", rc);
            break;
        }
        idle_end = NowNs() + 1000000000ull;
        if (have_base && int64_t(fno) - base + 1 >= int64_t(count)) break;
    }
    got.lost = count - got.frames;  // whatever did not arrive whole
    got.print(tag);
}

// The same frames as raw session writes on channel 1, read with
// ZOLT_Session_Read; every finished frame is acked when a window is used.
void recvRaw(int idx, int sid, uint32_t count, uint32_t gap_us, uint32_t window, const char *tag,
             uint32_t chunk = kRawChunk)
{
    char w[1400];
    while (ZOLT_Session_Read(sid, w, sizeof w, 0, kRawChannel) > 0) {  // leftovers of an earlier run
    }
    const uint32_t run = ++gRun & 0xFF;
    if (!command(idx, kCmdRaw, {count, gap_us, window, run, chunk})) return;
    std::vector<char> frame(kKeySize);
    Received got;
    uint32_t cur = 0, have = 0;
    bool open = false;
    uint64_t idle_end = NowNs() + 5000000000ull;
    while (NowNs() < idle_end) {
        int r = ZOLT_Session_Read(sid, w, sizeof w, 0, kRawChannel);
        if (r == 0) {
            usleep(kPollUs);
            continue;
        }
        if (r < 8) {
            printf("RAW_RECV_ERROR %d\n", r);
            break;
        }
        idle_end = NowNs() + 1000000000ull;
        uint32_t n, off;
        memcpy(&n, w, 4);
        memcpy(&off, w + 4, 4);
        const uint32_t len = uint32_t(r - 8);
        if (n >> 24 != run) continue;  // left from an earlier run
        n &= 0xFFFFFF;
        if (n >= count || off + len > frameSize(n)) continue;
        if (!open || n != cur) {
            cur = n;
            have = 0;
            open = true;
        }
        memcpy(frame.data() + off, w + 8, len);
        have += len;
        if (have == frameSize(n)) {
            got.take(frame.data(), int(have), NowNs());
            open = false;
            if (window) ZOLT_Session_Write(sid, reinterpret_cast<const char *>(&n), 4, kRawChannel);
            if (n + 1 >= count) break;
        }
    }
    got.lost = count - got.frames;  // whatever did not arrive whole
    got.print(tag);
}

void ioctlRoundTrips(int idx, bool polled, const char *tag)
{
    if (!command(idx, kCmdEcho, {uint32_t(kEchoes), polled ? 1u : 0u})) return;
    std::vector<double> rtt;
    char msg[64] = "ping", back[1100];
    for (int k = 0; k < kEchoes; ++k) {
        uint64_t t0 = NowNs();
        if (avSendIOCtrl(idx, 0x100 + unsigned(k), msg, sizeof msg) != 0) break;
        unsigned type = 0;
        int rc = AV_ER_TIMEOUT;
        for (int tries = 0; tries < (polled ? 50000 : 10); ++tries) {
            rc = avRecvIOCtrl(idx, &type, back, sizeof back, polled ? 0 : 1000);
            if (rc != AV_ER_DATA_NOT_READY && rc != AV_ER_TIMEOUT) break;
            if (polled) usleep(kPollUs);
        }
        if (rc != int(sizeof msg) || type != 0x100 + unsigned(k)) {
            printf("ECHO_ERROR %d\n", rc);
            break;
        }
        rtt.push_back(double(NowNs() - t0) / 1e6);
    }
    printf("RESULT %s count %zu p50 %.2f p99 %.2f\n", tag, rtt.size(), vethbench::Quantile(rtt, 0.5),
           vethbench::Quantile(rtt, 0.99));
}

void udpRoundTrips(const char *device_ip)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpEchoPort);
    inet_pton(AF_INET, device_ip, &a.sin_addr);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::vector<double> rtt;
    char msg[64] = "ping", back[128];
    for (int k = 0; k < 200; ++k) {
        uint64_t t0 = NowNs();
        send(s, msg, sizeof msg, 0);
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || recv(s, back, sizeof back, 0) != int(sizeof msg)) continue;
        rtt.push_back(double(NowNs() - t0) / 1e6);
    }
    close(s);
    printf("RESULT udp_echo count %zu p50 %.3f p99 %.3f\n", rtt.size(), vethbench::Quantile(rtt, 0.5),
           vethbench::Quantile(rtt, 0.99));
}

// 5 % random loss of UDP in and out of this namespace ("-A" adds, "-D" removes).
void lossRules(const char *op)
{
    for (const char *chain : {"INPUT", "OUTPUT"}) {
        std::string cmd = std::string("iptables ") + op + " " + chain +
                          " -p udp -m statistic --mode random --probability 0.05 -j DROP";
        if (system(cmd.c_str()) != 0) printf("IPTABLES_ERROR %s\n", cmd.c_str());
    }
}

int runClient(const char *device_ip)
{
    if (ZOLT_Initialize2(0) != 0) return 1;
    avInitialize(16);
    avClientSetMaxBufSize(8192);
    for (int resend_wish : {1, 0}) {
        int sid = ZOLT_Connect_ByUID(kUid);
        if (sid < 0) {
            printf("CONNECT_ERROR %d\n", sid);
            break;
        }
        unsigned serv_type = 0;
        int resend = -1;
        int idx = resend_wish ? avClientStart2(sid, "admin", "x", 10, &serv_type, 0, &resend)
                              : avClientStart(sid, "admin", "x", 10, &serv_type, 0);
        printf("START %d %d\n", idx, resend);
        if (idx < 0) {
            ZOLT_Session_Close(sid);
            break;
        }
        ZOLT_Session_Channel_ON(sid, kRawChannel);
        // Flat-out runs take turns with their reference, kRounds each, so
        // that load from elsewhere on the machine hits both alike.
        if (resend_wish) {
            for (int round = 0; round < kRounds; ++round) {
                recvFrames(idx, kFloodFrames, 0, "av_on_flood");
                recvRaw(idx, sid, kFloodFrames, 0, kRawWindow, "raw_window_flood");
                recvRaw(idx, sid, kFloodFrames, 0, kRawWindow, "raw_window_flood_av_chunk", kAvChunk);
            }
            recvFrames(idx, kPacedFrames, kPacedGapUs, "av_on_paced");
            recvRaw(idx, sid, kPacedFrames, kPacedGapUs, kRawWindow, "raw_window_paced");
            lossRules("-A");
            recvFrames(idx, kFloodFrames, 0, "av_on_loss5");
            lossRules("-D");
            ioctlRoundTrips(idx, false, "ioctl_blocking");
            ioctlRoundTrips(idx, true, "ioctl_polled");
            udpRoundTrips(device_ip);
            command(idx, kCmdNext, {});
        } else {
            for (int round = 0; round < kRounds; ++round) {
                recvFrames(idx, kFloodFrames, 0, "av_off_flood");
                recvRaw(idx, sid, kFloodFrames, 0, 0, "raw_flood");
            }
            recvFrames(idx, kPacedFrames, kPacedGapUs, "av_off_paced");
            recvRaw(idx, sid, kPacedFrames, kPacedGapUs, 0, "raw_paced");
            command(idx, kCmdQuit, {});
        }
        avClientStop(idx);
        ZOLT_Session_Close(sid);
    }
    avDeInitialize();
    ZOLT_DeInitialize();
    printf("BYE\n");
    return 0;
}

// ---- the run --------------------------------------------------------------

int runBench()
{
    if (!vethbench::CanRun("bench_av_veth")) return 0;
    vethbench::PairOutput out = vethbench::RunPair({}, {}, 150000);
    // The line of a tag; of several turns the one with the most Mbit/s.
    // turns(tag) lists the Mbit/s of every turn.
    auto each = [&](const std::string &tag, auto fn) {
        const std::string key = "RESULT " + tag + " ";
        for (size_t at = 0; (at = out.client.find(key, at)) != std::string::npos; at += key.size())
            fn(out.client.substr(at, out.client.find('\n', at) - at));
    };
    auto line = [&](const std::string &tag) {
        std::string best;
        each(tag, [&](const std::string &l) {
            if (best.empty() || vethbench::Field(l, "mbits") > vethbench::Field(best, "mbits")) best = l;
        });
        return best;
    };
    auto turns = [&](const std::string &tag) {
        std::string all;
        each(tag, [&](const std::string &l) {
            char b[48];
            snprintf(b, sizeof b, " %.0f (%.0f lost)", vethbench::Field(l, "mbits"), vethbench::Field(l, "lost"));
            all += b;
        });
        return all;
    };
    const char *tags[] = {"av_on_flood",      "av_on_paced",      "av_on_loss5",    "raw_window_flood_av_chunk",
                          "raw_window_flood", "raw_window_paced", "ioctl_blocking", "ioctl_polled",
                          "udp_echo",         "av_off_flood",     "av_off_paced",   "raw_flood",
                          "raw_paced"};
    for (const char *t : tags) {
        if (!out.ok || line(t).empty()) {
            fprintf(stderr, "run failed (%s, %s)\n--- device\n%s--- client\n%s", out.why.c_str(), t, out.device.c_str(),
                    out.client.c_str());
            return 1;
        }
    }
    using vethbench::Field;
    printf("AV frames over a veth pair: GOP %u, %u KiB key frames, %u KiB others; reference: the same bytes as raw "
           "session writes (1388-byte writes) in the same run\n",
           kGop, kKeySize / 1024, kOtherSize / 1024);
    auto flood = [&](const char *what, const std::string &av, const std::string &raw) {
        printf("  %-24s AV %7.1f fps %7.1f Mbit/s (%4.0f of %u, %3.0f lost) | raw %7.1f fps %7.1f Mbit/s "
               "(%3.0f lost) | ratio %.2f\n",
               what, Field(av, "fps"), Field(av, "mbits"), Field(av, "frames"), kFloodFrames, Field(av, "lost"),
               Field(raw, "fps"), Field(raw, "mbits"), Field(raw, "lost"),
               Field(raw, "mbits") > 0 ? Field(av, "mbits") / Field(raw, "mbits") : 0);
    };
    auto paced = [&](const char *what, const std::string &av, const std::string &raw) {
        printf("  %-24s AV p50 %6.2f ms p99 %6.2f ms (%3.0f lost) | raw p50 %6.2f ms p99 %6.2f ms | ratio p50 %.2f "
               "p99 %.2f\n",
               what, Field(av, "p50"), Field(av, "p99"), Field(av, "lost"), Field(raw, "p50"), Field(raw, "p99"),
               Field(av, "p50") / Field(raw, "p50"), Field(av, "p99") / Field(raw, "p99"));
    };
    printf("  flat-out turns, Mbit/s: resend on: AV%s, raw%s\n", turns("av_on_flood").c_str(),
           turns("raw_window_flood").c_str());
    printf("                          resend on, raw in 1024-byte writes:%s\n",
           turns("raw_window_flood_av_chunk").c_str());
    printf("                          resend off: AV%s, raw%s\n", turns("av_off_flood").c_str(),
           turns("raw_flood").c_str());
    printf("  best of %d turns each:\n", kRounds);
    flood("resend on, flat out", line("av_on_flood"), line("raw_window_flood"));
    flood("  raw in 1024-byte writes", line("av_on_flood"), line("raw_window_flood_av_chunk"));
    flood("resend off, flat out", line("av_off_flood"), line("raw_flood"));
    paced("resend on, 100 fps", line("av_on_paced"), line("raw_window_paced"));
    {
        std::string l = line("av_on_loss5"), clean = line("av_on_flood");
        printf("  %-24s AV %7.1f fps %7.1f Mbit/s (%4.0f of %u, %3.0f lost) | the same without loss %7.1f Mbit/s "
               "| ratio %.2f\n",
               "resend on, 5% loss", Field(l, "fps"), Field(l, "mbits"), Field(l, "frames"), kFloodFrames,
               Field(l, "lost"), Field(clean, "mbits"),
               Field(clean, "mbits") > 0 ? Field(l, "mbits") / Field(clean, "mbits") : 0);
    }
    paced("resend off, 100 fps", line("av_off_paced"), line("raw_paced"));
    std::string udp = line("udp_echo");
    for (const char *t : {"ioctl_blocking", "ioctl_polled"}) {
        std::string l = line(t);
        printf("  IO-control round trip, %-9s p50 %6.2f ms p99 %6.2f ms | UDP echo p50 %.3f ms p99 %.3f ms | "
               "ratio p50 %.0f\n",
               strcmp(t, "ioctl_polled") == 0 ? "polled" : "blocking", Field(l, "p50"), Field(l, "p99"),
               Field(udp, "p50"), Field(udp, "p99"), Field(l, "p50") / Field(udp, "p50"));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "device") == 0) return runDevice();
    if (argc >= 3 && strcmp(argv[1], "client") == 0) return runClient(argv[2]);
    return runBench();
}
